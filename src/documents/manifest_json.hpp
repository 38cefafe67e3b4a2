// The manifest descriptions of the manifest report, within a decoded-node
// budget, and the bound on the assertion data a document echoes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::documents {

inline constexpr std::string_view kOmittedKey = "_quillmar_omitted";
inline constexpr std::string_view kAssertionOmitted = "decoded assertion report node budget exceeded";
inline constexpr std::string_view kClaimOmitted = "decoded claim report node budget exceeded";
inline constexpr std::string_view kAssertionEchoOmitted = "assertion data exceeds the report's echo bound";
inline constexpr std::string_view kChainEchoOmitted = "certificate chain exceeds the report's echo bound";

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

// CBOR assertion content decoded whole earlier in the call, and the nodes its
// decode took: the same bytes decode to the same value at the same cost.
struct PriorDecode {
  Bytes content;
  const cbor::CborValue* value = nullptr;
  std::uint64_t nodes = 0;
};

// The genTime of a time stamp of the claim signature whose token verified,
// by an authority on a trust list in use or on none, and that authority's name.
struct StampedSigningTime {
  DateTime gen_time;
  bool trusted = false;
  std::optional<std::string> authority;
};

// What a manifest's description takes from the verification besides its bytes.
struct DescriptionInputs {
  // The bytes of binary assertions, and each signer's certificate chain, as
  // base64 within the echo bound.
  bool include_resources = false;
  // The trusted time stamp, else one by an authority on no list in use.
  std::optional<StampedSigningTime> stamped_time;
};

Json build_manifest_json(const jumbf::Manifest& manifest, const cbor::CborValue* claim, bool claim_budget_exceeded,
                         const std::unordered_set<std::string>* declared_labels,
                         const std::vector<ByteVec>& certificates, std::optional<Bytes> claim_signature,
                         std::uint64_t& budget, const DescriptionInputs& inputs,
                         std::span<const PriorDecode> prior = {});

// The "dc:title" text of the manifest's first assertion of this label, when
// its content decodes and holds one.
std::optional<std::string> assertion_title(const jumbf::Manifest& manifest, std::string_view assertion_label);

// Adds the store's other manifests behind the active one to `described`, the
// report's "manifests" object. Their time stamps are not judged, so their time
// of signing is the claimed one.
void build_manifests_json(Json& described, const std::vector<jumbf::Manifest>& manifests,
                          std::string_view active_label, std::uint64_t& budget, bool include_resources);

}  // namespace quillmar::documents
