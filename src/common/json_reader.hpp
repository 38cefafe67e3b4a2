// Our own JSON reader. It takes exactly one JSON text of valid UTF-8 with only
// whitespace after it, and its refusals carry fixed reason texts with the
// line and column where the reading stopped; callers show those texts to
// users, so they are part of the contract.
//
// Numbers keep their kind: non-negative integers below 2^64 are unsigned,
// negative ones down to -2^63 signed, everything else (fractions, exponents,
// larger magnitudes, -0) floating point. Objects keep the first position of
// a repeated member and take its last value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace quillmar {

// The reason given for a raw control character inside a string.
inline constexpr std::string_view kJsonControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

struct JsonReadError {
  std::string reason;
  std::size_t line = 1;
  std::size_t column = 0;

  // reason + " at line L column C"
  std::string display() const;
};

// Reads one whole JSON text.
Result<Json, JsonReadError> parse_json(std::string_view text);

// A number as the reader found it.
struct JsonNumber {
  enum class Kind { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  Json to_json() const;
};

// Texts for schema refusals ("what was found"): integer `5`, floating point `1.0`,
// string "a\tb".
std::string describe_found_number(const JsonNumber& n);
std::string describe_found_string(std::string_view decoded);

// Shortest round-trip text of a finite double, always with a fraction or an
// exponent: 1.0, 1.5, 0.0001, 1e-7, 1e20, 1.8446744073709552e19.
std::string format_f64_shortest(double v);

// The cursor under parse_json, for readers that check a schema while they read
// (so that their refusals stop at the same places as syntax errors do).
// Positions: error_here() is the reader's place; error_after_next() is just
// after the next, not yet consumed, byte.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Skips space, tab, line feed and carriage return; the next byte or -1.
  int peek_ws();
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() {
    if (i_ < s_.size()) ++i_;
  }
  std::size_t index() const { return i_; }

  JsonReadError error_here(std::string reason) const;
  JsonReadError error_after_next(std::string reason) const;

  // The rest of a literal whose first letter was consumed ("ull" for null).
  Status<JsonReadError> parse_ident(std::string_view rest);
  // A number; for a negative one the minus sign was consumed.
  Result<JsonNumber, JsonReadError> parse_number(bool positive);
  // A string body; the opening quote was consumed.
  Status<JsonReadError> parse_string(std::string& out);
  // Any JSON value (after optional whitespace).
  Status<JsonReadError> read_value(Json& out);

  // Nesting bound (MAX_JSON_NESTING); enter() with the bracket peeked, not consumed.
  Status<JsonReadError> enter();
  void leave() { --depth_; }

  // Arrays, after '[' was consumed: true while an element follows.
  Result<bool, JsonReadError> seq_next(bool& first);
  Status<JsonReadError> seq_end();
  // Objects, after '{' was consumed: true when a key follows (the reader is
  // at its opening quote).
  Result<bool, JsonReadError> map_next_key(bool& first);
  Status<JsonReadError> map_colon();
  Status<JsonReadError> map_end();

  // Refuses the next value (the reader is at its first byte) as not being
  // `expected`: "invalid type: <found>, expected <expected>", just after the
  // value for scalars, at its first byte for arrays and objects.
  JsonReadError invalid_type(std::string_view expected);

  // Only whitespace may follow the value.
  Status<JsonReadError> finish();

 private:
  JsonReadError error_at_index(std::string reason, std::size_t index) const;
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  Status<JsonReadError> parse_escape(std::string& out);
  Result<std::uint32_t, JsonReadError> decode_hex4();
  Result<JsonNumber, JsonReadError> parse_float_tail(bool positive, std::size_t start, bool nonzero);
  Result<JsonNumber, JsonReadError> finish_float(bool positive, std::size_t start, bool exponent_overflowed);

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;  // arrays and objects open
};

}  // namespace quillmar
