/*
 * Finds the remote-manifest link in XMP by searching the packet text directly, without an XML
 * parser. xmp_find_packet hands a container an XmpPackets, whose offer runs xmp_dcterms_provenance
 * until a link is found or the candidates run out. That lookup first gathers the prefixes bound to
 * the terms namespace, then tries the places where prefix:provenance occurs: occurrence_value cuts
 * out the raw text and accept_value decodes and judges it. The helpers share one Scan, so once its
 * budget is spent the searches find nothing more and the lookup ends without a link.
 */
#include "formats/xmp.hpp"
#include "common/utf8.hpp"

#include <unordered_set>
#include <vector>

#include "formats/container.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kTermsNamespace = "http://purl.org/dc/terms/";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every search and walk of one packet's provenance lookup draws on one budget,
// so that crafted text (many declarations, tags that never close) costs a
// fixed multiple of its size rather than its square.
class Scan {
 public:
  // For a packet of 1,000 bytes the budget is 1,048,576 + 16 * 1,000 = 1,064,576 bytes.
  explicit Scan(std::size_t size) : budget_(kXmpScanBase, kXmpScanFactor, size) {}

  bool spent() const { return budget_.spent(); }
  bool charge(std::uint64_t n) { return budget_.take(n); }

  // The first `what` in `s` at or after `from`; npos also once the budget is spent.
  template <typename T>
  std::size_t find(std::string_view s, T what, std::size_t from) {
    // The bounds test keeps the subtraction below from wrapping, which would charge a huge number
    // and spend the budget at once.
    if (budget_.spent() || from > s.size()) return std::string_view::npos;
    const std::size_t hit = s.find(what, from);
    // The cost is the distance passed over: a hit right at `from` is free and a miss pays for the
    // rest of the text. A hit the budget cannot cover is dropped.
    if (!charge((hit == std::string_view::npos ? s.size() : hit) - from)) return std::string_view::npos;
    return hit;
  }

 private:
  ScanBudget budget_;
};

std::size_t skip_space(Scan& scan, std::string_view s, std::size_t i) {
  const std::size_t from = i;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  // The result can be ignored here: an overdrawn budget stays spent, so the next find or charge of
  // a nonzero length fails.
  scan.charge(i - from);
  return i;
}

