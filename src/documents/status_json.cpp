#include "documents/status_json.hpp"

#include <optional>

namespace quillmar::documents {

Json status_entry_to_map(const StatusEntry& entry) {
  DistinctMembers obj(entry.details ? 4 : 3);
  obj.add("code", entry.code).add("explanation", entry.explanation).add("url", entry.url);
  if (entry.details) obj.add("details", *entry.details);
  return obj.take();
}

Json status_entries_to_array(const std::vector<StatusEntry>& entries) {
  Json arr = json_array_with_room(entries.size());
  for (const auto& e : entries) arr.get_ref<Json::array_t&>().push_back(status_entry_to_map(e));
  return arr;
}

namespace {

// {"success", "informational", "failure"}: one manifest's lists, or an ingredient's deltas.
Json lists_json(const StatusLists& lists) {
  return DistinctMembers(3)
      .add("success", status_entries_to_array(lists.success))
      .add("informational", status_entries_to_array(lists.informational))
      .add("failure", status_entries_to_array(lists.failure))
      .take();
}

Json ingredient_delta_to_json(const IngredientDelta& delta) {
  Json obj = Json::object();
  obj["ingredientAssertionURI"] = delta.ingredient_assertion_uri;
  obj["validationDeltas"] = lists_json(delta.validation_deltas);
  return obj;
}

Json ingredient_deltas_json(const std::vector<IngredientDelta>& deltas) {
  Json arr = Json::array();
  for (const auto& d : deltas) arr.push_back(ingredient_delta_to_json(d));
  return arr;
}

}  // namespace

Json status_lists_to_json(const StatusLists& lists) {
  // Room for "ingredientDeltas", added behind it when there are any.
  return DistinctMembers(2).add("activeManifest", lists_json(lists)).take();
}

void build_validation_results_json(Json& manifest_report, const StatusLists& lists) {
  if (!manifest_report.is_object()) return;
  std::optional<Json> deltas;
  auto it = manifest_report.find("validation_results");
  if (it != manifest_report.end() && it->is_object()) {
    auto d = it->find("ingredientDeltas");
    if (d != it->end()) deltas = *d;
  }
  Json fresh = status_lists_to_json(lists);
  if (deltas) fresh["ingredientDeltas"] = std::move(*deltas);
  manifest_report["validation_results"] = std::move(fresh);
}

void insert_validation_results(Json& manifest_report, const std::vector<IngredientDelta>& deltas) {
  if (deltas.empty() || !manifest_report.is_object()) return;
  auto it = manifest_report.find("validation_results");
  if (it == manifest_report.end() || !it->is_object()) return;
  (*it)["ingredientDeltas"] = ingredient_deltas_json(deltas);
}

}  // namespace quillmar::documents
