#include "formats/html_work.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::size_t npos = std::string_view::npos;

enum TagFlag : std::uint32_t {
  kVoid = 1U << 0,
  kClosesP = 1U << 1,
  kHeading = 1U << 2,
  kFormatting = 1U << 3,
  kMarker = 1U << 4,       // puts a marker in the list of active formatting elements
  kSpecial = 1U << 5,      // HTML's special category
  kScope = 1U << 6,        // bounds the default scope (HTML elements)
  kRawText = 1U << 7,      // its text is raw text or escapable raw text
  kBreakout = 1U << 8,     // a start tag that leaves foreign content
  kForeignStop = 1U << 9,  // an integration point, or in MathML or SVG a scope bound (foreign elements)
  kTableSection = 1U << 10,
  kCell = 1U << 11,
  kPlaintext = 1U << 12,
  kBlockEnd = 1U << 13,  // an end tag that closes in the default scope
};

struct TagInfo {
  std::string_view name;
  std::uint32_t flags;
};

constexpr std::uint32_t kBlock = kClosesP | kSpecial | kBlockEnd;

// Lower-case names, sorted.
constexpr TagInfo kTags[] = {
    {"a", kFormatting},
    {"address", kBlock},
    {"annotation-xml", kForeignStop},
    {"applet", kMarker | kSpecial | kScope | kBlockEnd},
    {"area", kVoid | kSpecial},
    {"article", kBlock},
    {"aside", kBlock},
    {"b", kFormatting | kBreakout},
    {"base", kVoid | kSpecial},
    {"basefont", kVoid | kSpecial},
    {"bgsound", kVoid | kSpecial},
    {"big", kFormatting | kBreakout},
    {"blockquote", kBlock | kBreakout},
    {"body", kSpecial | kBreakout},
    {"br", kVoid | kSpecial | kBreakout},
    {"button", kSpecial | kBlockEnd},
    {"caption", kMarker | kSpecial | kScope},
    {"center", kBlock | kBreakout},
    {"code", kFormatting | kBreakout},
    {"col", kVoid | kSpecial},
    {"colgroup", kSpecial},
    {"dd", kSpecial | kBreakout},
    {"desc", kForeignStop},
    {"details", kBlock},
    {"dialog", kBlock},
    {"dir", kBlock},
    {"div", kBlock | kBreakout},
    {"dl", kBlock | kBreakout},
    {"dt", kSpecial | kBreakout},
    {"em", kFormatting | kBreakout},
    {"embed", kVoid | kSpecial | kBreakout},
    {"fieldset", kBlock},
    {"figcaption", kBlock},
    {"figure", kBlock},
    {"font", kFormatting},
    {"footer", kBlock},
    {"foreignobject", kForeignStop},
    {"form", kClosesP | kSpecial},
    {"frame", kVoid | kSpecial},
    {"frameset", kSpecial},
    {"h1", kClosesP | kHeading | kSpecial | kBreakout},
    {"h2", kClosesP | kHeading | kSpecial | kBreakout},
    {"h3", kClosesP | kHeading | kSpecial | kBreakout},
    {"h4", kClosesP | kHeading | kSpecial | kBreakout},
    {"h5", kClosesP | kHeading | kSpecial | kBreakout},
    {"h6", kClosesP | kHeading | kSpecial | kBreakout},
    {"head", kSpecial | kBreakout},
    {"header", kBlock},
    {"hgroup", kBlock},
    {"hr", kVoid | kClosesP | kSpecial | kBreakout},
    {"html", kSpecial | kScope},
    {"i", kFormatting | kBreakout},
    {"iframe", kRawText | kSpecial},
    {"image", kVoid},
    {"img", kVoid | kSpecial | kBreakout},
    {"input", kVoid | kSpecial},
    {"keygen", kVoid | kSpecial},
    {"li", kSpecial | kBreakout},
    {"link", kVoid | kSpecial},
    {"listing", kBlock | kBreakout},
    {"main", kBlock},
    {"marquee", kMarker | kSpecial | kScope | kBlockEnd},
    {"math", 0},
    {"menu", kBlock | kBreakout},
    {"meta", kVoid | kSpecial | kBreakout},
    {"mi", kForeignStop},
    {"mn", kForeignStop},
    {"mo", kForeignStop},
    {"ms", kForeignStop},
    {"mtext", kForeignStop},
    {"nav", kBlock},
    {"nobr", kFormatting | kBreakout},
    {"noembed", kRawText | kSpecial},
    {"noframes", kRawText | kSpecial},
    {"noscript", kSpecial},
    {"object", kMarker | kSpecial | kScope | kBlockEnd},
    {"ol", kBlock | kBreakout},
    {"optgroup", 0},
    {"option", 0},
    {"p", kClosesP | kSpecial | kBreakout},
    {"param", kVoid | kSpecial},
    {"plaintext", kClosesP | kSpecial | kPlaintext},
    {"pre", kBlock | kBreakout},
    {"ruby", kBreakout},
    {"s", kFormatting | kBreakout},
    {"script", kRawText | kSpecial},
    {"section", kBlock},
    {"select", kSpecial},
    {"small", kFormatting | kBreakout},
    {"source", kVoid | kSpecial},
    {"span", kBreakout},
    {"strike", kFormatting | kBreakout},
    {"strong", kFormatting | kBreakout},
    {"style", kRawText | kSpecial},
    {"sub", kBreakout},
    {"summary", kBlock},
    {"sup", kBreakout},
    {"svg", 0},
    {"table", kSpecial | kScope | kBreakout},
    {"tbody", kSpecial | kTableSection},
    {"td", kMarker | kSpecial | kScope | kCell},
    {"template", kMarker | kSpecial | kScope},
    {"textarea", kRawText | kSpecial},
    {"tfoot", kSpecial | kTableSection},
    {"th", kMarker | kSpecial | kScope | kCell},
    {"thead", kSpecial | kTableSection},
    {"title", kRawText | kSpecial | kForeignStop},
    {"tr", kSpecial},
    {"track", kVoid | kSpecial},
    {"tt", kFormatting | kBreakout},
    {"u", kFormatting | kBreakout},
    {"ul", kBlock | kBreakout},
    {"var", kBreakout},
    {"wbr", kVoid | kSpecial},
    {"xmp", kClosesP | kSpecial | kRawText},
};
static_assert(std::is_sorted(std::begin(kTags), std::end(kTags),
                             [](const TagInfo& a, const TagInfo& b) { return a.name < b.name; }));

