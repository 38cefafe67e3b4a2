#include "formats/svg.hpp"
#include "formats/container.hpp"

#include <string>
#include <unordered_map>

#include "common/base64.hpp"
#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kElementOpen = "<c2pa:manifest";
constexpr std::string_view kElementName = "c2pa:manifest";
constexpr std::string_view kElementClose = "</c2pa:manifest>";
constexpr std::string_view kPiOpen = "<?c2pa-manifest ";
constexpr std::string_view kPiTarget = "c2pa-manifest";
constexpr std::string_view kPiClose = "?>";
constexpr std::string_view kC2paNamespace = "http://c2pa.org/manifest";
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

constexpr std::string_view kNotUtf8 = "SVG is not valid UTF-8";
constexpr std::string_view kBadElementBase64 = "invalid base64 in c2pa:manifest element";
constexpr std::string_view kUnterminatedPi = "unterminated c2pa PI";
constexpr std::string_view kBadPiBase64 = "invalid base64 in c2pa PI";
constexpr std::string_view kUnterminatedComment = "unterminated SVG comment";
constexpr std::string_view kUnterminatedAnyPi = "unterminated SVG processing instruction";
constexpr std::string_view kUnterminatedDecl = "unterminated SVG declaration";
constexpr std::string_view kEmptyName = "SVG contains an empty element name";
constexpr std::string_view kUnterminatedElement = "unterminated SVG element";
constexpr std::string_view kRootNotSvg = "SVG root element is not svg";
constexpr std::string_view kBadNesting = "SVG element nesting is malformed";
constexpr std::string_view kTooDeep = "SVG elements nest too deeply";
constexpr std::string_view kNotElement = "SVG extractor-selected manifest carrier is not an XML element";
constexpr std::string_view kNotInMetadata = "SVG c2pa:manifest is not in root svg metadata";
constexpr std::string_view kNotRootMetadata = "SVG manifest carrier is not a c2pa:manifest element in root metadata";

constexpr std::size_t npos = std::string_view::npos;

FormatError invalid(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Svg, msg); }

Result<std::string_view, FormatError> text_of(Bytes asset) {
  if (!is_valid_utf8(asset)) return make_err(invalid(kNotUtf8));
  return as_text(asset);
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML names take any non-ASCII character too, so a prefix may be written in any script.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

std::size_t name_end_at(std::string_view t, std::size_t i) {
  while (i < t.size() && name_char(t[i])) ++i;
  return i;
}

bool self_closing(std::string_view tag_before_gt) {
  while (!tag_before_gt.empty() && xml_space(tag_before_gt.back())) tag_before_gt.remove_suffix(1);
  return tag_before_gt.ends_with("/");
}

// Just past the first ">" at or after `from` outside quoted values. A declaration's ">" stands outside its
// internal subset too, whose comments and processing instructions are passed over whole.
std::size_t markup_end(std::string_view t, std::size_t from, bool declaration) {
  bool subset = false;
  for (std::size_t i = from; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      i = t.find(c, i + 1);  // the value, whole
      if (i == npos) return npos;
    } else if (subset && t.substr(i).starts_with("<!--")) {
      i = t.find("-->", i + 4);
      if (i == npos) return npos;
      i += 2;
    } else if (subset && t.substr(i).starts_with("<?")) {
      i = t.find(kPiClose, i + 2);
      if (i == npos) return npos;
      i += 1;
    } else if (declaration && (c == '[' || c == ']')) {
      subset = c == '[';
    } else if (c == '>' && !subset) {
      return i + 1;
    }
  }
  return npos;
}

