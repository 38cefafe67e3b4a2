// Judgements derived from a manifest's status lists alone: which entries
// count and why the others do not, the validation state, the provenance
// verdict and whether the file can be believed.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/status.hpp"
#include "common/status_codes.hpp"

namespace quillmar::validate {

enum class ValidationState { Valid, Invalid, Trusted };

std::string_view validation_state_text(ValidationState state);
// "None" for an absent state.
std::string_view validation_state_text(const std::optional<ValidationState>& state);

// Which set of exempted failure codes a judgement uses.
enum class ExemptionColumn { Default, Strict, Version };

bool counts_under(const StatusEntry& failure, ExemptionColumn column);

// The default classification: true when the failure makes the manifest invalid.
bool counts_against_validity(const StatusEntry& failure);

// Whether a failure counts against the state of a manifest: under the strict
// column for a strict profile word, else the default one.
bool counts_against_state(const StatusEntry& failure, EngineProfile profile);

ValidationState compute_validation_state(const StatusLists& lists, EngineProfile profile);

// What the verdict makes of an entry of the active manifest's `list`: none
// where it counts against the state under this profile.
std::optional<NotCounted> why_not_counted(StatusList list, const StatusEntry& entry, EngineProfile profile);

// A failure that an ingredient's manifest shows now: the report's
// "ingredient_failure" member of the provenance verdict.
struct IngredientFailure {
  std::string code;
  std::string url;
  // The ingredient's title, else its assertion label.
  std::string ingredient;
  std::string ingredient_uri;
};

// Whether a failure that an ingredient's manifest shows now, and that its
// ingredient did not record, counts against the state of an active manifest
// under this profile. Passed over, as no finding that the ingredient's
// manifest fails now: entries only recorded by its signer (what it saw then),
// and a failure whose subject is in `gone_by_right` (assertions the active
// manifest lawfully redacted, manifests the store does not hold by right). A
// link to a manifest the store no longer holds otherwise counts: that
// ancestor was stripped.
bool counts_as_ingredient_failure(const StatusEntry& failure, EngineProfile profile,
                                  const std::set<std::string>& gone_by_right = {});

// The subjects an ingredient's failures are passed over for, by right.
struct GoneByRight {
  const std::set<std::string>* redacted = nullptr;
  const std::set<std::string>* absent = nullptr;
};

// Why a failure an ingredient's manifest shows now does not count against the
// active manifest (as counts_as_ingredient_failure); none where it counts.
std::optional<NotCounted> why_ingredient_failure_not_counted(const StatusEntry& failure, EngineProfile profile,
                                                             GoneByRight gone);

// The provenance verdict of a manifest's lists.
struct ProvenanceVerdict {
  bool present = false;
  bool integrity_valid = false;
  std::string_view trust;
  std::vector<std::string> caveats;
  std::optional<IngredientFailure> ingredient_failure;

  std::string_view integrity() const { return integrity_valid ? "valid" : "invalid"; }
};

ProvenanceVerdict judge_provenance(const StatusLists& lists, bool present, EngineProfile profile,
                                   const std::optional<IngredientFailure>& ingredient_failure = std::nullopt);

// {"present","integrity","trust","caveats"} in this order, then
// "ingredient_failure" when there is one.
Json provenance_verdict_json(const ProvenanceVerdict& verdict);
Json build_provenance_verdict(const StatusLists& lists, bool present, EngineProfile profile,
                              const std::optional<IngredientFailure>& ingredient_failure = std::nullopt);

// One thing that keeps a file from being believed: the failure's code and
// subject, and the verdict's words for it.
struct VerdictReason {
  std::string code;
  std::string url;
  std::string words;
};

inline constexpr std::string_view kStoreAloneWords =
    "a manifest store without its asset: its signatures are checked, but it vouches for no bytes here; "
    "give the asset with --sidecar";

// Whether the file can be believed: credentials present, a state of "Valid"
// or "Trusted", no ingredient whose manifest fails now, and an asset the
// manifest's hard binding was checked against (a store read alone has none). Where not, the
// reasons: each counting failure's code once, in list order, then the failing
// ingredient; never none.
struct Verdict {
  bool ok = false;
  std::vector<VerdictReason> reasons;
};

Verdict judge_verdict(const StatusLists& lists, bool present, std::optional<ValidationState> state,
                      EngineProfile profile, const std::optional<IngredientFailure>& ingredient_failure);

// {"ok", "reasons": [{"code", "url", "words"}]}
Json verdict_json(const Verdict& verdict);

}  // namespace quillmar::validate
