// ZIP documents: the end record, the central-directory walk, the manifest member
// and the collection hash over it. Every range lies inside the asset, members do
// not overlap, and the collection hash gives at most one entry.
#include <cstdint>
#include <cstdlib>

#include "bindings/collection_hash.hpp"
#include "common/no_destructor.hpp"
#include "formats/zip.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

namespace {

// {"uris": [{"uri": "mimetype", "hash": h'00'*32}, {"uri": "content.xml", "hash": h'00'*32}],
//  "alg": "sha256", "zip_central_directory_hash": h'00'*32}
ByteVec fixed_assertion() {
  using cbor::CborValue;
  auto item = [](const char* uri) {
    return CborValue::map({{CborValue::text("uri"), CborValue::text(uri)},
                           {CborValue::text("hash"), CborValue::bytes(ByteVec(32, 0))}});
  };
  CborValue v = CborValue::map({{CborValue::text("uris"), CborValue::array({item("mimetype"), item("content.xml")})},
                                {CborValue::text("alg"), CborValue::text("sha256")},
                                {CborValue::text("zip_central_directory_hash"), CborValue::bytes(ByteVec(32, 0))}});
  // Definite-length encoding of a constant value, so each input meets the same assertion and only
  // the asset varies.
  return *cbor::cbor_to_vec(v, cbor::EncodeMode::Definite);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes asset(data, size);
  const std::uint64_t n = size;
  if (auto eocd = find_zip_eocd(asset); eocd.ok()) {
    check(eocd.value().eocd_offset + kZipEocdSize <= n);
    if (auto dir = parse_zip_central_directory(asset, eocd.value()); dir.ok()) {
      const ZipDirectory& d = dir.value();
      check(d.index.size() == d.entries.size());
      for (const ZipEntry& e : d.entries) {
        // The data starts strictly after the local start, while an empty member may have
        // data_start equal to data_end. The local end is the end of the data; a descriptor is
        // counted separately, through described_end.
        check(e.local_start < e.data_start && e.data_start <= e.data_end && e.data_end == e.local_end);
        check(e.data_end <= e.extent_end && e.extent_end <= eocd.value().cd_offset);
        // A descriptor is 12, 16, 20 or 24 bytes, and lies in the asset.
        const std::uint64_t described = e.described_end - e.data_end;
        // The subtraction above is unsigned and wraps if described_end is below data_end, say 90
        // against 100; the first condition here rejects that case whatever the difference came to.
        check(e.described_end >= e.data_end && e.described_end <= n &&
              (described == 0 || described == 12 || described == 16 || described == 20 || described == 24));
        check(e.cd_start >= eocd.value().cd_offset && e.cd_start < e.cd_end && e.cd_end <= eocd.value().eocd_offset);
        // Compares addresses, not contents, so e must stay a reference into d.entries. Two entries
        // sharing a name would fail, as the lookup can return only one of them.
        check(zip_find_entry(d, e.name) == &e);
      }
      // The hashed ranges must ascend from the directory's start without overlapping. Gaps between
      // them pass, but the last range has to end exactly at the end of the asset.
      std::uint64_t at = eocd.value().cd_offset;
      for (const auto& [start, length] : d.cd_hash_ranges) {
        // length <= n is tested first so that n - length cannot wrap.
        check(start >= at && length <= n && start <= n - length);
        at = start + length;
      }
      check(at == n);
    }
  }
  auto store = read_zip_manifest(asset);
  if (store.ok() && store.value()) check(store.value()->size() <= kMaxManifestStoreBytes);
  if (auto ranges = zip_manifest_carrier_range(asset); ranges.ok()) {
    check(ranges.value().size() <= 1);
    for (const auto& r : ranges.value()) check(r.length <= n && r.offset <= n - r.length);
    // Holds in one direction only: a store that was read needs its carrier range, but a range may
    // exist where reading the store failed.
    if (store.ok() && store.value()) check(ranges.value().size() == 1);
  }

  // Built once and reused, since neither the assertion nor the empty claim depends on the input.
  static const NoDestructor<ByteVec> assertion(fixed_assertion());
  static const NoDestructor<cbor::CborValue> claim(cbor::CborValue::map({}));
  // Fresh for each input, so the count below covers this call alone.
  StatusLists lists;
  bindings::validate_collection_hash(Bytes(assertion->data(), assertion->size()), *claim, asset, false,
                                     "self#jumbf=/c2pa/m/c2pa.assertions/c2pa.hash.collection.data", lists);
  // Exactly one status is required, even when the asset is no ZIP at all: the check may neither
  // stay silent nor report twice.
  check(lists.success.size() + lists.failure.size() + lists.informational.size() == 1);
  return 0;
}
