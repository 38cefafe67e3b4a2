// The script and link elements that carry a manifest in HTML, as an HTML parser builds them (gumbo, which
// tokenizes and builds the tree by the WHATWG rules and keeps each element's place in the source).
#include "formats/text.hpp"
#include "formats/container.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>

#include "cbor/utf8.hpp"
#include "common/base64.hpp"
#include "formats/html_work.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kC2paType = "application/c2pa";
constexpr std::string_view kManifestRel = "c2pa-manifest";

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_html_space(std::string_view s) {
  while (!s.empty() && html_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && html_space(s.back())) s.remove_suffix(1);
  return s;
}

// A script of type application/c2pa, or a link to a c2pa-manifest.
struct HtmlElement {
  bool script = false;
  std::size_t start = 0;          // its "<"
  std::size_t content_start = 0;  // script: past its start tag
  std::size_t content_end = 0;    // script: its end tag's "<", or the end of the text
  std::size_t end = 0;            // past the end tag's ">" (a link: past its tag)
  bool closed = true;             // script: an end tag ends it, not the end of the text
  bool holds_elements = false;    // script: the tree puts elements in it (foreign content)
  std::size_t text_from = 0, text_to = 0;  // script: its text, in HtmlReading::text
  std::optional<std::string> href;
};

struct HtmlReading {
  std::vector<HtmlElement> elements;  // in tree order, which is text order
  std::string text;                   // the text of the carrier scripts, as the tree holds it
  std::optional<FormatError> error;
};

// Gumbo allocates from this arena, which frees everything at once: the tree is never walked to free it.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      std::free(blocks_);
      blocks_ = next;
    }
  }

  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void release(void*, void*) {}

 private:
  struct alignas(std::max_align_t) Block {
    Block* next;
    std::size_t size, used;
  };
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kBlockBytes = 1U << 16;

  void* take(std::size_t size) {
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (blocks_ == nullptr || blocks_->size - blocks_->used < size) {
      const std::size_t room = std::max(size, kBlockBytes);
      void* raw = std::malloc(sizeof(Block) + room);
      if (raw == nullptr) std::abort();  // nothing can unwind through the parser
      auto* b = static_cast<Block*>(raw);
      b->next = blocks_;
      b->size = room;
      b->used = 0;
      blocks_ = b;
    }
    std::byte* base = reinterpret_cast<std::byte*>(blocks_ + 1);
    void* p = base + blocks_->used;
    blocks_->used += size;
    return p;
  }

  Block* blocks_ = nullptr;
};

std::optional<std::string_view> attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  if (a == nullptr || a->value == nullptr) return std::nullopt;
  return std::string_view(a->value);
}

bool is_carrier_script(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_SCRIPT) return false;
  auto type = attribute(e, "type");
  return type && ascii_iequals(trim_html_space(*type), kC2paType);
}

bool is_manifest_link(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_LINK) return false;
  auto rel = attribute(e, "rel");
  if (!rel) return false;
  // A token list: the relation is one of its tokens.
  for (std::size_t i = 0; i < rel->size();) {
    while (i < rel->size() && html_space((*rel)[i])) ++i;
    const std::size_t from = i;
    while (i < rel->size() && !html_space((*rel)[i])) ++i;
    if (i > from && ascii_iequals(rel->substr(from, i - from), kManifestRel)) return true;
  }
  return false;
}

// The element's place in the text, from the parser's offsets, each checked against the text.
bool place(std::string_view html, const GumboElement& e, HtmlElement& out) {
  const std::size_t n = html.size();
  const std::size_t start = e.start_pos.offset, tag = e.original_tag.length;
  if (tag == 0 || start > n || tag > n - start) return false;
  out.start = start;
  out.content_start = start + tag;
  const std::size_t end_at = e.end_pos.offset, end_tag = e.original_end_tag.length;
  if (end_tag > 0 && end_at >= out.content_start && end_at <= n && end_tag <= n - end_at) {
    out.content_end = end_at;
    out.end = end_at + end_tag;
    out.closed = true;
  } else {
    out.content_end = out.end = n;
    out.closed = false;
  }
  return true;
}

// A text that would make the tree builder work more than linearly in its size is refused before it is read.
bool markup_within_bound(std::string_view html) { return html_markup_work(html, html_work_budget(html.size())).within; }

