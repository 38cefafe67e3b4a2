/*
 * Turns the caller's VerifyOptions into a VerificationContext. build_verification_context settles
 * the time first, loads five trust lists under one shared anchor window, then decodes the supplied
 * binary items and copies the remaining options. Input that cannot be read fails the whole build
 * with a ModuleError, and the first failure in that order is the one reported, so the caller does
 * not get a partly filled context.
 */
#include "trust/context.hpp"
#include "common/bounded_text.hpp"

#include <algorithm>

#include "common/base64.hpp"

namespace quillmar::trust {
namespace {

ModuleError time_error(std::string message) {
  return ModuleError{ModuleErrorKind::InvalidValidationTime, std::move(message)};
}

// An absent option succeeds with an empty value, leaving that end of the window unset. The
// option's name goes in front of the parser's message because both ends share one error kind with
// validation_time.
Result<std::optional<DateTime>, ModuleError> window_end(const std::optional<std::string>& text,
                                                        std::string_view option) {
  if (!text) return std::optional<DateTime>{};
  auto t = parse_rfc3339(*text);
  if (!t) return make_err(time_error(std::string(option) + ": " + t.error()));
  return std::optional<DateTime>(*t);
}

// The built-in list behind a member, or its build failure.
Result<const std::vector<TrustAnchor>*, ModuleError> builtin_or_none(bool no_default_trust,
                                                                     const BuiltinList& (*list)()) {
  // Returning before list() is called means that a built-in list that failed to build cannot stop
  // a caller who turned default trust off. Otherwise the pointer refers to the list's own anchors
  // and not to a copy.
  if (no_default_trust) return static_cast<const std::vector<TrustAnchor>*>(nullptr);
  const BuiltinList& l = list();
  if (l.failure) return make_err(ModuleError{ModuleErrorKind::VerificationError, *l.failure});
  return &l.anchors;
}

// Dotted decimal: two arcs or more, the first 0, 1 or 2, no arc with a leading zero.
bool dotted_oid(std::string_view text) {
  std::size_t arcs = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    // find gives npos for the last arc; without the clamp to the text's size, dot + 1 would wrap
    // to 0 and the scan would start over. The <= in the loop condition gives "1.2." one more,
    // empty arc, so a trailing dot is refused, and so is empty text.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view arc = text.substr(start, dot - start);
    if (arc.empty() || (arc.size() > 1 && arc[0] == '0')) return false;
    for (char c : arc)
      if (c < '0' || c > '9') return false;
    if (arcs == 0 && (arc.size() != 1 || arc[0] > '2')) return false;
    ++arcs;
    start = dot + 1;
  }
  return arcs >= 2;
}

Result<std::optional<std::vector<std::string>>, ModuleError> read_allowed_ekus(
    const std::optional<std::vector<std::string>>& ekus) {
  // An absent list stays absent and an empty one stays empty, so code reading the context can
  // still tell them apart.
  if (!ekus) return std::optional<std::vector<std::string>>{};
  for (const std::string& e : *ekus)
    if (!dotted_oid(e))
      return make_err(ModuleError{ModuleErrorKind::InvalidTrustMaterial,
                                  "allowed_ekus: \"" + bounded_quote(e) + "\" is not a dotted OID"});
  return ekus;
}

}  // namespace

Result<BinaryItems, ModuleError> decode_binary_items(const std::optional<TextMap>& items, std::string_view name,
                                                     std::uint64_t limit) {
  BinaryItems out;
  if (!items) return out;
  out.reserve(items->size());
  for (const auto& [key, value] : *items) {
    auto decoded = base64::decode_lenient(as_bytes(value));
    if (!decoded)
      return make_err(ModuleError{ModuleErrorKind::VerificationError,
                                  std::string(name) + "[" + bounded_quote(key) + "] is not standard base64"});
    // The limit applies to the decoded bytes, and an item of exactly that size passes. One bad
    // item fails the whole map, and the message names its key.
    if (decoded->size() > limit)
      return make_err(ModuleError{ModuleErrorKind::VerificationError, std::string(name) + "[" + bounded_quote(key) + "] exceeds the " +
                                                                          std::to_string(limit) + " byte limit"});
    out.insert_or_assign(key, std::move(*decoded));
  }
  return out;
}

