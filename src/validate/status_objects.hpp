// JSON objects of status entries, ingredient deltas and the
// conformance-program evidence findings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "validate/refs/claim_refs.hpp"
#include "common/json.hpp"
#include "common/status.hpp"

namespace quillmar::validate {

// The difference between what an ingredient recorded and what was computed.
struct IngredientDelta {
  std::string ingredient_assertion_uri;
  StatusLists validation_deltas;
};

// {"code","explanation","url"[,"details"]}: the manifest report's form.
Json status_entry_to_map(const StatusEntry& entry);
void status_entries_to_maps(const std::vector<StatusEntry>& entries, std::vector<Json>& out);
Json status_entries_to_array(const std::vector<StatusEntry>& entries);

Json ingredient_delta_to_json(const IngredientDelta& delta);
Json ingredient_deltas_json(const std::vector<IngredientDelta>& deltas);

// Adds "ingredientDeltas" to the report's "validation_results" object;
// nothing when the list is empty or that member is not an object.
void insert_validation_results(Json& manifest_report, const std::vector<IngredientDelta>& deltas);

// Only for the conformance program (compliance level set): missing usable
// revocation evidence and a missing trusted time stamp are failures there.
void check_conformance_evidence(StatusLists& lists, bool conformance_program, std::string_view claim_signature_uri);

// Labels of `labels` not in `referenced`, in order, repeats kept.
template <typename Labels, typename Set>
std::vector<std::string_view> unreferenced_assertion_labels(const Labels& labels, const Set& referenced) {
  std::vector<std::string_view> out;
  out.reserve(4);
  for (const auto& label : labels)
    if (referenced.find(label) == referenced.end()) out.push_back(label);
  return out;
}

struct ActionsAssertionRef {
  std::string_view label;
  const cbor::CborValue* value;
};

// The decoded actions assertions ("c2pa.actions...") the claim references
// from the given list, in reference order.
std::vector<ActionsAssertionRef> referenced_actions_assertions(const std::vector<ClaimReference>& references,
                                                               std::string_view list_name,
                                                               const std::unordered_map<std::string, DecodedAssertion>& decoded);

}  // namespace quillmar::validate