// The carrier elements the tree holds, template contents and foreign content included, in tree order; the
// walk keeps its own stack, however deep the tree.
HtmlReading read_html(std::string_view html) {
  HtmlReading out;
  if (html.empty()) return out;
  if (!markup_within_bound(html)) {
    out.error = FormatError::invalid_asset(AssetFormat::TextHtml, kHtmlTooMuchMarkup);
    return out;
  }
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = &arena;
  options.max_errors = 0;
  const GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  if (parsed == nullptr || parsed->document == nullptr) return out;

  struct Frame {
    const GumboNode* node;
    unsigned int next = 0;
    std::size_t carrier = npos;  // the script it opened among the elements
  };
  std::vector<Frame> walk{{parsed->document, 0, npos}};
  // The carriers open in the walk, outermost first; those that hold an element are a prefix of them, so
  // marking stops at the first one marked already.
  std::vector<std::size_t> open_carriers;
  auto children = [](const GumboNode* n) -> const GumboVector* {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
    return nullptr;
  };
  while (!walk.empty()) {
    Frame& f = walk.back();
    const GumboVector* kids = children(f.node);
    if (kids == nullptr || f.next >= kids->length) {
      if (f.carrier != npos) {
        out.elements[f.carrier].text_to = out.text.size();
        open_carriers.pop_back();
      }
      walk.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
    if (child == nullptr) continue;
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        if (!open_carriers.empty() && child->v.text.text != nullptr) out.text.append(child->v.text.text);
        continue;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: break;
      default: continue;
    }
    const GumboElement& e = child->v.element;
    for (std::size_t k = open_carriers.size(); k-- > 0 && !out.elements[open_carriers[k]].holds_elements;)
      out.elements[open_carriers[k]].holds_elements = true;
    std::size_t carrier = npos;
    HtmlElement found;
    if (is_carrier_script(e) && place(html, e, found)) {
      found.script = true;
      found.text_from = found.text_to = out.text.size();
      carrier = out.elements.size();
      out.elements.push_back(std::move(found));
      open_carriers.push_back(carrier);
    } else if (is_manifest_link(e) && place(html, e, found)) {
      found.end = found.content_start;
      found.closed = true;
      if (auto href = attribute(e, "href")) found.href = std::string(*href);
      out.elements.push_back(std::move(found));
    }
    walk.push_back({child, 0, carrier});
  }
  return out;
}

// The script contents a plain text search finds: each "<script" whose text up to the next ">" holds
// type="application/c2pa", up to the next "</script>". Earlier readers took stores this way.
void literal_script_contents(std::string_view html, std::vector<CarrierReading>& out) {
  constexpr std::string_view kOpen = "<script", kType = "type=\"application/c2pa\"", kClose = "</script>";
  for (std::size_t p = 0;;) {
    const std::size_t open = html.find(kOpen, p);
    if (open == npos) break;
    const std::size_t gt = html.find('>', open + kOpen.size());
    if (gt == npos) break;
    p = gt + 1;
    if (html.substr(open, gt + 1 - open).find(kType) == npos) continue;
    const std::size_t close = html.find(kClose, gt + 1);
    // No later element closes either: searching again for each would cost the square of the text.
    if (close == npos) break;
    out.push_back({close, html.substr(gt + 1, close - gt - 1), false});
    p = close + kClose.size();
  }
}

std::optional<std::vector<std::uint8_t>> decode_script(std::string_view content) {
  return base64::decode(trim_unicode_whitespace(content));
}

std::string_view text_of(const HtmlReading& r, const HtmlElement& e) {
  const std::size_t to = std::min(e.text_to, r.text.size()), from = std::min(e.text_from, to);
  return std::string_view(r.text).substr(from, to - from);
}

Result<HtmlCarrier, FormatError> carrier_of(const HtmlReading& r) {
  if (r.error) return make_err(*r.error);
  HtmlCarrier out;
  // A script that nothing closes carries nothing a page shows as its manifest.
  const HtmlElement* only = nullptr;
  std::size_t k = 0;
  for (const HtmlElement& e : r.elements)
    if (e.closed && k++ == 0) only = &e;
  if (k == 0) return out;
  if (k >= 2) {
    out.kind = HtmlCarrierKind::MultipleCarriers;
    return out;
  }
  if (only->script) {
    if (only->holds_elements)
      return make_err(FormatError::invalid_asset(AssetFormat::TextHtml, kHtmlScriptHoldsElements));
    out.kind = HtmlCarrierKind::Script;
    out.manifest = decode_script(text_of(r, *only));
    return out;
  }
  out.kind = HtmlCarrierKind::Link;
  out.href = only->href;
  return out;
}

Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, FormatError> span_of(const HtmlReading& r) {
  using Out = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  if (r.error) return make_err(*r.error);
  for (const HtmlElement& e : r.elements)
    if (e.script && e.closed) return Out{std::pair<std::uint64_t, std::uint64_t>{e.start, e.end - e.start}};
  return Out{};
}