// A quoted value at i; the text between the quotes.
std::optional<std::string_view> quoted_at(Scan& scan, std::string_view s, std::size_t i) {
  // The opening character decides the closing one, so a value in double quotes may hold an
  // apostrophe and the reverse.
  if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
  const std::size_t close = scan.find(s, s[i], i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return s.substr(i + 1, close - i - 1);
}

// "= value" after an attribute name ending at i.
std::optional<std::string_view> attribute_value(Scan& scan, std::string_view s, std::size_t i) {
  i = skip_space(scan, s, i);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  return quoted_at(scan, s, skip_space(scan, s, i + 1));
}

bool has_http_scheme(std::string_view v) {
  return ascii_iequals(v.substr(0, 7), "http://") || ascii_iequals(v.substr(0, 8), "https://");
}

std::optional<std::string> accept_value(Scan& scan, std::string_view raw) {
  // Trimming and unescaping walk the whole value, so its length is paid for before either starts.
  if (!scan.charge(raw.size())) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(raw);
  // Angle brackets here mean that the text between the tags holds further markup and is no plain
  // address.
  if (trimmed.empty() || trimmed.find_first_of("<>") != std::string_view::npos) return std::nullopt;
  std::string decoded = xml_unescape(trimmed);
  if (decoded.empty() || decoded.find_first_of("<>") != std::string::npos) return std::nullopt;
  if (!has_http_scheme(decoded)) return std::nullopt;
  return decoded;
}

// The end of a start tag beginning at i: the '>' outside quoted values.
std::size_t tag_end(Scan& scan, std::string_view s, std::size_t i) {
  // In ` a="x>y">` the '>' at 5 lies inside quotes and is passed over; the result is 8. The scan
  // must start outside any quoted value.
  const std::size_t from = i;
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // A tag with no closing '>' or with an unclosed quote runs to the end of the text and has no
  // end.
  if (!scan.charge(i - from) || i == s.size()) return std::string_view::npos;
  return i;
}

// The raw value of one occurrence of prefix:provenance at `at`, by the form it takes.
std::optional<std::string_view> occurrence_value(Scan& scan, std::string_view s, std::size_t at, std::string_view name,
                                                 std::string_view prefix) {
  // Three forms are tried in order: an attribute value, an rdf:resource attribute on the element,
  // then the element's text.
  const std::size_t after = at + name.size();
  if (auto v = attribute_value(scan, s, after)) return v;
  // A longer name that merely begins with this one, such as "dcterms:provenanceNote", is not an
  // occurrence.
  if (after < s.size() && !is_ascii_space(s[after]) && s[after] != '>' && s[after] != '/') return std::nullopt;
  // Walk back over the rest of the element name to see what opens it.
  std::size_t b = at;
  while (b > 0 && !is_ascii_space(s[b - 1]) && s[b - 1] != '<' && s[b - 1] != '/' && s[b - 1] != '>') --b;
  if (!scan.charge(at - b)) return std::nullopt;
  // A closing tag stops the walk at '/', and a mention in running text stops at a space, so
  // neither passes for a start tag.
  if (b == 0 || s[b - 1] != '<') return std::nullopt;
  const std::size_t gt = tag_end(scan, s, after);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view tag = s.substr(after, gt - after);
  constexpr std::string_view kResource = "rdf:resource";
  // The search goes on past an rdf:resource that has no quoted value after it.
  for (std::size_t r = scan.find(tag, kResource, 0); r != std::string_view::npos;
       r = scan.find(tag, kResource, r + 1)) {
    if (auto v = attribute_value(scan, tag, r + kResource.size())) return v;
  }
  // A self-closing element has no text, and searching on would take the content of a later
  // element.
  if (!tag.empty() && tag.back() == '/') return std::nullopt;
  const std::string close = "</" + std::string(prefix) + ":provenance>";
  // The first matching end tag closes the value. Child elements stay in the returned text, which
  // accept_value then refuses for its '<'.
  const std::size_t end = scan.find(s, std::string_view(close), gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return s.substr(gt + 1, end - gt - 1);
}

// A numeric reference "&#...;" at i; its length and scalar value.
bool numeric_reference(std::string_view s, std::size_t i, std::size_t& len, char32_t& cp) {
  // The caller has matched "&#". For "&#x41;" at 0, p moves to 3, the digits give 65, the ';' is
  // at 5 and len becomes 6.
  std::size_t p = i + 2;
  bool hex = false;
  if (p < s.size() && (s[p] == 'x' || s[p] == 'X')) {
    hex = true;
    ++p;
  }
  const std::size_t digits_start = p;
  std::uint64_t v = 0;
  for (; p < s.size() && s[p] != ';'; ++p) {
    const char c = s[p];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Testing after each digit keeps v far below overflow however many digits follow.
    if (v > 0x10FFFF) return false;
  }
  if (p >= s.size() || p == digits_start) return false;
  // Surrogates are not scalar values and have no valid UTF-8 form.
  if (v >= 0xD800 && v <= 0xDFFF) return false;
  cp = static_cast<char32_t>(v);
  len = p + 1 - i;
  return true;
}

}  // namespace

std::string xml_unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  // One pass, whose output is not read again: "&amp;lt;" becomes "&lt;" and not '<'.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    bool done = false;
    for (const auto& [ref, c] : kNamed) {
      if (s.substr(i, ref.size()) == ref) {
        out.push_back(c);
        i += ref.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    std::size_t len = 0;
    char32_t cp = 0;
    if (s.substr(i, 2) == "&#" && numeric_reference(s, i, len, cp)) {
      append_utf8(out, cp);
      i += len;
      continue;
    }
    // An '&' that begins no known reference is kept as it stands, and the text after it is copied
    // as usual.
    out.push_back(s[i++]);
  }
  return out;
}

std::optional<std::string> xmp_dcterms_provenance(Bytes packet) {
  if (!is_valid_utf8(packet)) return std::nullopt;
  const std::string_view s = as_text(packet);
  Scan scan(s.size());
  std::vector<std::string_view> prefixes;
  // A prefix declared again is searched once: its second search would find what the first did.
  std::unordered_set<std::string_view> declared;
  constexpr std::string_view kXmlns = "xmlns:";
  for (std::size_t i = scan.find(s, kXmlns, 0); i != std::string_view::npos; i = scan.find(s, kXmlns, i + 1)) {
    const std::size_t name_start = i + kXmlns.size();
    const std::size_t eq = scan.find(s, '=', name_start);
    // With no '=' left in the text, no later declaration can have a value either.
    if (eq == std::string_view::npos) break;
    const std::string_view prefix = trim_unicode_whitespace(s.substr(name_start, eq - name_start));
    const auto value = quoted_at(scan, s, skip_space(scan, s, eq + 1));
    if (value && *value == kTermsNamespace && declared.insert(prefix).second) prefixes.push_back(prefix);
  }
  // Declarations may have been missed, so the lookup gives up instead of answering from part of
  // them.
  if (scan.spent()) return std::nullopt;
  // The customary prefix is tried last, even when no declaration binds it to the terms namespace.
  if (!declared.contains("dcterms")) prefixes.push_back("dcterms");

  for (std::string_view prefix : prefixes) {
    const std::string name = std::string(prefix) + ":provenance";
    for (std::size_t at = scan.find(s, std::string_view(name), 0); at != std::string_view::npos;
         at = scan.find(s, std::string_view(name), at + 1)) {
      const auto raw = occurrence_value(scan, s, at, name, prefix);
      if (!raw) continue;
      // A refused value does not end the search; a later occurrence or prefix may still give the
      // link.
      if (auto accepted = accept_value(scan, *raw)) return accepted;
    }
    if (scan.spent()) return std::nullopt;
  }
  return std::nullopt;
}

bool XmpPackets::offer(Bytes packet) {
  // Checked first, so that a container which keeps offering cannot replace a link already found.
  if (!wants_more()) return false;
  ++offered_;
  if (packet.size() <= kMaxXmpPacketBytes) link_ = xmp_dcterms_provenance(packet);
  return wants_more();
}

bool XmpPackets::offer_oversized() {
  if (!wants_more()) return false;
  ++offered_;
  return wants_more();
}

std::optional<std::string> xmp_find_packet(AssetFormat format, Bytes asset) {
  const auto yield = container(format).xmp_packets;
  // A container without a packet walker has no XMP to offer, which is no error.
  if (yield == nullptr) return std::nullopt;
  XmpPackets packets;
  yield(asset, packets);
  return packets.link();
}

}  // namespace quillmar::formats
