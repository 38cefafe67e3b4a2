/*
 * Builds small ZIP archives in memory, works out the digests a collection hash assertion over them
 * should carry, and checks what validate_collection_hash reports when the assertion, the archive
 * or the claim changes. The usual path runs from signed_archive or signed_epub, which hold the
 * bytes and their digests, through encode or encode_uris to CBOR, then through check to the
 * validator, and only_entry turns its status lists into one string to compare. Two further tests
 * cover the path rules on their own. Expected strings hold full explanations, so rewording a
 * validator message breaks them. Tests index members and items by position, so the order in epub()
 * matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bindings/collection_hash.hpp"
#include "common/digest.hpp"
#include "formats/zip.hpp"
#include "zip_ogg_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::bindings;
using cbor::CborValue;
using namespace qmtest::zipogg;

namespace {

// The result is a view into the buffer, so the Buf has to outlive every use of the span.
Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }
CborValue t(const std::string& s) { return CborValue::text(s); }

// only_entry compares each reported url with this string. check passes the same text as its own
// literal, so the two have to be changed together.
constexpr const char* kUrl = "self#jumbf=/c2pa/urn:c2pa:m/c2pa.assertions/c2pa.hash.collection.data";

// Both fields are optional so that a test can drop one: an empty field leaves its key out of the
// encoded entry instead of writing a null.
struct Item {
  std::optional<std::string> uri;
  std::optional<ByteVec> hash;
};

// Holds an archive with the digests that match it. A test usually alters a copy of the items or of
// the bytes and keeps the rest, so that just one thing disagrees.
struct Archive {
  Zip zip;
  std::vector<Item> items;  // one per member except the manifest, with the tight digest
  ByteVec cd_hash;
};

// Offsets come from the same central directory parser that the tests query later, so digests and
// range checks speak of the same positions. Items carry the raw archive names; signed_epub turns
// them into URIs afterwards.
Archive signed_archive(const std::vector<Member>& members, const std::string& alg = "sha256") {
  Archive a{make_zip(members), {}, {}};
  const Bytes asset = span(a.zip.bytes);
  const auto dir = formats::parse_zip_central_directory(asset, formats::find_zip_eocd(asset).value()).value();
  for (const auto& e : dir.entries) {
    // Names ending in "/" get no item either, whether or not they hold data. The five members of
    // epub() therefore give three items, and item indexes run behind member indexes after
    // "META-INF/".
    if (as_text(e.name) == formats::kZipManifestName || as_text(e.name).ends_with("/")) continue;
    // The range begins at local_start, not at the data, so the digest covers the local header as
    // well as the content.
    a.items.push_back({std::string(as_text(e.name)),
                       *digest_of(alg, asset.subspan(e.local_start, e.local_end - e.local_start))});
  }
  // The directory digest runs over several ranges, each an offset and a length, taken in the order
  // the parser lists them. They are hashed as one stream, so another order would give another
  // digest.
  std::vector<Bytes> slices;
  for (const auto& [s, n] : dir.cd_hash_ranges) slices.push_back(asset.subspan(s, n));
  a.cd_hash = *digest_of_slices(alg, slices);
  return a;
}

// Takes the uris value ready made, so a test can pass an array, a map or something that is
// neither. An empty cd_hash or alg leaves that key out, and alg may be a non-text value to test
// the fallback to the claim.
ByteVec encode_uris(CborValue uris, const std::optional<ByteVec>& cd_hash,
                    const std::optional<CborValue>& alg = CborValue::text("sha256")) {
  cbor::CborMap m;
  m.emplace_back(t("uris"), std::move(uris));
  if (alg) m.emplace_back(t("alg"), *alg);
  if (cd_hash) m.emplace_back(t("zip_central_directory_hash"), CborValue::bytes(*cd_hash));
  return *cbor::cbor_to_vec(CborValue::map(std::move(m)), cbor::EncodeMode::Definite);
}

// Writes the array form, one map per item in the given order. Duplicates are kept as they are,
// which the duplicate cases rely on.
ByteVec encode(const std::vector<Item>& items, const std::optional<ByteVec>& cd_hash,
               const std::optional<CborValue>& alg = CborValue::text("sha256")) {
  cbor::CborArray uris;
  for (const auto& i : items) {
    cbor::CborMap m;
    if (i.uri) m.emplace_back(t("uri"), t(*i.uri));
    if (i.hash) m.emplace_back(t("hash"), CborValue::bytes(*i.hash));
    uris.push_back(CborValue::map(std::move(m)));
  }
  return encode_uris(CborValue::array(std::move(uris)), cd_hash, alg);
}

// The same items as a map from the URI to {"hash", "size"}; an item without a
// URI gets an integer key.
cbor::CborMap uris_map(const std::vector<Item>& items) {
  cbor::CborMap uris;
  for (const auto& i : items) {
    cbor::CborMap v;
    if (i.hash) v.emplace_back(t("hash"), CborValue::bytes(*i.hash));
    // The size is 1 whatever the member's real length, and the map form is still expected to
    // validate with it.
    v.emplace_back(t("size"), CborValue::integer(1));
    uris.emplace_back(i.uri ? t(*i.uri) : CborValue::integer(0), CborValue::map(std::move(v)));
  }
  return uris;
}

// An empty claim offers no algorithm, so with this default the assertion has to name its own.
const CborValue kClaim = CborValue::map({});

// Runs the validator on fresh lists, so results never mix between calls. The defaults describe the
// plain case: no earlier hashed-URI failure, a claim without an algorithm, and a manifest store
// embedded in the asset.
StatusLists check(const ByteVec& assertion, const Buf& asset, bool hashed_uri = false,
                  const CborValue& claim = kClaim, bool store_embedded = true) {
  StatusLists lists;
  validate_collection_hash(Bytes(assertion.data(), assertion.size()), claim, span(asset), hashed_uri,
                           "self#jumbf=/c2pa/urn:c2pa:m/c2pa.assertions/c2pa.hash.collection.data", lists,
                           store_embedded);
  return lists;
}

// The one entry a check gave, as "code: explanation".
std::string only_entry(const StatusLists& l) {
  // Any count other than one comes back as "entries: n". An extra finding thus fails the
  // comparison instead of being hidden, and a test can also expect "entries: 0".
  const std::size_t n = l.success.size() + l.failure.size() + l.informational.size();
  if (n != 1) return "entries: " + std::to_string(n);
  // Exactly one of the three lists has an entry at this point, so when success and failure are
  // empty, informational can be indexed without a check.
  const StatusEntry& e = !l.success.empty() ? l.success[0] : !l.failure.empty() ? l.failure[0] : l.informational[0];
  // These two expectations run for each single entry, so every test that uses this helper also
  // checks the url and the absence of details.
  EXPECT_EQ(e.url, kUrl);
  EXPECT_FALSE(e.details.has_value());
  return e.code + ": " + e.explanation;
}

// The order is relied on by index. Member 2 is the chapter and member 3 is [Content_Types].xml,
// but they are items 1 and 2 because the directory gets no item. The manifest stays last, where
// records.back() and pop_back() look for it.
std::vector<Member> epub(const Buf& store = text("store")) {
  return {{"mimetype", text("application/epub+zip")},
          {"META-INF/", {}},
          {"OEBPS/chapter one.xhtml", text("<html>one</html>"), 8},
          {"[Content_Types].xml", text("<Types/>")},
          {kManifestMember, store}};
}

// Covers just the two names in epub() that need escaping and returns others unchanged. A new
// member with a space or bracket needs its own case here, or its raw name will be used as the URI.
std::string uri_of(const std::string& path) {
  if (path == "OEBPS/chapter one.xhtml") return "OEBPS/chapter%20one.xhtml";
  if (path == "[Content_Types].xml") return "%5BContent_Types%5D.xml";
  return path;
}

// The member names are rewritten to their escaped URIs after hashing; the digests are unaffected
// because they cover archive bytes and not the listed URI.
Archive signed_epub(const std::string& alg = "sha256") {
  Archive a = signed_archive(epub(), alg);
  for (auto& i : a.items) i.uri = uri_of(*i.uri);
  return a;
}

// The count of 3 stands for mimetype, the chapter and [Content_Types].xml. The directory and the
// manifest are not listed and not counted.
const std::string kValid3 = "assertion.collectionHash.match: collection hashes valid (3 entries; central directory checked)";

std::string valid(int entries) {
  return "assertion.collectionHash.match: collection hashes valid (" + std::to_string(entries) +
         " entries; central directory checked)";
}

// The tight digest of the member of that name.
ByteVec member_digest(const Buf& zip, const std::string& name) {
  const Bytes asset = span(zip);
  const auto dir = formats::parse_zip_central_directory(asset, formats::find_zip_eocd(asset).value()).value();
  const auto* e = formats::zip_find_entry(dir, as_bytes(name));
  EXPECT_NE(e, nullptr) << name;
  // An absent name has already failed the expectation above; returning an empty digest lets the
  // test go on without dereferencing null.
  return e == nullptr ? ByteVec{} : *digest_of("sha256", asset.subspan(e->local_start, e->local_end - e->local_start));
}

// Appends b after a. The order shows in the results, because a duplicate is reported under the
// spelling that comes second.
std::vector<Item> operator+(std::vector<Item> a, const std::vector<Item>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(CollectionUri, CanonicalForm) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  // Each path has one accepted spelling. "a%20b" gives "a b", while "a b" is refused for its bare
  // space, "%61" because a plain "a" needs no escape, and "a%2Fb" because a separator may not be
  // hidden in an escape. An empty path means refused.
  const Case cases[] = {
      {"docs/a.txt", "docs/a.txt"},
      {"a%20b", "a b"},
      {"%5BContent_Types%5D.xml", "[Content_Types].xml"},
      {"caf%C3%A9/~x_y-z.1", "caf\xC3\xA9/~x_y-z.1"},
      {"/a", std::nullopt},
      {"a\\b", std::nullopt},
      {"a%5Cb", std::nullopt},
      {"a//b", std::nullopt},
      {"a/", std::nullopt},
      {"./a", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a%2Fb", std::nullopt},
      {"%61", std::nullopt},
      {"a%2fb", std::nullopt},
      {"a b", std::nullopt},
      {"a%2", std::nullopt},
      {"a%", std::nullopt},
      {"", std::nullopt},
      {"%FF", std::nullopt},   // not UTF-8
      {"a%0Ab", std::nullopt}, // control characters
      {"a%7F", std::nullopt},
      {"a?b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_collection_path(c.uri), c.path) << c.uri;
}

// These are names as an archive stores them, so nothing is decoded: a space, a bracket or a
// literal "%20" is accepted here, though the first two are refused in a URI. The segment, control
// character and UTF-8 rules match those of the URI form.
TEST(CollectionUri, SafeMemberPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"[Content_Types].xml", true},
      {"OEBPS/chapter one.xhtml", true},
      {"caf\xC3\xA9/a%20b", true},
      {"", false},
      {"/a", false},
      {"a\\b", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\nb", false},
      {"a\x7F", false},
      {"caf\xE9", false},  // not UTF-8
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_collection_path(path), safe) << path;
}

TEST(CollectionHash, SignedArchiveMatches) {
  const Archive a = signed_epub();
  EXPECT_EQ(only_entry(check(encode(a.items, a.cd_hash), a.zip.bytes)), kValid3);
  // A hashed-URI failure withholds the success entry.
  EXPECT_EQ(only_entry(check(encode(a.items, a.cd_hash), a.zip.bytes, true)), "entries: 0");
  // The algorithm may come from the claim alone.
  const Archive b = signed_epub("sha512");
  // The items of b were hashed with sha512, so the next check matches only if the claim's
  // algorithm is used for both the members and the directory.
  const CborValue claim = CborValue::map({{t("alg"), t("sha512")}});
  EXPECT_EQ(only_entry(check(encode(b.items, b.cd_hash, std::nullopt), b.zip.bytes, false, claim)), kValid3);
  // A non-text alg in the assertion falls back to the claim's.
  EXPECT_EQ(only_entry(check(encode(b.items, b.cd_hash, CborValue::integer(1)), b.zip.bytes, false, claim)), kValid3);
}

// A member's hash may end at one of three places: the end of its data, the end of its data
// descriptor, or the start of the next member. The chapter gets a descriptor and leftover bytes so
// that these ends differ.
TEST(CollectionHash, MemberRangesTightDescribedOrPadded) {
  std::vector<Member> members = epub();
  members[2].descriptor = true;
  members[2].after = text("left behind");
  Archive a = signed_archive(members);
  for (auto& i : a.items) i.uri = uri_of(*i.uri);
  EXPECT_EQ(only_entry(check(encode(a.items, a.cd_hash), a.zip.bytes)), kValid3);

  // The same member hashed through its data descriptor, or up to the next member; nothing else.
  const Bytes asset = span(a.zip.bytes);
  const auto dir = formats::parse_zip_central_directory(asset, formats::find_zip_eocd(asset).value()).value();
  const auto* e = formats::zip_find_entry(dir, as_bytes("OEBPS/chapter one.xhtml"));
  ASSERT_NE(e, nullptr);
  // A data descriptor with its signature takes four 4-byte fields: signature, CRC, compressed size
  // and uncompressed size, 16 bytes in all. The refused end below, 4 bytes short, depends on this
  // length.
  ASSERT_EQ(e->described_end, e->data_end + 16);
  const std::string mismatch =
      "assertion.collectionHash.mismatch: collection entry 'OEBPS/chapter one.xhtml' hash mismatch";
  // The first two ends are accepted. One byte past the descriptor stops inside the leftover bytes,
  // and 4 bytes less than its end, data_end + 12, cuts the descriptor short; both have to fail.
  const std::pair<std::uint64_t, std::string> ends[] = {
      {e->described_end, kValid3},
      {e->extent_end, kValid3},
      {e->described_end + 1, mismatch},
      {e->described_end - 4, mismatch},
  };
  for (const auto& [end, want] : ends) {
    // Item 1 is the chapter, as the directory before it has no item. Only its digest is replaced,
    // so the other items keep matching in each round.
    a.items[1].hash = *digest_of("sha256", asset.subspan(e->local_start, end - e->local_start));
    EXPECT_EQ(only_entry(check(encode(a.items, a.cd_hash), a.zip.bytes)), want) << end - e->data_end;
  }
}

TEST(CollectionHash, CentralDirectoryDigestSkipsOnlyTheManifestCrc) {
  const Archive a = signed_epub();
  const ByteVec assertion = encode(a.items, a.cd_hash);
  // epub() puts the manifest last, so the last central directory record is the manifest's.
  const std::size_t manifest_record = a.zip.records.back();
  Buf crc = a.zip.bytes;
  // The CRC-32 sits 16 bytes into a central directory record. Flipping it for the manifest leaves
  // the assertion valid, because that field lies outside the hashed ranges.
  crc[manifest_record + 16] ^= 0xFF;
  EXPECT_EQ(only_entry(check(assertion, crc)), kValid3);

  const std::string mismatch = "assertion.collectionHash.mismatch: ZIP central directory hash mismatch";
  Buf other_crc = a.zip.bytes;
  // The same field in the first record, that of mimetype, is hashed. The member's own bytes are
  // untouched, so the directory digest is the one that fails.
  other_crc[a.zip.records[0] + 16] ^= 0xFF;
  EXPECT_EQ(only_entry(check(assertion, other_crc)), mismatch);
  Buf end_record = a.zip.bytes;
  // The end record is part of the directory digest too, so a change the ZIP reader accepts still
  // shows as a mismatch.
  end_record[a.zip.eocd + 4] ^= 0x01;  // a disk field, which the reader ignores
  EXPECT_EQ(only_entry(check(assertion, end_record)), mismatch);
}

// Each case departs from a valid assertion or archive and expects one finding. Where an input has
// several defects, the expected text also fixes which check comes first.
TEST(CollectionHash, Findings) {
  const Archive a = signed_epub();
  // Applies a change to a copy of the items and encodes it with the unchanged directory digest, so
  // the cases don't affect each other.
  auto with = [&](auto change) {
    std::vector<Item> items = a.items;
    change(items);
    return encode(items, a.cd_hash);
  };
  // This local hides the function valid(int) for the rest of the test.
  const ByteVec valid = encode(a.items, a.cd_hash);
  Buf zip64 = a.zip.bytes;
  // Offset 12 in the end record is the 4-byte size of the central directory. All ones there means
  // the real value is in a ZIP64 record, a variant the reader refuses.
  set_le(zip64, a.zip.eocd + 12, 0xFFFFFFFF, 4);
  Buf changed = a.zip.bytes;
  // The fixed part of a local header is 30 bytes and the chapter's name is 23 characters, so the
  // offset lands on the third data byte. The central directory stays as it was, which leaves the
  // member digest as the one mismatch.
  changed[a.zip.local[2] + 30 + 23 + 2] ^= 1;  // inside the chapter's data

  struct Case {
    const char* name;
    ByteVec assertion;
    Buf asset;
    std::string entry;
  };
  // In "not CBOR", 0xA1 announces a map of one pair and nothing follows. The "no uris" assertion
  // also lacks an algorithm and a directory hash, yet only the uris finding is expected, so that
  // check has to come first. The zero digest in "listed but absent" is not reported as a mismatch,
  // as there is no member to compare it with.
  const std::vector<Case> cases = {
      {"not CBOR", {0xA1}, a.zip.bytes,
       "assertion.collectionHash.malformed: collection hash assertion CBOR invalid"},
      {"trailing bytes", [&] { ByteVec b = valid; b.push_back(0); return b; }(), a.zip.bytes,
       "assertion.collectionHash.malformed: collection hash assertion CBOR invalid"},
      {"no uris", *cbor::cbor_to_vec(CborValue::map({{t("uris"), t("x")}}), cbor::EncodeMode::Definite), a.zip.bytes,
       "assertion.collectionHash.malformed: no uris field"},
      {"no algorithm", encode(a.items, a.cd_hash, std::nullopt), a.zip.bytes,
       "algorithm.unsupported: collection hash assertion and claim have no hash algorithm"},
      {"unknown algorithm", encode(a.items, a.cd_hash, t("SHA256")), a.zip.bytes,
       "algorithm.unsupported: collection hash assertion uses unsupported hash algorithm 'SHA256'"},
      {"zip64", valid, zip64,
       "assertion.collectionHash.malformed: asset is not a readable ZIP archive: unsupported Zip variant: ZIP64 "
       "archive"},
      {"not a zip", valid, text("plain text, no end record"),
       "assertion.collectionHash.malformed: asset is not a readable ZIP archive: not a valid Zip asset: no EOCD "
       "record"},
      {"no directory hash", encode(a.items, std::nullopt), a.zip.bytes,
       "assertion.collectionHash.malformed: zip_central_directory_hash missing"},
      {"item without hash", with([](auto& i) { i[1].hash.reset(); }), a.zip.bytes,
       "assertion.collectionHash.malformed: uri entry missing uri or hash"},
      {"item without uri", with([](auto& i) { i[0].uri.reset(); }), a.zip.bytes,
       "assertion.collectionHash.malformed: uri entry missing uri or hash"},
      {"raw space, no such member", with([](auto& i) { i[1].uri = "OEBPS/chapter two.xhtml"; }), a.zip.bytes,
       "assertion.collectionHash.invalidURI: uri 'OEBPS/chapter two.xhtml' is not a canonical relative collection "
       "URI"},
      {"escaped slash", with([](auto& i) { i[1].uri = "OEBPS%2Fchapter%20one.xhtml"; }), a.zip.bytes,
       "assertion.collectionHash.invalidURI: uri 'OEBPS%2Fchapter%20one.xhtml' is not a canonical relative "
       "collection URI"},
      {"duplicate", with([](auto& i) { i.push_back(i[0]); }), a.zip.bytes,
       "assertion.collectionHash.malformed: duplicate collection URI 'mimetype'"},
      {"listed but absent", with([](auto& i) { i.push_back({"OEBPS/gone%20away.css", ByteVec(32)}); }),
       a.zip.bytes,
       "assertion.collectionHash.incorrectFileCount: listed file 'OEBPS/gone away.css' not found in archive"},
      {"changed member", valid, changed,
       "assertion.collectionHash.mismatch: collection entry 'OEBPS/chapter one.xhtml' hash mismatch"},
      {"unlisted member", with([](auto& i) { i.pop_back(); }), a.zip.bytes,
       "assertion.collectionHash.incorrectFileCount: archive member '[Content_Types].xml' is not listed in the "
       "collection hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(only_entry(check(c.assertion, c.asset)), c.entry) << c.name;
}

// Runs the same item changes through the array and the map form and expects the same finding,
// apart from an exact duplicate. The later checks cover shapes that only one of the forms can
// take.
TEST(CollectionHash, UrisMapReadsAsTheArrayOfItsEntries) {
  const Archive a = signed_epub();
  Buf changed = a.zip.bytes;
  changed[a.zip.local[2] + 30 + 23 + 2] ^= 1;  // inside the chapter's data
  struct Case {
    const char* name;
    std::function<void(std::vector<Item>&)> change;
    std::string entry;
    // Null stands for the archive as signed. A case that sets it borrows a buffer declared above,
    // which has to outlive the table.
    const Buf* asset = nullptr;
  };
  // With the list emptied, the finding names mimetype, the first member in archive order that
  // needs listing.
  const Case cases[] = {
      {"as signed", [](auto&) {}, kValid3},
      {"changed member", [](auto&) {},
       "assertion.collectionHash.mismatch: collection entry 'OEBPS/chapter one.xhtml' hash mismatch", &changed},
      {"wrong hash", [](auto& i) { i[0].hash->at(0) ^= 1; },
       "assertion.collectionHash.mismatch: collection entry 'mimetype' hash mismatch"},
      {"no hash", [](auto& i) { i[1].hash.reset(); },
       "assertion.collectionHash.malformed: uri entry missing uri or hash"},
      {"no uri", [](auto& i) { i[0].uri.reset(); },
       "assertion.collectionHash.malformed: uri entry missing uri or hash"},
      {"duplicate", [](auto& i) { i.push_back(i[0]); },
       "assertion.collectionHash.malformed: duplicate collection URI 'mimetype'"},
      {"traversal", [](auto& i) { i[0].uri = "OEBPS/../mimetype"; },
       "assertion.collectionHash.invalidURI: uri 'OEBPS/../mimetype' is not a canonical relative collection URI"},
      {"dot segment", [](auto& i) { i[0].uri = "./mimetype"; },
       "assertion.collectionHash.invalidURI: uri './mimetype' is not a canonical relative collection URI"},
      {"listed but absent", [](auto& i) { i.push_back({"gone", ByteVec(32)}); },
       "assertion.collectionHash.incorrectFileCount: listed file 'gone' not found in archive"},
      {"unlisted member", [](auto& i) { i.pop_back(); },
       "assertion.collectionHash.incorrectFileCount: archive member '[Content_Types].xml' is not listed in the "
       "collection hash"},
      {"empty", [](auto& i) { i.clear(); },
       "assertion.collectionHash.incorrectFileCount: archive member 'mimetype' is not listed in the collection hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items = a.items;
    c.change(items);
    const Buf& asset = c.asset != nullptr ? *c.asset : a.zip.bytes;
    EXPECT_EQ(only_entry(check(encode(items, a.cd_hash), asset)), c.entry);
    // In the map a URI listed twice is a key given twice: the assertion is not valid CBOR.
    const std::string map_entry = std::string(c.name) == "duplicate"
                                      ? "assertion.collectionHash.malformed: collection hash assertion CBOR invalid"
                                      : c.entry;
    // Same items, same directory digest and same asset as the array check above, so a difference
    // can come only from how the uris value is read.
    EXPECT_EQ(only_entry(check(encode_uris(CborValue::map(uris_map(items)), a.cd_hash), asset)), map_entry);
  }

  // A value that is not a map is an item without a hash, as a non-map array item is.
  cbor::CborMap bare = uris_map(a.items);
  // The digest itself is right but stands bare instead of under a "hash" key, so it doesn't count
  // as one.
  bare[1].second = CborValue::bytes(*a.items[1].hash);
  EXPECT_EQ(only_entry(check(encode_uris(CborValue::map(std::move(bare)), a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.malformed: uri entry missing uri or hash");
  cbor::CborArray not_maps = {CborValue::bytes(*a.items[0].hash)};
  EXPECT_EQ(only_entry(check(encode_uris(CborValue::array(std::move(not_maps)), a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.malformed: uri entry missing uri or hash");
  // A key written as bytes is no URI either.
  cbor::CborMap byte_key = uris_map(a.items);
  // The bytes spell "mimetype" exactly; the entry is refused for the CBOR type of its key, not for
  // its content.
  byte_key[0].first = CborValue::bytes(ByteVec{'m', 'i', 'm', 'e', 't', 'y', 'p', 'e'});
  EXPECT_EQ(only_entry(check(encode_uris(CborValue::map(std::move(byte_key)), a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.malformed: uri entry missing uri or hash");
  // A "uri" inside a value does not rename the entry.
  cbor::CborMap inner = uris_map(a.items);
  // as_map() gives access to the map inside the entry, so the extra key is added in place. The
  // entry still validates under its own key, "mimetype".
  inner[0].second.as_map()->emplace_back(t("uri"), t("elsewhere"));
  EXPECT_EQ(only_entry(check(encode_uris(CborValue::map(std::move(inner)), a.cd_hash), a.zip.bytes)), kValid3);
  // Neither form: no list at all.
  EXPECT_EQ(only_entry(check(encode_uris(CborValue::integer(3), a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.malformed: no uris field");
}

TEST(CollectionHash, EmptyListOverAnArchiveOfOnlyTheManifest) {
  // Neither the directory nor the manifest member has to be listed, so an empty list is complete
  // here. The directory digest is still checked, and the count in the success entry is 0.
  const Archive a = signed_archive({{"META-INF/", {}}, {kManifestMember, text("store")}});
  EXPECT_EQ(only_entry(check(encode({}, a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.match: collection hashes valid (0 entries; central directory checked)");
  EXPECT_EQ(only_entry(check(encode_uris(CborValue::map({}), a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.match: collection hashes valid (0 entries; central directory checked)");
}

// No digest covers the manifest member's data: a store given apart that the
// asset does not embed leaves it zeros, or no member at all.
TEST(CollectionHash, TheManifestMemberOfAStoreGivenApartHoldsZerosOnly) {
  struct Case {
    const char* name;
    std::optional<Buf> member;  // none: no manifest member
    bool embedded;
    bool refused;
  };
  // In "other bytes" the first nonzero byte is at offset 2 of the member, which is where the
  // data_start + 2 in the expected message comes from. The first case shows that nonzero content
  // is fine when the store is embedded.
  const Case cases[] = {
      {"the store checked", text("store"), true, false},
      {"given apart, other bytes", Buf{0, 0, 's'}, false, true},
      {"given apart, zeros", Buf(5, 0), false, false},
      {"given apart, an empty member", Buf{}, false, false},
      {"given apart, no member", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> members = epub();
    // Drops the manifest that epub() supplies, so each case decides whether there is one and what
    // it holds.
    members.pop_back();
    if (c.member) members.push_back({kManifestMember, *c.member});
    Archive a = signed_archive(members);
    for (auto& i : a.items) i.uri = uri_of(*i.uri);
    const Bytes asset = span(a.zip.bytes);
    const auto dir = formats::parse_zip_central_directory(asset, formats::find_zip_eocd(asset).value()).value();
    // This is null in the case without a manifest member. It is dereferenced below only for a
    // refused case, and the one refused case has a member.
    const auto* m = formats::zip_find_entry(dir, as_bytes(std::string_view(kManifestMember)));
    const std::string want =
        c.refused ? "assertion.collectionHash.mismatch: " + std::string(kManifestMemberNotPadding) +
                        std::to_string(m->data_start + 2) + ", and the asset holds no readable manifest store"
                  : kValid3;
    EXPECT_EQ(only_entry(check(encode(a.items, a.cd_hash), a.zip.bytes, false, kClaim, c.embedded)), want);
  }
}

TEST(CollectionHash, MembersListedByTheirArchiveNames) {
  const Archive raw = signed_archive(epub());  // items named as the archive writes them
  // Both archives come from the same epub() members, so their items and directory digests are used
  // interchangeably below; the two lists differ only in how the names are spelled.
  const Archive canonical = signed_epub();
  Buf changed = raw.zip.bytes;
  // 30 bytes of fixed header and 19 characters of name put this on the third data byte of member
  // 3.
  changed[raw.zip.local[3] + 30 + 19 + 2] ^= 1;  // inside [Content_Types].xml
  const std::string invalid = "assertion.collectionHash.invalidURI: uri '[Content_Types].XML' is not a canonical "
                              "relative collection URI";
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string entry;
    const Buf* asset = nullptr;
  };
  // An archive name is accepted as written only if a member has exactly that name:
  // "[Content_Types].XML" differs in case, matches none and is judged as a bad URI. Where one
  // member is listed in both spellings, the message names the later one.
  const Case cases[] = {
      {"archive names", raw.items, kValid3},
      {"forms mixed", {canonical.items[0], raw.items[1], canonical.items[2]}, kValid3},
      {"changed member", raw.items,
       "assertion.collectionHash.mismatch: collection entry '[Content_Types].xml' hash mismatch", &changed},
      {"bracketed name of no member", {raw.items[0], raw.items[1], {"[Content_Types].XML", raw.items[2].hash}},
       invalid},
      {"one member in both forms", raw.items + std::vector<Item>{canonical.items[2]},
       "assertion.collectionHash.malformed: duplicate collection URI '%5BContent_Types%5D.xml'"},
      {"one member in both forms, canonical first", canonical.items + std::vector<Item>{raw.items[2]},
       "assertion.collectionHash.malformed: duplicate collection URI '[Content_Types].xml'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf& asset = c.asset != nullptr ? *c.asset : raw.zip.bytes;
    EXPECT_EQ(only_entry(check(encode(c.items, canonical.cd_hash), asset)), c.entry);
    // Two spellings of one member are different map keys, so the CBOR is valid and the duplicate
    // is found by the member they lead to. That is why both forms expect the same entry here.
    EXPECT_EQ(only_entry(check(encode_uris(CborValue::map(uris_map(c.items)), canonical.cd_hash), asset)), c.entry);
  }

  // A member whose name breaks the path rules is not named by it.
  for (const char* name : {"../up.txt", "/abs.txt", "a\\b.txt", "a//b.txt", "a/./b.txt", "tab\t.txt"}) {
    // The digests match the archive, so the refusal comes from the name alone.
    const Archive a = signed_archive({{name, text("x")}, {kManifestMember, text("store")}});
    EXPECT_EQ(only_entry(check(encode(a.items, a.cd_hash), a.zip.bytes)),
              "assertion.collectionHash.invalidURI: uri '" + std::string(name) +
                  "' is not a canonical relative collection URI");
  }

  // The canonical reading wins where both readings name a member; a name
  // that only looks escaped is read as written.
  const Archive both = signed_archive({{"a b", text("1")}, {"a%20b", text("2")}, {kManifestMember, text("store")}});
  // "a%20b" decodes to "a b", the first member. "a%2520b" decodes its "%25" to "%" and so names
  // the second, "a%20b". Each digest is paired with the member its URI decodes to.
  EXPECT_EQ(only_entry(check(encode({{"a%20b", both.items[0].hash}, {"a%2520b", both.items[1].hash}}, both.cd_hash),
                             both.zip.bytes)),
            valid(2));
  // With raw names, "a b" leads to the first member as written, and "a%20b" is decoded first and
  // leads there as well, so the second entry is a duplicate although the archive holds two
  // members.
  EXPECT_EQ(only_entry(check(encode(both.items, both.cd_hash), both.zip.bytes)),
            "assertion.collectionHash.malformed: duplicate collection URI 'a%20b'");
  // Decoded, this name would end in an accented letter, and no member is called that. The reading
  // as written then applies and finds the member.
  const Archive escaped = signed_archive({{"x%C3%A9", text("1")}, {kManifestMember, text("store")}});
  EXPECT_EQ(only_entry(check(encode(escaped.items, escaped.cd_hash), escaped.zip.bytes)), valid(1));
}

TEST(CollectionHash, DirectoryListedWithoutItsSlash) {
  const Archive a = signed_epub();  // holds the empty directory entry "META-INF/"
  const Item dir{"META-INF", member_digest(a.zip.bytes, "META-INF/")};
  // The directory may be left out, as in the other tests, or listed without its slash. When listed
  // it is hashed and counted, giving 4 instead of 3.
  EXPECT_EQ(only_entry(check(encode(a.items + std::vector<Item>{dir}, a.cd_hash), a.zip.bytes)), valid(4));
  EXPECT_EQ(only_entry(check(encode(a.items + std::vector<Item>{dir, dir}, a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.malformed: duplicate collection URI 'META-INF'");
  // The digest of mimetype stands in for the directory's, which shows that a listed directory is
  // compared and not just accepted by name.
  EXPECT_EQ(only_entry(check(encode(a.items + std::vector<Item>{{"META-INF", a.items[0].hash}}, a.cd_hash),
                             a.zip.bytes)),
            "assertion.collectionHash.mismatch: collection entry 'META-INF' hash mismatch");
  EXPECT_EQ(only_entry(check(encode(a.items + std::vector<Item>{{"META-INF/", dir.hash}}, a.cd_hash), a.zip.bytes)),
            "assertion.collectionHash.invalidURI: uri 'META-INF/' is not a canonical relative collection URI");

  // A directory entry that holds data is a member of its own name only.
  std::vector<Member> with_data = epub();
  // Member 1 is "META-INF/". Once it holds data, the name without the slash no longer leads to it,
  // even though the digest given below is the right one.
  with_data[1].data = text("x");
  const Archive d = signed_archive(with_data);
  EXPECT_EQ(only_entry(check(encode(std::vector<Item>{{"META-INF", member_digest(d.zip.bytes, "META-INF/")}} + d.items,
                                    d.cd_hash),
                             d.zip.bytes)),
            "assertion.collectionHash.incorrectFileCount: listed file 'META-INF' not found in archive");

  // A member of the very name comes before the directory.
  std::vector<Member> file_and_dir = epub();
  // The plain file goes before the directory, so it becomes item 1. Its name differs from the
  // directory's only by the final slash.
  file_and_dir.insert(file_and_dir.begin() + 1, Member("META-INF", text("a file")));
  const Archive f = signed_archive(file_and_dir);
  EXPECT_EQ(only_entry(check(encode(f.items, f.cd_hash), f.zip.bytes)), valid(4));
  std::vector<Item> dir_digest = f.items;
  // With the directory's digest under the shared name the check has to fail; a match would mean
  // the name had been resolved to the directory instead of the file.
  dir_digest[1].hash = member_digest(f.zip.bytes, "META-INF/");
  EXPECT_EQ(only_entry(check(encode(dir_digest, f.cd_hash), f.zip.bytes)),
            "assertion.collectionHash.mismatch: collection entry 'META-INF' hash mismatch");

  // A bracketed directory listed by its archive name without the slash.
  const Archive b = signed_archive({{"[media]/", {}}, {"[media]/a.bin", text("a")}, {kManifestMember, text("s")}});
  // Two rules have to work together here: the brackets are accepted because the name is read as
  // the archive writes it, and the missing slash because the entry is an empty directory. The
  // count is 2, the file and the directory.
  EXPECT_EQ(only_entry(check(encode(b.items + std::vector<Item>{{"[media]", member_digest(b.zip.bytes, "[media]/")}},
                                    b.cd_hash),
                             b.zip.bytes)),
            valid(2));
}
