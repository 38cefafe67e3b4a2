// The per-segment chain over segment records, the segment manifest readers,
// the seek positions, the stream bounds and the method words.
#include <gtest/gtest.h>

#include "jumbf/jumbf.hpp"
#include "streams/driver.hpp"
#include "streams_fixtures.hpp"

namespace {

using namespace qmtest;
using namespace quillmar;
using streams::SegmentChain;
using streams::SegmentIdentity;
using streams::SegmentRecord;
using streams::StreamEncapsulation;

ByteVec sha(std::string_view s) { return *digest_of("sha256", as_bytes(s)); }

// One well-formed per-segment record at position i of stream "s1".
SegmentRecord record(std::uint64_t i, CborInt seq, std::string stream = "s1") {
  // The hash is taken from the label alone, so a record can work out its predecessor's hash
  // without seeing it: record(2, ...) sets parent to sha("urn:c2pa:seg1"), which is exactly the
  // manifest_hash of record(1, ...).
  SegmentRecord r;
  r.has_manifest = true;
  r.label = "urn:c2pa:seg" + std::to_string(i);
  r.manifest_hash = sha(r.label);
  CborMap m{{T("sequenceNumber"), CborValue::integer(seq)},
            {T("streamId"), T(stream)},
            {T("continuityMethod"), T("c2pa.manifestId")},
            {T("encapsulation"), T("fMP4")},
            {T("method"), T("per-segment")}};
  SegmentIdentity id;
  id.sequence_number = seq;
  id.stream_id = stream;
  id.encapsulation = "fMP4";
  id.method = "per-segment";
  // Position 0 keeps both links at their defaults, because the chain reports a previousManifestId
  // or a parent on a segment that has no predecessor.
  if (i > 0) {
    const std::string previous = "urn:c2pa:seg" + std::to_string(i - 1);
    m.push_back({T("previousManifestId"), T(previous)});
    id.previous_manifest_id = previous;
    r.parent = sha(previous);
  }
  // The declared fields now exist twice, decoded in id and encoded in assertion_bytes. Changing
  // one does not change the other, so a test that alters a number or link for both readings has to
  // encode the map again.
  id.assertion_bytes = enc(M(m));
  r.identity = id;
  return r;
}

// Runs one chain over the records in order, since each step is judged against what came before.
// The StatusLists are fresh for each step and dropped, so only the chain's own messages are
// returned. Seeks count media segments from 0, while positions also count the initialisation
// segment: seek 1 means position 2.
std::vector<std::string> walk(const std::vector<SegmentRecord>& records, std::vector<std::uint64_t> seeks = {}) {
  SegmentChain chain(StreamEncapsulation::Fmp4, seeks);
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    StatusLists lists;
    chain.step(i, records[i], lists);
  }
  return chain.take_failures();
}

// Positions always run 0, 1, 2 whatever the sequence numbers are, so labels and parent hashes stay
// linked and only the declared count can break.
std::vector<SegmentRecord> stream_of(std::initializer_list<CborInt> seqs) {
  std::vector<SegmentRecord> out;
  std::uint64_t i = 0;
  for (CborInt s : seqs) out.push_back(record(i++, s));
  return out;
}

TEST(SegmentChain, ContinuousStreamHasNoFailures) {
  EXPECT_TRUE(walk(stream_of({0, 1, 2, 3})).empty());
}

