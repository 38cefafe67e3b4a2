/*
 * Turns validation status entries into Json values for a manifest report. Single entries become
 * objects, lists become arrays, and the three lists of the active manifest are wrapped under
 * activeManifest. Ingredient deltas take the same shape, each beside the URI of its assertion.
 * Deltas are inserted only into a validation_results object that already exists, so the results
 * have to be built first; building them again keeps deltas already there.
 */
#include "report/documents/status_json.hpp"

#include <optional>

namespace quillmar::report {

Json status_entry_to_map(const StatusEntry& entry) {
  Json obj = Json::object();
  obj["code"] = entry.code;
  obj["explanation"] = entry.explanation;
  obj["url"] = entry.url;
  // An entry without details has no such member at all, rather than a null one.
  if (entry.details) obj["details"] = *entry.details;
  return obj;
}

// Appends to `out` and leaves what it already holds in place.
void status_entries_to_maps(const std::vector<StatusEntry>& entries, std::vector<Json>& out) {
  for (const auto& e : entries) out.push_back(status_entry_to_map(e));
}

Json status_entries_to_array(const std::vector<StatusEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(status_entry_to_map(e));
  return arr;
}

Json status_lists_to_json(const StatusLists& lists) {
  Json active = Json::object();
  active["success"] = status_entries_to_array(lists.success);
  active["informational"] = status_entries_to_array(lists.informational);
  active["failure"] = status_entries_to_array(lists.failure);
  Json out = Json::object();
  out["activeManifest"] = std::move(active);
  return out;
}

void build_validation_results_json(Json& manifest_report, const StatusLists& lists) {
  if (!manifest_report.is_object()) return;
  std::optional<Json> deltas;
  auto it = manifest_report.find("validation_results");
  if (it != manifest_report.end() && it->is_object()) {
    auto d = it->find("ingredientDeltas");
    // Copied out here because the assignment at the end replaces the whole validation_results
    // object, which would take the deltas with it.
    if (d != it->end()) deltas = *d;
  }
  Json fresh = status_lists_to_json(lists);
  if (deltas) fresh["ingredientDeltas"] = std::move(*deltas);
  manifest_report["validation_results"] = std::move(fresh);
}

Json ingredient_delta_to_json(const IngredientDelta& delta) {
  Json lists = Json::object();
  lists["success"] = status_entries_to_array(delta.validation_deltas.success);
  lists["informational"] = status_entries_to_array(delta.validation_deltas.informational);
  lists["failure"] = status_entries_to_array(delta.validation_deltas.failure);
  Json obj = Json::object();
  obj["ingredientAssertionURI"] = delta.ingredient_assertion_uri;
  obj["validationDeltas"] = std::move(lists);
  return obj;
}

Json ingredient_deltas_json(const std::vector<IngredientDelta>& deltas) {
  Json arr = Json::array();
  for (const auto& d : deltas) arr.push_back(ingredient_delta_to_json(d));
  return arr;
}

void insert_validation_results(Json& manifest_report, const std::vector<IngredientDelta>& deltas) {
  if (deltas.empty() || !manifest_report.is_object()) return;
  auto it = manifest_report.find("validation_results");
  // Without results to attach to, the deltas are dropped; no object is created for them.
  if (it == manifest_report.end() || !it->is_object()) return;
  (*it)["ingredientDeltas"] = ingredient_deltas_json(deltas);
}

}  // namespace quillmar::report
