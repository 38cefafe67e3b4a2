#include "validate/manifest_validation.hpp"

#include <set>
#include <unordered_map>

#include "cbor/cbor.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "jumbf/jumbf.hpp"
#include "trust/context.hpp"
#include "trust/path.hpp"
#include "validate/trust/cawg_step.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/binding/hard_binding.hpp"
#include "validate/trust/identity_handover.hpp"
#include "validate/ingredients/ingredient_graph.hpp"
#include "validate/ingredients/ingredients.hpp"
#include "validate/manifest_report.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/refs/remote_assertions.hpp"
#include "validate/trust/signer_trust.hpp"
#include "validate/status_objects.hpp"
#include "validate/store_driver.hpp"
#include "validate/trust/timestamp_assertion.hpp"
#include "validate/update/update_parent.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {

using cbor::CborValue;

namespace {

bool signature_reference_ok(const CborValue& claim, std::string_view label) {
  if (!claim.is_map()) return false;
  auto sig = cbor_map_get_text(claim, "signature");
  if (!sig) return false;
  if (*sig == "self#jumbf=c2pa.signature") return true;
  return label.find('/') == std::string_view::npos && *sig == claim_signature_uri(label);
}

// Labels of the manifests that ingredient assertions of the store point to.
std::set<std::string> ingredient_manifest_labels(std::span<const jumbf::Manifest> store) {
  std::set<std::string> out;
  for (const auto& m : store) {
    std::unordered_map<std::string_view, Bytes> contents;
    for (const auto& c : m.contents) contents.try_emplace(c.label, c.payload);
    for (const auto& box : m.assertions) {
      if (!box.label.starts_with("c2pa.ingredient")) continue;
      if (auto it = contents.find(box.label); it != contents.end()) {
        std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
        auto v = cbor::decode_cbor_slice(it->second, budget);
        if (!v.ok()) continue;
        for (auto key : {"activeManifest", "c2pa_manifest"}) {
          const CborValue* link = cbor::cbor_map_get(v.value(), key);
          if (link == nullptr || !link->is_map()) continue;
          if (auto url = cbor_map_get_text(*link, "url"); url && url->starts_with(kAbsolutePrefix)) {
            std::string_view rest = url->substr(kAbsolutePrefix.size());
            rest = rest.substr(0, rest.find('/'));
            if (!rest.empty()) out.insert(std::string(rest));
          }
        }
      }
    }
  }
  return out;
}

bool only_cawg_failures(const StatusLists& lists) {
  for (const auto& e : lists.failure)
    if (!e.code.starts_with("cawg.") && !e.code.starts_with("com.quillmar.cawg.")) return false;
  return true;
}

}  // namespace

