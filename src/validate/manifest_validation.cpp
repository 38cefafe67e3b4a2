/*
 * Validates one manifest of a store, from decoding its claim to deciding whether its signer is
 * trusted, and gathers status entries, network needs and report data on the way. The steps share
 * one ManifestCheck record and run in the order set by validate_manifest, because each reads
 * fields that earlier ones filled in: certificates are judged at the reference time, identities
 * use the time stamp tokens, and trust needs the revocation answer. A claim that cannot be decoded
 * or a signature that is missing or misnamed ends the run early with what was collected so far.
 * Other faults are pushed as entries and the run goes on, but ingredients, bindings and identities
 * are looked at only under a verified signature over a well-formed claim.
 */
#include "validate/manifest_validation.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "cawg/cawg.hpp"
#include "cbor/cbor.hpp"
#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "formats/container.hpp"
#include "jumbf/jumbf.hpp"
#include "trust/context.hpp"
#include "trust/cert.hpp"
#include "trust/path.hpp"
#include "validate/trust/cawg_step.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/binding/hard_binding.hpp"
#include "validate/trust/identity_handover.hpp"
#include "validate/ingredients/ingredient_graph.hpp"
#include "validate/ingredients/ingredients.hpp"
#include "validate/manifest_result.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/refs/remote_assertions.hpp"
#include "validate/trust/signer_trust.hpp"
#include "documents/manifest_json.hpp"
#include "documents/status_json.hpp"
#include "validate/store_driver.hpp"
#include "validate/trust/timestamp_assertion.hpp"
#include "validate/update/update_parent.hpp"
#include "validate/claim/versions.hpp"
#include "validate/verdict.hpp"

namespace quillmar::validate {

using cbor::CborValue;

namespace {

// The relative URI is accepted for any label. The absolute form must name this manifest's own
// signature, and is refused when the label holds a '/', since that character separates the parts
// of a JUMBF URI and the label could not be told from a path.
bool signature_reference_ok(const CborValue& claim, std::string_view label) {
  if (!claim.is_map()) return false;
  auto sig = cbor_map_get_text(claim, "signature");
  if (!sig) return false;
  if (*sig == jumbf::kRelativeSignatureUri) return true;
  return label.find('/') == std::string_view::npos && same_jumbf_uri(*sig, claim_signature_uri(label));
}

// Labels of the manifests that ingredient assertions of the store point to.
std::set<std::string> ingredient_manifest_labels(std::span<const jumbf::Manifest> store) {
  std::set<std::string> out;
  for (const auto& m : store) {
    // Manifests without an ingredient assertion are passed over before the content map is built
    // for them.
    if (std::none_of(m.assertions.begin(), m.assertions.end(),
                     [](const jumbf::AssertionBox& box) { return is_ingredient_label(box.label); }))
      continue;
    std::unordered_map<std::string_view, Bytes> contents;
    // For contents that share a label the first one wins; later ones are ignored.
    for (const auto& c : m.contents) contents.try_emplace(c.label, c.payload);
    for (const auto& box : m.assertions) {
      if (!is_ingredient_label(box.label)) continue;
      if (auto it = contents.find(box.label); it != contents.end()) {
        // Each assertion is decoded under a fresh node budget, so this scan takes nothing from the
        // call's remaining budget in the input.
        std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
        auto v = cbor::decode_cbor_slice(it->second, budget);
        // Undecodable content just names no manifest; this helper pushes no entry for it.
        if (!v.ok()) continue;
        const jumbf::IngredientLinks links = jumbf::ingredient_links(v.value());
        // Both kinds of link count, and either may be null. Two links to the same manifest leave
        // one label in the set.
        for (const CborValue* link : {links.active, links.legacy}) {
          if (link == nullptr || !link->is_map()) continue;
          auto url = cbor_map_get_text(*link, "url");
          if (auto named = url ? manifest_label_from_uri(*url) : std::nullopt) out.insert(std::string(*named));
        }
      }
    }
  }
  return out;
}

// Also true for an empty failure list. A list of only "cawg." codes passes, and a single code with
// another prefix makes it false, so identity faults alone never stop further identity checks.
bool only_cawg_failures(const StatusLists& lists) {
  for (const auto& e : lists.failure)
    if (!e.code.starts_with("cawg.") && !e.code.starts_with("com.quillmar.cawg.")) return false;
  return true;
}

// Counts the claim's references, not the assertion boxes of the manifest; a reference without a
// label is not counted. It also serves as the identities_held hook of the ingredient graph.
std::size_t identities_referenced(const ClaimReferences& refs) {
  return static_cast<std::size_t>(
      std::count_if(refs.references.begin(), refs.references.end(),
                    [](const ClaimReference& r) { return r.label && cawg::is_identity_label(*r.label); }));
}

// The manifest is told apart by address, not by label, so it has to be the store's own element: an
// equal copy would be taken for another manifest and its own identities counted.
bool others_hold_identities(std::span<const jumbf::Manifest> store, const jumbf::Manifest& manifest) {
  for (const auto& other : store)
    if (&other != &manifest && std::any_of(other.assertions.begin(), other.assertions.end(),
                                           [](const jumbf::AssertionBox& box) {
                                             return cawg::is_identity_label(box.label);
                                           }))
      return true;
  return false;
}

// Everything the steps over one manifest share; each step fills in what later ones read.
struct ManifestCheck {
  // Members are initialised in the order they are declared, so ctx must stay declared before
  // profile, and label before sig_uri, which is built from it.
  explicit ManifestCheck(const ManifestValidationInput& input)
      : in(input),
        manifest(input.manifest),
        ctx(input.context),
        profile(ctx.profile),
        label(manifest.label),
        sig_uri(claim_signature_uri(label)),
        default_profile(profile_is_default(profile)),
        program(profile_conformance_program(profile)) {}
  ManifestCheck(const ManifestCheck&) = delete;
  ManifestCheck& operator=(const ManifestCheck&) = delete;