// The scripts the tree holds, closed or running to the end of the text (a script that holds elements counts
// as a store that cannot be read), and those a plain text search for the type finds. Beside a store, each
// manifest link is a carrier of its own: a page that names a remote store and embeds one holds two. What
// the tree holds goes uncounted when the text is refused; extraction fails then.
std::size_t count_of(std::string_view html, const HtmlReading& r) {
  std::vector<CarrierReading> readings;
  std::size_t links = 0;
  for (const HtmlElement& e : r.elements) {
    if (e.script)
      readings.push_back({e.content_end, text_of(r, e), e.holds_elements});
    else
      ++links;
  }
  literal_script_contents(html, readings);
  const std::size_t scripts = count_stores_in_readings(std::move(readings), decode_script);
  return scripts == 0 ? 0 : scripts + links;
}

// Extraction, the carrier range and the store count of one verification read the tree once.
class HtmlState final : public AssetState {
 public:
  explicit HtmlState(Bytes asset) : asset_(asset) {}

  // The reading of `html`, kept when it is the state's own bytes.
  const HtmlReading& reading(std::string_view html, std::optional<HtmlReading>& own) const {
    const bool mine = html.data() == as_text(asset_).data() && html.size() == asset_.size();
    std::optional<HtmlReading>& slot = mine ? kept_ : own;
    if (!slot) slot.emplace(read_html(html));
    return *slot;
  }

 private:
  Bytes asset_;
  mutable std::optional<HtmlReading> kept_;
};

const HtmlReading& reading_in(std::string_view html, const AssetState* state, std::optional<HtmlReading>& own) {
  if (const auto* h = dynamic_cast<const HtmlState*>(state)) return h->reading(html, own);
  own.emplace(read_html(html));
  return *own;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_from(const HtmlReading& r) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(HtmlCarrier carrier, carrier_of(r));
  if (carrier.kind != HtmlCarrierKind::Script) return Out{};
  return std::move(carrier.manifest);
}

Result<std::vector<CarrierRange>, FormatError> ranges_from(const HtmlReading& r) {
  QM_TRY_ASSIGN(auto span, span_of(r));
  std::vector<CarrierRange> out;
  if (span) out.push_back({span->first, span->second});
  return out;
}

}  // namespace

HtmlCarrier find_html_manifest_carriers(std::string_view html) {
  auto carrier = carrier_of(read_html(html));
  return carrier ? std::move(carrier).value() : HtmlCarrier{};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> html_script_span(std::string_view html) {
  auto span = span_of(read_html(html));
  return span ? span.value() : std::nullopt;
}

std::size_t html_count_stores(std::string_view html) { return count_of(html, read_html(html)); }

Result<std::optional<std::vector<std::uint8_t>>, FormatError> html_extract_manifest(std::string_view html) {
  return extract_from(read_html(html));
}

Result<std::vector<CarrierRange>, FormatError> html_carrier_ranges(std::string_view html) {
  return ranges_from(read_html(html));
}

// ---- the TextHtml descriptor ----

namespace {

Result<std::string_view, FormatError> html_text(Bytes asset) {
  if (!cbor::utf8_valid(asset)) return make_err(FormatError::invalid_asset(AssetFormat::TextHtml, kTextNotUtf8));
  return as_text(asset);
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_in_state(AssetFormat, Bytes asset,
                                                                               const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<HtmlReading> own;
  return extract_from(reading_in(html, state, own));
}

Result<std::vector<CarrierRange>, FormatError> carriers_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<HtmlReading> own;
  return ranges_from(reading_in(html, state, own));
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  if (!cbor::utf8_valid(asset)) return 0;
  const std::string_view html = as_text(asset);
  std::optional<HtmlReading> own;
  return count_of(html, reading_in(html, state, own));
}

std::unique_ptr<AssetState> open_html_state(Bytes asset) { return std::make_unique<HtmlState>(asset); }

// A page whose one carrier is a manifest link keeps its store at the link's address, when that is one a
// fetch can reach.
Result<std::optional<RemoteManifestRef>, FormatError> html_remote(AssetFormat, Bytes asset,
                                                                  const AssetState* state) {
  using Out = std::optional<RemoteManifestRef>;
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<HtmlReading> own;
  QM_TRY_ASSIGN(HtmlCarrier carrier, carrier_of(reading_in(html, state, own)));
  if (carrier.kind != HtmlCarrierKind::Link || !carrier.href) return Out{};
  const std::string_view href = trim_html_space(*carrier.href);
  auto scheme = [&](std::string_view s) {
    return href.size() > s.size() && ascii_iequals(href.substr(0, s.size()), s);
  };
  if (!scheme("http://") && !scheme("https://")) return Out{};
  return Out{RemoteManifestRef{std::string(href), kDeclaredInHtmlLink}};
}

constexpr ContainerMime kTextHtmlMimes[] = {
    {"text/html", AssetFormat::TextHtml},
};

}  // namespace

constinit const ContainerDescriptor kTextHtmlContainer{
    .kind = AssetKind::TextHtml,
    .name = "TextHtml",
    .mimes = kTextHtmlMimes,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .remote = html_remote,
    .open_state = open_html_state,
    .text_embedding = true,
};

}  // namespace quillmar::formats
