#include "trust/trust_list.hpp"

#include <algorithm>
#include <cstring>

#include "trust/cert.hpp"
#include "common/base64.hpp"
#include "trust-lists/builtin_pem.hpp"

namespace quillmar::trust {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

PemLoadError decode_error(std::string message) { return PemLoadError{PemLoadError::Kind::Decode, std::move(message)}; }

bool only_line_breaks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; });
}

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view identity_source_text(IdentityAnchorSource s) {
  switch (s) {
    case IdentityAnchorSource::SmimeInterim: return "smime_interim";
    case IdentityAnchorSource::OrganizationRoot: return "quillmar_verified_organizations";
    case IdentityAnchorSource::CallerSupplied: return "caller_supplied";
  }
  return "smime_interim";
}

std::string fmt_pem_error(const PemLoadError& e) {
  if (e.kind == PemLoadError::Kind::NoCertificates) return std::string(kNoCertificatesText);
  return "failed to decode certificate: " + e.message;
}

Result<std::vector<TrustAnchor>, PemLoadError> parse_pem_certificates(std::string_view pem, TrustRole role) {
  if (pem.find(kBegin) == std::string_view::npos) return make_err(PemLoadError{});
  if (pem.size() > kMaxPemTextBytes) return make_err(decode_error("PEM text exceeds 16777216 bytes"));
  while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.remove_suffix(1);

  std::vector<TrustAnchor> anchors;
  std::string_view rest = pem;
  while (true) {
    const auto end = rest.find(kEnd);
    if (end == std::string_view::npos) break;
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end + kEnd.size());

    const auto begin = piece.find(kBegin);
    if (begin == std::string_view::npos) return make_err(decode_error("end line without a begin line"));
    std::string_view body = piece.substr(begin + kBegin.size());
    if (body.find(kBegin) != std::string_view::npos) return make_err(decode_error("begin line inside a PEM block"));
    if (body.find("-----") != std::string_view::npos) return make_err(decode_error("malformed PEM block"));
    std::string b64;
    b64.reserve(body.size());
    for (char c : body)
      if (!is_pem_space(c)) b64.push_back(c);
    auto der = base64::decode(b64);
    if (!der) return make_err(decode_error("invalid base64 in PEM block"));
    auto cert = decode_certificate(*der);
    if (!cert) return make_err(decode_error(cert.error()));
    TrustAnchor a;
    a.cert_der = std::move(cert->der);
    a.role = role;
    anchors.push_back(std::move(a));
  }
  if (!only_line_breaks(rest)) return make_err(decode_error("unexpected text after the last PEM block"));
  if (anchors.empty()) return make_err(PemLoadError{});
  return anchors;
}

Result<TrustList, ModuleError> load_trust_list(const std::optional<std::string>& caller_pem,
                                               const std::vector<TrustAnchor>* builtin, TrustRole role,
                                               const AnchorWindow& window) {
  if (!caller_pem) return builtin ? TrustList::builtin(*builtin) : TrustList::absent();
  auto parsed = parse_pem_certificates(*caller_pem, role);
  if (!parsed) return make_err(ModuleError{ModuleErrorKind::InvalidTrustMaterial, fmt_pem_error(parsed.error())});
  std::vector<TrustAnchor> anchors;
  if (builtin) anchors = *builtin;
  for (TrustAnchor& a : *parsed) {
    a.not_before = window.not_before;
    a.not_after = window.not_after;
    if (role == TrustRole::CawgIdentity) a.identity_source = IdentityAnchorSource::CallerSupplied;
    anchors.push_back(std::move(a));
  }
  return TrustList::owned(std::move(anchors));
}

BuiltinList build_builtin_trust_list(TrustRole role, std::string_view name, std::string_view text_a,
                                     std::string_view text_b) {
  BuiltinList list;
  for (std::string_view text : {text_a, text_b}) {
    if (text.find(kBegin) == std::string_view::npos) continue;
    auto parsed = parse_pem_certificates(text, role);
    if (!parsed) {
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

BuiltinList single_text_list(TrustRole role, std::string_view name, std::string_view text,
                             IdentityAnchorSource source) {
  BuiltinList list;
  auto parsed = parse_pem_certificates(text, role);
  if (!parsed) {
    list.failure = "invalid bundled " + std::string(name) + " trust list: " + fmt_pem_error(parsed.error());
    return list;
  }
  list.anchors = std::move(*parsed);
  for (TrustAnchor& a : list.anchors) a.identity_source = source;
  return list;
}

// The process keeps the built-in lists to its end, so calls may borrow their bytes.
BuiltinList pinned(BuiltinList list) {
  for (TrustAnchor& a : list.anchors) a.cert_der.pin();
  return list;
}

}  // namespace

// Function-local statics are built once under the language's once-only
// guard; concurrent first uses wait for the one that builds. Never freed:
// a daemon thread may still read a list while the process exits.
const BuiltinList& claim_signing_list() {
  static const BuiltinList& list = *new BuiltinList(pinned(
      build_builtin_trust_list(TrustRole::ClaimSigning, "claim-signing", trust_lists::claim_signing_pem(), {})));
  return list;
}

const BuiltinList& timestamp_authority_list() {
  static const BuiltinList& list = *new BuiltinList(pinned(build_builtin_trust_list(
      TrustRole::TimeStampAuthority, "timestamp-authority", trust_lists::timestamp_authority_pem(), {})));
  return list;
}

const BuiltinList& iptc_vnpl_claim_signing_list() {
  static const BuiltinList& list = *new BuiltinList(
      pinned(single_text_list(TrustRole::ClaimSigning, "IPTC VNPL end-entity", trust_lists::end_entity_allowed_pem(),
                              IdentityAnchorSource::SmimeInterim)));
  return list;
}

const BuiltinList& iptc_vnpl_identity_list() {
  static const BuiltinList& list = *new BuiltinList(
      pinned(single_text_list(TrustRole::CawgIdentity, "IPTC VNPL end-entity", trust_lists::end_entity_allowed_pem(),
                              IdentityAnchorSource::SmimeInterim)));
  return list;
}

// The organisation identity root that would end this list is not published,
// so the list holds the S/MIME roots only.
const BuiltinList& cawg_identity_interim_list() {
  static const BuiltinList& list = *new BuiltinList([] {
    BuiltinList l = build_builtin_trust_list(TrustRole::CawgIdentity, "CAWG identity interim",
                                             trust_lists::cawg_identity_smime_roots_pem(), {});
    for (TrustAnchor& a : l.anchors) a.identity_source = IdentityAnchorSource::SmimeInterim;
    return pinned(std::move(l));
  }());
  return list;
}

const TrustAnchor* find_trust_anchor(AnchorSpan anchors, Bytes cert_der) {
  for (const TrustAnchor& a : anchors)
    if (a.cert_der.size() == cert_der.size() && std::equal(a.cert_der.begin(), a.cert_der.end(), cert_der.begin()))
      return &a;
  return nullptr;
}

bool trust_list_contains(AnchorSpan anchors, Bytes cert_der) { return find_trust_anchor(anchors, cert_der) != nullptr; }

std::vector<IndexedAnchor> collect_anchors_for_role(AnchorSpan anchors, TrustRole role, const DateTime& time) {
  std::vector<IndexedAnchor> out;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const TrustAnchor& a = anchors[i];
    if (a.role != role) continue;
    if (a.not_before && time < *a.not_before) continue;
    if (a.not_after && time > *a.not_after) continue;
    out.push_back({i, &a});
  }
  return out;
}

}  // namespace quillmar::trust
