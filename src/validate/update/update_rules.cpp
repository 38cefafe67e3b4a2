/*
 * Judges whether a manifest keeps the rules of an update manifest and follows parent links from
 * one manifest to the next. A single step gathers the assertion labels a claim references, checks
 * those assertions for forbidden kinds and actions, and takes the parent's label from the one
 * parent ingredient. The chain walk repeats that step until it meets a manifest that is not an
 * update manifest or a step fails. Outcomes come back as values and no status is reported here;
 * hashes and signatures are not checked either.
 */
#include "validate/update/update_rules.hpp"

#include <unordered_map>

#include "bindings/binding_kinds.hpp"
#include "common/instance_label.hpp"
#include "jumbf/jumbf.hpp"
#include "common/json_input.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

namespace {

// Each call starts with a full node budget, so decoding one assertion takes nothing from the
// allowance of the next. A decoding error gives an empty result.
std::optional<CborValue> decode_whole(Bytes bytes) {
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(bytes, budget);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// The four action names form an allow list: one action outside it, or one entry without a text
// name, refuses the whole document. An empty list is refused too. The CBOR variant below repeats
// the same names, so a change to one must be made in both.
bool json_actions_allowed(const Json& doc) {
  if (!doc.is_object() || doc.empty()) return false;
  auto it = doc.find("actions");
  if (it == doc.end() || !it->is_array() || it->empty()) return false;
  for (const auto& el : *it) {
    if (!el.is_object() || el.empty()) return false;
    auto a = el.find("action");
    if (a == el.end() || !a->is_string()) return false;
    const auto& s = a->get_ref<const std::string&>();
    if (s != "c2pa.opened" && s != "c2pa.redacted" && s != "c2pa.published" && s != "c2pa.edited.metadata")
      return false;
  }
  return true;
}

bool cbor_actions_allowed(const CborValue& v) {
  if (!cbor_is_nonempty_map(v)) return false;
  const CborValue* actions = cbor_map_get(v, "actions");
  if (actions == nullptr || !actions->is_array() || actions->as_array()->empty()) return false;
  for (const auto& el : *actions->as_array()) {
    if (!cbor_is_nonempty_map(el)) return false;
    auto a = cbor_map_get_text(el, "action");
    if (!a || (*a != "c2pa.opened" && *a != "c2pa.redacted" && *a != "c2pa.published" && *a != "c2pa.edited.metadata"))
      return false;
  }
  return true;
}

}  // namespace

// The prefix ends in a dot, so "c2pa.thumbnail.claim" matches it while "c2pa.thumbnails" does not.
bool is_update_forbidden_binding_label(std::string_view label) {
  return bindings::is_current_binding_label(label) || label.starts_with("c2pa.thumbnail.");
}

// The content kind recorded in the manifest picks the parser, not the bytes themselves. Kinds
// other than CBOR and JSON are refused, as is content that does not parse.
bool update_actions_allowed(const jumbf::Manifest& manifest, std::string_view label, Bytes content) {
  switch (jumbf::assertion_content_kind(manifest, label)) {
    case jumbf::ContentKind::Cbor: {
      auto v = decode_whole(content);
      return v && cbor_actions_allowed(*v);
    }
    case jumbf::ContentKind::Json: {
      auto doc = parse_json_document(as_text(content));
      return doc && json_actions_allowed(*doc);
    }
    default:
      return false;
  }
}

// The flag selects which URI form is accepted: that of a claim signature or that of a manifest.
// Both yield a manifest label, which lets the two links of an ingredient be compared.
std::optional<std::string> linked_manifest_label(const CborValue& map, bool signature_form) {
  if (!cbor_is_nonempty_map(map)) return std::nullopt;
  auto url = cbor_map_get_text(map, "url");
  if (!url) return std::nullopt;
  auto label = signature_form ? jumbf::label_of_claim_signature_uri(*url) : jumbf::label_of_manifest_uri(*url);
  if (!label) return std::nullopt;
  return std::string(*label);
}

UpdateManifestCheck check_update_manifest_assertions(const jumbf::Manifest& manifest,
                                                     const std::unordered_set<std::string>& referenced_labels) {
  UpdateManifestCheck out;
  // Holds one element per referenced parentOf ingredient, empty where its link could not be read,
  // so a broken link still counts as a parent.
  std::vector<std::optional<std::string>> links;
  // First box and first content per label, looked up in constant time.
  std::unordered_map<std::string_view, const jumbf::AssertionBox*> boxes;
  for (const auto& a : manifest.assertions) boxes.try_emplace(a.label, &a);
  std::unordered_map<std::string_view, Bytes> contents;
  for (const auto& c : manifest.contents) contents.try_emplace(c.label, c.payload);
  // The set has no fixed order. The result does not depend on it, since the flags are only ever
  // raised and a parent is taken only when there is exactly one link.
  for (const auto& label : referenced_labels) {
    if (is_update_forbidden_binding_label(label)) out.forbidden_or_incomplete = true;
    if (boxes.find(label) == boxes.end()) continue;
    std::optional<Bytes> content;
    if (auto it = contents.find(label); it != contents.end()) content = it->second;
    if (is_actions_label(label) && !update_actions_allowed(manifest, label, content.value_or(Bytes{})))
      out.forbidden_or_incomplete = true;
    std::optional<CborValue> value;
    if (content) value = decode_whole(*content);
    // Content that is not CBOR matters only for ingredients; JSON actions, for instance, were
    // already judged above and simply move on.
    if (!value) {
      if (is_ingredient_label(label)) out.forbidden_or_incomplete = true;
      continue;
    }
    if (!is_ingredient_label(label)) continue;
    if (!cbor_is_nonempty_map(*value)) continue;
    auto rel = cbor_map_get_text(*value, "relationship");
    if (!rel || *rel != "parentOf") continue;
    std::optional<std::string> parent;
    const jumbf::IngredientLinks link = jumbf::ingredient_links(*value);
    if (is_ingredient_v3_label(label)) {
      const CborValue* active = link.active;
      const CborValue* sig = cbor_map_get(*value, "claimSignature");
      auto a = active ? linked_manifest_label(*active, false) : std::nullopt;
      auto s = sig ? linked_manifest_label(*sig, true) : std::nullopt;
      // A v3 ingredient names its parent twice, by manifest and by claim signature, and both must
      // lead to the same label. Otherwise it could point at one manifest while vouching for the
      // signature of another.
      if (!a || !s || *a != *s) out.forbidden_or_incomplete = true;
      parent = a;
    } else {
      if (link.legacy != nullptr) parent = linked_manifest_label(*link.legacy, false);
      if (!parent) out.forbidden_or_incomplete = true;
    }
    links.push_back(std::move(parent));
  }
  // Counts the ingredient boxes in the manifest, referenced or not and whatever their
  // relationship. One parentOf ingredient beside a second ingredient of another kind gives 2 boxes
  // and 1 link, hence a wrong parent count.
  std::size_t ingredient_boxes = 0;
  for (const auto& a : manifest.assertions)
    if (is_ingredient_label(a.label)) ++ingredient_boxes;
  if (ingredient_boxes == 1 && links.size() == 1) {
    out.parent_label = links.front();
  } else {
    out.wrong_parent_count = true;
  }
  return out;
}

UpdateChainOutcome validate_update_manifest(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store) {
  UpdateChainOutcome invalid{UpdateChainKind::Invalid, manifest.label, nullptr};
  if (!manifest.claim_cbor) return invalid;
  auto claim = decode_whole(*manifest.claim_cbor);
  if (!claim) return invalid;
  std::unordered_set<std::string> labels;
  // A key the claim lacks is skipped, but an entry that is present and malformed makes the
  // manifest invalid, because its label could not be checked.
  for (auto key : {"assertions", "created_assertions", "gathered_assertions"}) {
    const CborValue* list = cbor_map_get(*claim, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& el : *list->as_array()) {
      if (!cbor_is_nonempty_map(el)) return invalid;
      auto url = cbor_map_get_text(el, "url");
      if (!url) return invalid;
      auto parts = jumbf::split_assertion_uri(*url);
      if (!parts) return invalid;
      labels.insert(std::string(parts->assertion));
    }
  }
  auto check = check_update_manifest_assertions(manifest, labels);
  // Tested before the general flag, so a manifest with both faults is reported as WrongParents.
  if (check.wrong_parent_count) return {UpdateChainKind::WrongParents, manifest.label, nullptr};
  if (check.forbidden_or_incomplete || !check.parent_label) return invalid;
  if (const jumbf::Manifest* parent = jumbf::find_manifest(store, *check.parent_label))
    return {UpdateChainKind::Reached, {}, parent};
  // The label here is that of the parent sought, whereas the other failures of this function carry
  // the manifest's own.
  return {UpdateChainKind::ParentAbsent, *check.parent_label, nullptr};
}

UpdateChainOutcome walk_update_parent_chain(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store) {
  // With a store of 5000 the budget is 1025: up to 1024 steps can succeed, and the next one
  // returns BoundExceeded even if it lands on a standard manifest.
  std::size_t budget = std::min(store.size(), MAX_UPDATE_CHAIN_STEPS) + 1;
  std::unordered_set<std::string> visited;
  const jumbf::Manifest* current = &manifest;
  while (true) {
    // Tested before anything else, so a start that is not an update manifest is returned as its
    // own end of chain.
    if (!jumbf::is_update_manifest(*current)) return {UpdateChainKind::Reached, {}, current};
    if (!visited.insert(current->label).second) return {UpdateChainKind::Cycle, current->label, nullptr};
    auto step = validate_update_manifest(*current, store);
    if (step.kind != UpdateChainKind::Reached) return step;
    current = step.reached;
    if (--budget == 0) return {UpdateChainKind::BoundExceeded, {}, nullptr};
  }
}

}  // namespace quillmar::validate
