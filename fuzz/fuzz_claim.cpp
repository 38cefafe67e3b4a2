// Claim checks and the manifest driver over hostile claims and assertion
// contents: the first byte picks what the rest of the input becomes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/cpp/validate_fixture.hpp"
#include "trust/context.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/manifest_validation.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/store_driver.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace qmtest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Bit 0 chooses between an assertion and a claim, and 0x80 selects the strict profile. The bits
  // between are read differently in each branch, so changing their use changes what saved inputs
  // exercise.
  const std::uint8_t mode = data[0];
  // Bytes is a view, so this copy is kept in scope for the whole run.
  const ByteVec rest(data + 1, data + size);

  ManifestBuilder b;
  // Added in both branches, so a hostile claim also has a real assertion it can name.
  b.add("c2pa.hash.data", data_hash());
  if (mode & 1) {
    // The input is an assertion content referenced by a fixed claim.
    static const char* kLabels[] = {"c2pa.actions.v2", "c2pa.ingredient.v3", "c2pa.actions",
                                    "c2pa.alternative-content-representation", "c2pa.ingredient.v2"};
    // Higher flag bits take part in the choice: 0x01 gives index 0, c2pa.actions.v2, but 0x41
    // gives 32 % 5 = 2, c2pa.actions.
    const char* label = kLabels[(mode >> 1) % 5];
    b.add_raw(label, rest, (mode & 0x40) != 0);
    b.set_claim(b.claim_v2({b.ref(label), b.ref("c2pa.hash.data")}));
  } else {
    b.manifest().claim_cbor = Bytes(rest);
    if (mode & 2) b.manifest().claim_label = "c2pa.claim";
  }

  const bool strict = (mode & 0x80) != 0;
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto claim = cbor::decode_cbor_slice(*b.manifest().claim_cbor, budget);
  // A claim that does not decode skips only these direct calls; the driver below still receives
  // the manifest.
  if (claim.ok()) {
    // The store is a one-element view of the builder's own manifest, so the manifest under test
    // and the store entry are the same object.
    const std::span<const jumbf::Manifest> store(&b.manifest(), 1);
    const bool v2 = (mode & 2) == 0;
    // Collected once and handed to three of the checks, which also share the status lists and
    // digest cache, so later checks run on state left by earlier ones.
    auto refs = collect_claim_assertion_refs(b.manifest(), claim.value(), v2);
    StatusLists lists;
    DigestCache cache;
    const EngineProfile profile = strict ? kStrictProfile : kDefaultProfile;
    validate_claim_and_assertions(b.manifest(), store, claim.value(), v2, refs, formats::AssetFormat::Jpeg, "sig",
                                  profile, lists, cache);
    check_hashed_uri_references(claim.value(), refs, v2, profile, b.manifest().label, store, lists, cache);
    check_redacted_assertions(b.manifest().label, claim.value(), store, lists);
    check_assertion_hashed_uris(claim.value(), refs, v2, b.manifest().label, lists, cache);
  }

  // The driver works on a copy of the manifest. The input below refers to the last element of this
  // vector, so the vector must not grow before validation ends.
  std::vector<jumbf::Manifest> store{b.manifest()};
  trust::VerificationContext ctx;
  ctx.profile = strict ? kStrictProfile : kDefaultProfile;
  std::uint64_t report_budget = kReportNodeBudget;
  ManifestValidationInput in{store.back(), store, nullptr, ctx, formats::AssetFormat::Jpeg, {}, {}, report_budget};
  (void)validate_manifest(in);
  return 0;
}
