/*
 * Translates one manifest's hand-over into the context the CAWG layer works with, then runs its
 * identity check, which writes into the caller's status lists. Data is mostly passed as views and
 * pointers, and the revocation work is passed as callbacks, so that identity signers go through
 * the same OCSP functions as claim signers. The callbacks hold references to locals of the call
 * and must not be kept after it returns.
 */
#include "validate/trust/cawg_step.hpp"

#include <memory>
#include <vector>

#include "cawg/cawg.hpp"
#include "jumbf/jumbf.hpp"
#include "trust/context.hpp"

namespace quillmar::validate {
namespace {

cawg::EmbeddedStatus to_embedded(EmbeddedRevocationVerdict v) {
  return static_cast<cawg::EmbeddedStatus>(static_cast<std::uint8_t>(v));
}

cawg::OnlineResult to_online(const OnlineOcspResult& r) {
  cawg::OnlineResult out;
  out.ca_revoked = r.ca_revoked;
  out.outcome = static_cast<cawg::OnlineOutcome>(static_cast<std::uint8_t>(r.outcome));
  return out;
}

}  // namespace

void validate_cawg_identities(const IdentityHandOver& in, StatusLists& lists) {
  const trust::VerificationContext& ctx = *in.context;
  const ClaimReferences& refs = *in.refs;

  std::vector<cawg::ClaimRef> claim_refs;
  claim_refs.reserve(refs.references.size());
  const cawg::ClaimRef* primary = nullptr;
  for (const auto& r : refs.references) claim_refs.push_back({r.reference, r.label});
  // The hard binding is matched by address, not by value, so it must point into refs->references
  // itself; a pointer to an equal copy would leave primary null. The pointer into claim_refs is
  // taken only once that vector is full, as growth could move its elements.
  for (std::size_t i = 0; i < refs.references.size(); ++i)
    if (&refs.references[i] == in.hard_binding) primary = &claim_refs[i];
  cawg::DecodedContents decoded;
  // A reference that has no decoded value keeps its label with a null pointer, so the check can
  // tell it from a label that is not there.
  for (const auto& [label, d] : refs.decoded) decoded.emplace(label, d.value ? &*d.value : nullptr);

  cawg::IdentityCheckContext c;
  c.reference_time = in.reference_time;
  c.validation_time = in.validation_time;
  c.claim_attested_time = in.claim_attested_time;
  c.manifest_label = std::string(in.manifest_label);
  c.claim = in.claim;
  c.time_stamp_tokens = in.timestamp_tokens;
  for (const auto& ing : in.ingredient_claims) c.ingredient_claims.push_back({std::string(ing.label), ing.claim});
  if (in.parent_hard_binding != nullptr)
    c.parent_hard_binding = cawg::ParentHardBinding{in.parent_hard_binding->manifest_label,
                                                    &in.parent_hard_binding->reference, in.parent_hard_binding->alg};
  // An absent anchor set leaves its field untouched, which keeps "not configured" distinct from a
  // set that was given.
  if (!ctx.cawg_anchors.is_absent()) c.cawg_anchors = ctx.cawg_anchors.anchors();
  if (!ctx.cawg_allowed_signers.is_absent()) c.cawg_allowed = ctx.cawg_allowed_signers.anchors();
  if (!ctx.tsa_anchors.is_absent()) c.tsa_anchors = ctx.tsa_anchors.anchors();
  c.ica = &ctx.cawg_ica;
  c.legacy_field_order_allowed = in.lenient_encoding;
  // Revocation evidence is weighed as for the claim signer in this profile.
  const bool strict = !profile_is_default(ctx.profile);

  const trust::AnchorSpan anchors = ctx.cawg_anchors.anchors();
  const std::span<const Bytes> contents =
      in.evidence != nullptr ? std::span<const Bytes>(in.evidence->contents) : std::span<const Bytes>();
  const OnlineOcspInputs online = in.online;
  NetworkNeeds* needs = in.needs;
  // The identity signature takes the place of the claim signature here, and its chain is ordered
  // against the CAWG anchors. Outside the default profile, strict lets a good response outrank a
  // revoked one for the same certificate.
  c.revocation.gather = [&](Bytes signature, const std::vector<ByteVec>& chain, std::optional<DateTime> identity_time,
                            const DateTime& reference_time) {
    std::optional<trust::OcspTime> attested;
    if (identity_time) attested = identity_time->unix_seconds;
    return to_embedded(
        gather_certificate_status(signature, contents, chain, attested, reference_time.unix_seconds, anchors, strict)
            .verdict);
  };
  c.revocation.online = [&](const std::vector<ByteVec>& chain, std::optional<DateTime> identity_time,
                            const DateTime& validation_time) {
    std::optional<trust::OcspTime> attested;
    if (identity_time) attested = identity_time->unix_seconds;
    const auto entries = summarize_certificate_chain(collect_ordered_chain(chain, anchors));
    return to_online(check_ocsp_online_result(entries, online, attested, validation_time.unix_seconds));
  };
  // The label goes into each recorded need and ties the request to its identity assertion;
  // requests for the claim signer carry none.
  c.revocation.request = [&](const std::vector<ByteVec>& chain, const std::string& label) {
    if (needs == nullptr) return;
    const auto entries = summarize_certificate_chain(collect_ordered_chain(chain, anchors));
    request_online_ocsp(entries, label, *needs);
  };
  c.record_did_need = [&](const std::string& did, const std::string& url) {
    if (needs != nullptr) record_network_need(*needs, DidDocumentNeed{did, url});
  };

  cawg::validate_cawg_identities(c, claim_refs, decoded, primary, lists);
}

}  // namespace quillmar::validate