ManifestValidationResult validate_manifest(const ManifestValidationInput& in) {
  const jumbf::Manifest& manifest = in.manifest;
  const trust::VerificationContext& ctx = in.context;
  const EngineProfile profile = ctx.profile;
  const std::string label = manifest.label;
  const std::string sig_uri = claim_signature_uri(label);
  StatusLists lists;
  NetworkNeeds needs;
  const std::vector<ByteVec> no_certificates;

  if (!manifest.claim_cbor) {
    push_failure(lists, sc::kClaimMissing, sig_uri, "no claim found in manifest");
    return finish_manifest_result(label, manifest, nullptr, nullptr, no_certificates, std::nullopt, std::move(lists),
                                  std::move(needs), nullptr, profile, in.budget);
  }
  std::optional<CborValue> decoded;
  {
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    auto v = cbor::decode_cbor_slice(*manifest.claim_cbor, budget);
    if (v.ok()) decoded = std::move(v).value();
  }
  if (!decoded) {
    push_failure(lists, sc::kClaimCborInvalid, sig_uri, "claim CBOR could not be decoded");
    return finish_manifest_result(label, manifest, nullptr, nullptr, no_certificates, std::nullopt, std::move(lists),
                                  std::move(needs), nullptr, profile, in.budget);
  }
  const CborValue& claim = *decoded;

  // Every digest of this verification goes through one cache.
  DigestCache cache;
  const bool is_v2 = claim_assertion_list_keys(manifest, claim);
  ClaimReferences refs = collect_claim_assertion_refs(manifest, claim, is_v2);
  VersionVerdict verdict = check_assertion_versions(manifest, claim, in.format);

  const bool default_profile = profile_is_default(profile);
  const bool program = profile_conformance_program(profile);
  if (profile_mode_conformance(profile) && refs.undeclared_labels.empty()) {
    const unsigned target = profile_target_version_index(profile);
    if (target < kSpecVersionCount && !verdict.evaluations[target].structure_conformant) {
      std::string reasons;
      for (const auto& r : verdict.evaluations[target].reasons) {
        if (!reasons.empty()) reasons += "; ";
        reasons += r;
      }
      std::string text = "manifest does not conform to target spec " +
                         std::string(spec_version_text(static_cast<SpecVersion>(target))) + ": " + reasons;
      if (program)
        push_failure(lists, sc::kQmConformanceSpecVersionNonConformant, sig_uri, std::move(text));
      else
        push_informational(lists, sc::kQmConformanceSpecVersionNonConformant, sig_uri, std::move(text));
    }
  }

  const CertificateStatusEvidence evidence = collect_certificate_status_evidence(in.store);

  bool well_formed = !validate_claim_and_assertions(manifest, in.store, claim, is_v2, refs, in.format, sig_uri,
                                                    profile, lists, cache);
  const bool update = jumbf::is_update_manifest(manifest);
  validate_remote_assertions(refs, {label, update, is_v2, profile, &ctx.external_data}, lists, needs);
  check_hashed_uri_references(claim, refs, is_v2, profile, label, in.store, lists, cache);
  check_redacted_assertions(label, claim, in.store, lists);

  if (auto sv = non_semver_spec_version(claim)) {
    std::string text = "claim_generator_info.specVersion '" + *sv + "' is not a SemVer value";
    if (program) {
      push_failure(lists, sc::kClaimMalformed, sig_uri, std::move(text));
      well_formed = false;
    } else {
      push_informational(lists, sc::kQmClaimSpecVersionNotSemver, sig_uri, std::move(text));
    }
  }
  if (evidence.overflow) {
    push_failure(lists, sc::kClaimMalformed, sig_uri, std::string(kStoreEvidenceOverflowText));
    well_formed = false;
  }

  auto finish = [&](const std::vector<ByteVec>& certs, std::optional<Bytes> signature) {
    return finish_manifest_result(label, manifest, &claim, &refs.declared_labels, certs, signature, std::move(lists),
                                  std::move(needs), &verdict, profile, in.budget);
  };

  if (!manifest.signature_cbor) {
    push_failure(lists, sc::kClaimSignatureMissing, sig_uri, "no claim signature present");
    return finish(no_certificates, std::nullopt);
  }
  if (!signature_reference_ok(claim, label)) {
    push_failure(lists, sc::kClaimSignatureMissing, sig_uri,
                 "claim signature reference does not resolve to c2pa.signature");
    return finish(no_certificates, std::nullopt);
  }
  const Bytes signature = *manifest.signature_cbor;

  std::vector<ByteVec> certs;
  std::optional<std::string> chain_error;
  if (auto chain = crypto::extract_x5chain(signature); chain.ok())
    certs = std::move(chain).value();
  else
    chain_error = crypto::crypto_error_fmt(chain.error());

  const DateTime validation_time = ctx.validation_time_given ? ctx.validation_time : utc_now();

  const auto ingredient_labels = ingredient_manifest_labels(in.store);
  const TimeStampTokenMap timestamp_tokens = validate_time_stamp_assertion(in.store, ingredient_labels, lists);
  std::optional<trust::AnchorSpan> tsa_anchors;
  if (!ctx.tsa_anchors.is_absent()) tsa_anchors = ctx.tsa_anchors.anchors();
  const std::optional<AttestedTime> attested_time = validate_claim_signature_timestamp(
      signature, *manifest.claim_cbor, label, timestamp_tokens, tsa_anchors, validation_time, lists, sig_uri);
  const std::optional<DateTime> attested =
      attested_time ? std::optional<DateTime>(attested_time->gen_time) : std::nullopt;
  check_time_of_signing(signature, certs, attested, lists, sig_uri);
  const DateTime reference_time = attested.value_or(validation_time);

  bool validated = false;
  bool path_built = false;
  bool anchored = false;
  bool leaf_acceptable = false;
  std::optional<Bytes> leaf;
  if (certs.empty()) {
    push_failure(lists, sc::kSigningCredentialInvalid, sig_uri,
                 chain_error.value_or("no integrity-protected signing certificate in signature"));
    push_failure(lists, sc::kClaimSignatureMismatch, sig_uri,
                 "claim signature could not be verified without an integrity-protected signing certificate");
  } else {
    leaf = Bytes(certs.front());
    bool leaf_valid;
    if (ctx.claim_signing_anchors.is_absent()) {
      leaf_valid = trust::certificate_valid_at(*leaf, reference_time);
      leaf_acceptable = trust::check_leaf_profile(*leaf);
    } else {
      path_built = true;
      std::vector<ByteVec> others(certs.begin() + 1, certs.end());
      auto path = trust::build_certificate_path(*leaf, others, ctx.claim_signing_anchors, trust::TrustRole::ClaimSigning,
                                                reference_time);
      anchored = path.anchored;
      leaf_acceptable = path.signer_acceptable;
      leaf_valid = path.within_validity && trust::certificate_valid_at(*leaf, reference_time);
    }
    auto verified = crypto::verify_cose_sign1(signature, *manifest.claim_cbor, *leaf);
    if (!leaf_acceptable)
      push_failure(lists, sc::kSigningCredentialInvalid, sig_uri,
                   "signing certificate is not a valid claim-signing credential");
    validated = verified.ok() && well_formed && (default_profile || leaf_valid);
    if (validated) push_success(lists, sc::kClaimSignatureValidated, sig_uri, "claim signature valid");
    if (!verified.ok()) {
      const auto& err = verified.error();
      if (err.kind == crypto::CryptoErrorKind::UnsupportedAlgorithm)
        push_failure(
            lists, sc::kAlgorithmUnsupported, sig_uri,
            "claim signature algorithm " + crypto::int128_to_string(err.alg) + " is not on the C2PA allowed list");
      else
        push_failure(lists, sc::kClaimSignatureMismatch, sig_uri,
                     "claim signature invalid: " + crypto::crypto_error_fmt(err));
    }
    if (leaf_valid)
      push_success(lists, sc::kClaimSignatureInsideValidity, sig_uri, "claim signature valid");
    else
      push_failure(lists, sc::kClaimSignatureOutsideValidity, sig_uri,
                   "signing certificate outside its validity window");
  }

  std::vector<IngredientDelta> ingredient_deltas;
  if (validated) {
    check_assertion_hashed_uris(claim, refs, is_v2, label, lists, cache);
    validate_ingredient(label, refs, claim, in.store, in.box_digests, cache, sig_uri, profile, lists);
    IngredientGraphResult graph = validate_ingredient_graph(label, in.store, in.box_digests, profile);
    for (auto& e : graph.lists.success) lists.success.push_back(std::move(e));
    for (auto& e : graph.lists.informational) lists.informational.push_back(std::move(e));
    for (auto& e : graph.lists.failure) lists.failure.push_back(std::move(e));
    ingredient_deltas = std::move(graph.ingredient_deltas);
    const std::vector<IngredientClaim> ingredient_claims = std::move(graph.ingredient_claims);

    const bool compound = in.format.is(formats::AssetKind::C2paStore);
    if (update) {
      validate_update_manifest_parent(manifest, in.store, in.box_digests, cache, in.asset, in.format, in.asset_state,
                                      in.fragments, profile, lists);
    } else {
      validate_hard_bindings(claim, refs, in.asset, in.format, in.asset_state, in.fragments, false, label, profile,
                             lists);
    }
    if (compound) validate_compound_content(refs, label, in.box_digests, lists);

    std::optional<ParentHardBinding> parent_binding;
    if (update) parent_binding = update_parent_hard_binding(manifest, in.store);

    if (only_cawg_failures(lists)) {
      auto summary = summarize_hard_binding_refs(refs, compound);
      IdentityHandOver hand;
      hand.manifest_label = label;
      hand.claim = &claim;
      hand.refs = &refs;
      hand.hard_binding = summary.hard_binding_count == 1 ? summary.first_hard_binding : nullptr;
      hand.parent_hard_binding = parent_binding ? &*parent_binding : nullptr;
      hand.ingredient_claims = &ingredient_claims;
      hand.evidence = &evidence;
      hand.timestamp_tokens = &timestamp_tokens;
      hand.reference_time = reference_time;
      hand.validation_time = validation_time;
      hand.claim_attested_time = attested;
      hand.context = &ctx;
      hand.online = online_inputs_from(ctx);
      hand.cawg_inputs = in.cawg_inputs;
      hand.lenient_encoding = default_profile && !ctx.cawg_strict_encoding;
      hand.needs = &needs;
      validate_cawg_identities(hand, lists);
    }
  }

  SignerRevocationInput rev;
  rev.claim_signature = signature;
  rev.evidence = &evidence;
  rev.chain = &certs;
  rev.attested_time = attested;
  rev.validation_time = validation_time;
  rev.claim_signing_anchors = ctx.claim_signing_anchors.anchors();
  rev.online = online_inputs_from(ctx);
  rev.default_profile = default_profile;
  rev.signature_uri = sig_uri;
  const bool revoked = check_signer_revocation(rev, lists, needs);

  TrustDecisionInput decision;
  decision.leaf = leaf;
  decision.path_built = path_built;
  decision.anchored = anchored;
  decision.leaf_acceptable = leaf_acceptable;
  decision.allowed_list = &ctx.allowed_signers;
  decision.reference_time = reference_time;
  decision.well_formed = well_formed;
  decision.default_profile = default_profile;
  decision.revoked = revoked;
  decision.signature_uri = sig_uri;
  decide_signer_trust(decision, lists);

  check_conformance_evidence(lists, program, sig_uri);

  ManifestValidationResult result = finish(certs, signature);
  insert_validation_results(result.manifest_report, ingredient_deltas);
  return result;
}

}  // namespace quillmar::validate
