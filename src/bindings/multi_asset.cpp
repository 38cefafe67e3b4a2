/*
 * Checks a multi-asset hash assertion, which cuts an asset into consecutive parts and names a
 * separate hash assertion for each one. validate_multi_asset_hash builds a Checker for one run: it
 * decodes the CBOR, matches all box locators together, reads every part into a Part, tests that
 * the parts tile the asset from byte 0, and only then hashes content. A failure while reading or
 * in the layout ends the run before any part is hashed, while a failing part in the hashing step
 * lets the later ones still be checked. Parts that name the same assertion share what was read
 * from it through caches keyed by label.
 */
#include "bindings/multi_asset.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "bindings/bmff_hash.hpp"
#include "bindings/box_hash.hpp"
#include "bindings/merkle.hpp"
#include "common/instance_label.hpp"
#include "common/no_destructor.hpp"
#include "common/status_codes.hpp"
#include "formats/bmff_exclusions.hpp"

namespace quillmar::bindings {

using cbor::CborValue;
using formats::AssetKind;

namespace {


constexpr std::string_view kDataPart = "c2pa.hash.data.part";
constexpr std::string_view kBmffV2Part = "c2pa.hash.bmff.v2.part";
constexpr std::string_view kBmffV3Part = "c2pa.hash.bmff.v3.part";
constexpr std::string_view kBoxesPart = "c2pa.hash.boxes.part";

// The two BMFF part labels fall under one method, since both are read and checked the same way
// here.
enum class Method { Data, Bmff, Boxes };

using cbor::as_u64;

// Gives the same empty result for a non-map, an absent key and a value that is not text, so
// callers cannot tell these apart. The view points into the map's own string and lives no longer
// than it.
std::optional<std::string_view> text_of(const CborValue& map, std::string_view key) {
  const CborValue* v = map.is_map() ? cbor::cbor_map_get(map, key) : nullptr;
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return std::string_view(*v->as_text());
}

const ByteVec* bytes_of(const CborValue& map, std::string_view key) {
  const CborValue* v = map.is_map() ? cbor::cbor_map_get(map, key) : nullptr;
  return v != nullptr ? v->as_bytes() : nullptr;
}

// An empty map counts as no map, so a location of {} is treated as having no locator keys.
bool nonempty_map(const CborValue* v) { return v != nullptr && v->is_map() && !v->as_map()->empty(); }

std::optional<Method> method_for(std::string_view label) {
  // A part's label may carry any instance suffix.
  auto is = [label](std::string_view base) { return label_is_instance_of(label, base, InstanceSuffix::NonEmptyText); };
  if (is(kDataPart)) return Method::Data;
  if (is(kBmffV2Part) || is(kBmffV3Part)) return Method::Bmff;
  if (is(kBoxesPart)) return Method::Boxes;
  return std::nullopt;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// The boxes each BMFF locator path matches, in path order.
using BoxPlan = std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

// The hash and the Merkle tree may both be present, and then both must hold. The assertion pointer
// is not owned: the CBOR value has to stay alive until the part's content has been checked.
struct BmffPart {
  std::string alg;
  std::optional<ByteVec> hash;
  bool merkle = false;
  const CborValue* assertion = nullptr;
  std::shared_ptr<const std::vector<formats::BmffExclusion>> exclusions;  // shared by the parts of one assertion
};

// The reason a BMFF part fails and whether it is structural, or nothing.
std::optional<std::pair<std::string, bool>> check_bmff_part(const BmffPart& p, Bytes content, const std::string& url) {
  // The flat hash goes first, so a mismatch returns before any Merkle work. In the returned pair,
  // true becomes the malformed status and false the mismatch status once run reports it.
  if (p.hash) {
    auto digest = formats::bmff_hash_asset(content, p.alg, *p.exclusions);
    if (!digest.ok()) return std::pair{"BMFF part hashing failed: " + digest.error().display(), true};
    if (digest.value() != *p.hash) return std::pair{std::string("BMFF structural hash mismatch"), false};
  }
  if (!p.merkle) return std::nullopt;
  // The Merkle check writes into lists of its own, so its entries do not reach the caller's
  // report. Only the first failure's explanation is carried over, while all of the failures are
  // searched for the malformed code.
  StatusLists nested;
  validate_bmff_merkle({*p.assertion, p.alg, *p.exclusions, content, {}, url, false, nested});
  if (!nested.failure.empty()) {
    const bool structural = std::any_of(nested.failure.begin(), nested.failure.end(),
                                        [](const StatusEntry& e) { return e.code == sc::kAssertionBmffHashMalformed; });
    return std::pair{nested.failure.front().explanation, structural};
  }
  // The absence of failures is not enough: without an explicit match entry the part still fails.
  if (!has_code(nested.success, sc::kAssertionBmffHashMatch))
    return std::pair{std::string("BMFF merkle methodology did not validate"), false};
  return std::nullopt;
}

// A general-box part is a JPEG or else a PNG, whichever can be segmented: the
// walk tells, with no entry kept.
std::optional<formats::AssetFormat> box_part_format(Bytes content) {
  for (const formats::AssetFormat f : {formats::AssetFormat::Jpeg, formats::AssetFormat::Png}) {
    // An error and a false result both mean that the content is not of this format, so the loop
    // just tries the next one.
    auto map = formats::box_map_prefix_for_format(f, content, 0);
    if (map.ok() && map.value()) return f;
  }
  return std::nullopt;
}

// A data part's exclusions as far as they read without the part's length:
// sorted, when every item reads; the running greatest end of the items
// before the first that does not; and that item's (or the list's) error.
struct ReadPartExclusions {
  // Stays null whenever error is set, so error has to be tested before this is used.
  std::shared_ptr<const std::vector<ExclusionPair>> sorted;
  // Kept in list order, not sorted order. Items ending at 50, 20 and 70 give 50, 50, 70, so the
  // last element is the greatest end of all the items that could be read.
  std::vector<std::uint64_t> max_end;
  std::optional<std::string> error;
};

ReadPartExclusions read_part_exclusions(const CborValue* exclusions) {
  ReadPartExclusions out;
  std::vector<ExclusionPair> items;
  // Ends the read early but keeps the max_end gathered so far, which bound_part_exclusions needs
  // to decide which error to report.
  auto stop = [&](const char* why) {
    out.error = why;
    return std::move(out);
  };
  // No exclusions at all is valid and gives an empty sorted list without an error.
  if (exclusions != nullptr) {
    const cbor::CborArray* arr = exclusions->as_array();
    if (arr == nullptr) return stop("exclusions is not an array");
    if (arr->size() > MAX_PART_EXCLUSIONS) return stop("exclusion list exceeds the verifier cap");
    items.reserve(arr->size());  // the items exist already
    out.max_end.reserve(arr->size());
    for (const CborValue& item : *arr) {
      // The map test guards the lookup. The length lookup below needs no test of its own, because
      // a start was read and the item is therefore a non-empty map.
      auto start = nonempty_map(&item) ? as_u64(cbor::cbor_map_get(item, "start")) : std::nullopt;
      if (!start) return stop("exclusion start is missing or invalid");
      auto length = as_u64(cbor::cbor_map_get(item, "length"));
      if (!length) return stop("exclusion length is missing or invalid");
      // An end that wraps past 64 bits would look small and pass the bounds test later, so it is
      // rejected before it enters max_end.
      auto end = checked_add(*start, *length);
      if (!end) return stop("exclusion range overflows");
      out.max_end.push_back(std::max(*end, out.max_end.empty() ? 0 : out.max_end.back()));
      items.emplace_back(*start, *length);
    }
  }
  // Reached only when every item could be read. Items with the same start keep their listed order.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.sorted = std::make_shared<const std::vector<ExclusionPair>>(std::move(items));
  return out;
}

// The first failing item decides: one that ends past the part before one that does not read.
Result<std::shared_ptr<const std::vector<ExclusionPair>>, std::string> bound_part_exclusions(
    const ReadPartExclusions& read, std::uint64_t content_length) {
  // All ends in max_end belong to items before the unreadable one, so this test must come first.
  // For a part of 100 bytes, an item ending at 120 followed by an unreadable one reports the range
  // error; had it ended at 80, the read error would be reported. An end of exactly 100 is within
  // bounds.
  if (!read.max_end.empty() && read.max_end.back() > content_length)
    return make_err(std::string("exclusion range extends beyond the located part"));
  if (read.error) return make_err(*read.error);
  return read.sorted;
}

using BmffExclusionsRead =
    std::variant<std::shared_ptr<const std::vector<formats::BmffExclusion>>, std::string_view>;

// Moves the parsed list behind a shared pointer, so that each part naming this assertion points to
// one list instead of copying it. An error is kept as a result too, and is then reported without
// parsing again.
BmffExclusionsRead read_bmff_part_exclusions(const CborValue& assertion) {
  auto read = parse_bmff_exclusions(assertion);
  if (const auto* why = std::get_if<std::string_view>(&read)) return *why;
  return std::make_shared<const std::vector<formats::BmffExclusion>>(std::move(std::get<0>(read)));
}

// Parts may share one assertion: what is read of it is read once, however many name it.
template <typename T, typename Read>
const T& read_once(std::map<std::string, T, std::less<>>& cache, const std::string& label, Read&& read) {
  // The lookup comes before the call to read, so a second part with the same label costs nothing
  // more. The returned reference stays valid while other labels are added, because std::map does
  // not move its nodes.
  auto it = cache.find(label);
  if (it == cache.end()) it = cache.emplace(label, read()).first;
  return it->second;
}

// The extent is what the part covers in the layout, and the content is what gets hashed. They are
// equal for a byte range, but for a box the content leaves out the header: a box of 100 bytes at
// offset 40 with an 8-byte header has extent 40 to 140 and content 48 to 140. Of the method fields
// below, only those of the chosen method are filled.
struct Part {
  std::string label;
  PartLocator locator;
  std::uint64_t extent_start = 0;
  std::uint64_t extent_length = 0;
  std::uint64_t content_start = 0;
  std::uint64_t content_length = 0;
  bool optional = false;
  Method method = Method::Data;
  // Data
  std::string alg;
  ByteVec hash;
  std::shared_ptr<const std::vector<ExclusionPair>> exclusions;  // shared by the parts of one assertion
  // Bmff
  BmffPart bmff;
  // Boxes
  Bytes box_content;
};

struct Checker {
  const MultiAssetInputs& in;
  std::string url;
  // Points at a value local to run, so part_alg may only be called while run is executing and
  // after it has set this.
  const CborValue* multi_alg_map = nullptr;  // the multi-asset assertion, for its "alg"
  // The first part to name a label fills the entry for all others. What is stored in these caches
  // must therefore depend on the assertion alone and not on one part's position, length or
  // content.
  std::map<std::string, PreparedBoxHash, std::less<>> prepared_boxes;  // by part label
  std::map<std::string, ReadPartExclusions, std::less<>> read_exclusions;  // by part label
  std::map<std::string, BmffExclusionsRead, std::less<>> read_bmff_exclusions;  // by part label

  // Records the failure but does not stop anything: the caller has to return or mark the run as
  // failed itself.
  void fail(FailureCode code, std::string explanation) { push_failure(in.lists, code, url, std::move(explanation)); }
  void malformed(std::string explanation) { fail(sc::kAssertionMultiAssetHashMalformed, std::move(explanation)); }

  // The text "alg" of `map`, else of the claim.
  std::optional<std::string_view> alg_or_claim(const CborValue& map) const {
    // An "alg" that is not text is treated like a missing one and falls through to the claim.
    if (auto a = text_of(map, "alg")) return a;
    return text_of(in.claim, "alg");
  }

  // Looks for a declared reference that agrees in label, hash bytes and algorithm. Several may
  // carry the same label, so one that differs is skipped and the search goes on.
  bool exact_declared(std::string_view label, const ByteVec* hash, std::optional<std::string_view> alg) const {
    // A true result thus also proves that the hash pointer and the algorithm are set, which
    // read_part relies on when it dereferences both.
    if (hash == nullptr || !alg) return false;
    for (const DeclaredReference& d : in.declared) {
      if (d.label != label || d.reference == nullptr) continue;
      const ByteVec* h = bytes_of(*d.reference, "hash");
      if (h == nullptr || *h != *hash) continue;
      // Compares the algorithms after the fallback, so a reference that leaves "alg" out matches
      // one that spells out the claim's algorithm.
      if (alg_or_claim(*d.reference) == alg) return true;
    }
    return false;
  }

  // Resolves a BMFF box locator to its extent and content.
  bool resolve_box(Part& p, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& matched) {
    const std::string& name = p.locator.box;
    // No match fails just as several do, also for a part marked optional.
    if (matched.size() != 1) {
      malformed("bmffBox locator " + in_quotes(name) + " must resolve to exactly one box");
      return false;
    }
    const auto [offset, size] = matched.front();
    const auto bad = [&] {
      malformed("bmffBox locator " + in_quotes(name) + " resolved to malformed bounds");
      return false;
    };
    const std::uint64_t n = in.asset.size();
    const auto end = checked_add(offset, size);
    // The overflow tests stand before the sums they protect: an offset of 2^64 - 4 plus 8 would
    // wrap to 4 and seem to fit in the asset.
    if (offset > UINT64_MAX - 8 || !end || offset + 8 > n || *end > n) return bad();
    ByteReader r(in.asset);
    std::uint32_t size32 = 0;
    Bytes type;
    if (!r.seek(offset) || !r.read_u32be(size32) || !r.read_bytes(4, type)) return bad();
    std::uint64_t header = 8;
    // In BMFF a 32-bit size of 1 means that a 64-bit size follows the type, making the header 16
    // bytes; the reader already stands there after reading the type. A size of 0 means that the
    // box runs to the end, so there is no number to compare and the matched size is used. Any
    // other value has to equal the matched size.
    if (size32 == 1) {
      std::uint64_t size64 = 0;
      if (!r.read_u64be(size64) || size64 != size) return bad();
      header = 16;
    } else if (size32 != 0 && size32 != size) {
      return bad();
    }
    // A uuid box carries a 16-byte extended type after its normal header, giving a header of 24
    // bytes, or 32 with a 64-bit size.
    if (as_text(type) == "uuid") header += 16;
    // Keeps the content length below from wrapping: a uuid box of 20 bytes cannot hold its 24-byte
    // header. A header that fills the whole box is allowed and leaves empty content.
    if (header > size) return bad();
    p.extent_start = offset;
    p.extent_length = size;
    p.content_start = offset + header;
    p.content_length = size - header;
    return true;
  }

  // Phase 2 for one part: false when the check ends.
  bool read_part(const CborValue& item, const BoxPlan& plan, std::optional<std::size_t> plan_index, Part& p) {
    if (!nonempty_map(&item)) {
      malformed("multi-asset part has no locator");
      return false;
    }
    if (const CborValue* o = cbor::cbor_map_get(item, "optional"); o != nullptr) {
      if (!o->is_bool()) {
        malformed("multi-asset part optional flag is not a boolean");
        return false;
      }
      p.optional = *o->as_bool();
    }
    const CborValue* location = cbor::cbor_map_get(item, "location");
    if (location == nullptr) {
      malformed("multi-asset part has no locator");
      return false;
    }
    // These flags test only that a key is present. A bound of the wrong type therefore still
    // selects its locator form and gets the more exact message there, while byteOffset alone or
    // all three keys together end in the last branch.
    const bool has_offset = nonempty_map(location) && cbor::cbor_map_get(*location, "byteOffset") != nullptr;
    const bool has_length = nonempty_map(location) && cbor::cbor_map_get(*location, "length") != nullptr;
    const bool has_box = nonempty_map(location) && cbor::cbor_map_get(*location, "bmffBox") != nullptr;
    if (has_offset && has_length && !has_box) {
      auto offset = as_u64(cbor::cbor_map_get(*location, "byteOffset"));
      auto length = as_u64(cbor::cbor_map_get(*location, "length"));
      if (!offset || !length) {
        malformed("byte-offset locator has a negative or non-integer bound");
        return false;
      }
      // The range is not compared with the asset's length here. That waits for run, which tells an
      // absent part from a truncated one and may skip an absent optional part.
      p.locator = {PartLocator::Kind::ByteRange, *offset, *length, {}};
      p.extent_start = p.content_start = *offset;
      p.extent_length = p.content_length = *length;
    } else if (has_box && !has_offset && !has_length) {
      auto name = text_of(*location, "bmffBox");
      if (!name || name->empty()) {
        malformed("bmffBox locator is not a non-empty string");
        return false;
      }
      if (!in.format.is(AssetKind::Bmff)) {
        malformed("bmffBox locator used for a non-BMFF asset");
        return false;
      }
      p.locator = {PartLocator::Kind::BmffBox, 0, 0, std::string(*name)};
      static const NoDestructor<std::vector<std::pair<std::uint64_t, std::uint64_t>>> none;
      // A part without a usable plan entry gets the empty list, which resolve_box reports as not
      // resolving to exactly one box.
      if (!resolve_box(p, plan_index && *plan_index < plan.size() ? plan[*plan_index] : *none)) return false;
    } else {
      malformed("locator must contain exactly byteOffset+length or bmffBox");
      return false;
    }

    const CborValue* ha = cbor::cbor_map_get(item, "hashAssertion");
    if (ha == nullptr) {
      malformed("multi-asset part has no hashAssertion");
      return false;
    }
    const auto part_url = text_of(*ha, "url");
    if (!part_url) {
      malformed("part hashAssertion is not a HashedUri");
      return false;
    }
    const auto label = in.label_of(*part_url);
    if (!label) {
      malformed("part hash assertion URI " + in_quotes(*part_url) + " is not local to the claim");
      return false;
    }
    p.label = std::string(*label);
    const auto method = method_for(p.label);
    if (!method) {
      malformed("part hash assertion " + in_quotes(p.label) + " is not a supported .part method");
      return false;
    }
    p.method = *method;
    const ByteVec* ref_hash = bytes_of(*ha, "hash");
    const auto ref_alg = alg_or_claim(*ha);
    // Has to precede the algorithm and digest width tests, since these dereference ref_alg and
    // ref_hash without a check.
    if (!exact_declared(p.label, ref_hash, ref_alg)) {
      malformed("part hashAssertion " + in_quotes(p.label) + " is not an exact declared HashedUri");
      return false;
    }
    if (!is_supported_hash_alg(*ref_alg)) {
      fail(sc::kAlgorithmUnsupported,
           "part hashAssertion " + in_quotes(p.label) + " uses unsupported hash algorithm " + in_quotes(*ref_alg));
      return false;
    }
    if (digest_len_for_alg(*ref_alg) != ref_hash->size()) {
      malformed("part hashAssertion " + in_quotes(p.label) + " has an invalid digest");
      return false;
    }
    const auto found = in.find(p.label);
    if (!found) {
      malformed("part hash assertion " + in_quotes(p.label) + " is not indexed");
      return false;
    }
    if (found->value == nullptr) {
      malformed("part hash assertion " + in_quotes(p.label) + " is missing or invalid CBOR");
      return false;
    }
    return read_method(*found, p);
  }

  // The part assertion's "alg", else the multi-asset assertion's, else the claim's.
  std::optional<std::string_view> part_alg(const CborValue& assertion) const {
    if (auto a = text_of(assertion, "alg")) return a;
    if (auto a = text_of(*multi_alg_map, "alg")) return a;
    return text_of(in.claim, "alg");
  }

  bool read_method(const PartAssertion& found, Part& p) {
    const CborValue& a = *found.value;
    const std::string q = in_quotes(p.label);
    switch (p.method) {
      case Method::Data: {
        const ByteVec* hash = bytes_of(a, "hash");
        if (hash == nullptr) {
          malformed("data hash part assertion " + q + " has no hash");
          return false;
        }
        const auto alg = part_alg(a);
        if (!alg) {
          fail(sc::kAlgorithmUnsupported, "data hash part " + q + " has no hash algorithm");
          return false;
        }
        if (!is_supported_hash_alg(*alg) || digest_len_for_alg(*alg) != hash->size()) {
          fail(sc::kAlgorithmUnsupported, "data hash part " + q + " has an unsupported algorithm or digest width");
          return false;
        }
        // The list is read once per label but bounded for each part. An exclusion ending at 200
        // suits a part of 500 bytes and fails one of 100, even when both name the same assertion.
        const ReadPartExclusions& read = read_once(read_exclusions, p.label, [&] {
          return read_part_exclusions(a.is_map() ? cbor::cbor_map_get(a, "exclusions") : nullptr);
        });
        auto ex = bound_part_exclusions(read, p.content_length);
        if (!ex.ok()) {
          malformed("data hash part assertion " + q + " has invalid exclusions: " + ex.error());
          return false;
        }
        p.alg = std::string(*alg);
        p.hash = *hash;
        p.exclusions = std::move(ex).value();
        return true;
      }
      case Method::Bmff: {
        const ByteVec* hash = bytes_of(a, "hash");
        // Only the presence of the tree matters here; its contents are examined when
        // check_bmff_part runs.
        const bool merkle = a.is_map() && cbor::cbor_map_get(a, "merkle") != nullptr;
        if (hash == nullptr && !merkle) {
          malformed("BMFF part assertion " + q + " has no hash or merkle tree");
          return false;
        }
        const auto alg = part_alg(a);
        if (!alg) {
          fail(sc::kAlgorithmUnsupported, "BMFF part " + q + " has no hash algorithm");
          return false;
        }
        // Without a flat hash there is no width to compare, so a part with only a Merkle tree is
        // tested for its algorithm alone.
        if (!is_supported_hash_alg(*alg) || (hash != nullptr && digest_len_for_alg(*alg) != hash->size())) {
          fail(sc::kAlgorithmUnsupported, "BMFF part " + q + " has an unsupported algorithm or digest width");
          return false;
        }
        const BmffExclusionsRead& read =
            read_once(read_bmff_exclusions, p.label, [&] { return read_bmff_part_exclusions(a); });
        if (const auto* why = std::get_if<std::string_view>(&read)) {
          malformed("BMFF part assertion " + q + " has invalid exclusions: " + std::string(*why));
          return false;
        }
        p.bmff = {std::string(*alg), hash ? std::optional<ByteVec>(*hash) : std::nullopt, merkle, &a,
                  std::get<0>(read)};
        return true;
      }
      case Method::Boxes:
        // The raw payload is kept as it is. Its reading is left to verify_content, so this method
        // has no algorithm test at this point.
        if (!found.content) {
          malformed("general-box part assertion " + q + " has no payload");
          return false;
        }
        p.box_content = *found.content;
        return true;
    }
    return false;
  }

  // Phase 4 for one present part: the reason it fails and whether that is structural.
  std::optional<std::pair<std::string, bool>> verify_content(const Part& p, Bytes content,
                                                             formats::AssetFormat format) {
    switch (p.method) {
      case Method::Data: {
        auto d = digest_with_exclusions(p.alg, content, *p.exclusions);
        // A digest that could not be computed counts as a mismatch, not as a structural failure.
        if (!d || *d != p.hash) return std::pair{std::string("data hash mismatch"), false};
        return std::nullopt;
      }
      case Method::Bmff:
        return check_bmff_part(p.bmff, content, url);
      case Method::Boxes: {
        const std::string box_url = boxes_hash_url(in.manifest_label);
        // The preparation uses only the payload and the claim, so parts sharing a label can share
        // it. The check after it is made for each part, with that part's own content and format.
        const PreparedBoxHash& prepared =
            read_once(prepared_boxes, p.label, [&] { return prepare_boxes_hash(p.box_content, in.claim, box_url); });
        StatusLists nested;
        check_prepared_boxes_hash(prepared,
                                  {p.box_content, in.claim, format, content, true, false, box_url, in.profile, nested});
        if (!nested.failure.empty()) {
          // An unsupported algorithm counts as structural here, next to a malformed assertion, so
          // the part is reported as malformed and not as a mismatch.
          const bool structural = std::any_of(nested.failure.begin(), nested.failure.end(), [](const StatusEntry& e) {
            return e.code == sc::kAlgorithmUnsupported || e.code == sc::kAssertionBoxesHashMalformed;
          });
          return std::pair{nested.failure.front().explanation, structural};
        }
        if (!has_code(nested.success, sc::kAssertionBoxesHashMatch))
          return std::pair{std::string("general box hash did not validate"), false};
        return std::nullopt;
      }
    }
    return std::pair{std::string("unknown part method"), true};
  }

  void run() {
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    auto decoded = cbor::decode_cbor_slice(in.content, budget);
    if (!decoded.ok()) return malformed("multi-asset CBOR invalid");
    const CborValue& assertion = decoded.value();
    multi_alg_map = &assertion;
    const CborValue* parts_value = assertion.is_map() ? cbor::cbor_map_get(assertion, "parts") : nullptr;
    if (parts_value == nullptr || !parts_value->is_array()) return malformed("multi-asset has no parts array");
    const cbor::CborArray& items = *parts_value->as_array();
    if (items.empty()) return malformed("multi-asset parts array is empty");
    if (items.size() > MAX_MULTI_ASSET_PARTS)
      return malformed("multi-asset part count exceeds verifier bound (" + std::to_string(MAX_MULTI_ASSET_PARTS) + ")");

    // Every BMFF box locator is matched in one walk of the box tree.
    std::vector<std::string> paths;
    // Maps a part's index to its path's index, because only parts with a box locator add a path.
    // Parts given as range, box, range, box yield none, 0, none, 1. Unusable locators are passed
    // over silently, as read_part reports them later.
    std::vector<std::optional<std::size_t>> plan_index(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const CborValue* location = items[i].is_map() ? cbor::cbor_map_get(items[i], "location") : nullptr;
      if (!nonempty_map(location)) continue;
      if (auto box = text_of(*location, "bmffBox"); box && !box->empty()) {
        plan_index[i] = paths.size();
        paths.emplace_back(*box);
      }
    }
    BoxPlan plan;
    // For an asset that is not BMFF the plan stays empty, and read_part rejects the box locator
    // with its own message.
    if (in.format.is(AssetKind::Bmff) && !paths.empty()) {
      auto matched = formats::bmff_match_exclusions(in.asset, paths);
      if (!matched.ok()) return malformed("BMFF locator plan is invalid: " + matched.error().display());
      plan = std::move(matched).value();
    }

    std::vector<Part> parts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!read_part(items[i], plan, plan_index[i], parts[i])) return;

    // Each part has to start exactly where the one before ended, so one comparison catches gaps,
    // overlaps and wrong order. After a part covering 0 to 100 the next must start at 100: 120
    // would leave a gap and 90 would overlap.
    std::uint64_t cursor = 0;
    for (const Part& p : parts) {
      if (p.extent_start != cursor)
        return malformed("multi-asset parts are not contiguous and ordered: " + in_quotes(p.label) + " starts at " +
                         std::to_string(p.extent_start) + " (expected " + std::to_string(cursor) + ")");
      auto next = checked_add(cursor, p.extent_length);
      if (!next) return malformed("multi-asset part " + in_quotes(p.label) + " bounds overflow");
      cursor = *next;
    }
    const std::uint64_t declared_end = cursor;

    const std::uint64_t n = in.asset.size();
    bool failed = false;
    for (const Part& p : parts) {
      const std::uint64_t start = p.content_start;
      const std::uint64_t end = start + p.content_length;  // bounded by the layout above
      // In an asset of 1000 bytes, a part of 50 bytes at 1000 is absent, and one at 990 is
      // truncated. An empty part at 1000 counts as present and is checked with empty content.
      // Being optional excuses only absence, so a truncated optional part still fails.
      if (start > n || (start == n && p.content_length > 0)) {
        if (p.optional) continue;
        fail(sc::kAssertionMultiAssetHashMissingPart, "required part " + in_quotes(p.label) + " is absent");
        failed = true;
        continue;
      }
      if (end > n) {
        fail(sc::kAssertionMultiAssetHashMismatch, "part " + in_quotes(p.label) +
                                                       " is truncated: " + describe_part_locator(p.locator) +
                                                       " exceeds asset length " + std::to_string(n));
        failed = true;
        continue;
      }
      const Bytes content = in.asset.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(p.content_length));
      std::optional<formats::AssetFormat> format;
      // A box part is segmented by the format of its own content, which may differ from that of
      // the whole asset. The other methods do not use the format passed to verify_content.
      if (p.method == Method::Boxes) {
        format = box_part_format(content);
        if (!format) {
          malformed("general-box part " + in_quotes(p.label) + " is not a supported JPEG or PNG part");
          failed = true;
          continue;
        }
      }
      auto reason = verify_content(p, content, format.value_or(in.format));
      if (!reason) continue;
      failed = true;
      fail(reason->second ? sc::kAssertionMultiAssetHashMalformed : sc::kAssertionMultiAssetHashMismatch,
           "part " + in_quotes(p.label) + " failed: " + reason->first);
    }

    // Runs after the parts, so this failure may be added to theirs. Only surplus bytes count: an
    // asset shorter than the declared end can still pass when the parts it lacks are optional.
    if (n > declared_end)
      return malformed("asset has " + std::to_string(n - declared_end) + " uncovered trailing bytes beyond declared parts");
    if (!failed) push_success(in.lists, sc::kAssertionMultiAssetHashMatch, url, "all required multi-asset parts valid");
  }
};

}  // namespace

