/*
 * Verifies the assertion references a claim lists, and the ingredient references its actions make,
 * by resolving each url, choosing a hash algorithm and comparing digests. Both checks look
 * assertions up in the decoded records of ClaimReferences, so those must be collected first. Each
 * claim reference ends in one status entry, whereas a nested reference that fails yields an empty
 * result and adds an entry only when its algorithm is absent or unsupported. References of removed
 * actions go through the store instead, because their ingredient lives in another manifest. A
 * shared DigestCache serves all of these paths, so repeated references to one box do not hash it
 * again.
 */
#include "validate/refs/refs.hpp"

#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::validate {

namespace {

bool is_known_alg(std::string_view alg) { return alg == "sha256" || alg == "sha384" || alg == "sha512"; }

// Follows the order of DecodedAssertion::digests. Any other name also lands in slot 2, so callers
// must have passed is_known_alg first.
int alg_slot(std::string_view alg) { return alg == "sha256" ? 0 : alg == "sha384" ? 1 : 2; }

bool digest_equals(const ByteVec* digest, const std::vector<std::uint8_t>& expected) {
  return digest != nullptr && *digest == expected;
}

// Null covers a reference that is no map, an empty map, and a url that is absent or not text, so a
// non-null result can be read as text without another test.
const CborValue* first_url(const CborValue& ref) {
  if (!cbor_is_nonempty_map(ref)) return nullptr;
  const CborValue* url = cbor::cbor_map_get(ref, "url");
  return url != nullptr && url->is_text() ? url : nullptr;
}

}  // namespace

bool cbor_is_nonempty_map(const CborValue& v) {
  const auto* m = v.as_map();
  return m != nullptr && !m->empty();
}

// The view points into the map's own text and must not outlive it.
std::optional<std::string_view> cbor_map_get_text(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return std::string_view(*v->as_text());
}

const std::vector<std::uint8_t>* cbor_map_get_bytes(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  return v == nullptr ? nullptr : v->as_bytes();
}

