/*
 * Checks the rules a decoded value must meet by itself, without resolving any reference. The check
 * functions return problem texts and leave the status lists alone, so the caller picks the code;
 * an empty result means the rule is met. decode_ingredient_relationship works differently: it
 * moves a cursor over raw boxes and decodes them as it goes.
 */
#include "validate/claim/assertion_semantics.hpp"

#include "common/instance_label.hpp"
#include "validate/refs/refs.hpp"
#include "common/utf8.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

std::optional<std::string> check_ingredient_relationship(const CborValue& ingredient) {
  if (!cbor_is_nonempty_map(ingredient)) return "ingredient has no relationship field";
  auto rel = cbor_map_get_text(ingredient, "relationship");
  if (!rel) return "ingredient has no relationship field";
  if (*rel != "parentOf" && *rel != "componentOf" && *rel != "inputTo")
    return "ingredient has invalid relationship '" + std::string(*rel) + "'";
  // A manifest link and a digitalSourceType exclude each other; either one alone, or neither,
  // passes.
  const bool linked = jumbf::ingredient_links(ingredient).chosen() != nullptr;
  if (linked && cbor_map_get(ingredient, "digitalSourceType") != nullptr)
    return "ingredient carries both activeManifest and digitalSourceType";
  return std::nullopt;
}

namespace {

bool digital_source_type_ok(const CborValue& v) {
  const std::string* t = v.as_text();
  if (t == nullptr) return false;
  std::string_view s = utf8::trim_white_space(*t);
  if (s == kC2paDigitalSourceTypeEmpty) return true;
  std::string_view term;
  if (s.starts_with(kIptcDigitalSourceTypePrefix))
    term = s.substr(kIptcDigitalSourceTypePrefix.size());
  else if (s.starts_with(kIptcDigitalSourceTypeHttpsPrefix))
    term = s.substr(kIptcDigitalSourceTypeHttpsPrefix.size());
  else
    return false;
  // The rest after the prefix must be one non-empty path segment: abc passes, while a/b, a?x and
  // an empty rest fail.
  return !term.empty() && term.find_first_of("#/?") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> check_digital_source_type(const CborValue& action, std::size_t software_agent_count,
                                                   bool is_v2) {
  std::vector<std::string> out;
  if (const CborValue* dst = cbor_map_get(action, "digitalSourceType"); dst != nullptr && !digital_source_type_ok(*dst))
    out.emplace_back("digitalSourceType is not a registered IPTC or C2PA value");
  if (const CborValue* idx = cbor_map_get(action, "softwareAgentIndex")) {
    if (cbor_map_get(action, "softwareAgent") != nullptr)
      out.emplace_back("softwareAgent and softwareAgentIndex are mutually exclusive");
    const cbor::CborInt* i = idx->as_integer();
    // Null and range are settled before the index counts: with 2 agents, 0 and 1 name an entry, 2
    // and -1 do not. When is_v2 is false no index does.
    bool names_entry = is_v2 && i != nullptr && *i >= 0 && *i < static_cast<cbor::CborInt>(software_agent_count);
    if (!names_entry) out.emplace_back("softwareAgentIndex does not name a softwareAgents entry");
  }
  if (const CborValue* changes = cbor_map_get(action, "changes")) {
    bool ok;
    if (!is_v2) {
      ok = changes->is_text();
    } else {
      // An empty array passes, as only entries that are present can fail the map test.
      ok = changes->is_array();
      if (ok)
        for (const auto& e : *changes->as_array())
          if (!e.is_map()) { ok = false; break; }
    }
    if (!ok) out.emplace_back("changes has the wrong shape for the actions assertion version");
  }
  return out;
}

std::optional<std::string> check_alternative_content(const CborValue& parameters, bool multi_asset_exists,
                                                     std::size_t part_count) {
  constexpr const char* kExactlyOne = "alternative content must contain exactly one representation reference";
  if (!cbor_is_nonempty_map(parameters)) return kExactlyOne;
  const CborValue* index = cbor_map_get(parameters, "multiAssetPartIndex");
  const CborValue* embedded = cbor_map_get(parameters, "embeddedOriginalPreservationImage");
  // Both present and both absent are wrong, and comparing the two tests catches either case.
  if ((index != nullptr) == (embedded != nullptr)) return kExactlyOne;
  if (embedded != nullptr) {
    // Only the shape is tested here; check_embedded_representation in claim_checks.cpp resolves
    // the URL and compares the hash.
    if (!cbor_is_nonempty_map(*embedded) || !cbor_map_get_text(*embedded, "url") ||
        cbor_map_get_bytes(*embedded, "hash") == nullptr)
      return "embeddedOriginalPreservationImage is not a complete hashed URI";
    return std::nullopt;
  }
  if (!multi_asset_exists) return "multiAssetPartIndex requires a c2pa.hash.multi-asset assertion";
  // index is not null here, because exactly one field is set and the embedded case has returned.
  // With 3 parts, 0 to 2 are accepted.
  const cbor::CborInt* i = index->as_integer();
  if (i == nullptr || *i < 0 || *i >= static_cast<cbor::CborInt>(part_count))
    return "multiAssetPartIndex is outside the multi-asset parts array";
  return std::nullopt;
}

std::optional<ParentIngredient> decode_ingredient_relationship(AssertionCursor& cursor) {
  while (cursor.next < cursor.boxes.size()) {
    // The cursor moves on before the box is judged, so a further call resumes after the parent
    // last returned.
    const jumbf::AssertionContent& box = cursor.boxes[cursor.next++];
    if (!is_ingredient_v3_label(box.label)) continue;
    // Each box gets a fresh budget, so a large one cannot use up that of later boxes.
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    auto v = cbor::decode_cbor_slice(box.payload, budget);
    if (!v.ok()) continue;
    const CborValue& value = v.value();
    if (!cbor_is_nonempty_map(value) || cbor_map_get_text(value, "relationship") != "parentOf") continue;
    // box points into the cursor's span, which must outlive it, while value is owned by the
    // result.
    return ParentIngredient{&box, std::move(v).value()};
  }
  return std::nullopt;
}

}  // namespace quillmar::validate
