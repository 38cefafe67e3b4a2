/*
 * Checks the JUMBF reader by building stores byte by byte, feeding them to the parse, expand,
 * scan, merge and embedded-file calls, and comparing the results or the exact error. Compressed
 * manifests have to go through expansion first, because parsing, scanning and merging refuse them.
 * Refusals are mostly tables of cases that compare whole error values, with the display text
 * checked where a row gives one. Limits are tried at the last accepted value and one past it, so a
 * changed constant or comparison shows up here. The last test runs the same path over stores cut
 * out of sample JPEG files and decodes the CBOR they carry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "allocation_count.hpp"
#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::jumbf;
using namespace jf;

namespace quillmar::jumbf {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// JumbfError. Elsewhere a failed comparison would not print the display text.
void PrintTo(const JumbfError& e, std::ostream* os) { *os << e.display(); }
}  // namespace quillmar::jumbf

namespace {

// One letter away from both jumb and jumd, so the wrong-type rows can name the type that was found
// as well as the one expected.
const BoxType kJumx{'j', 'u', 'm', 'x'};

std::string text_of(Bytes b) { return std::string(as_text(b)); }

}  // namespace

// One store mixes good, odd and foreign boxes to fix what the reader lists, what it skips and what
// it merely counts, all without an error.
TEST(JumbfStore, ReadsManifestsClaimsAndAssertions) {
  // Sixteen bytes that are not all zero, then four zeros. The "redacted" assertion below must
  // still count as zeroed, so the check has to leave out the UUID that opens a uuid box and look
  // only at the data after it.
  const ByteVec zeroed_uuid_payload = cat({ByteVec{0xCA, 0xA9, 0x8E, 0xEE, 0x9D, 0x4D, 0xF8, 0x0E, 0x86, 0xAD, 0x4D,
                                                   0xFF, 0xCA, 0x26, 0x39, 0x73},
                                           ByteVec(4, 0)});
  // Six children, of which the free box is no assertion, so five are listed. Only three give
  // contents: the hash, the JSON one and "zeros". Positions in contents therefore need not match
  // positions in assertions, and lookups go by label.
  const ByteVec m1 = manifest("urn:m1", {cbor_assertion("c2pa.hash.data", {0xA1, 0x61, 0x61, 0x01}),
                                         json_assertion("stds.schema-org.CreativeWork", "{\"a\":1}"),
                                         // Declared JSON but holding CBOR: listed, no content.
                                         superbox(kUuidJsonAssertion, "odd", {box("cbor", ByteVec{0xA0})}),
                                         superbox(kUuidCborAssertion, "zeros", {box("cbor", ByteVec(5, 0))}),
                                         superbox(kUuidCborAssertion, "redacted", {box("uuid", zeroed_uuid_payload)}),
                                         box("free", "not an assertion")});
  // Two claims under different labels are not refused here: the count becomes 2, and the label and
  // bytes kept are those of the first, 0xA1. The foreign superbox and the unknown box are passed
  // over.
  const ByteVec m2 = superbox(kUuidUpdateManifest, "urn:m2",
                              {assertion_store({}), claim({0xA1}, "c2pa.claim"), claim({0xA2}, "c2pa.claim.v2"),
                               superbox(Uuid{}, "foreign"), box("xxxx", "skip me")});
  // A foreign superbox and a free box stand between the manifests, and a free box follows the
  // store. None of them may disturb the order or the count of the manifests.
  const ByteVec s = cat({store({m1, superbox(Uuid{}, "not a manifest"), box("free", ""), m2}), box("free", "pad")});

  auto r = parse_manifest_store(s);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->manifests.size(), 2u);
  const Manifest& a = r->manifests[0];
  EXPECT_EQ(a.label, "urn:m1");
  EXPECT_EQ(a.claim_label, "c2pa.claim.v2");
  EXPECT_EQ(a.claim_box_count, 1u);
  EXPECT_EQ(ByteVec(a.claim_cbor->begin(), a.claim_cbor->end()), ByteVec{0xA0});
  EXPECT_EQ(ByteVec(a.signature_cbor->begin(), a.signature_cbor->end()), ByteVec{0x80});
  ASSERT_EQ(a.assertions.size(), 5u);
  EXPECT_EQ(a.assertions[2].label, "odd");
  ASSERT_EQ(a.contents.size(), 3u);
  EXPECT_EQ(a.contents[1].label, "stds.schema-org.CreativeWork");
  EXPECT_EQ(text_of(a.contents[1].payload), "{\"a\":1}");
  // The assertion's superbox is its payload: digests cover the description and content boxes.
  const ByteVec want_payload = cat({jumd(kUuidCborAssertion, "c2pa.hash.data"), box("cbor", ByteVec{0xA1, 0x61, 0x61, 0x01})});
  EXPECT_EQ(ByteVec(a.assertions[0].superbox.begin(), a.assertions[0].superbox.end()), want_payload);
  EXPECT_EQ(assertion_content_kind(a, "odd"), ContentKind::Json);
  EXPECT_EQ(assertion_content_kind(a, "c2pa.hash.data"), ContentKind::Cbor);
  // Asking for an unknown label is no error: the kind falls back to Other, and the zero test below
  // has a separate Absent answer, so a missing assertion is not mistaken for one with data.
  EXPECT_EQ(assertion_content_kind(a, "missing"), ContentKind::Other);
  EXPECT_EQ(assertion_payload_is_zeroed(a, "zeros"), ZeroedAnswer::Zeroed);
  EXPECT_EQ(assertion_payload_is_zeroed(a, "redacted"), ZeroedAnswer::Zeroed);
  EXPECT_EQ(assertion_payload_is_zeroed(a, "c2pa.hash.data"), ZeroedAnswer::NotZeroed);
  EXPECT_EQ(assertion_payload_is_zeroed(a, "missing"), ZeroedAnswer::Absent);
  EXPECT_FALSE(is_update_manifest(a));

  const Manifest& b = r->manifests[1];
  EXPECT_TRUE(is_update_manifest(b));
  EXPECT_EQ(b.claim_box_count, 2u);
  EXPECT_EQ(b.claim_label, "c2pa.claim");
  EXPECT_EQ(ByteVec(b.claim_cbor->begin(), b.claim_cbor->end()), ByteVec{0xA1});
  EXPECT_FALSE(b.signature_cbor.has_value());

  // No claim at all, and a store with nothing but foreign children.
  auto bare = parse_manifest_store(store({superbox(kUuidManifestAlt, "urn:bare", {assertion_store({})})}));
  // The alternative manifest UUID is accepted too. A manifest needs its assertion store but
  // neither claim nor signature; those come back as empty optionals, which callers must test
  // before reading.
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->manifests[0].claim_box_count, 0u);
  EXPECT_FALSE(bare->manifests[0].claim_label.has_value());
  EXPECT_FALSE(bare->manifests[0].claim_cbor.has_value());
  // A claim directly under the store is a foreign child there, so the parse succeeds with an empty
  // list. Success alone does not promise a manifest.
  auto empty = parse_manifest_store(store({superbox(kUuidClaim, "x")}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->manifests.empty());
}

// Covers the three forms of the length field: a plain length, 0 for a box that runs to the end of
// the buffer, and 1 for an 8-byte length after the type.
TEST(JumbfStore, BoxHeaders) {
  const ByteVec payload = box("free", "abcd");
  // The description is appended after a header that declares 0, so it is inside the box only if
  // the reader stretches that box to the end of the buffer.
  const ByteVec lbox0 = cat({raw_box(0, "jumb", {}), jumd(kUuidStore, "c2pa")});
  EXPECT_TRUE(parse_manifest_store(lbox0).ok());
  const ByteVec large_bytes = large_box("abcd", as_bytes("xyz"));
  auto large = read_box_header(large_bytes, 0);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(text_of(large->payload), "xyz");
  // The end is an offset in the buffer and counts the header: 16 bytes of header plus 3 of
  // payload.
  EXPECT_EQ(large->end, 19u);

  struct Case {
    const char* name;
    ByteVec bytes;
    JumbfError want;
  };
  // A length of 12 cannot even cover the 16-byte header that holds it, so it is refused although
  // the buffer has all 16 bytes.
  ByteVec xl12 = raw_box(1, "jumb", {});
  put_be(xl12, 12, 8);
  // The largest 64-bit length must come back whole in the error, which a reader that narrowed or
  // wrapped it would fail to do.
  ByteVec xl_huge = raw_box(1, "jumb", {});
  put_be(xl_huge, UINT64_MAX, 8);
  // A length too small for its own header and one past the buffer give the same overrun error: 5
  // is below 8, and 100 is above the 20 bytes present. When the header itself is cut off, the
  // error instead carries the offset where the box starts, not where the bytes ran out.
  const Case cases[] = {
      {"lbox 5", raw_box(5, "jumb", payload), JumbfError::box_length_overrun(5)},
      {"lbox past end", raw_box(100, "jumb", payload), JumbfError::box_length_overrun(100)},
      {"xlbox 12", xl12, JumbfError::box_length_overrun(12)},
      {"xlbox overflow", xl_huge, JumbfError::box_length_overrun(UINT64_MAX)},
      {"xlbox truncated", raw_box(1, "jumb", as_bytes("1234")), JumbfError::truncated_header(0)},
      {"short", ByteVec{0, 0, 0}, JumbfError::truncated_header(0)},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_store(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(JumbfError::box_length_overrun(5).display(), "box length 5 overruns buffer");
  EXPECT_EQ(JumbfError::truncated_header(0).display(), "truncated box header at offset 0");
  // The buffer is 12 bytes long, so only four remain at offset 8, too few for a header.
  EXPECT_EQ(read_box_header(payload, 8).error(), JumbfError::truncated_header(8));
  // An empty payload still yields a whole box, whose length of 8 covers just the header.
  EXPECT_EQ(wrap_in_jumb_box({}), (ByteVec{0, 0, 0, 8, 0x6A, 0x75, 0x6D, 0x62}));
}

// Each row breaks a rule and pins the exact error, so it also fixes which check wins when input
// breaks two. A second assertion store, for example, repeats a label as well, yet it is reported
// as a multiple store and not as an ambiguous label.
TEST(JumbfStore, EveryRefusalOfTheReader) {
  using E = JumbfError;
  const ByteVec ok_manifest = manifest("urn:a");
  // Adds the child to a manifest that has only its assertion store. Leaving out the usual claim
  // and signature keeps a claim or signature under test from clashing with a standard one.
  auto with_child = [](ByteVec child) { return store({superbox(kUuidManifest, "urn:a", {assertion_store({}), child})}); };
  auto with_assertions = [](std::vector<ByteVec> as) { return store({manifest("urn:a", as)}); };
  // Makes the tested description the whole content of the top superbox, so a refusal can only come
  // from the description.
  auto store_desc = [](ByteVec desc) { return box("jumb", desc); };
  // Salts of 16 and 32 bytes are the two accepted sizes; 20 lies between them and shows that a
  // range check would not do.
  ByteVec salt16(16, 7), salt32(32, 7), salt20(20, 7);
  struct Case {
    const char* name;
    ByteVec bytes;
    JumbfError want;
    const char* text;
  };
  // Trailing bytes are counted from the end of the store: a free box of 8 bytes and one stray byte
  // give 9, although the free box alone would pass. A description payload of 17 bytes stops at the
  // size check, while 18 bytes get as far as the search for the NUL. Toggles 0x13 are the usual
  // 0x03 plus 0x10, and that extra bit demands exactly one salt box with nothing after it. An
  // empty label shares the error for forbidden characters.
  const Case cases[] = {
      {"not jumb", box("jumx", ""), E::expected_box_type(kBoxJumb, kJumx),
       "expected box type [106, 117, 109, 98], found [106, 117, 109, 120]"},
      {"first child not jumd", box("jumb", box("jumx", "")), E::expected_box_type(kBoxJumd, kJumx),
       "expected box type [106, 117, 109, 100], found [106, 117, 109, 120]"},
      {"stray bytes", cat({store({ok_manifest}), ByteVec{1, 2, 3, 4}}), E::trailing_bytes(4),
       "4 trailing bytes after top-level JUMBF box"},
      {"trailing non-free box", cat({store({}), box("skip", "")}), E::trailing_bytes(8), nullptr},
      {"free box then more", cat({store({}), box("free", ""), ByteVec{0}}), E::trailing_bytes(9), nullptr},
      {"store uuid", superbox(kUuidManifest, "c2pa"), E::unexpected_superbox_uuid(), "unexpected superbox uuid"},
      {"store label", superbox(kUuidStore, "c2pb"), E::expected_label("c2pb", "c2pa"),
       "expected JUMBF label c2pa, found c2pb"},
      {"short description", store_desc(box("jumd", ByteVec(17, 0))), E::truncated_header(0), nullptr},
      {"requestable only", store_desc(jumd(kUuidStore, "c2pa", 0x01)),
       E::invalid_structure("C2PA JUMBF description is not labelled and requestable"),
       "invalid C2PA JUMBF structure: C2PA JUMBF description is not labelled and requestable"},
      {"no nul", store_desc(box("jumd", cat({ByteVec(kUuidStore.begin(), kUuidStore.end()), ByteVec{3, 'c'}}))),
       E::invalid_structure("JUMBF label is not null-terminated"), nullptr},
      {"label 1025", store_desc(jumd(kUuidStore, std::string(1025, 'a'))),
       E::bound_exceeded("JUMBF label exceeds verifier bound"), "JUMBF label exceeds verifier bound"},
      {"label utf8", store_desc(jumd(kUuidStore, "\xC3\x28")), E::invalid_structure("JUMBF label is not valid UTF-8"),
       nullptr},
      {"empty label", store_desc(jumd(kUuidStore, "")), E::invalid_structure("JUMBF label contains a forbidden character"),
       nullptr},
      {"slash label", store_desc(jumd(kUuidStore, "c2/pa")),
       E::invalid_structure("JUMBF label contains a forbidden character"), nullptr},
      {"salt 20", store_desc(jumd(kUuidStore, "c2pa", 0x13, box("c2sh", salt20))),
       E::invalid_structure("private JUMBF description requires one 16- or 32-byte c2sh box"), nullptr},
      {"salt wrong type", store_desc(jumd(kUuidStore, "c2pa", 0x13, box("c2sx", salt16))),
       E::invalid_structure("private JUMBF description requires one 16- or 32-byte c2sh box"), nullptr},
      {"salt then junk", store_desc(jumd(kUuidStore, "c2pa", 0x13, cat({box("c2sh", salt16), ByteVec{0}}))),
       E::invalid_structure("private JUMBF description requires one 16- or 32-byte c2sh box"), nullptr},
      {"salt missing", store_desc(jumd(kUuidStore, "c2pa", 0x13)),
       E::invalid_structure("private JUMBF description requires one 16- or 32-byte c2sh box"), nullptr},
      {"compressed in parse", store({superbox(kUuidCompressedManifest, "urn:c")}), E::unsupported_manifest_type("c2cm"),
       "unsupported C2PA manifest type: c2cm"},
      {"two manifests one label", store({ok_manifest, ok_manifest}), E::ambiguous_label("urn:a"),
       "ambiguous JUMBF label: urn:a"},
      {"two assertions one label", with_assertions({cbor_assertion("c2pa.hash.data"), cbor_assertion("c2pa.hash.data")}),
       E::ambiguous_label("c2pa.hash.data"), nullptr},
      {"child labels clash", with_child(superbox(Uuid{}, "c2pa.assertions")), E::ambiguous_label("c2pa.assertions"),
       nullptr},
      {"claim label", with_child(claim({0xA0}, "c2pa.claim.v3")),
       E::expected_label("c2pa.claim.v3", "c2pa.claim or c2pa.claim.v2"),
       "expected JUMBF label c2pa.claim or c2pa.claim.v2, found c2pa.claim.v3"},
      {"signature label", with_child(superbox(kUuidClaimSignature, "sig", {box("cbor", "")})),
       E::expected_label("sig", "c2pa.signature"), nullptr},
      {"second assertion store", with_child(assertion_store({})),
       E::invalid_structure("manifest contains multiple assertion store superboxes"), nullptr},
      {"assertion store label", store({superbox(kUuidManifest, "urn:a", {superbox(kUuidAssertionStore, "c2pa.as")})}),
       E::expected_label("c2pa.as", "c2pa.assertions"), nullptr},
      {"claim two boxes", with_child(superbox(kUuidClaim, "c2pa.claim", {box("cbor", ""), box("cbor", "")})),
       E::invalid_structure("claim superbox must contain exactly one CBOR content box"), nullptr},
      {"claim json box", with_child(superbox(kUuidClaim, "c2pa.claim", {box("json", "{}")})),
       E::invalid_structure("claim superbox must contain exactly one CBOR content box"), nullptr},
      {"signature empty", with_child(superbox(kUuidClaimSignature, "c2pa.signature")),
       E::invalid_structure("claim signature superbox must contain exactly one CBOR content box"), nullptr},
      {"no assertion store", store({superbox(kUuidManifest, "urn:a", {claim()})}),
       E::invalid_structure("manifest is missing required c2pa.assertions assertion store"), nullptr},
      {"broken assertion", with_assertions({box("jumb", box("jumd", ""))}), E::truncated_header(0), nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest_store(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // A null text means the row checks the error value only; the wording is then covered by
    // another row or test or left open.
    if (c.text) {
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
  // Private descriptions with a proper salt read.
  EXPECT_TRUE(parse_manifest_store(store_desc(jumd(kUuidStore, "c2pa", 0x13, box("c2sh", salt16)))).ok());
  // Both salt sizes are read through the same helper as the failing rows, so those rows fail
  // because of the salt and not because of the private toggle itself.
  EXPECT_TRUE(parse_manifest_store(store_desc(jumd(kUuidStore, "c2pa", 0x13, box("c2sh", salt32)))).ok());
}

TEST(JumbfStore, ForbiddenLabelCharacters) {
  // The reader gives the same answers for a label as the test itself.
  auto read_with = [](const char* label) {
    return parse_manifest_store(store({manifest("urn:a", {cbor_assertion(label)})}));
  };
  // Besides the four punctuation marks, the list takes the control characters at their edges:
  // 0x1F, 0x7F, and U+0080 and U+009F in UTF-8. The last two are U+FEFF and U+FFFF.
  for (const char* bad :
       {"a#b", "a/b", "a;b", "a?b", "a\x1f", "\x7f", "\xC2\x80", "\xC2\x9F", "\xEF\xBB\xBF", "\xEF\xBF\xBF"}) {
    EXPECT_TRUE(label_has_forbidden_char(bad)) << bad;
    EXPECT_EQ(read_with(bad).error(), JumbfError::invalid_structure("JUMBF label contains a forbidden character"))
        << bad;
  }
  // Neighbours of the refused characters that must stay legal: U+00A0 follows directly after
  // U+009F, and U+FFFE comes just before U+FFFF. Spaces, colons and letters outside ASCII are fine
  // too.
  for (const char* good : {"c2pa.hash.data", "urn:c2pa:1234-abcd", "a b", "\xC2\xA0", "\xE6\x97\xA5", "\xEF\xBF\xBE"}) {
    EXPECT_FALSE(label_has_forbidden_char(good)) << good;
    EXPECT_TRUE(read_with(good).ok()) << good;
  }
}

// The first repeat is the one named, wherever the two copies sit in a long list.
TEST(JumbfStore, RepeatedLabelsAnywhereInALongList) {
  // Returns x0, x1 and so on, except that position second repeats the label of position first.
  // With (5, 39) the last entry is x5 again and x39 never occurs.
  auto labels = [](std::size_t n, std::size_t first, std::size_t second) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(i == second ? "x" + std::to_string(first) : "x" + std::to_string(i));
    return out;
  };
  // The pairs lie next to each other, far apart, below index 16, across it and above it, and at
  // the very end of the list of 40, so a search that covers only part of the list would miss one.
  const std::pair<std::size_t, std::size_t> places[] = {{0, 1},   {3, 15}, {0, 16}, {15, 16},
                                                        {16, 17}, {5, 39}, {30, 39}};
  for (auto [first, second] : places) {
    // The same labels are tried as assertions of one manifest and as manifests of one store, since
    // both levels must refuse a repeat with the same error.
    std::vector<ByteVec> as, ms;
    for (const auto& l : labels(40, first, second)) {
      as.push_back(cbor_assertion(l));
      ms.push_back(superbox(kUuidManifest, l, {assertion_store({})}));
    }
    const std::string want = "x" + std::to_string(first);
    EXPECT_EQ(parse_manifest_store(store({manifest("urn:a", as)})).error(), JumbfError::ambiguous_label(want))
        << first << " " << second;
    EXPECT_EQ(parse_manifest_store(store(ms)).error(), JumbfError::ambiguous_label(want)) << first << " " << second;
  }
  // Two repeats: the earlier second copy is named.
  std::vector<ByteVec> as;
  // The label b occurs first, at index 1, but its copy is at 19, while q at 16 is repeated at 18.
  // Reading in order meets the copy of q first, so q is named.
  for (const char* l :
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "q", "b"})
    as.push_back(cbor_assertion(l));
  EXPECT_EQ(parse_manifest_store(store({manifest("urn:a", as)})).error(), JumbfError::ambiguous_label("q"));
  // Dropping the last two entries removes both copies and leaves 18 distinct labels, which shows
  // that nothing else in the list was at fault.
  as.pop_back();
  as.pop_back();
  EXPECT_TRUE(parse_manifest_store(store({manifest("urn:a", as)})).ok());
}

// For each limit, the largest accepted input and the first refused one are both parsed. A test
// with only the refused side would still pass if the limit were lowered by mistake.
TEST(JumbfStore, BoundsAtTheLimitAndOnePast) {
  auto assertions = [](std::size_t n) {
    std::vector<ByteVec> as;
    for (std::size_t i = 0; i < n; ++i) as.push_back(cbor_assertion("a" + std::to_string(i)));
    return as;
  };
  auto manifests = [](std::size_t n) {
    std::vector<ByteVec> ms;
    for (std::size_t i = 0; i < n; ++i) ms.push_back(superbox(kUuidManifest, "m" + std::to_string(i), {assertion_store({})}));
    return ms;
  };
  // Boxes of an unknown type are skipped as content but still count as children, which lets the
  // child limit be reached without touching the manifest limit of 1024.
  auto fillers = [](std::size_t n) { return std::vector<ByteVec>(n, box("fill", "")); };

  // Labels.
  EXPECT_TRUE(parse_manifest_store(store({manifest(std::string(1024, 'l'))})).ok());
  EXPECT_EQ(parse_manifest_store(store({manifest(std::string(1025, 'l'))})).error(),
            JumbfError::bound_exceeded("JUMBF label exceeds verifier bound"));

  // Manifests.
  auto m1024 = parse_manifest_store(store(manifests(1024)));
  ASSERT_TRUE(m1024.ok());
  EXPECT_EQ(m1024->manifests.size(), 1024u);
  EXPECT_EQ(parse_manifest_store(store(manifests(1025))).error(),
            JumbfError::bound_exceeded("manifest count exceeds verifier bound"));

  // Children of one superbox.
  std::vector<ByteVec> kids = fillers(4095);
  // 4095 fillers and one manifest make 4096 children, the most allowed. The filler pushed below is
  // the 4097th, and it is refused although it carries nothing.
  kids.push_back(manifest("urn:a"));
  EXPECT_TRUE(parse_manifest_store(store(kids)).ok());
  kids.push_back(box("fill", ""));
  EXPECT_EQ(parse_manifest_store(store(kids)).error(),
            JumbfError::bound_exceeded("superbox child count exceeds verifier bound"));

  // Assertions: every assertion is a child of the one assertion store, so the
  // child bound is the one that refuses the 4097th.
  auto a4096 = parse_manifest_store(store({manifest("urn:a", assertions(4096))}));
  ASSERT_TRUE(a4096.ok());
  EXPECT_EQ(a4096->manifests[0].assertions.size(), 4096u);
  EXPECT_EQ(parse_manifest_store(store({manifest("urn:a", assertions(4097))})).error(),
            JumbfError::bound_exceeded("superbox child count exceeds verifier bound"));

  // Store bytes: refused before the header is read.
  ByteVec exact = store({manifest("urn:a")});
  // The 8 taken off is the header of the free box itself. Padding after the store counts towards
  // the byte limit, so this input lands exactly on it and must pass.
  const ByteVec free_box = box("free", ByteVec(kMaxManifestStoreBytes - exact.size() - 8, 0));
  exact.insert(exact.end(), free_box.begin(), free_box.end());
  ASSERT_EQ(exact.size(), kMaxManifestStoreBytes);
  EXPECT_TRUE(parse_manifest_store(exact).ok());
  ByteVec over(kMaxManifestStoreBytes + 1, 0);
  EXPECT_EQ(parse_manifest_store(over).error(), JumbfError::bound_exceeded("manifest store exceeds verifier byte bound"));
}

// ---- compressed manifests ----

TEST(JumbfCompressed, ExpandsInPlaceAndRecordsOrigins) {
  const ByteVec plain = manifest("urn:plain");
  const ByteVec carried = manifest("urn:packed", {cbor_assertion("c2pa.hash.data", {0xA1, 0x61, 0x62, 0x02})});
  const ByteVec packed = compressed("urn:packed", carried);
  const ByteVec s = cat({store({plain, box("note", "kept"), packed}), box("free", "")});

  auto ex = expand_compressed_manifests(s);
  ASSERT_TRUE(ex.ok()) << ex.error().display();
  ASSERT_TRUE(ex->rebuilt.has_value());
  // Origins has one entry for each manifest in the store, in order, and none for the note box
  // between them. An empty entry marks a manifest that was not compressed.
  ASSERT_EQ(ex->origins.size(), 2u);
  EXPECT_FALSE(ex->origins[0].has_value());
  ASSERT_TRUE(ex->origins[1].has_value());
  // The origin is the payload of the compressed superbox, without its 8-byte header but with its
  // description, the same span that is kept for an assertion.
  const Bytes packed_payload = Bytes(packed).subspan(8);
  EXPECT_TRUE(std::equal(ex->origins[1]->begin(), ex->origins[1]->end(), packed_payload.begin(), packed_payload.end()));
  // The rebuilt store is the original with the compressed box replaced, the free box dropped.
  EXPECT_EQ(ByteVec(ex->bytes().begin(), ex->bytes().end()), store({plain, box("note", "kept"), carried}));
  // Only the rebuilt bytes can be parsed. The input still holds a compressed manifest, which the
  // parser refuses as unsupported type c2cm.
  auto parsed = parse_manifest_store(ex->bytes());
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->manifests.size(), 2u);
  EXPECT_EQ(parsed->manifests[1].label, "urn:packed");
  EXPECT_EQ(parsed->manifests[1].contents[0].label, "c2pa.hash.data");

  // Nothing compressed: the input itself, even with a trailing free box.
  const ByteVec untouched = cat({store({plain}), box("free", "xx")});
  auto same = expand_compressed_manifests(untouched);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->rebuilt.has_value());
  // With nothing to expand, origins stays empty and has no entry per manifest, so it must not be
  // indexed by manifest position without a check.
  EXPECT_TRUE(same->origins.empty());
  // The same address as the input shows that no copy was made, so the input must outlive the
  // result.
  EXPECT_EQ(same->bytes().data(), untouched.data());
  EXPECT_EQ(same->bytes().size(), untouched.size());
}

// A failure inside a compressed manifest is wrapped with the label of its outer superbox, and the
// inner error keeps the real cause. The rows list the inner error only, as they all use the outer
// label m1.
TEST(JumbfCompressed, EveryRefusalOfAnExpansion) {
  using E = JumbfError;
  const ByteVec m2 = manifest("m2");
  ByteVec truncated_stream = brotli(manifest("m1"));
  // Half of a valid stream decodes for a while and then runs out of input. That must be a failure
  // and not a shorter manifest.
  truncated_stream.resize(truncated_stream.size() / 2);
  // Takes the children as they are, unlike the compressed builder, so a row can give no brob box,
  // two of them or one of another type.
  auto packed = [](std::string_view label, std::vector<ByteVec> children) {
    return store({superbox(kUuidCompressedManifest, label, children)});
  };
  struct Case {
    const char* name;
    ByteVec bytes;
    JumbfError inner;
    const char* text;
  };
  // The later rows hold valid brotli whose content is wrong, so they reach the checks made after
  // decompression. What comes out must be exactly one manifest superbox with the outer label and
  // nothing behind it; offsets and byte counts in these errors refer to the decompressed data.
  const Case cases[] = {
      {"two children", packed("m1", {box("brob", brotli(manifest("m1"))), box("brob", "")}),
       E::malformed_compressed("expected exactly one brob content box"),
       "compressed manifest \"m1\" is invalid: malformed compressed manifest: expected exactly one brob content box"},
      {"no children", packed("m1", {}), E::malformed_compressed("expected exactly one brob content box"), nullptr},
      {"not brob", packed("m1", {box("brox", "x")}), E::expected_box_type(kBoxBrob, BoxType{'b', 'r', 'o', 'x'}), nullptr},
      {"empty brob", packed("m1", {box("brob", "")}), E::malformed_compressed("brob box is empty"), nullptr},
      {"corrupt", packed("m1", {box("brob", "\xff\xff\xff\xff garbage")}), E::brotli_failed(),
       "compressed manifest \"m1\" is invalid: brotli decompression failed"},
      {"truncated stream", packed("m1", {box("brob", truncated_stream)}), E::brotli_failed(), nullptr},
      {"label mismatch", packed("m1", {box("brob", brotli(m2))}), E::compressed_label_mismatch("m1", "m2"),
       "compressed manifest \"m1\" is invalid: compressed manifest label \"m1\" does not match carried manifest \"m2\""},
      {"carries a claim", packed("m1", {box("brob", brotli(claim()))}), E::not_manifest_superbox(), nullptr},
      {"carries not jumb", packed("m1", {box("brob", brotli(box("free", "x")))}),
       E::expected_box_type(kBoxJumb, kBoxFree), nullptr},
      {"carries extra bytes", packed("m1", {box("brob", brotli(cat({manifest("m1"), ByteVec{0, 0}})))}),
       E::trailing_bytes(2), nullptr},
      {"carries short header", packed("m1", {box("brob", brotli(ByteVec{0, 0}))}), E::truncated_header(0), nullptr},
  };
  for (const auto& c : cases) {
    auto r = expand_compressed_manifests(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), E::compressed_invalid("m1", c.inner)) << c.name << ": " << r.error().display();
    if (c.text) {
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
  // The compressed superbox's own description fails unwrapped.
  auto bad_desc = expand_compressed_manifests(store({box("jumb", jumd(kUuidCompressedManifest, "a/b"))}));
  // A label that cannot be accepted cannot be used to name the manifest either, so this error
  // comes back without the wrapper.
  EXPECT_EQ(bad_desc.error(), E::invalid_structure("JUMBF label contains a forbidden character"));
  // Store envelope and identity checks come first.
  EXPECT_EQ(expand_compressed_manifests(superbox(kUuidManifest, "c2pa")).error(), E::unexpected_superbox_uuid());
  // The envelope is checked even when the store has no compressed manifest, so expansion does not
  // hand back its input unchecked.
  EXPECT_EQ(expand_compressed_manifests(cat({store({}), ByteVec{1}})).error(), E::trailing_bytes(1));
}

// The limit on one decompressed manifest is inclusive: exactly 16777216 bytes expand, and the
// result also parses. The size one byte above is refused in the next test.
TEST(JumbfCompressed, SixteenMebibytesExactlyAndOneMore) {
  const ByteVec exact = manifest_of_size("m1", MAX_DECOMPRESSED_MANIFEST_BYTES);
  // Guards the builder: if its padding sum were off, the test would no longer sit on the limit and
  // could pass for the wrong reason.
  ASSERT_EQ(exact.size(), MAX_DECOMPRESSED_MANIFEST_BYTES);
  auto ok = expand_compressed_manifests(store({compressed("m1", exact)}));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_TRUE(parse_manifest_store(ok->bytes()).ok());
}

// Two limits can stop an expansion, 16 MiB for one manifest and 64 MiB for the whole store, and
// the error has to name the one that was in the way.
TEST(JumbfCompressed, RefusalNamesTheBoundReached) {
  constexpr std::uint64_t kMiB16 = MAX_DECOMPRESSED_MANIFEST_BYTES;
  const auto packed = [](std::string_view label, std::uint64_t size) {
    return compressed(label, manifest_of_size(label, size));
  };
  const ByteVec small = packed("s", kMiB16 - 1024);
  const JumbfError per_manifest = JumbfError::decompressed_too_large();
  const JumbfError store_room = JumbfError::bound_exceeded("manifest store exceeds verifier byte bound");
  struct Case {
    const char* name;
    std::vector<ByteVec> manifests;
    std::string refused_label;
    JumbfError why;
    std::string_view text;
  };
  // The store's own header and description take 38 bytes. After three manifests of 16 MiB,
  // 16777178 bytes are left, 38 too few for a fourth, so the store limit is named. Three manifests
  // that are each 1024 bytes smaller leave 16780250, which is more than 16777217, so there the
  // limit per manifest is what stops the fourth.
  const Case cases[] = {
      {"one manifest a byte over its bound", {packed("m1", kMiB16 + 1)}, "m1", per_manifest,
       "decompressed manifest exceeds 16777216 bytes"},
      {"the fourth 16 MiB manifest finds the store full",
       {packed("m1", kMiB16), packed("m2", kMiB16), packed("m3", kMiB16), packed("m4", kMiB16)}, "m4", store_room,
       "manifest store exceeds verifier byte bound"},
      {"a manifest over its bound while the store has more room", {small, small, small, packed("m4", kMiB16 + 1)},
       "m4", per_manifest, "decompressed manifest exceeds 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = expand_compressed_manifests(store(c.manifests));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), JumbfError::compressed_invalid(c.refused_label, c.why));
    EXPECT_EQ(r.error().display(), "compressed manifest \"" + c.refused_label + "\" is invalid: " + std::string(c.text));
  }
}

TEST(JumbfCompressed, ManySmallBombsStopAtTheStoreBound) {
  // Each bomb is under its own bound; together they would expand to gigabytes.
  const ByteVec bomb = compressed("bomb", manifest_of_size("bomb", MAX_DECOMPRESSED_MANIFEST_BYTES - 1024));
  // All copies share one label. Expansion does not object to that; repeated labels are refused by
  // the parser, so they do not end this run early.
  const ByteVec s = store(std::vector<ByteVec>(200, bomb));
  // Makes sure the input really is small, under 1 MiB for 200 manifests, as the padding is all
  // zeros and compresses to very little.
  ASSERT_LT(s.size(), 1u << 20);
  // Created after the store is built, so the large buffers used to make the bombs are not counted.
  const quillmar::testing::AllocationCount count;
  auto r = expand_compressed_manifests(s);
  // Read before the checks below, whose own strings and messages would otherwise be added to the
  // total.
  const std::size_t allocated = count.so_far().bytes;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), JumbfError::compressed_invalid(
                           "bomb", JumbfError::bound_exceeded("manifest store exceeds verifier byte bound")));
  // Bounded work: the output buffers of the five bombs it opened, not of all 200
  // (which would pass 3 GB).
  EXPECT_LT(allocated, 8 * kMaxManifestStoreBytes);

  // Four fit under 64 MiB and are expanded; the fifth would pass the bound.
  auto four = expand_compressed_manifests(store(std::vector<ByteVec>(4, bomb)));
  ASSERT_TRUE(four.ok()) << four.error().display();
  // Each bomb expands to 16776192 bytes; four of them and the 38 bytes of the store's header and
  // description make 67104806, which is 4058 below the limit.
  EXPECT_LE(four->bytes().size(), kMaxManifestStoreBytes);
  EXPECT_EQ(four->origins.size(), 4u);
  EXPECT_FALSE(expand_compressed_manifests(store(std::vector<ByteVec>(5, bomb))).ok());
}

// ---- scanning, merging, store test ----

TEST(JumbfScanMerge, ScanListsManifestBoxes) {
  const ByteVec a = manifest("urn:a"), b = superbox(kUuidUpdateManifest, "urn:b", {assertion_store({})});
  const ByteVec s = store({a, box("note", ""), superbox(Uuid{}, "other"), b});
  // Picks children by their UUID, so the note box and the foreign superbox are left out while an
  // update manifest counts like a plain one.
  auto r = scan_manifest_store(s);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(ByteVec((*r)[0].box.begin(), (*r)[0].box.end()), a);
  EXPECT_EQ(ByteVec((*r)[1].box.begin(), (*r)[1].box.end()), b);
  // Start and end are offsets in the scanned bytes, and the range takes in the manifest's own
  // header. The first manifest follows the store's 8-byte header and its 30-byte description, so
  // it starts at 38.
  EXPECT_EQ((*r)[0].start, jumd(kUuidStore, "c2pa").size() + 8);
  EXPECT_EQ((*r)[1].end, s.size());

  EXPECT_EQ(scan_manifest_store(store({a, compressed("urn:c", b)})).error(), JumbfError::unsupported_manifest_type("c2cm"));
  std::vector<ByteVec> many;
  // These superboxes have no assertion store, which the parser would refuse. The scan accepts them
  // at 1024 below, so it does not vouch for what is inside a manifest.
  for (int i = 0; i < 1025; ++i) many.push_back(superbox(kUuidManifest, "m" + std::to_string(i)));
  EXPECT_EQ(scan_manifest_store(store(many)).error(), JumbfError::bound_exceeded("manifest count exceeds verifier bound"));
  many.resize(1024);
  EXPECT_EQ(scan_manifest_store(store(many))->size(), 1024u);
  // One child past the limit, with no manifest among them: the scan counts skipped boxes as
  // children just as the parser does.
  std::vector<ByteVec> kids(4097, box("fill", ""));
  EXPECT_EQ(scan_manifest_store(store(kids)).error(),
            JumbfError::bound_exceeded("superbox child count exceeds verifier bound"));
}

TEST(JumbfScanMerge, MergeAppendsManifests) {
  std::vector<ByteVec> base_ms, extra_ms;
  for (int i = 0; i < 10; ++i) base_ms.push_back(manifest("base" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) extra_ms.push_back(manifest("upd" + std::to_string(i)));
  const ByteVec base = cat({store(base_ms), box("free", "")});
  const ByteVec extra = store({extra_ms[0], box("note", "dropped"), extra_ms[1]});
  // The manifests of the first store keep their places and those of the second follow in order, so
  // index 9 is still base9 and index 10 is upd0. The free box after the base store does not get in
  // the way.
  auto merged = merge_manifest_stores(base, extra);
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  auto parsed = parse_manifest_store(*merged);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->manifests.size(), 12u);
  EXPECT_EQ(parsed->manifests[9].label, "base9");
  EXPECT_EQ(parsed->manifests[10].label, "upd0");
  EXPECT_EQ(parsed->manifests[11].label, "upd1");

  // Merging does not expand, so a store with compressed manifests has to go through expansion
  // before it is passed in.
  EXPECT_EQ(merge_manifest_stores(base, store({compressed("c", extra_ms[0])})).error(),
            JumbfError::unsupported_manifest_type("c2cm"));
  EXPECT_EQ(merge_manifest_stores(cat({store({}), ByteVec{0}}), extra).error(), JumbfError::trailing_bytes(1));
  // Two stores that together pass the byte bound.
  const ByteVec half = store({manifest_of_size("big", kMaxManifestStoreBytes / 2)});
  // Each store is 32 MiB plus 38 bytes and well within the limit alone. Merged under one header
  // they need 64 MiB plus 38 bytes, so the check has to look at the sum.
  const ByteVec other = store({manifest_of_size("big2", kMaxManifestStoreBytes / 2)});
  EXPECT_EQ(merge_manifest_stores(half, other).error(),
            JumbfError::bound_exceeded("merged manifest store exceeds verifier byte bound"));
}

// The answer is yes only for a superbox with the store UUID and at least one manifest in it. A
// compressed manifest counts without being expanded, and boxes before it do not matter.
TEST(JumbfScanMerge, IsManifestStore) {
  EXPECT_TRUE(is_c2pa_manifest_store(store({manifest("a")})));
  EXPECT_TRUE(is_c2pa_manifest_store(store({box("junk", ""), compressed("a", manifest("a"))})));
  // Stricter than the parser, which accepts a store with no manifests.
  EXPECT_FALSE(is_c2pa_manifest_store(store({})));
  EXPECT_FALSE(is_c2pa_manifest_store(store({superbox(Uuid{}, "x")})));
  EXPECT_FALSE(is_c2pa_manifest_store(box("free", "")));
  EXPECT_FALSE(is_c2pa_manifest_store(ByteVec{}));
  // The label c2pa and a manifest inside are not enough when the outer UUID is that of a manifest.
  EXPECT_FALSE(is_c2pa_manifest_store(superbox(kUuidManifest, "c2pa", {compressed("a", manifest("a"))})));
}

// ---- real stores ----

namespace {

// The JUMBF store of a JPEG: APP11 packets of one box instance, joined.
ByteVec jpeg_store(const ByteVec& f) {
  // Keyed by the instance number of the packet, so packets of several boxes may be interleaved.
  // The map is ordered, so the search at the end meets the lowest number first.
  std::map<std::uint16_t, ByteVec> by_instance;
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const std::uint8_t marker = f[i + 1];
    // After start of scan comes coded image data, which cannot be walked as segments, and after
    // end of image there is nothing left to read.
    if (marker == 0xDA || marker == 0xD9) break;
    // The length counts its own two bytes but not the marker, so the segment ends at i + 2 + len.
    const std::size_t len = (f[i + 2] << 8) | f[i + 3];
    if (i + 2 + len > f.size() || len < 2) break;
    // Marker 0xEB is APP11. The minimum of 18 is 2 bytes of length, 2 of "JP", 2 of instance
    // number, 4 of sequence number and 8 of box header. The body therefore starts 12 bytes after
    // the marker.
    if (marker == 0xEB && len >= 18 && f[i + 4] == 'J' && f[i + 5] == 'P') {
      const std::uint16_t en = static_cast<std::uint16_t>((f[i + 6] << 8) | f[i + 7]);
      const auto body_begin = f.begin() + static_cast<std::ptrdiff_t>(i + 12);
      const auto body_end = f.begin() + static_cast<std::ptrdiff_t>(i + 2 + len);
      ByteVec& acc = by_instance[en];
      // The first packet keeps its box header; later ones repeat that header, and it must be cut
      // out or it would end up inside the payload. Packets are joined in file order, as the
      // sequence number is not read.
      if (acc.empty()) {
        acc.insert(acc.end(), body_begin, body_end);
      } else {
        const bool xl = body_begin[0] == 0 && body_begin[1] == 0 && body_begin[2] == 0 && body_begin[3] == 1;
        acc.insert(acc.end(), body_begin + (xl ? 16 : 8), body_end);
      }
    }
    i += 2 + len;
  }
  // Other box types can travel in APP11 as well, so the joined box must have the type jumb. With
  // no such box the result is empty, and the caller skips the file.
  for (auto& [en, bytes] : by_instance)
    if (bytes.size() > 8 && bytes[4] == 'j' && bytes[5] == 'u' && bytes[6] == 'm' && bytes[7] == 'b') return bytes;
  return {};
}

}  // namespace

// An embedded-file assertion with the given children; its superbox payload is what the reader keeps.
struct FileAssertion {
  ByteVec box;
  // Drops the 8-byte header, as the reader does. The record refers to the bytes of box, so the
  // FileAssertion has to stay alive while the record is in use.
  AssertionBox record() const { return {"c2pa.thumbnail.claim.jpeg", Bytes(box).subspan(8)}; }
};
FileAssertion file_assertion(const std::vector<ByteVec>& children, const Uuid& uuid = kUuidEmbeddedFile) {
  return {superbox(uuid, "c2pa.thumbnail.claim.jpeg", children)};
}
// Writes rest exactly as given and adds no NUL, so a row can leave out the end of the media type.
ByteVec bfdb(std::uint8_t toggles, std::string_view rest) {
  ByteVec p{toggles};
  p.insert(p.end(), rest.begin(), rest.end());
  return box("bfdb", p);
}

TEST(JumbfEmbeddedFile, MediaTypeAndBytesOfAFileKeptWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside a literal. Passed as a plain C string,
  // "image/png\0thumb.png\0" would stop at the first one and lose its terminator.
  const ByteVec data = box("bidb", "JPEG bytes");
  const std::string longest(MAX_MEDIA_TYPE_BYTES, 'a');
  struct Case {
    const char* name;
    std::vector<ByteVec> children;
    bool file;
    std::optional<std::string> type;
  };
  // There are two grades of failure. A media type that is too long, empty, unterminated or has a
  // control character is dropped, but the file is still returned. A missing description, missing
  // toggles, missing data or the toggle for an outside file means no file at all. The length limit
  // does not count the NUL, so a type of exactly that size is kept.
  const Case cases[] = {
      {"type and data", {bfdb(0, "image/jpeg\0"s), data}, true, "image/jpeg"},
      {"a file name after the type", {bfdb(1, "image/png\0thumb.png\0"s), data}, true, "image/png"},
      {"data box first", {data, bfdb(0, "image/jpeg\0"s)}, true, "image/jpeg"},
      {"type at its bound", {bfdb(0, longest + "\0"s), data}, true, longest},
      {"type past its bound", {bfdb(0, longest + "a\0"s), data}, true, std::nullopt},
      {"type without its end", {bfdb(0, "image/jpeg"), data}, true, std::nullopt},
      {"type with a control character", {bfdb(0, "image/\njpeg\0"s), data}, true, std::nullopt},
      {"empty type", {bfdb(0, "\0"s), data}, true, std::nullopt},
      {"file outside the store", {bfdb(2, "image/jpeg\0"s), data}, false, std::nullopt},
      {"no toggles", {box("bfdb", ""), data}, false, std::nullopt},
      {"no description", {data}, false, std::nullopt},
      {"no data", {bfdb(0, "image/jpeg\0"s)}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileAssertion a = file_assertion(c.children);
    auto file = embedded_file(a.record());
    ASSERT_EQ(file.has_value(), c.file);
    if (!file) continue;
    EXPECT_EQ(file->media_type, c.type);
    EXPECT_EQ(text_of(file->data), "JPEG bytes");
  }
  // Only the embedded-file content type carries a file, and a broken superbox none.
  EXPECT_FALSE(embedded_file(file_assertion({bfdb(0, "image/jpeg\0"s), data}, kUuidCborAssertion).record()));
  const FileAssertion whole = file_assertion({bfdb(0, "image/jpeg\0"s), data});
  // The full payload is 8 bytes shorter than the box; taking off 11 also cuts the last three bytes
  // of the data box, whose declared length then runs past the end.
  EXPECT_FALSE(embedded_file(AssertionBox{"x", Bytes(whole.box).subspan(8, whole.box.size() - 11)}));
}

// Runs real files through the calls in the order a user of them needs: extract, expand, parse,
// then decode. It is skipped when the asset folder is absent.
TEST(JumbfStore, ReadsTheSampleAssets) {
  const std::filesystem::path dir = std::filesystem::path(QM_SHARED_DIR) / "testdata" / "public";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no sample assets";
  int stores = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (ext != ".jpg" && ext != ".jpeg") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const ByteVec file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ByteVec s = jpeg_store(file);
    if (s.empty()) continue;
    ++stores;
    const std::string name = entry.path().filename().string();
    // When nothing is compressed the result refers to s itself, so s has to live until the checks
    // on the parsed store are done.
    auto ex = expand_compressed_manifests(s);
    ASSERT_TRUE(ex.ok()) << name << ": " << ex.error().display();
    auto parsed = parse_manifest_store(ex->bytes());
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().display();
    ASSERT_FALSE(parsed->manifests.empty()) << name;
    EXPECT_TRUE(is_c2pa_manifest_store(s)) << name;
    // The scan gets the original bytes and refuses compressed manifests, so this line holds only
    // for samples that carry none.
    EXPECT_EQ(scan_manifest_store(s)->size(), parsed->manifests.size()) << name;
    for (const auto& m : parsed->manifests) {
      ASSERT_TRUE(m.claim_cbor.has_value()) << name << " " << m.label;
      // Set back to the full budget before each decode, so the claim, the signature and the
      // assertions do not share one allowance.
      std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
      auto claim_value = cbor::decode_cbor_slice(*m.claim_cbor, budget);
      ASSERT_TRUE(claim_value.ok()) << name << ": " << claim_value.error().display();
      EXPECT_TRUE(claim_value->is_map());
      ASSERT_TRUE(m.signature_cbor.has_value());
      budget = cbor::CBOR_NODE_BUDGET;
      EXPECT_TRUE(cbor::decode_cbor_slice(*m.signature_cbor, budget).ok()) << name;
      for (const auto& c : m.contents) {
        // Contents hold JSON assertions as well, and those must not go to the CBOR decoder.
        if (assertion_content_kind(m, c.label) != ContentKind::Cbor) continue;
        budget = cbor::CBOR_NODE_BUDGET;
        EXPECT_TRUE(cbor::decode_cbor_slice(c.payload, budget).ok()) << name << " " << c.label;
      }
    }
  }
  // Without a minimum the test would pass even if no store were ever extracted, because files
  // without one are skipped in silence.
  EXPECT_GT(stores, 20);
}
