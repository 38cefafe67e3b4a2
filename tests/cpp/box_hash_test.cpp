/*
 * Checks the box hash assertion: parsing of byte exclusions, the walk that matches assertion
 * entries against an asset's boxes, and the whole check over JPEG bytes. Small builders turn
 * names, digests and exclusions into CBOR, and a fixture supplies an asset with its box map. The
 * walk tests hand entry arrays straight to compare_box_hashes, while the later ones encode a full
 * assertion and go through validate_boxes_hash. Results arrive in three status lists, success,
 * informational and failure, which many tests compare as "code: explanation" strings, so a changed
 * wording or an extra status breaks them.
 */
#include <gtest/gtest.h>

#include "bindings/box_hash.hpp"
#include "common/digest.hpp"
#include "formats/formats.hpp"
#include "formats/jpeg.hpp"
#include "allocation_count.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::bindings;
using cbor::CborValue;
using formats::AssetFormat;
using formats::BoxMapEntry;
using namespace qmtest;

namespace {

CborValue text(std::string s) { return CborValue::text(std::move(s)); }
CborValue u64(std::uint64_t v) { return CborValue::integer(static_cast<cbor::CborInt>(v)); }

ByteVec sha(Bytes b) { return *digest_of("sha256", b); }
Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }
// The end is exclusive, as in the box maps, so slice(b, 4, 10) yields the 6 bytes at 4 to 9.
Bytes slice(const Buf& b, std::uint64_t s, std::uint64_t e) { return span(b).subspan(s, e - s); }

// With no index the boxIndex key is left out altogether, which is a different input from index 0:
// the parser accepts the omission only when the entry names a single box. The start counts from
// the beginning of the indexed box, not of the asset.
CborValue exclusion(std::optional<std::uint64_t> index, std::uint64_t start, std::uint64_t length) {
  cbor::CborMap m;
  if (index) m.push_back({text("boxIndex"), u64(*index)});
  m.push_back({text("start"), u64(start)});
  m.push_back({text("length"), u64(length)});
  return CborValue::map(m);
}

// A hash of nullopt omits the key instead of writing an empty byte string, which is how the
// manifest entry and the "missing hash" cases are made. Pairs in extra are appended after names
// and hash, for keys such as excluded, exclusions and alg.
CborValue entry(std::vector<std::string> names, std::optional<ByteVec> hash, cbor::CborMap extra = {}) {
  cbor::CborArray n;
  for (auto& s : names) n.push_back(text(s));
  cbor::CborMap m{{text("names"), CborValue::array(n)}};
  if (hash) m.push_back({text("hash"), CborValue::bytes(*hash)});
  for (auto& kv : extra) m.push_back(kv);
  return CborValue::map(m);
}

ByteVec encode(const CborValue& v) { return *cbor::cbor_to_vec(v, cbor::EncodeMode::Definite); }

// Passing nullopt for alg drops the key from the map, so the algorithm has to come from an entry
// or from the claim.
ByteVec assertion(cbor::CborArray entries, std::optional<std::string> alg = "sha256") {
  cbor::CborMap m{{text("boxes"), CborValue::array(std::move(entries))}};
  if (alg) m.push_back({text("alg"), text(*alg)});
  return encode(CborValue::map(m));
}

// Joining code and explanation lets one vector comparison check both, along with the order and
// number of the statuses.
std::vector<std::string> codes(const std::vector<StatusEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.code + ": " + e.explanation);
  return out;
}

using V = std::vector<std::string>;

