#include "json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_reader.hpp"
#include "json_words.hpp"
#include "utf8.hpp"

namespace quillmar {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Integer>
void write_integer(JsonOut& out, Integer v) {
  constexpr std::size_t kRoom = 24;
  char* at = out.room(kRoom);
  out.advance(static_cast<std::size_t>(std::to_chars(at, at + kRoom, v).ptr - at));
}

void write_number_float(JsonOut& out, double v) {
  if (!std::isfinite(v)) {
    out.put("null");
    return;
  }
  out.put(format_f64_shortest(v));
}

Status<JsonWriteError> write_scalar(JsonOut& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.put("null"); return kOk;
    case Json::value_t::boolean: out.put(v.get<bool>() ? "true" : "false"); return kOk;
    case Json::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); return kOk;
    case Json::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); return kOk;
    case Json::value_t::number_float: write_number_float(out, v.get<double>()); return kOk;
    case Json::value_t::string: return append_json_string(out, v.get_ref<const std::string&>());
    case Json::value_t::binary: return make_err(JsonWriteError{kJsonBinaryValue});
    case Json::value_t::discarded: return make_err(JsonWriteError{kJsonDiscardedValue});
    case Json::value_t::object:
    case Json::value_t::array: break;
  }
  return make_err(JsonWriteError{kJsonDiscardedValue});
}

// kIndent < 0: compact. Containers are walked in place, not through the
// library's iterators, whose every step dispatches on the value's kind.
template <int kIndent>
Status<JsonWriteError> write_value(JsonOut& out, const Json& v, int level) {
  auto next_line = [&](int at) {
    if constexpr (kIndent >= 0) {
      const auto n = static_cast<std::size_t>(kIndent * at);
      char* p = out.room(n + 1);
      p[0] = '\n';
      std::memset(p + 1, ' ', n);
      out.advance(n + 1);
    }
  };
  if (v.is_string()) return append_json_string(out, *v.get_ptr<const std::string*>());
  if constexpr (kIndent < 0)
    if (auto text = json_fragment_text(v)) {
      out.put(*text);
      return kOk;
    }
  if (v.is_array()) {
    const Json::array_t& elements = v.get_ref<const Json::array_t&>();
    if (elements.empty()) {
      out.put("[]");
      return kOk;
    }
    out.put('[');
    bool first = true;
    for (const Json& element : elements) {
      if (!first) out.put(',');
      first = false;
      next_line(level + 1);
      QM_TRY(write_value<kIndent>(out, element, level + 1));
    }
    next_line(level);
    out.put(']');
    return kOk;
  }
  if (v.is_object()) {
    const Json::object_t& members = v.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out.put("{}");
      return kOk;
    }
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out.put(',');
      first = false;
      next_line(level + 1);
      QM_TRY(append_json_string(out, key));
      if constexpr (kIndent >= 0)
        out.put(": ");
      else
        out.put(':');
      QM_TRY(write_value<kIndent>(out, member, level + 1));
    }
    next_line(level);
    out.put('}');
    return kOk;
  }
  return write_scalar(out, v);
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8::valid(s); }

namespace {

// Bytes a text byte takes in the output: itself, a two-byte escape or \u00XX.
// The writer and the size count both follow it.
constexpr unsigned escaped_width(unsigned char c) {
  if (c == '"' || c == '\\') return 2;
  if (c >= 0x20) return 1;
  switch (c) {
    case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return 6;
  }
}

}  // namespace

