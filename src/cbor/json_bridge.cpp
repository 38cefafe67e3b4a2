/*
 * Converts between JSON and CBOR values. JSON comes in under a node budget that the recursive
 * calls share. CBOR goes out either as a Json tree or directly as text, and both ways follow the
 * same rules: tags are dropped, bytes become base64, integers beyond 64-bit signed range become
 * strings and non-finite floats become null. The text writer goes through the tree for maps whose
 * keys are not distinct texts, so that the two results agree.
 */
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "cbor/cbor.hpp"
#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace quillmar::cbor {

std::string base64_encode(Bytes data) { return base64::encode(data); }

// Charges one node per key on top of what each value costs, but none for the map itself:
// {"a":1,"b":[2]} costs 5 here and 6 through json_to_cbor_value. Nothing is returned once the
// budget runs out, and what was spent stays spent.
std::optional<CborMap> json_object_to_cbor_map(const Json& object, std::uint64_t& budget) {
  CborMap entries;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The key costs a node before its value is converted.
    if (budget == 0) return std::nullopt;
    --budget;
    auto val = json_to_cbor_value(it.value(), budget);
    if (!val) return std::nullopt;
    entries.emplace_back(CborValue::text(it.key()), std::move(*val));
  }
  return entries;
}

// Charges the value before looking at it, so a budget of 0 refuses even a null. The budget is
// passed by reference through the recursion and bounds the whole tree, not each branch.
std::optional<CborValue> json_to_cbor_value(const Json& value, std::uint64_t& budget) {
  if (budget == 0) return std::nullopt;
  --budget;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      // A discarded value, which is what a failed parse leaves, is taken as null.
      return CborValue::null();
    case Json::value_t::boolean:
      return CborValue::boolean(value.get<bool>());
    case Json::value_t::number_unsigned:
      // Read as unsigned first, so that values above the signed 64-bit maximum keep their size in
      // CborInt.
      return CborValue::integer(static_cast<CborInt>(value.get<std::uint64_t>()));
    case Json::value_t::number_integer:
      return CborValue::integer(static_cast<CborInt>(value.get<std::int64_t>()));
    case Json::value_t::number_float:
      return CborValue::floating(value.get<double>());
    case Json::value_t::string:
      return CborValue::text(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = value.get_binary();
      // Only the bytes are carried over; a subtype on the JSON binary is lost.
      return CborValue::bytes(ByteVec(b.begin(), b.end()));
    }
    case Json::value_t::array: {
      CborArray items;
      for (const auto& e : value) {
        auto item = json_to_cbor_value(e, budget);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return CborValue::array(std::move(items));
    }
    case Json::value_t::object: {
      auto entries = json_object_to_cbor_map(value, budget);
      if (!entries) return std::nullopt;
      return CborValue::map(std::move(*entries));
    }
  }
  return std::nullopt;
}

// Different keys can give the same text: the integer 1 and the text "1" both become "1". That is
// why the text writer does not stream maps with such keys.
std::string json_key_text(const CborValue& key) {
  if (const auto* t = key.as_text()) return *t;
  if (const auto* i = key.as_integer()) return int128_to_string(*i);
  return fmt_cbor_value_debug(key);
}

