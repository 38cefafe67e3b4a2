// The rules of update manifests and the walk along their parent chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cbor/cbor.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

// Manifests visited along one parent chain at most, besides the store size.
inline constexpr std::size_t MAX_UPDATE_CHAIN_STEPS = 1024;

bool is_update_forbidden_binding_label(std::string_view label);
bool update_actions_allowed(const jumbf::Manifest& manifest, std::string_view label, Bytes content);
std::optional<std::string> linked_manifest_label(const cbor::CborValue& map, bool signature_form);

struct UpdateManifestCheck {
  std::optional<std::string> parent_label;
  bool wrong_parent_count = false;
  bool forbidden_or_incomplete = false;
};

UpdateManifestCheck check_update_manifest_assertions(const jumbf::Manifest& manifest,
                                                     const std::unordered_set<std::string>& referenced_labels);

enum class UpdateChainKind { WrongParents, Invalid, ParentAbsent, Cycle, BoundExceeded, Reached };

struct UpdateChainOutcome {
  UpdateChainKind kind = UpdateChainKind::Invalid;
  std::string label;                          // WrongParents, Invalid, ParentAbsent, Cycle
  const jumbf::Manifest* reached = nullptr;  // Reached
};

UpdateChainOutcome validate_update_manifest(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store);
UpdateChainOutcome walk_update_parent_chain(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store);

}  // namespace quillmar::validate
