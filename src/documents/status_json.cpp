/*
 * Turns status entries, status lists and ingredient deltas into JSON in two forms: a tree of
 * nodes, or compact text held as a fragment. The two paths run in parallel: entry_map builds the
 * members that write_status_entry writes as text, so a member added to one has to be added to the
 * other. The text functions try the writer first and build the tree when it returns an error. Both
 * paths get an entry's judgement through judgement_of, so a judge has the same effect in either
 * form.
 */
#include "documents/status_json.hpp"

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace quillmar::documents {

namespace {

using Judgement = EntryJudgement;

// The result has two optional layers. Without a judge the outer one is empty and no "counts" is
// written; a judge that answers nullopt gives a filled outer layer around an empty inner one,
// which means the entry counts.
Judgement judgement_of(const EntryJudge* judge, StatusList list, std::size_t index, const StatusEntry& entry) {
  if (judge == nullptr) return std::nullopt;
  return (*judge)(list, index, entry);
}

Json entry_map(const StatusEntry& entry, const Judgement& judged) {
  DistinctMembers obj(6);
  obj.add("code", entry.code).add("url", entry.url).add("explanation", entry.explanation);
  if (entry.details) obj.add("details", *entry.details);
  if (judged) {
    // The inner value is the reason for not counting, so its presence makes "counts" false.
    obj.add("counts", !judged->has_value());
    if (*judged) obj.add("not_counted", not_counted_word(**judged));
  }
  return obj.take();
}

Json entries_array(const std::vector<StatusEntry>& entries, StatusList list, const EntryJudge* judge) {
  Json arr = json_array_with_room(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    arr.get_ref<Json::array_t&>().push_back(entry_map(entries[i], judgement_of(judge, list, i, entries[i])));
  return arr;
}

// {"success", "informational", "failure"}: one manifest's lists, or an ingredient's deltas.
Json lists_json(const StatusLists& lists, const EntryJudge* judge = nullptr) {
  return DistinctMembers(3)
      .add("success", entries_array(lists.success, StatusList::Success, judge))
      .add("informational", entries_array(lists.informational, StatusList::Informational, judge))
      .add("failure", entries_array(lists.failure, StatusList::Failure, judge))
      .take();
}

}  // namespace

Json status_entry_to_map(const StatusEntry& entry) { return entry_map(entry, std::nullopt); }

Json status_entries_to_array(const std::vector<StatusEntry>& entries) {
  // The list kind is only passed on to a judge, so with none given its value has no effect here.
  return entries_array(entries, StatusList::Failure, nullptr);
}

namespace {

// Details deeper than this keep the entries a tree, so that a fragment always
// reads back (a reader needing the tree parses it) within the reader's nesting.
constexpr int kFragmentDetailsDepth = 64;

// Scalars pass at any depth, while a container met with no depth left fails, even an empty one.
// With depth 1, [1] passes and [[1]] does not. The limit also bounds the recursion.
bool depth_within(const Json& v, int depth) {
  if (!v.is_array() && !v.is_object()) return true;
  if (depth == 0) return false;
  for (const auto& e : v)
    if (!depth_within(e, depth - 1)) return false;
  return true;
}

}  // namespace

// The compact text of entry_map.
Status<JsonWriteError> write_status_entry(JsonOut& out, const StatusEntry& e, const EntryJudgement& judged) {
  // An error return leaves the entry half written in `out`, so a caller has to drop the whole
  // text, as both text functions below do.
  out.put(R"({"code":)");
  QM_TRY(append_json_string(out, e.code));
  out.put(R"(,"url":)");
  QM_TRY(append_json_string(out, e.url));
  out.put(R"(,"explanation":)");
  QM_TRY(append_json_string(out, e.explanation));
  if (e.details) {
    if (!depth_within(*e.details, kFragmentDetailsDepth)) return make_err(JsonWriteError{"details nest too deep"});
    out.put(R"(,"details":)");
    QM_TRY(append_json_compact(out, *e.details));
  }
  if (judged) {
    // The false branch ends in a key without its value; the next statement supplies it under the
    // same condition, so the two must change together.
    out.put(judged->has_value() ? R"(,"counts":false,"not_counted":)" : R"(,"counts":true)");
    if (*judged) QM_TRY(append_json_string(out, not_counted_word(**judged)));
  }
  out.put('}');
  return kOk;
}

namespace {

Status<JsonWriteError> write_entries(JsonOut& out, const std::vector<StatusEntry>& entries, StatusList list,
                                     const EntryJudge* judge) {
  // The callback receives only the entry, so its index is counted here; the judge gets the right
  // one only while entries are visited in list order.
  std::size_t index = 0;
  return append_json_array(out, entries, [&](JsonOut& o, const StatusEntry& e) {
    const std::size_t i = index++;
    return write_status_entry(o, e, judgement_of(judge, list, i, e));
  });
}

// Keys, quotes and commas of one entry, and a guess for its details.
constexpr std::size_t kEntryRoom = 48, kDetailsRoom = 96;

// Only a reservation: escapes and long details can exceed it. One entry with 60 bytes of texts and
// no details gives 2 + 48 + 60 = 110, the 2 being the array's brackets.
std::size_t text_room(const std::vector<StatusEntry>& entries) {
  std::size_t n = 2;
  for (const auto& e : entries)
    n += kEntryRoom + e.code.size() + e.explanation.size() + e.url.size() + (e.details ? kDetailsRoom : 0);
  return n;
}

Json status_lists_tree(const StatusLists& lists, const EntryJudge* judge) {
  // Room for "ingredientDeltas", added behind it when there are any.
  return DistinctMembers(2).add("activeManifest", lists_json(lists, judge)).take();
}

// A delta's judgements: only failures count, each as the ingredient walk judged it.
std::optional<NotCounted> delta_judgement(const IngredientDelta& delta, StatusList list, std::size_t index) {
  // `failure_not_counted` is indexed by failure, so an index into another list must not reach it.
  if (list != StatusList::Failure) return NotCounted::NotAFailure;
  // A failure the walk did not judge counts.
  return index < delta.failure_not_counted.size() ? delta.failure_not_counted[index] : std::nullopt;
}

}  // namespace

Json status_lists_to_json(const StatusLists& lists) { return status_lists_tree(lists, nullptr); }

Json ingredient_delta_to_json(const IngredientDelta& delta, bool judged) {
  const EntryJudge judge = [&delta](StatusList list, std::size_t index, const StatusEntry&) {
    return delta_judgement(delta, list, index);
  };
  Json obj = Json::object();
  obj["ingredientAssertionURI"] = delta.ingredient_assertion_uri;
  obj["validationDeltas"] = lists_json(delta.validation_deltas, judged ? &judge : nullptr);
  return obj;
}

Json ingredient_deltas_json(const std::vector<IngredientDelta>& deltas, bool judged) {
  Json arr = Json::array();
  for (const auto& d : deltas) arr.push_back(ingredient_delta_to_json(d, judged));
  return arr;
}

// When the writer refuses an entry, the fallback starts over and asks the judge again about
// entries already written, so a judge should answer the same each time.
Json status_entries_text(const std::vector<StatusEntry>& entries, StatusList list, const EntryJudge* judge) {
  std::string text;
  text.reserve(text_room(entries));
  {
    JsonOut out(text);
    // A text the writer refuses stays a tree, so the report fails to write as before.
    if (!write_entries(out, entries, list, judge).ok()) return entries_array(entries, list, judge);
  }
  return json_fragment(text);
}

Json status_lists_text(const StatusLists& lists, const EntryJudge* judge) {
  std::string text;
  // The 40 is the exact length of the three keys with their punctuation and the closing brace: 11
  // + 17 + 11 + 1.
  text.reserve(text_room(lists.success) + text_room(lists.informational) + text_room(lists.failure) + 40);
  {
    JsonOut out(text);
    const bool written = [&] {
      out.put(R"({"success":)");
      if (!write_entries(out, lists.success, StatusList::Success, judge).ok()) return false;
      out.put(R"(,"informational":)");
      if (!write_entries(out, lists.informational, StatusList::Informational, judge).ok()) return false;
      out.put(R"(,"failure":)");
      if (!write_entries(out, lists.failure, StatusList::Failure, judge).ok()) return false;
      out.put('}');
      return true;
    }();
    // One refused entry turns all three lists into a tree; text and tree are not mixed.
    if (!written) return status_lists_tree(lists, judge);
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
      // Details are measured by writing them out, unlike the flat guess in text_room. The replace
      // handler keeps invalid UTF-8 from throwing here.
      if (e.details) n += e.details->dump(-1, ' ', false, Json::error_handler_t::replace).size();
    }
  return n;
}

}  // namespace quillmar::documents
