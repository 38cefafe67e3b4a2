#include "validate/verdict.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/status_codes.hpp"

namespace quillmar::validate {
namespace {

enum Mark : unsigned { kExemptDefault = 1, kExemptStrict = 2, kExemptVersion = 4, kCaveat = 8 };

struct ExemptRow {
  StatusCode code;
  unsigned marks;
};

constexpr ExemptRow kExemptRows[] = {
    {sc::kTimeStampUntrusted, kExemptDefault | kCaveat},
    {sc::kTimeStampOutsideValidity, kExemptDefault | kCaveat},
    {sc::kSigningCredentialUntrusted, kExemptDefault | kExemptStrict | kExemptVersion},
    {sc::kClaimSignatureOutsideValidity, kExemptDefault | kCaveat},
    {sc::kSigningCredentialOcspSkipped, kExemptDefault | kExemptVersion | kCaveat},
    {sc::kSigningCredentialOcspRevoked, kExemptDefault | kCaveat},
    {sc::kQmConformanceOutOfScope, kExemptDefault | kCaveat},
    {sc::kQmConformanceTrustedTimeStampMissing, kExemptDefault | kExemptVersion | kCaveat},
    {sc::kQmConformanceSpecVersionNonConformant, kExemptDefault | kExemptVersion | kCaveat},
    {sc::kQmConformanceRevocationInformationMissing, kExemptDefault | kExemptVersion | kCaveat},
    {sc::kAssertionInaccessible, kExemptDefault | kExemptStrict},
};

unsigned marks_of(const StatusEntry& e) {
  const std::string_view code = e.code;
  for (const auto& row : kExemptRows)
    if (row.code == code) return row.marks;
  if (code.starts_with("cawg.") || code.starts_with("com.quillmar.cawg."))
    return kExemptDefault | kExemptStrict | kExemptVersion;
  if (code == sc::kAssertionHashedURIMismatch && e.details && e.details->is_object()) {
    auto it = e.details->find("external_data");
    if (it != e.details->end() && it->is_boolean() && it->get<bool>()) return kExemptDefault | kExemptStrict;
  }
  return 0;
}

ExemptionColumn state_column(EngineProfile profile) {
  return profile_is_strict(profile) ? ExemptionColumn::Strict : ExemptionColumn::Default;
}

}  // namespace

std::string_view validation_state_text(ValidationState state) {
  switch (state) {
    case ValidationState::Valid: return "Valid";
    case ValidationState::Invalid: return "Invalid";
    case ValidationState::Trusted: return "Trusted";
  }
  return "Invalid";
}

std::string_view validation_state_text(const std::optional<ValidationState>& state) {
  return state ? validation_state_text(*state) : std::string_view("None");
}

bool counts_under(const StatusEntry& failure, ExemptionColumn column) {
  const unsigned m = marks_of(failure);
  switch (column) {
    case ExemptionColumn::Default: return (m & kExemptDefault) == 0;
    case ExemptionColumn::Strict: return (m & kExemptStrict) == 0;
    case ExemptionColumn::Version: return (m & kExemptVersion) == 0;
  }
  return true;
}

bool counts_against_validity(const StatusEntry& failure) { return counts_under(failure, ExemptionColumn::Default); }

ValidationState compute_validation_state(const StatusLists& lists, EngineProfile profile) {
  const ExemptionColumn column = state_column(profile);
  for (const auto& f : lists.failure)
    if (counts_under(f, column)) return ValidationState::Invalid;
  if (has_code(lists.success, sc::kSigningCredentialTrusted)) return ValidationState::Trusted;
  return ValidationState::Valid;
}

Json build_provenance_verdict(const StatusLists& lists, bool present, EngineProfile profile) {
  bool invalid = !present;
  if (!invalid && profile_is_strict(profile) &&
      (has_code(lists.failure, sc::kSigningCredentialOcspRevoked) ||
       has_code(lists.failure, sc::kClaimSignatureOutsideValidity)))
    invalid = true;
  if (!invalid)
    invalid = std::any_of(lists.failure.begin(), lists.failure.end(),
                          [](const StatusEntry& e) { return counts_against_validity(e); });

  std::string_view trust = "untrusted";
  if (!present)
    trust = "unknown";
  else if (!invalid && has_code(lists.success, sc::kSigningCredentialTrusted) &&
           !has_code(lists.failure, sc::kSigningCredentialOcspRevoked))
    trust = "trusted";

  std::vector<std::string> caveats;
  auto take = [&caveats](const std::vector<StatusEntry>& list) {
    for (const auto& e : list) {
      if ((marks_of(e) & kCaveat) == 0) continue;
      if (std::find(caveats.begin(), caveats.end(), e.code) == caveats.end()) caveats.push_back(e.code);
    }
  };
  take(lists.failure);
  take(lists.informational);

  Json verdict = Json::object();
  verdict["present"] = present;
  verdict["integrity"] = invalid ? "invalid" : "valid";
  verdict["trust"] = trust;
  verdict["caveats"] = caveats;
  return verdict;
}

}  // namespace quillmar::validate
