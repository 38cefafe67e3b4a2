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
constexpr std::string_view kExpectUsize = "usize";
constexpr std::string_view kExpectVerifyOptions = "struct VerifyOptions";
constexpr std::string_view kExpectTelemetryOptions = "struct TelemetryOptions";

St eof_value(R& r) { return make_err(r.error_after_next("EOF while parsing a value")); }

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
  if (r.peek_ws() == 'n') {
    r.eat();
    QM_TRY(r.parse_ident("ull"));
    out.reset();
    return kOk;
  }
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
  QM_TRY(r.enter());
  r.eat();
  const bool object = open == '{';
  bool first = true;
  std::string key;
  while (true) {
    QM_TRY_ASSIGN(bool more, object ? r.map_next_key(first) : r.seq_next(first));
    if (!more) break;
    if (object) {
      r.eat();
      QM_TRY(r.parse_string(key));
    }
    QM_TRY(element(r, key));
  }
  QM_TRY(object ? r.map_end() : r.seq_end());
  r.leave();
  return kOk;
}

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

St read_usize(R& r, std::uint64_t& out) {
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  bool positive = true;
  if (c == '-') {
    r.eat();
    positive = false;
  } else if (c < '0' || c > '9') {
    return make_err(r.invalid_type(kExpectUsize));
  }
  QM_TRY_ASSIGN(JsonNumber n, r.parse_number(positive));
  switch (n.kind) {
    case JsonNumber::Kind::U64: out = n.u; return kOk;
    case JsonNumber::Kind::I64:
      return make_err(r.error_here("invalid value: " + describe_found_number(n) + ", expected " +
                                   std::string(kExpectUsize)));
    case JsonNumber::Kind::F64:
      return make_err(r.error_here("invalid type: " + describe_found_number(n) + ", expected " +
                                   std::string(kExpectUsize)));
  }
  return kOk;
}

St read_json_value(R& r, Json& out) { return r.read_value(out); }

St read_text_list(R& r, std::vector<std::string>& out) { return read_list(r, out, read_string); }
St read_text_map(R& r, TextMap& out) { return read_map(r, out, read_string); }
St read_json_map(R& r, JsonMap& out) { return read_map(r, out, read_json_value); }

St read_opt_text(R& r, std::optional<std::string>& out) { return read_optional(r, out, read_string); }
St read_opt_bool(R& r, std::optional<bool>& out) { return read_optional(r, out, read_bool); }

// A record read member by member. Member i is read by read_member(i).
struct RecordSchema {
  std::string_view expected;  // "struct VerifyOptions"
  const std::string_view* keys;
  std::size_t key_count;
};

std::string unknown_field_message(std::string_view key, const RecordSchema& schema) {
  std::string m = "unknown field `" + bounded_quote(key) + "`, expected one of ";
  for (std::size_t k = 0; k < schema.key_count; ++k) {
    if (k) m += ", ";
    m += "`" + std::string(schema.keys[k]) + "`";
  }
  return m;
}

// Refusals that concern a key are placed after the key and the whitespace
// behind it, and after a closing brace that directly follows.
JsonReadError key_error(R& r, std::string reason) {
  if (r.peek_ws() == '}') r.eat();
  return r.error_here(std::move(reason));
}

template <typename F>
St read_record(R& r, const RecordSchema& schema, F read_member) {
  const int c = r.peek_ws();
  if (c < 0) return eof_value(r);
  if (c == '[') {
    QM_TRY(r.enter());
    r.eat();
    bool first = true;
    for (std::size_t k = 0; k < schema.key_count; ++k) {
      QM_TRY_ASSIGN(bool more, r.seq_next(first));
      if (!more) break;  // the remaining members keep their defaults
      QM_TRY(read_member(r, k));
    }
    QM_TRY(r.seq_end());
    r.leave();
    return kOk;
  }
  std::vector<bool> seen(schema.key_count, false);
  return read_elements(r, '{', schema.expected, [&](R& r2, const std::string& key) -> St {
    const std::string_view* end = schema.keys + schema.key_count;
    const std::string_view* hit = std::find(schema.keys, end, std::string_view(key));
    if (hit == end) return make_err(key_error(r2, unknown_field_message(key, schema)));
    const auto k = static_cast<std::size_t>(hit - schema.keys);
    if (seen[k]) return make_err(key_error(r2, "duplicate field `" + bounded_quote(key) + "`"));
    seen[k] = true;
    QM_TRY(r2.map_colon());
    return read_member(r2, k);
  });
}

St read_telemetry(R& r, TelemetryOptions& t) {
  t = TelemetryOptions{};
  const RecordSchema schema{kExpectTelemetryOptions, kTelemetryOptionKeys.data(), kTelemetryOptionKeys.size()};
  return read_record(r, schema, [&t](R& r2, std::size_t k) -> St {
    switch (k) {
      case 0: return read_opt_bool(r2, t.enabled);
      case 1: return read_opt_text(r2, t.endpoint);
      default: return read_opt_text(r2, t.sdk_name);
    }
  });
}

St read_verify_member(R& r, VerifyOptions& o, std::size_t k) {
  switch (k) {
    case 0: return read_opt_text(r, o.trust_pem);
    case 1: return read_opt_text(r, o.tsa_trust_pem);
    case 2: return read_opt_text(r, o.allowed_list_pem);
    case 3: return read_opt_text(r, o.cawg_trust_pem);
    case 4: return read_opt_text(r, o.cawg_allowed_certs_pem);
    case 5: return read_opt_text(r, o.trust_anchor_not_before);
    case 6: return read_opt_text(r, o.trust_anchor_not_after);
    case 7: return read_bool(r, o.no_default_trust);
    case 8: return read_optional(r, o.cawg_did_documents, read_json_map);
    case 9: return read_optional(r, o.cawg_ica_trusted_issuers, read_text_list);
    case 10: return read_optional(r, o.cawg_ica_trust_anchors, read_text_list);
    case 11: return read_optional(r, o.cawg_ica_status_lists, read_text_map);
    case 12: return read_optional(r, o.ocsp_responses, read_text_map);
    case 13: return read_optional(r, o.ocsp_unreachable, read_text_list);
    case 14: return read_optional(r, o.external_data, read_text_map);
    case 15: return read_list(r, o.expected_seek_positions, read_usize);
    case 16: return read_bool(r, o.strict_conformance);
    case 17: return read_bool(r, o.cawg_strict_encoding);
    case 18: return read_opt_text(r, o.validation_time);
    case 19: return read_telemetry(r, o.telemetry);
    case 20: return read_opt_bool(r, o.online);
    case 21: return read_bool(r, o.online_allow_private_networks);
    case 22: return read_bool(r, o.include_resources);
    default: return read_optional(r, o.allowed_ekus, read_text_list);
  }
}

}  // namespace

Result<VerifyOptions, OptionsError> parse_verify_options(std::string_view options_json) {
  R reader(options_json);
  VerifyOptions options;
  const RecordSchema schema{kExpectVerifyOptions, kVerifyOptionKeys.data(), kVerifyOptionKeys.size()};
  auto read = read_record(reader, schema,
                          [&options](R& r, std::size_t k) { return read_verify_member(r, options, k); });
  if (read.ok()) read = reader.finish();
  if (!read.ok()) return make_err(OptionsError{read.error().display()});
  return options;
}

}  // namespace quillmar
