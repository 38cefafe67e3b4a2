/*
 * Turns YAML text into JSON documents, and packs the result of a read into bytes and back. libyaml
 * delivers a flat run of events; Builder keeps a stack of the collections still open, types the
 * scalars, and hangs a finished value on the collection around it, or on the current document when
 * none is open. A refusal ends the read at once and carries a line number. encode_read and
 * decode_read handle documents and refusals alike and must agree field by field.
 */
#include "rubrics/yaml_reader.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "common/json_compact.hpp"
#include "rubrics/rubrics.hpp"

namespace quillmar::rubrics {

// Compares whole paths such as "a" or "a/b". Lines read from YAML count from 1, so 0 tells the
// caller that the path was not recorded.
std::size_t YamlDocument::line_of_key(std::string_view path) const {
  for (const auto& [key, at] : key_lines)
    if (key == path) return at;
  return 0;
}

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// yaml_parser_delete frees what the parser holds but not the struct itself, which came from new,
// so both steps are needed in this order.
struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};
// Owns one libyaml event. live is set only after a successful parse, so an event that was never
// filled is not deleted.
struct EventHolder {
  yaml_event_t event{};
  bool live = false;
  ~EventHolder() {
    if (live) yaml_event_delete(&event);
  }
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// Digits with YAML's "_" separators; at least one digit.
bool digits_only(std::string_view s, int base) {
  // Stays false for empty text and for separators alone, so "_" is not taken for a number.
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    // 99 exceeds each base in use (2, 8, 10 and 16), so a character that is no digit fails the
    // same test as a digit too large for the base.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (v >= base) return false;
    any = true;
  }
  return any;
}

std::string without_separators(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// Strips the sign, picks the base from the prefix, then parses the rest: "-0x1F" gives -31, "010"
// gives 8, "1_000" gives 1000. An empty result means "not an integer", and resolve_plain then
// tries its other types, so "08" ends as text.
std::optional<Json> as_int(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;  // YAML 1.1, which libyaml reads
    body.remove_prefix(1);
  }
  if (!digits_only(body, base)) return std::nullopt;
  std::string clean = without_separators(body);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, base);
  // A magnitude beyond 64 bits stops here; as a plain scalar it stays text and is not rounded.
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  if (!negative) return Json(v);
  // The negative side reaches one further than the positive: 9223372036854775808 is the magnitude
  // of INT64_MIN. It does not fit int64_t before negation, so the next line maps it directly.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return Json(v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v));
}

// Checks the shape by hand, then converts a copy without separators. "1_0.5e+2" gives 1050, while
// "1e5" has no point and "1.0e1_0" has a separator in its exponent, so neither is a float.
std::optional<Json> as_float(std::string_view s) {
  // [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?  (YAML 1.1 float)
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) {
    if (s[i] != '_') ++int_digits;
    ++i;
  }
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  std::size_t frac_digits = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) {
    if (s[i] != '_') ++frac_digits;
    ++i;
  }
  // The point needs a digit on at least one side: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string clean = without_separators(s);
  // std::from_chars accepts a leading minus but not a leading plus.
  if (!clean.empty() && clean[0] == '+') clean.erase(0, 1);
  double v = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (ec != std::errc() || end != clean.data() + clean.size() || !std::isfinite(v)) return std::nullopt;
  return Json(v);
}

bool is_null_word(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }
// These are YAML 1.1 words, so a plain no becomes false; the single letters y and n are not listed
// and stay text.
std::optional<bool> as_bool(std::string_view s) {
  if (one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

// A plain scalar as YAML's implicit resolution types it.
Result<Json, std::string> resolve_plain(std::string_view s) {
  // Text has to come last; the typed forms do not overlap, since an integer never contains a point
  // and a float must. Dates, "1e5" and numbers out of range fall through to text.
  if (is_null_word(s)) return Json(nullptr);
  if (auto b = as_bool(s)) return Json(*b);
  if (auto i = as_int(s)) return std::move(*i);
  if (auto f = as_float(s)) return std::move(*f);
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}))
    return make_err(std::string("an infinite or not-a-number value, which JSON cannot hold"));
  return Json(std::string(s));
}

