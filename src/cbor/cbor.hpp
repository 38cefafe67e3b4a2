// CBOR values, a bounded decoder, a three-mode encoder and the JSON bridge.
//
// The decoder yields generic values only: tags stay tags, maps keep their wire
// order. A map that holds one key twice is not valid CBOR and readers of it
// disagree (the first entry or the last): the decoder refuses it unless its
// caller only describes what the bytes hold. Validators decide the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar::cbor {

// Nesting level of the deepest item a decode accepts (the top item is level 0).
inline constexpr std::uint32_t MAX_CBOR_NESTING_DEPTH = 64;
// Items (and indefinite-string chunks) one decode call chain may produce.
inline constexpr std::uint64_t CBOR_NODE_BUDGET = 1048576;

// Most items a definite array or map reserves room for before its items are read.
inline constexpr std::uint64_t kCborReserveItems = 32;

using CborInt = __int128;

// Decimal text of an integer, exact over the whole 128-bit range.
std::string int128_to_string(CborInt v);

class CborValue;

// A heap box with value semantics: copies are deep.
template <typename T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // A moved-from box is empty; it equals only another empty one.
  bool operator==(const Boxed& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<T> p_;
};

using CborArray = std::vector<CborValue>;
// Entries in wire order; any value may be a key. A map the program built, or
// one decoded with its duplicates kept, may hold a key twice.
using CborMap = std::vector<std::pair<CborValue, CborValue>>;

struct CborTag {
  std::uint64_t number = 0;
  Boxed<CborValue> item;
  bool operator==(const CborTag& o) const;
};

struct CborNull {
  bool operator==(const CborNull&) const { return true; }
};

// Variant order is part of the contract (index() is the variant number).
enum class CborKind : std::uint8_t { Integer, Bytes, Text, Array, Map, Tag, Bool, Null, Float };

class CborValue {
 public:
  using Variant = std::variant<CborInt, ByteVec, std::string, CborArray, CborMap, CborTag, bool, CborNull, double>;

  CborValue() : v(CborNull{}) {}
  explicit CborValue(Variant x) : v(std::move(x)) {}

  static CborValue integer(CborInt i) { return CborValue(Variant(std::in_place_index<0>, i)); }
  static CborValue bytes(ByteVec b) { return CborValue(Variant(std::in_place_index<1>, std::move(b))); }
  static CborValue bytes(Bytes b) { return bytes(ByteVec(b.begin(), b.end())); }
  static CborValue text(std::string s) { return CborValue(Variant(std::in_place_index<2>, std::move(s))); }
  static CborValue array(CborArray a) { return CborValue(Variant(std::in_place_index<3>, std::move(a))); }
  static CborValue map(CborMap m) { return CborValue(Variant(std::in_place_index<4>, std::move(m))); }
  static CborValue tag(std::uint64_t n, CborValue item) {
    return CborValue(Variant(std::in_place_index<5>, CborTag{n, Boxed<CborValue>(std::move(item))}));
  }
  static CborValue boolean(bool b) { return CborValue(Variant(std::in_place_index<6>, b)); }
  static CborValue null() { return CborValue(); }
  static CborValue floating(double d) { return CborValue(Variant(std::in_place_index<8>, d)); }

  CborKind kind() const { return static_cast<CborKind>(v.index()); }
  bool is_integer() const { return kind() == CborKind::Integer; }
  bool is_bytes() const { return kind() == CborKind::Bytes; }
  bool is_text() const { return kind() == CborKind::Text; }
  bool is_array() const { return kind() == CborKind::Array; }
  bool is_map() const { return kind() == CborKind::Map; }
  bool is_tag() const { return kind() == CborKind::Tag; }
  bool is_bool() const { return kind() == CborKind::Bool; }
  bool is_null() const { return kind() == CborKind::Null; }
  bool is_float() const { return kind() == CborKind::Float; }

  // Each returns nullptr when the value is another variant.
  const CborInt* as_integer() const { return std::get_if<0>(&v); }
  const ByteVec* as_bytes() const { return std::get_if<1>(&v); }
  const std::string* as_text() const { return std::get_if<2>(&v); }
  const CborArray* as_array() const { return std::get_if<3>(&v); }
  const CborMap* as_map() const { return std::get_if<4>(&v); }
  const CborTag* as_tag() const { return std::get_if<5>(&v); }
  const bool* as_bool() const { return std::get_if<6>(&v); }
  const double* as_float() const { return std::get_if<8>(&v); }
  CborArray* as_array() { return std::get_if<3>(&v); }
  CborMap* as_map() { return std::get_if<4>(&v); }

  // Exact variant and value; floats compare as doubles (NaN never equals).
  bool operator==(const CborValue& o) const { return v == o.v; }

  Variant v;
};

inline bool CborTag::operator==(const CborTag& o) const { return number == o.number && item == o.item; }

// ---- decoding ----

enum class CborDecodeErrorKind : std::uint8_t {
  UnexpectedEnd,
  UnsupportedAdditionalInfo,
  NestingDepthExceeded,
  NodeCountExceeded,
  DeclaredLengthExceedsInput,
  TrailingBytes,
  DuplicateMapKey,
  TaggedMapKey,
};

struct CborDecodeError {
  CborDecodeErrorKind kind = CborDecodeErrorKind::UnexpectedEnd;
  // Offset (UnexpectedEnd, TrailingBytes; for DuplicateMapKey and TaggedMapKey the map's head),
  // limit (NodeCountExceeded) or length (DeclaredLengthExceedsInput).
  std::uint64_t value = 0;
  // UnsupportedAdditionalInfo only.
  std::uint8_t major = 0;
  std::uint8_t info = 0;

