// OCSP response evaluations per second (DER reading, certificate decoding,
// responder search, signature checks, SingleResponse matching) next to
// `openssl speed ecdsap256` verifies per second measured in the same run.
// The worst case is a response carrying 16 certificates that all match the
// responder name but not the key: 17 failed verifies before the issuer.
//
//   cmake -S . -B build/<name> -G Ninja -DQUILLMAR_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/<name> --target bench_ocsp && build/<name>/bench/bench_ocsp
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/cpp/ocsp_fixtures.hpp"
#include "trust/ocsp.hpp"

using namespace ocsptest;
using namespace quillmar::trust;

namespace {

constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double rate(const Pki& p, const ByteVec& response, OcspStatusKind want) {
  if (ocsp_evaluate_response(response, p.ca_der, p.leaf_der, p.now - 30, p.now).kind != want) {
    std::fprintf(stderr, "fixture does not evaluate as expected\n");
    std::exit(1);
  }
  std::vector<double> rates;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    double elapsed = 0;
    do {
      for (int i = 0; i < 8; ++i)
        if (ocsp_evaluate_response(response, p.ca_der, p.leaf_der, p.now - 30, p.now).kind != want) std::abort();
      n += 8;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < kRoundSeconds);
    rates.push_back(static_cast<double>(n) / elapsed);
  }
  return median(rates);
}

double openssl_ecdsap256_verifies() {
  FILE* pipe = popen("openssl speed -mr -seconds 1 ecdsap256 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double out = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    if (s.rfind("+F4:", 0) != 0) continue;
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (true) {
      const std::size_t c = s.find(':', pos);
      f.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    if (f.size() >= 5) out = std::atof(f[4].c_str());
  }
  pclose(pipe);
  return out;
}

}  // namespace

int main() {
  const Pki p;
  const ByteVec good = single(p.leaf_id(), status_good(), p.now - 600, p.now + 3600);

  ResponseSpec by_issuer = p.by_ca({good});
  ResponseSpec delegated = p.by_ca({good});
  delegated.responder_id = by_name(p.delegate.get());
  delegated.signer = p.delegate_key.get();
  delegated.certs = {p.delegate.get()};
  ResponseSpec worst = p.by_ca({good});
  worst.certs.assign(16, p.impostor.get());

  struct Row {
    const char* name;
    ByteVec response;
    double verifies;  // signature checks one evaluation makes
  } rows[] = {
      {"issuer-signed", make_response(by_issuer), 1},
      {"delegated responder", make_response(delegated), 2},
      {"16 decoy certificates", make_response(worst), 17},
  };
  const double ref = openssl_ecdsap256_verifies();
  std::printf("OCSP evaluation (P-256), median of %d rounds; openssl speed ecdsap256: %.0f verify/s\n", kRounds, ref);
  std::printf("%-24s %8s %14s %16s %8s\n", "response", "bytes", "evaluations/s", "expected (ref/n)", "ratio");
  for (const auto& r : rows) {
    const double ours = rate(p, r.response, OcspStatusKind::Good);
    const double expected = ref / r.verifies;
    std::printf("%-24s %8zu %14.0f %16.0f %8.2f\n", r.name, r.response.size(), ours, expected,
                ours > 0 ? expected / ours : 0.0);
  }

  // One stapled response judged for a 20-pair chain: the response
  // certificates are decoded and checked once, not once per pair.
  const ByteVec decoys = rows[2].response;
  std::vector<CertificatePair> pairs(20, CertificatePair{p.leaf_der, p.ca_der});
  std::vector<double> per_pair;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    double elapsed = 0;
    do {
      std::vector<OcspPairOutcome> outcomes(pairs.size());
      ocsp_apply_response(decoys, pairs, outcomes, p.now - 30, p.now);
      if (!outcomes.back().status.is_good()) std::abort();
      n += pairs.size();
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < kRoundSeconds);
    per_pair.push_back(static_cast<double>(n) / elapsed);
  }
  std::printf("%-24s %8zu %14.0f %16s  (pair evaluations/s over 20 pairs)\n", "16 decoys, 20 pairs", decoys.size(),
              median(per_pair), "-");
  return 0;
}
