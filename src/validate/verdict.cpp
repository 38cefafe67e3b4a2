/*
 * Turns the collected statuses into judgements: a validation state, a provenance verdict, and a
 * plain yes or no with reasons. They rest on the marks of a failure, which say in which of three
 * columns it is exempt; the engine profile picks the Strict or Default column for the state.
 * Ingredient failures pass further filters first, for what was already recorded, redacted or
 * absent by right. The functions read the lists without changing them, so they belong after the
 * checks that fill them.
 */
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
bool over_external_data(const StatusEntry& e) {
  // An entry without details, or whose external_data is not a boolean, gets no exemption and
  // counts as its catalogue row says.
  if (e.code != sc::kAssertionHashedURIMismatch || !e.details || !e.details->is_object()) return false;
  auto it = e.details->find("external_data");
  return it != e.details->end() && it->is_boolean() && it->get<bool>();
}

VerdictMarks marks_of(const StatusEntry& e) {
  const std::optional<StatusCode> code = sc::lookup(e.code);
  VerdictMarks marks = code ? code->marks() : VerdictMarks::Counts;
  // Marks are added to those of the row and none is removed. The Version exemption is left out, so
  // in that column the row alone decides.
  if (over_external_data(e)) marks = marks | VerdictMarks::ExemptDefault | VerdictMarks::ExemptStrict;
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

// The return after the switch covers a value outside the enumeration, which reads as Invalid
// rather than as a pass.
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

// An unexpected column value makes the failure count, so the fallback errs towards the stricter
// answer.
bool counts_under(const StatusEntry& failure, ExemptionColumn column) {
  const VerdictMarks m = marks_of(failure);
  switch (column) {
    case ExemptionColumn::Default: return !has_marks(m, VerdictMarks::ExemptDefault);
    case ExemptionColumn::Strict: return !has_marks(m, VerdictMarks::ExemptStrict);
    case ExemptionColumn::Version: return !has_marks(m, VerdictMarks::ExemptVersion);
  }
  return true;
}

// Takes no profile and uses the Default column, so its answer for an entry is the same under
// strict and default engines.
bool counts_against_validity(const StatusEntry& failure) { return counts_under(failure, ExemptionColumn::Default); }

bool counts_against_state(const StatusEntry& failure, EngineProfile profile) {
  return counts_under(failure, state_column(profile));
}

// Failures are looked at first: a trusted credential together with one counting failure gives
// Invalid. Exempt failures do not stand in the way of Trusted, and empty lists give Valid, so the
// caller must know that the checks really ran.
ValidationState compute_validation_state(const StatusLists& lists, EngineProfile profile) {
  for (const auto& f : lists.failure)
    if (counts_against_state(f, profile)) return ValidationState::Invalid;
  if (has_code(lists.success, sc::kSigningCredentialTrusted)) return ValidationState::Trusted;
  return ValidationState::Valid;
}

// An empty result means that the entry does count. Otherwise the external data reason is preferred
// to the profile, since that exemption comes from the entry's details and holds in both state
// columns.
std::optional<NotCounted> why_not_counted(StatusList list, const StatusEntry& entry, EngineProfile profile) {
  if (list != StatusList::Failure) return NotCounted::NotAFailure;
  if (counts_against_state(entry, profile)) return std::nullopt;
  return over_external_data(entry) ? NotCounted::ExternalData : NotCounted::NotInProfile;
}

// The order settles which reason is given when several apply: a recorded failure whose URL is also
// redacted is reported as RecordedByIngredient. Either set of URLs may be missing and is then
// passed over.
std::optional<NotCounted> why_ingredient_failure_not_counted(const StatusEntry& failure, EngineProfile profile,
                                                             GoneByRight gone) {
  if (only_recorded(failure)) return NotCounted::RecordedByIngredient;
  if (gone.redacted && gone.redacted->contains(failure.url)) return NotCounted::Redacted;
  if (gone.absent && gone.absent->contains(failure.url)) return NotCounted::AbsentByRight;
  return why_not_counted(StatusList::Failure, failure, profile);
}

// The yes or no form of the function above, with redacted and absent URLs merged into one set. The
// two have to agree, so a new exemption belongs in both.
bool counts_as_ingredient_failure(const StatusEntry& failure, EngineProfile profile,
                                  const std::set<std::string>& gone_by_right) {
  return !only_recorded(failure) && !gone_by_right.contains(failure.url) && counts_against_state(failure, profile);
}

ProvenanceVerdict judge_provenance(const StatusLists& lists, bool present, EngineProfile profile,
                                   const std::optional<IngredientFailure>& ingredient_failure) {
  bool invalid = !present;
  // Under a strict profile these two codes invalidate by name, whatever their marks say. The test
  // that follows uses the Default column under either profile, so integrity here and the
  // validation state can differ.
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
  // A revoked credential is never called trusted, even where the revocation failure left integrity
  // intact. With no manifest present the answer is "unknown" rather than "untrusted".
  if (!present)
    verdict.trust = "unknown";
  else if (!invalid && has_code(lists.success, sc::kSigningCredentialTrusted) &&
           !has_code(lists.failure, sc::kSigningCredentialOcspRevoked))
    verdict.trust = "trusted";

  // Collects each caveat code once, failures before informational entries, in the order first met.
  // The caveat mark is independent of whether the entry counts, so an exempt failure can still
  // show up here.
  auto take = [&verdict](const std::vector<StatusEntry>& list) {
    for (const auto& e : list) {
      if (!has_marks(marks_of(e), VerdictMarks::Caveat)) continue;
      if (std::find(verdict.caveats.begin(), verdict.caveats.end(), e.code) == verdict.caveats.end())
        verdict.caveats.push_back(e.code);
    }
  };
  take(lists.failure);
  take(lists.informational);
  // Carried along for the reader only; it changes neither integrity nor trust, while the verdict
  // further down refuses ok because of it.
  verdict.ingredient_failure = ingredient_failure;
  return verdict;
}

Json provenance_verdict_json(const ProvenanceVerdict& v) {
  Json verdict = Json::object();
  verdict["present"] = v.present;
  verdict["integrity"] = v.integrity();
  verdict["trust"] = v.trust;
  verdict["caveats"] = v.caveats;
  // The key is written only when there is such a failure, so its absence means none.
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

Verdict judge_verdict(const StatusLists& lists, bool present, std::optional<ValidationState> state,
                      EngineProfile profile, const std::optional<IngredientFailure>& ingredient_failure) {
  Verdict verdict;
  // A store read alone: a program that reads `ok` must not take it for an asset it vouches for.
  const auto alone = std::find_if(lists.informational.begin(), lists.informational.end(),
                                  [](const StatusEntry& e) { return e.code == sc::kQmHardBindingNotChecked; });
  const bool bound = alone == lists.informational.end();
  // The state is the caller's and is not recomputed, so it should come from the same lists and
  // profile. A Valid state with an ingredient failure, for example, still gives ok = false.
  verdict.ok = present && state && *state != ValidationState::Invalid && !ingredient_failure && bound;
  if (verdict.ok) return verdict;
  std::vector<std::string_view> named;
  for (const auto& f : lists.failure) {
    // Uses the same test as the state, so exempt failures are not named as reasons. A code is
    // listed once, with the URL and explanation of its first entry: three mismatches under one
    // code give one reason.
    if (!counts_against_state(f, profile) || std::find(named.begin(), named.end(), f.code) != named.end()) continue;
    named.push_back(f.code);
    verdict.reasons.push_back({f.code, f.url, f.explanation});
  }
  if (ingredient_failure)
    verdict.reasons.push_back({ingredient_failure->code, ingredient_failure->url,
                               "the manifest of ingredient '" + ingredient_failure->ingredient +
                                   "' fails now as its ingredient did not record when it was signed"});
  // The iterator may be dereferenced here because bound is false only when the search found an
  // entry.
  if (!bound) verdict.reasons.push_back({alone->code, alone->url, std::string(kStoreAloneWords)});
  // Said only when nothing more specific was found, so a counting failure reported without a
  // manifest keeps its own reason.
  if (!present && verdict.reasons.empty())
    verdict.reasons.push_back({std::string(sc::kClaimMissing.text()), "", "the asset carries no content credentials"});
  // Never a verdict against the file that gives no reason.
  if (verdict.reasons.empty())
    verdict.reasons.push_back({std::string(sc::kGeneralError.text()), "", "the active manifest has no validation state"});
  return verdict;
}

// The reasons array is written even when empty, so an ok verdict carries an empty list and readers
// need not test for the key.
Json verdict_json(const Verdict& verdict) {
  Json reasons = Json::array();
  for (const auto& r : verdict.reasons) {
    Json reason = Json::object();
    reason["code"] = r.code;
    reason["url"] = r.url;
    reason["words"] = r.words;
    reasons.push_back(std::move(reason));
  }
  Json out = Json::object();
  out["ok"] = verdict.ok;
  out["reasons"] = std::move(reasons);
  return out;
}

}  // namespace quillmar::validate
