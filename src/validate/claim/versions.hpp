// Spec-version conformance of a claim and the version verdict of a manifest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "formats/formats.hpp"
#include "common/json.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

std::string_view spec_version_text(SpecVersion v);  // "" for none
SpecVersion spec_version_rank(std::string_view text);

struct VersionEvaluation {
  std::vector<std::string> reasons;
  std::vector<std::string> deprecations;
  bool structure_conformant = true;
  SpecVersion version = 0;
};

struct VersionVerdict {
  std::array<VersionEvaluation, kSpecVersionCount> evaluations;
  std::optional<std::string> declared_spec_version;
  int claim_generation = 2;
  SpecVersion validated_under = kNoSpecVersion;
};

// True for a version-2 claim.
bool claim_assertion_list_keys(const jumbf::Manifest& manifest, const cbor::CborValue& claim);

std::optional<std::string> non_semver_spec_version(const cbor::CborValue& claim);
bool is_semver(std::string_view text);
bool is_media_type(std::string_view text);
bool check_generator_info_entry(const cbor::CborValue& value);
bool check_icon_reference(const cbor::CborValue& value);

std::vector<std::string> check_claim_v1_fields(const cbor::CborValue& claim);
std::vector<std::string> check_claim_v2_fields(const cbor::CborValue& claim);

VersionVerdict check_assertion_versions(const jumbf::Manifest& manifest, const cbor::CborValue& claim,
                                        const formats::AssetFormat& format);

// Held as a fragment (common/json_writer.hpp): the report only writes it.
Json build_version_verdict(const VersionVerdict& verdict);
// The same with `validated_under` in place of the verdict's own.
Json build_version_verdict(const VersionVerdict& verdict, SpecVersion validated_under);
Json version_evaluation_json(const VersionEvaluation& evaluation);

}  // namespace quillmar::validate
