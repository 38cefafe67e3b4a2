// The manifest report: the active manifest's findings, every manifest's
// description and the grouped status lists, within a decoded-node budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cbor/cbor.hpp"
#include "validate/store_driver.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/status.hpp"

namespace quillmar::validate {

inline constexpr std::string_view kOmittedKey = "_quillmar_omitted";
inline constexpr std::string_view kAssertionOmitted = "decoded assertion report node budget exceeded";
inline constexpr std::string_view kClaimOmitted = "decoded claim report node budget exceeded";
inline constexpr std::string_view kAssertionEchoOmitted = "assertion data exceeds the report's echo bound";

// JSON text a document of the report may echo of assertion data: of one
// assertion, and of all of them together. A 60 MiB text of control
// characters would otherwise be written as 360 MiB.
inline constexpr std::uint64_t kAssertionEchoBytes = 1048576;
inline constexpr std::uint64_t kDocumentEchoBytes = 8388608;

// `value` when its JSON text fits both one assertion's bound and `room` (which
// it then takes from), else the marker of `content`.
Json bounded_assertion_echo(Json value, Bytes content, std::uint64_t& room);
// The stand-in naming the size and SHA-256 of an assertion's content.
Json assertion_echo_marker(Bytes content);
// True when `value` is sure to be written past what bounded_assertion_echo
// lets through: a huge text is then never converted.
bool assertion_echo_surely_over(const cbor::CborValue& value, std::uint64_t room);

// Builds the report of the active manifest and the result around it. Takes
// over the label, lists and needs; the version verdict record is copied.
// `budget` is the call's remaining decoded-node budget and only decreases.
ManifestValidationResult finish_manifest_result(std::string active_label, const jumbf::Manifest& manifest,
                                                const cbor::CborValue* claim,
                                                const std::unordered_set<std::string>* declared_labels,
                                                const std::vector<ByteVec>& certificates,
                                                std::optional<Bytes> claim_signature, StatusLists lists,
                                                NetworkNeeds needs, const VersionVerdict* version_verdict,
                                                EngineProfile profile, std::uint64_t& budget);

Json build_manifest_json(const jumbf::Manifest& manifest, const cbor::CborValue* claim, bool claim_budget_exceeded,
                         const std::unordered_set<std::string>* declared_labels,
                         const std::vector<ByteVec>& certificates, std::optional<Bytes> claim_signature,
                         std::uint64_t& budget);

// Adds the store's other manifests behind the active one in "manifests".
void build_manifests_json(Json& manifest_report, const std::vector<jumbf::Manifest>& manifests,
                          std::string_view active_label, std::uint64_t& budget);

// {"activeManifest": {"success", "informational", "failure"}}
Json status_lists_to_json(const StatusLists& lists);

// Rebuilds "validation_results" in place, keeping "ingredientDeltas".
void build_validation_results_json(Json& manifest_report, const StatusLists& lists);

}  // namespace quillmar::validate
