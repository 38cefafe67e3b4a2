/*
 * Builds small texts and HTML pages that carry a manifest store and checks how the readers find
 * it, which byte range they give it and which status they report. The carriers are runs of
 * variation selectors, references between text markers, and HTML script or link elements. The
 * usual store is jumb_box(), written either as selectors by wrapper() or as the base64
 * AAAACGp1bWI=. Several tests put one text through extraction, range and status calls, since these
 * have to agree on what counts as a carrier. The case tables vary one detail at a time, so a
 * failing row points at the rule concerned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/text.hpp"
#include "text-carriers/validator.hpp"

using namespace quillmar;
using namespace quillmar::formats;
using quillmar::text_carriers::TextCarrierStatus;
using quillmar::text_carriers::text_check_carrier;

namespace {

// Encodes one byte as a variation selector in UTF-8. Values 0 to 15 become U+FE00 to U+FE0F in
// three bytes, 16 to 255 become U+E0100 to U+E01EF in four. So 'C' (0x43) gives U+E0133, written
// F3 A0 84 B3. Expected lengths must therefore count small and large values separately.
std::string selector(std::uint8_t b) {
  char32_t cp = b < 16 ? 0xFE00 + b : 0xE0100 + (b - 16);
  std::string s;
  if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
  }
  s += char(0x80 | (cp & 0x3F));
  return s;
}

// The smallest box: a big-endian size of 8 that covers just the size field and the type. Its
// base64 form is the AAAACGp1bWI= used by the other carriers, so one expected value serves them
// all.
std::vector<std::uint8_t> jumb_box() { return {0, 0, 0, 8, 'j', 'u', 'm', 'b'}; }

// Writes a whole wrapper around the manifest. A len of 0xFFFFFFFF means "use the manifest's real
// size"; another value is written as given, which lets a test declare a length that the selectors
// do not fill.
std::string wrapper(const std::vector<std::uint8_t>& manifest, std::uint8_t version = 1, std::uint32_t len = 0xFFFFFFFF) {
  if (len == 0xFFFFFFFF) len = static_cast<std::uint32_t>(manifest.size());
  // The header is 13 bytes: eight of magic including its zero, one of version and four of
  // big-endian length. It goes through selector() just like the manifest bytes that follow.
  std::vector<std::uint8_t> b{'C', '2', 'P', 'A', 'T', 'X', 'T', 0, version, std::uint8_t(len >> 24),
                              std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
  b.insert(b.end(), manifest.begin(), manifest.end());
  std::string s = "\xEF\xBB\xBF";
  for (auto x : b) s += selector(x);
  return s;
}

Bytes bytes(const std::string& s) { return as_bytes(s); }

}  // namespace

TEST(TextWrapper, ExtractRangeAndFill) {
  // The wrapper starts after "ab" and takes 77 bytes: 3 for U+FEFF, 46 for the header and 28 for
  // the box. The two fill selectors raise the expected span to 83.
  const std::string text = "ab" + wrapper(jumb_box()) + selector(0) + selector(0) + selector(1) + "cd";
  auto store = text_extract_manifest(TextKind::Unstructured, bytes(text));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store.value());
  EXPECT_EQ(*store.value(), jumb_box());
  auto spans = scan_text_wrappers(text);
  ASSERT_EQ(spans.size(), 1u);
  // Two U+FE00 fill selectors belong to the wrapper; the U+FE01 does not.
  EXPECT_EQ(spans[0].start, 2u);
  // U+FEFF, header (seven 4-byte letters, six 3-byte small bytes), box (three zeros and 8, four letters), fill.
  EXPECT_EQ(spans[0].length, 3u + (7 * 4 + 6 * 3) + (4 * 3 + 4 * 4) + 2 * 3);
  EXPECT_FALSE(text_check_carrier(TextKind::Unstructured, bytes(text)));
}

TEST(TextWrapper, BrokenWrappersAreSkippedButReported) {
  struct Case {
    std::string text;
    // Whether a store is still extracted. Extraction itself succeeds in each row, so a broken
    // wrapper shows up as an empty value and not as an error.
    bool store;
  } cases[] = {
      {wrapper(jumb_box(), 2), false},                         // version 2
      {wrapper(jumb_box(), 1, 40), false},                     // declared length beyond the selectors
      {wrapper({0, 0, 0, 8, 'x', 'x', 'x', 'x'}), true},       // not a jumb box: still extracted
  };
  for (const auto& c : cases) {
    auto store = text_extract_manifest(TextKind::Unstructured, bytes(c.text));
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value().has_value(), c.store);
    EXPECT_EQ(text_check_carrier(TextKind::Unstructured, bytes(c.text)), TextCarrierStatus::CorruptedWrapper);
  }
}

TEST(TextWrapper, TwoWrappersAndNonUtf8) {
  const std::string text = wrapper(jumb_box()) + "x" + wrapper(jumb_box());
  auto ranges = text_wrapper_ranges(bytes(text));
  ASSERT_TRUE(ranges.ok());
  EXPECT_EQ(ranges.value().size(), 2u);
  // Two intact wrappers give no status from this call, although validate_text_wrappers reports
  // MultipleWrappers for such a text.
  EXPECT_FALSE(text_check_carrier(TextKind::Unstructured, bytes(text)));
  // 0xFF can occur nowhere in UTF-8, so extraction and the range call fail as a whole even though
  // the wrapper after it is intact. The status call has nothing to report for such input.
  const std::string bad = "\xFF" + wrapper(jumb_box());
  auto err = text_extract_manifest(TextKind::Unstructured, bytes(bad));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, kTextNotUtf8);
  EXPECT_FALSE(text_wrapper_ranges(bytes(bad)).ok());
  EXPECT_FALSE(text_check_carrier(TextKind::Unstructured, bytes(bad)));
}

// Offsets are of the text after NFC: composition shortens it, reordering marks
// does not. A run of marks as long as the text is put in order in one pass;
// swapping neighbours would take minutes at this length.
TEST(TextWrapper, OffsetsAreOfTheNormalisedText) {
  std::string marks = "x";  // no precomposed letter takes either mark
  // The acute has combining class 230 and the mark below has 220, so normalisation has to move
  // each mark below ahead of the acutes. That makes 400,000 marks to sort behind one base letter.
  for (int i = 0; i < 200000; ++i) marks += "\u0301\u0316";
  struct Case {
    const char* name;
    std::string prefix;
    // Bytes that NFC takes off the prefix. "e" plus U+0301 is 1 + 2 bytes and becomes a two-byte
    // letter, so 1; two three-byte jamo become one three-byte syllable, so 3.
    std::size_t shorter_by;
  } cases[] = {
      {"plain", "ab", 0},
      {"e and a combining acute compose", "e\u0301", 1},
      {"Hangul jamo compose", "\u1100\u1161", 3},
      {"marks put in order, then the acute composes past the mark below", "a\u0301\u0316", 1},
      {"a long run of marks", marks, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.prefix + wrapper(jumb_box()) + "x" + wrapper(jumb_box());
    // Start of the second wrapper before normalisation, the place the MultipleWrappers issue
    // points at. For "e" with the acute it is 3 + 77 + 1 = 81, and the expected offset is 80 once
    // the letter has composed.
    const std::size_t second = c.prefix.size() + wrapper(jumb_box()).size() + 1;
    const auto v = text_carriers::validate_text_wrappers(text);
    ASSERT_EQ(v.issues.size(), 1u);
    EXPECT_EQ(v.issues[0].code, text_carriers::WrapperIssueCode::MultipleWrappers);
    EXPECT_EQ(v.issues[0].offset, second - c.shorter_by);
  }
}

TEST(StructuredText, CarrierStatuses) {
  const std::string B = "-----BEGIN C2PA MANIFEST-----", E = "-----END C2PA MANIFEST-----";
  struct Case {
    std::string text;
    std::optional<TextCarrierStatus> status;
  } cases[] = {
      {"plain", std::nullopt},  // no marker at all: no credentials, nothing to report
      {"", std::nullopt},
      {"x " + E, TextCarrierStatus::NoManifest},
      {E + "\n" + B, TextCarrierStatus::NoManifest},
      {B + "   " + E, TextCarrierStatus::EmptyReference},
      {B + B + E, TextCarrierStatus::MultipleReferences},
      {B + B, TextCarrierStatus::NoManifest},
      {B + "data:application/c2pa;base64,@@@@" + E, TextCarrierStatus::MalformedReference},
      {B + "https://example.com/m.c2pa" + E, TextCarrierStatus::NoResolutionPath},
      {B + "some words here" + E, TextCarrierStatus::MalformedReference},
      {B + "data:application/c2pa;base64,AAAACGp1bWI=" + E, std::nullopt},
  };
  // The rows show an order of judgement: a begin marker needs an end marker after it before
  // anything else counts, so B + B is NoManifest while B + B + E is MultipleReferences.
  for (const auto& c : cases) EXPECT_EQ(text_check_carrier(TextKind::Structured, bytes(c.text)), c.status) << c.text;
}

TEST(StructuredText, RangeCoversWholeLines) {
  const std::string text = "x = 1\n# -----BEGIN C2PA MANIFEST----- data:application/c2pa;base64,AAAACGp1bWI= "
                           "-----END C2PA MANIFEST----- */\r\ny\n";
  auto r = text_carrier_ranges(TextKind::Structured, bytes(text));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].offset, 6u);
  // The range starts at the "#" after the six bytes of "x = 1\n" and takes in the comment closer
  // and the carriage return. The line feed stays outside, so removing the range leaves the line
  // break in place.
  EXPECT_EQ(text.substr(r.value()[0].offset + r.value()[0].length, 2), "\ny");
  auto store = text_extract_manifest(TextKind::Structured, bytes(text));
  ASSERT_TRUE(store.ok() && store.value());
  EXPECT_EQ(*store.value(), jumb_box());
}