TEST(SegmentChain, GapRepeatAndSeek) {
  using V = std::vector<std::string>;
  // One break gives two messages, one from the chain's count and one from the live-video check.
  // The stream then goes on from the number the broken segment declared: 4 follows 3, so segment 3
  // is not reported.
  EXPECT_EQ(walk(stream_of({0, 1, 3, 4})),
            (V{"segment 2: unexpected sequence discontinuity, declares sequenceNumber 3, expected 2",
               "segment 2: declared live-video sequence or stream does not follow the preceding segment"}));
  EXPECT_EQ(walk(stream_of({0, 1, 1, 2})),
            (V{"segment 2: unexpected sequence discontinuity, declares sequenceNumber 1, expected 2",
               "segment 2: declared live-video sequence or stream does not follow the preceding segment"}));
  // A seek at media segment 1 (position 2) may restart the count; the parentOf
  // ingredient is still needed but its hash is not compared.
  auto seeked = stream_of({0, 1, 40, 41});
  std::get<ByteVec>(seeked[2].parent) = sha("something else");
  EXPECT_TRUE(walk(seeked, {1}).empty());
  // Without the seek the same stream breaks.
  EXPECT_FALSE(walk(seeked).empty());
  // At a seek a negative number is still refused.
  auto negative = stream_of({0, 1, -1});
  // Only the first message is pinned here; the rest of the list is left open.
  EXPECT_EQ(walk(negative, {1}).front(), "segment 2: declares invalid sequenceNumber -1");
}

TEST(SegmentChain, TamperedLinkAndMissingManifest) {
  using V = std::vector<std::string>;
  auto tampered = stream_of({0, 1, 2});
  // The change is made in segment 1 but reported at segment 2, whose parent still holds the hash
  // of the old manifest. Nothing compares segment 1's hash with its own content in this chain.
  tampered[1].manifest_hash = sha("rewritten");
  EXPECT_EQ(walk(tampered), V{"segment 2: ingredient activeManifest hash does not match the preceding segment's manifest"});

  auto invalid = stream_of({0, 1});
  // The flag alone adds one message; count and links are still intact, so nothing else is
  // reported.
  invalid[1].standalone_invalid = true;
  EXPECT_EQ(walk(invalid), V{"segment 1: standalone validation state is Invalid"});

  // An initialisation segment without a manifest: the first media segment
  // cannot follow an exhausted sequence.
  auto bare = stream_of({0, 1});
  // A default record has no manifest, so segment 1 has nothing to link back to. Its previous id
  // and parent are removed below, both in the struct and in the encoded bytes, which leaves the
  // sequence message as the only one for that segment.
  bare[0] = SegmentRecord{};
  std::get<SegmentIdentity>(bare[1].identity).previous_manifest_id.reset();
  // Replaces the encoded assertion with one that has no previousManifestId, to agree with the
  // field reset just above.
  bare[1].identity = [&] {
    auto id = std::get<SegmentIdentity>(bare[1].identity);
    id.assertion_bytes = enc(M({{T("sequenceNumber"), I(1)}, {T("streamId"), T("s1")},
                                {T("continuityMethod"), T("c2pa.manifestId")}}));
    return id;
  }();
  bare[1].parent = streams::NoParent{};
  EXPECT_EQ(walk(bare), (V{"segment 0: carries no C2PA manifest",
                           "segment 1: sequenceNumber 1 cannot follow an exhausted sequence"}));
}

