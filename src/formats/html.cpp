// The script and link elements that carry a manifest in HTML, found by HTML's own rules for tags: names
// without regard to case, values double-quoted, single-quoted or bare, attributes in any order and spacing.
#include "formats/text.hpp"
#include "formats/container.hpp"

#include "cbor/utf8.hpp"
#include "common/base64.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kC2paType = "application/c2pa";
constexpr std::string_view kManifestRel = "c2pa-manifest";

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the tag whose name starts at `at` (past "<" or "</") as the HTML tokenizer does, handing each
// attribute to `visit` as (name, value). Past the tag's ">", or npos when the text ends inside the tag.
template <typename F>
std::size_t read_tag(std::string_view s, std::size_t at, std::string_view& name, F&& visit) {
  auto skip_space = [&](std::size_t& i) {
    while (i < s.size() && html_space(s[i])) ++i;
  };
  std::size_t i = at;
  while (i < s.size() && !html_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  name = s.substr(at, i - at);
  for (;;) {
    while (i < s.size() && (html_space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return npos;
    if (s[i] == '>') return i + 1;
    const std::size_t attr_start = i++;  // a leading "=" belongs to the name
    while (i < s.size() && !html_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    const std::string_view attr = s.substr(attr_start, i - attr_start);
    skip_space(i);
    std::string_view value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      skip_space(i);
      if (i >= s.size()) return npos;
      if (s[i] == '"' || s[i] == '\'') {
        const std::size_t close = s.find(s[i], i + 1);
        if (close == npos) return npos;
        value = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        const std::size_t from = i;
        while (i < s.size() && !html_space(s[i]) && s[i] != '>') ++i;
        value = s.substr(from, i - from);
      }
    }
    visit(attr, value);
  }
}

// A script of type application/c2pa, or a link to a c2pa-manifest.
struct HtmlElement {
  bool script = false;
  std::size_t start = 0;          // its "<"
  std::size_t content_start = 0;  // script: past its start tag
  std::size_t content_end = 0;    // script: its end tag's "<", or the end of the text
  std::size_t end = 0;            // past the end tag's ">" (a link: past its tag)
  bool closed = true;             // script: an end tag ends it, not the end of the text
  std::optional<std::string_view> href;
};

// The script's content runs to the first end tag named script (HTML's script data); without one, to the end.
void end_script(std::string_view s, HtmlElement& e) {
  constexpr std::string_view kName = "script";
  for (std::size_t i = e.content_start;; i += 2) {
    i = s.find("</", i);
    if (i == npos) break;
    const std::size_t after = i + 2 + kName.size();
    if (after >= s.size() || !ascii_iequals(s.substr(i + 2, kName.size()), kName)) continue;
    if (!html_space(s[after]) && s[after] != '/' && s[after] != '>') continue;
    std::string_view name;
    e.content_end = i;
    e.end = read_tag(s, i + 2, name, [](std::string_view, std::string_view) {});
    e.closed = e.end != npos;
    if (!e.closed) e.end = s.size();
    return;
  }
  e.content_end = e.end = s.size();
  e.closed = false;
}

// The carrier elements in text order. Every "<" outside a tag is read, inside comments and other scripts too,
// as a text search would; the first script that no end tag closes holds the rest of the text.
std::vector<HtmlElement> html_elements(std::string_view s) {
  std::vector<HtmlElement> out;
  for (std::size_t pos = 0;;) {
    const std::size_t lt = s.find('<', pos);
    if (lt == npos || lt + 1 >= s.size()) break;
    pos = lt + 1;
    if (!ascii_alpha(s[lt + 1])) continue;
    std::string_view name;
    std::optional<std::string_view> type, rel, href;
    const std::size_t end = read_tag(s, lt + 1, name, [&](std::string_view attr, std::string_view value) {
      // The first of a name holds, as in HTML.
      if (!type && ascii_iequals(attr, "type")) type = value;
      if (!rel && ascii_iequals(attr, "rel")) rel = value;
      if (!href && ascii_iequals(attr, "href")) href = value;
    });
    if (end == npos) break;
    pos = end;
    if (ascii_iequals(name, "script") && type && ascii_iequals(*type, kC2paType)) {
      HtmlElement e{true, lt, end, end, end, true, std::nullopt};
      end_script(s, e);
      out.push_back(e);
      if (!e.closed) break;
      pos = e.end;
    } else if (ascii_iequals(name, "link") && rel && ascii_iequals(*rel, kManifestRel)) {
      out.push_back({false, lt, end, end, end, true, href});
    }
  }
  return out;
}

// The script contents a plain text search finds: each "<script" whose text up to the next ">" holds
// type="application/c2pa", up to the next "</script>". Earlier readers took stores this way.
void literal_script_contents(std::string_view html, std::vector<ContentSpan>& out) {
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
    out.push_back({gt + 1, close});
    p = close + kClose.size();
  }
}

std::optional<std::vector<std::uint8_t>> decode_script(std::string_view content) {
  return base64::decode(trim_unicode_whitespace(content));
}

HtmlCarrier carrier_of(std::string_view html, std::vector<HtmlElement> elements) {
  // A script that nothing closes carries nothing a page shows as its manifest.
  std::erase_if(elements, [](const HtmlElement& e) { return !e.closed; });
  HtmlCarrier out;
  if (elements.empty()) return out;
  if (elements.size() >= 2) {
    out.kind = HtmlCarrierKind::MultipleCarriers;
    return out;
  }
  const HtmlElement& e = elements.front();
  if (e.script) {
    out.kind = HtmlCarrierKind::Script;
    out.manifest = decode_script(html.substr(e.content_start, e.content_end - e.content_start));
    return out;
  }
  out.kind = HtmlCarrierKind::Link;
  if (e.href) out.href = std::string(*e.href);
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> span_of(const std::vector<HtmlElement>& elements) {
  for (const HtmlElement& e : elements)
    if (e.script && e.closed) return std::pair<std::uint64_t, std::uint64_t>{e.start, e.end - e.start};
  return std::nullopt;
}

std::size_t count_of(std::string_view html, const std::vector<HtmlElement>& elements) {
  std::vector<ContentSpan> contents;
  for (const HtmlElement& e : elements)
    if (e.script) contents.push_back({e.content_start, e.content_end});
  literal_script_contents(html, contents);
  return count_stores_in_contents(html, std::move(contents), decode_script);
}

// Extraction, the carrier range and the store count of one verification read the elements once.
class HtmlState final : public AssetState {
 public:
  explicit HtmlState(Bytes asset) : asset_(asset) {}

  // The elements of `html`, kept when it is the state's own bytes.
  const std::vector<HtmlElement>& elements(std::string_view html, std::optional<std::vector<HtmlElement>>& own) const {
    const bool mine = html.data() == as_text(asset_).data() && html.size() == asset_.size();
    std::optional<std::vector<HtmlElement>>& slot = mine ? kept_ : own;
    if (!slot) slot.emplace(html_elements(html));
    return *slot;
  }

 private:
  Bytes asset_;
  mutable std::optional<std::vector<HtmlElement>> kept_;
};

const std::vector<HtmlElement>& elements_in(std::string_view html, const AssetState* state,
                                            std::optional<std::vector<HtmlElement>>& own) {
  if (const auto* h = dynamic_cast<const HtmlState*>(state)) return h->elements(html, own);
  own.emplace(html_elements(html));
  return *own;
}

}  // namespace

HtmlCarrier find_html_manifest_carriers(std::string_view html) { return carrier_of(html, html_elements(html)); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> html_script_span(std::string_view html) {
  return span_of(html_elements(html));
}

std::size_t html_count_stores(std::string_view html) { return count_of(html, html_elements(html)); }

// ---- the TextHtml descriptor ----

namespace {

Result<std::string_view, FormatError> html_text(Bytes asset) {
  if (!cbor::utf8_valid(asset)) return make_err(FormatError::invalid_asset(AssetFormat::TextHtml, kTextNotUtf8));
  return as_text(asset);
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_in_state(AssetFormat, Bytes asset,
                                                                               const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<std::vector<HtmlElement>> own;
  HtmlCarrier carrier = carrier_of(html, elements_in(html, state, own));
  if (carrier.kind != HtmlCarrierKind::Script) return std::optional<std::vector<std::uint8_t>>{};
  return std::move(carrier.manifest);
}

Result<std::vector<CarrierRange>, FormatError> carriers_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  QM_TRY_ASSIGN(std::string_view html, html_text(asset));
  std::optional<std::vector<HtmlElement>> own;
  std::vector<CarrierRange> out;
  if (auto span = span_of(elements_in(html, state, own))) out.push_back({span->first, span->second});
  return out;
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  if (!cbor::utf8_valid(asset)) return 0;
  const std::string_view html = as_text(asset);
  std::optional<std::vector<HtmlElement>> own;
  return count_of(html, elements_in(html, state, own));
}

std::unique_ptr<AssetState> open_html_state(Bytes asset) { return std::make_unique<HtmlState>(asset); }

constexpr ContainerMime kTextHtmlMimes[] = {
    {"text/html", AssetFormat::TextHtml, in_scope(kScopeOnly24, 27)},
};
constexpr ContainerExtension kTextHtmlExtensions[] = {
    {"html", "text/html", 63},
    {"htm", "text/html", 64},
};

}  // namespace

constinit const ContainerDescriptor kTextHtmlContainer{
    .kind = AssetKind::TextHtml,
    .name = "TextHtml",
    .mimes = kTextHtmlMimes,
    .extensions = kTextHtmlExtensions,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .open_state = open_html_state,
    .text_embedding = true,
};

}  // namespace quillmar::formats
