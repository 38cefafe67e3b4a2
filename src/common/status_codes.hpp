// The catalogue of status codes: every code the system writes, by family.
// Each row says all there is to know about a code: its name, its text, its
// kind (the list or lists it may be pushed to) and its verdict marks (the
// judgements under which a failure of it does not count, and whether it is a
// caveat). Only this file makes a code, and a push takes a code of a kind
// that allows its list, so a mistyped code or a code pushed to the wrong list
// does not compile; status_codes.cpp refuses two rows with one text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// The three lists of one manifest's findings.
enum class StatusList : std::uint8_t { Success, Informational, Failure };

// The list or lists a code may be pushed to. A code of the last kind is a
// failure or only a notice depending on the profile of the verification.
enum class StatusKind : std::uint8_t { Success, Informational, Failure, InformationalOrFailure };

// The rule that StatusCodeFor checks at compile time, so it must stay constexpr. For
// InformationalOrFailure it gives true for Informational and for Failure but false for Success, so
// kQmConformanceSpecVersionNonConformant converts to an InformationalCode or a FailureCode and
// never to a SuccessCode.
constexpr bool kind_allows(StatusKind kind, StatusList list) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. Without its own case a new kind would fall through to the final return
  // and be allowed on no list.
  switch (kind) {
    case StatusKind::Success: return list == StatusList::Success;
    case StatusKind::Informational: return list == StatusList::Informational;
    case StatusKind::Failure: return list == StatusList::Failure;
    // Stated as the one list that is refused, which leaves Informational and Failure. A further
    // StatusList value would be let in here without an edit, unlike in the other cases, which name
    // the list they accept.
    case StatusKind::InformationalOrFailure: return list != StatusList::Success;
  }
  // Reached only by a value that is none of the four enumerators, for instance one made by a cast;
  // such a kind is allowed on no list.
  return false;
}

// What the verdict makes of a code: the exemption columns in which a failure
// of it does not count (the default judgement, the strict one, the version
// verdict's), and whether it is reported among the caveats. Marks combine
// with `|`; a code without marks counts in every judgement.
enum class VerdictMarks : std::uint8_t {
  // Zero adds nothing when combined with another mark. It also means has_marks(m, Counts) is true
  // for whatever m is, since m & 0 equals 0, so a code without marks has to be recognised by
  // comparing its marks with Counts.
  Counts = 0,
  // Each single mark owns one bit, so that marks can be joined and tested apart. A row with
  // ExemptDefault | Caveat, such as kTimeStampUntrusted, holds 1 | 8 = 9.
  ExemptDefault = 1,
  // Separate from ExemptDefault because the two judgements differ: most rows that name
  // ExemptDefault by itself do not name this one. kAssertionInaccessible names both and holds 1 |
  // 2 = 3, so it still counts in the version verdict.
  ExemptStrict = 2,
  // Rows that name this bit directly pair it with ExemptDefault and Caveat, giving 1 | 4 | 8 = 13,
  // as kSigningCredentialOcspSkipped does. The strict bit is absent there, so the strict judgement
  // does not exempt them.
  ExemptVersion = 4,
  // Equals 1 | 2 | 4 = 7 and leaves Caveat out, so a row that wants both has to say so. Inside the
  // braces the enumerators still have the underlying integer type, which is why the built-in `|`
  // works before the operator below is declared. A new exemption column has to be added here too.
  ExemptAll = ExemptDefault | ExemptStrict | ExemptVersion,
  // Independent of the exemption bits: has_marks(ExemptAll, Caveat) is false, because 7 & 8 is 0.
  // In the catalogue each row with this mark also carries ExemptDefault, but nothing in the types
  // enforces that pairing.
  Caveat = 8,
};