TEST(Html, Carriers) {
  // The line feeds around the base64 are trimmed before decoding. A line feed in the middle of it
  // is not tolerated, as the split AAAA / CGp1bWI= further down shows.
  const std::string script = "<script type=\"application/c2pa\">\nAAAACGp1bWI=\n</script>";
  const std::string link = "<link rel=\"c2pa-manifest\" href=\"https://e.x/m\">";
  auto one = find_html_manifest_carriers("<p>" + script);
  EXPECT_EQ(one.kind, HtmlCarrierKind::Script);
  ASSERT_TRUE(one.manifest);
  EXPECT_EQ(*one.manifest, jumb_box());
  auto span = html_script_span("<p>" + script);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->first, 3u);
  EXPECT_EQ(span->second, script.size());
  EXPECT_EQ(find_html_manifest_carriers(script + link).kind, HtmlCarrierKind::MultipleCarriers);
  // A script of another type is no carrier, so the link stays the sole one and the result is not
  // MultipleCarriers.
  auto l = find_html_manifest_carriers("<script type=\"text/javascript\"></script>" + link);
  EXPECT_EQ(l.kind, HtmlCarrierKind::Link);
  EXPECT_EQ(l.href, "https://e.x/m");
  EXPECT_FALSE(find_html_manifest_carriers("<script type=\"application/c2pa\">AAAA\nCGp1bWI=</script>").manifest);
  // The type need not come first: the element that gives the store gives the range too.
  const std::string with_id = "<script id=\"m\" type=\"application/c2pa\">AAAACGp1bWI=</script>";
  auto s = text_extract_manifest(TextKind::Html, bytes(with_id));
  ASSERT_TRUE(s.ok() && s.value());
  EXPECT_EQ(text_carrier_ranges(TextKind::Html, bytes(with_id)).value(),
            (std::vector<CarrierRange>{{0, with_id.size()}}));
}

