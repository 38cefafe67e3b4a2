// OCSP response evaluations per second (DER reading, certificate decoding,
// responder search, signature checks, SingleResponse matching) next to
// `openssl speed ecdsap256` verifies per second measured in the same run.
// The worst case is a response carrying 16 certificates that all match the
// responder name but not the key: 17 failed verifies before the issuer.
//
//   cmake -S . -B build/<name> -G Ninja -DQUILLMAR_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/<name> --target bench_ocsp && build/<name>/bench/bench_ocsp
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/cpp/ocsp_fixtures.hpp"
#include "bench_timing.hpp"
#include "trust/ocsp.hpp"

using namespace ocsptest;
using namespace quillmar::trust;

namespace {

constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.3;

double rate(const Pki& p, const ByteVec& response, OcspStatusKind want) {
  if (ocsp_evaluate_response(response, p.ca_der, p.leaf_der, p.now - 30, p.now).kind != want) {
    std::fprintf(stderr, "fixture does not evaluate as expected\n");
    std::exit(1);
  }
  return qmbench::median_rate(kRounds, kRoundSeconds, [&] {
    for (int i = 0; i < 8; ++i)
      if (ocsp_evaluate_response(response, p.ca_der, p.leaf_der, p.now - 30, p.now).kind != want) std::abort();
    return 8;
  });
}

double openssl_ecdsap256_verifies() {
  double out = 0;
  for (const auto& f : qmbench::openssl_speed_lines("ecdsap256"))
    if (f[0] == "+F4" && f.size() >= 5) out = std::atof(f[4].c_str());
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
  const double per_pair = qmbench::median_rate(kRounds, kRoundSeconds, [&] {
    std::vector<OcspPairOutcome> outcomes(pairs.size());
    ocsp_apply_response(decoys, pairs, outcomes, p.now - 30, p.now);
    if (!outcomes.back().status.is_good()) std::abort();
    return pairs.size();
  });
  std::printf("%-24s %8zu %14.0f %16s  (pair evaluations/s over 20 pairs)\n", "16 decoys, 20 pairs", decoys.size(),
              per_pair, "-");
  return 0;
}