constexpr std::uint16_t kUnknownTag = 0xFFFF;

constexpr std::uint16_t id_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTags); ++i)
    if (kTags[i].name == name) return static_cast<std::uint16_t>(i);
  return kUnknownTag;
}
constexpr std::size_t kLongestTag = 16;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t tag_id(std::string_view name) {
  if (name.size() > kLongestTag) return kUnknownTag;
  std::array<char, kLongestTag> buf{};
  for (std::size_t i = 0; i < name.size(); ++i) buf[i] = lower(name[i]);
  const std::string_view low(buf.data(), name.size());
  const auto* at = std::lower_bound(std::begin(kTags), std::end(kTags), low,
                                    [](const TagInfo& t, std::string_view n) { return t.name < n; });
  if (at == std::end(kTags) || at->name != low) return kUnknownTag;
  return static_cast<std::uint16_t>(at - std::begin(kTags));
}

std::uint32_t flags_of(std::uint16_t id) { return id == kUnknownTag ? 0 : kTags[id].flags; }
// A name of the table, found while compiling.
consteval std::uint16_t tag(std::string_view name) {
  const std::uint16_t id = id_of(name);
  if (id == kUnknownTag) throw "not a name of the table";
  return id;
}

struct Tag {
  std::string_view name;
  std::uint16_t id = kUnknownTag;
  bool end = false;
  bool self_closing = false;
  std::uint64_t attributes = 0;
  bool font_breaks_out = false;  // a font with color, face or size leaves foreign content
  std::string attribute_text;    // formatting start tags: their sorted attributes, to compare with others
};

struct Open {
  std::string_view name;
  std::uint16_t id;
  bool foreign;
  // An element the builder may have closed already: counted as open, never a target of a search, so
  // that nothing above it is taken for closed on its account.
  bool ghost = false;
  std::uint64_t serial;
  std::uint8_t scopes = 0;  // the scopes it bounds, one bit each
  bool special = false;     // stops the search of an end tag (foreign elements all do)
};

struct Formatting {
  bool marker;
  std::uint16_t id;
  std::uint64_t serial;  // of the element it was opened with
  std::size_t hash;
  std::string attributes;
  std::uint64_t attribute_count;
};