TEST(SegmentChain, DeclaredFieldsAndLinks) {
  using V = std::vector<std::string>;
  auto changed = stream_of({0, 1, 2, 3});
  // Labels do not depend on the stream id, so the rebuilt records still link correctly to their
  // predecessors; what changes is the declared stream.
  for (std::size_t i = 2; i < 4; ++i) changed[i] = record(i, static_cast<CborInt>(i), "s2");
  // Counting single messages instead of comparing the whole list leaves room for others that the
  // change of stream may also cause.
  const V w = walk(changed);
  // Every later segment with the new id is reported, against the first id.
  EXPECT_EQ(std::count(w.begin(), w.end(), "segment 2: declares streamId \"s2\", expected \"s1\""), 1);
  EXPECT_EQ(std::count(w.begin(), w.end(), "segment 3: declares streamId \"s2\", expected \"s1\""), 1);

  // The declared word is compared exactly here: "cmaf" fails against "CMAF", although
  // parse_encapsulation reads caller input in either case. The chain is driven by hand because
  // walk() is fixed to fMP4.
  auto cmaf = stream_of({0});
  std::get<SegmentIdentity>(cmaf[0].identity).encapsulation = "cmaf";
  SegmentChain chain(StreamEncapsulation::Cmaf, {});
  StatusLists lists;
  chain.step(0, cmaf[0], lists);
  EXPECT_EQ(chain.failures(), V{"segment 0: declares encapsulation \"cmaf\", verified as CMAF"});

  // A missing method is a failure of its own and is shown as the word none, without quotes.
  auto no_method = stream_of({0});
  std::get<SegmentIdentity>(no_method[0].identity).method.reset();
  EXPECT_EQ(walk(no_method), V{"segment 0: declares method none, verified as per-segment"});

  // The two kinds of link are reported separately, so a first segment carrying both gets two
  // messages.
  auto init_links = stream_of({0});
  std::get<SegmentIdentity>(init_links[0].identity).previous_manifest_id = "urn:c2pa:x";
  init_links[0].parent = sha("x");
  EXPECT_EQ(walk(init_links),
            (V{"segment 0: declares previousManifestId \"urn:c2pa:x\" but has no predecessor",
               "segment 0: carries a parentOf c2pa.ingredient.v3 assertion but has no predecessor"}));

  // Only the parent is removed. The previousManifestId still names seg0 correctly, so the missing
  // ingredient is the single failure.
  auto unlinked = stream_of({0, 1});
  unlinked[1].parent = streams::NoParent{};
  EXPECT_EQ(walk(unlinked), V{"segment 1: no parentOf c2pa.ingredient.v3 assertion linking to manifest "
                              "\"urn:c2pa:seg0\""});

  // The id is changed in the struct and in the bytes, while the parent hash stays right. A
  // matching hash does not make up for a wrong name.
  auto wrong_previous = stream_of({0, 1});
  auto id = std::get<SegmentIdentity>(wrong_previous[1].identity);
  id.assertion_bytes = enc(M({{T("sequenceNumber"), I(1)}, {T("streamId"), T("s1")},
                              {T("continuityMethod"), T("c2pa.manifestId")},
                              {T("previousManifestId"), T("urn:c2pa:elsewhere")}}));
  id.previous_manifest_id = "urn:c2pa:elsewhere";
  wrong_previous[1].identity = id;
  EXPECT_EQ(walk(wrong_previous), V{"segment 1: previousManifestId \"urn:c2pa:elsewhere\" does not name the "
                                    "preceding manifest \"urn:c2pa:seg0\""});

  auto unreadable = stream_of({0, 1});
  // The identity can hold either a SegmentIdentity or an error text; the chain passes that text on
  // behind the segment's position.
  unreadable[1].identity = std::string("segment-identity assertion is not referenced by the claim");
  EXPECT_EQ(walk(unreadable).front(), "segment 1: segment-identity assertion is not referenced by the claim");
}

