/*
 * Checks validate_multi_asset_hash, which ties the bytes of an asset to a list of parts, each
 * bound by a hash assertion of its own, along with the helpers that parse exclusions and describe
 * locators. The validator tests fill a Multi: it stores part assertions with the claim's
 * references to them, builds the part records that name them, then encodes the records and runs
 * the validator with lookups into that store. A part assertion and the record naming it derive the
 * same reference digest from the label, so they agree until a test alters one. Results are
 * compared as "code: explanation" strings, which pins wording and order as well as the verdict.
 */
#include <gtest/gtest.h>

#include <map>

#include "bindings/multi_asset.hpp"
#include "common/digest.hpp"
#include "formats/bmff_exclusions.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::bindings;
using cbor::CborValue;
using formats::AssetFormat;
using namespace qmtest;

namespace {

CborValue text(std::string s) { return CborValue::text(std::move(s)); }
CborValue u64(std::uint64_t v) { return CborValue::integer(static_cast<cbor::CborInt>(v)); }
// The result is dereferenced unchecked, so the algorithm name has to be one digest_of knows.
ByteVec sha(Bytes b) { return *digest_of("sha256", b); }
Bytes span(const ByteVec& b) { return Bytes(b.data(), b.size()); }
ByteVec encode(const CborValue& v) { return *cbor::cbor_to_vec(v, cbor::EncodeMode::Definite); }

// The entry's URL is left out here because run_content already checks it.
std::vector<std::string> codes(const std::vector<StatusEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.code + ": " + e.explanation);
  return out;
}
using V = std::vector<std::string>;

// The URL resolver in run_content accepts this prefix alone; a URL that starts otherwise counts as
// not local to the claim.
constexpr const char* kRelative = "self#jumbf=c2pa.assertions/";

// A manifest's part assertions, its declared references and a multi-asset assertion over them.
struct Multi {
  // Names the algorithm used when neither the part assertion nor the multi-asset assertion names
  // one.
  CborValue claim = CborValue::map({{text("alg"), text("sha256")}});
  // content is the stored CBOR and value its decoded form. An empty value stands for an assertion
  // that is present but could not be decoded, which differs from a label that is not held at all.
  struct Held {
    ByteVec content;
    std::optional<CborValue> value;
  };
  // The transparent comparison lets the lookup in run_content search by string_view without
  // building a string.
  std::map<std::string, Held, std::less<>> held;
  std::vector<std::pair<std::string, CborValue>> refs;  // label, hashed URI
  // Entries added to the multi-asset map after "parts", such as an "alg" of its own.
  cbor::CborMap multi_extra;

  // The reference digest stands in for the digest of the assertion box.
  ByteVec ref_hash(const std::string& label) const { return sha(as_bytes(label)); }

  // Stores the assertion and declares it in the claim in one step. Adding a label twice would
  // replace the held assertion but leave two references, so a test that reuses an assertion adds
  // it once and names it from many parts.
  void add(const std::string& label, const CborValue& value) {
    held[label] = {encode(value), value};
    refs.emplace_back(label, CborValue::map({{text("url"), text(kRelative + label)},
                                             {text("hash"), CborValue::bytes(ref_hash(label))}}));
  }
  // The digest covers all of content; the exclusions are written down but not applied to it. A
  // caller whose exclusions drop bytes has to supply a digest of the remaining bytes through add
  // instead.
  void add_data_part(const std::string& label, Bytes content, cbor::CborArray exclusions = {}) {
    cbor::CborMap m{{text("hash"), CborValue::bytes(sha(content))}};
    if (!exclusions.empty()) m.push_back({text("exclusions"), CborValue::array(std::move(exclusions))});
    add(label, CborValue::map(m));
  }
  // Entry 0 is the location and entry 1 the hashAssertion; several tests replace them by index, so
  // this order has to stay. Without a value for optional the key is left out, which is a different
  // input from an explicit false.
  CborValue part(const std::string& label, std::uint64_t offset, std::uint64_t length,
                 std::optional<bool> optional = std::nullopt) const {
    cbor::CborMap m{{text("location"), CborValue::map({{text("byteOffset"), u64(offset)}, {text("length"), u64(length)}})},
                    {text("hashAssertion"), CborValue::map({{text("url"), text(kRelative + label)},
                                                            {text("hash"), CborValue::bytes(ref_hash(label))}})}};
    if (optional) m.push_back({text("optional"), CborValue::boolean(*optional)});
    return CborValue::map(m);
  }

