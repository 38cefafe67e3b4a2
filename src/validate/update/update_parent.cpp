/*
 * Carries the check of an update manifest along its parent chain to the standard manifest and
 * judges that manifest's hard binding against the asset. The chain is first walked as a whole,
 * then stepped through one parent at a time, and an intermediate manifest must have its own parent
 * ingredient validated before the next step is taken. Results go into the shared status lists,
 * whose sizes before and after a step tell what that step added. A second entry point finds the
 * same standard manifest and returns its binding reference without reporting any status.
 */
#include "validate/update/update_parent.hpp"

#include <algorithm>

#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/binding/hard_binding.hpp"
#include "validate/ingredients/ingredients.hpp"
#include "validate/refs/refs.hpp"
#include "validate/update/update_rules.hpp"
#include "validate/verdict.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {

using cbor::CborValue;

namespace {

// Takes one step of the chain under the full update manifest rules. Outcomes other than Reached
// become null, so a caller learns that the step failed but not why.
const jumbf::Manifest* parent_of(const jumbf::Manifest& m, std::span<const jumbf::Manifest> store) {
  auto step = validate_update_manifest(m, store);
  return step.kind == UpdateChainKind::Reached ? step.reached : nullptr;
}

// A stop that leaves the asset unbound must not pass for success. Stops that
// earlier checks have already explained add nothing; the unvalidated parent
// ingredient is said outright, since it may carry no failure of its own.
void unbound(StatusLists& lists, std::string_view manifest_label, std::string explanation, bool always) {
  // Failures exempt in the Default column do not silence the entry, because they would not make
  // the result invalid by themselves.
  if (!always && std::any_of(lists.failure.begin(), lists.failure.end(),
                             [](const StatusEntry& e) { return counts_against_validity(e); }))
    return;
  push_failure(lists, sc::kClaimHardBindingsMissing, claim_signature_uri(manifest_label), std::move(explanation));
}

constexpr std::string_view kNotBound = "update manifest's parent chain could not be followed to a hard binding";

}  // namespace

void validate_update_manifest_parent(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store,
                                     const ManifestBoxDigests* digests, DigestCache& cache, Bytes asset,
                                     const formats::AssetFormat& format, const formats::AssetState* state,
                                     bool store_embedded, std::span<const Bytes> fragments, EngineProfile profile,
                                     StatusLists& lists) {
  const std::string& label = manifest.label;
  const jumbf::Manifest* parent = parent_of(manifest, store);
  if (parent == nullptr) return unbound(lists, label, std::string(kNotBound), false);
  // Nothing in this function has written to the lists yet, so the success entry for the parent has
  // to come from ingredient checks the caller ran before.
  if (!status_list_has_ingredient_validated(lists.success, lists.success.size(), 0, parent->label))
    return unbound(lists, label,
                   "update manifest's parent ingredient '" + parent->label +
                       "' was not validated, so no hard binding covers the asset",
                   true);

  auto chain = walk_update_parent_chain(manifest, store);
  if (chain.kind != UpdateChainKind::Reached || chain.reached == nullptr)
    return unbound(lists, label, std::string(kNotBound), false);
  const jumbf::Manifest& standard = *chain.reached;

  const jumbf::Manifest* current = &manifest;
  // For a chain A to B to S, with S the standard manifest, the first round checks B and requires S
  // to be validated as its ingredient; the second finds S as the parent of B and leaves the loop.
  // The walk above has already reached S, so the loop follows a chain known to end.
  while (true) {
    const jumbf::Manifest* p = parent_of(*current, store);
    if (p == nullptr || p->label == standard.label) break;
    auto claim = jumbf::decode_claim(*p);
    if (!claim) return unbound(lists, label, std::string(kNotBound), false);
    const bool is_v2 = claim_assertion_list_keys(*p, *claim);
    ClaimReferences refs = collect_claim_assertion_refs(*p, *claim, is_v2);
    // Both sizes are taken before this manifest's checks, so that the tests below see what this
    // round added and not what older entries say.
    const std::size_t s0 = lists.success.size();
    const std::size_t f0 = lists.failure.size();
    check_assertion_hashed_uris(*claim, refs, is_v2, p->label, lists, cache);
    validate_ingredient(p->label, refs, *claim, store, digests, cache, claim_signature_uri(p->label), profile, lists);
    const jumbf::Manifest* next = parent_of(*p, store);
    if (next == nullptr) return unbound(lists, label, std::string(kNotBound), false);
    if (lists.failure.size() > f0) return;
    // The search starts at s0: a success entry left by an earlier round or by the caller cannot
    // stand in for this manifest's own ingredient check.
    if (!status_list_has_ingredient_validated(lists.success, lists.success.size(), s0, next->label))
      return unbound(lists, label,
                     "update manifest '" + p->label + "' in the parent chain has no validated parent ingredient '" +
                         next->label + "', so no hard binding covers the asset",
                     true);
    current = p;
  }

  auto claim = jumbf::decode_claim(standard);
  if (!claim) return unbound(lists, label, std::string(kNotBound), false);
  const bool is_v2 = claim_assertion_list_keys(standard, *claim);
  ClaimReferences refs = collect_claim_assertion_refs(standard, *claim, is_v2);
  check_assertion_hashed_uris(*claim, refs, is_v2, standard.label, lists, cache);
  // Taken after the hashed-URI check, unlike in the loop, so that statuses about references are
  // not mistaken for a result of the hard binding.
  const std::size_t s0 = lists.success.size();
  const std::size_t f0 = lists.failure.size();
  validate_hard_bindings(*claim, refs, asset, format, state, store_embedded, fragments, true, standard.label, profile,
                         lists);
  // If neither list grew, no binding was judged at all, and that silence has to be reported or it
  // would read as success.
  if (lists.success.size() == s0 && lists.failure.size() == f0)
    unbound(lists, label, "the hard binding of '" + standard.label + "' was not checked", false);
}

std::optional<ParentHardBinding> update_parent_hard_binding(const jumbf::Manifest& manifest,
                                                            std::span<const jumbf::Manifest> store) {
  auto chain = walk_update_parent_chain(manifest, store);
  if (chain.kind != UpdateChainKind::Reached || chain.reached == nullptr) return std::nullopt;
  const jumbf::Manifest& standard = *chain.reached;
  auto claim = jumbf::decode_claim(standard);
  if (!claim) return std::nullopt;
  const bool is_v2 = claim_assertion_list_keys(standard, *claim);
  ClaimReferences refs = collect_claim_assertion_refs(standard, *claim, is_v2);
  auto summary = summarize_hard_binding_refs(refs, false);
  // With two hard bindings there is no single one to hand on, so the result is empty, just as with
  // none.
  if (summary.hard_binding_count != 1 || summary.first_hard_binding == nullptr ||
      summary.first_hard_binding->reference == nullptr)
    return std::nullopt;
  // The label and reference are stored in the result itself, because the decoded claim and its
  // references are locals that end with this call.
  ParentHardBinding out{standard.label, *summary.first_hard_binding->reference, std::nullopt};
  if (auto alg = cbor_map_get_text(*claim, "alg")) out.alg = std::string(*alg);
  return out;
}

}  // namespace quillmar::validate
