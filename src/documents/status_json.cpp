#include "documents/status_json.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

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

// Details deeper than this keep the entries a tree, so that a fragment always
// reads back (a reader needing the tree parses it) within the reader's nesting.
constexpr int kFragmentDetailsDepth = 64;

bool depth_within(const Json& v, int depth) {
  if (!v.is_array() && !v.is_object()) return true;
  if (depth == 0) return false;
  for (const auto& e : v)
    if (!depth_within(e, depth - 1)) return false;
  return true;
}

// The compact text of status_entry_to_map.
Status<JsonWriteError> write_entry(JsonOut& out, const StatusEntry& e) {
  out.put(R"({"code":)");
  QM_TRY(append_json_string(out, e.code));
  out.put(R"(,"explanation":)");
  QM_TRY(append_json_string(out, e.explanation));
  out.put(R"(,"url":)");
  QM_TRY(append_json_string(out, e.url));
  if (e.details) {
    if (!depth_within(*e.details, kFragmentDetailsDepth)) return make_err(JsonWriteError{"details nest too deep"});
    out.put(R"(,"details":)");
    QM_TRY(append_json_compact(out, *e.details));
  }
  out.put('}');
  return kOk;
}

Status<JsonWriteError> write_entries(JsonOut& out, const std::vector<StatusEntry>& entries) {
  return append_json_array(out, entries, write_entry);
}

// Keys, quotes and commas of one entry, and a guess for its details.
constexpr std::size_t kEntryRoom = 48, kDetailsRoom = 96;

std::size_t text_room(const std::vector<StatusEntry>& entries) {
  std::size_t n = 2;
  for (const auto& e : entries)
    n += kEntryRoom + e.code.size() + e.explanation.size() + e.url.size() + (e.details ? kDetailsRoom : 0);
  return n;
}

Json status_lists_tree(const StatusLists& lists) {
  // Room for "ingredientDeltas", added behind it when there are any.
  return DistinctMembers(2).add("activeManifest", lists_json(lists)).take();
}

}  // namespace

Json status_lists_to_json(const StatusLists& lists) { return status_lists_tree(lists); }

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

Json status_entries_text(const std::vector<StatusEntry>& entries) {
  std::string text;
  text.reserve(text_room(entries));
  {
    JsonOut out(text);
    // A text the writer refuses stays a tree, so the report fails to write as before.
    if (!write_entries(out, entries).ok()) return status_entries_to_array(entries);
  }
  return json_fragment(text);
}

Json status_lists_text(const StatusLists& lists) {
  std::string text;
  text.reserve(text_room(lists.success) + text_room(lists.informational) + text_room(lists.failure) + 40);
  {
    JsonOut out(text);
    const bool written = [&] {
      out.put(R"({"success":)");
      if (!write_entries(out, lists.success).ok()) return false;
      out.put(R"(,"informational":)");
      if (!write_entries(out, lists.informational).ok()) return false;
      out.put(R"(,"failure":)");
      if (!write_entries(out, lists.failure).ok()) return false;
      out.put('}');
      return true;
    }();
    if (!written) return status_lists_tree(lists);
  }
  return DistinctMembers(2).add("activeManifest", json_fragment(text)).take();
}

Json active_manifest_tree(const Json& active_manifest) {
  auto text = json_fragment_text(active_manifest);
  if (!text) return active_manifest;
  auto tree = parse_json(*text);
  return tree ? std::move(tree.value()) : Json();
}

std::size_t ingredient_delta_text_size(const IngredientDelta& delta) {
  constexpr std::size_t kDeltaRoom = 96;  // the delta's keys and its three lists
  std::size_t n = kDeltaRoom + delta.ingredient_assertion_uri.size();
  const StatusLists& l = delta.validation_deltas;
  for (const auto* entries : {&l.success, &l.informational, &l.failure})
    for (const auto& e : *entries) {
      n += kEntryRoom + e.code.size() + e.explanation.size() + e.url.size();
      if (e.details) n += e.details->dump(-1, ' ', false, Json::error_handler_t::replace).size();
    }
  return n;
}

}  // namespace quillmar::documents