  StatusLists run(const cbor::CborArray& parts, const ByteVec& asset, AssetFormat format = AssetFormat::Jpeg) {
    cbor::CborMap m{{text("parts"), CborValue::array(parts)}};
    for (auto& kv : multi_extra) m.push_back(kv);
    return run_content(encode(CborValue::map(m)), asset, format);
  }
  // Takes the encoded assertion as it is, so a test can pass content that run would never produce,
  // such as CBOR with a byte left over.
  StatusLists run_content(const ByteVec& content, const ByteVec& asset, AssetFormat format = AssetFormat::Jpeg) {
    std::vector<DeclaredReference> declared;
    // Each declaration points into refs, so refs must not change until the validator returns.
    for (const auto& [label, r] : refs) declared.push_back({label, &r});
    StatusLists lists;
    validate_multi_asset_hash(
        {claim, declared,
         [&](std::string_view label) -> std::optional<PartAssertion> {
           // An unknown label gives nothing, while a held label without a decoded value gives a
           // null pointer together with its bytes. The validator can so tell a missing assertion
           // from an undecodable one.
           auto it = held.find(label);
           if (it == held.end()) return std::nullopt;
           return PartAssertion{it->second.value ? &*it->second.value : nullptr, span(it->second.content)};
         },
         [](std::string_view url) -> std::optional<std::string_view> {
           if (!url.starts_with(kRelative)) return std::nullopt;
           // Cutting the prefix leaves the label: "self#jumbf=c2pa.assertions/x" becomes "x".
           return url.substr(std::string_view(kRelative).size());
         },
         span(content), span(asset), format, "urn:uuid:m1",
         "self#jumbf=/c2pa/urn:uuid:m1/c2pa.assertions/c2pa.hash.multi-asset", kDefaultProfile, lists});
    // Whatever the outcome, a status entry must carry the URL of the multi-asset assertion and not
    // that of the part it talks about.
    for (const auto* list : {&lists.success, &lists.informational, &lists.failure})
      for (const auto& e : *list) EXPECT_EQ(e.url, "self#jumbf=/c2pa/urn:uuid:m1/c2pa.assertions/c2pa.hash.multi-asset");
    return lists;
  }
};

// The values are taken modulo 256: index 0 gives 1, index 1 gives 8, index 37 gives 260, stored as
// 4. As 7 is odd, no value repeats within 256 bytes, so a range read at a wrong offset cannot hash
// the same by chance of equal bytes.
ByteVec bytes_counting(std::size_t n) {
  ByteVec b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// One entry for the whole assertion, not one for each part; it appears only if nothing failed.
const std::string kAllValid = "assertion.multiAssetHash.match: all required multi-asset parts valid";

}  // namespace

// Part digests are taken from the first 150 bytes, so a failing row fails for its layout and not
// for a wrong hash.
TEST(MultiAsset, Layout) {
  const ByteVec asset = bytes_counting(150);
  const Bytes a = span(asset);
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::optional<bool>>> parts;  // offset, length, optional
    std::size_t asset_size;
    V success, failure;
  };
  // A part that starts at the end of the asset and has a length is absent: offset 150 of 150
  // passes if optional and is a missing part if required. One that starts inside and runs past the
  // end, such as [100, 200), is truncated instead. A zero-length part at the end is neither, and
  // its digest of no bytes is checked.
  const Case cases[] = {
      {"two parts tile the asset", {{0, 100, {}}, {100, 50, {}}}, 150, {kAllValid}, {}},
      {"trailing bytes", {{0, 100, {}}, {100, 50, {}}}, 160, {},
       {"assertion.multiAssetHash.malformed: asset has 10 uncovered trailing bytes beyond declared parts"}},
      {"overlap", {{0, 100, {}}, {90, 60, {}}}, 150, {},
       {"assertion.multiAssetHash.malformed: multi-asset parts are not contiguous and ordered: 'c2pa.hash.data.part__2' "
        "starts at 90 (expected 100)"}},
      {"gap", {{0, 100, {}}, {101, 49, {}}}, 150, {},
       {"assertion.multiAssetHash.malformed: multi-asset parts are not contiguous and ordered: 'c2pa.hash.data.part__2' "
        "starts at 101 (expected 100)"}},
      {"not starting at 0", {{1, 149, {}}}, 150, {},
       {"assertion.multiAssetHash.malformed: multi-asset parts are not contiguous and ordered: 'c2pa.hash.data.part__1' "
        "starts at 1 (expected 0)"}},
      {"optional part absent", {{0, 150, {}}, {150, 50, true}}, 150, {kAllValid}, {}},
      {"required part absent", {{0, 150, {}}, {150, 50, false}}, 150, {},
       {"assertion.multiAssetHash.missingPart: required part 'c2pa.hash.data.part__2' is absent"}},
      {"truncated part", {{0, 100, {}}, {100, 100, {}}}, 150, {},
       {"assertion.multiAssetHash.mismatch: part 'c2pa.hash.data.part__2' is truncated: byte range [100, 200) exceeds "
        "asset length 150"}},
      {"zero-length part at the end is verified", {{0, 150, {}}, {150, 0, {}}}, 150, {kAllValid}, {}},
      {"bounds overflow", {{0, 150, {}}, {150, UINT64_MAX, {}}}, 150, {},
       {"assertion.multiAssetHash.malformed: multi-asset part 'c2pa.hash.data.part__2' bounds overflow"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multi m;
    ByteVec bytes = asset;
    // Only the row with size 160 grows, which gives it ten bytes that no part covers.
    bytes.resize(c.asset_size, 0xEE);
    cbor::CborArray parts;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const auto [offset, length, optional] = c.parts[i];
      const std::string label = "c2pa.hash.data.part__" + std::to_string(i + 1);
      // Keeps the fixture's own range inside the asset and free of overflow. For offset 150 and
      // length UINT64_MAX, the length is cut to 1000 and the end of 1150 to 150; for offset 100
      // and length 100 the end becomes 150, so 50 bytes are hashed.
      const std::uint64_t end = std::min<std::uint64_t>(offset + std::min<std::uint64_t>(length, 1000), a.size());
      m.add_data_part(label, offset < a.size() ? a.subspan(offset, end - offset) : Bytes());
      // The record gets the uncut offset and length, since those are what the validator has to
      // judge.
      parts.push_back(m.part(label, offset, length, optional));
    }
    const StatusLists l = m.run(parts, bytes);
    EXPECT_EQ(codes(l.success), c.success);
    EXPECT_EQ(codes(l.failure), c.failure);
  }
}

