#include "validate/verdict.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/status_codes.hpp"

namespace quillmar::validate {
namespace {

// The marks of a failure: those of its catalogue row (none for a code outside
// the catalogue, which counts everywhere), and the one judgement made on an
// entry's details rather than its code: a hashed-URI mismatch over external
// data is exempt from the default and the strict judgement.
VerdictMarks marks_of(const StatusEntry& e) {
  const std::optional<StatusCode> code = sc::lookup(e.code);
  VerdictMarks marks = code ? code->marks() : VerdictMarks::Counts;
  if (e.code == sc::kAssertionHashedURIMismatch && e.details && e.details->is_object()) {
    auto it = e.details->find("external_data");
    if (it != e.details->end() && it->is_boolean() && it->get<bool>())
      marks = marks | VerdictMarks::ExemptDefault | VerdictMarks::ExemptStrict;
  }
  return marks;
}

ExemptionColumn state_column(EngineProfile profile) {
  return profile_is_strict(profile) ? ExemptionColumn::Strict : ExemptionColumn::Default;
}

bool only_recorded(const StatusEntry& e) {
  if (!e.details || !e.details->is_object()) return false;
  auto it = e.details->find("source");
  return it != e.details->end() && it->is_string() && it->get_ref<const std::string&>() == "recorded";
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
  const VerdictMarks m = marks_of(failure);
  switch (column) {
    case ExemptionColumn::Default: return !has_marks(m, VerdictMarks::ExemptDefault);
    case ExemptionColumn::Strict: return !has_marks(m, VerdictMarks::ExemptStrict);
    case ExemptionColumn::Version: return !has_marks(m, VerdictMarks::ExemptVersion);
  }
  return true;
}

bool counts_against_validity(const StatusEntry& failure) { return counts_under(failure, ExemptionColumn::Default); }

bool counts_against_state(const StatusEntry& failure, EngineProfile profile) {
  return counts_under(failure, state_column(profile));
}

ValidationState compute_validation_state(const StatusLists& lists, EngineProfile profile) {
  for (const auto& f : lists.failure)
    if (counts_against_state(f, profile)) return ValidationState::Invalid;
  if (has_code(lists.success, sc::kSigningCredentialTrusted)) return ValidationState::Trusted;
  return ValidationState::Valid;
}

bool counts_as_ingredient_failure(const StatusEntry& failure, EngineProfile profile,
                                  const std::set<std::string>& gone_by_right) {
  return !only_recorded(failure) && !gone_by_right.contains(failure.url) && counts_against_state(failure, profile);
}

ProvenanceVerdict judge_provenance(const StatusLists& lists, bool present, EngineProfile profile,
                                   const std::optional<IngredientFailure>& ingredient_failure) {
  bool invalid = !present;
  if (!invalid && profile_is_strict(profile) &&
      (has_code(lists.failure, sc::kSigningCredentialOcspRevoked) ||
       has_code(lists.failure, sc::kClaimSignatureOutsideValidity)))
    invalid = true;
  if (!invalid)
    invalid = std::any_of(lists.failure.begin(), lists.failure.end(),
                          [](const StatusEntry& e) { return counts_against_validity(e); });

  ProvenanceVerdict verdict;
  verdict.present = present;
  verdict.integrity_valid = !invalid;
  verdict.trust = "untrusted";
  if (!present)
    verdict.trust = "unknown";
  else if (!invalid && has_code(lists.success, sc::kSigningCredentialTrusted) &&
           !has_code(lists.failure, sc::kSigningCredentialOcspRevoked))
    verdict.trust = "trusted";

  auto take = [&verdict](const std::vector<StatusEntry>& list) {
    for (const auto& e : list) {
      if (!has_marks(marks_of(e), VerdictMarks::Caveat)) continue;
      if (std::find(verdict.caveats.begin(), verdict.caveats.end(), e.code) == verdict.caveats.end())
        verdict.caveats.push_back(e.code);
    }
  };
  take(lists.failure);
  take(lists.informational);
  verdict.ingredient_failure = ingredient_failure;
  return verdict;
}

Json provenance_verdict_json(const ProvenanceVerdict& v) {
  Json verdict = Json::object();
  verdict["present"] = v.present;
  verdict["integrity"] = v.integrity();
  verdict["trust"] = v.trust;
  verdict["caveats"] = v.caveats;
  if (v.ingredient_failure) {
    Json failure = Json::object();
    failure["code"] = v.ingredient_failure->code;
    failure["url"] = v.ingredient_failure->url;
    failure["ingredient"] = v.ingredient_failure->ingredient;
    failure["ingredient_uri"] = v.ingredient_failure->ingredient_uri;
    verdict["ingredient_failure"] = std::move(failure);
  }
  return verdict;
}

Json build_provenance_verdict(const StatusLists& lists, bool present, EngineProfile profile,
                              const std::optional<IngredientFailure>& ingredient_failure) {
  return provenance_verdict_json(judge_provenance(lists, present, profile, ingredient_failure));
}

}  // namespace quillmar::validate