// Four boxes over 16 bytes: A [0,4), B [4,10), C2PA [10,14), D [14,16).
struct Synthetic {
  Buf asset;
  std::vector<BoxMapEntry> map;
  Synthetic() {
    // The bytes run from 0x40 ('@') to 0x4F ('O'). No two are equal, so a range shifted by one
    // byte gives another digest, and they are printable, so expected content can be written as
    // text, such as "@CDEFG".
    for (std::uint8_t i = 0; i < 16; ++i) asset.push_back(static_cast<std::uint8_t>(0x40 + i));
    map = {BoxMapEntry::single("A", 0, 4), BoxMapEntry::single("B", 4, 10), BoxMapEntry::single("C2PA", 10, 14),
           BoxMapEntry::single("D", 14, 16)};
  }
  ByteVec h(std::uint64_t s, std::uint64_t e) const { return sha(slice(asset, s, e)); }
  StatusLists run(const cbor::CborArray& entries, AssetFormat format = AssetFormat::Riff) const {
    // A fresh set of lists for each run keeps statuses of one case from showing up in the next.
    StatusLists trial;
    compare_box_hashes(entries, "sha256", format, span(asset), map, boxes_hash_url("urn:uuid:m1"), trial);
    return trial;
  }
};

}  // namespace

TEST(BoxExclusions, Parse) {
  // These are box lengths: one box of 10 bytes, and two boxes of 10 and 6 bytes.
  const std::vector<std::uint64_t> one{10}, two{10, 6};
  // A value of nullopt stands for an absent exclusions field and reaches the parser as a null
  // pointer, apart from a CBOR null. An error of nullopt means the parse must succeed.
  struct Case {
    const char* name;
    std::optional<CborValue> value;
    const std::vector<std::uint64_t>* sizes;
    std::optional<BoxExclusionError> error;
  };
  const auto arr = [](cbor::CborArray a) { return CborValue::array(std::move(a)); };
  // Exclusions must come in box order and must not overlap within a box: (start 2, length 3)
  // covers 2 to 4, so the next may start at 5 but not at 4. A new box starts afresh at 0. In the
  // 6-byte box, 0 + 6 is the last end allowed and 0 + 7 is BeyondBox. UINT64_MAX + 1 does not fit
  // in 64 bits and must be Malformed, since a wrapped end of 0 would look as if it lay inside the
  // box.
  const Case cases[] = {
      {"absent", std::nullopt, &one, std::nullopt},
      {"null", CborValue::null(), &one, std::nullopt},
      {"not an array", CborValue::map({}), &one, BoxExclusionError::Malformed},
      {"index may be left out for one box", arr({exclusion(std::nullopt, 2, 3)}), &one, std::nullopt},
      {"index left out for two boxes", arr({exclusion(std::nullopt, 2, 3)}), &two, BoxExclusionError::Malformed},
      {"index past the boxes", arr({exclusion(2, 0, 1)}), &two, BoxExclusionError::Malformed},
      {"box 1 before box 0", arr({exclusion(1, 0, 1), exclusion(0, 0, 1)}), &two, BoxExclusionError::Malformed},
      {"second starts inside the first", arr({exclusion(0, 2, 3), exclusion(0, 4, 1)}), &two,
       BoxExclusionError::Malformed},
      {"second starts at the first's end", arr({exclusion(0, 2, 3), exclusion(0, 5, 1)}), &two, std::nullopt},
      {"a later box starts anywhere", arr({exclusion(0, 2, 8), exclusion(1, 0, 1)}), &two, std::nullopt},
      {"ends at the box end", arr({exclusion(1, 0, 6)}), &two, std::nullopt},
      {"one byte past the box", arr({exclusion(1, 0, 7)}), &two, BoxExclusionError::BeyondBox},
      {"overflow", arr({exclusion(0, UINT64_MAX, 1)}), &one, BoxExclusionError::Malformed},
      {"negative start", arr({CborValue::map({{text("start"), CborValue::integer(-1)}, {text("length"), u64(1)}})}),
       &one, BoxExclusionError::Malformed},
      {"missing length", arr({CborValue::map({{text("start"), u64(1)}})}), &one, BoxExclusionError::Malformed},
      {"not a map", arr({u64(1)}), &one, BoxExclusionError::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_box_exclusions(c.value ? &*c.value : nullptr, *c.sizes);
    // This has to be an ASSERT: it leaves the test before error() is read from a result that holds
    // a value.
    ASSERT_EQ(r.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// The parser accepts exactly MAX_BOX_EXCLUSIONS items and refuses one more.
TEST(BoxExclusions, CountBound) {
  // The box is one byte longer than the limit, so the extra one-byte exclusion at offset
  // MAX_BOX_EXCLUSIONS still ends inside it. It is also in order and touches no other, which
  // leaves the count as the only ground for refusal.
  const std::vector<std::uint64_t> sizes{MAX_BOX_EXCLUSIONS + 1};
  cbor::CborArray items;
  for (std::uint64_t i = 0; i < MAX_BOX_EXCLUSIONS; ++i) items.push_back(exclusion(std::nullopt, i, 1));
  const CborValue at_limit = CborValue::array(items);
  EXPECT_EQ(parse_box_exclusions(&at_limit, sizes).value().size(), MAX_BOX_EXCLUSIONS);
  items.push_back(exclusion(std::nullopt, MAX_BOX_EXCLUSIONS, 1));
  const CborValue over = CborValue::array(items);
  EXPECT_EQ(parse_box_exclusions(&over, sizes).error(), BoxExclusionError::Malformed);
}

// Entries and boxes are consumed side by side: an entry's names must equal the next boxes in asset
// order, and afterwards no box may be left over. The table pins which condition wins when several
// hold.
TEST(BoxHash, LockstepWalk) {
  const Synthetic s;
  // The wrong digest has 32 bytes, the length of a SHA-256 result, so it is its value and not its
  // size that fails to match.
  const ByteVec a = s.h(0, 4), b = s.h(4, 10), d = s.h(14, 16), wrong(32, 0);
  const CborValue manifest = entry({"C2PA"}, std::nullopt);
  const std::string match4 = "assertion.boxesHash.match: all box hashes valid (4 entries over 4 boxes)";
  const std::string altered = "assertion.boxesHash.mismatch: box hash mismatch: asset bytes altered";
  const std::string no_cover = "assertion.boxesHash.malformed: assertion does not cover the C2PA manifest box";
  const cbor::CborMap excluded{{text("excluded"), CborValue::boolean(true)}};
  // Only the boolean true excludes an entry from hashing. The integer 1 must not count as true, or
  // a wrong digest would pass unnoticed.
  const cbor::CborMap excluded_one{{text("excluded"), u64(1)}};
  // An empty list is a claim too: it says that nothing of that kind was reported.
  struct Case {
    const char* name;
    cbor::CborArray entries;
    V success, informational, failure;
  };
  // A wrong digest does not end the walk: two of them give one failure, and if boxes are left over
  // as well, only unknownBox is reported. A name out of place or a missing hash gives its own
  // failure. In the exclusions case the group A and B is "@ABCDEFGHI"; (0, 1, 2) removes "AB", and
  // (1, 4, 2) counts from B's start at 4 and removes "HI" at 8 and 9, leaving "@CDEFG". The C2PA
  // box counts as covered only when an entry names it alone.
  const Case cases[] = {
      {"one entry per box", {entry({"A"}, a), entry({"B"}, b), manifest, entry({"D"}, d)}, {match4}, {}, {}},
      {"a group hashed as one range",
       {entry({"A", "B"}, s.h(0, 10)), manifest, entry({"D"}, d)},
       {"assertion.boxesHash.match: all box hashes valid (3 entries over 4 boxes)"}, {}, {}},
      {"the manifest box is never hashed", {entry({"A"}, a), entry({"B"}, b), entry({"C2PA"}, wrong), entry({"D"}, d)},
       {match4}, {}, {}},
      {"C2PA in a group is hashed and covers nothing",
       {entry({"A"}, a), entry({"B", "C2PA"}, s.h(4, 14)), entry({"D"}, d)}, {}, {}, {no_cover}},
      {"swapped boxes", {entry({"B"}, b), entry({"A"}, a)}, {}, {},
       {"assertion.boxesHash.mismatch: expected box 'B' but found 'A' (out of order or missing)"}},
      {"a name past the end", {entry({"A"}, a), entry({"B"}, b), manifest, entry({"D", "E"}, d)}, {}, {},
       {"assertion.boxesHash.mismatch: asset ended before box 'E'"}},
      {"empty boxes array", {}, {}, {},
       {"assertion.boxesHash.unknownBox: asset contains 4 box(es) not covered by the assertion (first: 'A')"}},
      {"boxes left over", {entry({"A"}, a), entry({"B"}, b), manifest}, {}, {},
       {"assertion.boxesHash.unknownBox: asset contains 1 box(es) not covered by the assertion (first: 'D')"}},
      {"two wrong digests, one failure", {entry({"A"}, wrong), entry({"B"}, wrong), manifest, entry({"D"}, d)}, {}, {},
       {altered}},
      {"a wrong digest and boxes left over", {entry({"A"}, wrong), entry({"B"}, b), manifest}, {}, {},
       {"assertion.boxesHash.unknownBox: asset contains 1 box(es) not covered by the assertion (first: 'D')"}},
      {"excluded entry with a wrong digest", {entry({"A"}, wrong, excluded), entry({"B"}, b), manifest, entry({"D"}, d)},
       {match4}, {}, {}},
      {"excluded entry still names its boxes", {entry({"X"}, wrong, excluded)}, {}, {},
       {"assertion.boxesHash.mismatch: expected box 'X' but found 'A' (out of order or missing)"}},
      {"excluded as integer 1 is hashed",
       {entry({"A"}, wrong, excluded_one), entry({"B"}, b), manifest, entry({"D"}, d)}, {}, {}, {altered}},
      {"missing hash", {entry({"A"}, std::nullopt)}, {}, {}, {"assertion.boxesHash.mismatch: box entry missing hash"}},
      {"missing names", {CborValue::map({{text("hash"), CborValue::bytes(a)}})}, {}, {},
       {"assertion.boxesHash.malformed: box entry missing names"}},
      {"only non-text names", {CborValue::map({{text("names"), CborValue::array({u64(1)})}})}, {}, {},
       {"assertion.boxesHash.malformed: empty names array"}},
      {"exclusions are reported and skipped",
       {entry({"A", "B"}, sha(as_bytes("@CDEFG")),
              {{text("exclusions"), CborValue::array({exclusion(0, 1, 2), exclusion(1, 4, 2)})}}),
        manifest, entry({"D"}, d)},
       {"assertion.boxesHash.match: all box hashes valid (3 entries over 4 boxes)"},
       {"assertion.boxesHash.additionalExclusionsPresent: box hash entry contains additional byte exclusions"}, {}},
      {"exclusion past its box",
       {entry({"A"}, a, {{text("exclusions"), CborValue::array({exclusion(std::nullopt, 0, 5)})}})}, {}, {},
       {"assertion.boxesHash.mismatch: box exclusion extends beyond its named box"}},
      {"informational entries before a stop stay",
       {entry({"A"}, a, {{text("exclusions"), CborValue::array({exclusion(std::nullopt, 0, 1)})}}),
        entry({"B"}, std::nullopt)},
       {},
       {"assertion.boxesHash.additionalExclusionsPresent: box hash entry contains additional byte exclusions"},
       {"assertion.boxesHash.mismatch: box entry missing hash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusLists l = s.run(c.entries);
    EXPECT_EQ(codes(l.success), c.success);
    EXPECT_EQ(codes(l.informational), c.informational);
    EXPECT_EQ(codes(l.failure), c.failure);
    // Statuses of all three kinds must point at the assertion inside manifest urn:uuid:m1, the
    // label that run passes in.
    for (const auto* list : {&l.success, &l.informational, &l.failure})
      for (const auto& e : *list) EXPECT_EQ(e.url, "self#jumbf=/c2pa/urn:uuid:m1/c2pa.assertions/c2pa.hash.boxes");
  }
  // With neither entries nor boxes nothing is out of order or left over, so the one remaining
  // complaint is that no entry covers the C2PA box.
  StatusLists empty;
  compare_box_hashes({}, "sha256", AssetFormat::Riff, span(s.asset), {}, boxes_hash_url("urn:uuid:m1"), empty);
  EXPECT_EQ(codes(empty.failure), V{no_cover});
}

TEST(BoxHash, BoxesOfSeveralSpansAreConcatenated) {
  // P is made of [0,2) and [6,8); Q of [2,6). A group of both is P's spans then Q's.
  Buf asset = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::vector<BoxMapEntry> map = {BoxMapEntry{"P", {{0, 2}, {6, 8}}}, BoxMapEntry::single("Q", 2, 6),
                                        BoxMapEntry::single("C2PA", 8, 8)};
  // Only P and Q form the group. Their stream is "abgh" then "cdef", 8 bytes, and offsets holds
  // where each box starts in that stream, 0 and 4, not where it lies in the asset.
  const BoxGroup g = box_group(std::span(map).first(2), span(asset), AssetFormat::Riff);
  EXPECT_EQ(g.length, 8u);
  EXPECT_EQ(g.offsets, (std::vector<std::uint64_t>{0, 4}));
  // An exclusion of Q's second byte is stream position 5.
  const cbor::CborArray entries = {
      entry({"P", "Q"}, sha(as_bytes("abghcef")), {{text("exclusions"), CborValue::array({exclusion(1, 1, 1)})}}),
      entry({"C2PA"}, std::nullopt)};
  StatusLists trial;
  compare_box_hashes(entries, "sha256", AssetFormat::Riff, span(asset), map, boxes_hash_url("m"), trial);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(trial.failure.empty()) << codes(trial.failure).front();
  EXPECT_EQ(trial.success.size(), 1u);
}

// The four bytes at offset 8 of a font's head box enter the digest as zeros, so their actual value
// does not matter.
TEST(BoxHash, FontHeadChecksumAdjustmentIsHashedAsZeros) {
  Buf asset(40, 0x11);
  const std::vector<BoxMapEntry> map = {BoxMapEntry::single("head", 4, 24), BoxMapEntry::single("C2PA", 24, 40)};
  // The box starts at asset offset 4, so bytes 8 to 11 of the table are asset bytes 12 to 15.
  Buf zeroed = asset;
  for (int i = 12; i < 16; ++i) zeroed[i] = 0;
  const ByteVec want = sha(slice(zeroed, 4, 24));
  // A fill of 0x00 matches in both formats because the bytes already are zero. Only 0x5A tells the
  // formats apart: Font still matches, Riff does not.
  for (std::uint8_t fill : {0x00, 0x5A}) {
    Buf changed = asset;
    for (int i = 12; i < 16; ++i) changed[i] = fill;
    for (const AssetFormat format : {AssetFormat::Font, AssetFormat::Riff}) {
      StatusLists trial;
      compare_box_hashes({entry({"head"}, want), entry({"C2PA"}, std::nullopt)}, "sha256", format, span(changed), map,
                         boxes_hash_url("m"), trial);
      // Only fonts zero the field; elsewhere the bytes count as they are.
      const bool matches = format == AssetFormat::Font || fill == 0;
      EXPECT_EQ(trial.success.size(), matches ? 1u : 0u) << int(fill);
    }
  }
  // The window stops at the end of a short head table.
  const std::vector<BoxMapEntry> short_head = {BoxMapEntry::single("head", 0, 10)};
  // The full window would be 8 to 12, but a 10-byte table ends it at 10. Without the cut it would
  // reach past the box.
  const BoxGroup g = box_group(short_head, span(asset), AssetFormat::Font);
  EXPECT_EQ(g.zero_windows, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8, 10}}));
}

// ---- the whole check over real containers ----

namespace {

// A JPEG with a store and a scan broken by two restart markers.
struct RestartJpeg {
  Buf asset;
  // Both maps describe the same bytes; they differ in how the stretches around the restart markers
  // are divided, and the legacy spans overlap.
  std::vector<BoxMapEntry> map, legacy;
  RestartJpeg() {
    // The scan is 12 34, then RST0 (FF D0) with 56, then RST1 (FF D1) with 78 9A, followed by the
    // end marker. Tests below rely on this order and on the length of the tail.
    asset = cat({soi(), segment(0xE0, {'J', 'F', 'I', 'F', 0}), app11_packets(manifest_store()), sos_header(),
                 Buf{0x12, 0x34}, Buf{0xFF, 0xD0, 0x56}, Buf{0xFF, 0xD1, 0x78, 0x9A}, eoi()});
    map = formats::jpeg_box_map(span(asset)).value();
    legacy = formats::jpeg_legacy_box_map(span(asset)).value();
  }
  // One entry per box of `layout`, hashed over its span.
  ByteVec assertion_over(const std::vector<BoxMapEntry>& layout) const {
    // Only the first span of a box is hashed, so this suits layouts whose boxes have one span
    // each. The C2PA box gets a digest here as well, which the walk does not compare when the
    // store is embedded.
    cbor::CborArray entries;
    for (const auto& b : layout)
      entries.push_back(entry({b.name}, sha(slice(asset, b.spans.front().first, b.spans.front().second))));
    return assertion(entries);
  }
};

// Runs the whole check from encoded content. By default the claim is an empty map and thus offers
// no algorithm, the hashed URI has not failed, and the asset carries the store being checked.
StatusLists check(const ByteVec& content, AssetFormat format, Bytes asset, EngineProfile profile = kDefaultProfile,
                  bool hashed_uri = false, const CborValue& claim = CborValue::map({}), bool embedded = true) {
  StatusLists lists;
  // The fields are filled by position, and embedded and hashed_uri are neighbouring booleans in
  // the reverse of this function's parameter order. Swapping them would still compile and would
  // test something else.
  validate_boxes_hash({Bytes(content.data(), content.size()), claim, format, asset, embedded, hashed_uri,
                       boxes_hash_url("urn:uuid:m1"), profile, lists});
  return lists;
}

}  // namespace

// An assertion over the current layout passes at once. One over the legacy layout passes only
// through a second trial, which the default profile allows and the strict one does not, and which
// leaves an informational note.
TEST(BoxHash, JpegLegacyRestartLayout) {
  const RestartJpeg j;
  ASSERT_EQ(j.map.size(), 7u);  // SOI APP0 C2PA SOS RST0 RST1 EOI
  const std::string match = "assertion.boxesHash.match: all box hashes valid (7 entries over 7 boxes)";
  const std::string legacy_note =
      "com.quillmar.assertion.boxesHash.overlappingRestartSegments: JPEG box hashes use the historical overlapping "
      "c2pa-rs restart-marker layout";

  StatusLists current = check(j.assertion_over(j.map), AssetFormat::Jpeg, span(j.asset));
  EXPECT_EQ(codes(current.success), V{match});
  EXPECT_TRUE(current.informational.empty());

  const ByteVec legacy = j.assertion_over(j.legacy);
  StatusLists retried = check(legacy, AssetFormat::Jpeg, span(j.asset));
  EXPECT_EQ(codes(retried.success), V{match});
  EXPECT_EQ(codes(retried.informational), V{legacy_note});
  EXPECT_TRUE(retried.failure.empty());

  StatusLists strict = check(legacy, AssetFormat::Jpeg, span(j.asset), kStrictProfile);
  EXPECT_EQ(codes(strict.failure), V{"assertion.boxesHash.mismatch: box hash mismatch: asset bytes altered"});
  EXPECT_TRUE(strict.success.empty());

  // A changed scan byte fails in both layouts; the first trial's failure stands.
  Buf tampered = j.asset;
  // The file ends in 78 9A FF D9, so the fourth byte from the end is 78, scan data behind RST1.
  // Flipping a bit there keeps the markers, and so the box names, intact: only a digest can fail.
  tampered[tampered.size() - 4] ^= 0x01;
  StatusLists changed = check(legacy, AssetFormat::Jpeg, span(tampered));
  EXPECT_EQ(codes(changed.failure), V{"assertion.boxesHash.mismatch: box hash mismatch: asset bytes altered"});
  // The legacy note belongs to a retry that succeeds. Here both trials fail, so it must not
  // appear.
  EXPECT_TRUE(changed.informational.empty());
}

// A store given apart that the asset does not carry: its C2PA box is no
// carrier of the store checked, so the bytes the walk leaves unhashed are content.
TEST(BoxHash, TheC2paBoxOfAnotherStoreIsNotLeftUnhashed) {
  const RestartJpeg j;
  const ByteVec all = j.assertion_over(j.map);
  const StatusLists embedded = check(all, AssetFormat::Jpeg, span(j.asset));
  EXPECT_TRUE(embedded.failure.empty()) << codes(embedded.failure).front();
  // Content and asset are the same as above; only the last argument, embedded, changes. The
  // expected offset is the start of the third box, C2PA.
  const StatusLists apart = check(all, AssetFormat::Jpeg, span(j.asset), kDefaultProfile, false, CborValue::map({}), false);
  EXPECT_EQ(codes(apart.failure), V{"assertion.boxesHash.mismatch: the C2PA box covers non-padding data at offset " +
                                    std::to_string(j.map[2].spans.front().first) +
                                    ", and the asset holds no readable manifest store"});
  EXPECT_TRUE(apart.success.empty());
}

// A scan of restart markers is a box every two bytes: the check keeps the
// boxes its assertion names, whatever the asset holds beyond them, and counts the rest.
TEST(BoxHash, BoxesPastTheNamedOnesAreCountedNotKept) {
  const RestartJpeg j;
  Buf many = j.asset;
  Buf restarts;
  // The markers cycle through RST0 to RST7 at two bytes each, so this adds 40000 bytes and 20000
  // boxes.
  for (std::size_t i = 0; i < 20000; ++i) put(restarts, Buf{0xFF, static_cast<std::uint8_t>(0xD0 + i % 8)});
  many.insert(many.end() - 2, restarts.begin(), restarts.end());  // before EOI
  const ByteVec all = j.assertion_over(j.map);
  // Returns the bytes allocated during one check. The counter is read before the expectation, so
  // the strings built for the comparison are not included.
  auto allocated = [&](const Buf& asset, const char* failure) {
    quillmar::testing::AllocationCount count;
    const StatusLists l = check(all, AssetFormat::Jpeg, span(asset));
    const std::size_t bytes = count.so_far().bytes;
    EXPECT_EQ(codes(l.failure), failure ? V{failure} : V{});
    return bytes;
  };
  const std::size_t small = allocated(j.asset, nullptr);
  // The assertion names seven boxes. The seventh is now the first inserted RST0 where EOI is
  // expected, so the walk stops there.
  const char* cut_short = "assertion.boxesHash.mismatch: expected box 'EOI' but found 'RST0' (out of order or missing)";
  // The allowance of 4096 bytes for 20000 extra boxes is less than a byte per box, so storing
  // them, even compactly, would exceed it.
  EXPECT_LE(allocated(many, cut_short), small + 4096) << small;

  // SOI, APP0, C2PA and SOS all match. What follows is RST0, RST1, the 20000 inserted markers and
  // EOI, 20003 boxes, and the message must give that full number although the boxes are not kept.
  const std::vector<BoxMapEntry> to_the_scan(j.map.begin(), j.map.begin() + 4);
  EXPECT_EQ(codes(check(j.assertion_over(to_the_scan), AssetFormat::Jpeg, span(many)).failure),
            V{"assertion.boxesHash.unknownBox: asset contains 20003 box(es) not covered by the assertion (first: "
              "'RST0')"});
}

TEST(BoxHash, AssertionAndAssetErrors) {
  const RestartJpeg j;
  const ByteVec good = j.assertion_over(j.map);
  ByteVec trailing = good;
  // A lone 0x00 is a valid CBOR item, the integer 0. The first item still decodes, so the content
  // is refused only because bytes remain after it.
  trailing.push_back(0x00);
  cbor::CborArray per_box;
  // These digests match no box. If hashing went ahead in the algorithm cases, the result would be
  // "asset bytes altered" instead of the expected algorithm failure.
  for (const auto& b : j.map) per_box.push_back(entry({b.name}, ByteVec(32)));
  cbor::CborArray entry_alg = per_box;
  entry_alg[0] = entry({"SOI"}, sha(slice(j.asset, 0, 2)), {{text("alg"), text("sha384")}});
  const Buf not_jpeg = {0x00, 0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    ByteVec content;
    AssetFormat format;
    Bytes asset;
    V failure;
  };
  const Case cases[] = {
      {"trailing bytes", trailing, AssetFormat::Jpeg, span(j.asset),
       {"assertion.boxesHash.malformed: boxes hash assertion CBOR invalid"}},
      {"not a map", encode(CborValue::array({})), AssetFormat::Jpeg, span(j.asset),
       {"assertion.boxesHash.malformed: no boxes field"}},
      {"boxes not an array", encode(CborValue::map({{text("boxes"), CborValue::map({})}})), AssetFormat::Jpeg,
       span(j.asset), {"assertion.boxesHash.malformed: no boxes field"}},
      {"no algorithm anywhere", assertion(per_box, std::nullopt), AssetFormat::Jpeg, span(j.asset),
       {"algorithm.unsupported: no hash algorithm in box entry, box map, or claim"}},
      {"upper-case name refused before hashing", assertion(per_box, "SHA256"), AssetFormat::Jpeg, span(j.asset),
       {"algorithm.unsupported: box entry uses unsupported hash algorithm 'SHA256'"}},
      {"entry algorithm overrides", assertion(entry_alg, "sha256"), AssetFormat::Jpeg, span(j.asset),
       {"assertion.boxesHash.mismatch: box hash mismatch: asset bytes altered"}},
      {"segmentation failure", good, AssetFormat::Jpeg, span(not_jpeg),
       {"assertion.boxesHash.malformed: asset segmentation failed: not a valid Jpeg asset: missing SOI marker"}},
      {"no box map for the container", good, AssetFormat::Bmff, span(j.asset),
       {"com.quillmar.assertion.boxesHash.unevaluated: general box hash not evaluated: C2PA 2.4 defines no box "
        "segmentation for this container"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusLists l = check(c.content, c.format, c.asset);
    EXPECT_EQ(codes(l.failure), c.failure);
    EXPECT_TRUE(l.success.empty());
  }
  // The claim's algorithm is the last fall-back.
  const StatusLists from_claim = check(assertion([&] {
    cbor::CborArray e;
    for (const auto& b : j.map) e.push_back(entry({b.name}, sha(slice(j.asset, b.spans[0].first, b.spans[0].second))));
    return e;
  }(), std::nullopt), AssetFormat::Jpeg, span(j.asset), kDefaultProfile, false,
                                       CborValue::map({{text("alg"), text("sha256")}}));
  EXPECT_EQ(from_claim.success.size(), 1u);
}

TEST(BoxHash, HashedUriFailureWithholdsOnlyTheMatch) {
  const RestartJpeg j;
  // The legacy layout adds an informational entry, which stays.
  const StatusLists l = check(j.assertion_over(j.legacy), AssetFormat::Jpeg, span(j.asset), kDefaultProfile, true);
  EXPECT_TRUE(l.success.empty());
  EXPECT_EQ(l.informational.size(), 1u);
  EXPECT_TRUE(l.failure.empty());
}
