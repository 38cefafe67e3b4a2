// Judgements derived from a manifest's status lists alone: which failures
// count, the validation state and the provenance verdict.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/status.hpp"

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

// Strict column for a strict profile word, else default.
ValidationState compute_validation_state(const StatusLists& lists, EngineProfile profile);

// {"present","integrity","trust","caveats"} in this order.
Json build_provenance_verdict(const StatusLists& lists, bool present, EngineProfile profile);

}  // namespace quillmar::validate
