/*
 * Checks that data-hash exclusions hide, within an SVG or HTML manifest carrier, just its fixed
 * markup and base64. carrier_markup_problem takes the carriers that the exclusions touch and has a
 * CarrierText read each one as SVG or HTML. A reading walks the carrier from the front and
 * collects the ranges it cannot account for as Loose pieces, shifted to asset offsets. It then
 * moves that list out, so one object serves one reading. The first piece that an exclusion covers
 * becomes the explanation.
 */
#include "bindings/text_carrier_markup.hpp"

#include <algorithm>
#include <string_view>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/bounded_text.hpp"

namespace quillmar::bindings {

namespace {

using formats::AssetKind;

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kC2paNamespace = "http://c2pa.org/manifest";

// Bytes of a carrier that are neither its fixed markup nor the store's base64, at their place in the asset.
struct Loose {
  std::uint64_t start = 0, end = 0;
  std::string what;
};

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One carrier's text, read from its first byte; every place is an offset in the asset.
class CarrierText {
 public:
  CarrierText(std::string_view text, std::uint64_t at, bool html) : t_(text), at_(at), html_(html) {}

  std::vector<Loose> read_svg() {
    constexpr std::string_view kMetadataOpen = "<metadata>", kMetadataClose = "</metadata>";
    constexpr std::string_view kPiOpen = "<?c2pa-manifest", kPiClose = "?>";
    std::string_view body = t_;
    std::size_t from = 0;
    if (body.starts_with(kPiOpen)) {
      // The target, the white space that ends it, and the data up to "?>".
      if (!body.ends_with(kPiClose)) return whole("markup the processing instruction does not end");
      base64_text(kPiOpen.size(), body.size() - kPiClose.size());
      return std::move(loose_);
    }
    if (body.starts_with(kMetadataOpen)) from = kMetadataOpen.size();
    std::size_t to = body.size();
    if (body.ends_with(kMetadataClose) && to - kMetadataClose.size() >= from) to -= kMetadataClose.size();
    // <NAME [xmlns[:P]="c2pa namespace"]> base64 </NAME>
    if (from >= to || body[from] != '<') return whole("markup that is not the manifest element's");
    std::size_t p = from + 1;
    const std::size_t name_start = p;
    while (p < to && !xml_space(body[p]) && body[p] != '>' && body[p] != '/') ++p;
    const std::string_view name = body.substr(name_start, p - name_start);
    const std::size_t colon = name.find(':');
    const std::string_view prefix = colon == npos ? std::string_view{} : name.substr(0, colon);
    // The declaration has to bind the prefix the element really uses: "c2pa:manifest" wants
    // "xmlns:c2pa", plain "manifest" wants "xmlns". The namespace bound to another prefix is
    // reported as an attribute.
    const std::string want = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    bool declared = false;
    p = xml_attributes(p, to, [&](std::string_view attr, std::string_view value, std::size_t s, std::size_t e) {
      if (!declared && attr == want && value == kC2paNamespace) {
        declared = true;
        return;
      }
      add(s, e, "an attribute " + quoted(attr) + " on the manifest element");
    });
    if (p == npos) return std::move(loose_);
    const std::string close = "</" + std::string(name);
    // Searching backwards leaves an earlier end tag inside the text range, where it fails the
    // base64 test. A match before p sits inside the start tag, for instance in an attribute value.
    const std::size_t end_tag = body.rfind(close, to);
    if (end_tag == npos || end_tag < p) return whole("markup that is not the manifest element's");
    base64_text(p, end_tag);
    std::size_t q = end_tag + close.size();
    q = spaces(q, to);
    if (q + 1 != to || body[q] != '>') add(q, to, "markup in the manifest element's end tag");
    return std::move(loose_);
  }

