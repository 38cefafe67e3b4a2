#include "formats/svg.hpp"
#include "formats/container.hpp"

#include <string>

#include "common/base64.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kElementOpen = "<c2pa:manifest";
constexpr std::string_view kElementClose = "</c2pa:manifest>";
constexpr std::string_view kPiOpen = "<?c2pa-manifest ";
constexpr std::string_view kPiClose = "?>";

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
constexpr std::string_view kNotElement = "SVG extractor-selected manifest carrier is not an XML element";
constexpr std::string_view kNotInMetadata = "SVG c2pa:manifest is not in root svg metadata";
constexpr std::string_view kNotRootMetadata = "SVG manifest carrier is not a c2pa:manifest element in root metadata";

constexpr std::size_t npos = std::string_view::npos;

FormatError invalid(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Svg, msg); }

Result<std::string_view, FormatError> text_of(Bytes asset) {
  if (!is_valid_utf8(asset)) return make_err(invalid(kNotUtf8));
  return as_text(asset);
}

struct Carrier {
  bool element = false;
  std::size_t start = 0;          // the "<" of the marker
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;            // past the closing text
};

// The carrier the extractor picks: a complete element, else the PI.
Result<std::optional<Carrier>, FormatError> find_carrier(std::string_view t) {
  using Out = std::optional<Carrier>;
  const std::size_t open = t.find(kElementOpen);
  if (open != npos) {
    const std::size_t gt = t.find('>', open + kElementOpen.size());
    if (gt != npos) {
      const std::size_t close = t.find(kElementClose, gt + 1);
      if (close != npos) return Out{Carrier{true, open, gt + 1, close, close + kElementClose.size()}};
    }
  }
  const std::size_t pi = t.find(kPiOpen);
  if (pi == npos) return Out{};
  const std::size_t end = t.find(kPiClose, pi + kPiOpen.size());
  if (end == npos) return make_err(invalid(kUnterminatedPi));
  return Out{Carrier{false, pi, pi + kPiOpen.size(), end, end + kPiClose.size()}};
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':';
}

}  // namespace

std::optional<std::size_t> svg_find_tag_end(std::string_view t, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::nullopt;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> svg_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  QM_TRY_ASSIGN(auto carrier, find_carrier(t));
  if (!carrier) return Out{};
  const std::string_view content =
      trim_unicode_whitespace(t.substr(carrier->content_start, carrier->content_end - carrier->content_start));
  auto decoded = base64::decode_lenient(as_bytes(content));
  if (!decoded) return make_err(invalid(carrier->element ? kBadElementBase64 : kBadPiBase64));
  return Out{std::move(*decoded)};
}

std::size_t svg_count_stores(Bytes asset) {
  if (!is_valid_utf8(asset)) return 0;
  const std::string_view t = as_text(asset);
  std::size_t n = 0;
  auto count = [&](std::size_t from, std::size_t to) {
    auto decoded = base64::decode_lenient(as_bytes(trim_unicode_whitespace(t.substr(from, to - from))));
    if (decoded && holds_manifest_store(*decoded)) ++n;
  };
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
    count(gt + 1, close);
    open = close;
  }
  for (std::size_t pi = t.find(kPiOpen); pi != npos; pi = t.find(kPiOpen, pi + 1)) {
    const std::size_t end = t.find(kPiClose, pi + kPiOpen.size());
    if (end == npos) break;
    count(pi + kPiOpen.size(), end);
    pi = end;
  }
  return n;
}

Result<std::vector<CarrierRange>, FormatError> svg_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  QM_TRY_ASSIGN(auto carrier, find_carrier(t));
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

Result<std::optional<std::string_view>, FormatError> svg_check_carrier(Bytes asset) {
  using Out = std::optional<std::string_view>;
  QM_TRY_ASSIGN(std::string_view t, text_of(asset));
  const std::size_t first_element = t.find(kElementOpen);
  std::vector<std::string_view> stack;
  bool accepted = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = t.find('<', pos);
    if (lt == npos) break;
    const std::string_view rest = t.substr(lt);
    if (rest.starts_with("<!--")) {
      const std::size_t end = t.find("-->", lt + 4);
      if (end == npos) return make_err(invalid(kUnterminatedComment));
      pos = end + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      const std::size_t end = t.find("?>", lt + 2);
      if (end == npos) return make_err(invalid(kUnterminatedAnyPi));
      pos = end + 2;
      continue;
    }
    if (rest.starts_with("<!")) {
      auto end = svg_find_tag_end(t, lt + 2);
      if (!end) return make_err(invalid(kUnterminatedDecl));
      pos = *end;
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    const std::size_t name_start = lt + (closing ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < t.size() && name_char(t[name_end])) ++name_end;
    const std::string_view name = t.substr(name_start, name_end - name_start);
    if (name.empty()) return make_err(invalid(kEmptyName));
    auto tag_end = svg_find_tag_end(t, name_end);
    if (!tag_end) return make_err(invalid(kUnterminatedElement));
    pos = *tag_end;
    if (closing) {
      if (stack.empty() || stack.back() != name) return make_err(invalid(kBadNesting));
      stack.pop_back();
      continue;
    }
    if (stack.empty() && name != "svg") return make_err(invalid(kRootNotSvg));
    if (name == "c2pa:manifest") {
      if (first_element != lt) return Out{kNotElement};
      if (stack.size() != 2 || stack[0] != "svg" || stack[1] != "metadata") return Out{kNotInMetadata};
      accepted = true;
    }
    std::string_view inner = t.substr(lt, *tag_end - 1 - lt);
    while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t' || inner.back() == '\n' || inner.back() == '\r'))
      inner.remove_suffix(1);
    if (!inner.ends_with("/")) stack.push_back(name);
  }
  if (accepted) return Out{};
  if (t.find(kElementOpen) != npos || t.find(kPiOpen) != npos) return Out{kNotRootMetadata};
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
    .extract = extract_with<svg_extract_manifest>,
    .carriers = carriers_with<svg_carrier_ranges>,
    .stores = stores_with<svg_count_stores>,
    .placement = placement_with<svg_check_carrier>,
};

}  // namespace quillmar::formats
