#include "formats/svg.hpp"
#include "formats/container.hpp"

// The system expat is built with DTD support; its header declares the entity bounds only when told so.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
constexpr std::string_view kNotWellFormed = "SVG is not well-formed XML";
constexpr std::string_view kEntitiesTooDeep = "SVG entities refer to entities too deeply";
constexpr std::string_view kEntitiesTooLarge = "SVG entities expand past the verifier's bound";
constexpr std::string_view kParameterEntities = "SVG declares or refers to parameter entities";
constexpr std::string_view kUndeclaredEntity = "SVG refers to an entity it does not declare";
constexpr std::string_view kExternalEntity = "SVG refers to an external entity";
constexpr std::string_view kTooMuchText = "SVG manifest carriers hold more text than the verifier reads";
constexpr std::string_view kTooManyElements = "SVG holds more manifest elements than the verifier reads";
constexpr std::string_view kNotVerbatim = "SVG manifest element's store is not written out as plain text in the file";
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

// The namespaces the checks tell apart.
enum class Namespace : std::uint8_t { None, C2pa, Svg, Other };

// The parser hands attribute values over with their references replaced.
Namespace classify(std::string_view value) {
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
  void declare(std::string prefix, Namespace ns) {
    bindings_[prefix].push_back(ns);
    declared_.push_back(std::move(prefix));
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
  Namespace lookup(const std::string& prefix) const {
    auto it = bindings_.find(prefix);
    return it == bindings_.end() ? Namespace::None : it->second.back();
  }

 private:
  std::unordered_map<std::string, std::vector<Namespace>> bindings_;
  std::vector<std::string> declared_;
};

// A manifest element as XML yields it.
struct ManifestElement {
  std::size_t start = 0;           // its "<"
  std::size_t content_start = 0;   // past its start tag
  std::size_t content_end = npos;  // its end tag's "<"; npos when it is empty or never closed
  std::size_t end = npos;          // past its end tag
  bool in_file = true;             // false when an entity's replacement text holds it
  bool holds_elements = false;
  bool unclosed = false;  // the text ended inside it
  std::size_t text_from = 0, text_to = npos;  // its text, in MarkupReading::text
};

// The data of a c2pa-manifest processing instruction as XML yields it, and where it ends in the file.
struct PiReading {
  std::size_t end = 0;  // its "?>", or past the text when an entity holds it
  std::string data;
};

// What the strict reading judges a manifest element's place against.
struct Placement {
  std::size_t first_literal = npos;  // the first "<c2pa:manifest" of the text
  bool literal_selected = false;     // extraction takes a c2pa:manifest element found by text search
};

// One reading of the markup by an XML parser, with the error that ended it, if any.
struct MarkupReading {
  std::vector<ManifestElement> manifests;  // in the order of their start tags
  std::vector<PiReading> pis;
  std::string text;  // the character data of the manifest elements
  std::optional<FormatError> error;
  std::optional<std::string_view> finding;  // strict: the placement problem that ended the reading
  bool accepted = false;                    // strict: a manifest element in the root svg's metadata
  std::size_t subset_end = 0;               // where the DOCTYPE's internal subset, and its entities, end
};

struct OpenElement {
  std::size_t scope_mark = 0;
  bool svg = false;
  bool metadata = false;
  std::size_t manifest = npos;  // its place among the manifest elements
};

// Reads the markup with expat: internal entities of the internal subset expanded within the bounds,
// no external entity or DTD read, parameter entities refused, and any entity the parser would pass
// over refused too, since a reader that loads the external subset would see what this one does not.
// The strict reading also judges the manifest element's place on the way.
class XmlReading {
 public:
  XmlReading(std::string_view text, std::optional<Placement> placement) : t_(text), placement_(placement) {
    text_limit_ = 2 * static_cast<std::uint64_t>(text.size()) + kSvgManifestTextSlack;
  }

  MarkupReading run() && {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> owner(XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!owner) throw std::bad_alloc();
    parser_ = owner.get();
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, kSvgEntityExpansionThreshold);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, kMaxSvgEntityAmplification);
    XML_SetElementHandler(parser_, &XmlReading::on_start, &XmlReading::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReading::on_text);
    XML_SetProcessingInstructionHandler(parser_, &XmlReading::on_pi);
    XML_SetEntityDeclHandler(parser_, &XmlReading::on_entity);
    XML_SetDoctypeDeclHandler(parser_, &XmlReading::on_doctype_start, &XmlReading::on_doctype_end);
    XML_SetDefaultHandlerExpand(parser_, &XmlReading::on_other);
    XML_SetSkippedEntityHandler(parser_, &XmlReading::on_skipped);
    XML_SetExternalEntityRefHandler(parser_, &XmlReading::on_external);
    XML_SetNotStandaloneHandler(parser_, &XmlReading::on_not_standalone);
    // Parsed in slices whose lengths an int holds.
    constexpr std::size_t kSlice = 1U << 30;
    std::size_t at = 0;
    if (t_.empty()) {
      if (XML_Parse(parser_, "", 0, 1) != XML_STATUS_OK) note_parse_error();
      return std::move(out_);
    }
    for (;;) {
      const std::size_t n = std::min(kSlice, t_.size() - at);
      const bool last = at + n == t_.size();
      if (XML_Parse(parser_, t_.data() + at, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
        if (!out_.error && !out_.finding) note_parse_error();
        break;
      }
      at += n;
      if (last) break;
    }
    // A manifest element the text ends inside still holds what it read.
    for (const OpenElement& e : stack_) {
      if (e.manifest == npos) continue;
      out_.manifests[e.manifest].text_to = out_.text.size();
      out_.manifests[e.manifest].unclosed = true;
    }
    return std::move(out_);
  }

 private:
  static XmlReading& self(void* p) { return *static_cast<XmlReading*>(p); }
  bool strict() const { return placement_.has_value(); }

  // Where the current event's text lies in the file; an event from an entity's replacement text lies at
  // the reference.
  std::size_t event_at() const {
    const XML_Index i = XML_GetCurrentByteIndex(parser_);
    return i < 0 ? t_.size() : std::min(static_cast<std::size_t>(i), t_.size());
  }
  std::size_t event_bytes() const {
    const int n = XML_GetCurrentByteCount(parser_);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), t_.size() - event_at());
  }

  void fail(std::string_view message) {
    if (!out_.error) out_.error = invalid(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  void note_parse_error() {
    const XML_Error code = XML_GetErrorCode(parser_);
    const std::size_t at = event_at();
    const std::string_view rest = t_.substr(at);
    switch (code) {
      case XML_ERROR_NO_ELEMENTS: return;  // the text ends with elements open, or before any
      case XML_ERROR_TAG_MISMATCH: out_.error = invalid(kBadNesting); return;
      case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        out_.error = invalid(rest.starts_with("<") && !rest.starts_with("<!") && !rest.starts_with("<?")
                                 ? kRootNotSvg
                                 : kNotWellFormed);
        return;
      case XML_ERROR_UNCLOSED_CDATA_SECTION: out_.error = invalid(kUnterminatedDecl); return;
      case XML_ERROR_AMPLIFICATION_LIMIT_BREACH: out_.error = invalid(kEntitiesTooLarge); return;
      case XML_ERROR_EXTERNAL_ENTITY_HANDLING: out_.error = invalid(kExternalEntity); return;
      case XML_ERROR_UNCLOSED_TOKEN:
      case XML_ERROR_PARTIAL_CHAR:
        if (rest.starts_with("<!--")) {
          out_.error = invalid(kUnterminatedComment);
        } else if (rest.starts_with("<?")) {
          out_.error = invalid(strict() || !rest.starts_with(kPiOpen) ? kUnterminatedAnyPi : kUnterminatedPi);
        } else if (rest.starts_with("<!")) {
          out_.error = invalid(kUnterminatedDecl);
        } else if (rest.starts_with("<")) {
          out_.error = invalid(kUnterminatedElement);
        } else {
          out_.error = invalid(kNotWellFormed);
        }
        return;
      case XML_ERROR_INVALID_TOKEN: {
        // The parser points past the markup that went wrong.
        const std::string_view before = t_.substr(0, at);
        if (before.ends_with("<") && !rest.empty() && xml_space(rest[0])) {
          out_.error = invalid(kEmptyName);
        } else if (before.ends_with("<!") && rest.find('>') == npos) {
          out_.error = invalid(kUnterminatedDecl);  // a declaration the markup cannot hold there, never ended
        } else {
          out_.error = invalid(kNotWellFormed);
        }
        return;
      }
      default: out_.error = invalid(kNotWellFormed); return;
    }
  }

  // Every general entity reference in `s` is to an entity declared in the internal subset, or a
  // predefined one; references held for later checking go to `refs`.
  static void collect_references(std::string_view s, std::vector<std::string>& refs) {
    for (std::size_t i = s.find('&'); i != npos; i = s.find('&', i + 1)) {
      if (i + 1 < s.size() && s[i + 1] == '#') continue;
      const std::size_t semi = s.find(';', i + 1);
      if (semi == npos) return;
      refs.emplace_back(s.substr(i + 1, semi - i - 1));
    }
  }
  static bool predefined(std::string_view name) {
    return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
  }
  bool declared(const std::string& name) const { return predefined(name) || entities_.contains(name); }

  // ---- the DTD ----

  static void XMLCALL on_doctype_start(void* p, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(p).in_doctype_ = true;
  }
  static void XMLCALL on_entity(void* p, const XML_Char* name, int parameter, const XML_Char* value, int length,
                                const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    XmlReading& r = self(p);
    if (parameter) return r.fail(kParameterEntities);
    auto& refs = r.entities_[name];  // the first declaration binds; references of later ones are checked too
    if (value != nullptr && length > 0)
      collect_references(std::string_view(value, static_cast<std::size_t>(length)), refs);
  }
  // The other pieces of the DTD, one token at a time: an attribute default refers to entities too.
  static void XMLCALL on_other(void* p, const XML_Char* s, int length) {
    XmlReading& r = self(p);
    if (!r.in_doctype_ || length <= 0) return;
    const std::string_view text(s, static_cast<std::size_t>(length));
    if (!text.starts_with("<!--") && !text.starts_with("<?")) collect_references(text, r.default_refs_);
  }
  static void XMLCALL on_doctype_end(void* p) {
    XmlReading& r = self(p);
    r.in_doctype_ = false;
    r.out_.subset_end = r.event_at();
    for (const std::string& name : r.default_refs_)
      if (!r.declared(name)) return r.fail(kUndeclaredEntity);
    for (const auto& [name, refs] : r.entities_)
      for (const std::string& ref : refs)
        if (!r.declared(ref)) return r.fail(kUndeclaredEntity);
    if (r.entity_nesting() > kMaxSvgEntityNesting) r.fail(kEntitiesTooDeep);
  }
  // The longest chain of references from any entity, walked without recursion; a cycle, which XML
  // forbids and the parser refuses where it is used, ends its walk.
  std::size_t entity_nesting() const {
    std::unordered_map<std::string_view, std::size_t> depth;  // 0 while on the walk
    std::size_t deepest = 0;
    struct Frame {
      std::string_view name;
      std::size_t next = 0;
    };
    for (const auto& [root, unused] : entities_) {
      if (depth.contains(root)) continue;
      std::vector<Frame> walk{{root, 0}};
      depth[root] = 0;
      while (!walk.empty()) {
        Frame& f = walk.back();
        const std::vector<std::string>& refs = entities_.at(std::string(f.name));
        if (f.next < refs.size()) {
          const std::string& ref = refs[f.next++];
          if (!entities_.contains(ref) || depth.contains(ref)) continue;
          depth[ref] = 0;
          walk.push_back({ref, 0});
          if (walk.size() > kMaxSvgEntityNesting + 1) return walk.size();
          continue;
        }
        std::size_t d = 1;
        for (const std::string& ref : refs)
          if (auto it = depth.find(ref); it != depth.end()) d = std::max(d, it->second + 1);
        depth[f.name] = d;
        deepest = std::max(deepest, d);
        walk.pop_back();
      }
    }
    return deepest;
  }
  static int XMLCALL on_not_standalone(void* p) {
    XmlReading& r = self(p);
    // A parameter entity reference: declarations after it go unread. An external subset is not read either,
    // and what it alone declares is refused where it is referred to.
    if (r.t_.substr(r.event_at()).starts_with("%")) {
      r.fail(kParameterEntities);
      return 0;
    }
    return 1;
  }
  static void XMLCALL on_skipped(void* p, const XML_Char*, int) { self(p).fail(kUndeclaredEntity); }
  static int XMLCALL on_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
  }

  // ---- the document ----

  static void XMLCALL on_start(void* p, const XML_Char* name, const XML_Char** atts) { self(p).start(name, atts); }
  static void XMLCALL on_end(void* p, const XML_Char*) { self(p).end(); }
  static void XMLCALL on_text(void* p, const XML_Char* s, int length) {
    XmlReading& r = self(p);
    if (r.open_manifests_ == 0 || length <= 0) return;
    r.take_text(std::string_view(s, static_cast<std::size_t>(length)), r.out_.text);
  }
  static void XMLCALL on_pi(void* p, const XML_Char* target, const XML_Char* data) {
    XmlReading& r = self(p);
    if (std::string_view(target) != kPiTarget) return;
    const std::size_t at = r.event_at(), n = r.event_bytes();
    const bool in_file = r.t_.substr(at).starts_with("<?") && n >= 4;
    PiReading pi{in_file ? at + n - kPiClose.size() : r.t_.size() + 1 + r.out_.pis.size(), {}};
    r.take_text(data, pi.data);
    r.out_.pis.push_back(std::move(pi));
  }

  void take_text(std::string_view s, std::string& into) {
    taken_ += s.size();
    if (taken_ > text_limit_) return fail(kTooMuchText);
    into.append(s);
  }

  void start(const XML_Char* qname, const XML_Char** atts) {
    if (out_.error || out_.finding) return;
    const std::size_t at = event_at(), n = event_bytes();
    const std::string_view raw = t_.substr(at, n);
    const bool in_file = raw.starts_with("<");
    const bool empty_tag = in_file && raw.ends_with("/>");
    if (in_file && raw.find('&') != npos) {
      std::vector<std::string> refs;
      collect_references(raw, refs);
      for (const std::string& ref : refs)
        if (!declared(ref)) return fail(kUndeclaredEntity);
    }
    if (!empty_tag && stack_.size() >= kMaxSvgNesting) return fail(kTooDeep);

    const std::size_t mark = scope_.mark();
    for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
      const std::string_view attr = a[0];
      if (attr == "xmlns") scope_.declare({}, classify(a[1]));
      if (attr.starts_with("xmlns:")) scope_.declare(std::string(attr.substr(6)), classify(a[1]));
    }
    const std::string_view name = qname;
    const std::size_t colon = name.find(':');
    const std::string prefix(colon == npos ? std::string_view{} : name.substr(0, colon));
    const std::string_view local = colon == npos ? name : name.substr(colon + 1);
    const Namespace ns = scope_.lookup(prefix);
    // Unprefixed, svg and metadata go by their names, as stores have always been placed.
    auto svg_element = [&](std::string_view want) { return local == want && (prefix.empty() || ns == Namespace::Svg); };
    OpenElement e{mark, svg_element("svg"), svg_element("metadata"), npos};
    if (strict() && stack_.empty() && !e.svg) return fail(kRootNotSvg);
    if (!stack_.empty() && stack_.back().manifest != npos) out_.manifests[stack_.back().manifest].holds_elements = true;
    // Written c2pa:manifest, it is the manifest element whatever the prefix is bound to, as it always was.
    if (name == kElementName || (local == "manifest" && ns == Namespace::C2pa)) {
      if (strict() && !judge_placement(name == kElementName, at)) {
        XML_StopParser(parser_, XML_FALSE);
        return;
      }
      if (out_.manifests.size() >= kMaxSvgManifestElements) return fail(kTooManyElements);
      e.manifest = out_.manifests.size();
      ManifestElement m;
      m.start = at;
      m.content_start = at + n;
      m.in_file = in_file;
      m.text_from = out_.text.size();
      out_.manifests.push_back(m);
      ++open_manifests_;
    }
    stack_.push_back(e);
  }

  // Strict: false, with the finding, when this manifest element is misplaced.
  bool judge_placement(bool literal, std::size_t at) {
    // Extraction would take another carrier: an earlier text, an earlier element, or one found by text search.
    const bool selected =
        out_.manifests.empty() && (literal ? placement_->first_literal == at : !placement_->literal_selected);
    if (!selected) {
      out_.finding = kNotElement;
    } else if (stack_.size() != 2 || !stack_[0].svg || !stack_[1].metadata) {
      out_.finding = kNotInMetadata;
    } else {
      out_.accepted = true;
    }
    return !out_.finding;
  }

  void end() {
    if (out_.error || out_.finding || stack_.empty()) return;
    const OpenElement e = stack_.back();
    stack_.pop_back();
    scope_.pop_to(e.scope_mark);
    if (e.manifest == npos) return;
    --open_manifests_;
    ManifestElement& m = out_.manifests[e.manifest];
    m.text_to = out_.text.size();
    const std::size_t at = event_at(), n = event_bytes();
    if (n == 0 && m.in_file) return;  // an empty-element tag: no content
    m.content_end = at;
    m.end = at + n;
  }

  std::string_view t_;
  std::optional<Placement> placement_;
  XML_Parser parser_ = nullptr;
  MarkupReading out_;
  std::vector<OpenElement> stack_;
  NamespaceScope scope_;
  std::size_t open_manifests_ = 0;
  std::uint64_t taken_ = 0, text_limit_ = 0;
  bool in_doctype_ = false;
  std::unordered_map<std::string, std::vector<std::string>> entities_;  // internal ones, with their references
  std::vector<std::string> default_refs_;
};

