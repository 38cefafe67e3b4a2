// The binding of an update manifest: through its parent chain down to the
// standard manifest whose hard binding covers the asset.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"
#include "formats/formats.hpp"
#include "validate/refs/claim_refs.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

struct ManifestBoxDigests;

// Re-checks the references and ingredients of every intermediate update
// manifest, then the standard manifest's hard binding with its exclusions
// adjusted for the changed store. When the chain cannot be followed to that
// binding and nothing else already says why, a failure says that no hard
// binding covers the asset.
void validate_update_manifest_parent(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store,
                                     const ManifestBoxDigests* digests, DigestCache& cache, Bytes asset,
                                     const formats::AssetFormat& format, const formats::AssetState* state,
                                     bool store_embedded, std::span<const Bytes> fragments, EngineProfile profile,
                                     StatusLists& lists);

// The hard binding of the standard manifest an update chain reaches, as the
// identity check needs it.
struct ParentHardBinding {
  std::string manifest_label;
  cbor::CborValue reference;  // the hashed-URI map of the claim's reference
  std::optional<std::string> alg;  // the parent claim's default algorithm
};

// None unless the chain reaches a standard manifest whose claim decodes and
// references exactly one hard binding.
std::optional<ParentHardBinding> update_parent_hard_binding(const jumbf::Manifest& manifest,
                                                            std::span<const jumbf::Manifest> store);

}  // namespace quillmar::validate
