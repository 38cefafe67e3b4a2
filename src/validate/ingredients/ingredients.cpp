/*
 * Checks the links by which a claim's ingredients point at other manifests of the store, and
 * records outcomes as status entries instead of returning errors. For an ordinary ingredient the
 * link is resolved to a manifest, its hash algorithm is settled, and the manifest-box hash is
 * compared; a claim-signature check or a legacy claim-hash check is considered only once that
 * comparison has not succeeded. Compound content is checked apart from this, and there one success
 * is pushed only after each component has held. Both paths read assertions already decoded into
 * ClaimReferences and look manifests up by label in digests prepared beforehand. A final helper
 * searches a status list for the successes that the ordinary path pushes.
 */
#include "validate/ingredients/ingredients.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "common/digest.hpp"
#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/store_driver.hpp"

namespace quillmar::validate {

using cbor::CborValue;

namespace {

// Description box of a claim-signature superbox, rebuilt byte for byte:
// length 40, "jumd", the claim-signature UUID, toggles 03, the label and NUL.
constexpr std::uint8_t kSignatureDescription[40] = {
    0x00, 0x00, 0x00, 0x28, 'j',  'u',  'm',  'd',  0x63, 0x32, 0x63, 0x73, 0x00, 0x11,
    0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 0x03, 'c',  '2',  'p',
    'a',  '.',  's',  'i',  'g',  'n',  'a',  't',  'u',  'r',  'e',  0x00};

// The row lookup comes first, so null `digests` or a label without a row means no match for any
// algorithm. SHA-256 is answered from the row alone; the other algorithms hash the superbox
// through the cache. The caller must already have limited `alg` to sha256, sha384 or sha512,
// because the last line takes whatever is not sha384 to be sha512.
bool hash_matches_manifest(std::string_view alg, Bytes hash, const jumbf::Manifest& linked,
                           const ManifestBoxDigests* digests, DigestCache& cache) {
  const ManifestBoxDigest* row = digests ? digests->find(linked.label) : nullptr;
  if (row == nullptr) return false;
  if (alg == "sha256") return row->sha256_matches(hash);
  const ByteVec* d = cache.digest(alg, linked.superbox);
  if (d != nullptr && bytes_equal(hash, *d)) return true;
  // Tried only after the digest of the superbox has differed, so a link hash may match either of
  // the two.
  const CompressedBoxDigests* c = row->compressed();
  if (!c) return false;
  return alg == "sha384" ? bytes_equal(hash, c->sha384) : bytes_equal(hash, c->sha512);
}

// Feeds the hasher the box contents piece by piece, in the order they stand in the box:
// description box, header of the cbor box, signature bytes. Reordering the updates changes the
// digest. The enclosing superbox's own length and type are not hashed.
ByteVec claim_signature_box_digest(Hasher hasher, Bytes signature) {
  hasher_update(hasher, Bytes(kSignatureDescription, sizeof kSignatureDescription));
  const std::uint64_t n = signature.size();
  ByteVec header;
  auto put_be = [&header](std::uint64_t v, int bytes) {
    // Most significant byte first: put_be(0x0124, 4) shifts by 24, 16, 8 and 0 and appends 00 00
    // 01 24.
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) header.push_back(static_cast<std::uint8_t>(v >> s));
  };
  // A box length counts its own 8-byte header, so a 100-byte signature gives 108, written 00 00 00
  // 6C. When the sum no longer fits 32 bits, the length field holds 1 and a 64-bit length follows
  // the type, which makes the header 16 bytes.
  if (n + 8 <= 0xFFFFFFFFull) {
    put_be(n + 8, 4);
    header.insert(header.end(), {'c', 'b', 'o', 'r'});
  } else {
    put_be(1, 4);
    header.insert(header.end(), {'c', 'b', 'o', 'r'});
    put_be(n + 16, 8);
  }
  hasher_update(hasher, header);
  hasher_update(hasher, signature);
  return hasher_finalize(std::move(hasher));
}

// Through the claim-signature link, for an ingredient whose manifest the
// claim has redacted from.
void check_signature_link(const CborValue& ingredient, const CborValue& claim,
                          std::span<const jumbf::Manifest> store, std::string_view fallback_url,
                          StatusLists& lists) {
  const CborValue* link = cbor::cbor_map_get(ingredient, "claimSignature");
  if (link == nullptr) {
    push_failure(lists, sc::kIngredientClaimSignatureMissing, std::string(fallback_url),
                 "redacted ingredient is missing claimSignature");
    return;
  }
  // A link without a text url borrows `fallback_url`, which is then both resolved and reported.
  const std::string url = rooted_form(cbor_map_get_text(*link, "url").value_or(fallback_url));
  auto label = jumbf::label_of_claim_signature_uri(url);
  if (!label) {
    push_failure(lists, sc::kIngredientClaimSignatureMissing, url,
                 "ingredient claimSignature does not resolve to a claim-signature box");
    return;
  }
  const jumbf::Manifest* m = jumbf::find_manifest(store, *label);
  // The signature must be present here, since it is dereferenced for the digest below.
  if (m == nullptr || !m->signature_cbor) {
    push_failure(lists, sc::kIngredientClaimSignatureMissing, url,
                 "ingredient references missing claim signature in manifest '" + std::string(*label) + "'");
    return;
  }
  auto alg = cbor_map_get_alg(*link, &claim);
  if (!alg) {
    push_failure(lists, sc::kAlgorithmUnsupported, url, "ingredient claim signature reference has no hash algorithm");
    return;
  }
  Hasher hasher = hasher_new(*alg);
  if (hasher.unsupported()) {
    push_failure(lists, sc::kAlgorithmUnsupported, url,
                 "ingredient claim signature uses unsupported hash algorithm '" + std::string(*alg) + "'");
    return;
  }
  const ByteVec digest = claim_signature_box_digest(std::move(hasher), *m->signature_cbor);
  const auto* hash = cbor_map_get_bytes(*link, "hash");
  // A link with no hash is reported as a mismatch, not as a missing signature.
  if (hash != nullptr && bytes_equal(*hash, digest))
    push_success(lists, sc::kIngredientClaimSignatureValidated, url, "ingredient claim signature hash matched");
  else
    push_failure(lists, sc::kIngredientClaimSignatureMismatch, url, "ingredient claim signature hash mismatch");
}

// Each path leaves after pushing at most one entry, so a new check must return once it has
// reported. The order matters: the link must resolve and its algorithm be accepted before hashes
// are compared, and the two fallbacks apply only to a link whose box hash did not match.
void check_one_ingredient(std::string_view manifest_label, std::string_view assertion_label, const CborValue& value,
                          const CborValue& claim, std::span<const jumbf::Manifest> store,
                          const ManifestBoxDigests* digests, DigestCache& cache, std::string_view fallback_url,
                          EngineProfile profile, StatusLists& lists) {
  // There is no link url to report in this case, so the entry names the ingredient assertion
  // itself.
  auto unknown = [&] {
    push_informational(lists, sc::kIngredientUnknownProvenance, assertion_uri(manifest_label, assertion_label),
                       "ingredient '" + std::string(assertion_label) + "' has no C2PA manifest");
  };
  if (!value.is_map()) return unknown();

  const jumbf::IngredientLinks links = jumbf::ingredient_links(value);
  const CborValue* link = links.chosen();
  const bool legacy = links.chosen_is_legacy();
  if (link == nullptr) {
    // An ingredient with relationship "inputTo" may lack a link and gets no entry at all; with
    // another relationship, or none, the missing link is reported as informational.
    if (cbor_map_get_text(value, "relationship") == "inputTo") return;
    return unknown();
  }

  // status_list_has_ingredient_validated compares entry urls byte for byte, so the rooted form is
  // the one to report, not the link's own spelling.
  const std::string url = rooted_form(cbor_map_get_text(*link, "url").value_or(fallback_url));
  auto label = jumbf::label_of_manifest_uri(url);
  if (!label) {
    push_failure(lists, sc::kIngredientManifestMissing, url,
                 "ingredient activeManifest does not resolve to a manifest");
    return;
  }
  const jumbf::Manifest* linked = jumbf::find_manifest(store, *label);
  if (linked == nullptr) {
    push_failure(lists, sc::kIngredientManifestMissing, url,
                 "ingredient references manifest '" + std::string(*label) + "' not in store");
    return;
  }
  auto alg = cbor_map_get_alg(*link, &claim);
  if (!alg) {
    push_failure(lists, sc::kAlgorithmUnsupported, url, "ingredient manifest reference has no hash algorithm");
    return;
  }
  // Must stay ahead of hash_matches_manifest, which relies on these three names. Accepting another
  // algorithm means changing both places.
  if (*alg != "sha256" && *alg != "sha384" && *alg != "sha512") {
    push_failure(lists, sc::kAlgorithmUnsupported, url,
                 "ingredient manifest uses unsupported hash algorithm '" + std::string(*alg) + "'");
    return;
  }
  // A missing hash does not end the check: the redaction path below may still settle the link, and
  // otherwise it ends as a mismatch.
  const auto* hash = cbor_map_get_bytes(*link, "hash");
  if (hash != nullptr && hash_matches_manifest(*alg, *hash, *linked, digests, cache)) {
    push_success(lists, sc::kIngredientManifestValidated, url, "ingredient manifest hash matched");
    return;
  }
  // Redacting an assertion changes the manifest box, so its recorded hash can no longer match,
  // while the claim signature stays as it was and can be checked in its place. The whole
  // ingredient is passed on because claimSignature sits beside the manifest link, not inside it.
  if (!legacy && claim_redacts_assertion_of(claim, *label)) {
    check_signature_link(value, claim, store, fallback_url, lists);
    return;
  }
  // Under the default profile a legacy link may carry the hash of the claim's CBOR bytes. A match
  // is only informational, under a code of its own, so status_list_has_ingredient_validated does
  // not count it as a validated link.
  if (legacy && profile_is_default(profile) && linked->claim_cbor && hash != nullptr) {
    auto d = digest_of(*alg, *linked->claim_cbor);
    if (d && bytes_equal(*d, *hash)) {
      push_informational(lists, sc::kQmIngredientLegacyClaimHash, url,
                         "ingredient link matches the C2PA 1.0 claim hash, not the manifest-box hash");
      return;
    }
  }
  push_failure(lists, sc::kIngredientManifestMismatch, url, "ingredient manifest hash mismatch");
}

}  // namespace