struct Carrier {
  bool element = false;
  std::size_t start = 0;  // the "<" of the marker
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;  // past the closing text
};

// The first "<c2pa:manifest" of the text from `from` with a ">" and a closing tag after it.
std::optional<Carrier> literal_element(std::string_view t, std::size_t from = 0) {
  const std::size_t open = t.find(kElementOpen, from);
  if (open == npos) return std::nullopt;
  const std::size_t gt = t.find('>', open + kElementOpen.size());
  if (gt == npos) return std::nullopt;
  const std::size_t close = t.find(kElementClose, gt + 1);
  if (close == npos) return std::nullopt;
  return Carrier{true, open, gt + 1, close, close + kElementClose.size()};
}

MarkupReading read_markup(std::string_view t) { return XmlReading(t, std::nullopt).run(); }

// The text XML yields for the element is the text of the file between its tags, line ends aside: no
// reference, section, comment or element stands in it, so an exclusion over the element covers the store.
bool verbatim(std::string_view raw, std::string_view yielded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
    if (j >= yielded.size()) return false;
    if (raw[i] == '\r') {
      if (yielded[j] != '\n') return false;
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (raw[i] != yielded[j]) {
      return false;
    }
  }
  return j == yielded.size();
}

std::string_view yielded_text(const MarkupReading& markup, const ManifestElement& m) {
  const std::size_t to = std::min(m.text_to, markup.text.size());
  return std::string_view(markup.text).substr(std::min(m.text_from, to), to - std::min(m.text_from, to));
}

