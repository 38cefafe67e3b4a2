// What the stream driver reads from a segment's active manifest: its
// segment identity, its parentOf ingredient and whether the claim references
// an assertion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/status.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/store_driver.hpp"

namespace quillmar::jumbf {
struct AssertionBox;
struct Manifest;
}

namespace quillmar::streams {

inline constexpr std::string_view kSegmentIdentityLabel = validate::kLiveSegmentIdentityLabel;
inline constexpr std::string_view kIngredientV3Label = "c2pa.ingredient.v3";

struct SegmentIdentity {
  std::optional<cbor::CborInt> sequence_number;
  std::optional<std::string> stream_id;
  std::optional<std::string> encapsulation;
  std::optional<std::string> method;
  std::optional<std::string> previous_manifest_id;
  ByteVec assertion_bytes;
};

// An identity, or the reason it cannot be read.
using IdentityRead = std::variant<SegmentIdentity, std::string>;
// No parentOf ingredient, its activeManifest hash, or the reason it is unusable.
struct NoParent {};
using ParentRead = std::variant<NoParent, ByteVec, std::string>;

IdentityRead check_segment_identity(const jumbf::Manifest& manifest);
ParentRead check_parent_of_ingredient(const jumbf::Manifest& manifest);

// True when the manifest's claim lists the assertion box by a url that names
// this manifest (or is relative to it) and a hash that matches the box.
bool claim_references_assertion(const jumbf::Manifest& manifest, const jumbf::AssertionBox& box);

std::vector<const jumbf::AssertionBox*> live_segment_assertions(const jumbf::Manifest& manifest);

struct ParentOfCandidate {
  const jumbf::AssertionBox* box = nullptr;
  cbor::CborValue value;
};
std::vector<ParentOfCandidate> collect_parent_of_ingredients(const jumbf::Manifest& manifest);

}  // namespace quillmar::streams