  std::vector<Loose> read_html() {
    constexpr std::string_view kScript = "script";
    // HTML tag names ignore case, so "<SCRIPT" passes too. What follows the six letters is left to
    // the attribute reader: the "x" of "<scriptx" comes out as an attribute.
    if (!t_.starts_with("<") || !ascii_iequals(t_.substr(1, kScript.size()), kScript))
      return whole("markup that is not the script element's");
    bool typed = false;
    auto start_tag = [&](std::string_view attr, std::size_t s, std::size_t e) {
      if (!typed && ascii_iequals(attr, "type")) {
        typed = true;  // the reader found the carrier by this attribute, the first of its name
        return;
      }
      add(s, e, "an attribute " + quoted(attr) + " on the script element's start tag");
    };
    const std::size_t p =
        html_attributes(1 + kScript.size(), t_.size(), start_tag, "on the script element's start tag");
    if (p == npos) return std::move(loose_);
    // The script's text ends at the first "</script" that a space, "/" or ">" follows.
    std::size_t end_tag = p;
    for (;; ++end_tag) {
      end_tag = t_.find("</", end_tag);
      if (end_tag == npos) return whole("markup that is not the script element's");
      // `after` is the place behind the name. In "</scripts>" it holds "s", so the search moves
      // on; in "</script>" it holds ">" and the loop stops. A "</" passed over stays in the text
      // range and fails there as base64.
      const std::size_t after = end_tag + 2 + kScript.size();
      if (after < t_.size() && ascii_iequals(t_.substr(end_tag + 2, kScript.size()), kScript) &&
          (html_space(t_[after]) || t_[after] == '/' || t_[after] == '>'))
        break;
    }
    base64_text(p, end_tag);
    auto end_tag_attribute = [&](std::string_view, std::size_t s, std::size_t e) {
      add(s, e, "an attribute on the script element's end tag");
    };
    const std::size_t q =
        html_attributes(end_tag + 2 + kScript.size(), t_.size(), end_tag_attribute, "in the script element's end tag");
    if (q != npos && q != t_.size()) add(q, t_.size(), "markup after the script element's end tag");
    return std::move(loose_);
  }

 private:
  static std::string quoted(std::string_view s) { return "\"" + bounded_quote(s) + "\""; }

  // Turns carrier offsets into asset offsets and widens an empty range to one byte, so that an
  // exclusion can still overlap it. With at_ = 100, a call with 20 and 20 records [120, 121).
  void add(std::size_t from, std::size_t to, std::string what) {
    loose_.push_back({at_ + from, at_ + std::max(to, from + 1), std::move(what)});
  }
  std::vector<Loose> whole(std::string what) {
    add(0, t_.size(), std::move(what));
    return std::move(loose_);
  }
  bool space(char c) const { return html_ ? html_space(c) : xml_space(c); }

  // Past the white space at `p`. Writers break lines and indent; any other white space could spell out
  // something of its own, so a run is at most a line end and then spaces or tabs, not both.
  std::size_t spaces(std::size_t p, std::size_t to) {
    const std::size_t from = p;
    while (p < to && space(t_[p])) ++p;
    // i walks the permitted shape while p is already past the run. "\n\t\t" is used up; in "\n \t"
    // i stops at the tab, and in "\n\n" at the second line end. A lone "\r" or a form feed is
    // reported from its first byte.
    std::size_t i = from;
    if (i + 1 < p && t_[i] == '\r' && t_[i + 1] == '\n')
      i += 2;
    else if (i < p && t_[i] == '\n')
      ++i;
    if (i < p && (t_[i] == ' ' || t_[i] == '\t'))
      for (const char indent = t_[i]; i < p && t_[i] == indent;) ++i;
    if (i < p) add(i, p, "white space that is not a line end and indentation");
    return p;
  }

  // [from, to) is the store's text: white space only around the canonical base64 of the store.
  void base64_text(std::size_t from, std::size_t to) {
    const std::size_t end = to;
    // Text that is all white space is used up here, so the trimming below finds from == to and no
    // byte is checked twice. The second spaces() call is made for what it records, not for its
    // result.
    from = spaces(from, to);
    while (to > from && space(t_[to - 1])) --to;
    spaces(to, end);
    const std::string_view text = t_.substr(from, to - from);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (space(text[i])) return add(from + i, from + i + 1, "white space inside the base64 text of the store");
    // Re-encoding catches spellings the encoder would not write. "QQ==" is the byte 0x41; "QR=="
    // has stray low bits, so it is loose whether the decoder refuses it or drops them.
    auto decoded = base64::decode(text);
    if (!decoded || base64::encode(*decoded) != text)
      add(from, to, "text that is not the canonical base64 of the store");
  }

  // XML attributes from `p` to the tag's ">" before `to`; the place past the ">", or npos.
  template <class Each>
  std::size_t xml_attributes(std::size_t p, std::size_t to, Each each) {
    for (;;) {
      // Remembers where the white space began. If start equals gap, nothing separates this
      // attribute from what precedes it, as in a="1"b="2", and the tag is given up at b.
      const std::size_t gap = p;
      p = spaces(p, to);
      if (p < to && t_[p] == '>') return p + 1;
      const std::size_t start = p;
      while (p < to && !xml_space(t_[p]) && t_[p] != '=' && t_[p] != '>') ++p;
      const std::string_view attr = t_.substr(start, p - start);
      p = spaces(p, to);
      if (gap == start || attr.empty() || p >= to || t_[p] != '=') break;
      p = spaces(p + 1, to);
      if (p >= to || (t_[p] != '"' && t_[p] != '\'')) break;
      const std::size_t close = t_.find(t_[p], p + 1);
      if (close == npos || close >= to) break;
      each(attr, t_.substr(p + 1, close - p - 1), start, close + 1);
      p = close + 1;
    }
    add(p, to, "markup the manifest element's start tag does not end");
    return npos;
  }