TEST(LiveVideoAssertion, ContinuityCases) {
  // The predecessor already has the largest 64-bit number, so there is no next one to declare. At
  // that point repeating the same number is accepted, as the first case shows, whereas a repeat
  // lower down breaks the stream.
  const streams::PredecessorIdentity max{"s", "urn:p", std::numeric_limits<std::uint64_t>::max()};
  auto identity = [](CborMap m) { return enc(M(std::move(m))); };
  // Order matters here: the variants below address continuityMethod by index 2 and drop
  // previousManifestId by copying only the first three entries.
  const CborMap base{{T("sequenceNumber"), CborValue::integer(static_cast<CborInt>(max.sequence_number))},
                     {T("streamId"), T("s")},
                     {T("continuityMethod"), T("c2pa.manifestId")},
                     {T("previousManifestId"), T("urn:p")}};
  struct Case {
    const char* name;
    ByteVec bytes;
    std::vector<std::string> codes;
  };
  CborMap unknown_method = base;
  unknown_method[2].second = T("c2pa.other");
  CborMap no_previous(base.begin(), base.begin() + 3);
  // The second streamId has the same value as the first, and the assertion is still refused: a
  // repeated key is invalid even when both entries agree.
  CborMap twice = base;
  twice.push_back({T("streamId"), T("s")});
  const std::vector<Case> cases = {
      {"held at 2^64-1", identity(base), {}},
      {"not a map", enc(A({})), {"livevideo.assertion.invalid"}},
      {"streamId twice", identity(twice), {"livevideo.assertion.invalid"}},
      {"unknown method", identity(unknown_method), {"livevideo.continuityMethod.invalid"}},
      {"no previousManifestId", identity(no_previous), {"livevideo.continuityMethod.invalid"}},
  };
  for (const auto& c : cases) {
    StatusLists lists;
    auto r = streams::validate_live_video_assertion(c.bytes, "urn:me", max, lists, "u");
    std::vector<std::string> codes;
    for (const auto& e : lists.failure) codes.push_back(e.code);
    EXPECT_EQ(codes, c.codes) << c.name;
    // A result is returned exactly when no failure code was pushed, so a caller can rely on either
    // sign.
    EXPECT_EQ(r.has_value(), c.codes.empty()) << c.name;
  }
}

// ---- the segment manifest readers ----

struct FakeManifest {
  // Holds the buffers behind the Bytes that keep() hands out, so they live as long as the manifest
  // built from them.
  std::vector<ByteVec> owned;
  jumbf::Manifest m;

  Bytes keep(ByteVec b) {
    owned.push_back(std::move(b));
    return owned.back();
  }
  FakeManifest() { owned.reserve(32); m.label = "urn:c2pa:me"; }

  void add(std::string label, const CborValue& content) {
    // The superbox is only the label text followed by the payload, not a real JUMBF box. That is
    // enough, because claim() hashes these same bytes. Both lists grow together, so one index
    // names the same assertion in each.
    const Bytes payload = keep(enc(content));
    const Bytes superbox = keep(concat_all({text_bytes(label), ByteVec(payload.begin(), payload.end())}));
    m.assertions.push_back({label, superbox});
    m.contents.push_back({label, payload});
  }
  // Claim references: (url, box index, hash tweak).
  void claim(std::vector<std::tuple<std::string, std::size_t, bool>> refs) {
    // The index counts add() calls from 0, so the assertions must be added before the claim is
    // made. Calling this again replaces the claim, which lets one manifest serve several cases.
    std::vector<CborValue> list;
    for (auto& [url, index, wrong] : refs) {
      ByteVec h = *digest_of("sha256", m.assertions[index].superbox);
      // Flipping one bit keeps the hash at its full length, so the reference can fail only on the
      // comparison of values.
      if (wrong) h[0] ^= 1;
      list.push_back(M({{T("url"), T(url)}, {T("hash"), B(h)}}));
    }
    m.claim_cbor = keep(enc(M({{T("alg"), T("sha256")}, {T("created_assertions"), A(list)}})));
  }
};

TEST(SegmentReaders, ClaimReferenceNamesThisManifestAndMatchesTheHash) {
  FakeManifest f;
  f.add("c2pa.session-keys", M({}));
  const std::string own = "self#jumbf=/c2pa/urn:c2pa:me/c2pa.assertions/c2pa.session-keys";
  struct Case {
    const char* name;
    std::string url;
    bool wrong_hash;
    bool referenced;
  };
  const std::vector<Case> cases = {
      {"own absolute url", own, false, true},
      {"relative url", "self#jumbf=c2pa.assertions/c2pa.session-keys", false, true},
      {"another manifest's url", "self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/c2pa.session-keys", false, false},
      {"bare label", "c2pa.session-keys", false, false},
      {"wrong hash", own, true, false},
  };
  for (const auto& c : cases) {
    f.claim({{c.url, 0, c.wrong_hash}});
    EXPECT_EQ(streams::claim_references_assertion(f.m, f.m.assertions[0]), c.referenced) << c.name;
  }
  // With no claim at all, nothing counts as referenced, even an assertion that is present.
  f.m.claim_cbor.reset();
  EXPECT_FALSE(streams::claim_references_assertion(f.m, f.m.assertions[0]));
}