// A scoped enum has no `|` of its own, and the catalogue rows need one to write their marks. It is
// constexpr because its result initialises constexpr codes.
constexpr VerdictMarks operator|(VerdictMarks a, VerdictMarks b) {
  // The operands are widened to int for the operation, so the result needs the cast back. All
  // marks together make 15, which fits the eight bits, and a sum without an enumerator of its own,
  // such as 9, is still a valid value because the underlying type is fixed.
  return static_cast<VerdictMarks>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
// True when `marks` holds every mark of `mark`.
constexpr bool has_marks(VerdictMarks marks, VerdictMarks mark) {
  // Compares with `mark` and not with zero, so that a combined mark must be present in full. For
  // marks 3 (default and strict) and ExemptAll, 3 & 7 gives 3, which is not 7, so the answer is
  // false; a test for non-zero would say true.
  return (static_cast<std::uint8_t>(marks) & static_cast<std::uint8_t>(mark)) == static_cast<std::uint8_t>(mark);
}

// Why a status entry does not count against the verdict: one reason for each
// exemption the verdict applies, written as the entry's "not_counted" word.
enum class NotCounted : std::uint8_t {
  // Only failures count.
  NotAFailure,
  // The profile in use exempts the code.
  NotInProfile,
  // A hashed-URI mismatch over external data, exempt in every profile.
  ExternalData,
  // Of an ingredient: what its signer recorded then, not what its manifest shows now.
  RecordedByIngredient,
  // Of an ingredient: its subject was redacted by right by the active manifest.
  Redacted,
  // Of an ingredient: a manifest the store does not hold by right.
  AbsentByRight,
  // Of an ingredient: follows from a bad claim signature its ingredient recorded.
  RecordedUnsigned,
};

// Indexed by the numeric value of NotCounted, so the words must stand in the order of its
// enumerators: RecordedByIngredient is 3 and element 3 is "recorded_by_ingredient". A new reason
// needs its word at the same position and a larger array size; reordering one list without the
// other would write wrong words with no compile error.
inline constexpr std::array<std::string_view, 7> kNotCountedWords = {
    "not_a_failure", "not_in_profile", "external_data", "recorded_by_ingredient",
    "redacted", "absent_by_right", "recorded_unsigned"};

// Turns a reason into its word by a table read. The view refers to a string literal, so it stays
// valid for the whole run and the caller has nothing to keep alive.
constexpr std::string_view not_counted_word(NotCounted why) {
  // A scoped enum does not convert to an index by itself; the cast gives the position of the
  // enumerator, counted from 0.
  const auto i = static_cast<std::size_t>(why);
  // The check keeps the read inside the table for any value the enum's eight bits can hold. An
  // enumerator added without a word would have the value 7, fail 7 < 7 and be written as
  // "not_in_profile", so a forgotten word shows up as a wrong reason and not as a crash.
  return i < kNotCountedWords.size() ? kNotCountedWords[i] : std::string_view("not_in_profile");
}

// Declared ahead of StatusCode, which names it as a friend; its definition has to wait until
// StatusCode, its base class, is complete.
template <StatusKind K>
class KindedStatusCode;

// One row of the catalogue.
class StatusCode {
 public:
  // The view refers to the string literal of the catalogue row and not to storage in this object,
  // so it stays valid after the StatusCode it came from is gone.
  constexpr std::string_view text() const { return text_; }
  // The kind as a run-time value, for codes whose static type no longer carries it, such as an
  // element of kAll or a result of lookup(). Conversion to a StatusCodeFor does not consult it;
  // that check uses the template argument alone.
  constexpr StatusKind kind() const { return kind_; }
  // The marks as one combined value. Ask for a single mark with has_marks and not with ==: for
  // kTimeStampUntrusted the value is 9, which differs from ExemptDefault although that mark is
  // set.
  constexpr VerdictMarks marks() const { return marks_; }
  // Implicit, so that a code can be given wherever a string_view is expected. Kind and marks are
  // lost on the way, and the way back from a text is lookup(), which yields a plain StatusCode.
  constexpr operator std::string_view() const { return text_; }

  // The text alone identifies a code: status_codes.cpp admits no two rows with one text, so equal
  // texts mean equal kinds and marks as well. Taking the base type lets codes of different kinds
  // be compared, and a constant such as kClaimMissing with a code that lookup() found.
  friend constexpr bool operator==(StatusCode a, StatusCode b) { return a.text_ == b.text_; }
  // Compares a stored string with a code without building a second std::string. The standard
  // library's own comparisons are templates that do not deduce through the conversion operator, so
  // this pair of types needs its own overload. C++20 also applies it with the operands swapped, so
  // `code == s` works too.
  friend bool operator==(const std::string& s, StatusCode c) { return std::string_view(s) == c.text_; }

 private:
  // Befriends the template for every kind, because each instantiation has to reach the private
  // constructor below.
  template <StatusKind>
  friend class KindedStatusCode;
  // Private, so a code cannot be made from an arbitrary text: StatusCatalogue calls the
  // constructor of KindedStatusCode, and that one calls this. Copying stays public, which is how
  // lookup() can return a row by value. The text is not copied, so it must outlive each copy of
  // the code; the rows meet this by passing string literals.
  constexpr StatusCode(std::string_view text, StatusKind kind, VerdictMarks marks)
      : text_(text), kind_(kind), marks_(marks) {}
  // Does not own its characters. It is also the key by which status_codes.cpp sorts and searches
  // the catalogue, so two rows may not share it.
  std::string_view text_;
  // Repeats the template argument of KindedStatusCode as data, because converting a constant to
  // StatusCode, as kAll does for each row, drops the derived type and with it the static kind.
  StatusKind kind_;
  // Takes no part in equality. It holds a combination of bits, so it need not match a single
  // enumerator.
  VerdictMarks marks_;
};

// A catalogue code whose kind is part of its type: every `sc::` constant is one.
template <StatusKind K>
class KindedStatusCode : public StatusCode {
 private:
  // Only StatusCatalogue is let in to the constructor below, so adding a code means adding a row
  // to QM_STATUS_CODES. A row reaches the struct members, the `sc::` constants and kAll together.
  friend struct StatusCatalogue;
  // Hands K to the base, so the kind in the type and the kind stored in the object cannot
  // disagree. The class adds no data of its own; a copy into a plain StatusCode therefore keeps
  // the text, kind and marks and loses only the static type.
  constexpr KindedStatusCode(std::string_view text, VerdictMarks marks) : StatusCode(text, K, marks) {}
};

// A code that may be pushed to list L: made only from a catalogue code whose
// kind allows L. Code that hands a code on to a push keeps it in this type.
template <StatusList L>
class StatusCodeFor : public StatusCode {
 public:
  // K is deduced from the argument, so a plain StatusCode, such as a result of lookup(), is not
  // accepted: there is no KindedStatusCode to deduce from. The constraint then removes the
  // constructor when K does not allow L: kClaimMissing, a Failure, converts to FailureCode but not
  // to SuccessCode. It is not explicit, so a constant can be passed directly to a FailureCode
  // parameter. The stored kind is unchanged, so kind() can still say InformationalOrFailure while
  // L names the chosen list.
  template <StatusKind K>
    requires(kind_allows(K, L))
  constexpr StatusCodeFor(KindedStatusCode<K> code) : StatusCode(code) {}
};

using SuccessCode = StatusCodeFor<StatusList::Success>;
using InformationalCode = StatusCodeFor<StatusList::Informational>;
using FailureCode = StatusCodeFor<StatusList::Failure>;

// Row: X(name, text, kind, verdict marks).
// clang-format off
#define QM_STATUS_CODES(X) \
  /* Claim and claim signature */ \
  X(kClaimCborInvalid, "claim.cbor.invalid", Failure, Counts) \
  X(kClaimMalformed, "claim.malformed", Failure, Counts) \
  X(kClaimMissing, "claim.missing", Failure, Counts) \
  X(kClaimMultiple, "claim.multiple", Failure, Counts) \
  X(kClaimSignatureInsideValidity, "claimSignature.insideValidity", Success, Counts) \
  X(kClaimSignatureMismatch, "claimSignature.mismatch", Failure, Counts) \
  X(kClaimSignatureMissing, "claimSignature.missing", Failure, Counts) \
  X(kClaimSignatureOutsideValidity, "claimSignature.outsideValidity", Failure, ExemptDefault | Caveat) \
  X(kClaimSignatureValidated, "claimSignature.validated", Success, Counts) \
  /* Signing credential and revocation */ \
  X(kAlgorithmUnsupported, "algorithm.unsupported", Failure, Counts) \
  X(kSigningCredentialInvalid, "signingCredential.invalid", Failure, Counts) \
  X(kSigningCredentialOcspInaccessible, "signingCredential.ocsp.inaccessible", Informational, Counts) \
  X(kSigningCredentialOcspNotRevoked, "signingCredential.ocsp.notRevoked", Success, Counts) \
  X(kSigningCredentialOcspRevoked, "signingCredential.ocsp.revoked", Failure, Counts) \
  X(kSigningCredentialOcspSkipped, "signingCredential.ocsp.skipped", Informational, ExemptDefault | ExemptVersion | Caveat) \
  X(kSigningCredentialOcspUnknown, "signingCredential.ocsp.unknown", Informational, Counts) \
  X(kSigningCredentialTrusted, "signingCredential.trusted", Success, Counts) \
  X(kSigningCredentialUntrusted, "signingCredential.untrusted", Failure, ExemptAll) \
  /* Time stamps and time of signing */ \
  X(kTimeOfSigningInsideValidity, "timeOfSigning.insideValidity", Informational, Counts) \
  X(kTimeOfSigningOutsideValidity, "timeOfSigning.outsideValidity", Informational, Counts) \
  X(kTimeStampCredentialInvalid, "timeStamp.credentialInvalid", Informational, Counts) \
  X(kTimeStampMalformed, "timeStamp.malformed", Informational, Counts) \
  X(kTimeStampMismatch, "timeStamp.mismatch", Informational, Counts) \
  X(kTimeStampOutsideValidity, "timeStamp.outsideValidity", Informational, ExemptDefault | Caveat) \
  X(kTimeStampTrusted, "timeStamp.trusted", Success, Counts) \
  X(kTimeStampUntrusted, "timeStamp.untrusted", Informational, ExemptDefault | Caveat) \
  X(kTimeStampValidated, "timeStamp.validated", Success, Counts) \
  /* Hard bindings */ \
  X(kAssertionBmffHashAdditionalExclusionsPresent, "assertion.bmffHash.additionalExclusionsPresent", Informational, Counts) \
  X(kAssertionBmffHashMalformed, "assertion.bmffHash.malformed", Failure, Counts) \
  X(kAssertionBmffHashMatch, "assertion.bmffHash.match", Success, Counts) \
  X(kAssertionBmffHashMismatch, "assertion.bmffHash.mismatch", Failure, Counts) \
  X(kAssertionBoxesHashAdditionalExclusionsPresent, "assertion.boxesHash.additionalExclusionsPresent", Informational, Counts) \
  X(kAssertionBoxesHashMalformed, "assertion.boxesHash.malformed", Failure, Counts) \
  X(kAssertionBoxesHashMatch, "assertion.boxesHash.match", Success, Counts) \
  X(kAssertionBoxesHashMismatch, "assertion.boxesHash.mismatch", Failure, Counts) \
  X(kAssertionBoxesHashUnknownBox, "assertion.boxesHash.unknownBox", Failure, Counts) \
  X(kAssertionCollectionHashIncorrectFileCount, "assertion.collectionHash.incorrectFileCount", Failure, Counts) \
  X(kAssertionCollectionHashInvalidURI, "assertion.collectionHash.invalidURI", Failure, Counts) \
  X(kAssertionCollectionHashMalformed, "assertion.collectionHash.malformed", Failure, Counts) \
  X(kAssertionCollectionHashMatch, "assertion.collectionHash.match", Success, Counts) \
  X(kAssertionCollectionHashMismatch, "assertion.collectionHash.mismatch", Failure, Counts) \
  X(kAssertionDataHashAdditionalExclusionsPresent, "assertion.dataHash.additionalExclusionsPresent", Informational, Counts) \
  X(kAssertionDataHashMalformed, "assertion.dataHash.malformed", Failure, Counts) \
  X(kAssertionDataHashMatch, "assertion.dataHash.match", Success, Counts) \
  X(kAssertionDataHashMismatch, "assertion.dataHash.mismatch", Failure, Counts) \
  X(kAssertionHardBindingRedacted, "assertion.hardBinding.redacted", Failure, Counts) \
  X(kAssertionMultiAssetHashMalformed, "assertion.multiAssetHash.malformed", Failure, Counts) \
  X(kAssertionMultiAssetHashMatch, "assertion.multiAssetHash.match", Success, Counts) \
  X(kAssertionMultiAssetHashMismatch, "assertion.multiAssetHash.mismatch", Failure, Counts) \
  X(kAssertionMultiAssetHashMissingPart, "assertion.multiAssetHash.missingPart", Failure, Counts) \
  X(kAssertionMultipleHardBindings, "assertion.multipleHardBindings", Failure, Counts) \
  X(kClaimHardBindingsMissing, "claim.hardBindings.missing", Failure, Counts) \
  /* Assertions and hashed URIs */ \
  X(kAssertionAccessible, "assertion.accessible", Success, Counts) \
  X(kAssertionActionIngredientMismatch, "assertion.action.ingredientMismatch", Failure, Counts) \
  X(kAssertionActionMalformed, "assertion.action.malformed", Failure, Counts) \
  X(kAssertionActionRedacted, "assertion.action.redacted", Failure, Counts) \
  X(kAssertionActionRedactionMismatch, "assertion.action.redactionMismatch", Failure, Counts) \
  X(kAssertionActionSoftBindingMissing, "assertion.action.softBindingMissing", Failure, Counts) \
  X(kAssertionAlternativeContentRepresentationHashMismatch, "assertion.alternativeContentRepresentation.hashMismatch", Failure, Counts) \
  X(kAssertionAlternativeContentRepresentationMalformed, "assertion.alternativeContentRepresentation.malformed", Failure, Counts) \
  X(kAssertionAlternativeContentRepresentationMatch, "assertion.alternativeContentRepresentation.match", Success, Counts) \
  X(kAssertionCborInvalid, "assertion.cbor.invalid", Failure, Counts) \
  X(kAssertionCloudDataActions, "assertion.cloud-data.actions", Failure, Counts) \
  X(kAssertionCloudDataHardBinding, "assertion.cloud-data.hardBinding", Failure, Counts) \
  X(kAssertionCloudDataMalformed, "assertion.cloud-data.malformed", Failure, Counts) \
  X(kAssertionCompoundContentMalformed, "assertion.compoundContent.malformed", Failure, Counts) \
  X(kAssertionCompoundContentMatch, "assertion.compoundContent.match", Success, Counts) \
  X(kAssertionCompoundContentMismatch, "assertion.compoundContent.mismatch", Failure, Counts) \
  X(kAssertionExternalReferenceCreated, "assertion.external-reference.created", Failure, Counts) \
  X(kAssertionExternalReferenceMalformed, "assertion.external-reference.malformed", Failure, Counts) \
  X(kAssertionHashedURIMatch, "assertion.hashedURI.match", Success, Counts) \
  X(kAssertionHashedURIMismatch, "assertion.hashedURI.mismatch", Failure, Counts) \
  X(kAssertionInaccessible, "assertion.inaccessible", Failure, ExemptDefault | ExemptStrict) \
  X(kAssertionIngredientMalformed, "assertion.ingredient.malformed", Failure, Counts) \
  X(kAssertionJsonInvalid, "assertion.json.invalid", Failure, Counts) \
  X(kAssertionMissing, "assertion.missing", Failure, Counts) \
  X(kAssertionNotRedacted, "assertion.notRedacted", Failure, Counts) \
  X(kAssertionOutsideManifest, "assertion.outsideManifest", Failure, Counts) \
  X(kAssertionSelfRedacted, "assertion.selfRedacted", Failure, Counts) \
  X(kAssertionTimestampMalformed, "assertion.timestamp.malformed", Failure, Counts) \
  X(kAssertionUndeclared, "assertion.undeclared", Failure, Counts) \
  X(kHashedURIMismatch, "hashedURI.mismatch", Failure, Counts) \
  X(kHashedURIMissing, "hashedURI.missing", Failure, Counts) \
  /* Ingredients */ \
  X(kIngredientClaimSignatureMismatch, "ingredient.claimSignature.mismatch", Failure, Counts) \
  X(kIngredientClaimSignatureMissing, "ingredient.claimSignature.missing", Failure, Counts) \
  X(kIngredientClaimSignatureValidated, "ingredient.claimSignature.validated", Success, Counts) \
  X(kIngredientManifestMismatch, "ingredient.manifest.mismatch", Failure, Counts) \
  X(kIngredientManifestMissing, "ingredient.manifest.missing", Failure, Counts) \
  X(kIngredientManifestValidated, "ingredient.manifest.validated", Success, Counts) \
  X(kIngredientUnknownProvenance, "ingredient.unknownProvenance", Informational, Counts) \
  /* Manifests and the store */ \
  X(kGeneralError, "general.error", Failure, Counts) \
  X(kManifestCompressedInvalid, "manifest.compressed.invalid", Failure, Counts) \
  X(kManifestInaccessible, "manifest.inaccessible", Failure, Counts) \
  X(kManifestMultipleParents, "manifest.multipleParents", Failure, Counts) \
  X(kManifestStructuredTextEmptyReference, "manifest.structuredText.emptyReference", Failure, Counts) \
  X(kManifestStructuredTextMalformedReference, "manifest.structuredText.malformedReference", Failure, Counts) \
  X(kManifestStructuredTextMultipleReferences, "manifest.structuredText.multipleReferences", Failure, Counts) \
  X(kManifestStructuredTextNoManifest, "manifest.structuredText.noManifest", Failure, Counts) \
  X(kManifestStructuredTextNoResolutionPath, "manifest.structuredText.noResolutionPath", Failure, Counts) \
  X(kManifestTextCorruptedWrapper, "manifest.text.corruptedWrapper", Failure, Counts) \
  X(kManifestTextMultipleWrappers, "manifest.text.multipleWrappers", Failure, Counts) \
  X(kManifestUpdateInvalid, "manifest.update.invalid", Failure, Counts) \
  X(kManifestUpdateWrongParents, "manifest.update.wrongParents", Failure, Counts) \
  /* Live video */ \
  X(kLivevideoAssertionInvalid, "livevideo.assertion.invalid", Failure, Counts) \
  X(kLivevideoContinuityMethodInvalid, "livevideo.continuityMethod.invalid", Failure, Counts) \
  X(kLivevideoInitInvalid, "livevideo.init.invalid", Failure, Counts) \
  X(kLivevideoManifestInvalid, "livevideo.manifest.invalid", Failure, Counts) \
  X(kLivevideoSegmentInvalid, "livevideo.segment.invalid", Failure, Counts) \
  X(kLivevideoSessionkeyInvalid, "livevideo.sessionkey.invalid", Failure, Counts) \
  /* CAWG identity */ \
  X(kCawgIdentityAssertionDuplicate, "cawg.identity.assertion.duplicate", Failure, ExemptAll) \
  X(kCawgIdentityAssertionMismatch, "cawg.identity.assertion.mismatch", Failure, ExemptAll) \
  X(kCawgIdentityCborInvalid, "cawg.identity.cbor.invalid", Failure, ExemptAll) \
  X(kCawgIdentityCredentialRevoked, "cawg.identity.credential_revoked", Failure, ExemptAll) \
  X(kCawgIdentityHardBindingIncorrect, "cawg.identity.hard_binding_incorrect", Failure, ExemptAll) \
  X(kCawgIdentityHardBindingMissing, "cawg.identity.hard_binding_missing", Failure, ExemptAll) \
  X(kCawgIdentityNetworkTrafficBlocked, "cawg.identity.network_traffic_blocked", Failure, ExemptAll) \
  X(kCawgIdentityPadInvalid, "cawg.identity.pad.invalid", Failure, ExemptAll) \
  X(kCawgIdentitySigTypeUnknown, "cawg.identity.sig_type.unknown", Failure, ExemptAll) \
  X(kCawgIdentityTrusted, "cawg.identity.trusted", Success, ExemptAll) \
  X(kCawgIdentityWellFormed, "cawg.identity.well-formed", Success, ExemptAll) \
  /* CAWG identity claims aggregation */ \
  X(kCawgIcaCredentialNotRevoked, "cawg.ica.credential.not_revoked", Success, ExemptAll) \
  X(kCawgIcaCredentialRevoked, "cawg.ica.credential.revoked", Failure, ExemptAll) \
  X(kCawgIcaCredentialValid, "cawg.ica.credential_valid", Success, ExemptAll) \
  X(kCawgIcaDidUnavailable, "cawg.ica.did_unavailable", Failure, ExemptAll) \
  X(kCawgIcaDidUnsupportedMethod, "cawg.ica.did_unsupported_method", Failure, ExemptAll) \
  X(kCawgIcaInvalidAlg, "cawg.ica.invalid_alg", Failure, ExemptAll) \
  X(kCawgIcaInvalidContentType, "cawg.ica.invalid_content_type", Failure, ExemptAll) \
  X(kCawgIcaInvalidCoseSign1, "cawg.ica.invalid_cose_sign1", Failure, ExemptAll) \
  X(kCawgIcaInvalidDidDocument, "cawg.ica.invalid_did_document", Failure, ExemptAll) \
  X(kCawgIcaInvalidIssuer, "cawg.ica.invalid_issuer", Failure, ExemptAll) \
  X(kCawgIcaInvalidVerifiableCredential, "cawg.ica.invalid_verifiable_credential", Failure, ExemptAll) \
  X(kCawgIcaRevocationUnavailable, "cawg.ica.revocation.unavailable", Failure, ExemptAll) \
  X(kCawgIcaRevocationUnsupported, "cawg.ica.revocation.unsupported", Failure, ExemptAll) \
  X(kCawgIcaSignatureMismatch, "cawg.ica.signature_mismatch", Failure, ExemptAll) \
  X(kCawgIcaSignerPayloadMismatch, "cawg.ica.signer_payload.mismatch", Failure, ExemptAll) \
  X(kCawgIcaTimeStampInvalid, "cawg.ica.time_stamp.invalid", Failure, ExemptAll) \
  X(kCawgIcaTimeStampValidated, "cawg.ica.time_stamp.validated", Success, ExemptAll) \
  X(kCawgIcaUntrustedIssuer, "cawg.ica.untrusted_issuer", Failure, ExemptAll) \
  X(kCawgIcaValidFromInvalid, "cawg.ica.valid_from.invalid", Failure, ExemptAll) \
  X(kCawgIcaValidFromMissing, "cawg.ica.valid_from.missing", Failure, ExemptAll) \
  X(kCawgIcaValidUntilInvalid, "cawg.ica.valid_until.invalid", Failure, ExemptAll) \
  X(kCawgIcaVerifiedIdentitiesInvalid, "cawg.ica.verified_identities.invalid", Failure, ExemptAll) \
  X(kCawgIcaVerifiedIdentitiesMissing, "cawg.ica.verified_identities.missing", Failure, ExemptAll) \
  /* CAWG X.509 identity */ \
  X(kCawgX509AlgorithmUnsupported, "cawg.x509.algorithm.unsupported", Failure, ExemptAll) \
  X(kCawgX509CredentialTrusted, "cawg.x509.credential.trusted", Success, ExemptAll) \
  X(kCawgX509CredentialUntrusted, "cawg.x509.credential.untrusted", Failure, ExemptAll) \
  X(kCawgX509OcspInaccessible, "cawg.x509.ocsp.inaccessible", Informational, ExemptAll) \
  X(kCawgX509OcspNotRevoked, "cawg.x509.ocsp.not_revoked", Success, ExemptAll) \
  X(kCawgX509OcspSkipped, "cawg.x509.ocsp.skipped", Informational, ExemptAll) \
  X(kCawgX509OcspUnknown, "cawg.x509.ocsp.unknown", Informational, ExemptAll) \
  X(kCawgX509SignatureInsideValidity, "cawg.x509.signature.inside_validity", Success, ExemptAll) \
  X(kCawgX509SignatureMismatch, "cawg.x509.signature.mismatch", Failure, ExemptAll) \
  X(kCawgX509SignatureOutsideValidity, "cawg.x509.signature.outside_validity", Failure, ExemptAll) \
  X(kCawgX509SignatureValidated, "cawg.x509.signature.validated", Success, ExemptAll) \
  X(kCawgX509TimeOfSigningInsideValidity, "cawg.x509.time_of_signing.inside_validity", Informational, ExemptAll) \
  X(kCawgX509TimeOfSigningOutsideValidity, "cawg.x509.time_of_signing.outside_validity", Informational, ExemptAll) \
  X(kCawgX509TimeStampCredentialInvalid, "cawg.x509.time_stamp.credential_invalid", Informational, ExemptAll) \
  X(kCawgX509TimeStampMalformed, "cawg.x509.time_stamp.malformed", Informational, ExemptAll) \
  X(kCawgX509TimeStampMismatch, "cawg.x509.time_stamp.mismatch", Informational, ExemptAll) \
  X(kCawgX509TimeStampOutsideValidity, "cawg.x509.time_stamp.outside_validity", Informational, ExemptAll) \
  X(kCawgX509TimeStampTrusted, "cawg.x509.time_stamp.trusted", Success, ExemptAll) \
  X(kCawgX509TimeStampUntrusted, "cawg.x509.time_stamp.untrusted", Informational, ExemptAll) \
  X(kCawgX509TimeStampValidated, "cawg.x509.time_stamp.validated", Success, ExemptAll) \
  /* The system's own */ \
  X(kQmAssertionBoxesHashOverlappingRestartSegments, "com.quillmar.assertion.boxesHash.overlappingRestartSegments", Informational, Counts) \
  X(kQmAssertionBoxesHashUnevaluated, "com.quillmar.assertion.boxesHash.unevaluated", Failure, Counts) \
  X(kQmAssertionCloudDataRedundantLocationField, "com.quillmar.assertion.cloudData.redundantLocationField", Informational, Counts) \
  X(kQmAssertionExternalReferenceNotRetrieved, "com.quillmar.assertion.externalReference.notRetrieved", Informational, Counts) \
  X(kQmBmffHashExclusionPlacementUnbound, "com.quillmar.bmffHash.exclusionPlacementUnbound", Informational, Counts) \
  X(kQmBmffHashFragmentsNotEvaluated, "com.quillmar.bmffHash.fragmentsNotEvaluated", Informational, Counts) \
  X(kQmBmffHashFragmentsPartial, "com.quillmar.bmffHash.fragmentsPartial", Informational, Counts) \
  X(kQmCawgLegacyProfile, "com.quillmar.cawg.legacyProfile", Informational, ExemptAll) \
  X(kQmCawgMetadataInvalid, "com.quillmar.cawg.metadata.invalid", Failure, ExemptAll) \
  X(kQmCawgTrainingMiningEffectiveUse, "com.quillmar.cawg.trainingMining.effectiveUse", Informational, ExemptAll) \
  X(kQmCawgTrainingMiningInvalid, "com.quillmar.cawg.trainingMining.invalid", Failure, ExemptAll) \
  X(kQmClaimGeneratorInfoMissing, "com.quillmar.claim.generatorInfoMissing", Informational, Counts) \
  X(kQmClaimSpecVersionNotSemver, "com.quillmar.claim.specVersionNotSemver", Informational, Counts) \
  X(kQmConformanceOutOfScope, "com.quillmar.conformance.outOfScope", Informational, ExemptDefault | Caveat) \
  X(kQmConformanceRevocationInformationMissing, "com.quillmar.conformance.revocationInformationMissing", Failure, ExemptDefault | ExemptVersion | Caveat) \
  X(kQmConformanceSpecVersionNonConformant, "com.quillmar.conformance.specVersionNonConformant", InformationalOrFailure, ExemptDefault | ExemptVersion | Caveat) \
  X(kQmConformanceTrustedTimeStampMissing, "com.quillmar.conformance.trustedTimeStampMissing", Failure, ExemptDefault | ExemptVersion | Caveat) \
  X(kQmHardBindingNotChecked, "com.quillmar.hardBinding.notChecked", Informational, Counts) \
  X(kQmIngredientGraphLimitExceeded, "com.quillmar.ingredient.graphLimitExceeded", Informational, Counts) \
  X(kQmIngredientLegacyClaimHash, "com.quillmar.ingredient.legacyClaimHash", Informational, Counts) \
  X(kQmManifestMultipleStores, "com.quillmar.manifest.multipleStores", Failure, Counts) \
  X(kQmOcspConflictingRevokedResponse, "com.quillmar.ocsp.conflictingRevokedResponse", Informational, Counts) \
  X(kQmTimestampV1SignatureUnbound, "com.quillmar.timestamp.v1SignatureUnbound", Informational, Counts) \
  X(kQmTimestampAfterValidationTime, "com.quillmar.timestamp.afterValidationTime", Informational, Counts) \
  /* What does not fit a signer's conforming-product record: never counted against the asset */ \
  X(kQmProductRecordUnknown, "com.quillmar.product.recordUnknown", Informational, ExemptAll) \
  X(kQmProductRecordIdUnreadable, "com.quillmar.product.recordIdUnreadable", Informational, ExemptAll) \
  X(kQmProductNotGenerator, "com.quillmar.product.notGenerator", Informational, ExemptAll) \
  X(kQmProductDnMismatch, "com.quillmar.product.dnMismatch", Informational, ExemptAll) \
  X(kQmProductStatusRevoked, "com.quillmar.product.status.revoked", Informational, ExemptAll) \
  X(kQmProductStatusRevokedEol, "com.quillmar.product.status.revokedEol", Informational, ExemptAll) \
  X(kQmProductStatusRevokedVulnerability, "com.quillmar.product.status.revokedVulnerability", Informational, ExemptAll) \
  X(kQmProductStatusUnknown, "com.quillmar.product.status.unknown", Informational, ExemptAll) \
  X(kQmProductAssuranceMissing, "com.quillmar.product.assurance.missing", Informational, ExemptAll) \
  X(kQmProductAssuranceUnknown, "com.quillmar.product.assurance.unknown", Informational, ExemptAll) \
  X(kQmProductAssuranceAboveMaximum, "com.quillmar.product.assurance.aboveMaximum", Informational, ExemptAll) \
  X(kQmProductSignalDisallowed, "com.quillmar.product.signal.disallowed", Informational, ExemptAll) \
  X(kQmProductSignalNotEvaluated, "com.quillmar.product.signal.notEvaluated", Informational, ExemptAll) \
  X(kQmProductSpecVersionMissing, "com.quillmar.product.specVersion.missing", Informational, ExemptAll) \
  X(kQmProductSpecVersionNotListed, "com.quillmar.product.specVersion.notListed", Informational, ExemptAll) \
  X(kQmProductContainerNotListed, "com.quillmar.product.container.notListed", Informational, ExemptAll) \
  X(kQmProductVersionBelowMinimum, "com.quillmar.product.version.belowMinimum", Informational, ExemptAll) \
  X(kQmProductVersionMissing, "com.quillmar.product.version.missing", Informational, ExemptAll) \
  X(kQmProductVersionNotComparable, "com.quillmar.product.version.notComparable", Informational, ExemptAll)
// clang-format on

struct StatusCatalogue {
  using enum StatusKind;
  using enum VerdictMarks;
// The row for kClaimMissing becomes `static constexpr KindedStatusCode<Failure>
// kClaimMissing{"claim.missing", Counts};`. The bare words resolve through the two using-enum
// declarations above, so StatusKind and VerdictMarks may not share an enumerator name. Marks
// joined with `|` contain no comma and so pass as one macro argument.
#define QM_STATUS_CODE_MEMBER(name, text, kind, marks) static constexpr KindedStatusCode<kind> name{text, marks};
  // Expanded inside the struct because its members are the ones with access to the private
  // constructor. Two rows with the same name would declare one member twice and fail to compile;
  // equal texts under different names pass here and are caught in status_codes.cpp.
  QM_STATUS_CODES(QM_STATUS_CODE_MEMBER)
#undef QM_STATUS_CODE_MEMBER
};

namespace sc {
// `auto` keeps the full KindedStatusCode type, and StatusCodeFor depends on that; declaring the
// constant as StatusCode would make it unusable for a push. The value is a copy of the struct
// member, which needs no access to the private constructor. `inline` lets each source file that
// includes this header share one object.
#define QM_STATUS_CODE_NAME(name, text, kind, marks) inline constexpr auto name = StatusCatalogue::name;
// Expands the same rows a second time, now for their names alone, so the constants cannot drift
// from the struct members. They share this namespace with kAll and lookup, so a row may not take
// either name.
QM_STATUS_CODES(QM_STATUS_CODE_NAME)
#undef QM_STATUS_CODE_NAME

// Every code, in catalogue order.
#define QM_STATUS_CODE_ROW(name, text, kind, marks) StatusCatalogue::name,
inline constexpr std::array kAll = std::to_array<StatusCode>({QM_STATUS_CODES(QM_STATUS_CODE_ROW)});
#undef QM_STATUS_CODE_ROW

// The code whose text this is; none for a text outside the catalogue, such
// as a code an ingredient's generator recorded.
std::optional<StatusCode> lookup(std::string_view text);
}  // namespace sc

}  // namespace quillmar
