// The options of one verify call, read from the caller's options JSON.
//
// Unset optional members are distinct from present empty ones ("" / {} / []).
// Maps keep no order of their own (std::map); a key repeated in the JSON keeps
// the value given last. Values of cawg_did_documents are held as the JSON
// reader gives them.
#pragma once

#include <array>
#include <cstddef>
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
using TextList = std::vector<std::string>;
using SeekPositions = std::vector<std::uint64_t>;

// Each option as X(type, key): its key is its member's name, its reader follows from its type (a null gives
// an unset optional member and is refused for the others), and its place is that of the array form and of the
// "unknown field" list. An option is one line here; a type of member without a reader does not compile.
#define QM_TELEMETRY_OPTIONS(X)             \
  X(std::optional<bool>, enabled)           \
  X(std::optional<std::string>, endpoint)   \
  X(std::optional<std::string>, sdk_name)

#define QM_VERIFY_OPTIONS(X)                                                                          \
  X(std::optional<std::string>, trust_pem)                                                            \
  X(std::optional<std::string>, tsa_trust_pem)                                                        \
  X(std::optional<std::string>, allowed_list_pem)                                                     \
  X(std::optional<std::string>, cawg_trust_pem)                                                       \
  X(std::optional<std::string>, cawg_allowed_certs_pem)                                               \
  X(std::optional<std::string>, trust_anchor_not_before)                                              \
  X(std::optional<std::string>, trust_anchor_not_after)                                               \
  X(bool, no_default_trust)                                                                           \
  X(std::optional<JsonMap>, cawg_did_documents)                                                       \
  X(std::optional<TextList>, cawg_ica_trusted_issuers)                                                \
  X(std::optional<TextList>, cawg_ica_trust_anchors)                                                  \
  X(std::optional<TextMap>, cawg_ica_status_lists)                                                    \
  X(std::optional<TextMap>, ocsp_responses)                                                           \
  X(std::optional<TextList>, ocsp_unreachable)                                                        \
  X(std::optional<TextMap>, external_data)                                                            \
  X(SeekPositions, expected_seek_positions)                                                           \
  X(bool, strict_conformance)                                                                         \
  X(bool, cawg_strict_encoding)                                                                       \
  X(std::optional<std::string>, validation_time)                                                      \
  X(TelemetryOptions, telemetry)                                                                      \
  X(std::optional<bool>, online)                                                                      \
  X(bool, online_allow_private_networks)                                                              \
  /* the bytes of binary assertions (thumbnails) as base64 in the report */                           \
  X(bool, include_resources)                                                                          \
  /* the purposes (dotted OIDs) a claim signer's certificate may name, in place of the fixed five */  \
  X(std::optional<TextList>, allowed_ekus)                                                            \
  /* the crJSON document in the report's content_credentials (always under strict_conformance) */      \
  X(bool, content_credentials)                                                                        \
  /* the built-in rubrics' evaluation; unset: on */                                                   \
  X(std::optional<bool>, signals)                                                                     \
  /* the JSON text of a Conforming Products List, in place of the built-in one */                     \
  X(std::optional<std::string>, products)                                                             \
  /* paths of rubric files evaluated beside the built-in ones */                                      \
  X(std::optional<TextList>, rubrics)

#define QM_OPTION_MEMBER(type, key) type key{};
#define QM_OPTION_KEY(type, key) std::string_view(#key),
#define QM_OPTION_COUNT(type, key) +1

// Every member's default is its type's empty value: unset, false, or an empty list.
struct TelemetryOptions {
  QM_TELEMETRY_OPTIONS(QM_OPTION_MEMBER)

  bool operator==(const TelemetryOptions&) const = default;
};

struct VerifyOptions {
  QM_VERIFY_OPTIONS(QM_OPTION_MEMBER)

  bool operator==(const VerifyOptions&) const = default;
};

// Whether a verification says what the asset is (its provenance signals, the
// rubrics' outputs and its conforming product): on unless the caller turns it off.
// The one reading of `signals`, so that what it turns on cannot disagree.
inline bool signals_on(const VerifyOptions& o) { return o.signals.value_or(true); }

inline constexpr std::array<std::string_view, 0 QM_VERIFY_OPTIONS(QM_OPTION_COUNT)> kVerifyOptionKeys = {
    QM_VERIFY_OPTIONS(QM_OPTION_KEY)};
inline constexpr std::array<std::string_view, 0 QM_TELEMETRY_OPTIONS(QM_OPTION_COUNT)> kTelemetryOptionKeys = {
    QM_TELEMETRY_OPTIONS(QM_OPTION_KEY)};

#undef QM_OPTION_COUNT
#undef QM_OPTION_KEY
#undef QM_OPTION_MEMBER

// Why an options text was refused: the reader's full message, position included
// ("... at line L column C"), and its parts for a caller to act on.
struct OptionsError {
  std::string message;
  std::string reason;
  std::size_t line = 1;
  std::size_t column = 0;
  // The option whose key or value was refused (the outer one for a telemetry member); unset when the
  // refusal concerns no one option, as trailing characters do.
  std::optional<std::string> key;
  // A string held a raw control character: PEM text pasted into JSON without its line ends escaped.
  bool control_character = false;

  const std::string& display() const { return message; }
};

// Reads the whole text as one JSON value (object or array form).
Result<VerifyOptions, OptionsError> parse_verify_options(std::string_view options_json);

}  // namespace quillmar