namespace {

// Bytes from the start of the text up to the first one that is not printable
// ASCII or is a quote or backslash; eight at a time while none is found.
std::size_t plain_prefix(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto plain_word = [](std::uint64_t w) { return (w & kHighs) == 0 && !json_word_has_string_stop(w); };
  const std::size_t n = text.size();
  std::size_t i = 0;
  if (n == 0) return 0;
  if (n < 8) {
    std::uint64_t w = kOnes * 'a';  // plain filler past the end
    std::memcpy(&w, text.data(), n);
    if (plain_word(w)) return n;
  } else {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!plain_word(w)) break;
    }
    if (i + 8 > n) {
      // All groups were plain: the last eight bytes, overlapping them.
      std::uint64_t w;
      std::memcpy(&w, text.data() + n - 8, 8);
      if (plain_word(w)) return n;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

void JsonOut::grow(std::size_t n) {
  // The string's own capacity first: a reserved buffer is used before any regrowth.
  s_.resize(std::max({s_.capacity(), 2 * s_.size(), len_ + n}));
}

Status<JsonWriteError> append_json_string(std::string& out, std::string_view text) {
  JsonOut o(out);
  return append_json_string(o, text);
}

Status<JsonWriteError> append_json_string(JsonOut& out, std::string_view text) {
  // Most texts are printable ASCII with nothing to escape: one scan tells, one
  // copy writes them.
  const std::size_t plain = plain_prefix(text);
  if (plain != text.size() && !is_valid_utf8(text.substr(plain))) return make_err(JsonWriteError{kJsonInvalidUtf8});
  if (plain == text.size()) {
    char* p = out.room(plain + 2);
    p[0] = '"';
    if (plain) std::memcpy(p + 1, text.data(), plain);
    p[plain + 1] = '"';
    out.advance(plain + 2);
    return kOk;
  }
  out.put('"');
  out.put(text.substr(0, plain));
  std::size_t run = plain;  // start of the pending unescaped run
  for (std::size_t i = plain; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (escaped_width(c) == 1) continue;
    out.put(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default:
        out.put("\\u00");
        out.put(kHex[c >> 4]);
        out.put(kHex[c & 0xF]);
    }
  }
  out.put(text.substr(run));
  out.put('"');
  return kOk;
}

std::uint64_t json_string_size(std::string_view text) {
  // The plain start at eight bytes a step, as the writer finds it.
  const std::size_t plain = plain_prefix(text);
  std::uint64_t n = 2 + plain;
  for (const char ch : text.substr(plain)) n += escaped_width(static_cast<unsigned char>(ch));
  return n;
}

namespace {

template <class Integer>
std::uint64_t decimal_size(Integer v) {
  char text[24];
  return static_cast<std::uint64_t>(std::to_chars(text, text + sizeof text, v).ptr - text);
}

// Adds to `n` and gives up once it is past `stop`.
bool add_compact_size(const Json& v, std::uint64_t stop, std::uint64_t& n) {
  switch (v.type()) {
    case Json::value_t::null: n += 4; break;
    case Json::value_t::boolean: n += v.get<bool>() ? 4 : 5; break;
    case Json::value_t::number_unsigned: n += decimal_size(v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: n += decimal_size(v.get<std::int64_t>()); break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      n += std::isfinite(d) ? format_f64_shortest(d).size() : 4;
      break;
    }
    case Json::value_t::string: n += json_string_size(v.get_ref<const std::string&>()); break;
    case Json::value_t::array:
      n += v.empty() ? 2 : 1 + v.size();  // brackets and commas
      for (const auto& element : v)
        if (!add_compact_size(element, stop, n)) return false;
      break;
    case Json::value_t::object:
      n += v.empty() ? 2 : 1 + 2 * v.size();  // braces, colons and commas
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        n += json_string_size(key);
        if (!add_compact_size(member, stop, n)) return false;
      }
      break;
    case Json::value_t::binary:
      if (auto text = json_fragment_text(v)) n += text->size();
      break;
    case Json::value_t::discarded: break;
  }
  return n <= stop;
}

}  // namespace

std::uint64_t json_compact_size(const Json& value, std::uint64_t stop) {
  std::uint64_t n = 0;
  add_compact_size(value, stop, n);
  return n;
}

void append_json_integer(JsonOut& out, std::int64_t v) { write_integer(out, v); }
void append_json_integer(JsonOut& out, std::uint64_t v) { write_integer(out, v); }

namespace {
// Marks the binary values that are fragments; no other binary value has it.
// One byte: older library versions keep a subtype in one.
constexpr Json::binary_t::subtype_type kFragmentSubtype = 0x71;
}  // namespace

Json json_fragment(std::string_view compact_text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(compact_text.data());
  return Json::binary(Json::binary_t::container_type(bytes, bytes + compact_text.size()), kFragmentSubtype);
}

std::optional<std::string_view> json_fragment_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const Json::binary_t& b = value.get_binary();
  if (!b.has_subtype() || b.subtype() != kFragmentSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Status<JsonWriteError> append_json_compact(JsonOut& out, const Json& value) { return write_value<-1>(out, value, 0); }

Status<JsonWriteError> append_json_compact(std::string& out, const Json& value) {
  JsonOut o(out);
  return write_value<-1>(o, value, 0);
}

Result<std::string, JsonWriteError> json_to_compact(const Json& value) {
  std::string out;
  out.reserve(128);
  JsonOut o(out);
  QM_TRY(write_value<-1>(o, value, 0));
  return o.take();
}

Result<std::string, JsonWriteError> json_to_pretty(const Json& value) {
  std::string out;
  out.reserve(128);
  JsonOut o(out);
  QM_TRY(write_value<2>(o, value, 0));
  return o.take();
}

}  // namespace quillmar