// With an explicit tag a mismatch is refused, where resolve_plain would fall back to text: !!int
// abc is an error, and !!str 12 gives the text "12".
Result<Json, std::string> resolve_tagged(std::string_view tag, std::string_view s) {
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return make_err("the tag " + std::string(tag) + " is not allowed");
  std::string_view kind = tag.substr(kTagPrefix.size());
  if (!one_of(kind, {"str", "null", "bool", "int", "float"}))
    return make_err("the tag " + std::string(tag) + " is not allowed");
  if (kind == "str") return Json(std::string(s));
  if (kind == "null" && is_null_word(s)) return Json(nullptr);
  if (kind == "bool")
    if (auto b = as_bool(s)) return Json(*b);
  if (kind == "int")
    if (auto i = as_int(s)) return std::move(*i);
  if (kind == "float") {
    if (auto f = as_float(s)) return std::move(*f);
    // as_float insists on a point, so !!float 3 comes through here and is stored as 3.0.
    if (auto i = as_int(s)) return Json(i->get<double>());
  }
  return make_err("the value \"" + std::string(s.substr(0, 40)) + "\" is not a " + std::string(kind));
}

// One open collection. A mapping alternates between waiting for a key (has_key false) and holding
// that key until its value is complete; a sequence leaves key, has_key and keys unused.
struct Frame {
  Json value;
  bool is_map = false;
  bool has_key = false;
  std::string key;
  std::unordered_set<std::string> keys;
};