TEST(MultiAsset, EveryChangedPartIsReported) {
  ByteVec asset = bytes_counting(150);
  Multi m;
  m.add_data_part("c2pa.hash.data.part__1", span(asset).subspan(0, 100));
  m.add_data_part("c2pa.hash.data.part__2", span(asset).subspan(100, 50));
  const cbor::CborArray parts = {m.part("c2pa.hash.data.part__1", 0, 100), m.part("c2pa.hash.data.part__2", 100, 50)};
  // The digests were taken above, so these flips break them: byte 5 lies in part 1, [0, 100), and
  // byte 140 in part 2, [100, 150). Two failures in part order show that the first mismatch does
  // not end the check.
  asset[5] ^= 1;
  asset[140] ^= 1;
  EXPECT_EQ(codes(m.run(parts, asset).failure),
            (V{"assertion.multiAssetHash.mismatch: part 'c2pa.hash.data.part__1' failed: data hash mismatch",
               "assertion.multiAssetHash.mismatch: part 'c2pa.hash.data.part__2' failed: data hash mismatch"}));
}

// Starts from one valid part over 30 bytes and spoils a single record, or the whole assertion, in
// each row.
TEST(MultiAsset, AssertionAndPartRecords) {
  const ByteVec asset = bytes_counting(30);
  const std::string data1 = "c2pa.hash.data.part__1";
  // Relies on Multi::part putting the location first.
  const auto with_location = [](const CborValue& part, CborValue location) {
    cbor::CborMap m = *part.as_map();
    m[0].second = std::move(location);
    return CborValue::map(m);
  };
  // Copies the remaining entries in their order. Keys are dereferenced as text, so the map may
  // hold text keys only.
  const auto without = [](const CborValue& part, std::string_view key) {
    cbor::CborMap m;
    for (const auto& kv : *part.as_map())
      if (*kv.first.as_text() != key) m.push_back(kv);
    return CborValue::map(m);
  };
  Multi base;
  base.add_data_part(data1, span(asset));
  const CborValue good = base.part(data1, 0, 30);
  // Rebuilds the hashAssertion so that its label, digest or algorithm can depart from the
  // reference the claim declares.
  const auto hashed_uri = [&](std::string label, ByteVec hash, std::optional<std::string> alg = std::nullopt) {
    cbor::CborMap m{{text("url"), text(kRelative + label)}, {text("hash"), CborValue::bytes(std::move(hash))}};
    if (alg) m.push_back({text("alg"), text(*alg)});
    cbor::CborMap p = *good.as_map();
    p[1].second = CborValue::map(m);
    return CborValue::map(p);
  };
  const std::string m = "assertion.multiAssetHash.malformed: ";
  struct Case {
    const char* name;
    CborValue part;
    std::string failure;
  };
  // The rows also pin the order of the checks. The two labels that are no .part method are not
  // declared in the claim either, yet the message is about the method, so the label is judged
  // first. In the last row the digest is right, but the declared reference has no "alg", and
  // adding one is enough to stop the two being the same.
  const Case cases[] = {
      {"not a map", u64(1), m + "multi-asset part has no locator"},
      {"no location", without(good, "location"), m + "multi-asset part has no locator"},
      {"optional not a bool", [&] {
         cbor::CborMap p = *good.as_map();
         p.push_back({text("optional"), u64(1)});
         return CborValue::map(p);
       }(), m + "multi-asset part optional flag is not a boolean"},
      {"all three locator keys",
       with_location(good, CborValue::map({{text("byteOffset"), u64(0)}, {text("length"), u64(30)},
                                           {text("bmffBox"), text("/moov")}})),
       m + "locator must contain exactly byteOffset+length or bmffBox"},
      {"only byteOffset", with_location(good, CborValue::map({{text("byteOffset"), u64(0)}})),
       m + "locator must contain exactly byteOffset+length or bmffBox"},
      {"empty location", with_location(good, CborValue::map({})),
       m + "locator must contain exactly byteOffset+length or bmffBox"},
      {"negative offset",
       with_location(good, CborValue::map({{text("byteOffset"), CborValue::integer(-1)}, {text("length"), u64(30)}})),
       m + "byte-offset locator has a negative or non-integer bound"},
      {"empty bmffBox", with_location(good, CborValue::map({{text("bmffBox"), text("")}})),
       m + "bmffBox locator is not a non-empty string"},
      {"bmffBox in a JPEG", with_location(good, CborValue::map({{text("bmffBox"), text("/mdat")}})),
       m + "bmffBox locator used for a non-BMFF asset"},
      {"no hashAssertion", without(good, "hashAssertion"), m + "multi-asset part has no hashAssertion"},
      {"hashAssertion without url", [&] {
         cbor::CborMap p = *good.as_map();
         p[1].second = CborValue::map({{text("hash"), CborValue::bytes(ByteVec(32))}});
         return CborValue::map(p);
       }(), m + "part hashAssertion is not a HashedUri"},
      {"url of another manifest", [&] {
         cbor::CborMap p = *good.as_map();
         // There is no hash here either, yet the expected message is about the URI, so whether it
         // is local is decided first.
         p[1].second = CborValue::map({{text("url"), text("self#jumbf=/c2pa/other/c2pa.assertions/x")}});
         return CborValue::map(p);
       }(), m + "part hash assertion URI 'self#jumbf=/c2pa/other/c2pa.assertions/x' is not local to the claim"},
      {"bare instance separator", hashed_uri("c2pa.hash.data.part__", ByteVec(32)),
       m + "part hash assertion 'c2pa.hash.data.part__' is not a supported .part method"},
      {"label with a trailing letter", hashed_uri("c2pa.hash.data.partx", ByteVec(32)),
       m + "part hash assertion 'c2pa.hash.data.partx' is not a supported .part method"},
      {"hash differs from the claim's", hashed_uri(data1, ByteVec(32)),
       m + "part hashAssertion 'c2pa.hash.data.part__1' is not an exact declared HashedUri"},
      {"algorithm differs from the claim's", hashed_uri(data1, base.ref_hash(data1), "sha512"),
       m + "part hashAssertion 'c2pa.hash.data.part__1' is not an exact declared HashedUri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multi mm = base;
    const StatusLists l = mm.run({c.part}, asset);
    EXPECT_EQ(codes(l.failure), V{c.failure});
    EXPECT_TRUE(l.success.empty());
  }

  // For these rows the assertion itself is replaced, so the failure comes before a part is looked
  // at.
  struct Whole {
    const char* name;
    ByteVec content;
    std::string failure;
  };
  cbor::CborArray many;
  // The <= gives one entry more than the bound, 4097. If the integers were read as parts, they
  // would be reported as having no locator, so the single bound message shows that the count is
  // checked first.
  for (std::size_t i = 0; i <= MAX_MULTI_ASSET_PARTS; ++i) many.push_back(u64(0));  // never read
  const Whole wholes[] = {
      {"trailing byte", [] {
         ByteVec b = encode(CborValue::map({}));
         // The map before this byte is complete and valid; the decoder has to refuse input that it
         // does not use up.
         b.push_back(0);
         return b;
       }(), m + "multi-asset CBOR invalid"},
      {"no parts", encode(CborValue::map({})), m + "multi-asset has no parts array"},
      {"empty parts", encode(CborValue::map({{text("parts"), CborValue::array({})}})), m + "multi-asset parts array is empty"},
      {"one part over the bound", encode(CborValue::map({{text("parts"), CborValue::array(many)}})),
       m + "multi-asset part count exceeds verifier bound (4096)"},
  };
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.name);
    Multi mm = base;
    EXPECT_EQ(codes(mm.run_content(w.content, asset).failure), V{w.failure});
  }
}

