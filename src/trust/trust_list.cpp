/*
 * Turns certificates, given as PEM text or as DER built into the program, into lists of trust
 * anchors and answers lookups over them. Caller text is parsed, stamped with a time window and
 * appended to copies of the built-in anchors, while the built-in lists are made from static bytes
 * on first use. Lookups walk a list from front to back and test the window as part of the match.
 * Anchors hold views of shared or static bytes, and their cached names count only while those
 * views stay at the same address and size, so names are read after the bytes are in their final
 * place.
 */
#include "trust/trust_list.hpp"

#include <algorithm>
#include <cstring>

#include "common/no_destructor.hpp"
#include "trust/cert.hpp"
#include "trust-lists/builtin_der.hpp"
#include "trust-lists/pem_blocks.hpp"

namespace quillmar::trust {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";

}  // namespace

std::string_view identity_source_text(IdentityAnchorSource s) {
  switch (s) {
    case IdentityAnchorSource::SmimeInterim: return "smime_interim";
    case IdentityAnchorSource::OrganizationRoot: return "quillmar_verified_organizations";
    case IdentityAnchorSource::CallerSupplied: return "caller_supplied";
  }
  // Reached only by a value outside the enumerators, since each named case returns above.
  return "smime_interim";
}

std::string fmt_pem_error(const PemLoadError& e) {
  if (e.kind == PemLoadError::Kind::NoCertificates) return std::string(kNoCertificatesText);
  return "failed to decode certificate: " + e.message;
}

Result<std::vector<TrustAnchor>, PemLoadError> parse_pem_certificates(std::string_view pem, TrustRole role) {
  // The certificates of one text share one buffer: one allocation for all.
  auto decoded = std::make_shared<ByteVec>();
  // Offset and length of each certificate in the buffer. Offsets are kept because the buffer may
  // move as it grows, which would leave earlier views dangling. Certificates of 900 and then 1100
  // bytes give {0, 900} and {900, 1100}, the second offset being 2000 - 1100.
  std::vector<std::pair<std::size_t, std::size_t>> places;
  auto fault = trust_lists::for_each_pem_certificate(pem, kMaxPemTextBytes, *decoded,
                                                     [&](Bytes der) -> std::optional<std::string> {
                                                       // The decoded certificate serves as a check and is
                                                       // dropped; the anchor keeps the DER bytes.
                                                       auto cert = decode_certificate_x509(der);
                                                       if (!cert) return std::move(cert.error());
                                                       places.emplace_back(decoded->size() - der.size(), der.size());  // just appended
                                                       return std::nullopt;
                                                     });
  if (fault) {
    if (fault->no_certificates) return make_err(PemLoadError{});
    return make_err(PemLoadError{PemLoadError::Kind::Decode, std::move(fault->message)});
  }
  // From here the buffer no longer changes, so views into it are stable. Each anchor shares
  // ownership, and the buffer lives until the last of them is gone.
  std::shared_ptr<const ByteVec> owner = std::move(decoded);
  std::vector<TrustAnchor> anchors(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    anchors[i].cert_der = SharedDer(owner, Bytes(*owner).subspan(places[i].first, places[i].second));
    anchors[i].role = role;
    // Read from the anchor's own view, because names_of_bytes compares addresses; names read from
    // another copy of the same bytes would be ignored.
    anchors[i].names = read_anchor_names(anchors[i].cert_der);
  }
  return anchors;
}

Result<TrustList, ModuleError> load_trust_list(const std::optional<std::string>& caller_pem,
                                               const std::vector<TrustAnchor>* builtin, TrustRole role,
                                               const AnchorWindow& window) {
  // With no caller text the list points at the built-in vector without copying it, so that vector
  // must outlive the result. Text that is present but does not parse is an error, not a reason to
  // fall back on the built-in anchors.
  if (!caller_pem) return builtin ? TrustList::builtin(*builtin) : TrustList::absent();
  auto parsed = parse_pem_certificates(*caller_pem, role);
  if (!parsed) return make_err(ModuleError{ModuleErrorKind::InvalidTrustMaterial, fmt_pem_error(parsed.error())});
  std::vector<TrustAnchor> anchors;
  anchors.reserve((builtin ? builtin->size() : 0) + parsed->size());
  // Built-in anchors come first and keep their own windows. With three of them, the first caller
  // anchor has index 3, which is the position collect_anchors_for_role reports.
  if (builtin) anchors.assign(builtin->begin(), builtin->end());
  for (TrustAnchor& a : *parsed) {
    a.not_before = window.not_before;
    a.not_after = window.not_after;
    if (role == TrustRole::CawgIdentity) a.identity_source = IdentityAnchorSource::CallerSupplied;
    anchors.push_back(std::move(a));
  }
  return TrustList::owned(std::move(anchors));
}

bool is_anchor_of(const TrustAnchor& anchor, const BuiltinList& list) {
  // Compares address and size, not content. Copying or moving a SharedDer keeps its view, so an
  // anchor copied into a caller's list is still recognised here.
  for (const TrustAnchor& own : list.anchors)
    if (own.cert_der.data() == anchor.cert_der.data() && own.cert_der.size() == anchor.cert_der.size()) return true;
  return false;
}