// Goes through the references in their listed order, so a label referenced twice is checked and
// reported twice. References without a label, or to other kinds of assertion, are passed over.
void validate_ingredient(std::string_view manifest_label, const ClaimReferences& refs, const CborValue& claim,
                         std::span<const jumbf::Manifest> store, const ManifestBoxDigests* digests,
                         DigestCache& cache, std::string_view fallback_url, EngineProfile profile,
                         StatusLists& lists) {
  if (refs.references.empty() || refs.decoded.empty()) return;
  for (const auto& ref : refs.references) {
    if (!ref.label || !is_ingredient_label(*ref.label)) continue;
    const DecodedAssertion* decoded = find_decoded_assertion(refs, *ref.label);
    // An ingredient that was not decoded gives no entry here.
    if (decoded == nullptr || !decoded->value) continue;
    check_one_ingredient(manifest_label, *ref.label, *decoded->value, claim, store, digests, cache, fallback_url,
                         profile, lists);
  }
}

// Stops at the first component that does not hold. Problems of form are reported as malformed,
// disagreements between the parts as mismatch.
void validate_compound_content(const ClaimReferences& refs, std::string_view manifest_label,
                               const ManifestBoxDigests* digests, StatusLists& lists) {
  const HardBindingSummary summary = summarize_hard_binding_refs(refs, true);
  if (summary.hard_binding_count != 1 || summary.first_hard_binding == nullptr || !summary.first_hard_binding->label ||
      !label_is_instance_of(*summary.first_hard_binding->label, kCompoundContentLabel))
    return;
  const std::string& compound_label = *summary.first_hard_binding->label;
  const std::string url = assertion_uri(manifest_label, compound_label);
  // Returns void, as does `mismatch`, so that `return malformed(...)` pushes the entry and leaves
  // the function in one statement.
  auto malformed = [&](std::string text) {
    push_failure(lists, sc::kAssertionCompoundContentMalformed, url, std::move(text));
  };
  auto mismatch = [&](std::string text) {
    push_failure(lists, sc::kAssertionCompoundContentMismatch, url, std::move(text));
  };

  const DecodedAssertion* compound = find_decoded_assertion(refs, compound_label);
  if (compound == nullptr || !compound->value)
    return malformed("c2pa.compound.content CBOR could not be decoded");
  // An empty map and a value that is no map both become null here and share the message below.
  const CborValue* components =
      cbor_is_nonempty_map(*compound->value) ? cbor::cbor_map_get(*compound->value, "components") : nullptr;
  if (components == nullptr || !components->is_array())
    return malformed("c2pa.compound.content has no components array");
  // Without this test the loop would run zero times and an empty array would be reported as
  // verified with 0 components.
  if (components->as_array()->empty()) return malformed("c2pa.compound.content components array is empty");

  // Keeps computed digests by label, so several components naming one ingredient hash its box
  // once. Map nodes do not move on insertion, so a pointer to a stored digest stays valid.
  std::map<std::string, ByteVec, std::less<>> assertion_digests;
  std::size_t i = 0;
  for (const auto& component : *components->as_array()) {
    // Positions in messages count from 0: the second component is "compound component 1".
    const std::string at = "compound component " + std::to_string(i++);
    const CborValue* ref = cbor::cbor_map_get(component, "ingredientRef");
    if (ref == nullptr) return malformed(at + " has no ingredientRef");
    auto ref_url = cbor_map_get_text(*ref, "url");
    const auto* ref_hash = cbor_map_get_bytes(*ref, "hash");
    auto ref_alg = cbor_map_get_text(*ref, "alg");
    // The algorithm has to stand in the reference itself; this check takes no claim to fall back
    // on.
    if (!ref_url || ref_hash == nullptr || !ref_alg) return malformed(at + " ingredientRef missing url/hash/alg");
    if (*ref_alg != "sha256") return malformed(at + " ingredientRef unsupported alg " + cbor::fmt_debug_text(*ref_alg));
    auto label_view = assertion_label_from_uri(*ref_url, manifest_label);
    if (!label_view) return malformed(at + " ingredientRef url is not a local assertion ref");
    const std::string label(*label_view);
    if (!is_ingredient_v3_label(label))
      return malformed(at + " does not reference a c2pa.ingredient.v3 assertion (" + label + ")");

    const DecodedAssertion* ingredient = find_decoded_assertion(refs, label);
    if (ingredient == nullptr || !ingredient->superbox)
      return mismatch(at + " ingredient assertion '" + label + "' not present");
    // Slot 0 is used as the SHA-256 digest; when it is empty the digest is computed from the
    // superbox.
    const ByteVec* digest = ingredient->digests[0] ? &*ingredient->digests[0] : nullptr;
    if (digest == nullptr) {
      auto it = assertion_digests.find(label);
      if (it == assertion_digests.end())
        it = assertion_digests.emplace(label, *digest_of("sha256", *ingredient->superbox)).first;
      digest = &it->second;
    }
    // The hash is compared before anything inside the ingredient is read, so the fields used below
    // belong to the bytes the compound assertion refers to.
    if (!bytes_equal(*digest, *ref_hash)) return mismatch(at + " ingredientRef hash did not match '" + label + "'");
    if (!ingredient->value) return malformed(at + " ingredient '" + label + "' CBOR invalid");
    const CborValue& value = *ingredient->value;
    // An absent relationship also differs from "componentOf" and ends here.
    if (cbor_map_get_text(value, "relationship") != "componentOf")
      return mismatch(at + " ingredient '" + label + "' is not componentOf");
    // Takes the active link only, not chosen() as check_one_ingredient does, so a legacy link does
    // not satisfy a component.
    const CborValue* active = jumbf::ingredient_links(value).active;
    auto am_url = active ? cbor_map_get_text(*active, "url") : std::nullopt;
    const auto* am_hash = active ? cbor_map_get_bytes(*active, "hash") : nullptr;
    auto am_alg = active ? cbor_map_get_text(*active, "alg") : std::nullopt;
    if (!am_url || am_hash == nullptr || !am_alg)
      return mismatch(at + " ingredient '" + label + "' has no valid activeManifest");
    if (*am_alg != "sha256") return malformed(at + " activeManifest unsupported alg " + cbor::fmt_debug_text(*am_alg));

    // Stays false when the url names no manifest, when `digests` is null or has no row for it, and
    // when the hash differs; all of these share one message.
    bool child_ok = false;
    if (auto child = manifest_label_from_uri(*am_url)) {
      const ManifestBoxDigest* row = digests ? digests->find(*child) : nullptr;
      child_ok = row != nullptr && row->sha256_matches(*am_hash);
    }
    if (!child_ok) return mismatch(at + " child manifest absent or hash mismatch (tampered/substituted child)");
  }
  push_success(lists, sc::kAssertionCompoundContentMatch, url,
               "compound binding verified: " + std::to_string(components->as_array()->size()) + " component(s)");
}

// `end` comes before `start` in the parameters: to search entries 2 to 4, pass end 5 and start 2.
// A label with a slash is refused, since a uri built from it could read as a longer path.
bool status_list_has_ingredient_validated(const std::vector<StatusEntry>& entries, std::size_t end,
                                          std::size_t start, std::string_view label) {
  if (label.find('/') != std::string_view::npos) return false;
  // Keeps the loop inside the list when `end` is too large; a `start` at or past `end` finds
  // nothing.
  end = std::min(end, entries.size());
  const std::string manifest_url = manifest_uri(label);
  const std::string signature_url = claim_signature_uri(label);
  for (std::size_t i = start; i < end; ++i) {
    const StatusEntry& e = entries[i];
    if (e.code == sc::kIngredientManifestValidated && e.url == manifest_url) return true;
    // A redacted ingredient is validated through its claim signature, so that success counts as
    // well.
    if (e.code == sc::kIngredientClaimSignatureValidated && e.url == signature_url) return true;
  }
  return false;
}

}  // namespace quillmar::validate