// A text whose markup would take the tree builder too long is refused, not read for minutes.
TEST(Html, MarkupPastTheBoundIsRefused) {
  // The carrier stands complete at the front, ahead of nearly 40,000 open div elements. The bound
  // applies to the whole text, so a store that could be found early does not save it.
  std::string deep = "<script type=application/c2pa>AAAACGp1bWI=</script>";
  while (deep.size() < 200000) deep += "<div>";
  auto store = text_extract_manifest(TextKind::Html, bytes(deep));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, kHtmlTooMuchMarkup);
  EXPECT_FALSE(text_carrier_ranges(TextKind::Html, bytes(deep)).ok());
  // Within the bound, deep nesting is read; a script the tree puts elements in is no text to decode.
  std::string within = "<script type=application/c2pa>AAAACGp1bWI=</script>";
  for (int i = 0; i < 2000; ++i) within += "<div>";
  EXPECT_EQ(text_extract_manifest(TextKind::Html, bytes(within)).value(), jumb_box());
  // Inside svg a script is a foreign element whose content is parsed as markup, so the g becomes
  // its child. The text on both sides would join to valid base64, hence an explicit error in place
  // of a decoded store.
  auto holds = text_extract_manifest(TextKind::Html, bytes("<svg><script type=application/c2pa>AAAA<g/>CGp1bWI="
                                                           "</script></svg>"));
  ASSERT_FALSE(holds.ok());
  EXPECT_EQ(holds.error().message, kHtmlScriptHoldsElements);
}