// Each name="value" (or 'value') in the text of a start tag after its name; stray characters are passed over.
template <typename F>
void for_each_attribute(std::string_view s, F&& visit) {
  auto quote = [&](std::size_t i) { return i < s.size() && (s[i] == '"' || s[i] == '\''); };
  auto skip_space = [&](std::size_t& i) {
    while (i < s.size() && xml_space(s[i])) ++i;
  };
  for (std::size_t i = 0; i < s.size();) {
    if (quote(i)) {  // a value without a name
      const std::size_t close = s.find(s[i], i + 1);
      i = close == npos ? s.size() : close + 1;
      continue;
    }
    if (xml_space(s[i]) || s[i] == '=' || s[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < s.size() && !xml_space(s[i]) && s[i] != '=' && s[i] != '/' && !quote(i)) ++i;
    const std::string_view name = s.substr(from, i - from);
    skip_space(i);
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    skip_space(i);
    if (!quote(i)) continue;
    const std::size_t close = s.find(s[i], i + 1);
    if (close == npos) return;
    visit(name, s.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

// The namespaces the checks tell apart.
enum class Namespace : std::uint8_t { None, C2pa, Svg, Other };

Namespace classify(std::string_view value) {
  std::string unescaped;
  if (value.find('&') != npos) {
    unescaped = xml_unescape(value);
    value = unescaped;
  }
  if (value.empty()) return Namespace::None;
  if (value == kC2paNamespace) return Namespace::C2pa;
  if (value == kSvgNamespace) return Namespace::Svg;
  return Namespace::Other;
}

// The namespace bindings in scope, the innermost of each prefix first; the default namespace is the
// empty prefix. Each look-up is one hash probe, however many declarations are in scope.
class NamespaceScope {
 public:
  std::size_t mark() const { return declared_.size(); }
  void declare(std::string_view prefix, Namespace ns) {
    bindings_[prefix].push_back(ns);
    declared_.push_back(prefix);
  }
  // Drops the declarations made since `mark`.
  void pop_to(std::size_t mark) {
    while (declared_.size() > mark) {
      if (auto it = bindings_.find(declared_.back()); it != bindings_.end()) {
        it->second.pop_back();
        if (it->second.empty()) bindings_.erase(it);
      }
      declared_.pop_back();
    }
  }
  Namespace lookup(std::string_view prefix) const {
    auto it = bindings_.find(prefix);
    return it == bindings_.end() ? Namespace::None : it->second.back();
  }

 private:
  std::unordered_map<std::string_view, std::vector<Namespace>> bindings_;
  std::vector<std::string_view> declared_;
};

// A manifest element met by the markup scan.
struct ManifestElement {
  std::size_t start = 0;           // its "<"
  std::size_t content_start = 0;   // past its start tag
  std::size_t content_end = npos;  // its end tag's "<"; npos when it is empty or never closed
  std::size_t end = npos;          // past its end tag
};

struct OpenElement {
  std::string_view name;
  std::size_t scope_mark = 0;
  bool svg = false;
  bool metadata = false;
  std::size_t manifest = npos;  // its place among the manifest elements
};

// What the strict scan judges a manifest element's place against.
struct Placement {
  std::size_t first_literal = npos;  // the first "<c2pa:manifest" of the text
  bool literal_selected = false;     // extraction takes a c2pa:manifest element found by text search
};

// One pass over the markup as XML reads it: comments, CDATA sections, processing instructions and
// declarations passed over, elements known by their expanded names. The strict pass fails on a malformed
// document and judges the manifest element's place on the way; the forgiving one reads what a lenient
// reader would, ending where markup no longer ends and letting an end tag close what was opened inside
// its element. Either fails past the nesting bound, so no element goes unseen.
class MarkupScan {
 public:
  MarkupScan(std::string_view text, std::optional<Placement> strict) : t_(text), placement_(strict) {}

  Status<FormatError> run() {
    for (std::size_t pos = 0;;) {
      const std::size_t lt = t_.find('<', pos);
      if (lt == npos) return kOk;
      QM_TRY_ASSIGN(pos, step(lt));
      if (pos == npos || finding) return kOk;
    }
  }

  std::vector<ManifestElement> manifests;   // in the order of their start tags
  std::vector<ContentSpan> pis;             // the content of each c2pa-manifest processing instruction
  std::optional<std::string_view> finding;  // strict: the placement problem that ended the pass
  bool accepted = false;                    // strict: a manifest element in the root svg's metadata

 private:
  bool strict() const { return placement_.has_value(); }

  // Past a closing text found at `at`; none ends a forgiving pass and fails a strict one.
  Result<std::size_t, FormatError> past(std::size_t at, std::size_t width, std::string_view missing) {
    if (at != npos) return at + width;
    if (strict()) return make_err(invalid(missing));
    return npos;
  }

  Result<std::size_t, FormatError> step(std::size_t lt) {
    const std::string_view rest = t_.substr(lt);
    if (rest.starts_with("<!--")) return past(t_.find("-->", lt + 4), 3, kUnterminatedComment);
    if (rest.starts_with("<![CDATA[")) return past(t_.find("]]>", lt + 9), 3, kUnterminatedDecl);
    if (rest.starts_with("<?")) {
      const std::size_t end = t_.find(kPiClose, lt + 2);
      if (end != npos) note_processing_instruction(lt + 2, end);
      return past(end, kPiClose.size(), kUnterminatedAnyPi);
    }
    if (rest.starts_with("<!")) return past(markup_end(t_, lt + 2, true), 0, kUnterminatedDecl);
    return tag(lt);
  }

  void note_processing_instruction(std::size_t target, std::size_t end) {
    const std::size_t target_end = name_end_at(t_, target);
    if (t_.substr(target, target_end - target) != kPiTarget) return;
    if (target_end < end && !xml_space(t_[target_end])) return;
    pis.push_back({target_end, end});
  }

  Result<std::size_t, FormatError> tag(std::size_t lt) {
    const bool closing = lt + 1 < t_.size() && t_[lt + 1] == '/';
    const std::size_t name_start = lt + (closing ? 2 : 1);
    const std::size_t name_end = name_end_at(t_, name_start);
    if (name_end == name_start) {
      if (strict()) return make_err(invalid(kEmptyName));
      return lt + 1;  // a "<" in character data
    }
    const auto tag_end = svg_find_tag_end(t_, name_end);
    if (!tag_end) return past(npos, 0, kUnterminatedElement);
    const std::string_view name = t_.substr(name_start, name_end - name_start);
    if (closing) {
      QM_TRY(close(name, lt, *tag_end));
    } else {
      QM_TRY(open(name, lt, name_end, *tag_end));
    }
    return *tag_end;
  }

  Status<FormatError> open(std::string_view name, std::size_t lt, std::size_t name_end, std::size_t tag_end) {
    const std::size_t mark = scope_.mark();
    const std::string_view attributes = t_.substr(name_end, tag_end - 1 - name_end);
    if (attributes.find("xmlns") != npos) {
      for_each_attribute(attributes, [&](std::string_view attr, std::string_view v) {
        if (attr == "xmlns") scope_.declare({}, classify(v));
        if (attr.starts_with("xmlns:")) scope_.declare(attr.substr(6), classify(v));
      });
    }
    const std::size_t colon = name.find(':');
    const std::string_view prefix = colon == npos ? std::string_view{} : name.substr(0, colon);
    const std::string_view local = colon == npos ? name : name.substr(colon + 1);
    const Namespace ns = scope_.lookup(prefix);
    // Unprefixed, svg and metadata go by their names, as stores have always been placed.
    auto svg_element = [&](std::string_view want) { return local == want && (prefix.empty() || ns == Namespace::Svg); };
    OpenElement e{name, mark, svg_element("svg"), svg_element("metadata"), npos};
    if (strict() && stack_.empty() && !e.svg) return make_err(invalid(kRootNotSvg));
    // Written c2pa:manifest, it is the manifest element whatever the prefix is bound to, as it always was.
    if (name == kElementName || (local == "manifest" && ns == Namespace::C2pa)) {
      if (strict() && !judge_placement(name == kElementName, lt)) return kOk;
      e.manifest = manifests.size();
      manifests.push_back({lt, tag_end, npos, npos});
    }
    if (self_closing(t_.substr(lt, tag_end - 1 - lt))) {
      scope_.pop_to(mark);
      return kOk;
    }
    if (stack_.size() >= kMaxSvgNesting) return make_err(invalid(kTooDeep));
    ++open_names_[name];
    stack_.push_back(e);
    return kOk;
  }

  // Strict: false, with the finding, when this manifest element is misplaced.
  bool judge_placement(bool literal, std::size_t lt) {
    // Extraction would take another carrier: an earlier text, an earlier element, or one found by text search.
    const bool selected =
        manifests.empty() && (literal ? placement_->first_literal == lt : !placement_->literal_selected);
    if (!selected) {
      finding = kNotElement;
    } else if (stack_.size() != 2 || !stack_[0].svg || !stack_[1].metadata) {
      finding = kNotInMetadata;
    } else {
      accepted = true;
    }
    return !finding;
  }

  Status<FormatError> close(std::string_view name, std::size_t lt, std::size_t tag_end) {
    if (strict()) {
      if (stack_.empty() || stack_.back().name != name) return make_err(invalid(kBadNesting));
    } else if (!open_names_.contains(name)) {
      return kOk;  // closes nothing
    }
    // Forgiving, the end tag closes the elements still open inside the one it names too.
    for (;;) {
      const OpenElement e = stack_.back();
      stack_.pop_back();
      if (auto it = open_names_.find(e.name); it != open_names_.end() && --it->second == 0) open_names_.erase(it);
      scope_.pop_to(e.scope_mark);
      if (e.name != name) continue;
      if (e.manifest != npos) {
        manifests[e.manifest].content_end = lt;
        manifests[e.manifest].end = tag_end;
      }
      return kOk;
    }
  }

  std::string_view t_;
  std::optional<Placement> placement_;
  std::vector<OpenElement> stack_;
  std::unordered_map<std::string_view, std::size_t> open_names_;  // how many of each name are open
  NamespaceScope scope_;
};

struct Carrier {
  bool element = false;
  std::size_t start = 0;  // the "<" of the marker
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;  // past the closing text
};

// The first "<c2pa:manifest" of the text with a ">" and a closing tag after it.
std::optional<Carrier> literal_element(std::string_view t) {
  const std::size_t open = t.find(kElementOpen);
  if (open == npos) return std::nullopt;
  const std::size_t gt = t.find('>', open + kElementOpen.size());
  if (gt == npos) return std::nullopt;
  const std::size_t close = t.find(kElementClose, gt + 1);
  if (close == npos) return std::nullopt;
  return Carrier{true, open, gt + 1, close, close + kElementClose.size()};
}

// The forgiving reading of the markup, with the error that ended it early, if any.
struct MarkupReading {
  std::vector<ManifestElement> manifests;
  std::vector<ContentSpan> pis;
  std::optional<FormatError> error;
};

MarkupReading read_markup(std::string_view t) {
  MarkupScan scan(t, std::nullopt);
  auto status = scan.run();
  MarkupReading out{std::move(scan.manifests), std::move(scan.pis), std::nullopt};
  if (!status.ok()) out.error = status.error();
  return out;
}

// The carrier the extractor picks: the c2pa:manifest element a text search finds, as stores have always
// been read; else the first complete manifest element under any prefix; else the PI.
Result<std::optional<Carrier>, FormatError> find_carrier(std::string_view t, const MarkupReading& markup) {
  using Out = std::optional<Carrier>;
  // A document the scan cannot read through fails even when a text search finds a store: an element it
  // could not see might be a second one.
  if (markup.error) return make_err(*markup.error);
  if (auto literal = literal_element(t)) return Out{*literal};
  for (const ManifestElement& m : markup.manifests)
    if (m.content_end != npos) return Out{Carrier{true, m.start, m.content_start, m.content_end, m.end}};
  const std::size_t pi = t.find(kPiOpen);
  if (pi == npos) return Out{};
  const std::size_t end = t.find(kPiClose, pi + kPiOpen.size());
  if (end == npos) return make_err(invalid(kUnterminatedPi));
  return Out{Carrier{false, pi, pi + kPiOpen.size(), end, end + kPiClose.size()}};
}

std::optional<std::vector<std::uint8_t>> decode_content(std::string_view content) {
  return base64::decode_lenient(as_bytes(trim_unicode_whitespace(content)));
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_from(std::string_view t,
                                                                           const MarkupReading& markup) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto carrier, find_carrier(t, markup));
  if (!carrier) return Out{};
  auto decoded = decode_content(t.substr(carrier->content_start, carrier->content_end - carrier->content_start));
  if (!decoded) return make_err(invalid(carrier->element ? kBadElementBase64 : kBadPiBase64));
  return Out{std::move(*decoded)};
}

Result<std::vector<CarrierRange>, FormatError> ranges_from(std::string_view t, const MarkupReading& markup) {
  QM_TRY_ASSIGN(auto carrier, find_carrier(t, markup));
  std::vector<CarrierRange> out;
  if (!carrier) return out;
  std::size_t start = carrier->start, end = carrier->end;
  if (carrier->element) {
    constexpr std::string_view kOpen = "<metadata>", kClose = "</metadata>";
    if (start >= kOpen.size() && t.substr(start - kOpen.size(), kOpen.size()) == kOpen) start -= kOpen.size();
    if (t.substr(end, kClose.size()) == kClose) end += kClose.size();
  }
  out.push_back({start, end - start});
  return out;
}

// The stores a text search finds (c2pa:manifest elements and c2pa-manifest processing instructions anywhere,
// as earlier readers took them) and those of the markup read as XML (manifest elements under any prefix).
// What the scan read before an error counts as well; extraction fails on that error.
std::size_t count_from(std::string_view t, const MarkupReading& markup) {
  std::vector<ContentSpan> contents;
  for (std::size_t open = t.find(kElementOpen); open != npos; open = t.find(kElementOpen, open + 1)) {
    const std::size_t gt = t.find('>', open + kElementOpen.size());
    if (gt == npos) break;
    // An empty element carries nothing; an opening text before its '>' is within it, so the search goes on
    // past it rather than finding the same '>' again.
    if (t[gt - 1] == '/') {
      open = gt;
      continue;
    }
    const std::size_t close = t.find(kElementClose, gt + 1);
    if (close == npos) break;
    contents.push_back({gt + 1, close});
    open = close;
  }
  for (std::size_t pi = t.find(kPiOpen); pi != npos; pi = t.find(kPiOpen, pi + 1)) {
    const std::size_t end = t.find(kPiClose, pi + kPiOpen.size());
    if (end == npos) break;
    contents.push_back({pi + kPiOpen.size(), end});
    pi = end;
  }
  for (const ManifestElement& m : markup.manifests)
    if (m.content_end != npos) contents.push_back({m.content_start, m.content_end});
  contents.insert(contents.end(), markup.pis.begin(), markup.pis.end());
  return count_stores_in_contents(t, std::move(contents), decode_content);
}

// Extraction, the carrier range and the store count of one verification read the markup once.
class SvgState final : public AssetState {
 public:
  explicit SvgState(Bytes asset) : asset_(asset) {}

  // The reading of `t`, kept when it is the state's own bytes.
  const MarkupReading& reading(std::string_view t, std::optional<MarkupReading>& own) const {
    const bool mine = t.data() == as_text(asset_).data() && t.size() == asset_.size();
    std::optional<MarkupReading>& slot = mine ? kept_ : own;
    if (!slot) slot.emplace(read_markup(t));
    return *slot;
  }

 private:
  Bytes asset_;
  mutable std::optional<MarkupReading> kept_;
};

const MarkupReading& reading_in(std::string_view t, const AssetState* state, std::optional<MarkupReading>& own) {
  if (const auto* svg = dynamic_cast<const SvgState*>(state)) return svg->reading(t, own);
  own.emplace(read_markup(t));
  return *own;
}

std::unique_ptr<AssetState> open_svg_state(Bytes asset) { return std::make_unique<SvgState>(asset); }

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_in_state(AssetFormat, Bytes asset,
                                                                               const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  std::optional<MarkupReading> own;
  return extract_from(t, reading_in(t, state, own));
}

Result<std::vector<CarrierRange>, FormatError> carriers_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  std::optional<MarkupReading> own;
  return ranges_from(t, reading_in(t, state, own));
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  if (!is_valid_utf8(asset)) return 0;
  const std::string_view t = as_text(asset);
  std::optional<MarkupReading> own;
  return count_from(t, reading_in(t, state, own));
}

}  // namespace

std::optional<std::size_t> svg_find_tag_end(std::string_view t, std::size_t from) {
  const std::size_t end = markup_end(t, from, false);
  if (end == npos) return std::nullopt;
  return end;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> svg_extract_manifest(Bytes asset) {
  return extract_in_state(AssetFormat::Svg, asset, nullptr);
}

std::size_t svg_count_stores(Bytes asset) { return stores_in_state(AssetFormat::Svg, asset, nullptr); }

Result<std::vector<CarrierRange>, FormatError> svg_carrier_ranges(Bytes asset) {
  return carriers_in_state(AssetFormat::Svg, asset, nullptr);
}

Result<std::optional<std::string_view>, FormatError> svg_check_carrier(Bytes asset) {
  using Out = std::optional<std::string_view>;
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  MarkupScan scan(t, Placement{t.find(kElementOpen), literal_element(t).has_value()});
  QM_TRY(scan.run());
  if (scan.finding) return Out{scan.finding};
  if (scan.accepted) return Out{};
  if (t.find(kElementOpen) != npos || t.find(kPiOpen) != npos || !scan.pis.empty()) return Out{kNotRootMetadata};
  return Out{};
}

// ---- the Svg descriptor ----

namespace {

constexpr ContainerMime kSvgMimes[] = {
    {"image/svg+xml", AssetFormat::Svg, in_scope(kScopeBoth, 13)},
};
constexpr ContainerExtension kSvgExtensions[] = {
    {"svg", "image/svg+xml", 14},
};

}  // namespace

constinit const ContainerDescriptor kSvgContainer{
    .kind = AssetKind::Svg,
    .name = "Svg",
    .mimes = kSvgMimes,
    .extensions = kSvgExtensions,
    .xmp = XmpPlace::WholeText,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .placement = placement_with<svg_check_carrier>,
    .open_state = open_svg_state,
};

}  // namespace quillmar::formats