  const ManifestValidationInput& in;
  const jumbf::Manifest& manifest;
  const trust::VerificationContext& ctx;
  const EngineProfile profile;
  const std::string label;
  const std::string sig_uri;
  const bool default_profile;
  const bool program;
  // Filled by the steps and moved into the result at the end; once a finish function has run,
  // entries have to be read from the result instead.
  StatusLists lists;
  NetworkNeeds needs;
  // Stands in for the chain when the run ends before certificates were read.
  const std::vector<ByteVec> no_certificates;

  // The references borrow the decoded claim, so the record never moves.
  std::optional<CborValue> decoded;
  // Every digest of this verification goes through one cache.
  DigestCache cache;
  bool is_v2 = false;
  ClaimReferences refs;
  VersionVerdict verdict;
  CertificateStatusEvidence evidence;
  // Assigned by check_claim_and_references and after that only ever lowered to false. It gates the
  // checks of signed content and is handed to the trust decision.
  bool well_formed = false;
  bool update = false;

  Bytes signature;
  // At most one of certs and chain_error is filled. An unreadable chain leaves certs empty, and
  // the message waits for check_claim_signature.
  std::vector<ByteVec> certs;
  std::optional<std::string> chain_error;
  DateTime validation_time;
  TimeStampTokenMap timestamp_tokens;
  std::optional<DateTime> attested;
  // What the description shows as the time stamp: the trusted one, else one by an authority on no list.
  std::optional<documents::StampedSigningTime> stamped_time;
  // The time certificates are judged at: the attested time when a trusted stamp gave one, else the
  // validation time.
  DateTime reference_time;

  // The first failure of an ingredient's manifest the graph found counting.
  std::optional<IngredientFailure> ingredient_failure;
  // Asked after the claim signer's own, so that the request budget serves it first.
  NetworkNeeds ingredient_needs;

  // Says only that the signature's mathematics held. `validated` asks more: a well-formed claim
  // and, outside the default profile, a leaf within its validity.
  bool signature_verified = false;
  bool validated = false;
  // False when no claim-signing anchors are configured, which lets the trust decision tell "no
  // path was tried" from "a path was tried and did not reach an anchor".
  bool path_built = false;
  bool anchored = false;
  // Anchored to the built-in C2PA claim-signing list itself.
  bool c2pa_anchored = false;
  bool leaf_acceptable = false;
  std::optional<Bytes> leaf;