Result<VerificationContext, ModuleError> build_verification_context(const VerifyOptions& o) {
  VerificationContext ctx;

  if (o.validation_time) {
    auto t = parse_rfc3339(*o.validation_time);
    if (!t) return make_err(time_error(t.error()));
    ctx.validation_time = *t;
    ctx.validation_time_given = true;
  } else {
    ctx.validation_time = utc_now();
  }

  AnchorWindow window;
  QM_TRY_ASSIGN(window.not_before, window_end(o.trust_anchor_not_before, "trust_anchor_not_before"));
  QM_TRY_ASSIGN(window.not_after, window_end(o.trust_anchor_not_after, "trust_anchor_not_after"));

  // no_default_trust drops the built-in part of all five lists; load_trust_list then gets a null
  // pointer in its place next to the caller's PEM.
  const bool nd = o.no_default_trust;
  QM_TRY_ASSIGN(auto claim_builtin, builtin_or_none(nd, claim_signing_list));
  QM_TRY_ASSIGN(ctx.claim_signing_anchors, load_trust_list(o.trust_pem, claim_builtin, TrustRole::ClaimSigning, window));
  QM_TRY_ASSIGN(auto tsa_builtin, builtin_or_none(nd, timestamp_authority_list));
  QM_TRY_ASSIGN(ctx.tsa_anchors, load_trust_list(o.tsa_trust_pem, tsa_builtin, TrustRole::TimeStampAuthority, window));
  QM_TRY_ASSIGN(auto allowed_builtin, builtin_or_none(nd, iptc_vnpl_claim_signing_list));
  QM_TRY_ASSIGN(ctx.allowed_signers,
                load_trust_list(o.allowed_list_pem, allowed_builtin, TrustRole::ClaimSigning, window));
  QM_TRY_ASSIGN(auto cawg_builtin, builtin_or_none(nd, cawg_identity_interim_list));
  QM_TRY_ASSIGN(ctx.cawg_anchors, load_trust_list(o.cawg_trust_pem, cawg_builtin, TrustRole::CawgIdentity, window));
  QM_TRY_ASSIGN(auto cawg_allowed_builtin, builtin_or_none(nd, iptc_vnpl_identity_list));
  QM_TRY_ASSIGN(ctx.cawg_allowed_signers,
                load_trust_list(o.cawg_allowed_certs_pem, cawg_allowed_builtin, TrustRole::CawgIdentity, window));

  auto text = format_rfc3339(ctx.validation_time);
  if (!text) return make_err(time_error(text.error()));
  ctx.validation_time_text = std::move(*text);

  // Only trust_pem and allowed_list_pem count as caller material here, and by presence alone: with
  // default trust off and just tsa_trust_pem given, the result is kTrustMaterialNone.
  const bool caller = o.trust_pem.has_value() || o.allowed_list_pem.has_value();
  if (!nd) ctx.trust_material = caller ? kTrustMaterialBundledAndCaller : kTrustMaterialBundled;
  else ctx.trust_material = caller ? kTrustMaterialCaller : kTrustMaterialNone;

  QM_TRY_ASSIGN(ctx.ocsp_responses, decode_binary_items(o.ocsp_responses, "ocsp_responses", kMaxOcspResponseItemBytes));
  if (o.ocsp_unreachable) ctx.ocsp_unreachable = *o.ocsp_unreachable;
  QM_TRY_ASSIGN(ctx.external_data, decode_binary_items(o.external_data, "external_data", kMaxExternalDataItemBytes));

  ctx.profile = engine_profile_for(o.strict_conformance);
  ctx.cawg_strict_encoding = o.cawg_strict_encoding;
  ctx.include_resources = o.include_resources;
  ctx.content_credentials = o.content_credentials;
  ctx.signals = signals_on(o);
  QM_TRY_ASSIGN(ctx.allowed_ekus, read_allowed_ekus(o.allowed_ekus));
  // Filled by position, so the order of these four must follow what cawg_ica expects.
  ctx.cawg_ica = {o.cawg_did_documents, o.cawg_ica_trusted_issuers, o.cawg_ica_trust_anchors, o.cawg_ica_status_lists};
  return ctx;
}

}  // namespace quillmar::trust