enum class Scope : std::uint8_t { Default, Button, ListItem, Table, Select };

class Walker {
  enum class Quirks : std::uint8_t { Quirks, No, Unknown };

 public:
  Walker(std::string_view html, std::uint64_t budget) : html_(html), budget_(budget) {}

  HtmlWork run() {
    scan();
    out_.within = out_.work <= budget_;
    return out_;
  }

 private:
  bool charge(std::uint64_t n) {
    out_.work = out_.work > UINT64_MAX - n ? UINT64_MAX : out_.work + n;
    return out_.work <= budget_;
  }

  bool same(const Open& e, const Tag& t) const {
    if (e.id != kUnknownTag || t.id != kUnknownTag) return e.id == t.id;
    return ascii_iequals(e.name, t.name);
  }

  std::uint32_t stop_flags(const Open& e) const {
    const std::uint32_t f = flags_of(e.id);
    // The HTML elements' bounds; of foreign elements only the integration points and MathML's bounds.
    return e.foreign ? ((f & kForeignStop) ? (kScope | kSpecial) : 0) : f;
  }

  bool bounds_scope(const Open& e, Scope scope) const {
    const std::uint32_t f = stop_flags(e);
    switch (scope) {
      case Scope::Default: return f & kScope;
      case Scope::Button: return (f & kScope) || (!e.foreign && e.id == tag("button"));
      case Scope::ListItem: return (f & kScope) || (!e.foreign && (e.id == tag("ol") || e.id == tag("ul")));
      case Scope::Table: return !e.foreign && (e.id == tag("table") || e.id == tag("template") || e.id == tag("html"));
      case Scope::Select: return e.foreign || !(e.id == tag("option") || e.id == tag("optgroup"));
    }
    return true;
  }
  static bool bounds(const Open& e, Scope scope) { return (e.scopes >> static_cast<unsigned>(scope)) & 1U; }