// The searches move forward only, so each keeps its last hit: however many openings the DOCTYPE holds,
// the text is passed over once.
class ForwardSearch {
 public:
  explicit ForwardSearch(std::string_view what) : what_(what) {}
  std::size_t from(std::string_view text, std::size_t at) {
    if (!done_ || (hit_ != npos && hit_ < at)) hit_ = text.find(what_, at), done_ = true;
    return hit_;
  }

 private:
  std::string_view what_;
  std::size_t hit_ = npos;
  bool done_ = false;
};

// An entity's replacement text reaches the document only where it is referred to: a carrier written in
// the DOCTYPE is the document's when XML yields an element of its very text there.
std::optional<Carrier> literal_in_document(std::string_view t, const MarkupReading& markup) {
  ForwardSearch gt(">"), close(kElementClose);
  std::optional<std::unordered_set<std::string_view>> yielded;
  for (std::size_t open = t.find(kElementOpen); open != npos && open < markup.subset_end;
       open = t.find(kElementOpen, open + 1)) {
    const std::size_t g = gt.from(t, open + kElementOpen.size());
    if (g == npos) return std::nullopt;
    const std::size_t c = close.from(t, g + 1);
    if (c == npos) return std::nullopt;
    if (!yielded) {
      yielded.emplace();
      for (const ManifestElement& m : markup.manifests)
        if (!m.in_file && m.content_end != npos && !m.holds_elements) yielded->insert(yielded_text(markup, m));
    }
    if (yielded->contains(t.substr(g + 1, c - g - 1)))
      return Carrier{true, open, g + 1, c, c + kElementClose.size()};
  }
  return literal_element(t, markup.subset_end);
}

