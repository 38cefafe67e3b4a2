// Claim-signature verifications per second through the whole COSE path
// (decode, to-be-signed structure, certificate and key checks, digest and
// signature), next to `openssl speed` for the same primitives, run here in
// the same process run so both see the same machine state.
//
//   cmake -S . -B build/<name> -G Ninja -DQUILLMAR_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/<name> --target bench_cose_verify && build/<name>/bench/bench_cose_verify
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/cpp/crypto_fixtures.hpp"
#include "bench_timing.hpp"
#include "crypto/cose.hpp"

using namespace qmtest;
using quillmar::crypto::verify_cose_sign1;

namespace {

constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.3;
constexpr std::size_t kClaimBytes = 2048;  // a typical claim

// Verifications per second, the median of several timed rounds.
double cose_rate(SigningAlg alg) {
  Pkey key = key_for(alg);
  const ByteVec cert = make_cert(key.get());
  const ByteVec claim(kClaimBytes, 0x5A);
  const ByteVec cose = make_cose(alg, key.get(), claim);
  if (!verify_cose_sign1(cose, claim, cert).ok()) {
    std::fprintf(stderr, "fixture does not verify\n");
    std::exit(1);
  }
  return qmbench::median_rate(kRounds, kRoundSeconds, [&] {
    for (int i = 0; i < 16; ++i)
      if (!verify_cose_sign1(cose, claim, cert).ok()) std::abort();
    return 16;
  });
}

// openssl speed's verify/s per primitive, from its machine-readable lines.
std::map<std::string, double> openssl_speed() {
  std::map<std::string, double> out;
  for (const auto& f : qmbench::openssl_speed_lines("ecdsap256 rsa2048 ed25519")) {
    if (f[0] == "+F2" && f.size() >= 5) out["rsa2048"] = std::atof(f[4].c_str());
    if (f[0] == "+F4" && f.size() >= 5) out["ecdsap256"] = std::atof(f[4].c_str());
    if (f[0] == "+F6" && f.size() >= 6) out["ed25519"] = std::atof(f[5].c_str());
  }
  return out;
}

}  // namespace

int main() {
  struct Row {
    const char* name;
    SigningAlg alg;
    const char* primitive;
  } rows[] = {{"ES256", SigningAlg::Es256, "ecdsap256"},
              {"PS256", SigningAlg::Ps256, "rsa2048"},
              {"Ed25519", SigningAlg::Ed25519, "ed25519"}};
  auto speed = openssl_speed();
  std::printf("claim-signature verification, %zu-byte claim, median of %d rounds\n", kClaimBytes, kRounds);
  std::printf("%-8s %14s %14s %8s\n", "alg", "cose verify/s", "openssl /s", "ratio");
  for (const auto& r : rows) {
    const double ours = cose_rate(r.alg);
    const double ref = speed.count(r.primitive) ? speed[r.primitive] : 0.0;
    std::printf("%-8s %14.0f %14.0f %8.2f  (openssl speed %s)\n", r.name, ours, ref, ours > 0 ? ref / ours : 0.0,
                r.primitive);
  }
  return 0;
}