  // The nearest open HTML element `match` accepts, unless a bound of the scope comes first.
  template <typename Match>
  std::size_t find(Scope scope, Match match) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Open& e = stack_[i];
      if (!e.ghost && !e.foreign && match(e)) return i;
      if (bounds(e, scope)) return npos;
    }
    return npos;
  }

  std::size_t find_id(Scope scope, std::uint16_t id) const {
    return find(scope, [&](const Open& e) { return e.id == id; });
  }

  // Closing an element that put a marker clears the formatting elements back through the marker.
  void pop_to(std::size_t size) {
    std::size_t markers = 0;
    for (std::size_t i = size; i < stack_.size(); ++i) {
      if (stack_[i].foreign) --foreign_;
      if (!stack_[i].foreign && (flags_of(stack_[i].id) & kMarker)) ++markers;
      if (!stack_[i].foreign && stack_[i].id == tag("select")) --selects_;
      if (!stack_[i].foreign && stack_[i].id == tag("template")) --templates_;
    }
    stack_.resize(size);
    while (markers > 0 && !formatting_.empty()) {
      if (formatting_.back().marker) --markers;
      cloned_ -= formatting_.back().attribute_count;
      formatting_.pop_back();
    }
  }
  void pop_through(std::size_t i) {
    if (i != npos) pop_to(i);
  }

  void push(const Tag& t, bool foreign) {
    Open e{t.name, t.id, foreign, false, ++serial_};
    for (Scope scope : {Scope::Default, Scope::Button, Scope::ListItem, Scope::Table, Scope::Select})
      if (bounds_scope(e, scope)) e.scopes |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(scope));
    e.special = foreign || (flags_of(t.id) & kSpecial);
    stack_.push_back(e);
    if (foreign) ++foreign_;
    if (!foreign && t.id == tag("select")) ++selects_;
    if (!foreign && t.id == tag("template")) ++templates_;
    if (!foreign && t.id == tag("frameset")) frameset_ = true;
    out_.max_depth = std::max<std::uint64_t>(out_.max_depth, stack_.size());
  }

  void close_p() { pop_through(find_id(Scope::Button, tag("p"))); }

  std::size_t last_marker() const {
    for (std::size_t i = formatting_.size(); i-- > 0;)
      if (formatting_[i].marker) return i + 1;
    return 0;
  }

  void remove_formatting(std::size_t i) {
    cloned_ -= formatting_[i].attribute_count;
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  std::size_t in_stack(std::uint64_t serial) const {
    for (std::size_t i = stack_.size(); i-- > 0;)
      if (stack_[i].serial == serial) return i;
    return npos;
  }

  // The end tag of a formatting element. With no special element above it the builder pops through it;
  // otherwise it moves elements about without deepening the stack, and the formatting element lives on as
  // a clone: both stay counted as they are.
  bool end_formatting(const Tag& t) {
    const std::size_t from = last_marker();
    std::size_t at = npos;
    for (std::size_t i = formatting_.size(); i-- > from;)
      if (formatting_[i].id == t.id) {
        at = i;
        break;
      }
    if (at == npos) return false;  // as any other end tag
    const std::size_t open = in_stack(formatting_[at].serial);
    if (open == npos) {
      remove_formatting(at);
      return true;
    }
    for (std::size_t i = stack_.size(); i-- > open + 1;)
      if (bounds(stack_[i], Scope::Default)) return true;  // not in scope
    for (std::size_t i = open + 1; i < stack_.size(); ++i)
      if (stack_[i].special) return true;
    remove_formatting(at);
    if (!stack_[open].ghost) pop_to(open);
    return true;
  }

  void any_other_end(const Tag& t) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Open& e = stack_[i];
      if (!e.ghost && !e.foreign && same(e, t)) {
        pop_to(i);
        return;
      }
      if (e.special) return;
    }
  }

  void add_formatting(const Tag& t) {
    const std::size_t hash = std::hash<std::string_view>{}(t.attribute_text);
    // At most three alike after the last marker: the earliest goes.
    std::size_t alike = 0, earliest = npos;
    for (std::size_t i = formatting_.size(), from = last_marker(); i-- > from;) {
      const Formatting& f = formatting_[i];
      if (f.id != t.id) continue;
      charge(1 + f.attribute_count * t.attributes);
      if (f.hash == hash && f.attributes == t.attribute_text) {
        charge(f.attributes.size());
        ++alike;
        earliest = i;
      }
    }
    if (alike >= 3) remove_formatting(earliest);
    formatting_.push_back({false, t.id, serial_, hash, t.attribute_text, t.attributes});
    cloned_ += t.attributes;
  }

  void start_html(const Tag& t) {
    const std::uint32_t f = flags_of(t.id);
    if (t.id == tag("html") || t.id == tag("body")) {
      // Their attributes go to the one element, each compared with those it holds.
      charge(t.attributes * merged_);
      merged_ += t.attributes;
      return;
    }
    if (t.id == tag("head")) return;
    // Table parts outside a table or template are passed over: kept, their end tags would close what the
    // builder holds open.
    if ((f & (kCell | kTableSection)) || t.id == tag("tr") || t.id == tag("caption") || t.id == tag("colgroup")) {
      if (find(Scope::Table, [](const Open& e) { return e.id == tag("table") || e.id == tag("template"); }) == npos)
        return;
    }
    if (t.id == tag("svg") || t.id == tag("math")) {
      if (!t.self_closing) push(t, true);
      return;
    }
    if (f & kClosesP) {
      close_p();
      if ((f & kHeading) && !stack_.empty() && !stack_.back().foreign && (flags_of(stack_.back().id) & kHeading))
        pop_to(stack_.size() - 1);
    }
    if (t.id == tag("li") || t.id == tag("dd") || t.id == tag("dt")) {
      const bool li = t.id == tag("li");
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& e = stack_[i];
        if (e.foreign) break;
        if (!e.ghost && (li ? e.id == tag("li") : (e.id == tag("dd") || e.id == tag("dt")))) {
          pop_to(i);
          break;
        }
        if ((flags_of(e.id) & kSpecial) && e.id != tag("address") && e.id != tag("div") && e.id != tag("p")) break;
      }
      close_p();
    }
    if (t.id == tag("table")) {
      if (quirks_ == Quirks::No) {
        close_p();
      } else if (quirks_ == Quirks::Unknown) {
        if (const std::size_t p = find_id(Scope::Button, tag("p")); p != npos) stack_[p].ghost = true;
      }
    }
    if (t.id == tag("button")) pop_through(find_id(Scope::Default, tag("button")));
    if (f & kCell) pop_through(find(Scope::Table, [](const Open& e) { return (flags_of(e.id) & kCell) != 0; }));
    if (t.id == tag("tr"))
      pop_through(find(Scope::Table, [](const Open& e) { return e.id == tag("tr") || (flags_of(e.id) & kCell); }));
    if ((f & kTableSection) || t.id == tag("caption") || t.id == tag("colgroup")) {
      if (const std::size_t table = find_id(Scope::Table, tag("table")); table != npos) pop_to(table + 1);
    }
    if (t.id == tag("option") || t.id == tag("optgroup")) {
      if (!stack_.empty() && !stack_.back().foreign && stack_.back().id == tag("option")) pop_to(stack_.size() - 1);
      if (t.id == tag("optgroup") && !stack_.empty() && !stack_.back().foreign && stack_.back().id == tag("optgroup"))
        pop_to(stack_.size() - 1);
    }
    if (t.id == tag("select")) pop_through(find_id(Scope::Select, tag("select")));
    if (selects_ > 0 && (t.id == tag("input") || t.id == tag("keygen") || t.id == tag("textarea"))) {
      for (std::size_t i = stack_.size(); i-- > 0 && !bounds(stack_[i], Scope::Table);)
        if (!stack_[i].ghost && !stack_[i].foreign && stack_[i].id == tag("select")) {
          pop_to(i);
          break;
        }
    }
    if (t.id == tag("a") || t.id == tag("nobr")) {
      // An open one is ended first.
      Tag end = t;
      end.end = true;
      if (t.id == tag("a") || find_id(Scope::Default, tag("nobr")) != npos) end_formatting(end);
    }
    if (f & kVoid) return;
    push(t, false);
    if (f & kFormatting) add_formatting(t);
    if (f & kMarker) formatting_.push_back({true, t.id, serial_, 0, {}, 0});
  }

  void start_tag(const Tag& t) {
    if (foreign_ > 0 && !stack_.empty() && stack_.back().foreign) {
      const Open& top = stack_.back();
      const bool integration = (flags_of(top.id) & kForeignStop) != 0;
      const bool breakout = (flags_of(t.id) & kBreakout) || (t.id == tag("font") && t.font_breaks_out);
      if (breakout) {
        while (!stack_.empty() && stack_.back().foreign && !(flags_of(stack_.back().id) & kForeignStop))
          pop_to(stack_.size() - 1);
      } else if (!integration) {
        if (!t.self_closing) push(t, true);
        return;
      }
    }
    start_html(t);
  }

  void end_tag(const Tag& t) {
    // Builders differ on whether "</br>" and "</p>" leave foreign content: the foreign elements stay counted.
    if (foreign_ > 0 && !stack_.empty() && stack_.back().foreign && t.id != tag("br") && t.id != tag("p")) {
      for (std::size_t i = stack_.size(); i-- > 0 && stack_[i].foreign;) {
        if (!stack_[i].ghost && ascii_iequals(stack_[i].name, t.name)) {
          pop_to(i);
          return;
        }
      }
    }
    const std::uint32_t f = flags_of(t.id);
    // In a select the builder passes over every end tag but these.
    if (selects_ > 0 && t.id != tag("select") && t.id != tag("option") && t.id != tag("optgroup") &&
        t.id != tag("template") && t.id != tag("table") && t.id != tag("caption") && t.id != tag("tr") &&
        !(f & (kTableSection | kCell)))
      return;
    if (t.id == tag("html") || t.id == tag("body") || t.id == tag("br") || t.id == tag("head")) return;
    if (t.id == tag("p")) return pop_through(find_id(Scope::Button, tag("p")));
    if (t.id == tag("li")) return pop_through(find_id(Scope::ListItem, tag("li")));
    if (t.id == tag("dd") || t.id == tag("dt"))
      return pop_through(find(Scope::Default, [&](const Open& e) { return e.id == t.id; }));
    if (f & kHeading)
      return pop_through(find(Scope::Default, [](const Open& e) { return (flags_of(e.id) & kHeading) != 0; }));
    if (t.id == tag("form")) {
      if (const std::size_t at = find_id(Scope::Default, tag("form")); at != npos && !stack_[at].ghost) {
        if (stack_[at].foreign) --foreign_;
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return;
    }
    if (t.id == tag("table") || t.id == tag("tr") || t.id == tag("caption") || (f & (kTableSection | kCell)))
      return pop_through(find(Scope::Table, [&](const Open& e) { return e.id == t.id; }));
    if (t.id == tag("colgroup")) {
      if (!stack_.empty() && stack_.back().id == tag("colgroup")) pop_to(stack_.size() - 1);
      return;
    }
    if (t.id == tag("select")) {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Open& e = stack_[i];
        if (!e.ghost && !e.foreign && e.id == tag("select")) return pop_to(i);
        if (bounds(e, Scope::Table)) return;
      }
      return;
    }
    if (t.id == tag("template")) {
      for (std::size_t i = stack_.size(); i-- > 0;)
        if (!stack_[i].ghost && !stack_[i].foreign && stack_[i].id == tag("template")) return pop_to(i);
      return;
    }
    if (f & kBlockEnd) return pop_through(find(Scope::Default, [&](const Open& e) { return e.id == t.id; }));
    if ((f & kFormatting) && end_formatting(t)) return;
    any_other_end(t);
  }

  // ---- the tokenizer, as far as the builder's stack depends on it ----

  std::size_t find_from(std::string_view what, std::size_t from) const { return html_.find(what, from); }

  // Past the end of a comment that opens at `at` ("<!--").
  std::size_t comment_end(std::size_t at) const {
    const std::size_t body = at + 4;
    if (body < html_.size() && html_[body] == '>') return body + 1;
    if (html_.substr(body, 2) == "->") return body + 2;
    // One search for the dashes that both endings begin with: searching for each apart would read the rest
    // of the text at every comment that lacks one of them.
    for (std::size_t i = find_from("--", body); i != npos; i = find_from("--", i + 1)) {
      if (i + 2 < html_.size() && html_[i + 2] == '>') return i + 3;
      if (i + 3 < html_.size() && html_[i + 2] == '!' && html_[i + 3] == '>') return i + 4;
    }
    return npos;
  }

  // Reads the tag that opens at `at` ("<" then a letter, or "</" then a letter); returns past its ">".
  std::size_t read_tag(std::size_t at, Tag& t) {
    std::size_t i = at + (t.end ? 2 : 1);
    const std::size_t from = i;
    while (i < html_.size() && !space(html_[i]) && html_[i] != '/' && html_[i] != '>') ++i;
    t.name = html_.substr(from, i - from);
    t.id = tag_id(t.name);
    const bool formatting = !t.end && (flags_of(t.id) & kFormatting);
    const bool font = !t.end && t.id == tag("font");
    std::vector<std::string> kept;
    while (i < html_.size()) {
      const char c = html_[i];
      if (space(c)) {
        ++i;
        continue;
      }
      if (c == '>') {
        if (formatting) {
          std::sort(kept.begin(), kept.end());
          for (const std::string& k : kept) t.attribute_text.append(k).push_back('\0');
        }
        return i + 1;
      }
      if (c == '/') {
        if (i + 1 < html_.size() && html_[i + 1] == '>') t.self_closing = true;
        ++i;
        continue;
      }
      // An attribute: its name runs to a space, "/", ">" or "=" (its first character may be "=").
      const std::size_t name_from = i++;
      while (i < html_.size() && !space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') ++i;
      const std::string_view name = html_.substr(name_from, i - name_from);
      while (i < html_.size() && space(html_[i])) ++i;
      std::string_view value;
      if (i < html_.size() && html_[i] == '=') {
        ++i;
        while (i < html_.size() && space(html_[i])) ++i;
        if (i < html_.size() && (html_[i] == '"' || html_[i] == '\'')) {
          const std::size_t close = html_.find(html_[i], i + 1);
          if (close == npos) return npos;
          value = html_.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          const std::size_t value_from = i;
          while (i < html_.size() && !space(html_[i]) && html_[i] != '>') ++i;
          value = html_.substr(value_from, i - value_from);
        }
      }
      // Each attribute is compared with the tag's earlier ones.
      if (!charge(++t.attributes)) return npos;
      if (font && (ascii_iequals(name, "color") || ascii_iequals(name, "face") || ascii_iequals(name, "size")))
        t.font_breaks_out = true;
      if (formatting) {
        std::string k(name);
        std::transform(k.begin(), k.end(), k.begin(), lower);
        k.push_back('=');
        k.append(value);
        kept.push_back(std::move(k));
      }
    }
    return npos;
  }

  // Past the end tag that ends the raw text of `name`, from `from`; npos when nothing ends it.
  std::size_t raw_text_end(std::string_view name, std::size_t from) const {
    for (std::size_t i = html_.find("</", from); i != npos; i = html_.find("</", i + 2)) {
      const std::size_t after = i + 2 + name.size();
      if (after > html_.size() || !ascii_iequals(html_.substr(i + 2, name.size()), name)) continue;
      if (after < html_.size() && !space(html_[after]) && html_[after] != '/' && html_[after] != '>') continue;
      return i;  // the end tag itself is read as a tag
    }
    return npos;
  }

  // Whether `<` or `</` at `at` is followed by "script" and a space, "/" or ">".
  bool script_tag_at(std::size_t at, std::size_t lead) const {
    constexpr std::string_view kScript = "script";
    const std::size_t name = at + lead, after = name + kScript.size();
    return after < html_.size() && ascii_iequals(html_.substr(name, kScript.size()), kScript) &&
           (space(html_[after]) || html_[after] == '/' || html_[after] == '>');
  }

  // Past a script's text, from `from`: its end tag, unless it stands in an escaped text ("<!--") after a
  // "<script" there, where the tokenizer reads it as text. npos when nothing ends it.
  std::size_t script_end(std::size_t from) const {
    enum class State : std::uint8_t { Data, Escaped, DoubleEscaped } state = State::Data;
    std::size_t dashes = 0;
    for (std::size_t i = from; i < html_.size(); ++i) {
      const char c = html_[i];
      if (state == State::Data) {
        if (c != '<') continue;
        if (html_.substr(i, 4) == "<!--") {
          state = State::Escaped;
          dashes = 2;
          i += 3;
        } else if (i + 1 < html_.size() && html_[i + 1] == '/' && script_tag_at(i, 2)) {
          return i;
        }
        continue;
      }
      if (c == '-') {
        ++dashes;
        continue;
      }
      const std::size_t run = dashes;
      dashes = 0;
      if (c == '>' && run >= 2) {
        state = State::Data;
      } else if (c == '<' && state == State::Escaped) {
        if (i + 1 < html_.size() && html_[i + 1] == '/' && script_tag_at(i, 2)) return i;
        if (script_tag_at(i, 1)) state = State::DoubleEscaped;
      } else if (c == '<' && state == State::DoubleEscaped) {
        if (i + 1 < html_.size() && html_[i + 1] == '/' && script_tag_at(i, 2)) state = State::Escaped;
      }
    }
    return npos;
  }

  void doctype(std::size_t at, std::size_t end) {
    if (seen_token_) return;
    seen_token_ = true;
    quirks_ = doctype_mode(html_.substr(at + 9, end - 1 - (at + 9)));
  }

  // Whether the doctype surely leaves the document out of quirks mode (no-quirks or limited-quirks, where a
  // table ends an open paragraph) or surely in it: the bare html doctype and the common public ones. Any
  // other is in doubt.
  static Quirks doctype_mode(std::string_view body) {
    auto skip = [&] {
      while (!body.empty() && space(body.front())) body.remove_prefix(1);
    };
    auto word = [&] {
      std::size_t n = 0;
      while (n < body.size() && !space(body[n])) ++n;
      const std::string_view w = body.substr(0, n);
      body.remove_prefix(n);
      return w;
    };
    auto quoted = [&]() -> std::optional<std::string_view> {
      if (body.empty() || (body[0] != '"' && body[0] != '\'')) return std::nullopt;
      const std::size_t close = body.find(body[0], 1);
      if (close == npos) return std::nullopt;
      const std::string_view v = body.substr(1, close - 1);
      body.remove_prefix(close + 1);
      return v;
    };
    auto starts = [](std::string_view s, std::string_view prefix) {
      return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
    };
    skip();
    if (!ascii_iequals(word(), "html")) return Quirks::Unknown;
    skip();
    if (body.empty()) return Quirks::No;
    if (!ascii_iequals(word(), "public")) return Quirks::Unknown;
    skip();
    const auto public_id = quoted();
    if (!public_id) return Quirks::Unknown;
    skip();
    std::optional<std::string_view> system_id;
    if (!body.empty()) {
      system_id = quoted();
      skip();
      if (!system_id || !body.empty()) return Quirks::Unknown;
    }
    if (system_id && ascii_iequals(*system_id, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd"))
      return Quirks::Unknown;
    for (std::string_view exact :
         {"-//W3C//DTD XHTML 1.0 Strict//EN", "-//W3C//DTD XHTML 1.1//EN", "-//W3C//DTD HTML 4.01//EN"})
      if (ascii_iequals(*public_id, exact)) return Quirks::No;
    for (std::string_view prefix : {"-//W3C//DTD XHTML 1.0 Transitional//", "-//W3C//DTD XHTML 1.0 Frameset//"})
      if (starts(*public_id, prefix)) return Quirks::No;
    for (std::string_view prefix : {"-//W3C//DTD HTML 4.01 Transitional//", "-//W3C//DTD HTML 4.01 Frameset//"})
      if (starts(*public_id, prefix)) return system_id ? Quirks::No : Quirks::Quirks;
    // Old public ones that surely leave it in quirks mode, where the table opens inside the paragraph.
    for (std::string_view prefix : {"-//W3C//DTD HTML 4.0 Transitional//", "-//W3C//DTD HTML 4.0 Frameset//",
                                    "-//W3C//DTD HTML 3.2", "-//IETF//DTD HTML"})
      if (starts(*public_id, prefix)) return Quirks::Quirks;
    return Quirks::Unknown;
  }

  void scan() {
    std::size_t i = 0;
    while (i < html_.size() && out_.work <= budget_) {
      const std::size_t lt = html_.find('<', i);
      if (lt == npos) return;
      if (lt > i) {
        // Text reopens the formatting elements that are closed, copying their attributes.
        if (!charge(formatting_.size() + cloned_)) return;
        // Text before the doctype leaves the document in quirks mode.
        if (!seen_token_)
          for (std::size_t k = i; k < lt && !seen_token_; ++k) seen_token_ = !space(html_[k]);
      }
      i = lt + 1;
      if (i >= html_.size()) return;
      const char c = html_[i];
      if (c == '!' || c == '?' || (c == '/' && i + 1 < html_.size() && !alpha(html_[i + 1]))) {
        if (html_.substr(lt, 4) == "<!--") {
          i = comment_end(lt);
        } else {
          const std::size_t gt = html_.find('>', i);
          i = gt == npos ? npos : gt + 1;
          if (i != npos && html_.size() >= lt + 9 && ascii_iequals(html_.substr(lt, 9), "<!doctype")) doctype(lt, i);
        }
        if (i == npos) return;
        continue;
      }
      if (!alpha(c) && c != '/') continue;
      Tag t;
      t.end = c == '/';
      i = read_tag(lt, t);
      if (i == npos) return;  // a tag the text ends in is dropped
      seen_token_ = true;
      if (!charge(1 + stack_.size() + formatting_.size() + cloned_)) return;
      if (t.end) {
        end_tag(t);
        continue;
      }
      const std::uint64_t before = serial_;
      start_tag(t);
      // Raw text is raw only in HTML content; where foreign content may be open, the text is read as markup.
      const bool pushed_html = serial_ != before && !stack_.back().foreign;
      if (!pushed_html || foreign_ > 0) continue;
      const std::uint32_t f = flags_of(t.id);
      // In a select the builder passes over other start tags, whose text is then markup; in a template or
      // a frameset it may pass over any.
      if (selects_ > 0 && t.id != tag("script") && t.id != tag("style") && t.id != tag("textarea")) continue;
      if (templates_ > 0 || frameset_) continue;
      if (f & kPlaintext) return;
      if (f & kRawText) {
        i = t.id == tag("script") ? script_end(i) : raw_text_end(kTags[t.id].name, i);
        if (i == npos) return;
      }
    }
  }

  std::string_view html_;
  std::uint64_t budget_;
  HtmlWork out_;
  std::vector<Open> stack_;
  std::vector<Formatting> formatting_;
  std::size_t foreign_ = 0;
  std::size_t selects_ = 0;    // selects open: the builder may be reading a select
  std::size_t templates_ = 0;  // templates open
  bool frameset_ = false;
  std::uint64_t serial_ = 0;
  std::uint64_t merged_ = 0;
  std::uint64_t cloned_ = 0;  // the attributes of the formatting elements listed
  Quirks quirks_ = Quirks::Quirks;
  bool seen_token_ = false;
};

}  // namespace

HtmlWork html_markup_work(std::string_view html, std::uint64_t budget) { return Walker(html, budget).run(); }

}  // namespace quillmar::formats