// The first "<?c2pa-manifest " that is not written in an entity the document leaves unreferenced.
std::size_t pi_in_document(std::string_view t, const MarkupReading& markup) {
  ForwardSearch close(kPiClose);
  std::optional<std::unordered_set<std::size_t>> read;  // where the processing instructions XML yields end
  for (std::size_t pi = t.find(kPiOpen); pi != npos; pi = t.find(kPiOpen, pi + 1)) {
    if (pi >= markup.subset_end) return pi;
    const std::size_t end = close.from(t, pi + kPiOpen.size());
    if (end == npos) return t.find(kPiOpen, markup.subset_end);
    if (!read) {
      read.emplace();
      for (const PiReading& r : markup.pis) read->insert(r.end);
    }
    if (read->contains(end)) return pi;
  }
  return npos;
}

// The carrier the extractor picks: the c2pa:manifest element a text search finds, as stores have always
// been read; else the first complete manifest element under any prefix, when its store is written out in
// the file; else the PI.
Result<std::optional<Carrier>, FormatError> find_carrier(std::string_view t, const MarkupReading& markup) {
  using Out = std::optional<Carrier>;
  // A document the parser cannot read through fails even when a text search finds a store: an element it
  // could not see might be a second one.
  if (markup.error) return make_err(*markup.error);
  if (auto literal = literal_in_document(t, markup)) return Out{*literal};
  for (const ManifestElement& m : markup.manifests) {
    if (m.content_end == npos) continue;
    if (!m.in_file || m.holds_elements ||
        !verbatim(t.substr(m.content_start, m.content_end - m.content_start), yielded_text(markup, m)))
      return make_err(invalid(kNotVerbatim));
    return Out{Carrier{true, m.start, m.content_start, m.content_end, m.end}};
  }
  const std::size_t pi = pi_in_document(t, markup);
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
// as earlier readers took them) and those XML yields (manifest elements under any prefix, with their text as
// XML gives it, entities, references and sections included, and processing instructions). Readings that end
// at one place in the file are one carrier. What the parser read before an error counts as well; extraction
// fails on that error.
std::size_t count_from(std::string_view t, const MarkupReading& markup) {
  std::vector<CarrierReading> readings;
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
    readings.push_back({close, t.substr(gt + 1, close - gt - 1), false});
    open = close;
  }
  for (std::size_t pi = t.find(kPiOpen); pi != npos; pi = t.find(kPiOpen, pi + 1)) {
    const std::size_t end = t.find(kPiClose, pi + kPiOpen.size());
    if (end == npos) break;
    readings.push_back({end, t.substr(pi + kPiOpen.size(), end - pi - kPiOpen.size()), false});
    pi = end;
  }
  // Elements an entity holds have no place in the file: each is a carrier of its own, but for the first one
  // whose text the text search found, word for word, in an entity of the DOCTYPE: that is where it lies.
  std::vector<bool> in_subset(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) in_subset[i] = readings[i].end < markup.subset_end;
  std::size_t apart = t.size() + 1 + markup.pis.size();
  for (const ManifestElement& m : markup.manifests) {
    const bool closed = m.content_end != npos;
    if (!closed && !m.unclosed) continue;
    std::size_t key = m.in_file && closed ? m.content_end : npos;
    if (key == npos && closed && !m.holds_elements) {
      const std::string_view text = yielded_text(markup, m);
      for (std::size_t i = 0; i < in_subset.size() && key == npos; ++i)
        if (in_subset[i] && readings[i].text == text) {
          in_subset[i] = false;
          key = readings[i].end;
        }
    }
    readings.push_back({key == npos ? apart++ : key, yielded_text(markup, m), m.holds_elements});
  }
  // What the text search found in an entity that nothing refers to never reaches the document.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < readings.size(); ++i)
    if (i >= in_subset.size() || !in_subset[i]) readings[kept++] = readings[i];
  readings.resize(kept);
  for (const PiReading& pi : markup.pis) readings.push_back({pi.end, pi.data, false});
  return count_stores_in_readings(std::move(readings), decode_content);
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

// What a data-hash exclusion may cover of the carrier alone: the manifest element without the metadata
// tags around it, or only the text between its tags.
Result<std::vector<CarrierRange>, FormatError> contents_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  std::optional<MarkupReading> own;
  QM_TRY_ASSIGN(auto carrier, find_carrier(t, reading_in(t, state, own)));
  std::vector<CarrierRange> out;
  if (!carrier || !carrier->element) return out;
  out.push_back({carrier->start, carrier->end - carrier->start});
  out.push_back({carrier->content_start, carrier->content_end - carrier->content_start});
  return out;
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  if (!is_valid_utf8(asset)) return 0;
  const std::string_view t = as_text(asset);
  std::optional<MarkupReading> own;
  return count_from(t, reading_in(t, state, own));
}

}  // namespace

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
  // The carrier is judged where the extractor finds it, never in an entity the document leaves unreferenced.
  const MarkupReading markup = read_markup(t);
  const auto literal = literal_in_document(t, markup);
  std::size_t first = t.find(kElementOpen, markup.subset_end);
  if (literal && literal->start < markup.subset_end) first = literal->start;
  const MarkupReading scan = XmlReading(t, Placement{first, literal.has_value()}).run();
  if (scan.finding) return Out{scan.finding};
  if (scan.error) return make_err(*scan.error);
  if (scan.accepted) return Out{};
  if (first != npos || pi_in_document(t, markup) != npos || !scan.pis.empty()) return Out{kNotRootMetadata};
  return Out{};
}

// ---- the Svg descriptor ----

namespace {

// The whole text is the packet.
void svg_xmp_packets(Bytes asset, XmpPackets& packets) { packets.offer(asset); }

constexpr ContainerMime kSvgMimes[] = {
    {"image/svg+xml", AssetFormat::Svg, "SVG"},
};

}  // namespace

constinit const ContainerDescriptor kSvgContainer{
    .kind = AssetKind::Svg,
    .name = "Svg",
    .mimes = kSvgMimes,
    .xmp_packets = svg_xmp_packets,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .placement = placement_with<svg_check_carrier>,
    .carrier_contents = contents_in_state,
    .open_state = open_svg_state,
};

}  // namespace quillmar::formats