TEST(SegmentReaders, IdentityAndParentOf) {
  const std::string prefix = "self#jumbf=c2pa.assertions/";
  {
    FakeManifest f;
    // A numbered label such as segment__1 is not taken as the identity assertion, even though the
    // claim references it with the right hash.
    f.add("com.quillmar.livevideo.segment__1", M({{T("sequenceNumber"), I(1)}}));
    f.claim({{prefix + "com.quillmar.livevideo.segment__1", 0, false}});
    EXPECT_EQ(std::get<std::string>(streams::check_segment_identity(f.m)), "missing segment-identity assertion");
  }
  {
    FakeManifest f;
    // A sequence number given as text leaves that one field empty; it does not spoil the rest, and
    // streamId is still read.
    f.add("com.quillmar.livevideo.segment", M({{T("sequenceNumber"), T("5")}, {T("streamId"), T("a")}}));
    f.claim({{prefix + "com.quillmar.livevideo.segment", 0, false}});
    const auto id = std::get<SegmentIdentity>(streams::check_segment_identity(f.m));
    EXPECT_FALSE(id.sequence_number);
    EXPECT_EQ(id.stream_id, "a");
  }
  {
    FakeManifest f;  // one stream to a reader of the first entry, another to a reader of the last
    f.add("com.quillmar.livevideo.segment",
          M({{T("sequenceNumber"), I(5)}, {T("streamId"), T("a")}, {T("streamId"), T("b")}}));
    f.claim({{prefix + "com.quillmar.livevideo.segment", 0, false}});
    EXPECT_EQ(std::get<std::string>(streams::check_segment_identity(f.m)),
              "segment-identity assertion is not decodable CBOR");
  }
  {
    FakeManifest f;
    // The array would be the wrong shape too, but the missing reference is what gets reported.
    f.add("com.quillmar.livevideo.segment", A({I(1)}));
    f.claim({});
    EXPECT_EQ(std::get<std::string>(streams::check_segment_identity(f.m)),
              "segment-identity assertion is not referenced by the claim");
  }
  {
    FakeManifest f;  // relationship componentOf first: no candidate
    f.add("c2pa.ingredient.v3", M({{T("relationship"), T("componentOf")}, {T("relationship"), T("parentOf")}}));
    f.add("c2pa.ingredient.v3__2", M({{T("relationship"), T("parentOf")},
                                       {T("activeManifest"), M({{T("hash"), B(sha("p"))}})}}));
    f.claim({{prefix + "c2pa.ingredient.v3__2", 1, false}});
    EXPECT_EQ(std::get<ByteVec>(streams::check_parent_of_ingredient(f.m)), sha("p"));
  }
  {
    FakeManifest f;  // two parentOf, one unreferenced: still the "more than one" error
    // Candidates are counted before references are looked at. Otherwise the unreferenced second
    // one would be skipped and the first accepted.
    f.add("c2pa.ingredient.v3", M({{T("relationship"), T("parentOf")}}));
    f.add("c2pa.ingredient.v3__2", M({{T("relationship"), T("parentOf")}}));
    f.claim({{prefix + "c2pa.ingredient.v3", 0, false}});
    EXPECT_EQ(std::get<std::string>(streams::check_parent_of_ingredient(f.m)),
              "carries more than one parentOf ingredient assertion, so its chain link cannot be trusted");
  }
}

// ---- inputs ----

