#include <cmath>
#include <limits>

#include "cbor/cbor.hpp"
#include "common/base64.hpp"

namespace quillmar::cbor {

std::string base64_encode(Bytes data) { return base64::encode(data); }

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

std::optional<CborValue> json_to_cbor_value(const Json& value, std::uint64_t& budget) {
  if (budget == 0) return std::nullopt;
  --budget;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return CborValue::null();
    case Json::value_t::boolean:
      return CborValue::boolean(value.get<bool>());
    case Json::value_t::number_unsigned:
      return CborValue::integer(static_cast<CborInt>(value.get<std::uint64_t>()));
    case Json::value_t::number_integer:
      return CborValue::integer(static_cast<CborInt>(value.get<std::int64_t>()));
    case Json::value_t::number_float:
      return CborValue::floating(value.get<double>());
    case Json::value_t::string:
      return CborValue::text(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = value.get_binary();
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

std::string json_key_text(const CborValue& key) {
  if (const auto* t = key.as_text()) return *t;
  if (const auto* i = key.as_integer()) return int128_to_string(*i);
  return fmt_cbor_value_debug(key);
}

Json cbor_value_to_json(const CborValue& value) {
  const CborValue* v = &value;
  while (const auto* t = v->as_tag()) v = &*t->item;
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
      for (const auto& [k, val] : *v->as_map()) members.set(json_key_text(k), cbor_value_to_json(val));
      return obj;
    }
    case CborKind::Bool:
      return Json(*v->as_bool());
    case CborKind::Null:
      return Json(nullptr);
    case CborKind::Float: {
      const double d = *v->as_float();
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case CborKind::Tag:
      break;
  }
  return Json(nullptr);
}

}  // namespace quillmar::cbor