// Not an exact inverse of json_to_cbor_value: the JSON number 9223372036854775808 (2^63) comes
// back as a string, as it is one above the signed 64-bit maximum.
Json cbor_value_to_json(const CborValue& value) {
  const CborValue* v = &value;
  while (const auto* t = v->as_tag()) v = &*t->item;
  // The loop above has gone through any nested tags, so the kind here is not Tag.
  switch (v->kind()) {
    case CborKind::Integer: {
      const CborInt i = *v->as_integer();
      if (i >= std::numeric_limits<std::int64_t>::min() && i <= std::numeric_limits<std::int64_t>::max())
        return Json(static_cast<std::int64_t>(i));
      return Json(int128_to_string(i));
    }
    case CborKind::Bytes:
      return Json(base64_encode(*v->as_bytes()));
    case CborKind::Text:
      return Json(*v->as_text());
    case CborKind::Array: {
      Json arr = Json::array();
      arr.get_ref<Json::array_t&>().reserve(v->as_array()->size());
      for (const auto& item : *v->as_array()) arr.push_back(cbor_value_to_json(item));
      return arr;
    }
    case CborKind::Map: {
      Json obj = Json::object();
      JsonObjectBuilder members(obj);
      // Keys become member names through json_key_text, so keys that are not text are turned into
      // text here.
      for (const auto& [k, val] : *v->as_map()) members.set(json_key_text(k), cbor_value_to_json(val));
      return obj;
    }
    case CborKind::Bool:
      return Json(*v->as_bool());
    case CborKind::Null:
      return Json(nullptr);
    case CborKind::Float: {
      const double d = *v->as_float();
      // JSON has no way to write NaN or infinity.
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case CborKind::Tag:
      break;
  }
  return Json(nullptr);
}

namespace {

// Whether every key is a text and no two are equal: only then is a map written
// member by member in its own order, as the tree would hold it.
bool distinct_text_keys(const CborMap& map) {
  // Up to this size the keys are compared pair by pair, at most 28 comparisons for 8 keys, with no
  // set to allocate.
  constexpr std::size_t kScanKeys = 8;
  for (const auto& [k, v] : map)
    if (!k.is_text()) return false;
  if (map.size() <= kScanKeys) {
    for (std::size_t i = 0; i < map.size(); ++i)
      for (std::size_t j = i + 1; j < map.size(); ++j)
        if (*map[i].first.as_text() == *map[j].first.as_text()) return false;
    // An empty map also gets here and counts as distinct, so it is written as {}.
    return true;
  }
  // The views point into the map's own strings, which stay unchanged while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(map.size());
  for (const auto& [k, v] : map)
    if (!seen.insert(*k.as_text()).second) return false;
  return true;
}

// Must give the same text as writing out cbor_value_to_json's tree, so a change to a rule in one
// of them belongs in the other too.
Status<JsonWriteError> append_as_json(JsonOut& out, const CborValue& value) {
  const CborValue* v = &value;
  while (const auto* t = v->as_tag()) v = &*t->item;
  switch (v->kind()) {
    case CborKind::Integer: {
      const CborInt i = *v->as_integer();
      // Out of range, the number is written as a quoted string, as in the tree.
      if (i < std::numeric_limits<std::int64_t>::min() || i > std::numeric_limits<std::int64_t>::max())
        return append_json_string(out, int128_to_string(i));
      append_json_integer(out, static_cast<std::int64_t>(i));
      return kOk;
    }
    case CborKind::Bytes: return append_json_string(out, base64_encode(*v->as_bytes()));
    case CborKind::Text: return append_json_string(out, *v->as_text());
    // Passes itself as the writer of the items, which is how nested arrays recurse.
    case CborKind::Array: return append_json_array(out, *v->as_array(), append_as_json);
    case CborKind::Map: {
      const CborMap& map = *v->as_map();
      // Repeated or non-text keys need the tree to settle the member names, so this map is built
      // whole, with all that is nested in it, and then written.
      if (!distinct_text_keys(map)) return append_json_compact(out, cbor_value_to_json(*v));
      out.put('{');
      bool first = true;
      for (const auto& [k, item] : map) {
        if (!first) out.put(',');
        first = false;
        QM_TRY(append_json_string(out, *k.as_text()));
        out.put(':');
        QM_TRY(append_as_json(out, item));
      }
      out.put('}');
      return kOk;
    }
    case CborKind::Bool: out.put(*v->as_bool() ? "true" : "false"); return kOk;
    case CborKind::Float: {
      const double d = *v->as_float();
      if (std::isfinite(d))
        out.put(format_f64_shortest(d));
      else
        out.put("null");
      return kOk;
    }
    case CborKind::Null:
    case CborKind::Tag: break;
  }
  out.put("null");
  return kOk;
}

}  // namespace

// On false `out` may already hold part of the text, because members are written as they are
// reached.
bool append_cbor_as_json(std::string& out, const CborValue& value) {
  JsonOut o(out);
  return append_as_json(o, value).ok();
}

}  // namespace quillmar::cbor
