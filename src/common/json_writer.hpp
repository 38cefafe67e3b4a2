// JSON writers: compact (reports) and pretty (the preference file).
//
// Strings escape only the double quote, the backslash and control characters
// below 0x20 (\b \f \n \r \t, others \u00xx in lowercase hex); everything else
// is written as UTF-8. Floats use the shortest round-trip form with a fraction
// or exponent; non-finite floats are written as null. Objects are written in
// member order.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace quillmar {

struct JsonWriteError {
  std::string message;
  const std::string& display() const { return message; }
};

inline constexpr const char* kJsonInvalidUtf8 = "string is not valid UTF-8";
inline constexpr const char* kJsonBinaryValue = "binary value cannot be written as JSON";
inline constexpr const char* kJsonDiscardedValue = "discarded value cannot be written as JSON";

// Appends to a string through a cursor: the string's size runs ahead of the
// text as room, and is cut back to the text by take() or on destruction.
class JsonOut {
 public:
  explicit JsonOut(std::string& s) : s_(s), len_(s.size()) {}
  ~JsonOut() { s_.resize(len_); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  // Room for n bytes at the cursor; advance() then counts those written.
  char* room(std::size_t n) {
    if (s_.size() - len_ < n) grow(n);
    return s_.data() + len_;
  }
  void advance(std::size_t n) { len_ += n; }
  // The length of the text written so far.
  std::size_t size() const { return len_; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    len_ += text.size();
  }
  // The text written, leaving the string empty.
  std::string take() {
    s_.resize(len_);
    len_ = 0;
    std::string text = std::move(s_);
    s_.clear();
    return text;
  }

 private:
  void grow(std::size_t n);
  std::string& s_;
  std::size_t len_;
};

// Appends; on failure `out` holds a partial text that the caller drops.
Status<JsonWriteError> append_json_compact(std::string& out, const Json& value);
Status<JsonWriteError> append_json_string(std::string& out, std::string_view text);
Status<JsonWriteError> append_json_compact(JsonOut& out, const Json& value);
Status<JsonWriteError> append_json_string(JsonOut& out, std::string_view text);

Result<std::string, JsonWriteError> json_to_compact(const Json& value);
// Two-space indentation, "key": value, empty containers as [] and {}.
Result<std::string, JsonWriteError> json_to_pretty(const Json& value);

bool is_valid_utf8(std::string_view text);

// Bytes append_json_compact would write for `value` (a text that is not valid
// UTF-8 counts as written), computed without writing. Counting stops once past
// `stop`: the answer is then some number above `stop`.
std::uint64_t json_compact_size(const Json& value, std::uint64_t stop = UINT64_MAX);
std::uint64_t json_string_size(std::string_view text);

// `items` as a JSON array, each written by `write_item(out, item)`, which
// gives a Status; the first failure ends it.
template <class Items, class WriteItem>
Status<JsonWriteError> append_json_array(JsonOut& out, const Items& items, WriteItem&& write_item) {
  out.put('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.put(',');
    first = false;
    QM_TRY(write_item(out, item));
  }
  out.put(']');
  return kOk;
}

// Integers as the compact writer writes them.
void append_json_integer(JsonOut& out, std::int64_t v);
void append_json_integer(JsonOut& out, std::uint64_t v);

// A subtree that is only ever written, held as its compact text: one string
// to build, write and free instead of a node per value. The text must be what
// append_json_compact writes for the subtree it stands for, built with the
// helpers above. The compact writer writes it verbatim; the pretty writer
// refuses it as it refuses any binary value.
Json json_fragment(std::string_view compact_text);
// The text of a fragment; none for every other value.
std::optional<std::string_view> json_fragment_text(const Json& value);

}  // namespace quillmar