// A byte string is taken for either claim version and at any length. The array form needs a v1
// claim and 1 to 64 items.
std::optional<ByteVec> reference_hash(const CborValue& reference, bool v1_claim) {
  const CborValue* v = cbor::cbor_map_get(reference, "hash");
  if (v == nullptr) return std::nullopt;
  if (const auto* bytes = v->as_bytes()) return *bytes;
  const auto* items = v->as_array();
  if (!v1_claim || items == nullptr || items->empty() || items->size() > MAX_LEGACY_HASH_BYTES) return std::nullopt;
  ByteVec out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const cbor::CborInt* n = item.as_integer();
    // One bad item rejects the whole hash, because dropping or truncating it would yield different
    // bytes: [18, 255] becomes 0x12 0xFF, while [18, 256] gives nothing.
    if (n == nullptr || *n < 0 || *n > 0xFF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// An alg that is present but not text counts as absent, so the fallback is used for it as well.
std::optional<std::string_view> cbor_map_get_alg(const CborValue& map, const CborValue* fallback) {
  if (auto a = cbor_map_get_text(map, "alg")) return a;
  if (fallback != nullptr) return cbor_map_get_text(*fallback, "alg");
  return std::nullopt;
}

std::optional<Bytes> find_unique_content(const jumbf::Manifest& manifest, std::string_view label) {
  std::optional<Bytes> found;
  for (const auto& c : manifest.contents) {
    if (c.label != label) continue;
    // A second match discards the first, so the order of contents never decides which duplicate is
    // used.
    if (found) return std::nullopt;
    found = c.payload;
  }
  return found;
}

std::optional<Bytes> find_unique_assertion_box(const jumbf::Manifest& manifest, std::string_view label) {
  std::optional<Bytes> found;
  for (const auto& a : manifest.assertions) {
    if (a.label != label) continue;
    if (found) return std::nullopt;
    found = a.superbox;
  }
  return found;
}

// The tests run from url to label, algorithm, record and digest, and the first that fails decides
// the status. refs is not const because computed digests are stored in its decoded records.
void check_assertion_hashed_uris(const CborValue& claim, ClaimReferences& refs, bool is_v2,
                                 std::string_view manifest_label, StatusLists& lists, DigestCache& cache) {
  const std::string claim_url = jumbf::claim_uri(manifest_label);
  for (const auto& r : refs.references) {
    const CborValue* url = first_url(*r.reference);
    if (url == nullptr) {
      push_failure(lists, sc::kClaimMalformed, claim_url, "claim assertion reference has no textual url");
      continue;
    }
    if (!r.label) {
      push_failure(lists, sc::kAssertionOutsideManifest, rooted_form(*url->as_text()),
                   "assertion reference names a location outside the current manifest");
      continue;
    }
    const std::string& label = *r.label;
    // Each entry below ends the reference's turn, so it takes the url.
    std::string uri = assertion_uri(manifest_label, label);
    const auto* expected = cbor_map_get_bytes(*r.reference, "hash");
    std::optional<std::string_view> alg = cbor_map_get_text(*r.reference, "alg");
    if (!alg && cbor_is_nonempty_map(claim)) alg = cbor_map_get_text(claim, "alg");
    if (!alg) {
      push_failure(lists, sc::kAlgorithmUnsupported, std::move(uri), "hashed-URI reference has no hash algorithm");
      continue;
    }
    if (!is_known_alg(*alg)) {
      push_failure(lists, sc::kAlgorithmUnsupported, std::move(uri),
                   "hashed-URI reference uses unsupported hash algorithm '" + std::string(*alg) + "'");
      continue;
    }
    auto it = refs.decoded.find(label);
    auto missing = [&label] { return "referenced assertion '" + label + "' not found in manifest"; };
    if (it == refs.decoded.end()) {
      push_failure(lists, sc::kAssertionMissing, std::move(uri), missing());
      continue;
    }
    DecodedAssertion& entry = it->second;
    bool matched = false;
    if (expected != nullptr && entry.superbox) {
      auto& slot = entry.digests[alg_slot(*alg)];
      // Filled once per algorithm, so later references to the same label compare against the
      // stored copy. If the cache returns no digest the slot stays empty, which counts as no
      // match.
      if (!slot) {
        if (const ByteVec* d = cache.digest(*alg, *entry.superbox)) slot = *d;
      }
      matched = slot && *slot == *expected;
    }
    // Older claims hashed the content box alone.
    if (!matched && !is_v2 && expected != nullptr && entry.content)
      matched = digest_equals(cache.digest(*alg, *entry.content), *expected);
    // Tested before the superbox, since a v1 content match is a success even without one. A
    // reference with no usable hash arrives here unmatched and is reported as a mismatch if the
    // box exists.
    if (matched) {
      push_success(lists, sc::kAssertionHashedURIMatch, std::move(uri),
                   "hashed uri matched: " + jumbf::relative_assertion_uri(label));
    } else if (!entry.superbox) {
      push_failure(lists, sc::kAssertionMissing, std::move(uri), missing());
    } else {
      push_failure(lists, sc::kAssertionHashedURIMismatch, std::move(uri),
                   "hashed uri mismatch: " + jumbf::relative_assertion_uri(label));
    }
  }
}

// Returns the label only after the digest of the whole superbox has matched, so callers may read
// the decoded assertion on the strength of it. Unlike the claim check, it never falls back to the
// content; v1_claim only widens the form in which the hash may be written.
std::optional<std::string> resolve_nested_assertion_ref(const CborValue& reference, const CborValue& claim,
                                                        const ClaimReferences& refs,
                                                        std::string_view manifest_label, StatusLists& lists,
                                                        DigestCache& cache, bool v1_claim) {
  const CborValue* url = first_url(reference);
  if (url == nullptr) return std::nullopt;
  auto label = assertion_label_from_uri(*url->as_text(), manifest_label);
  if (!label) return std::nullopt;
  const DecodedAssertion* entry = find_decoded_assertion(refs, *label);
  if (entry == nullptr || !entry->superbox) return std::nullopt;
  const auto hash = reference_hash(reference, v1_claim);
  if (!hash) return std::nullopt;
  auto alg = cbor_map_get_alg(reference, &claim);
  if (!alg) {
    push_failure(lists, sc::kAlgorithmUnsupported, rooted_form(*url->as_text()),
                 "nested assertion reference has no hash algorithm");
    return std::nullopt;
  }
  if (!is_known_alg(*alg)) {
    push_failure(lists, sc::kAlgorithmUnsupported, rooted_form(*url->as_text()),
                 "nested assertion reference uses unsupported hash algorithm '" + std::string(*alg) + "'");
    return std::nullopt;
  }
  if (!digest_equals(cache.digest(*alg, *entry->superbox), *hash)) return std::nullopt;
  return std::string(*label);
}

std::optional<ActionKind> action_kind_of(std::string_view action) {
  if (action == "c2pa.opened") return ActionKind::Opened;
  if (action == "c2pa.placed") return ActionKind::Placed;
  if (action == "c2pa.removed") return ActionKind::Removed;
  if (action == "c2pa.transcoded" || action == "c2pa.repackaged") return ActionKind::Transcoded;
  return std::nullopt;
}

namespace {

// Placed and removed actions deal with components; opened and transcoded ones, which include
// c2pa.repackaged, continue from a parent.
std::string_view expected_relationship(ActionKind k) {
  return (k == ActionKind::Placed || k == ActionKind::Removed) ? "componentOf" : "parentOf";
}

// The relationship of an ingredient that lives in another manifest.
std::optional<std::string> removed_ingredient_relationship(const CborValue& ref, const NestedContext& ctx) {
  const CborValue* url_v = first_url(ref);
  if (url_v == nullptr) return std::nullopt;
  const std::string_view url = *url_v->as_text();
  const auto parts = jumbf::split_assertion_uri(url);
  // A relative url means the current manifest, which is ruled out here just as an absolute url
  // naming that manifest is below.
  if (!parts || parts->relative) return std::nullopt;
  const std::string_view m = parts->manifest;
  const std::string_view a = parts->assertion;
  if (m == ctx.manifest_label) return std::nullopt;
  if (!is_ingredient_label(a)) return std::nullopt;
  const jumbf::Manifest* other = ctx.cache.manifest_with_label(ctx.store, m);
  if (other == nullptr) return std::nullopt;
  const LabelEntry* entry = ctx.cache.label_entry(*other, a);
  if (entry == nullptr || entry->boxes != 1) return std::nullopt;
  const Bytes box = *entry->box;
  const auto hash = reference_hash(ref, ctx.v1_claim);
  if (!hash) return std::nullopt;
  auto alg = cbor_map_get_alg(ref, &ctx.claim);
  if (!alg) {
    push_failure(ctx.lists, sc::kAlgorithmUnsupported, rooted_form(url),
                 "nested ingredient reference has no hash algorithm");
    return std::nullopt;
  }
  if (!is_known_alg(*alg)) {
    push_failure(ctx.lists, sc::kAlgorithmUnsupported, rooted_form(url),
                 "nested ingredient reference uses unsupported hash algorithm '" + std::string(*alg) + "'");
    return std::nullopt;
  }
  if (!digest_equals(ctx.cache.digest(*alg, box), *hash)) return std::nullopt;
  // The hash covers the box but the relationship is read from the content, so the label must also
  // have exactly one content. Reading it comes last, after the digest has matched.
  if (entry->contents != 1) return std::nullopt;
  return ctx.cache.ingredient_relationship(*entry->content);
}

}  // namespace

// Every reference must resolve and carry the relationship its action kind expects; an empty list
// passes. The first failure ends the loop: for an opened action with a parentOf and then a
// componentOf ingredient, the second gives false and later references are not examined.
bool check_nested_references(std::span<const CborValue* const> ingredient_refs, const NestedContext& ctx) {
  for (const CborValue* ref : ingredient_refs) {
    std::optional<std::string> relationship;
    if (ctx.kind == ActionKind::Removed) {
      relationship = removed_ingredient_relationship(*ref, ctx);
    } else {
      auto label = resolve_nested_assertion_ref(*ref, ctx.claim, ctx.refs, ctx.manifest_label, ctx.lists, ctx.cache,
                                                ctx.v1_claim);
      // Any miss from here on leaves relationship empty, which the test at the end of the loop
      // treats like a wrong one.
      if (label && is_ingredient_label(*label)) {
        const DecodedAssertion* entry = find_decoded_assertion(ctx.refs, *label);
        if (entry != nullptr && entry->value && entry->value->is_map()) {
          if (auto rel = cbor_map_get_text(*entry->value, "relationship")) relationship = std::string(*rel);
        }
      }
    }
    if (!relationship || *relationship != expected_relationship(ctx.kind)) return false;
  }
  return true;
}

}  // namespace quillmar::validate
