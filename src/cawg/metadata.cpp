/*
 * Checks a cawg.metadata assertion on two levels: first the JUMBF boxes it is stored in, then the
 * decoded JSON-LD value. validate_cawg_metadata hands its input to metadata_problem, which stops
 * at the first broken rule and returns a reason, and that reason becomes the detail of a single
 * failure status. An assertion that passes adds nothing to the lists.
 */
#include <algorithm>
#include <string>

#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "common/box_header.hpp"
#include "common/byte_reader.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::cawg {
namespace {

constexpr std::string_view kTruncatedBox = "cawg.metadata contains a truncated JUMBF box";
constexpr std::string_view kBadExtendedBox = "cawg.metadata contains an invalid extended JUMBF box";
constexpr std::string_view kBadBoxLength = "cawg.metadata contains an invalid JUMBF box length";

// The type of the box at the reader's position; the reader ends after the
// box. The error is the reason text.
Result<jumbf::BoxType, std::string_view> next_box(ByteReader& r) {
  auto header = read_box_header(r);
  if (!header) {
    switch (header.error().fault) {
      case BoxHeaderFault::Truncated: return make_err(kTruncatedBox);
      case BoxHeaderFault::NoLargeSize: return make_err(kBadExtendedBox);
      default: return make_err(kBadBoxLength);  // smaller than its header, or past the end
    }
  }
  // The payload is stepped over unread, so the contents of nested boxes are not looked at here and
  // the reader lands on the next sibling.
  r.skip(header->payload_length());
  return header->type;
}

// The reasons are string literals, so the returned view stays valid after the call. Box checks run
// before value checks, so a broken layout is reported as such even when value is null.
std::optional<std::string_view> metadata_problem(jumbf::ContentKind kind, std::optional<Bytes> superbox,
                                                 const CborValue* value) {
  if (kind != jumbf::ContentKind::Json) return "cawg.metadata must use the JSON JUMBF content type";
  if (!superbox) return "cawg.metadata has no assertion superbox";
  ByteReader r(*superbox);
  auto first = next_box(r);
  if (!first.ok()) return first.error();
  if (first.value() != jumbf::kBoxJumd) return "cawg.metadata assertion is missing its JUMBF description box";
  if (r.empty()) return "cawg.metadata must contain exactly one JSON content box";
  std::size_t json_boxes = 0;
  while (!r.empty()) {
    auto box = next_box(r);
    if (!box.ok()) return box.error();
    // Nested superboxes may stand beside the JSON box; other types end the check. The sequence
    // jumd, json, jumb leaves a count of 1 and passes, while jumd, json, json leaves 2 and fails
    // below.
    if (box.value() == jumbf::kBoxJson)
      ++json_boxes;
    else if (box.value() != jumbf::kBoxJumb)
      return "cawg.metadata contains a content box other than its JSON content box";
  }
  if (json_boxes != 1) return "cawg.metadata must contain exactly one JSON content box";
  if (value == nullptr) return "cawg.metadata JSON could not be decoded";
  if (!value->is_map()) return "cawg.metadata JSON-LD must be an object";
  const CborValue* context = cbor::cbor_map_get(*value, "@context");
  if (context == nullptr || !is_nonempty_metadata_value(*context))
    return "cawg.metadata must include a non-empty JSON-LD @context";
  bool other = false;
  // A key that is not text also counts as content besides @context.
  for (const auto& [k, v] : *value->as_map()) {
    const std::string* key = k.as_text();
    if (key == nullptr || *key != "@context") other = true;
  }
  if (!other) return "cawg.metadata must contain at least one metadata value";
  return std::nullopt;
}

}  // namespace

bool is_nonempty_metadata_value(const CborValue& v) {
  if (const auto* t = v.as_text()) return !t->empty();
  if (const auto* m = v.as_map()) return !m->empty();
  if (const auto* a = v.as_array()) {
    // Null items are skipped, but one item that is neither non-empty text nor a non-empty map
    // rejects the whole array. So [null, "a"] passes, ["a", 5] fails, and [] or [null] leave some
    // false.
    bool some = false;
    for (const auto& item : *a) {
      if (item.is_null()) continue;
      const auto* t = item.as_text();
      const auto* m = item.as_map();
      if (!((t != nullptr && !t->empty()) || (m != nullptr && !m->empty()))) return false;
      some = true;
    }
    return some;
  }
  return false;
}

void validate_cawg_metadata(jumbf::ContentKind kind, std::optional<Bytes> superbox, const CborValue* value,
                            std::string_view url, StatusLists& lists) {
  if (auto reason = metadata_problem(kind, superbox, value)) {
    Json details = Json::object();
    details["reason"] = std::string(*reason);
    push_failure_with_details(lists, sc::kQmCawgMetadataInvalid, std::string(url),
                              "CAWG metadata assertion does not conform to version 1.1", std::move(details));
  }
}

}  // namespace quillmar::cawg