BuiltinList build_builtin_trust_list(TrustRole role, std::string_view name, std::string_view text_a,
                                     std::string_view text_b) {
  BuiltinList list;
  for (std::string_view text : {text_a, text_b}) {
    if (text.find(kBegin) == std::string_view::npos) continue;
    auto parsed = parse_pem_certificates(text, role);
    if (!parsed) {
      // Drops anchors already taken from the first text, so a failed list is never half filled.
      list.anchors.clear();
      list.failure = "invalid bundled " + std::string(name) + " trust list: " + fmt_pem_error(parsed.error());
      return list;
    }
    for (TrustAnchor& a : *parsed) list.anchors.push_back(std::move(a));
  }
  if (list.anchors.empty()) list.failure = "bundled " + std::string(name) + " trust list is empty";
  return list;
}

namespace {

// The certificates were read and checked when the program was built; here
// the anchors only borrow their bytes, which live as long as the process.
BuiltinList embedded_list(TrustRole role, std::string_view name, std::span<const trust_lists::CertificateDer> certs,
                          IdentityAnchorSource source) {
  BuiltinList list;
  list.anchors.reserve(certs.size());
  for (const trust_lists::CertificateDer& der : certs) {
    TrustAnchor a;
    // Borrowed bytes have no owner, so copying these anchors touches no reference count.
    a.cert_der = SharedDer::borrowed(der);
    a.role = role;
    a.names = read_anchor_names(a.cert_der);
    a.identity_source = source;
    list.anchors.push_back(std::move(a));
  }
  if (list.anchors.empty()) list.failure = "bundled " + std::string(name) + " trust list is empty";
  return list;
}

}  // namespace

// Each list is built once under the language's once-only guard (concurrent
// first uses wait for the one that builds) and never destroyed: threads still
// verifying while the process exits may read it.
const BuiltinList& claim_signing_list() {
  static const NoDestructor<BuiltinList> list(embedded_list(
      TrustRole::ClaimSigning, "claim-signing", trust_lists::claim_signing_der(), IdentityAnchorSource::SmimeInterim));
  return *list;
}

const BuiltinList& timestamp_authority_list() {
  static const NoDestructor<BuiltinList> list(embedded_list(TrustRole::TimeStampAuthority, "timestamp-authority",
                                                            trust_lists::timestamp_authority_der(),
                                                            IdentityAnchorSource::SmimeInterim));
  return *list;
}

const BuiltinList& iptc_vnpl_claim_signing_list() {
  static const NoDestructor<BuiltinList> list(embedded_list(TrustRole::ClaimSigning, "IPTC VNPL end-entity",
                                                            trust_lists::end_entity_allowed_der(),
                                                            IdentityAnchorSource::SmimeInterim));
  return *list;
}

const BuiltinList& iptc_vnpl_identity_list() {
  static const NoDestructor<BuiltinList> list(embedded_list(TrustRole::CawgIdentity, "IPTC VNPL end-entity",
                                                            trust_lists::end_entity_allowed_der(),
                                                            IdentityAnchorSource::SmimeInterim));
  return *list;
}

// The organisation identity root that would end this list is not published,
// so the list holds the S/MIME roots only.
const BuiltinList& cawg_identity_interim_list() {
  static const NoDestructor<BuiltinList> list(embedded_list(TrustRole::CawgIdentity, "CAWG identity interim",
                                                            trust_lists::cawg_identity_smime_roots_der(),
                                                            IdentityAnchorSource::SmimeInterim));
  return *list;
}

AnchorNames read_anchor_names(Bytes der) {
  AnchorNames n;
  n.of = der;
  // The names are views, so the bytes passed in must outlive the result. When they cannot be read,
  // the flag is false and the anchor still stays in its list.
  n.readable = read_certificate_names(der, n.issuer, n.subject);
  return n;
}

bool anchor_window_holds(const TrustAnchor& anchor, const DateTime& time) {
  // The two ends are independent, and a missing one leaves that side open. With a start of 10:00
  // and no end, 10:00 passes and 09:59 does not.
  if (anchor.not_before && time < *anchor.not_before) return false;
  if (anchor.not_after && time > *anchor.not_after) return false;
  return true;
}

const TrustAnchor* find_trust_anchor(AnchorSpan anchors, Bytes cert_der, const DateTime& time) {
  // A duplicate outside its window is passed over, so a later copy of the same certificate can
  // still match. A built-in anchor without a window is found before a caller's copy of it,
  // whatever window that copy has. The pointer returned is into the caller's span and lasts as
  // long as its storage.
  for (const TrustAnchor& a : anchors)
    if (bytes_equal(a.cert_der, cert_der) && anchor_window_holds(a, time)) return &a;
  return nullptr;
}

bool trust_list_contains(AnchorSpan anchors, Bytes cert_der, const DateTime& time) {
  return find_trust_anchor(anchors, cert_der, time) != nullptr;
}

std::vector<IndexedAnchor> collect_anchors_for_role(AnchorSpan anchors, TrustRole role, const DateTime& time) {
  std::vector<IndexedAnchor> out;
  out.reserve(anchors.size());
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const TrustAnchor& a = anchors[i];
    // The index counts skipped anchors too: matches at positions 0 and 2 are reported as 0 and 2,
    // not 0 and 1. The pointers are into the span, so it must outlive the result.
    if (a.role == role && anchor_window_holds(a, time)) out.push_back({i, &a});
  }
  return out;
}

}  // namespace quillmar::trust