TEST(StreamInputs, SeekPositions) {
  struct Case {
    std::vector<std::uint64_t> positions;
    std::size_t segments;
    const char* error;
  };
  // Valid positions run from 0 to segments - 1. The last case breaks both rules, 7 being out of
  // range and 1 out of order, and shows that the range message wins. A null error marks a case
  // that must pass.
  const std::vector<Case> cases = {
      {{}, 0, nullptr},
      {{0, 2}, 3, nullptr},
      {{3}, 3, "expected seek position 3 is outside 3 presented segment(s)"},
      {{0}, 0, "expected seek position 0 is outside 0 presented segment(s)"},
      {{0, 0}, 2, "expected seek positions must be unique and strictly increasing"},
      {{2, 1}, 5, "expected seek positions must be unique and strictly increasing"},
      {{7, 1}, 5, "expected seek position 7 is outside 5 presented segment(s)"},
  };
  for (const auto& c : cases) {
    auto r = validate::check_seek_positions(c.positions, c.segments);
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "stream verification failed: " + std::string(c.error));
  }
}

TEST(StreamInputs, CountAndSizeBounds) {
  // The same byte limit holds for the first argument and for each media segment: exactly the limit
  // passes, one byte more fails, also when the oversized segment comes after a good one.
  const ByteVec at_limit(streams::kMaxSegmentBytes), past(streams::kMaxSegmentBytes + 1);
  EXPECT_TRUE(streams::check_stream_bounds(at_limit, {Bytes(at_limit)}).ok());
  EXPECT_FALSE(streams::check_stream_bounds(past, {}).ok());
  EXPECT_FALSE(streams::check_stream_bounds({}, {Bytes(at_limit), Bytes(past)}).ok());
  // Empty segments reach the count limit without using memory for content; one more makes 16385.
  std::vector<Bytes> many(streams::kMaxStreamSegments);
  EXPECT_TRUE(streams::check_stream_bounds({}, many).ok());
  many.emplace_back();
  auto r = streams::check_stream_bounds({}, many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "stream verification failed: 16385 media segments exceed the limit of 16384");
}

// The words a caller gives and the report writes: each read ignoring ASCII
// case only, at its exact length.
TEST(StreamInputs, EncapsulationAndMethodWords) {
  using streams::StreamMethod;
  // Spaces are not trimmed. The row with an explicit length of 12 holds the 11 characters of the
  // word plus a zero byte; without that length the view would end at the zero and match.
  struct Case {
    std::string_view text;
    std::optional<StreamEncapsulation> encapsulation;
    std::optional<StreamMethod> method;
  } cases[] = {
      {"fmp4", StreamEncapsulation::Fmp4, std::nullopt},
      {"FMP4", StreamEncapsulation::Fmp4, std::nullopt},
      {"Cmaf", StreamEncapsulation::Cmaf, std::nullopt},
      {"mp4", std::nullopt, std::nullopt},
      {"fmp4 ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"per-segment", std::nullopt, StreamMethod::PerSegment},
      {"Per-Segment", std::nullopt, StreamMethod::PerSegment},
      {"VERIFIABLE-SEGMENT-INFO", std::nullopt, StreamMethod::VerifiableSegmentInfo},
      {"per_segment", std::nullopt, std::nullopt},
      {"per-segments", std::nullopt, std::nullopt},
      {"per-segment ", std::nullopt, std::nullopt},
      {"per-segmenT\xC3", std::nullopt, std::nullopt},
      {std::string_view("per-segment\0", 12), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streams::parse_encapsulation(c.text), c.encapsulation) << c.text;
    EXPECT_EQ(streams::parse_stream_method(c.text), c.method) << c.text;
  }
  // Each display word must parse back to its own value, so a word copied from a report works as
  // input.
  for (const auto e : {StreamEncapsulation::Fmp4, StreamEncapsulation::Cmaf})
    EXPECT_EQ(streams::parse_encapsulation(streams::encapsulation_display(e)), e);
  for (const auto m : {StreamMethod::VerifiableSegmentInfo, StreamMethod::PerSegment})
    EXPECT_EQ(streams::parse_stream_method(streams::stream_method_display(m)), m);
}

}  // namespace