  static CborDecodeError unexpected_end(std::uint64_t offset) { return {CborDecodeErrorKind::UnexpectedEnd, offset}; }
  static CborDecodeError unsupported_info(std::uint8_t major, std::uint8_t info) {
    return {CborDecodeErrorKind::UnsupportedAdditionalInfo, 0, major, info};
  }
  static CborDecodeError nesting() { return {CborDecodeErrorKind::NestingDepthExceeded}; }
  static CborDecodeError node_count(std::uint64_t limit) { return {CborDecodeErrorKind::NodeCountExceeded, limit}; }
  static CborDecodeError declared_length(std::uint64_t len) {
    return {CborDecodeErrorKind::DeclaredLengthExceedsInput, len};
  }
  static CborDecodeError trailing(std::uint64_t offset) { return {CborDecodeErrorKind::TrailingBytes, offset}; }
  static CborDecodeError duplicate_key(std::uint64_t map_offset) {
    return {CborDecodeErrorKind::DuplicateMapKey, map_offset};
  }
  static CborDecodeError tagged_key(std::uint64_t map_offset) {
    return {CborDecodeErrorKind::TaggedMapKey, map_offset};
  }

  std::string display() const;
  bool operator==(const CborDecodeError&) const = default;
};

// What a decode makes of a map that holds one key twice (keys compared as
// items, by RFC 8949's rules) or a key wrapped in a tag: an error, or the
// entries as they stand, for callers that show the bytes and never judge them.
// No map this system reads gives a tagged key (C2PA, COSE and CAWG keys are
// plain texts or integers), and a reader that strips tags would see another
// key than the one written.
enum class DuplicateKeys : std::uint8_t { Refused, Kept };

// State of one decode: the window it never reads past, the position, and the
// remaining node budget with the budget the call chain started from.
struct CborDecoder {
  explicit CborDecoder(Bytes in, std::uint64_t node_budget = CBOR_NODE_BUDGET,
                       DuplicateKeys duplicates = DuplicateKeys::Refused)
      : input(in), budget(node_budget), limit(node_budget), keys(duplicates) {}
  Bytes input;
  std::uint64_t pos = 0;
  std::uint64_t budget;
  std::uint64_t limit;
  DuplicateKeys keys;
};

struct CborArgument {
  std::uint64_t value = 0;
  bool definite = true;
};

// Exactly one item filling `bytes`. `budget` is read as the starting budget and
// holds the remaining budget afterwards, on success and on failure.
Result<CborValue, CborDecodeError> decode_cbor_slice(Bytes bytes, std::uint64_t& budget,
                                                     DuplicateKeys duplicates = DuplicateKeys::Refused);

// One item at the decoder's position (nesting `level`); the position ends just
// after it. Bytes after the item are the caller's business.
Result<CborValue, CborDecodeError> decode_cbor_value(CborDecoder& d, std::uint32_t level);

// The argument of a head whose initial byte (major type `major`, 0..7) has been
// consumed.
Result<CborArgument, CborDecodeError> read_cbor_argument(CborDecoder& d, std::uint8_t major, std::uint8_t info);

// ---- encoding ----

enum class EncodeMode : std::uint8_t { Indefinite = 0, Definite = 1, Canonical = 2 };

enum class CborEncodeError : std::uint8_t { NonFiniteFloatInCanonical };
std::string_view display(CborEncodeError e);

// Appends the encoding; on failure `out` holds a partial encoding to discard.
Status<CborEncodeError> encode_cbor_value(ByteVec& out, const CborValue& value, EncodeMode mode);
// `major_shifted` is the major type in the top three bits (0x00, 0x20, ... 0xE0).
void write_cbor_head(ByteVec& out, std::uint8_t major_shifted, std::uint64_t argument);
std::optional<ByteVec> cbor_to_vec(const CborValue& value, EncodeMode mode);
// Length-first canonical order; entries whose keys encode alike collapse to the
// last one in stored order.
void canonical_map_entries(CborMap& entries);

// ---- lookup and debug text ----

// First entry of a map whose key is Text equal to `key`; nullptr otherwise.
// Of a decoded map (keys refused twice) the first entry is the only one.
const CborValue* cbor_map_get(const CborValue& value, std::string_view key);

// The value as an unsigned 64-bit integer: none for a missing value, another
// type, a negative integer or one past 2^64-1.
inline std::optional<std::uint64_t> as_u64(const CborValue* v) {
  if (v == nullptr) return std::nullopt;
  const CborInt* i = v->as_integer();
  if (i == nullptr || *i < 0 || *i > static_cast<CborInt>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

std::string fmt_cbor_value_debug(const CborValue& value);
// The quoted, escaped form of a text as the debug form writes it.
std::string fmt_debug_text(std::string_view text);

// ---- JSON bridge ----

// Nothing when the budget runs out; the budget is decreased in place either way.
std::optional<CborValue> json_to_cbor_value(const Json& value, std::uint64_t& budget);
std::optional<CborMap> json_object_to_cbor_map(const Json& object, std::uint64_t& budget);
Json cbor_value_to_json(const CborValue& value);
// Appends the compact JSON text of cbor_value_to_json(value) without building
// the tree, except for a map whose member names repeat or are not all texts.
// False when that text cannot be written (out then holds a partial text).
bool append_cbor_as_json(std::string& out, const CborValue& value);
// The member name a map key becomes: a text as it is, an integer in decimal,
// any other key in its debug form. Different keys can give the same name.
std::string json_key_text(const CborValue& key);
// Standard alphabet, "=" padded.
std::string base64_encode(Bytes data);

}  // namespace quillmar::cbor
