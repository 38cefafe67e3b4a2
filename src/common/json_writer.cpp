#include "json_writer.hpp"

#include <cmath>

#include "json_reader.hpp"
#include "utf8.hpp"

namespace quillmar {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_number_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += format_f64_shortest(v);
}

Status<JsonWriteError> write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return kOk;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return kOk;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return kOk;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return kOk;
    case Json::value_t::number_float: write_number_float(out, v.get<double>()); return kOk;
    case Json::value_t::string: return append_json_string(out, v.get_ref<const std::string&>());
    case Json::value_t::binary: return make_err(JsonWriteError{kJsonBinaryValue});
    case Json::value_t::discarded: return make_err(JsonWriteError{kJsonDiscardedValue});
    case Json::value_t::object:
    case Json::value_t::array: break;
  }
  return make_err(JsonWriteError{kJsonDiscardedValue});
}

// indent < 0: compact.
Status<JsonWriteError> write_value(std::string& out, const Json& v, int indent, int level) {
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return kOk;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out.push_back(',');
      first = false;
      if (indent >= 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * (level + 1)), ' ');
      }
      QM_TRY(write_value(out, element, indent, level + 1));
    }
    if (indent >= 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(indent * level), ' ');
    }
    out.push_back(']');
    return kOk;
  }
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return kOk;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      if (indent >= 0) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * (level + 1)), ' ');
      }
      QM_TRY(append_json_string(out, key));
      out += indent >= 0 ? ": " : ":";
      QM_TRY(write_value(out, member, indent, level + 1));
    }
    if (indent >= 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(indent * level), ' ');
    }
    out.push_back('}');
    return kOk;
  }
  return write_scalar(out, v);
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8::valid(s); }

Status<JsonWriteError> append_json_string(std::string& out, std::string_view text) {
  // Most texts are printable ASCII with nothing to escape: one scan tells, one
  // append writes them.
  std::size_t plain = 0;
  while (plain < text.size()) {
    const auto c = static_cast<unsigned char>(text[plain]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++plain;
  }
  if (plain == text.size()) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return kOk;
  }
  if (!is_valid_utf8(text)) return make_err(JsonWriteError{kJsonInvalidUtf8});
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
  return kOk;
}

Status<JsonWriteError> append_json_compact(std::string& out, const Json& value) {
  return write_value(out, value, -1, 0);
}

Result<std::string, JsonWriteError> json_to_compact(const Json& value) {
  std::string out;
  out.reserve(128);
  QM_TRY(write_value(out, value, -1, 0));
  return out;
}

Result<std::string, JsonWriteError> json_to_pretty(const Json& value) {
  std::string out;
  out.reserve(128);
  QM_TRY(write_value(out, value, 2, 0));
  return out;
}

}  // namespace quillmar