  // HTML attributes as the tokenizer reads them, from `p` to the tag's ">"; the place past the ">", or npos.
  // A "/" is no attribute, and no markup of the carrier either.
  template <class Each>
  std::size_t html_attributes(std::size_t p, std::size_t to, Each each, std::string_view where) {
    while (p < to) {
      const char c = t_[p];
      if (html_space(c)) {
        p = spaces(p, to);
        continue;
      }
      if (c == '>') return p + 1;
      if (c == '/') {
        add(p, p + 1, "a \"/\" " + std::string(where));
        ++p;
        continue;
      }
      // Stepping over the first character unconditionally guarantees progress and makes a leading
      // "=" part of the name, as HTML tokenizers do.
      const std::size_t start = p++;
      while (p < to && !html_space(t_[p]) && t_[p] != '/' && t_[p] != '>' && t_[p] != '=') ++p;
      const std::string_view attr = t_.substr(start, p - start);
      // Looks ahead without recording. If no "=" follows, p stays at the end of the name and the
      // main loop checks this white space; otherwise the spaces() call below does.
      std::size_t q = p;
      while (q < to && html_space(t_[q])) ++q;
      if (q < to && t_[q] == '=') {
        spaces(p, q);
        q = spaces(q + 1, to);
        if (q < to && (t_[q] == '"' || t_[q] == '\'')) {
          const std::size_t close = t_.find(t_[q], q + 1);
          if (close == npos || close >= to) break;
          q = close + 1;
        } else {
          while (q < to && !html_space(t_[q]) && t_[q] != '>') ++q;
        }
        p = q;
      }
      each(attr, start, p);
    }
    add(p, to, "markup the script element's tag does not end");
    return npos;
  }

  std::string_view t_;
  std::uint64_t at_;
  bool html_;
  // In the order found, not by offset: base64_text records trailing white space before a problem
  // in the text ahead of it.
  std::vector<Loose> loose_;
};

}  // namespace

bool carrier_is_markup(const formats::AssetFormat& format) {
  return format.is(AssetKind::Svg) || format.is(AssetKind::TextHtml);
}

std::optional<std::string> carrier_markup_problem(const formats::AssetFormat& format, Bytes asset,
                                                  const std::vector<ExclusionRange>& exclusions,
                                                  const std::vector<formats::CarrierRange>& carriers) {
  if (!carrier_is_markup(format)) return std::nullopt;
  const bool html = format.is(AssetKind::TextHtml);
  const std::uint64_t n = asset.size();
  for (const formats::CarrierRange& c : carriers) {
    // Tested by subtraction because offset + length could wrap; offset > n has to come first for n
    // - offset to be meaningful. A range outside the asset is skipped.
    if (c.offset > n || c.length > n - c.offset) continue;
    const std::uint64_t c_end = c.offset + c.length;
    // Half-open overlap. For a piece [50, 60) and an exclusion at 55 with length 20 it gives 55,
    // the first byte of the piece hidden by the first exclusion in the list that meets it.
    auto covered = [&](std::uint64_t s, std::uint64_t e) -> std::optional<std::uint64_t> {
      for (const ExclusionRange& x : exclusions) {
        const std::uint64_t x_end = x.start + x.length;  // inside the asset, so no overflow
        if (x.start < e && s < x_end) return std::max(s, x.start);
      }
      return std::nullopt;
    };
    if (!covered(c.offset, c_end)) continue;
    const std::string_view text =
        as_text(asset.subspan(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
    CarrierText reading(text, c.offset, html);
    // A loose piece is a problem just where an exclusion covers it; elsewhere the hash binds its
    // bytes.
    for (const Loose& l : html ? reading.read_html() : reading.read_svg())
      if (auto at = covered(l.start, l.end))
        return "data-hash exclusion covers " + l.what + " at offset " + std::to_string(*at) +
               ": only the carrier's own markup and the base64 of the store may be left unhashed";
  }
  return std::nullopt;
}

}  // namespace quillmar::bindings
