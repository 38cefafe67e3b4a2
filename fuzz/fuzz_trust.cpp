// Trust inputs: the first byte picks the reader. Date-times must format and
// read back to the same instant and offset; certificates from the input go
// through decoding, the profile checks, the path constraints and the path
// search with the last certificate as the anchor.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "trust/cert.hpp"
#include "trust/constraints.hpp"
#include "trust/path.hpp"
#include "trust/profile.hpp"
#include "trust/trust_list.hpp"
#include "common/rfc3339.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::trust;

using quillmar::fuzz::check;

namespace {

void fuzz_rfc3339(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t.ok()) return;
  check(t.value().nanos < 1'000'000'000);
  auto shown = format_rfc3339(t.value());
  // A time that parses may still be refused by the formatter; only text it did produce has to read
  // back.
  if (!shown.ok()) return;
  auto again = parse_rfc3339(shown.value());
  check(again.ok() && again.value().identical(t.value()));
}

// Certificates as two-byte big-endian lengths, each followed by its DER.
std::vector<ByteVec> split_certs(Bytes in) {
  std::vector<ByteVec> out;
  std::size_t pos = 0;
  // The cap leaves room for a leaf, an anchor and kMaxPathCertificates between them.
  while (pos + 2 <= in.size() && out.size() < kMaxPathCertificates + 2) {
    const std::size_t n = (std::size_t{in[pos]} << 8) | in[pos + 1];
    pos += 2;
    // Compared with what is left, so pos + n is never formed out of range. A length of 5 with 3
    // bytes remaining ends the split and keeps the certificates already read.
    if (n > in.size() - pos) break;
    out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

void fuzz_certs(std::uint8_t mode, Bytes in) {
  auto certs = split_certs(in);
  if (certs.empty()) return;
  std::vector<DecodedCert> decoded;
  for (const auto& der : certs) {
    auto d = decode_certificate(der);
    // Undecodable entries are skipped here but stay in certs, so the path search below still sees
    // their raw bytes.
    if (!d.ok()) continue;
    const X509* x = d.value().x509.get();
    (void)check_certificate_profile(x, decoded.empty() ? false : true);
    (void)check_eku_profile(x);
    (void)check_critical_extensions(x);
    (void)certificate_ekus(x);
    (void)read_pss_params(X509_get0_tbs_sigalg(x));
    (void)certificate_policies(d.value().der);
    (void)signer_certificate_acceptable(x);
    // Pairs each certificate with the one decoded before it; this has to come before the move on
    // the next line empties d.
    if (!decoded.empty()) (void)verify_certificate_signature(decoded.back(), d.value());
    decoded.push_back(std::move(d.value()));
  }
  if (!decoded.empty()) {
    std::vector<const X509*> path;
    for (const auto& d : decoded) path.push_back(d.x509.get());
    (void)validate_path_constraints(path);
  }

  // Everything between the leaf and the anchor. Three certificates give the middle one, two give
  // none. With a single one begin() + 1 is already end(), so nothing may be subtracted or the
  // range would run backwards.
  const std::vector<ByteVec> chain(certs.begin() + 1, certs.end() - (certs.size() > 1 ? 1 : 0));
  std::vector<TrustAnchor> anchors;
  // With one certificate in the input, it is both leaf and anchor.
  anchors.push_back(TrustAnchor{certs.back(), {}, {}, TrustRole::ClaimSigning, {}});
  const auto role = static_cast<TrustRole>(mode % 3);
  const std::optional<DateTime> time =
      (mode & 0x10) ? std::optional<DateTime>() : std::optional<DateTime>(from_unix_seconds(1'700'000'000));
  auto r = build_certificate_path(certs.front(), chain, AnchorSpan(anchors), role, time);
  // The flag and the index must agree, and a path that is not anchored must say why.
  check(r.anchored == r.anchor_index.has_value());
  if (r.anchor_index) check(*r.anchor_index < anchors.size());
  check(r.anchored || r.message.has_value());
  (void)check_leaf_profile(certs.front());
  std::vector<Bytes> candidates(certs.begin() + 1, certs.end());
  (void)issued_by_any_candidate(certs.front(), candidates);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  // The top two bits choose the reader and the whole byte goes on as the mode. 0x91 (145) shifts
  // to 2, so certificates; 145 % 3 gives role 1, and bit 0x10 is set, so no time is passed.
  switch (data[0] >> 6) {
    case 0: fuzz_rfc3339(text); break;
    case 1:
      if (auto list = parse_pem_certificates(text, TrustRole::ClaimSigning); list.ok()) check(!list.value().empty());
      break;
    default: fuzz_certs(data[0], in); break;
  }
  return 0;
}
