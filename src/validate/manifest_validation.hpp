// Validation of one manifest of a store, in its fixed order of checks.
#pragma once

#include <cstdint>
#include <span>

#include "formats/formats.hpp"
#include "common/byte_reader.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::trust {
struct VerificationContext;
}

namespace quillmar::validate {

struct ManifestValidationResult;
struct ManifestBoxDigests;

struct ManifestValidationInput {
  const jumbf::Manifest& manifest;
  // Every manifest of the store, in store order (the manifest is one of them).
  std::span<const jumbf::Manifest> store;
  // May be null when the caller has not computed them.
  const ManifestBoxDigests* box_digests;
  const trust::VerificationContext& context;
  formats::AssetFormat format;
  Bytes asset;
  // Fragments of a fragmented asset; empty otherwise.
  std::span<const Bytes> fragments;
  // Decoded-node budget shared with the report of the call.
  std::uint64_t& budget;
  // The verification's state of the asset, borrowed; null when none is open.
  const formats::AssetState* asset_state = nullptr;
  // Whether the asset's C2PA carriers hold this store: not for a store given
  // apart that the asset does not embed, whose exclusions may then leave out
  // padding only.
  bool store_embedded = true;
};

// Other manifests of a store whose signers are judged for their conforming
// product; the rest have none named.
inline constexpr std::size_t kMaxProductSigners = 256;

// Never fails: every problem becomes a status entry of the result.
ManifestValidationResult validate_manifest(const ManifestValidationInput& input);

}  // namespace quillmar::validate