// The accepting side of the bound: 4096 parts pass, while the test above has 4097 refused.
TEST(MultiAsset, PartCountAtTheBound) {
  // 4096 one-byte parts over 4096 equal bytes, all bound by one data part.
  const ByteVec asset(MAX_MULTI_ASSET_PARTS, 0x5A);
  Multi m;
  m.add_data_part("c2pa.hash.data.part", span(asset).subspan(0, 1));
  cbor::CborArray parts;
  for (std::size_t i = 0; i < MAX_MULTI_ASSET_PARTS; ++i) parts.push_back(m.part("c2pa.hash.data.part", i, 1));
  EXPECT_EQ(codes(m.run(parts, asset).success), V{kAllValid});
}

// The label of the part assertion selects how the part is hashed: data, BMFF or general boxes.
// Each row uses one part over all 30 bytes, so the outcome depends on the assertion alone.
TEST(MultiAsset, PartAssertionsByMethod) {
  const ByteVec asset = bytes_counting(30);
  const Bytes a = span(asset);
  const std::string l = "c2pa.hash.data.part__1";
  const std::string m = "assertion.multiAssetHash.malformed: ";
  const auto ex = [](std::uint64_t s, std::uint64_t n) {
    return CborValue::map({{text("start"), u64(s)}, {text("length"), u64(n)}});
  };
  // Exclusions (10, 5) and (12, 10) leave bytes 0..9 and 22..29.
  ByteVec kept(asset.begin(), asset.begin() + 10);
  // The two ranges, [10, 15) and [12, 22), unite to 12 bytes, which leaves 10 + 8 = 18 of the 30.
  // Skipping them one after the other would count bytes 12 to 14 twice.
  kept.insert(kept.end(), asset.begin() + 22, asset.end());
  struct Case {
    const char* name;
    std::string label;
    std::optional<CborValue> assertion;  // nothing: stored undecodable
    V success, failure;
  };
  // The first row lists its exclusions out of order as well as overlapping. In the second, 20 + 11
  // = 31 passes the 30 bytes of the part. The sha384 row carries a 32-byte digest where 48 bytes
  // are needed. The last row fails although run passes JPEG as the format, because the bytes of
  // the part start with neither a JPEG nor a PNG signature.
  const Case cases[] = {
      {"overlapping exclusions skip their union", l,
       CborValue::map({{text("hash"), CborValue::bytes(sha(span(kept)))},
                       {text("exclusions"), CborValue::array({ex(12, 10), ex(10, 5)})}}),
       {kAllValid}, {}},
      {"exclusion past the part", l,
       CborValue::map({{text("hash"), CborValue::bytes(sha(a))}, {text("exclusions"), CborValue::array({ex(20, 11)})}}),
       {}, {m + "data hash part assertion '" + l + "' has invalid exclusions: exclusion range extends beyond the located part"}},
      {"null exclusions", l,
       CborValue::map({{text("hash"), CborValue::bytes(sha(a))}, {text("exclusions"), CborValue::null()}}), {},
       {m + "data hash part assertion '" + l + "' has invalid exclusions: exclusions is not an array"}},
      {"no hash", l, CborValue::map({}), {}, {m + "data hash part assertion '" + l + "' has no hash"}},
      {"digest width of another algorithm", l,
       CborValue::map({{text("hash"), CborValue::bytes(sha(a))}, {text("alg"), text("sha384")}}), {},
       {"algorithm.unsupported: data hash part '" + l + "' has an unsupported algorithm or digest width"}},
      {"undecodable", l, std::nullopt, {}, {m + "part hash assertion '" + l + "' is missing or invalid CBOR"}},
      {"BMFF part without exclusions", "c2pa.hash.bmff.v3.part__7",
       CborValue::map({{text("hash"), CborValue::bytes(sha(a))}}), {},
       {m + "BMFF part assertion 'c2pa.hash.bmff.v3.part__7' has invalid exclusions: BMFF hash assertion has no "
            "exclusions array"}},
      {"BMFF part over bytes that are no BMFF", "c2pa.hash.bmff.v2.part",
       CborValue::map({{text("hash"), CborValue::bytes(sha(a))},
                       {text("exclusions"), CborValue::array({CborValue::map({{text("xpath"), text("/free")}})})}}),
       {},
       {m + "part 'c2pa.hash.bmff.v2.part' failed: BMFF part hashing failed: unexpected end of data while parsing "
            "Bmff"}},
      {"BMFF part without hash or tree", "c2pa.hash.bmff.v2.part", CborValue::map({}), {},
       {m + "BMFF part assertion 'c2pa.hash.bmff.v2.part' has no hash or merkle tree"}},
      {"general-box part that is no JPEG or PNG", "c2pa.hash.boxes.part", CborValue::map({}), {},
       {m + "general-box part 'c2pa.hash.boxes.part' is not a supported JPEG or PNG part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multi mm;
    mm.add(c.label, c.assertion.value_or(CborValue::map({})));
    // The label stays declared and its bytes stay held; only the decoded value goes, which is how
    // run_content presents an undecodable assertion.
    if (!c.assertion) mm.held[c.label].value.reset();
    const StatusLists r = mm.run({mm.part(c.label, 0, 30)}, asset);
    EXPECT_EQ(codes(r.success), c.success);
    EXPECT_EQ(codes(r.failure), c.failure);
  }
}

// The algorithm is looked up in the part assertion, then in the multi-asset assertion, then in the
// claim. The digest is a correct SHA-512 throughout, so a row passes exactly when that search ends
// at sha512; the last row stops at the nearer sha256 and fails.
TEST(MultiAsset, AlgorithmOfThePartAssertion) {
  const ByteVec asset = bytes_counting(30);
  const ByteVec h512 = *digest_of("sha512", span(asset));
  struct Case {
    const char* name;
    std::optional<std::string> part_alg, multi_alg, claim_alg;
    bool ok;
  };
  const Case cases[] = {
      {"its own", "sha512", "sha256", "sha256", true},
      {"the multi-asset assertion's", std::nullopt, "sha512", "sha256", true},
      {"the claim's", std::nullopt, std::nullopt, "sha512", true},
      {"the wrong one", std::nullopt, "sha256", "sha512", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multi m;
    // The reference in the claim names its algorithm, so the claim's may differ.
    cbor::CborMap pa{{text("hash"), CborValue::bytes(h512)}};
    if (c.part_alg) pa.push_back({text("alg"), text(*c.part_alg)});
    m.add("c2pa.hash.data.part", CborValue::map(pa));
    // The same entry is added to the hashAssertion of the part below. The two have to stay
    // identical, or the row would fail on the reference before reaching the algorithm under test.
    m.refs.back().second.as_map()->push_back({text("alg"), text("sha256")});
    if (c.claim_alg) m.claim = CborValue::map({{text("alg"), text(*c.claim_alg)}});
    if (c.multi_alg) m.multi_extra.push_back({text("alg"), text(*c.multi_alg)});
    CborValue part = m.part("c2pa.hash.data.part", 0, 30);
    (*part.as_map())[1].second.as_map()->push_back({text("alg"), text("sha256")});
    const StatusLists r = m.run({part}, asset);
    // On a mismatch the first failure's explanation is printed, as the counts alone would not say
    // what went wrong.
    EXPECT_EQ(r.success.size(), c.ok ? 1u : 0u) << (r.failure.empty() ? "" : r.failure.front().explanation);
  }
}

TEST(MultiAsset, GeneralBoxPartsNestTheBoxHash) {
  // A JPEG part followed by a data part.
  const Buf jpeg = cat({soi(), segment(0xE0, {'J', 'F', 'I', 'F', 0}), app11_packets(manifest_store()), sos_header(),
                        Buf{0x12, 0x34, 0x56}, eoi()});
  const ByteVec tail = bytes_counting(20);
  ByteVec asset(jpeg.begin(), jpeg.end());
  asset.insert(asset.end(), tail.begin(), tail.end());
  // Builds one entry for each box the format code finds, in that order. The wrong variant flips a
  // bit in the stored digest of SOS and leaves the asset alone, so the data part behind it still
  // matches.
  const auto box_hash = [&](bool wrong) {
    cbor::CborArray entries;
    const auto map = formats::box_map_for_format(AssetFormat::Jpeg, Bytes(jpeg.data(), jpeg.size())).value().value();
    for (const auto& b : map) {
      cbor::CborMap e{{text("names"), CborValue::array({text(b.name)})}};
      // A span is a pair of begin and end offsets, so its length is the difference.
      ByteVec h = sha(Bytes(jpeg.data(), jpeg.size()).subspan(b.spans[0].first, b.spans[0].second - b.spans[0].first));
      if (wrong && b.name == "SOS") h[0] ^= 1;
      // The manifest store's box is named but gets no hash: the box list would be stored inside
      // it, and a digest cannot cover itself.
      if (b.name != "C2PA") e.push_back({text("hash"), CborValue::bytes(h)});
      entries.push_back(CborValue::map(e));
    }
    return CborValue::map({{text("boxes"), CborValue::array(entries)}, {text("alg"), text("sha256")}});
  };
  const std::string p1 = "c2pa.hash.boxes.part", p2 = "c2pa.hash.data.part";
  struct Case {
    const char* name;
    CborValue assertion;
    V success, failure;
  };
  // A failure inside the box hash is reported under the multi-asset codes, with the inner
  // explanation after "failed: ". The kind is kept: altered bytes give a mismatch, a missing box
  // list gives malformed.
  const Case cases[] = {
      {"match", box_hash(false), {kAllValid}, {}},
      {"nested mismatch", box_hash(true), {},
       {"assertion.multiAssetHash.mismatch: part 'c2pa.hash.boxes.part' failed: box hash mismatch: asset bytes altered"}},
      {"nested malformed", CborValue::map({}), {},
       {"assertion.multiAssetHash.malformed: part 'c2pa.hash.boxes.part' failed: no boxes field"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multi m;
    m.add(p1, c.assertion);
    m.add_data_part(p2, span(tail));
    // The second part starts where the JPEG ends, so the two tile the asset and the layout checks
    // pass.
    const StatusLists r = m.run({m.part(p1, 0, jpeg.size()), m.part(p2, jpeg.size(), tail.size())}, asset);
    EXPECT_EQ(codes(r.success), c.success);
    EXPECT_EQ(codes(r.failure), c.failure);
    EXPECT_TRUE(r.informational.empty());
  }
}

TEST(MultiAsset, BmffPartsAndBoxLocators) {
  // ftyp, a uuid box, two free boxes and mdat.
  const Buf uuid_payload = cat({Buf(16, 0xAB), Buf{1, 2, 3}});
  const Buf ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0}), uuid = box("uuid", uuid_payload),
            free = box("free", {9}), mdat = box("mdat", {4, 5, 6, 7});
  const Buf bmff = cat({ftyp, uuid, free, free, mdat});
  const ByteVec asset(bmff.begin(), bmff.end());
  const Bytes a = span(asset);
  // The zero byte range is a placeholder; entry 0 is replaced at once by the box path.
  const auto located = [](const Multi& m, const std::string& label, const std::string& path) {
    CborValue part = m.part(label, 0, 0);
    (*part.as_map())[0].second = CborValue::map({{text("bmffBox"), text(path)}});
    return part;
  };
  // Offsets add up in file order. The two free boxes are counted together, which puts mdat after
  // both.
  const std::size_t at_uuid = ftyp.size(), at_free = at_uuid + uuid.size(), at_mdat = at_free + 2 * free.size();
  {
    // Located boxes tile the asset whole; only their payloads are hashed.
    Multi m;
    // A part located by path is hashed from byte 8 of its box, after the size and type fields. The
    // uuid and free parts below are located by byte range, so their digests include the box
    // headers.
    m.add_data_part("c2pa.hash.data.part__1", a.subspan(8, ftyp.size() - 8));
    m.add_data_part("c2pa.hash.data.part__2", a.subspan(at_uuid, uuid.size()));
    // One byte range covers both free boxes, because the path "/free" would match two boxes and is
    // refused, as shown below.
    m.add_data_part("c2pa.hash.data.part__3", a.subspan(at_free, 2 * free.size()));
    m.add_data_part("c2pa.hash.data.part__4", a.subspan(at_mdat + 8));
    const cbor::CborArray parts = {located(m, "c2pa.hash.data.part__1", "/ftyp"),
                                   m.part("c2pa.hash.data.part__2", at_uuid, uuid.size()),
                                   m.part("c2pa.hash.data.part__3", at_free, 2 * free.size()),
                                   located(m, "c2pa.hash.data.part__4", "/mdat")};
    const StatusLists r = m.run(parts, asset, AssetFormat::Bmff);
    EXPECT_EQ(codes(r.success), V{kAllValid});
    EXPECT_EQ(codes(r.failure), V{});
    Multi two;
    two.add_data_part("c2pa.hash.data.part", a);
    EXPECT_EQ(codes(two.run({located(two, "c2pa.hash.data.part", "/free")}, asset, AssetFormat::Bmff).failure),
              V{"assertion.multiAssetHash.malformed: bmffBox locator '/free' must resolve to exactly one box"});
    // The path has an unclosed bracket. Only the number of failures is checked here, not the
    // wording.
    Multi bad;
    bad.add_data_part("c2pa.hash.data.part", a);
    EXPECT_EQ(codes(bad.run({located(bad, "c2pa.hash.data.part", "mdat[")}, asset, AssetFormat::Bmff).failure).size(),
              1u);
  }
  // A BMFF part: the structural hash of its bytes, and a changed byte.
  formats::BmffExclusion free_boxes;
  free_boxes.xpath = "/free";
  // The expected digest comes from the library's own whole-asset hash with the same exclusion, so
  // this checks that hashing as a part agrees with it, not the algorithm itself.
  const ByteVec digest = formats::bmff_hash_asset(a, "sha256", {free_boxes}).value();
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "intact");
    Multi m;
    m.add("c2pa.hash.bmff.v2.part",
          CborValue::map({{text("hash"), CborValue::bytes(digest)},
                          {text("exclusions"), CborValue::array({CborValue::map({{text("xpath"), text("/free")}})})}}));
    ByteVec bytes = asset;
    // The last byte belongs to mdat. A change inside a free box would go unnoticed, since those
    // boxes are excluded.
    if (changed) bytes[bytes.size() - 1] ^= 1;
    // The asset is declared as JPEG and the intact case still passes: the label selects BMFF
    // hashing, whereas a bmffBox locator needs a BMFF asset.
    const StatusLists r = m.run({m.part("c2pa.hash.bmff.v2.part", 0, asset.size())}, bytes, AssetFormat::Jpeg);
    EXPECT_EQ(codes(r.success), changed ? V{} : V{kAllValid});
    EXPECT_EQ(codes(r.failure),
              changed ? V{"assertion.multiAssetHash.mismatch: part 'c2pa.hash.bmff.v2.part' failed: BMFF structural "
                          "hash mismatch"}
                      : V{});
  }
}

// Calls the two helpers directly, for a located part of 30 bytes.
TEST(MultiAsset, ParsePartExclusionsAndDescribe) {
  // An argument without a value leaves its key out, so a missing bound can be told from an invalid
  // one.
  const auto ex = [](std::optional<CborValue> s, std::optional<CborValue> n) {
    cbor::CborMap m;
    if (s) m.push_back({text("start"), *s});
    if (n) m.push_back({text("length"), *n});
    return CborValue::map(m);
  };
  struct Case {
    const char* name;
    std::optional<CborValue> value;
    std::optional<std::string> error;
  };
  cbor::CborArray cap;
  // The entries are identical, so the row at the cap also shows that repeated ranges are accepted
  // and count towards the cap one by one.
  for (std::size_t i = 0; i < MAX_PART_EXCLUSIONS; ++i) cap.push_back(ex(u64(0), u64(1)));
  cbor::CborArray over = cap;
  over.push_back(ex(u64(0), u64(1)));
  // The end is exclusive: 20 + 10 = 30 fits the part, 20 + 11 = 31 does not. UINT64_MAX + 1 would
  // wrap to 0 and look like a range inside the part, so overflow has an error of its own.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"null", CborValue::null(), "exclusions is not an array"},
      {"at the cap", CborValue::array(cap), std::nullopt},
      {"one past the cap", CborValue::array(over), "exclusion list exceeds the verifier cap"},
      {"empty map", CborValue::array({CborValue::map({})}), "exclusion start is missing or invalid"},
      {"negative start", CborValue::array({ex(CborValue::integer(-1), u64(1))}), "exclusion start is missing or invalid"},
      {"no length", CborValue::array({ex(u64(1), std::nullopt)}), "exclusion length is missing or invalid"},
      {"overflow", CborValue::array({ex(u64(UINT64_MAX), u64(1))}), "exclusion range overflows"},
      {"ends at the part end", CborValue::array({ex(u64(20), u64(10))}), std::nullopt},
      {"one byte further", CborValue::array({ex(u64(20), u64(11))}), "exclusion range extends beyond the located part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer means that the assertion has no exclusions key, which is fine; a CBOR null is
    // a value of the wrong type and fails.
    auto r = parse_part_exclusions(c.value ? &*c.value : nullptr, 30);
    // Has to be an ASSERT: the error is read below, and that makes sense only if the parse did
    // fail.
    ASSERT_EQ(r.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // The result is ordered by start, and equal starts keep their input order: (2, 5) stays before
  // (2, 1). Ranges are not merged, even though the first contains the second.
  const CborValue unsorted = CborValue::array({ex(u64(9), u64(1)), ex(u64(2), u64(5)), ex(u64(2), u64(1))});
  EXPECT_EQ(parse_part_exclusions(&unsorted, 30).value(), (std::vector<ExclusionPair>{{2, 5}, {2, 1}, {9, 1}}));

  // The end shown is offset plus length, 100 + 100 = 200. In the next check 1 + UINT64_MAX does
  // not fit, and the end stays at the largest value instead of wrapping to 0.
  EXPECT_EQ(describe_part_locator({PartLocator::Kind::ByteRange, 100, 100, {}}), "byte range [100, 200)");
  EXPECT_EQ(describe_part_locator({PartLocator::Kind::ByteRange, 1, UINT64_MAX, {}}),
            "byte range [1, 18446744073709551615)");
  EXPECT_EQ(describe_part_locator({PartLocator::Kind::BmffBox, 0, 0, "/moov"}), "BMFF box '/moov'");
}

TEST(MultiAsset, ManyPartsShareOneLargeBoxHash) {
  // Every part names the same large assertion; each is a two-byte JPEG (SOI only).
  Multi m;
  cbor::CborArray entries;
  // Each part has a single SOI, so the second entry already finds no box left. Going through the
  // whole list again for each part would mean 4096 * 50000, about 205 million entries.
  for (int i = 0; i < 50000; ++i)
    entries.push_back(CborValue::map({{text("names"), CborValue::array({text("SOI")})},
                                      {text("hash"), CborValue::bytes(ByteVec(32, 1))}}));
  m.add("c2pa.hash.boxes.part", CborValue::map({{text("boxes"), CborValue::array(entries)}}));
  ByteVec asset;
  cbor::CborArray parts;
  for (std::size_t i = 0; i < MAX_MULTI_ASSET_PARTS; ++i) {
    // Part i takes bytes 2i and 2i + 1, the two bytes appended below, so the parts tile the asset.
    parts.push_back(m.part("c2pa.hash.boxes.part", 2 * i, 2));
    asset.insert(asset.end(), {0xFF, 0xD8});
  }
  const StatusLists lists = m.run(parts, asset);
  EXPECT_TRUE(lists.success.empty());
  // One failure for each part: a failing part does not stop the ones after it. ASSERT is used here
  // and in the loop so that a regression prints one message and not thousands.
  ASSERT_EQ(lists.failure.size(), MAX_MULTI_ASSET_PARTS);
  for (const auto& e : lists.failure)
    ASSERT_EQ(e.code + ": " + e.explanation, "assertion.multiAssetHash.mismatch: part 'c2pa.hash.boxes.part' failed: "
                                             "asset ended before box 'SOI'");
}

TEST(MultiAsset, ManyPartsShareOneLongExclusionList) {
  // The most parts, each one byte, all naming one data part with the most exclusions.
  Multi m;
  cbor::CborArray exclusions;
  // Start 1 and length 0 end exactly at the end of a one-byte part, so the range is valid yet
  // removes nothing. The digest of the whole byte therefore still holds, however long the list is.
  for (std::size_t i = 0; i < MAX_PART_EXCLUSIONS; ++i)
    exclusions.push_back(CborValue::map({{text("start"), u64(1)}, {text("length"), u64(0)}}));
  const ByteVec one{1};
  m.add_data_part("c2pa.hash.data.part", span(one), std::move(exclusions));
  ByteVec asset(MAX_MULTI_ASSET_PARTS, 1);
  // Only the last part covers this byte. The other 4095 match, so the one failure shows that
  // checking goes on to the end with the shared exclusions.
  asset.back() = 2;
  cbor::CborArray parts;
  for (std::size_t i = 0; i < MAX_MULTI_ASSET_PARTS; ++i) parts.push_back(m.part("c2pa.hash.data.part", i, 1));
  const StatusLists lists = m.run(parts, asset);
  EXPECT_EQ(codes(lists.failure),
            V{"assertion.multiAssetHash.mismatch: part 'c2pa.hash.data.part' failed: data hash mismatch"});
  // A single failing part is enough to withhold the success entry.
  EXPECT_TRUE(lists.success.empty());
}
