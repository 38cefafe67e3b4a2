/*
 * Judges the assertions a claim declares redacted, and answers whether a claim redacts a given URI
 * or a manifest's assertions. Each entry is reduced to a URI, classified against the redacting
 * manifest's label, and then checked against the label rules and the manifest store. One shared
 * judging pass feeds both the failure reports and the set of lawful redactions, so the two cannot
 * disagree about an entry. The two yes-or-no queries bypass that pass and never consult the store.
 * Labels travel as views into the claim's text, so the claim must outlive them.
 */
#include "validate/claim/redactions.hpp"

#include <map>
#include <string>

#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::validate {

using cbor::CborValue;

namespace {

// Every c2pa.hash. kind is kept, not only the bindings this verifier reads.
bool is_hard_binding_family(std::string_view label) {
  const std::string_view base = label_instance_base(label);
  // The prefix is itself ten characters long, so a base of just "c2pa.hash." counts too.
  return base.size() >= 10 && base.starts_with("c2pa.hash.");
}

std::optional<std::string_view> entry_uri(const CborValue& entry) {
  if (const std::string* t = entry.as_text()) return std::string_view(*t);
  if (entry.is_map()) return cbor_map_get_text(entry, "url");
  return std::nullopt;
}

const CborValue* redacted_list(const CborValue& claim) {
  // A claim that is not a map, a missing key and a value that is not an array all give null, which
  // callers treat as no redactions.
  if (!claim.is_map()) return nullptr;
  const CborValue* list = cbor::cbor_map_get(claim, "redacted_assertions");
  return list != nullptr && list->is_array() ? list : nullptr;
}

// Whether some URI among the first MAX_REDACTED_ASSERTIONS entries of redacted_assertions satisfies `pred`.
template <class Pred>
bool any_redacted_uri(const CborValue& claim, Pred&& pred) {
  const CborValue* list = redacted_list(claim);
  if (list == nullptr) return false;
  std::size_t examined = 0;
  for (const auto& entry : *list->as_array()) {
    // Entries 1 to 4096 are examined and the 4097th ends the loop. Entries that yield no URI use
    // up the bound as well.
    if (examined++ >= MAX_REDACTED_ASSERTIONS) break;
    if (auto uri = entry_uri(entry); uri && pred(*uri)) return true;
  }
  return false;
}

}  // namespace

AssertionUriClass classify_assertion_uri(std::string_view uri, std::string_view manifest_label) {
  const auto parts = jumbf::split_assertion_uri(uri);
  if (!parts || !jumbf::is_one_segment(parts->assertion)) return {};
  // A relative URI counts as the manifest's own whatever label was passed in, and its labels stay
  // empty.
  if (parts->relative) return {AssertionUriKind::OwnManifest, {}, {}};
  // Rejecting an empty manifest part before the comparison means an empty manifest_label can never
  // match as the own manifest.
  if (parts->manifest.empty()) return {};
  if (parts->manifest == manifest_label) return {AssertionUriKind::OwnManifest, {}, {}};
  return {AssertionUriKind::OtherManifest, parts->manifest, parts->assertion};
}

namespace {

// What one redacted_assertions entry amounts to.
enum class Redaction : std::uint8_t {
  NotUri,           // not a text or {"url"} entry
  NotAbsolute,      // not an assertion URI in the absolute form
  OwnManifest,      // an assertion of the redacting manifest itself
  Actions,          // actions may not be redacted
  HardBinding,      // nor hard bindings
  UnknownManifest,  // names a manifest the store does not hold
  StillPresent,     // the assertion is still there
  Gone,             // absent or zeroed: a lawful redaction
};

// Judges each entry of a list within the bound, in order. Many entries may
// name one large assertion: each is tested once.
template <class Visit>
void judge_redactions(std::string_view manifest_label, const CborValue& list, std::span<const jumbf::Manifest> store,
                      Visit&& visit) {
  // Keyed by the manifest found and the label, not by URI text, so differently written URIs for
  // one assertion share a single answer.
  std::map<std::pair<const jumbf::Manifest*, std::string_view>, jumbf::ZeroedAnswer> zeroed;
  for (const auto& entry : *list.as_array()) {
    const auto uri = entry_uri(entry);
    if (!uri) {
      visit(Redaction::NotUri, std::string_view{}, AssertionUriClass{});
      continue;
    }
    const auto cls = classify_assertion_uri(*uri, manifest_label);
    const auto judged = [&]() {
      // The order matters: the labels are filled in only for another manifest, so the first two
      // tests must precede the label tests. Those in turn precede the store lookup, so a forbidden
      // redaction is reported even when its manifest is not in the store.
      if (cls.kind == AssertionUriKind::Invalid) return Redaction::NotAbsolute;
      if (cls.kind == AssertionUriKind::OwnManifest) return Redaction::OwnManifest;
      if (is_actions_label(cls.assertion_label)) return Redaction::Actions;
      if (is_hard_binding_family(cls.assertion_label)) return Redaction::HardBinding;
      const jumbf::Manifest* target = jumbf::find_manifest(store, cls.manifest_label);
      if (target == nullptr) return Redaction::UnknownManifest;
      // Absent is only a placeholder: a fresh slot is overwritten on the next line, while a
      // repeated entry reuses the stored answer.
      auto [it, fresh] = zeroed.try_emplace({target, cls.assertion_label}, jumbf::ZeroedAnswer::Absent);
      if (fresh) it->second = jumbf::assertion_payload_is_zeroed(*target, cls.assertion_label);
      return it->second == jumbf::ZeroedAnswer::NotZeroed ? Redaction::StillPresent : Redaction::Gone;
    }();
    visit(judged, *uri, cls);
  }
}

}  // namespace