std::string describe_part_locator(const PartLocator& locator) {
  if (locator.kind == PartLocator::Kind::BmffBox) return "BMFF box " + in_quotes(locator.box);
  // The end is exclusive, so offset 10 and length 5 print as [10, 15). A sum that overflows is
  // shown as the largest 64-bit value, which keeps the text usable for any locator.
  const auto end = checked_add(locator.offset, locator.length);
  return "byte range [" + std::to_string(locator.offset) + ", " + std::to_string(end ? *end : UINT64_MAX) + ")";
}

Result<std::vector<ExclusionPair>, std::string> parse_part_exclusions(const CborValue* exclusions,
                                                                      std::uint64_t content_length) {
  // Reads and bounds the list in one go, without the cache, and hands the caller a copy of its
  // own. A null pointer gives an empty list.
  auto bound = bound_part_exclusions(read_part_exclusions(exclusions), content_length);
  if (!bound.ok()) return make_err(bound.error());
  return *bound.value();
}

void validate_multi_asset_hash(const MultiAssetInputs& in) {
  // The Checker keeps a reference to the inputs and lives only for this call, so the caches are
  // never carried over to another assertion.
  Checker c{in, std::string(in.url), nullptr, {}, {}, {}};
  c.run();
}

}  // namespace quillmar::bindings
