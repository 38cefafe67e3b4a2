// Findings about an asset: status entries and the three lists of one manifest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "status_codes.hpp"

namespace quillmar {

struct StatusEntry {
  std::string code;
  std::string url;
  std::string explanation;
  std::optional<Json> details;

  bool operator==(const StatusEntry&) const = default;
};

struct StatusLists {
  std::vector<StatusEntry> success;
  std::vector<StatusEntry> informational;
  std::vector<StatusEntry> failure;
};

// Each push takes a code whose kind allows its list (common/status_codes.hpp).
inline void push_success(StatusLists& l, SuccessCode code, std::string url, std::string explanation) {
  l.success.push_back({std::string(code.text()), std::move(url), std::move(explanation), std::nullopt});
}
inline void push_success_with_details(StatusLists& l, SuccessCode code, std::string url, std::string explanation,
                                      Json details) {
  l.success.push_back({std::string(code.text()), std::move(url), std::move(explanation), std::move(details)});
}
inline void push_informational(StatusLists& l, InformationalCode code, std::string url, std::string explanation) {
  l.informational.push_back({std::string(code.text()), std::move(url), std::move(explanation), std::nullopt});
}
inline void push_informational_with_details(StatusLists& l, InformationalCode code, std::string url,
                                            std::string explanation, Json details) {
  l.informational.push_back({std::string(code.text()), std::move(url), std::move(explanation), std::move(details)});
}
inline void push_failure(StatusLists& l, FailureCode code, std::string url, std::string explanation) {
  l.failure.push_back({std::string(code.text()), std::move(url), std::move(explanation), std::nullopt});
}
inline void push_failure_with_details(StatusLists& l, FailureCode code, std::string url, std::string explanation,
                                      Json details) {
  l.failure.push_back({std::string(code.text()), std::move(url), std::move(explanation), std::move(details)});
}

// Moves every entry of `from` to the end of the same list of `to`, in order.
inline void append_status_lists(StatusLists& to, StatusLists&& from) {
  for (auto& e : from.success) to.success.push_back(std::move(e));
  for (auto& e : from.informational) to.informational.push_back(std::move(e));
  for (auto& e : from.failure) to.failure.push_back(std::move(e));
}

inline bool has_code(const std::vector<StatusEntry>& list, StatusCode code) {
  for (const auto& e : list)
    if (e.code == code) return true;
  return false;
}
inline bool has_failure_code(const StatusLists& l, FailureCode code) { return has_code(l.failure, code); }

// Spec-version names by the index that the profile word, the scope table and
// the version verdict use; kNoSpecVersion means none.
inline constexpr std::array<std::string_view, 6> kSpecVersionNames = {"1.4", "2.0", "2.1", "2.2", "2.3", "2.4"};
using SpecVersion = std::uint8_t;
inline constexpr SpecVersion kSpecVersionCount = static_cast<SpecVersion>(kSpecVersionNames.size());
inline constexpr SpecVersion kNoSpecVersion = kSpecVersionCount;
inline constexpr SpecVersion kSpecVersion22 = 3;
inline constexpr SpecVersion kSpecVersion24 = 5;
static_assert(kSpecVersionNames[kSpecVersion22] == "2.2" && kSpecVersionNames[kSpecVersion24] == "2.4");

// The profile word of one verification. Bytes, least significant first:
// operating mode (1 regular, 0 conformance), compliance level (0 core-spec,
// 1 conformance-program), crJSON output (1 on), target spec-version index.
using EngineProfile = std::uint32_t;
inline constexpr EngineProfile kDefaultProfile = 0x05000001;
inline constexpr EngineProfile kStrictProfile = 0x05010100;
static_assert((kDefaultProfile >> 24) == kSpecVersion24 && (kStrictProfile >> 24) == kSpecVersion24);

inline bool profile_mode_regular(EngineProfile p) { return (p & 0xFFu) != 0; }
inline bool profile_mode_conformance(EngineProfile p) { return !profile_mode_regular(p); }
inline bool profile_conformance_program(EngineProfile p) { return ((p >> 8) & 0xFFu) != 0; }
inline bool profile_core_spec(EngineProfile p) { return !profile_conformance_program(p); }
inline bool profile_crjson_on(EngineProfile p) { return ((p >> 16) & 0xFFu) != 0; }
inline unsigned profile_target_version_index(EngineProfile p) { return (p >> 24) & 0xFFu; }
inline bool profile_is_default(EngineProfile p) { return profile_mode_regular(p) && profile_core_spec(p); }
inline bool profile_is_strict(EngineProfile p) { return !profile_is_default(p); }

}  // namespace quillmar
