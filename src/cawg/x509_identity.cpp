/*
 * Runs the X.509 route of one identity assertion and appends each finding to the status lists.
 * validate_x509_identity verifies the COSE signature over the re-encoded payload, then settles the
 * attested time, asks the revocation hooks, evaluates trust and checks the chain's validity
 * window. The time comes early because revocation, trust and validity are all judged against it.
 * Most failures return at once, so later statuses appear only when the earlier steps let the check
 * go on, and a run that reaches the end closes with either a trusted or a well-formed status.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "cawg/x509_trust.hpp"
#include "common/civil.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "trust/cert.hpp"
#include "trust/path.hpp"
#include "trust/timestamp.hpp"

namespace quillmar::cawg {
namespace {

constexpr std::string_view kCaRevokedText = "online OCSP response reports a CA certificate in the identity chain revoked";
constexpr std::string_view kRevokedText = "verified OCSP evidence reports the identity signing certificate revoked";

// Why a token was refused. It is held back until both token sources have been tried, so a later
// token that validates leaves no failure status behind.
struct TsFailure {
  trust::TimeStampFailure category = trust::TimeStampFailure::Malformed;
  std::string text;
};

// One successful check_timestamp_token call stands for both findings, so the two statuses are
// pushed as a pair.
void time_stamp_validated_statuses(StatusLists& lists, const std::string& label) {
  push_success(lists, sc::kCawgX509TimeStampValidated, label,
               "the RFC 3161 token's signature and message imprint validated against the identity signature");
  push_success(lists, sc::kCawgX509TimeStampTrusted, label,
               "the time stamping authority chains to a supplied TSA trust anchor");
}

// Tries the token in the signature's own header first, then the tokens the context holds for this
// manifest. The first one that validates supplies the time and ends the search. Refused tokens
// only lead to informational statuses, so a bad time stamp does not fail the identity by itself.
std::optional<DateTime> validate_identity_time_stamp(const IdentityCheckContext& ctx, Bytes signature,
                                                     StatusLists& lists, const std::string& label) {
  std::optional<TsFailure> failure;
  if (auto header = crypto::cose_timestamp_tokens(signature)) {
    // A header of this kind is refused without checking its token, but the tokens from the context
    // still get their turn.
    if (header->kind == crypto::TimestampHeaderKind::SigTst) {
      failure = TsFailure{trust::TimeStampFailure::Malformed, "identity_sig_tst_v1"};
    } else {
      auto tbs = crypto::cose_countersignature_to_be_signed(signature);
      // The size test has to come first, as front must not be called on an empty list. A header
      // with two tokens is refused whole rather than having one picked.
      if (header->tokens.size() != 1 || !header->tokens.front() || !tbs.ok()) {
        failure = TsFailure{trust::TimeStampFailure::Malformed, "identity_sig_tst2_token_count"};
      } else {
        auto r = trust::check_timestamp_token(*header->tokens.front(), tbs.value(), ctx.tsa_anchors, ctx.reference_time);
        if (r.ok()) {
          time_stamp_validated_statuses(lists, label);
          return r.value().gen_time;
        }
        failure = TsFailure{r.error().category, r.error().code};
      }
    }
  }
  if (ctx.time_stamp_tokens != nullptr) {
    auto it = ctx.time_stamp_tokens->find(ctx.manifest_label);
    // These tokens are checked against the raw signature bytes, whereas the header token above
    // covers the countersignature structure. Swapping the two inputs would make the imprints
    // mismatch.
    auto raw = crypto::cose_signature_bytes(signature);
    if (it != ctx.time_stamp_tokens->end() && !it->second.empty() && raw.ok()) {
      std::optional<TsFailure> first;
      for (const auto& token : it->second) {
        auto r = trust::check_timestamp_token(token, raw.value(), ctx.tsa_anchors, ctx.reference_time);
        if (r.ok()) {
          time_stamp_validated_statuses(lists, label);
          return r.value().gen_time;
        }
        if (!first) first = TsFailure{r.error().category, r.error().code};
      }
      // The list was not empty and no token passed, so first is set here. It replaces a failure
      // from the header, which means that only one refusal is reported per assertion.
      failure = first;
    }
  }
  if (failure) {
    const std::string tail = " (" + failure->text + ")";
    switch (failure->category) {
      case trust::TimeStampFailure::Malformed:
      case trust::TimeStampFailure::AfterValidationTime:
        push_informational(lists, sc::kCawgX509TimeStampMalformed, label,
                           "the identity time stamp is malformed and is ignored" + tail);
        break;
      case trust::TimeStampFailure::Mismatch:
        push_informational(
            lists, sc::kCawgX509TimeStampMismatch, label,
            "the identity time stamp's signature or message imprint did not match and is ignored" + tail);
        break;
      case trust::TimeStampFailure::Untrusted:
        push_informational(lists, sc::kCawgX509TimeStampUntrusted, label,
                           "the identity time stamping authority is untrusted or used an algorithm outside the "
                           "allowed list, and is ignored" +
                               tail);
        break;
      // An invalid authority certificate also rules out a trust chain, so this category gives two
      // statuses.
      case trust::TimeStampFailure::CredentialInvalid:
        push_informational(lists, sc::kCawgX509TimeStampCredentialInvalid, label,
                           "the identity time stamping authority's certificate is invalid" + tail);
        push_informational(lists, sc::kCawgX509TimeStampUntrusted, label,
                           "a trust chain to a TSA anchor could not be built from an invalid credential");
        break;
      case trust::TimeStampFailure::OutsideValidity:
        push_informational(lists, sc::kCawgX509TimeStampOutsideValidity, label,
                           "the attested time falls outside the TSA chain's validity window and is ignored" + tail);
        break;
    }
  }
  // Without a valid token of its own, the identity takes the attested time of the claim from the
  // context, even if a refusal was reported above.
  return ctx.claim_attested_time;
}

std::optional<DateTime> numeric_date(double seconds) {
  // Years -9999 to 9999.
  constexpr double kMin = -377705116800.0;
  constexpr double kMax = 253402300799.0;
  // The upper test uses kMax + 1 so that fractions within the last second still pass. NaN needs
  // its own test because its comparisons are all false, and the range must hold before the cast
  // below, since converting an out-of-range double to an integer is undefined.
  if (std::isnan(seconds) || seconds < kMin || seconds >= kMax + 1) return std::nullopt;
  // Rounding down keeps the fraction at zero or above for times before 1970 too: -1.25 becomes -2
  // seconds plus 750000000 nanoseconds.
  const double whole = std::floor(seconds);
  DateTime t = from_unix_seconds(static_cast<std::int64_t>(whole));
  double frac = (seconds - whole) * 1e9;
  t.nanos = static_cast<std::uint32_t>(std::min(999999999.0, std::max(0.0, std::floor(frac))));
  return t;
}

// Compares the signer's own iat claim with the chain and the attested time. Both results are
// informational, so this check cannot fail the identity.
void check_identity_time_of_signing(Bytes signature, const std::vector<ByteVec>& chain,
                                    const std::optional<DateTime>& identity_time, StatusLists& lists,
                                    const std::string& label) {
  auto iat = crypto::read_protected_iat(signature);
  // A signature without the claim gets no status at all, while a claim that cannot be read goes on
  // and is reported as outside.
  if (iat.ok() && !iat.value()) return;
  bool inside = false;
  if (iat.ok()) {
    if (auto claimed = numeric_date(*iat.value())) {
      inside = true;
      for (const auto& der : chain) {
        auto cert = trust::decode_certificate(der);
        if (!cert) {
          inside = false;
          break;
        }
        auto nb = trust::certificate_not_before(cert.value().x509.get());
        auto na = trust::certificate_not_after(cert.value().x509.get());
        // Each certificate of the chain must cover the time, not just the leaf. Whole seconds are
        // compared and both ends are included, so a claim half a second into the notAfter second
        // still counts as inside.
        if (!nb || !na || claimed->unix_seconds < *nb || claimed->unix_seconds > *na) {
          inside = false;
          break;
        }
      }
      // Signing cannot come after the moment a time stamp attests to; equal times pass. With no
      // attested time this test does not apply.
      if (inside && identity_time && *claimed > *identity_time) inside = false;
    }
  }
  if (inside)
    push_informational(lists, sc::kCawgX509TimeOfSigningInsideValidity, label,
                       "the claimed time of signing falls inside the identity certificate chain's validity");
  else
    push_informational(lists, sc::kCawgX509TimeOfSigningOutsideValidity, label,
                       "the claimed time of signing falls outside the identity certificate chain's validity, is later "
                       "than the attested time, or is not a usable NumericDate");
}

}  // namespace

// "2026-03-01 9:05:00.0 +00:00:00": date, unpadded hour, trimmed fraction, offset with seconds.
std::string format_identity_time(const DateTime& t) {
  // Shifts to local time first, so the date and hour printed match the offset at the end of the
  // text.
  const std::int64_t local = t.unix_seconds + std::int64_t(t.offset_minutes) * 60;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. A local
  // value of -1 gives day 0 and -1 seconds, which becomes day -1 and 86399 seconds, or 23:59:59 on
  // the day before.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const std::int64_t year = date.year;
  const unsigned month = date.month, day = date.day;
  char buf[96];
  std::string out;
  // Years beyond four digits carry a plus sign, as in +10000, and negative years keep four digits
  // after the minus, as in -0005.
  if (year > 9999) out += "+";
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  out += buf;
  std::snprintf(buf, sizeof buf, "-%02u-%02u %lld:%02lld:%02lld.", month, day, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  out += buf;
  std::snprintf(buf, sizeof buf, "%09u", t.nanos);
  // At least one digit is kept: 120000000 nanoseconds become "12" and zero becomes "0".
  std::string frac(buf);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  out += frac;
  const int off = t.offset_minutes;
  // Splitting the absolute value keeps a sign out of the minutes field: -330 prints as -05:30:00.
  const int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, " %c%02d:%02d:00", off < 0 ? '-' : '+', a / 60, a % 60);
  out += buf;
  return out;
}

std::string_view embedded_status_text(EmbeddedStatus s) {
  switch (s) {
    case EmbeddedStatus::NotChecked: return "not_checked";
    case EmbeddedStatus::NotRevoked: return "not_revoked";
    case EmbeddedStatus::LeafRevoked: return "leaf_revoked";
    case EmbeddedStatus::CaRevoked: return "ca_revoked";
    case EmbeddedStatus::LeafAndCaRevoked: return "leaf_and_ca_revoked";
    case EmbeddedStatus::Skipped: return "skipped";
  }
  // Reached only by a value outside the named enumerators, which is then reported like an
  // unchecked one.
  return "not_checked";
}

// False when a revoked leaf or CA ends the identity check.
bool report_identity_revocation(const IdentityCheckContext& ctx, const std::vector<ByteVec>& chain,
                                const OnlineResult& online, EmbeddedStatus embedded, const std::string& label,
                                StatusLists& lists) {
  // A revoked CA takes precedence over a revoked leaf and is reported as an untrusted credential,
  // so each revocation that goes through here yields one failure status.
  auto revoked_rule = [&] {
    if (online.ca_revoked)
      push_failure(lists, sc::kCawgX509CredentialUntrusted, label, std::string(kCaRevokedText));
    else
      push_failure(lists, sc::kCawgIdentityCredentialRevoked, label, std::string(kRevokedText));
  };
  // The online result outranks embedded evidence, which is consulted only when the online outcome
  // is None. An online outcome of Unknown or Inaccessible therefore does not fall back to it.
  switch (online.outcome) {
    case OnlineOutcome::LeafNotRevoked:
      push_success(lists, sc::kCawgX509OcspNotRevoked, label,
                   "online OCSP response reports the identity leaf not revoked");
      break;
    case OnlineOutcome::LeafRevoked:
      revoked_rule();
      return false;
    case OnlineOutcome::Unknown:
      push_informational(lists, sc::kCawgX509OcspUnknown, label,
                         "the OCSP responder reports an unknown status for the identity certificate");
      break;
    case OnlineOutcome::Inaccessible:
      push_informational(lists, sc::kCawgX509OcspInaccessible, label,
                         "the OCSP responder for the identity certificate returned no usable response");
      break;
    case OnlineOutcome::None:
      switch (embedded) {
        case EmbeddedStatus::NotChecked:
        case EmbeddedStatus::Skipped:
          push_informational(lists, sc::kCawgX509OcspSkipped, label,
                             "no online OCSP check was performed, and stapled evidence did not establish the "
                             "identity leaf status");
          // Neither source settled the leaf, so the chain is passed to the request hook if one is
          // set. The check itself goes on.
          if (ctx.revocation.request) ctx.revocation.request(chain, label);
          break;
        case EmbeddedStatus::NotRevoked:
          push_success(lists, sc::kCawgX509OcspNotRevoked, label,
                       "verified OCSP evidence reports the identity leaf not revoked");
          break;
        case EmbeddedStatus::LeafRevoked:
        case EmbeddedStatus::LeafAndCaRevoked:
          revoked_rule();
          return false;
        // Pushes nothing here; the embedded value is passed on to evaluate_cawg_trust later.
        case EmbeddedStatus::CaRevoked:
          break;
      }
      break;
  }
  // Covers the outcomes that did not already return through revoked_rule. A leaf reported as not
  // revoked can thus have a success status and still end in this failure.
  if (online.ca_revoked) {
    push_failure(lists, sc::kCawgX509CredentialUntrusted, label, std::string(kCaRevokedText));
    return false;
  }
  return true;
}

void validate_x509_identity(const IdentityCheckContext& ctx, const CborValue& signer_payload, Bytes signature,
                            const std::string& label, StatusLists& lists) {
  // The payload is encoded twice because a signature may cover the canonical form or, where the
  // context allows it, the older field-order form. Losing either encoding ends the check.
  auto stored = cbor::cbor_to_vec(signer_payload, cbor::EncodeMode::Definite);
  auto canonical = cbor::cbor_to_vec(signer_payload, cbor::EncodeMode::Canonical);
  if (!stored || !canonical) {
    push_failure(lists, sc::kCawgIdentityCborInvalid, label, "signer_payload cannot be re-encoded");
    return;
  }
  auto chain_r = crypto::extract_x5chain(signature);
  if (!chain_r.ok() || chain_r.value().empty()) {
    push_failure(lists, sc::kCawgIdentityCborInvalid, label, "COSE signature has no X.509 certificate chain");
    return;
  }
  const std::vector<ByteVec> chain = std::move(chain_r).value();
  // An x5chain lists the signing certificate first, so the front entry supplies the key for the
  // signature checks.
  const Bytes leaf(chain.front());

  std::string payload_encoding = "canonical";
  auto first = crypto::verify_cose_sign1(signature, *canonical, leaf);
  bool signature_ok = first.ok();
  // Told apart from a plain mismatch because it ends the check with its own status and a second
  // encoding could not help. The error is read only when the first verification failed.
  const bool unsupported = !signature_ok && first.error().kind == crypto::CryptoErrorKind::UnsupportedAlgorithm;
  // The second attempt is skipped when both encodings are the same bytes, as it would only repeat
  // the first failure.
  if (!signature_ok && !unsupported && ctx.legacy_field_order_allowed && *stored != *canonical &&
      crypto::verify_cose_sign1(signature, *stored, leaf).ok()) {
    signature_ok = true;
    payload_encoding = "legacy-field-order";
  }
  if (unsupported) {
    push_failure(lists, sc::kCawgX509AlgorithmUnsupported, label,
                 "CAWG identity COSE signature uses an unsupported algorithm");
    return;
  }

  const std::optional<DateTime> identity_time = validate_identity_time_stamp(ctx, signature, lists, label);
  // Trust and validity always need some time, so the reference time fills in. identity_time itself
  // stays empty in that case, which lets the hooks and the later steps see that nothing was
  // attested.
  const DateTime trusted_time = identity_time.value_or(ctx.reference_time);
  const bool timestamp_trusted = identity_time.has_value();

  // The hooks are optional: without gather the embedded status stays NotChecked, and without
  // online a default result is used.
  const EmbeddedStatus embedded = ctx.revocation.gather
                                      ? ctx.revocation.gather(signature, chain, identity_time, ctx.reference_time)
                                      : EmbeddedStatus::NotChecked;
  const OnlineResult online = ctx.revocation.online ? ctx.revocation.online(chain, identity_time, ctx.validation_time)
                                                    : OnlineResult{};
  // Comes before the mismatch report below, so a revoked credential with a bad signature ends with
  // the revocation failure alone.
  if (!report_identity_revocation(ctx, chain, online, embedded, label, lists)) return;

  if (!signature_ok) {
    push_failure(lists, sc::kCawgX509SignatureMismatch, label,
                 "CAWG identity COSE signature does not match signer_payload");
    return;
  }
  push_success(lists, sc::kCawgX509SignatureValidated, label,
               "the identity COSE signature validated against the signing certificate");
  if (payload_encoding == "legacy-field-order")
    push_informational(lists, sc::kQmCawgLegacyProfile, label,
                       "identity signature verifies over the CAWG 1.1 field-order encoding, not the CAWG 1.3 "
                       "canonical encoding");

  const TrustOutcome outcome = evaluate_cawg_trust(leaf, chain, trusted_time, ctx.reference_time, ctx.cawg_anchors,
                                                   ctx.cawg_allowed, timestamp_trusted, embedded);
  // Only Untrusted stops the check. An outcome that is neither Untrusted nor Trusted continues
  // through the validity checks and ends as well-formed.
  if (outcome.kind == TrustOutcomeKind::Untrusted) {
    Json details = Json::object();
    details["reason"] = outcome.reason;
    push_failure_with_details(lists, sc::kCawgX509CredentialUntrusted, label,
                              "no chain of trust reaches a configured CAWG trust anchor for this identity credential",
                              std::move(details));
    return;
  }
  if (outcome.kind == TrustOutcomeKind::Trusted)
    push_success(lists, sc::kCawgX509CredentialTrusted, label,
                 "the identity signing certificate satisfies the CAWG X.509 trust model");

  // Holds for the whole chain and for both remaining outcomes, so a credential just reported as
  // trusted can still fail here.
  for (const auto& der : chain) {
    if (!trust::certificate_within_validity(der, trusted_time)) {
      push_failure(lists, sc::kCawgX509SignatureOutsideValidity, label,
                   "the time of signing falls outside the validity window of the identity certificate chain");
      return;
    }
  }
  // Pushed only when the reference time stood in for an attested one.
  if (!timestamp_trusted)
    push_success(lists, sc::kCawgX509SignatureInsideValidity, label,
                 "no trusted time stamp was available, and the current time falls inside the identity certificate "
                 "chain's validity window");

  check_identity_time_of_signing(signature, chain, identity_time, lists, label);

  auto text_or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json details = Json::object();
  if (outcome.kind == TrustOutcomeKind::Trusted) {
    // In the trusted case the details come from the evaluation itself, including the source and
    // EKU that led to acceptance.
    details["trust_source"] = outcome.source;
    details["accepted_eku"] = outcome.eku;
    details["certificate_policy"] = text_or_null(outcome.policy);
    details["trusted_at"] = format_identity_time(trusted_time);
    details["timestamp_trusted"] = timestamp_trusted;
    details["revocation_status"] = std::string(embedded_status_text(embedded));
    details["payload_encoding"] = payload_encoding;
    push_success_with_details(lists, sc::kCawgIdentityTrusted, label,
                              "CAWG identity signature and X.509 trust policy validated", std::move(details));
    return;
  }
  // No anchor accepted the credential, so the EKU and policy are read from the leaf directly.
  // trusted_at stays null and trust_failure carries the reason, so the reader can tell a valid
  // signature from a trusted signer.
  const IdentityEku eku = check_identity_eku(leaf);
  details["trust_source"] = "none";
  details["accepted_eku"] = text_or_null(eku.eku);
  details["certificate_policy"] = text_or_null(eku.policy);
  details["trusted_at"] = nullptr;
  details["timestamp_trusted"] = timestamp_trusted;
  details["revocation_status"] = std::string(embedded_status_text(embedded));
  details["trust_failure"] = outcome.reason;
  details["payload_encoding"] = payload_encoding;
  push_success_with_details(lists, sc::kCawgIdentityWellFormed, label,
                            "CAWG identity signature validated but no configured trust root accepted the credential",
                            std::move(details));
}

}  // namespace quillmar::cawg
