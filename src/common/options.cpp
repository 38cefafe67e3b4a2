/*
 * Parses the JSON text of the verify options into a VerifyOptions, or into an OptionsError with
 * the reason, position and, where one is concerned, the key. parse_verify_options makes one
 * JsonReader, and the functions here pass it along by reference, so each picks up where the last
 * one stopped. read_record matches input to members through a schema: a list of keys and a
 * parallel table of readers made from the option macros. Each table entry calls read_value, whose
 * overloads choose the reader by the member's C++ type and recurse through optionals, lists and
 * maps. An error returns at once through every level, and the reader is not used again after it.
 */
#include "options.hpp"
#include "common/bounded_text.hpp"

#include <algorithm>

#include "json_reader.hpp"

namespace quillmar {

namespace {

using R = JsonReader;
using St = Status<JsonReadError>;

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectMap = "a map";
constexpr std::string_view kExpectCount = "a non-negative integer";
constexpr std::string_view kExpectVerifyOptions = "an object of options";
constexpr std::string_view kExpectTelemetryOptions = "an object of telemetry options";

St eof_value(R& r) { return make_err(r.error_after_next("EOF while parsing a value")); }

// Looks at the next character before taking it, so a value of the wrong type is refused while
// still unread. The opening quote is eaten here because parse_string starts behind it.
St read_string(R& r, std::string& out) {
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  if (c != '"') return make_err(r.invalid_type(kExpectString));
  r.eat();
  return r.parse_string(out);
}

St read_bool(R& r, bool& out) {
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  if (c == 't') {
    r.eat();
    // The first letter is already eaten, so only the rest of the word is left to match.
    QM_TRY(r.parse_ident("rue"));
    out = true;
    return kOk;
  }
  if (c == 'f') {
    r.eat();
    QM_TRY(r.parse_ident("alse"));
    out = false;
    return kOk;
  }
  return make_err(r.invalid_type(kExpectBool));
}

// JSON null gives an unset optional; anything else is read by `inner`.
template <typename T, typename F>
St read_optional(R& r, std::optional<T>& out, F inner) {
  // At the end of input the peek is not 'n', so `inner` runs and reports the missing value.
  if (r.peek_ws() == 'n') {
    r.eat();
    QM_TRY(r.parse_ident("ull"));
    out.reset();
    return kOk;
  }
  // Read into a local first: a failure in `inner` leaves `out` as it was.
  T value{};
  QM_TRY(inner(r, value));
  out = std::move(value);
  return kOk;
}

// The walk shared by arrays ('[') and objects ('{'): `element` reads each
// element, in an object once its key is in `key` and before the colon.
template <typename F>
St read_elements(R& r, char open, std::string_view expected, F element) {
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  if (c != open) return make_err(r.invalid_type(expected));
  // Paired with leave() after the closing bracket. An error skips leave(), which is harmless only
  // because the whole parse ends with it.
  QM_TRY(r.enter());
  r.eat();
  const bool object = open == '{';
  bool first = true;
  std::string key;
  while (true) {
    QM_TRY_ASSIGN(bool more, object ? r.map_next_key(first) : r.seq_next(first));
    if (!more) break;
    if (object) {
      // The key's opening quote, as in read_string.
      r.eat();
      QM_TRY(r.parse_string(key));
    }
    QM_TRY(element(r, key));
  }
  QM_TRY(object ? r.map_end() : r.seq_end());
  r.leave();
  return kOk;
}

// On a failure `out` keeps the elements read before it.
template <typename T, typename F>
St read_list(R& r, std::vector<T>& out, F element) {
  out.clear();
  return read_elements(r, '[', kExpectSequence, [&](R& r2, const std::string&) -> St {
    T value{};
    QM_TRY(element(r2, value));
    out.push_back(std::move(value));
    return kOk;
  });
}

template <typename V, typename F>
St read_map(R& r, std::map<std::string, V>& out, F value_reader) {
  out.clear();
  return read_elements(r, '{', kExpectMap, [&](R& r2, const std::string& key) -> St {
    QM_TRY(r2.map_colon());
    V value{};
    QM_TRY(value_reader(r2, value));
    out.insert_or_assign(key, std::move(value));  // the last value of a repeated key wins
    return kOk;
  });
}

St read_count(R& r, std::uint64_t& out) {
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  bool positive = true;
  // A minus sign is not refused here but passed on as `positive`, so that the message can describe
  // the whole number found.
  if (c == '-') {
    r.eat();
    positive = false;
  } else if (c < '0' || c > '9') {
    return make_err(r.invalid_type(kExpectCount));
  }
  QM_TRY_ASSIGN(JsonNumber n, r.parse_number(positive));
  // Only a U64 is accepted. The other kinds differ in wording: an I64 is a wrong value of the
  // right type, an F64 is a wrong type.
  switch (n.kind) {
    case JsonNumber::Kind::U64: out = n.u; return kOk;
    case JsonNumber::Kind::I64:
      return make_err(r.error_here("invalid value: " + describe_found_number(n) + ", expected " +
                                   std::string(kExpectCount)));
    case JsonNumber::Kind::F64:
      return make_err(r.error_here("invalid type: " + describe_found_number(n) + ", expected " +
                                   std::string(kExpectCount)));
  }
  return kOk;
}

// One reader per type of member; an option's type picks its reader.
St read_value(R& r, bool& out) { return read_bool(r, out); }
St read_value(R& r, std::string& out) { return read_string(r, out); }
St read_value(R& r, Json& out) { return r.read_value(out); }
St read_value(R& r, std::uint64_t& out) { return read_count(r, out); }
template <typename T>
St read_value(R& r, std::vector<T>& out) {
  return read_list(r, out, [](R& r2, T& v) { return read_value(r2, v); });
}
template <typename V>
St read_value(R& r, std::map<std::string, V>& out) {
  return read_map(r, out, [](R& r2, V& v) { return read_value(r2, v); });
}
// Comes after the list and map overloads because a template finds the overloads declared above it:
// an optional list of strings goes from here to the vector overload and then to read_string.
template <typename T>
St read_value(R& r, std::optional<T>& out) {
  return read_optional(r, out, [](R& r2, T& v) { return read_value(r2, v); });
}
// Declared ahead for the entries of kVerifyReaders; the body has to wait for kTelemetrySchema.
St read_value(R& r, TelemetryOptions& out);

// A record read member by member: `readers[i]` reads the member of `keys[i]`.
template <typename Record, std::size_t N>
struct RecordSchema {
  std::string_view expected;  // "an object of options"
  const std::array<std::string_view, N>& keys;
  St (*const (&readers)[N])(R&, Record&);
};

// For key x and keys a and b the text ends in "expected one of `a`, `b`".
template <std::size_t N>
std::string unknown_field_message(std::string_view key, const std::array<std::string_view, N>& keys) {
  std::string m = "unknown field `" + bounded_quote(key) + "`, expected one of ";
  for (std::size_t k = 0; k < N; ++k) {
    if (k) m += ", ";
    m += "`" + std::string(keys[k]) + "`";
  }
  return m;
}

// Refusals that concern a key are placed after the key and the whitespace
// behind it, and after a closing brace that directly follows.
JsonReadError key_error(R& r, std::string reason) {
  if (r.peek_ws() == '}') r.eat();
  return r.error_here(std::move(reason));
}

// Reads the record in its array or object form; on a refusal `failed` names the key concerned.
template <typename Record, std::size_t N>
St read_record(R& r, const RecordSchema<Record, N>& schema, Record& out, std::optional<std::string>& failed) {
  // Members absent from the input end up with the defaults of a fresh record.
  out = Record{};
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  // `failed` is set only when a member's own value is refused; a fault between members, such as in
  // the separators, names no key.
  auto member = [&](R& r2, std::size_t k) -> St {
    St read = schema.readers[k](r2, out);
    if (!read.ok()) failed = std::string(schema.keys[k]);
    return read;
  };
  // The array form goes by position: element k belongs to keys[k], so [x, y] fills the first two
  // members. Changing the order of the options therefore changes what such an array means. Any
  // other opening character falls through to read_elements, which refuses all but '{'.
  if (c == '[') {
    QM_TRY(r.enter());
    r.eat();
    bool first = true;
    for (std::size_t k = 0; k < N; ++k) {
      QM_TRY_ASSIGN(bool more, r.seq_next(first));
      if (!more) break;  // the remaining members keep their defaults
      QM_TRY(member(r, k));
    }
    // Also reached after all N members were read, so an element too many is met here and not in
    // the loop.
    QM_TRY(r.seq_end());
    r.leave();
    return kOk;
  }
  // A repeated key is an error in a record, while read_map lets the last value win.
  std::array<bool, N> seen{};
  return read_elements(r, '{', schema.expected, [&](R& r2, const std::string& key) -> St {
    const auto hit = std::find(schema.keys.begin(), schema.keys.end(), std::string_view(key));
    if (hit == schema.keys.end()) {
      // This key comes from the input, so it is bounded before it is kept; the known keys are
      // copied as they are.
      failed = bounded_quote(key);
      return make_err(key_error(r2, unknown_field_message(key, schema.keys)));
    }
    const auto k = static_cast<std::size_t>(hit - schema.keys.begin());
    if (seen[k]) {
      failed = std::string(schema.keys[k]);
      return make_err(key_error(r2, "duplicate field `" + bounded_quote(key) + "`"));
    }
    seen[k] = true;
    QM_TRY(r2.map_colon());
    return member(r2, k);
  });
}

// The lambda captures nothing, so it converts to the plain function pointer the tables hold. The
// trailing comma separates the entries as the option list expands.
#define QM_OPTION_READER(Record, key) [](R& r, Record& o) { return read_value(r, o.key); },
#define QM_TELEMETRY_READER(type, key) QM_OPTION_READER(TelemetryOptions, key)
#define QM_VERIFY_READER(type, key) QM_OPTION_READER(VerifyOptions, key)

// Entry i must read the member named by key i. The shared N in RecordSchema makes a difference in
// length fail to compile, but not a difference in order.
constexpr St (*const kTelemetryReaders[])(R&, TelemetryOptions&) = {QM_TELEMETRY_OPTIONS(QM_TELEMETRY_READER)};
constexpr St (*const kVerifyReaders[])(R&, VerifyOptions&) = {QM_VERIFY_OPTIONS(QM_VERIFY_READER)};

#undef QM_VERIFY_READER
#undef QM_TELEMETRY_READER
#undef QM_OPTION_READER

constexpr RecordSchema<TelemetryOptions, kTelemetryOptionKeys.size()> kTelemetrySchema{
    kExpectTelemetryOptions, kTelemetryOptionKeys, kTelemetryReaders};
constexpr RecordSchema<VerifyOptions, kVerifyOptionKeys.size()> kVerifySchema{kExpectVerifyOptions, kVerifyOptionKeys,
                                                                          kVerifyReaders};

// The key of a refusal inside the telemetry record is the outer "telemetry", which the outer read names.
St read_value(R& r, TelemetryOptions& out) {
  std::optional<std::string> inner;
  return read_record(r, kTelemetrySchema, out, inner);
}

}  // namespace

Result<VerifyOptions, OptionsError> parse_verify_options(std::string_view options_json) {
  R reader(options_json);
  VerifyOptions options;
  std::optional<std::string> failed;
  auto read = read_record(reader, kVerifySchema, options, failed);
  if (read.ok()) {
    // What finish() refuses comes after a completely read record, so no key is reported with it.
    failed.reset();
    read = reader.finish();
  }
  if (!read.ok()) {
    const JsonReadError& e = read.error();
    return make_err(OptionsError{e.display(), e.reason, e.line, e.column, std::move(failed),
                                 e.reason == kJsonControlCharacter});
  }
  return options;
}

}  // namespace quillmar
