// Cost of the claim checks when many nested references name one large
// assertion: each distinct box should be hashed once, so the time stays near
// one SHA-256 pass over the assertion however many references there are.
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/cpp/validate_fixture.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/refs/refs.hpp"
#include "common/digest.hpp"
#include "bench_timing.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace qmtest;

int main() {
  constexpr std::size_t kAssertionBytes = 8 << 20;
  ManifestBuilder base;
  base.add("c2pa.ingredient.v3", M({{"relationship", T("componentOf")}, {"blob", B(ByteVec(kAssertionBytes, 7))}}));
  // Taken once and repeated for each inner reference, so they all name the same box with the same
  // hash.
  const CborValue ref = base.ref("c2pa.ingredient.v3");
  const Bytes box = base.superbox("c2pa.ingredient.v3");

  // The yardstick for the ratio column: one hash of the box that the references name.
  const double sha_ms = qmbench::median_seconds(5, [&] { (void)digest_of("sha256", box); }) * 1e3;
  std::printf("one sha256 pass over the %zu-byte assertion: %.2f ms\n", box.size(), sha_ms);
  std::printf("%10s %12s %10s %8s %s\n", "references", "median ms", "ratio", "hashes", "failures");

  // The sizes fall on both sides of the 4096 bound on inner references: 1000 stays under it, the
  // other two pass it.
  for (std::size_t n : {1000u, 10000u, 100000u}) {
    // A fresh copy for each size, so the actions and data hash of the size before do not pile up
    // in the manifest.
    ManifestBuilder m = base;
    CborValue actions = M({{"actions", A({M({{"action", T("c2pa.created")}, {"digitalSourceType", T(kIptcCapture)}}),
                                          M({{"action", T("c2pa.placed")},
                                             {"parameters", M({{"ingredients", A(CborArray(n, ref))}})}})})}});
    m.add("c2pa.actions.v2", actions).add("c2pa.hash.data", data_hash());
    // Built after the assertions are added, because it refers to them by label. The large
    // ingredient is thus named by the claim itself as well as by the n nested references.
    CborValue claim = m.claim_v2({m.ref("c2pa.ingredient.v3"), m.ref("c2pa.actions.v2"), m.ref("c2pa.hash.data")});
    const std::span<const jumbf::Manifest> store(&m.manifest(), 1);
    std::size_t hashes = 0;
    std::string failures;
    const double seconds = qmbench::median_seconds(5, [&] {
      auto refs = collect_claim_assertion_refs(m.manifest(), claim, true);
      StatusLists lists;
      // A new cache for each run, or later runs would find the digests ready and the median would
      // leave out the hashing. Within a run the three checks share it, so a box hashed by one need
      // not be hashed again by the next.
      DigestCache cache;
      validate_claim_and_assertions(m.manifest(), store, claim, true, refs, formats::AssetFormat::Jpeg, "sig",
                                    kDefaultProfile, lists, cache);
      check_hashed_uri_references(claim, refs, true, kDefaultProfile, m.manifest().label, store, lists, cache);
      check_assertion_hashed_uris(claim, refs, true, m.manifest().label, lists, cache);
      hashes = cache.computed();
      // Cleared on each run, otherwise the five runs would list each failure code five times.
      failures.clear();
      for (const auto& f : lists.failure) failures += " " + f.code;
    });
    // A ratio near 1 means the checks cost about as much as hashing the large assertion once; a
    // second hash of it would push the ratio towards 2.
    const double ms = seconds * 1e3;
    // Past 4096 inner references the bound failure (claim.malformed) is expected.
    std::printf("%10zu %12.2f %10.2f %8zu %s\n", n, ms, ms / sha_ms, hashes, failures.c_str());
  }
  return 0;
}
