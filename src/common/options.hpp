// The options of one verify call, read from the caller's options JSON.
//
// Unset optional members are distinct from present empty ones ("" / {} / []).
// Maps keep no order of their own (std::map); a key repeated in the JSON keeps
// the value given last. Values of cawg_did_documents are held as the JSON
// reader gives them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace quillmar {

using TextMap = std::map<std::string, std::string>;
using JsonMap = std::map<std::string, Json>;

struct TelemetryOptions {
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
  std::optional<std::string> sdk_name;

  bool operator==(const TelemetryOptions&) const = default;
};

// Members in the order of the array form.
struct VerifyOptions {
  std::optional<std::string> trust_pem;
  std::optional<std::string> tsa_trust_pem;
  std::optional<std::string> allowed_list_pem;
  std::optional<std::string> cawg_trust_pem;
  std::optional<std::string> cawg_allowed_certs_pem;
  std::optional<std::string> trust_anchor_not_before;
  std::optional<std::string> trust_anchor_not_after;
  bool no_default_trust = false;
  std::optional<JsonMap> cawg_did_documents;
  std::optional<std::vector<std::string>> cawg_ica_trusted_issuers;
  std::optional<std::vector<std::string>> cawg_ica_trust_anchors;
  std::optional<TextMap> cawg_ica_status_lists;
  std::optional<TextMap> ocsp_responses;
  std::optional<std::vector<std::string>> ocsp_unreachable;
  std::optional<TextMap> external_data;
  std::vector<std::uint64_t> expected_seek_positions;
  bool strict_conformance = false;
  bool cawg_strict_encoding = false;
  std::optional<std::string> validation_time;
  TelemetryOptions telemetry;
  std::optional<bool> online;
  bool online_allow_private_networks = false;
  // The bytes of binary assertions (thumbnails) as base64 in the report.
  bool include_resources = false;
  // The purposes (dotted OIDs) a claim signer's certificate may name, in place of the fixed five.
  std::optional<std::vector<std::string>> allowed_ekus;

  bool operator==(const VerifyOptions&) const = default;
};

inline constexpr std::array<std::string_view, 24> kVerifyOptionKeys = {
    "trust_pem",
    "tsa_trust_pem",
    "allowed_list_pem",
    "cawg_trust_pem",
    "cawg_allowed_certs_pem",
    "trust_anchor_not_before",
    "trust_anchor_not_after",
    "no_default_trust",
    "cawg_did_documents",
    "cawg_ica_trusted_issuers",
    "cawg_ica_trust_anchors",
    "cawg_ica_status_lists",
    "ocsp_responses",
    "ocsp_unreachable",
    "external_data",
    "expected_seek_positions",
    "strict_conformance",
    "cawg_strict_encoding",
    "validation_time",
    "telemetry",
    "online",
    "online_allow_private_networks",
    "include_resources",
    "allowed_ekus",
};

inline constexpr std::array<std::string_view, 3> kTelemetryOptionKeys = {"enabled", "endpoint", "sdk_name"};

// Why an options text was refused: the reader's full message, position included
// ("... at line L column C").
struct OptionsError {
  std::string message;
  const std::string& display() const { return message; }
};

// Reads the whole text as one JSON value (object or array form).
Result<VerifyOptions, OptionsError> parse_verify_options(std::string_view options_json);

}  // namespace quillmar