void check_redacted_assertions(std::string_view manifest_label, const CborValue& claim,
                               std::span<const jumbf::Manifest> store, StatusLists& lists) {
  const CborValue* list = redacted_list(claim);
  if (list == nullptr) return;
  const std::string claim_uri = manifest_uri(manifest_label) + "/c2pa.claim.v2";
  // Exactly 4096 entries are still judged; 4097 give this one failure and no findings per entry.
  // The message spells the number out, so it must change together with the constant.
  if (list->as_array()->size() > MAX_REDACTED_ASSERTIONS) {
    push_failure(lists, sc::kClaimMalformed, claim_uri, "redacted_assertions count exceeds verifier bound (4096)");
    return;
  }
  judge_redactions(manifest_label, *list, store, [&](Redaction r, std::string_view uri, const AssertionUriClass& cls) {
    // Explanations quote the entry as written; urls take the reports' form.
    const std::string u(uri);
    const std::string a(cls.assertion_label);
    const std::string m(cls.manifest_label);
    switch (r) {
      case Redaction::NotUri:
        push_failure(lists, sc::kClaimMalformed, claim_uri, "redacted_assertions entry is not a JUMBF URI");
        break;
      case Redaction::NotAbsolute:
        push_failure(lists, sc::kClaimMalformed, claim_uri,
                     "redacted_assertions entry '" + u + "' is not an absolute JUMBF assertion URI");
        break;
      case Redaction::OwnManifest:
        push_failure(lists, sc::kAssertionSelfRedacted, claim_uri,
                     "claim redacts an assertion of its own manifest: '" + u + "'");
        break;
      case Redaction::Actions:
        push_failure(lists, sc::kAssertionActionRedacted, rooted_form(uri),
                     "assertion '" + a + "' in manifest '" + m + "' may not be redacted");
        break;
      case Redaction::HardBinding:
        push_failure(lists, sc::kAssertionHardBindingRedacted, rooted_form(uri),
                     "assertion '" + a + "' in manifest '" + m + "' may not be redacted");
        break;
      case Redaction::StillPresent:
        push_failure(lists, sc::kAssertionNotRedacted, rooted_form(uri),
                     "assertion '" + a + "' is declared redacted but is still present in manifest '" + m + "'");
        break;
      // An unknown manifest is no failure here, yet lawful_redactions leaves it out too, since
      // nothing showed the assertion to be gone.
      case Redaction::UnknownManifest:
      case Redaction::Gone: break;
    }
  });
}

bool claim_lists_redaction(const CborValue& claim, std::string_view uri) {
  // Tells only that the URI is listed, not that its redaction is lawful: a listed actions
  // assertion matches as well.
  return any_redacted_uri(claim, [&](std::string_view listed) { return same_jumbf_uri(listed, uri); });
}

bool claim_redacts_assertion_of(const CborValue& claim, std::string_view manifest_label) {
  return any_redacted_uri(claim, [&](std::string_view uri) {
    // The empty label keeps an absolute URI from being classed as the own manifest, so the
    // comparison with manifest_label below decides. Relative URIs still come out as OwnManifest
    // and are turned away.
    auto cls = classify_assertion_uri(uri, "");
    if (cls.kind != AssertionUriKind::OtherManifest || cls.manifest_label != manifest_label) return false;
    return !is_actions_label(cls.assertion_label) && !is_hard_binding_family(cls.assertion_label);
  });
}

std::set<std::string> lawful_redactions(std::string_view manifest_label, const CborValue& claim,
                                        std::span<const jumbf::Manifest> store) {
  std::set<std::string> out;
  const CborValue* list = redacted_list(claim);
  // A list over the bound yields nothing, in step with check_redacted_assertions, which rejects
  // such a list whole.
  if (list == nullptr || list->as_array()->size() > MAX_REDACTED_ASSERTIONS) return out;
  judge_redactions(manifest_label, *list, store, [&](Redaction r, std::string_view, const AssertionUriClass& cls) {
    // The URI is rebuilt from the labels, so entries with the same two labels collapse into one
    // element, and the set owns its strings independently of the claim.
    if (r == Redaction::Gone) out.insert(assertion_uri(cls.manifest_label, cls.assertion_label));
  });
  return out;
}

}  // namespace quillmar::validate