// Reads one text and is then spent: run moves docs_ out, and nodes_ is not reset.
class Builder {
 public:
  Result<std::vector<YamlDocument>, YamlError> run(std::string_view text) {
    if (text.size() > kMaxRubricFileBytes)
      return fail(0, "the file is larger than " + std::to_string(kMaxRubricFileBytes) + " bytes");
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
    if (!yaml_parser_initialize(parser.get())) return fail(0, "the YAML reader could not start");
    // libyaml reads unsigned bytes; the text is only read, never written.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      EventHolder h;
      if (!yaml_parser_parse(parser.get(), &h.event)) {
        std::string why = parser->problem ? parser->problem : "not valid YAML";
        if (parser->context) why = std::string(parser->context) + ": " + why;
        // libyaml counts lines from 0, while YamlError and YamlDocument count from 1.
        return fail(parser->problem_mark.line + 1, why);
      }
      h.live = true;
      const yaml_event_t& e = h.event;
      std::size_t line = e.start_mark.line + 1;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return std::move(docs_);
        case YAML_DOCUMENT_START_EVENT:
          docs_.push_back(YamlDocument{});
          docs_.back().line = line;
          break;
        case YAML_ALIAS_EVENT:
          return fail(line, "aliases are not allowed");
        case YAML_SCALAR_EVENT: {
          if (e.data.scalar.anchor) return fail(line, "anchors are not allowed");
          if (e.data.scalar.length > kMaxScalarBytes)
            return fail(line, "a value longer than " + std::to_string(kMaxScalarBytes) + " bytes");
          std::string_view s(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          // Inside a mapping with no key waiting, a scalar is a key. Keys keep their text and are
          // never typed, so the key yes stays "yes" and the key 1 becomes "1".
          if (!stack_.empty() && stack_.back().is_map && !stack_.back().has_key) {
            if (auto r = take_key(s, plain, e.data.scalar.tag != nullptr, line); !r.ok()) return make_err(r.error());
            break;
          }
          // This default stands for quoted and block scalars without a tag, so a quoted "12" stays
          // text.
          Result<Json, std::string> v = Json(std::string(s));
          if (e.data.scalar.tag)
            v = resolve_tagged(reinterpret_cast<const char*>(e.data.scalar.tag), s);
          else if (plain)
            v = resolve_plain(s);
          if (!v.ok()) return fail(line, v.error());
          if (auto r = add(std::move(v).value(), line); !r.ok()) return make_err(r.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool map = e.type == YAML_MAPPING_START_EVENT;
          const yaml_char_t* anchor = map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
          const yaml_char_t* tag = map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
          if (anchor) return fail(line, "anchors are not allowed");
          if (tag) {
            std::string_view t(reinterpret_cast<const char*>(tag));
            if (t != std::string(kTagPrefix) + (map ? "map" : "seq")) return fail(line, "the tag " + std::string(t) + " is not allowed");
          }
          // YAML allows a collection as a key, but a JSON object takes only strings.
          if (!stack_.empty() && stack_.back().is_map && !stack_.back().has_key)
            return fail(line, "a key that is not a plain value");
          // Tested before the push, so at most kMaxRubricDepth collections are open at once.
          // decode_read hands the same bound to the JSON decoder, so the two must change together.
          if (stack_.size() >= kMaxRubricDepth)
            return fail(line, "collections nested deeper than " + std::to_string(kMaxRubricDepth));
          // A collection is counted and its line noted when it opens, because its end event
          // carries a later position. note_item must run before the push, while the stack shows
          // only the enclosing collections.
          if (auto r = count(line); !r.ok()) return make_err(r.error());
          note_item(line);
          Frame f;
          f.is_map = map;
          f.value = map ? Json::object() : Json::array();
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // libyaml pairs each end with a start, so the stack is not empty here. A parent mapping
          // still holds the key it took before this collection opened, and place uses it.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          if (auto r = place(std::move(f.value), line); !r.ok()) return make_err(r.error());
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  Result<std::vector<YamlDocument>, YamlError> fail(std::size_t line, std::string message) {
    return make_err(YamlError{line, std::move(message)});
  }

  // Exactly kMaxRubricNodes pass. Keys count as well as values: "a: [1, 2]" takes five, for the
  // mapping, the key, the sequence and its two items.
  Status<YamlError> count(std::size_t line) {
    if (++nodes_ > kMaxRubricNodes)
      return make_err(YamlError{line, "more than " + std::to_string(kMaxRubricNodes) + " values"});
    return kOk;
  }

  // The line of each item of a top-level sequence.
  void note_item(std::size_t line) {
    if (stack_.size() == 1 && !stack_[0].is_map && !docs_.empty()) docs_.back().item_lines.push_back(line);
  }

  Status<YamlError> take_key(std::string_view s, bool plain, bool tagged, std::size_t line) {
    Frame& f = stack_.back();
    // Only the bare << is a merge key; quoted or tagged, it is an ordinary name.
    if (plain && !tagged && s == "<<") return make_err(YamlError{line, "merge keys are not allowed"});
    if (auto r = count(line); !r.ok()) return r;
    std::string key(s);
    // Keys are compared as text, so 1 and "1" in one mapping are the same key.
    if (!f.keys.insert(key).second) return make_err(YamlError{line, "the key \"" + key + "\" is given twice"});
    if (!docs_.empty()) {
      if (stack_.size() == 1)
        docs_.back().key_lines.emplace_back(key, line);
      else if (stack_.size() == 2 && stack_[0].is_map && stack_[0].has_key)
        docs_.back().key_lines.emplace_back(stack_[0].key + "/" + key, line);
    }
    f.key = std::move(key);
    f.has_key = true;
    return kOk;
  }

  // A scalar does in one go what a collection does in two: count and note_item at the opening,
  // place at the end.
  Status<YamlError> add(Json v, std::size_t line) {
    if (auto r = count(line); !r.ok()) return r;
    note_item(line);
    return place(std::move(v), line);
  }

  Status<YamlError> place(Json v, std::size_t line) {
    if (stack_.empty()) {
      if (docs_.empty()) return make_err(YamlError{line, "a value outside a document"});
      docs_.back().value = std::move(v);
      return kOk;
    }
    Frame& f = stack_.back();
    if (f.is_map) {
      // Appends in file order without looking for an equal key, which relies on take_key having
      // refused repeats.
      f.value.get_ref<Json::object_t&>().emplace_back(std::move(f.key), std::move(v));
      f.key.clear();
      f.has_key = false;
    } else {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
    }
    return kOk;
  }

  std::vector<YamlDocument> docs_;
  std::vector<Frame> stack_;
  // Runs over all documents of the text together, so splitting a file does not raise the limit.
  std::size_t nodes_ = 0;
};

}  // namespace

Result<std::vector<YamlDocument>, YamlError> read_yaml(std::string_view text) {
  Builder b;
  return b.run(text);
}

namespace {

// After the tree codec's values: a document list or a refusal.
constexpr char kDocuments = 'D', kRefusal = 'E';

}  // namespace

// Layout after the tag byte: the document count, then for each document its value, its line, the
// counted item lines and the counted pairs of key and line. A refusal is its line and message.
// decode_read reads in this same order, so a change here needs its mirror there.
std::string encode_read(const Result<std::vector<YamlDocument>, YamlError>& read) {
  std::string out;
  if (!read.ok()) {
    out.push_back(kRefusal);
    put_compact_u64(out, read.error().line);
    put_compact_text(out, read.error().message);
    return out;
  }
  out.push_back(kDocuments);
  put_compact_u64(out, read.value().size());
  for (const YamlDocument& d : read.value()) {
    put_compact_json(out, d.value);
    put_compact_u64(out, d.line);
    put_compact_u64(out, d.item_lines.size());
    for (std::size_t line : d.item_lines) put_compact_u64(out, line);
    put_compact_u64(out, d.key_lines.size());
    for (const auto& [key, line] : d.key_lines) {
      put_compact_text(out, key);
      put_compact_u64(out, line);
    }
  }
  return out;
}

void drop_unread(std::vector<YamlDocument>& docs) {
  // The first document is the information block and stays whole. Only fields inside items go,
  // never an item, so item_lines still matches the array.
  for (std::size_t i = 1; i < docs.size(); ++i) {
    if (!docs[i].value.is_array()) continue;
    for (Json& item : docs[i].value)
      if (item.is_object())
        for (const char* key : {"description", "title", "specSection"}) item.erase(key);
  }
}

Result<std::vector<YamlDocument>, YamlError> decode_read(std::string_view bytes) {
  const auto unreadable = [] { return make_err(YamlError{0, "the prepared form of the file does not read"}); };
  ByteReader in(as_bytes(bytes));
  std::uint8_t tag = 0;
  std::uint64_t n = 0, line = 0;
  if (!in.read_u8(tag)) return unreadable();
  if (tag == kRefusal) {
    std::string message;
    // Leftover bytes count as damage, here and after the last document.
    if (!read_compact_u64(in, line) || !read_compact_text(in, message) || !in.empty()) return unreadable();
    return make_err(YamlError{static_cast<std::size_t>(line), std::move(message)});
  }
  // Every document takes more than one byte: a count beyond what is left is a fault.
  if (tag != kDocuments || !read_compact_u64(in, n) || n > in.remaining()) return unreadable();
  std::vector<YamlDocument> docs(static_cast<std::size_t>(n));
  for (YamlDocument& d : docs) {
    std::uint64_t items = 0, keys = 0;
    // The counts inside a document get the same test as the document count, so a damaged one is
    // stopped before resize asks for memory.
    if (!read_compact_json(in, d.value, kMaxRubricDepth) || !read_compact_u64(in, line) ||
        !read_compact_u64(in, items) || items > in.remaining())
      return unreadable();
    d.line = static_cast<std::size_t>(line);
    d.item_lines.resize(static_cast<std::size_t>(items));
    for (std::size_t& l : d.item_lines) {
      if (!read_compact_u64(in, line)) return unreadable();
      l = static_cast<std::size_t>(line);
    }
    if (!read_compact_u64(in, keys) || keys > in.remaining()) return unreadable();
    d.key_lines.resize(static_cast<std::size_t>(keys));
    for (auto& [key, l] : d.key_lines) {
      if (!read_compact_text(in, key) || !read_compact_u64(in, line)) return unreadable();
      l = static_cast<std::size_t>(line);
    }
  }
  if (!in.empty()) return unreadable();
  return docs;
}

}  // namespace quillmar::rubrics
