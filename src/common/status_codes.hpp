// The catalogue of status codes: every code the system writes, by family.
// Pushes take a StatusCode, and only this file makes one, so a mistyped code
// does not compile; a duplicate value fails the static_assert below.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

class StatusCode {
 public:
  constexpr std::string_view text() const { return text_; }
  constexpr operator std::string_view() const { return text_; }

  friend constexpr bool operator==(StatusCode a, StatusCode b) { return a.text_ == b.text_; }
  friend bool operator==(const std::string& s, StatusCode c) { return std::string_view(s) == c.text_; }

 private:
  friend struct StatusCatalogue;
  constexpr explicit StatusCode(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// clang-format off
#define QM_STATUS_CODES(X) \
  /* Claim and claim signature */ \
  X(kClaimCborInvalid, "claim.cbor.invalid") \
  X(kClaimMalformed, "claim.malformed") \
  X(kClaimMissing, "claim.missing") \
  X(kClaimMultiple, "claim.multiple") \
  X(kClaimSignatureInsideValidity, "claimSignature.insideValidity") \
  X(kClaimSignatureMismatch, "claimSignature.mismatch") \
  X(kClaimSignatureMissing, "claimSignature.missing") \
  X(kClaimSignatureOutsideValidity, "claimSignature.outsideValidity") \
  X(kClaimSignatureValidated, "claimSignature.validated") \
  /* Signing credential and revocation */ \
  X(kAlgorithmUnsupported, "algorithm.unsupported") \
  X(kSigningCredentialInvalid, "signingCredential.invalid") \
  X(kSigningCredentialOcspInaccessible, "signingCredential.ocsp.inaccessible") \
  X(kSigningCredentialOcspNotRevoked, "signingCredential.ocsp.notRevoked") \
  X(kSigningCredentialOcspRevoked, "signingCredential.ocsp.revoked") \
  X(kSigningCredentialOcspSkipped, "signingCredential.ocsp.skipped") \
  X(kSigningCredentialOcspUnknown, "signingCredential.ocsp.unknown") \
  X(kSigningCredentialTrusted, "signingCredential.trusted") \
  X(kSigningCredentialUntrusted, "signingCredential.untrusted") \
  /* Time stamps and time of signing */ \
  X(kTimeOfSigningInsideValidity, "timeOfSigning.insideValidity") \
  X(kTimeOfSigningOutsideValidity, "timeOfSigning.outsideValidity") \
  X(kTimeStampCredentialInvalid, "timeStamp.credentialInvalid") \
  X(kTimeStampMalformed, "timeStamp.malformed") \
  X(kTimeStampMismatch, "timeStamp.mismatch") \
  X(kTimeStampOutsideValidity, "timeStamp.outsideValidity") \
  X(kTimeStampTrusted, "timeStamp.trusted") \
  X(kTimeStampUntrusted, "timeStamp.untrusted") \
  X(kTimeStampValidated, "timeStamp.validated") \
  /* Hard bindings */ \
  X(kAssertionBmffHashAdditionalExclusionsPresent, "assertion.bmffHash.additionalExclusionsPresent") \
  X(kAssertionBmffHashMalformed, "assertion.bmffHash.malformed") \
  X(kAssertionBmffHashMatch, "assertion.bmffHash.match") \
  X(kAssertionBmffHashMismatch, "assertion.bmffHash.mismatch") \
  X(kAssertionBoxesHashAdditionalExclusionsPresent, "assertion.boxesHash.additionalExclusionsPresent") \
  X(kAssertionBoxesHashMalformed, "assertion.boxesHash.malformed") \
  X(kAssertionBoxesHashMatch, "assertion.boxesHash.match") \
  X(kAssertionBoxesHashMismatch, "assertion.boxesHash.mismatch") \
  X(kAssertionBoxesHashUnknownBox, "assertion.boxesHash.unknownBox") \
  X(kAssertionCollectionHashIncorrectFileCount, "assertion.collectionHash.incorrectFileCount") \
  X(kAssertionCollectionHashInvalidURI, "assertion.collectionHash.invalidURI") \
  X(kAssertionCollectionHashMalformed, "assertion.collectionHash.malformed") \
  X(kAssertionCollectionHashMatch, "assertion.collectionHash.match") \
  X(kAssertionCollectionHashMismatch, "assertion.collectionHash.mismatch") \
  X(kAssertionDataHashAdditionalExclusionsPresent, "assertion.dataHash.additionalExclusionsPresent") \
  X(kAssertionDataHashMalformed, "assertion.dataHash.malformed") \
  X(kAssertionDataHashMatch, "assertion.dataHash.match") \
  X(kAssertionDataHashMismatch, "assertion.dataHash.mismatch") \
  X(kAssertionHardBindingRedacted, "assertion.hardBinding.redacted") \
  X(kAssertionMultiAssetHashMalformed, "assertion.multiAssetHash.malformed") \
  X(kAssertionMultiAssetHashMatch, "assertion.multiAssetHash.match") \
  X(kAssertionMultiAssetHashMismatch, "assertion.multiAssetHash.mismatch") \
  X(kAssertionMultiAssetHashMissingPart, "assertion.multiAssetHash.missingPart") \
  X(kAssertionMultipleHardBindings, "assertion.multipleHardBindings") \
  X(kClaimHardBindingsMissing, "claim.hardBindings.missing") \
  /* Assertions and hashed URIs */ \
  X(kAssertionAccessible, "assertion.accessible") \
  X(kAssertionActionIngredientMismatch, "assertion.action.ingredientMismatch") \
  X(kAssertionActionMalformed, "assertion.action.malformed") \
  X(kAssertionActionRedacted, "assertion.action.redacted") \
  X(kAssertionActionRedactionMismatch, "assertion.action.redactionMismatch") \
  X(kAssertionActionSoftBindingMissing, "assertion.action.softBindingMissing") \
  X(kAssertionAlternativeContentRepresentationHashMismatch, "assertion.alternativeContentRepresentation.hashMismatch") \
  X(kAssertionAlternativeContentRepresentationMalformed, "assertion.alternativeContentRepresentation.malformed") \
  X(kAssertionAlternativeContentRepresentationMatch, "assertion.alternativeContentRepresentation.match") \
  X(kAssertionCborInvalid, "assertion.cbor.invalid") \
  X(kAssertionCloudDataActions, "assertion.cloud-data.actions") \
  X(kAssertionCloudDataHardBinding, "assertion.cloud-data.hardBinding") \
  X(kAssertionCloudDataMalformed, "assertion.cloud-data.malformed") \
  X(kAssertionCompoundContentMalformed, "assertion.compoundContent.malformed") \
  X(kAssertionCompoundContentMatch, "assertion.compoundContent.match") \
  X(kAssertionCompoundContentMismatch, "assertion.compoundContent.mismatch") \
  X(kAssertionExternalReferenceCreated, "assertion.external-reference.created") \
  X(kAssertionExternalReferenceMalformed, "assertion.external-reference.malformed") \
  X(kAssertionHashedURIMatch, "assertion.hashedURI.match") \
  X(kAssertionHashedURIMismatch, "assertion.hashedURI.mismatch") \
  X(kAssertionInaccessible, "assertion.inaccessible") \
  X(kAssertionIngredientMalformed, "assertion.ingredient.malformed") \
  X(kAssertionJsonInvalid, "assertion.json.invalid") \
  X(kAssertionMissing, "assertion.missing") \
  X(kAssertionNotRedacted, "assertion.notRedacted") \
  X(kAssertionOutsideManifest, "assertion.outsideManifest") \
  X(kAssertionSelfRedacted, "assertion.selfRedacted") \
  X(kAssertionTimestampMalformed, "assertion.timestamp.malformed") \
  X(kAssertionUndeclared, "assertion.undeclared") \
  X(kHashedURIMismatch, "hashedURI.mismatch") \
  X(kHashedURIMissing, "hashedURI.missing") \
  /* Ingredients */ \
  X(kIngredientClaimSignatureMismatch, "ingredient.claimSignature.mismatch") \
  X(kIngredientClaimSignatureMissing, "ingredient.claimSignature.missing") \
  X(kIngredientClaimSignatureValidated, "ingredient.claimSignature.validated") \
  X(kIngredientManifestMismatch, "ingredient.manifest.mismatch") \
  X(kIngredientManifestMissing, "ingredient.manifest.missing") \
  X(kIngredientManifestValidated, "ingredient.manifest.validated") \
  X(kIngredientUnknownProvenance, "ingredient.unknownProvenance") \
  /* Manifests and the store */ \
  X(kGeneralError, "general.error") \
  X(kManifestCompressedInvalid, "manifest.compressed.invalid") \
  X(kManifestInaccessible, "manifest.inaccessible") \
  X(kManifestMultipleParents, "manifest.multipleParents") \
  X(kManifestStructuredTextEmptyReference, "manifest.structuredText.emptyReference") \
  X(kManifestStructuredTextMalformedReference, "manifest.structuredText.malformedReference") \
  X(kManifestStructuredTextMultipleReferences, "manifest.structuredText.multipleReferences") \
  X(kManifestStructuredTextNoManifest, "manifest.structuredText.noManifest") \
  X(kManifestStructuredTextNoResolutionPath, "manifest.structuredText.noResolutionPath") \
  X(kManifestTextCorruptedWrapper, "manifest.text.corruptedWrapper") \
  X(kManifestTextMultipleWrappers, "manifest.text.multipleWrappers") \
  X(kManifestUpdateInvalid, "manifest.update.invalid") \
  X(kManifestUpdateWrongParents, "manifest.update.wrongParents") \
  /* Live video */ \
  X(kLivevideoAssertionInvalid, "livevideo.assertion.invalid") \
  X(kLivevideoContinuityMethodInvalid, "livevideo.continuityMethod.invalid") \
  X(kLivevideoInitInvalid, "livevideo.init.invalid") \
  X(kLivevideoManifestInvalid, "livevideo.manifest.invalid") \
  X(kLivevideoSegmentInvalid, "livevideo.segment.invalid") \
  X(kLivevideoSessionkeyInvalid, "livevideo.sessionkey.invalid") \
  /* CAWG identity */ \
  X(kCawgIdentityAssertionDuplicate, "cawg.identity.assertion.duplicate") \
  X(kCawgIdentityAssertionMismatch, "cawg.identity.assertion.mismatch") \
  X(kCawgIdentityCborInvalid, "cawg.identity.cbor.invalid") \
  X(kCawgIdentityCredentialRevoked, "cawg.identity.credential_revoked") \
  X(kCawgIdentityHardBindingIncorrect, "cawg.identity.hard_binding_incorrect") \
  X(kCawgIdentityHardBindingMissing, "cawg.identity.hard_binding_missing") \
  X(kCawgIdentityNetworkTrafficBlocked, "cawg.identity.network_traffic_blocked") \
  X(kCawgIdentityPadInvalid, "cawg.identity.pad.invalid") \
  X(kCawgIdentitySigTypeUnknown, "cawg.identity.sig_type.unknown") \
  X(kCawgIdentityTrusted, "cawg.identity.trusted") \
  X(kCawgIdentityWellFormed, "cawg.identity.well-formed") \
  /* CAWG identity claims aggregation */ \
  X(kCawgIcaCredentialNotRevoked, "cawg.ica.credential.not_revoked") \
  X(kCawgIcaCredentialRevoked, "cawg.ica.credential.revoked") \
  X(kCawgIcaCredentialValid, "cawg.ica.credential_valid") \
  X(kCawgIcaDidUnavailable, "cawg.ica.did_unavailable") \
  X(kCawgIcaDidUnsupportedMethod, "cawg.ica.did_unsupported_method") \
  X(kCawgIcaInvalidAlg, "cawg.ica.invalid_alg") \
  X(kCawgIcaInvalidContentType, "cawg.ica.invalid_content_type") \
  X(kCawgIcaInvalidCoseSign1, "cawg.ica.invalid_cose_sign1") \
  X(kCawgIcaInvalidDidDocument, "cawg.ica.invalid_did_document") \
  X(kCawgIcaInvalidIssuer, "cawg.ica.invalid_issuer") \
  X(kCawgIcaInvalidVerifiableCredential, "cawg.ica.invalid_verifiable_credential") \
  X(kCawgIcaRevocationUnavailable, "cawg.ica.revocation.unavailable") \
  X(kCawgIcaRevocationUnsupported, "cawg.ica.revocation.unsupported") \
  X(kCawgIcaSignatureMismatch, "cawg.ica.signature_mismatch") \
  X(kCawgIcaSignerPayloadMismatch, "cawg.ica.signer_payload.mismatch") \
  X(kCawgIcaTimeStampInvalid, "cawg.ica.time_stamp.invalid") \
  X(kCawgIcaTimeStampValidated, "cawg.ica.time_stamp.validated") \
  X(kCawgIcaUntrustedIssuer, "cawg.ica.untrusted_issuer") \
  X(kCawgIcaValidFromInvalid, "cawg.ica.valid_from.invalid") \
  X(kCawgIcaValidFromMissing, "cawg.ica.valid_from.missing") \
  X(kCawgIcaValidUntilInvalid, "cawg.ica.valid_until.invalid") \
  X(kCawgIcaVerifiedIdentitiesInvalid, "cawg.ica.verified_identities.invalid") \
  X(kCawgIcaVerifiedIdentitiesMissing, "cawg.ica.verified_identities.missing") \
  /* CAWG X.509 identity */ \
  X(kCawgX509AlgorithmUnsupported, "cawg.x509.algorithm.unsupported") \
  X(kCawgX509CredentialTrusted, "cawg.x509.credential.trusted") \
  X(kCawgX509CredentialUntrusted, "cawg.x509.credential.untrusted") \
  X(kCawgX509OcspInaccessible, "cawg.x509.ocsp.inaccessible") \
  X(kCawgX509OcspNotRevoked, "cawg.x509.ocsp.not_revoked") \
  X(kCawgX509OcspSkipped, "cawg.x509.ocsp.skipped") \
  X(kCawgX509OcspUnknown, "cawg.x509.ocsp.unknown") \
  X(kCawgX509SignatureInsideValidity, "cawg.x509.signature.inside_validity") \
  X(kCawgX509SignatureMismatch, "cawg.x509.signature.mismatch") \
  X(kCawgX509SignatureOutsideValidity, "cawg.x509.signature.outside_validity") \
  X(kCawgX509SignatureValidated, "cawg.x509.signature.validated") \
  X(kCawgX509TimeOfSigningInsideValidity, "cawg.x509.time_of_signing.inside_validity") \
  X(kCawgX509TimeOfSigningOutsideValidity, "cawg.x509.time_of_signing.outside_validity") \
  X(kCawgX509TimeStampCredentialInvalid, "cawg.x509.time_stamp.credential_invalid") \
  X(kCawgX509TimeStampMalformed, "cawg.x509.time_stamp.malformed") \
  X(kCawgX509TimeStampMismatch, "cawg.x509.time_stamp.mismatch") \
  X(kCawgX509TimeStampOutsideValidity, "cawg.x509.time_stamp.outside_validity") \
  X(kCawgX509TimeStampTrusted, "cawg.x509.time_stamp.trusted") \
  X(kCawgX509TimeStampUntrusted, "cawg.x509.time_stamp.untrusted") \
  X(kCawgX509TimeStampValidated, "cawg.x509.time_stamp.validated") \
  /* The system's own */ \
  X(kQmAssertionBoxesHashOverlappingRestartSegments, "com.quillmar.assertion.boxesHash.overlappingRestartSegments") \
  X(kQmAssertionBoxesHashUnevaluated, "com.quillmar.assertion.boxesHash.unevaluated") \
  X(kQmAssertionCloudDataRedundantLocationField, "com.quillmar.assertion.cloudData.redundantLocationField") \
  X(kQmAssertionExternalReferenceNotRetrieved, "com.quillmar.assertion.externalReference.notRetrieved") \
  X(kQmBmffHashExclusionPlacementUnbound, "com.quillmar.bmffHash.exclusionPlacementUnbound") \
  X(kQmBmffHashFragmentsNotEvaluated, "com.quillmar.bmffHash.fragmentsNotEvaluated") \
  X(kQmCawgLegacyProfile, "com.quillmar.cawg.legacyProfile") \
  X(kQmCawgMetadataInvalid, "com.quillmar.cawg.metadata.invalid") \
  X(kQmCawgTrainingMiningEffectiveUse, "com.quillmar.cawg.trainingMining.effectiveUse") \
  X(kQmCawgTrainingMiningInvalid, "com.quillmar.cawg.trainingMining.invalid") \
  X(kQmClaimGeneratorInfoMissing, "com.quillmar.claim.generatorInfoMissing") \
  X(kQmClaimSpecVersionNotSemver, "com.quillmar.claim.specVersionNotSemver") \
  X(kQmConformanceOutOfScope, "com.quillmar.conformance.outOfScope") \
  X(kQmConformanceRevocationInformationMissing, "com.quillmar.conformance.revocationInformationMissing") \
  X(kQmConformanceSpecVersionNonConformant, "com.quillmar.conformance.specVersionNonConformant") \
  X(kQmConformanceTrustedTimeStampMissing, "com.quillmar.conformance.trustedTimeStampMissing") \
  X(kQmIngredientGraphLimitExceeded, "com.quillmar.ingredient.graphLimitExceeded") \
  X(kQmIngredientLegacyClaimHash, "com.quillmar.ingredient.legacyClaimHash") \
  X(kQmOcspConflictingRevokedResponse, "com.quillmar.ocsp.conflictingRevokedResponse") \
  X(kQmTimestampV1SignatureUnbound, "com.quillmar.timestamp.v1SignatureUnbound")
// clang-format on

struct StatusCatalogue {
#define QM_STATUS_CODE_MEMBER(name, text) static constexpr StatusCode name{text};
  QM_STATUS_CODES(QM_STATUS_CODE_MEMBER)
#undef QM_STATUS_CODE_MEMBER
};

namespace sc {
#define QM_STATUS_CODE_NAME(name, text) inline constexpr StatusCode name = StatusCatalogue::name;
QM_STATUS_CODES(QM_STATUS_CODE_NAME)
#undef QM_STATUS_CODE_NAME

#define QM_STATUS_CODE_TEXT(name, text) text,
inline constexpr std::array kAll = std::to_array<std::string_view>({QM_STATUS_CODES(QM_STATUS_CODE_TEXT)});
#undef QM_STATUS_CODE_TEXT

consteval bool all_distinct() {
  for (std::size_t i = 0; i < kAll.size(); ++i)
    for (std::size_t j = i + 1; j < kAll.size(); ++j)
      if (kAll[i] == kAll[j]) return false;
  return true;
}
static_assert(all_distinct(), "two catalogue entries share one status code");
}  // namespace sc

}  // namespace quillmar
