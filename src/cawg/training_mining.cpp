/*
 * Validates a cawg.training-mining assertion and works out the use that applies to each standard
 * entry. validate_training_mining passes the decoded value to check, which walks the top-level map
 * and then each entry, and stops at the first broken rule. Each call ends in exactly one status: a
 * failure carrying the reason, or an informational one carrying the declared and effective uses.
 */
#include <set>
#include <string>

#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::cawg {
namespace {

constexpr std::string_view kStandardLabels[] = {"cawg.data_mining", "cawg.ai_training", "cawg.ai_inference",
                                                "cawg.ai_generative_training"};

bool is_standard_label(std::string_view l) {
  for (auto s : kStandardLabels)
    if (l == s) return true;
  return false;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Asks for at least two parts split by dots, each starting with a letter or digit and going on
// with letters, digits, "_" or "-". "com.example.ai-use" has three parts and passes; "mining" has
// one and fails; "a..b" and "a.b." fail on an empty part.
bool is_namespaced_label(std::string_view l) {
  if (l.find("__") != std::string_view::npos) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = l.find('.', start);
    const std::string_view part = l.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !ascii_alnum(part.front())) return false;
    for (char c : part)
      if (!ascii_alnum(c) && c != '_' && c != '-') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

using Reason = std::optional<std::string>;

// Returns a reason on failure and nothing on success. entries_out is written only at the very end,
// so a failed check leaves the caller's object as it was.
Reason check(jumbf::ContentKind kind, const CborValue* value, Json& entries_out) {
  if (kind != jumbf::ContentKind::Cbor) return "cawg.training-mining must use the CBOR JUMBF content type";
  if (value == nullptr) return "cawg.training-mining CBOR could not be decoded";
  const auto* top = value->as_map();
  if (top == nullptr) return "cawg.training-mining must be a CBOR map";
  // Map keys are compared through sets here and below because the decoded map is walked as a
  // sequence of pairs, and a repeated key must be reported rather than silently replace the
  // earlier value.
  std::set<std::string> seen;
  const CborValue* entries = nullptr;
  for (const auto& [k, v] : *top) {
    const std::string* key = k.as_text();
    if (key == nullptr) return "cawg.training-mining contains a non-text map key";
    if (!seen.insert(*key).second) return "cawg.training-mining contains duplicate field " + q(*key);
    if (*key == "entries")
      entries = &v;
    else if (*key == "metadata") {
      // Only the type of metadata is checked; its contents are not read.
      if (!v.is_map()) return "cawg.training-mining metadata must be a map";
    } else {
      return "cawg.training-mining contains unknown field " + q(*key);
    }
  }
  if (entries == nullptr) return "cawg.training-mining is missing entries";
  const auto* emap = entries->as_map();
  if (emap == nullptr) return "cawg.training-mining entries must be a map";
  if (emap->empty()) return "cawg.training-mining entries must not be empty";
  std::set<std::string> labels;
  Json out = Json::object();
  for (const auto& [k, v] : *emap) {
    const std::string* label = k.as_text();
    if (label == nullptr) return "cawg.training-mining contains a non-text entry label";
    if (!labels.insert(*label).second) return "cawg.training-mining contains duplicate entry " + q(*label);
    const std::string entry = "cawg.training-mining entry " + q(*label);
    // The standard labels are matched first, so the prefix test below only meets unknown names
    // under "cawg.". A custom entry with a well-formed label is accepted with its value unread,
    // and it does not appear in the reported entries.
    if (!is_standard_label(*label)) {
      if (label->starts_with("cawg.")) return entry + " uses the reserved cawg namespace";
      if (!is_namespaced_label(*label))
        return "cawg.training-mining custom entry " + q(*label) + " is not a valid namespaced label";
      continue;
    }
    const auto* fields = v.as_map();
    if (fields == nullptr) return entry + " must be a map";
    std::set<std::string> fseen;
    // Both pointers aim into value, so null means that the field was absent; a present field of
    // the wrong type has already returned from the loop.
    const std::string* use = nullptr;
    const std::string* info = nullptr;
    for (const auto& [fk, fv] : *fields) {
      const std::string* field = fk.as_text();
      if (field == nullptr) return entry + " contains a non-text field";
      if (!fseen.insert(*field).second) return entry + " contains duplicate field " + q(*field);
      if (*field == "use") {
        use = fv.as_text();
        if (use == nullptr) return entry + " use must be text";
      } else if (*field == "constraint_info") {
        info = fv.as_text();
        if (info == nullptr || info->empty()) return entry + " constraint_info must be non-empty text";
      } else {
        return entry + " contains unknown field " + q(*field);
      }
    }
    if (use == nullptr) return entry + " is missing its use field";
    if (*use != "allowed" && *use != "notAllowed" && *use != "constrained")
      return entry + " has unknown use " + q(*use);
    Json e = Json::object();
    e["declaredUse"] = *use;
    // A constrained use without constraint_info gives a reader no terms to follow, so it takes
    // effect as notAllowed. {"use": "constrained"} yields declaredUse "constrained" and
    // effectiveUse "notAllowed"; with constraint_info present both read "constrained".
    e["effectiveUse"] = (*use == "constrained" && info == nullptr) ? std::string("notAllowed") : *use;
    // The info is reported whichever use was declared, not just for constrained.
    if (info != nullptr) e["constraintInfo"] = *info;
    out[*label] = std::move(e);
  }
  entries_out = std::move(out);
  return std::nullopt;
}

}  // namespace

void validate_training_mining(jumbf::ContentKind kind, const CborValue* value, std::string_view url,
                              StatusLists& lists) {
  Json entries = Json::object();
  if (auto reason = check(kind, value, entries)) {
    Json details = Json::object();
    details["reason"] = std::move(*reason);
    push_failure_with_details(lists, sc::kQmCawgTrainingMiningInvalid, std::string(url),
                              "CAWG training and data mining assertion does not conform to version 1.1",
                              std::move(details));
    return;
  }
  Json details = Json::object();
  details["entries"] = std::move(entries);
  push_informational_with_details(lists, sc::kQmCawgTrainingMiningEffectiveUse, std::string(url),
                                  "effective uses after applying CAWG constrained-use semantics", std::move(details));
}

}  // namespace quillmar::cawg