  // Reads the optional without a check, so it may be called only after read_claim has returned
  // true.
  const CborValue& claim() const { return *decoded; }
};

// With no claim there is nothing to judge versions on, so a null verdict is passed and the result
// carries none.
ManifestValidationResult finish_without_claim(ManifestCheck& m) {
  return finish_manifest_result(m.label, m.manifest, nullptr, nullptr, m.no_certificates, std::nullopt,
                                std::move(m.lists), std::move(m.needs), nullptr, m.profile, m.in.budget,
                                {m.ctx.include_resources, std::nullopt});
}

// Moves the lists and needs out of the record, so it is the last step that may use them and runs
// once per validation.
ManifestValidationResult finish_with_claim(ManifestCheck& m, const std::vector<ByteVec>& certs,
                                           std::optional<Bytes> signature,
                                           const std::optional<IngredientFailure>& ingredient_failure = std::nullopt) {
  return finish_manifest_result(m.label, m.manifest, &m.claim(), &m.refs.declared_labels, certs, signature,
                                std::move(m.lists), std::move(m.needs), &m.verdict, m.profile, m.in.budget,
                                {m.ctx.include_resources, m.stamped_time}, ingredient_failure, &m.refs);
}

// False when there is no decodable claim; the failure is pushed.
bool read_claim(ManifestCheck& m) {
  if (!m.manifest.claim_cbor) {
    push_failure(m.lists, sc::kClaimMissing, m.sig_uri, "no claim found in manifest");
    return false;
  }
  m.decoded = jumbf::decode_claim(m.manifest);
  if (!m.decoded) {
    push_failure(m.lists, sc::kClaimCborInvalid, m.sig_uri, "claim CBOR could not be decoded");
    return false;
  }
  // The order is fixed: the claim must already sit in `decoded` because the references borrow from
  // it, and is_v2 must be known because it is passed to their collection.
  m.is_v2 = claim_assertion_list_keys(m.manifest, m.claim());
  m.refs = collect_claim_assertion_refs(m.manifest, m.claim(), m.is_v2);
  m.verdict = check_assertion_versions(m.manifest, m.claim(), m.in.format);
  return true;
}

void check_target_version(ManifestCheck& m) {
  // Says nothing outside conformance mode, nor when some labels are undeclared.
  if (!profile_mode_conformance(m.profile) || !m.refs.undeclared_labels.empty()) return;
  const unsigned target = profile_target_version_index(m.profile);
  // The bound is tested first, so a profile whose target index lies past the known versions never
  // reaches the evaluations array.
  if (target >= kSpecVersionCount || m.verdict.evaluations[target].structure_conformant) return;
  // Reasons are joined into one entry: "a" and "b" give "a; b", with no separator before the
  // first.
  std::string reasons;
  for (const auto& r : m.verdict.evaluations[target].reasons) {
    if (!reasons.empty()) reasons += "; ";
    reasons += r;
  }
  std::string text = "manifest does not conform to target spec " +
                     std::string(spec_version_text(static_cast<SpecVersion>(target))) + ": " + reasons;
  // The same finding is a failure under the conformance program and only informational otherwise.
  if (m.program)
    push_failure(m.lists, sc::kQmConformanceSpecVersionNonConformant, m.sig_uri, std::move(text));
  else
    push_informational(m.lists, sc::kQmConformanceSpecVersionNonConformant, m.sig_uri, std::move(text));
}

void check_claim_and_references(ManifestCheck& m) {
  // The call returns true when it finds a fault, hence the negation. The assignment replaces
  // whatever was in well_formed, so steps that lower it must run after this one.
  m.well_formed = !validate_claim_and_assertions(m.manifest, m.in.store, m.claim(), m.is_v2, m.refs, m.in.format,
                                                 m.sig_uri, m.profile, m.lists, m.cache);
  // Set before the remote assertions are checked, which take it as input; check_bindings and the
  // parent binding lookup rely on it later.
  m.update = jumbf::is_update_manifest(m.manifest);
  validate_remote_assertions(m.refs, {m.label, m.update, m.is_v2, m.profile, &m.ctx.external_data}, m.lists,
                             m.needs);
  check_hashed_uri_references(m.claim(), m.refs, m.is_v2, m.profile, m.label, m.in.store, m.lists, m.cache);
  check_redacted_assertions(m.label, m.claim(), m.in.store, m.lists);
}

void check_spec_version_form(ManifestCheck& m) {
  auto sv = non_semver_spec_version(m.claim());
  if (!sv) return;
  std::string text = "claim_generator_info.specVersion '" + *sv + "' is not a SemVer value";
  // Under the conformance program this makes the whole claim malformed, which also keeps the
  // signed content from being checked. Otherwise the note leaves well_formed alone.
  if (m.program) {
    push_failure(m.lists, sc::kClaimMalformed, m.sig_uri, std::move(text));
    m.well_formed = false;
  } else {
    push_informational(m.lists, sc::kQmClaimSpecVersionNotSemver, m.sig_uri, std::move(text));
  }
}

// An overflow of the certificate status evidence gathered from the store counts as a malformed
// claim. Like the step before, it must follow check_claim_and_references or its false would be
// overwritten.
void check_evidence_bound(ManifestCheck& m) {
  if (!m.evidence.overflow) return;
  push_failure(m.lists, sc::kClaimMalformed, m.sig_uri, std::string(kStoreEvidenceOverflowText));
  m.well_formed = false;
}

// False when the claim names no usable signature; the failure is pushed.
bool read_signature(ManifestCheck& m) {
  if (!m.manifest.signature_cbor) {
    push_failure(m.lists, sc::kClaimSignatureMissing, m.sig_uri, "no claim signature present");
    return false;
  }
  if (!signature_reference_ok(m.claim(), m.label)) {
    push_failure(m.lists, sc::kClaimSignatureMissing, m.sig_uri,
                 "claim signature reference does not resolve to c2pa.signature");
    return false;
  }
  m.signature = *m.manifest.signature_cbor;
  // An unreadable chain does not end the run here: the function still returns true, the message is
  // kept, and check_claim_signature reports it together with the mismatch.
  if (auto chain = crypto::extract_x5chain(m.signature); chain.ok())
    m.certs = std::move(chain).value();
  else
    m.chain_error = crypto::crypto_error_fmt(chain.error());
  return true;
}

void check_signing_times(ManifestCheck& m) {
  // The caller's time counts only when it is marked as given; otherwise the clock is read once
  // here, so all later steps share one validation time.
  m.validation_time = m.ctx.validation_time_given ? m.ctx.validation_time : utc_now();
  const auto ingredient_labels = ingredient_manifest_labels(m.in.store);
  // The tokens gathered here are used three times: for this claim's own stamp just below, for the
  // ingredients' stamps and for the identity checks.
  m.timestamp_tokens = validate_time_stamp_assertion(m.in.store, ingredient_labels, m.lists);
  // Absent time stamp anchors are passed on as no value, which stays distinct from a configured
  // list that happens to be empty.
  std::optional<trust::AnchorSpan> tsa_anchors;
  if (!m.ctx.tsa_anchors.is_absent()) tsa_anchors = m.ctx.tsa_anchors.anchors();
  std::optional<AttestedTime> unanchored;
  const std::optional<AttestedTime> attested_time =
      validate_claim_signature_timestamp(m.signature, *m.manifest.claim_cbor, m.label, m.timestamp_tokens, tsa_anchors,
                                         m.validation_time, m.lists, m.sig_uri, &unanchored);
  // Only the returned, trusted time becomes the attested one. A stamp that lands in `unanchored`
  // can be shown in the description but never moves the time certificates are judged at.
  m.attested = attested_time ? std::optional<DateTime>(attested_time->gen_time) : std::nullopt;
  if (const auto& shown = attested_time ? attested_time : unanchored)
    m.stamped_time = documents::StampedSigningTime{shown->gen_time, attested_time.has_value(), shown->tsa_common_name};
  check_time_of_signing(m.signature, m.certs, m.attested, m.lists, m.sig_uri);
  // With a trusted stamp at time 100 and validation at time 500 the reference is 100, so a
  // certificate that ended at 300 still counts as valid; without the stamp it is judged at 500 and
  // does not.
  m.reference_time = m.attested.value_or(m.validation_time);
}

// Fills in what the trust decision needs of the leaf and its path; true when
// the leaf is within its validity at the reference time.
bool judge_signing_certificate(ManifestCheck& m) {
  // Null means the caller set no list of accepted extended key usages.
  const std::vector<std::string>* accepted = m.ctx.allowed_ekus ? &*m.ctx.allowed_ekus : nullptr;
  // Without anchors only the leaf is judged, by its profile and validity; path_built, anchored and
  // c2pa_anchored keep their false.
  if (m.ctx.claim_signing_anchors.is_absent()) {
    const bool leaf_valid = trust::certificate_valid_at(*m.leaf, m.reference_time);
    m.leaf_acceptable = trust::check_leaf_profile(*m.leaf, accepted);
    return leaf_valid;
  }
  m.path_built = true;
  // Needs at least one certificate, since begin() + 1 on an empty chain would run past its end.
  // The caller returns early for an empty chain.
  std::vector<ByteVec> others(m.certs.begin() + 1, m.certs.end());
  auto path = trust::build_certificate_path(*m.leaf, others, m.ctx.claim_signing_anchors,
                                            trust::TrustRole::ClaimSigning, m.reference_time);
  m.anchored = path.anchored;
  const trust::AnchorSpan anchors = m.ctx.claim_signing_anchors.anchors();
  // An anchored path alone is not enough: the anchor it ended at must itself belong to the
  // built-in list, and the index is checked against the span before it is used.
  m.c2pa_anchored = path.anchored && path.anchor_index && *path.anchor_index < anchors.size() &&
                    trust::is_anchor_of(anchors[*path.anchor_index], m.ctx.c2pa_claim_signing_list());
  // A caller's list of usages replaces the path's own view of the signer, so the leaf is tested
  // again against that list.
  m.leaf_acceptable = accepted ? trust::check_leaf_profile(*m.leaf, accepted) : path.signer_acceptable;
  return path.within_validity && trust::certificate_valid_at(*m.leaf, m.reference_time);
}

// The leaf's validity begins after the reference time: a time given too early, not an expired certificate.
bool leaf_not_yet_valid(const ManifestCheck& m) {
  // Answers false for a missing or undecodable certificate, so the caller falls back to the
  // general wording. A start of 1000 against a reference of 900 gives true; a start equal to the
  // reference gives false.
  if (!m.leaf) return false;
  auto cert = trust::decode_certificate_x509(*m.leaf);
  if (!cert) return false;
  const auto start = trust::certificate_not_before(cert->get());
  return start && *start > m.reference_time.unix_seconds;
}

void check_claim_signature(ManifestCheck& m) {
  // Nothing can be verified without a certificate, so both the credential and the signature fail.
  // The leaf stays unset and signature_verified false, yet revocation and trust are still asked
  // afterwards.
  if (m.certs.empty()) {
    push_failure(m.lists, sc::kSigningCredentialInvalid, m.sig_uri,
                 m.chain_error.value_or("no integrity-protected signing certificate in signature"));
    push_failure(m.lists, sc::kClaimSignatureMismatch, m.sig_uri,
                 "claim signature could not be verified without an integrity-protected signing certificate");
    return;
  }
  m.leaf = Bytes(m.certs.front());
  // Runs before leaf_acceptable is read, as it is what sets that field along with the anchoring
  // flags.
  const bool leaf_valid = judge_signing_certificate(m);
  // The signature is verified even when the leaf is unfit or out of date, so each fault gets its
  // own entry.
  auto verified = crypto::verify_cose_sign1(m.signature, *m.manifest.claim_cbor, *m.leaf);
  if (!m.leaf_acceptable)
    push_failure(m.lists, sc::kSigningCredentialInvalid, m.sig_uri,
                 "signing certificate is not a valid claim-signing credential");
  m.signature_verified = verified.ok();
  // Under the default profile an expired leaf does not withhold the success entry: the lists then
  // hold claimSignature validated as well as the outside-validity failure. Other profiles push
  // only the failure.
  m.validated = verified.ok() && m.well_formed && (m.default_profile || leaf_valid);
  if (m.validated) push_success(m.lists, sc::kClaimSignatureValidated, m.sig_uri, "claim signature valid");
  if (!verified.ok()) {
    const auto& err = verified.error();
    // An algorithm off the allowed list is reported under its own code, not as a mismatch, since
    // the signature was not found wrong.
    if (err.kind == crypto::CryptoErrorKind::UnsupportedAlgorithm)
      push_failure(
          m.lists, sc::kAlgorithmUnsupported, m.sig_uri,
          "claim signature algorithm " + crypto::int128_to_string(err.alg) + " is not on the C2PA allowed list");
    else
      push_failure(m.lists, sc::kClaimSignatureMismatch, m.sig_uri,
                   "claim signature invalid: " + crypto::crypto_error_fmt(err));
  }
  // The validity entry depends on the certificate dates alone and is pushed whether or not the
  // signature verified. The not_yet_valid detail separates a time that is too early from an
  // expired certificate.
  if (leaf_valid)
    push_success(m.lists, sc::kClaimSignatureInsideValidity, m.sig_uri, "claim signature valid");
  else if (leaf_not_yet_valid(m))
    push_failure_with_details(m.lists, sc::kClaimSignatureOutsideValidity, m.sig_uri,
                              "signing certificate not yet valid at the time it is judged at",
                              Json{{"not_yet_valid", true}});
  else
    push_failure(m.lists, sc::kClaimSignatureOutsideValidity, m.sig_uri,
                 "signing certificate outside its validity window");
}

void check_bindings(ManifestCheck& m, bool compound) {
  // An update manifest is checked through its parent in place of hard bindings of its own. The
  // compound check comes on top of either branch.
  if (m.update) {
    validate_update_manifest_parent(m.manifest, m.in.store, m.in.box_digests, m.cache, m.in.asset, m.in.format,
                                    m.in.asset_state, m.in.store_embedded, m.in.fragments, m.profile, m.lists);
  } else {
    validate_hard_bindings(m.claim(), m.refs, m.in.asset, m.in.format, m.in.asset_state, m.in.store_embedded,
                           m.in.fragments, false, m.label, m.profile, m.lists);
  }
  if (compound) validate_compound_content(m.refs, m.label, m.in.box_digests, m.lists);
}

void hand_over_identities(ManifestCheck& m, bool compound, const std::optional<ParentHardBinding>& parent_binding,
                          std::span<const ReachedClaim> ingredient_claims) {
  auto summary = summarize_hard_binding_refs(m.refs, compound);
  IdentityHandOver hand;
  hand.manifest_label = m.label;
  hand.claim = &m.claim();
  hand.refs = &m.refs;
  // A binding is handed over only when there is exactly one; with none or with two the pointer is
  // null, so no arbitrary choice is made among several.
  hand.hard_binding = summary.hard_binding_count == 1 ? summary.first_hard_binding : nullptr;
  // The hand-over holds plain pointers into the record and the arguments, which is enough because
  // the identities are validated before this function returns.
  hand.parent_hard_binding = parent_binding ? &*parent_binding : nullptr;
  hand.ingredient_claims = ingredient_claims;
  hand.evidence = &m.evidence;
  hand.timestamp_tokens = &m.timestamp_tokens;
  hand.reference_time = m.reference_time;
  hand.validation_time = m.validation_time;
  hand.claim_attested_time = m.attested;
  hand.context = &m.ctx;
  hand.online = online_inputs_from(m.ctx);
  // Leniency needs both the default profile and no request for strict encoding; either one missing
  // makes the encoding check strict.
  hand.lenient_encoding = m.default_profile && !m.ctx.cawg_strict_encoding;
  hand.needs = &m.needs;
  validate_cawg_identities(hand, m.lists);
}

// An ingredient's identities, checked as its own validation would check them:
// at its own attested time, against its own hard binding and the manifests it
// reaches. They ask nothing of the network, as the ingredient's signer is not
// looked up either, and their entries name the ingredient's manifest.
void check_ingredient_identities(const ManifestCheck& m, const IngredientIdentityCheck& in, StatusLists& lists) {
  // The same rule as for the active manifest: once an ingredient has a failure outside the
  // identity codes, its identities are not examined.
  if (!only_cawg_failures(lists)) return;
  const jumbf::Manifest& ingredient = *in.manifest;
  std::optional<DateTime> attested;
  if (ingredient.signature_cbor && ingredient.claim_cbor) {
    std::optional<trust::AnchorSpan> tsa_anchors;
    if (!m.ctx.tsa_anchors.is_absent()) tsa_anchors = m.ctx.tsa_anchors.anchors();
    // Only its attested time is wanted here.
    StatusLists unused;
    const auto stamped = validate_claim_signature_timestamp(
        *ingredient.signature_cbor, *ingredient.claim_cbor, ingredient.label, m.timestamp_tokens, tsa_anchors,
        m.validation_time, unused, claim_signature_uri(ingredient.label));
    if (stamped) attested = stamped->gen_time;
  }
  const auto summary = summarize_hard_binding_refs(*in.refs, false);
  std::optional<ParentHardBinding> parent_binding;
  // Only an update manifest borrows a binding from its parent; for others the pointer handed over
  // stays null.
  if (jumbf::is_update_manifest(ingredient)) parent_binding = update_parent_hard_binding(ingredient, m.in.store);
  IdentityHandOver hand;
  hand.manifest_label = ingredient.label;
  hand.claim = in.claim;
  hand.refs = in.refs;
  hand.hard_binding = summary.hard_binding_count == 1 ? summary.first_hard_binding : nullptr;
  hand.parent_hard_binding = parent_binding ? &*parent_binding : nullptr;
  hand.ingredient_claims = in.reached;
  hand.evidence = &m.evidence;
  hand.timestamp_tokens = &m.timestamp_tokens;
  // The ingredient's own stamp sets the time, not the active manifest's. With stamps at 100 for
  // the ingredient and 300 for the active claim, its identities are judged at 100; with no stamp,
  // at the validation time.
  hand.reference_time = attested.value_or(m.validation_time);
  hand.validation_time = m.validation_time;
  hand.claim_attested_time = attested;
  hand.context = &m.ctx;
  hand.online = online_inputs_from(m.ctx);
  hand.lenient_encoding = m.default_profile && !m.ctx.cawg_strict_encoding;
  // New entries are collected apart, so that the URL rewriting below touches them and not the
  // entries already in `lists`.
  StatusLists found;
  validate_cawg_identities(hand, found);
  for (auto* list : {&found.success, &found.informational, &found.failure})
    for (auto& e : *list)
      if (!jumbf::is_jumbf_uri(e.url)) e.url = assertion_uri(ingredient.label, e.url);
  append_status_lists(lists, std::move(found));
}

// Only a verified claim signature over a well-formed claim earns these checks,
// whatever the signer's validity window; gives the ingredient deltas of the report.
std::vector<documents::IngredientDelta> check_signed_content(ManifestCheck& m) {
  check_assertion_hashed_uris(m.claim(), m.refs, m.is_v2, m.label, m.lists, m.cache);
  validate_ingredient(m.label, m.refs, m.claim(), m.in.store, m.in.box_digests, m.cache, m.sig_uri, m.profile,
                      m.lists);
  // Only identity assertions look into the ingredients' claims.
  const bool identities = identities_referenced(m.refs) > 0;
  // The hooks keep only a pointer to this set, so it must outlive the graph call below.
  const std::set<std::string> redacted = lawful_redactions(m.label, m.claim(), m.in.store);
  IngredientGraphHooks hooks;
  hooks.redacted_by_right = &redacted;
  // When no other manifest holds an identity, the two identity hooks stay unset.
  if (others_hold_identities(m.in.store, m.manifest)) {
    hooks.identities_held = identities_referenced;
    hooks.check_identities = [&m](const IngredientIdentityCheck& in, StatusLists& lists) {
      check_ingredient_identities(m, in, lists);
    };
  }
  // The signer lookups of ingredients collect their needs in ingredient_needs, not in needs,
  // because this runs before the active signer's revocation check and would otherwise come ahead
  // of it.
  hooks.check_signer = [&m](const jumbf::Manifest&, const std::vector<ByteVec>& chain, const std::string& uri,
                            StatusLists& lists) {
    check_ingredient_signer({&chain, m.attested, m.validation_time, m.ctx.claim_signing_anchors.anchors(),
                             online_inputs_from(m.ctx), m.ctx.online_checks, uri},
                            lists, m.ingredient_needs);
  };
  IngredientGraphResult graph = validate_ingredient_graph(
      m.label, m.in.store, m.in.box_digests, m.profile, {&m.manifest, &m.claim(), &m.refs, m.is_v2}, identities, hooks);
  // The graph's entries are merged before the identity gate below, so a failure of an ingredient
  // that is not an identity failure also holds back the active manifest's identities.
  append_status_lists(m.lists, std::move(graph.lists));
  std::vector<documents::IngredientDelta> ingredient_deltas = std::move(graph.ingredient_deltas);
  const std::vector<IngredientClaim> ingredient_claims = std::move(graph.ingredient_claims);
  std::vector<ReachedClaim> reached;
  reached.reserve(ingredient_claims.size());
  // Each entry points to a claim inside ingredient_claims, so that vector has to stay unchanged
  // until the identities have been handed over.
  for (const auto& c : ingredient_claims) reached.push_back({c.label, &c.claim});
  m.ingredient_failure = std::move(graph.counting_failure);

  const bool compound = formats::container(m.in.format).asset_is_store;
  // Runs before the gate on identity checks because binding failures must be able to close it.
  check_bindings(m, compound);

  std::optional<ParentHardBinding> parent_binding;
  if (m.update) parent_binding = update_parent_hard_binding(m.manifest, m.in.store);

  if (only_cawg_failures(m.lists)) hand_over_identities(m, compound, parent_binding, reached);
  return ingredient_deltas;
}

// The failure the graph found, named by the ingredient's title or label.
std::optional<IngredientFailure> ingredient_failure_of(const ManifestCheck& m) {
  // The name is improved step by step: what the graph gave, then the assertion label from the URI,
  // then the assertion's title. A step that finds nothing leaves the earlier name in place.
  if (!m.ingredient_failure) return std::nullopt;
  IngredientFailure out = *m.ingredient_failure;
  const auto manifest_label = manifest_label_from_uri(out.ingredient_uri);
  const auto assertion_label =
      manifest_label ? assertion_label_from_uri(out.ingredient_uri, *manifest_label) : std::nullopt;
  if (assertion_label) out.ingredient = std::string(*assertion_label);
  if (manifest_label && assertion_label)
    for (const auto& holder : m.in.store)
      if (holder.label == *manifest_label) {
        if (auto title = documents::assertion_title(holder, *assertion_label)) out.ingredient = std::move(*title);
        // Stops at the first manifest with that label, even when it yields no title.
        break;
      }
  return out;
}

// Returns whether the signer counts as revoked. Its network needs go straight into m.needs, ahead
// of those the ingredients left waiting.
bool check_revocation(ManifestCheck& m) {
  SignerRevocationInput rev;
  rev.claim_signature = m.signature;
  rev.evidence = &m.evidence;
  rev.chain = &m.certs;
  rev.attested_time = m.attested;
  rev.validation_time = m.validation_time;
  rev.claim_signing_anchors = m.ctx.claim_signing_anchors.anchors();
  rev.online = online_inputs_from(m.ctx);
  rev.default_profile = m.default_profile;
  rev.signature_uri = m.sig_uri;
  return check_signer_revocation(rev, m.lists, m.needs);
}

// Runs after revocation, whose answer it takes, and after check_claim_signature, which set the
// anchoring and leaf fields. With no certificate the leaf is handed over unset.
TrustSource decide_trust(ManifestCheck& m, bool revoked) {
  TrustDecisionInput decision;
  decision.leaf = m.leaf;
  decision.path_built = m.path_built;
  decision.anchored = m.anchored;
  decision.builtin_anchor = m.c2pa_anchored;
  decision.leaf_acceptable = m.leaf_acceptable;
  decision.allowed_list = &m.ctx.allowed_signers;
  if (m.ctx.allowed_ekus) decision.accepted_ekus = &*m.ctx.allowed_ekus;
  decision.reference_time = m.reference_time;
  decision.well_formed = m.well_formed;
  decision.default_profile = m.default_profile;
  decision.revoked = revoked;
  decision.signature_uri = m.sig_uri;
  return decide_signer_trust(decision, m.lists);
}

// A manifest other than the one validated, judged as its signer would be for
// trust: its signature verifies, and its leaf, at its trusted time stamp or
// else the validation time, chains to the built-in C2PA list and is fit to
// sign. Revocation is asked of the active signer only, offline.
bool chains_to_c2pa_list(const jumbf::Manifest& other, const std::vector<ByteVec>& chain, const ManifestCheck& m) {
  if (!other.signature_cbor || !other.claim_cbor || chain.empty()) return false;
  // A signature that does not verify ends the matter before any time stamp or path work is done.
  if (!crypto::verify_cose_sign1(*other.signature_cbor, *other.claim_cbor, chain.front()).ok()) return false;
  std::optional<trust::AnchorSpan> tsa_anchors;
  if (!m.ctx.tsa_anchors.is_absent()) tsa_anchors = m.ctx.tsa_anchors.anchors();
  // Findings about the other manifest's stamp are dropped here, so they cannot change the active
  // manifest's lists.
  StatusLists scratch;
  // An empty token map is passed, so time stamp assertions of the store have no say in the time
  // used here.
  const auto stamped = validate_claim_signature_timestamp(*other.signature_cbor, *other.claim_cbor, other.label, {},
                                                          tsa_anchors, m.validation_time, scratch, "", nullptr);
  const DateTime when = stamped ? stamped->gen_time : m.validation_time;
  const std::vector<ByteVec> others(chain.begin() + 1, chain.end());
  const auto path = trust::build_certificate_path(chain.front(), others, m.ctx.claim_signing_anchors,
                                                  trust::TrustRole::ClaimSigning, when);
  const trust::AnchorSpan anchors = m.ctx.claim_signing_anchors.anchors();
  if (!path.anchored || !path.anchor_index || *path.anchor_index >= anchors.size() ||
      !trust::is_anchor_of(anchors[*path.anchor_index], m.ctx.c2pa_claim_signing_list()))
    return false;
  // Follows the same choice as judge_signing_certificate; the two need to stay alike, or an
  // ingredient's signer would be measured by another rule than the active one.
  const bool acceptable = m.ctx.allowed_ekus ? trust::check_leaf_profile(chain.front(), &*m.ctx.allowed_ekus)
                                             : path.signer_acceptable;
  return acceptable && path.within_validity && trust::certificate_valid_at(chain.front(), when);
}

std::vector<std::pair<std::string, ByteVec>> c2pa_signers_of(const ManifestCheck& m) {
  std::vector<std::pair<std::string, ByteVec>> out;
  // Only the products of the assessment read them, and the built-in list is the only way there.
  if (!m.ctx.signals || m.ctx.claim_signing_anchors.is_absent()) return out;
  // Starts with the active label, so the validated manifest is passed over, and of several
  // manifests sharing a label only the first is looked at.
  std::set<std::string_view> seen{m.label};
  std::size_t judged = 0;
  for (const auto& other : m.in.store) {
    if (!seen.insert(other.label).second) continue;
    // Counts distinct labels before the filters below, so a manifest without a signature uses up a
    // place too. Were the limit 3, the fourth distinct label would end the loop, however few had
    // qualified.
    if (++judged > kMaxProductSigners) break;
    if (!other.signature_cbor) continue;
    auto chain = crypto::extract_x5chain(*other.signature_cbor);
    if (!chain || chain->empty()) continue;
    // The cheap question is asked first: a leaf that can name no product is skipped before its
    // signature and path are verified.
    if (m.ctx.may_name_product && !m.ctx.may_name_product(chain->front())) continue;
    if (!chains_to_c2pa_list(other, *chain, m)) continue;
    out.emplace_back(other.label, std::move(chain->front()));
  }
  return out;
}

}  // namespace

// Each early return still gives a complete result, built from the entries pushed so far. Past
// read_signature every step runs except check_signed_content, which has its own condition.
ManifestValidationResult validate_manifest(const ManifestValidationInput& in) {
  ManifestCheck m(in);
  if (!read_claim(m)) return finish_without_claim(m);
  check_target_version(m);
  // Gathered from the whole store before the checks, since the overflow test, the identity checks
  // and the revocation check all read it.
  m.evidence = collect_certificate_status_evidence(in.store);
  check_claim_and_references(m);
  check_spec_version_form(m);
  check_evidence_bound(m);
  if (!read_signature(m)) return finish_with_claim(m, m.no_certificates, std::nullopt);
  check_signing_times(m);
  check_claim_signature(m);
  std::vector<documents::IngredientDelta> ingredient_deltas;
  // An expired leaf does not close this gate; only a failed signature or a malformed claim does,
  // and then the deltas stay empty.
  if (m.signature_verified && m.well_formed) ingredient_deltas = check_signed_content(m);
  const bool revoked = check_revocation(m);
  // Added after check_revocation has recorded its own needs, which keeps the active signer first
  // in line.
  for (auto& need : m.ingredient_needs) record_network_need(m.needs, std::move(need));
  const TrustSource source = decide_trust(m, revoked);
  // Comes after the trust decision, so the entries that decision pushed are already in the lists
  // it is given.
  check_conformance_evidence(m.lists, m.program, m.sig_uri);

  // The lists and needs leave the record here. What follows may still use its flags, label and
  // certificates, but status entries only through `result`.
  ManifestValidationResult result =
      finish_with_claim(m, m.certs, m.signature, ingredient_failure_of(m));
  result.report.ingredient_deltas = std::move(ingredient_deltas);
  if (m.leaf) result.signer_leaf.assign(m.leaf->begin(), m.leaf->end());
  result.trust_source = trust_source_text(source);
  result.c2pa_signers = c2pa_signers_of(m);
  // Reaching the built-in list is not enough: the leaf must be fit, the claim well formed, the
  // signer unrevoked and the trusted code present among the successes. That code is looked up in
  // the result because m.lists has been moved from.
  result.signer_chains_to_c2pa_list = m.c2pa_anchored && m.leaf_acceptable && m.well_formed && !revoked &&
                                      has_code(result.status.success, sc::kSigningCredentialTrusted);
  return result;
}

}  // namespace quillmar::validate