// Tags as HTML reads them: one reading finds the store and its element's range.
TEST(Html, TagsAsHtmlReadsThem) {
  struct Case {
    const char* name;
    std::string element;  // a script carrying jumb_box(), or none
    bool carrier;
  };
  const std::string b64 = "AAAACGp1bWI=";
  const Case cases[] = {
      {"upper-case names", "<SCRIPT TYPE=\"application/c2pa\">" + b64 + "</SCRIPT>", true},
      {"single quotes", "<script type='application/c2pa'>" + b64 + "</script>", true},
      {"a bare value and spacing", "<script\n\tdefer type = application/c2pa >\n" + b64 + "\n</script >", true},
      {"a slash between attributes", "<script/type=\"application/c2pa\"/>" + b64 + "</script/>", true},
      {"the type's value in capitals", "<script type=\"Application/C2PA\">" + b64 + "</script>", true},
      {"an end tag with a quoted >", "<script type=\"application/c2pa\">" + b64 + "</script x=\">\">", true},
      {"an attribute value holding > before the type",
       "<script data-x=\"a>b\" type=\"application/c2pa\">" + b64 + "</script>", true},
      {"no blank after the tag name", "<scriptype=\"application/c2pa\">" + b64 + "</script>", false},
      {"the type inside another attribute's name", "<script data-type=\"application/c2pa\">" + b64 + "</script>",
       false},
      {"a second type attribute", "<script type=\"text/plain\" type=\"application/c2pa\">" + b64 + "</script>",
       false},
      {"a text that ends inside the tag", "<script type=\"application/c2pa\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading paragraph tag puts the element at offset 3, and the trailing one shows that the
    // range stops at the element's own end. End tags with spaces, a slash or attributes count
    // towards that length.
    const std::string html = "<p>" + c.element + "<p>";
    const auto carrier = find_html_manifest_carriers(html);
    auto ranges = text_carrier_ranges(TextKind::Html, bytes(html));
    ASSERT_TRUE(ranges.ok());
    if (!c.carrier) {
      EXPECT_EQ(carrier.kind, HtmlCarrierKind::NoCarrier);
      EXPECT_TRUE(ranges.value().empty());
      continue;
    }
    EXPECT_EQ(carrier.kind, HtmlCarrierKind::Script);
    EXPECT_EQ(carrier.manifest, jumb_box());
    EXPECT_EQ(ranges.value(), (std::vector<CarrierRange>{{3, c.element.size()}}));
  }

  auto link = find_html_manifest_carriers("<LINK HREF='https://e.x/m' REL=c2pa-manifest>");
  EXPECT_EQ(link.kind, HtmlCarrierKind::Link);
  EXPECT_EQ(link.href, "https://e.x/m");
  // The relation is one token of a list; the values are read with their references.
  auto listed = find_html_manifest_carriers("<link rel='preload\tC2PA-Manifest' href='https://e.x/m&amp;n'>");
  EXPECT_EQ(listed.kind, HtmlCarrierKind::Link);
  EXPECT_EQ(listed.href, "https://e.x/m&n");
  // The link has no href, yet it still counts as a second carrier beside the script.
  EXPECT_EQ(find_html_manifest_carriers("<script type=application/c2pa>" + b64 + "</script><link rel='a c2pa-manifest'>")
                .kind,
            HtmlCarrierKind::MultipleCarriers);
  EXPECT_EQ(find_html_manifest_carriers("<link rel='c2pa-manifests'>").kind, HtmlCarrierKind::NoCarrier);
  // White space around the type value is stripped before the comparison.
  EXPECT_EQ(find_html_manifest_carriers("<script type=' application/c2pa\n'>" + b64 + "</script>").manifest,
            jumb_box());
  // A script no end tag closes runs to the end of the text: no carrier to read, but a store to count.
  const std::string unclosed = "<script type=\"application/c2pa\">" + b64;
  EXPECT_EQ(find_html_manifest_carriers(unclosed).kind, HtmlCarrierKind::NoCarrier);
  // An end tag must match the whole name, so "scripts" does not close the script and the element
  // stays open to the end of the text.
  EXPECT_EQ(find_html_manifest_carriers(unclosed + "</scripts>").kind, HtmlCarrierKind::NoCarrier);
}
