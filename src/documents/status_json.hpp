// JSON objects of status entries, status lists and ingredient deltas: the
// manifest report's "validation_status" and "validation_results".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/status.hpp"
#include "common/status_codes.hpp"

namespace quillmar::documents {

// The difference between what an ingredient recorded and what was computed.
struct IngredientDelta {
  std::string ingredient_assertion_uri;
  StatusLists validation_deltas;
  // Why each failure of the deltas does not count against the active
  // manifest, by index: none where it counts.
  std::vector<std::optional<NotCounted>> failure_not_counted;
};

// What the verdict makes of entry `index` of a list: none where it counts
// against it, else why not. Where a judge is given, each entry written takes
// "counts" and, where false, "not_counted" behind its other members.
using EntryJudge = std::function<std::optional<NotCounted>(StatusList list, std::size_t index, const StatusEntry&)>;

// An entry's judgement where one is written: its "counts" and, where it does
// not count, "not_counted" behind its other members. None: not judged.
using EntryJudgement = std::optional<std::optional<NotCounted>>;

// The one writer of a status entry's text:
// {"code","url","explanation"[,"details"][,"counts"[,"not_counted"]]}.
Status<JsonWriteError> write_status_entry(JsonOut& out, const StatusEntry& entry, const EntryJudgement& judged);

// The same members as a tree: the manifest report's form.
Json status_entry_to_map(const StatusEntry& entry);
Json status_entries_to_array(const std::vector<StatusEntry>& entries);

// {"activeManifest": {"success", "informational", "failure"}}
Json status_lists_to_json(const StatusLists& lists);

// The same two, with the entries held as their written text (a fragment,
// common/json_writer.hpp) for reports that only write them: what the report
// writer writes does not change. Entries the writer refuses stay a tree.
Json status_entries_text(const std::vector<StatusEntry>& entries, StatusList list = StatusList::Failure,
                         const EntryJudge* judge = nullptr);
Json status_lists_text(const StatusLists& lists, const EntryJudge* judge = nullptr);

// The "activeManifest" value as a tree, read back from its text when it is
// held as one; null if that text cannot be read.
Json active_manifest_tree(const Json& active_manifest);

// Bytes a delta's text takes in the report, near enough to bound them: its
// URI, each entry's texts and details, and room for their keys.
std::size_t ingredient_delta_text_size(const IngredientDelta& delta);

// {"ingredientAssertionURI", "validationDeltas"}, and the array of them the
// report's "validation_results" holds as "ingredientDeltas"; `judged` writes
// each entry's judgement (a delta's failure counts unless its
// `failure_not_counted` says why not).
Json ingredient_delta_to_json(const IngredientDelta& delta, bool judged = false);
Json ingredient_deltas_json(const std::vector<IngredientDelta>& deltas, bool judged = false);

}  // namespace quillmar::documents
