/*
 * Gathers RFC 3161 tokens from the time-stamp assertions of a store, uses them with the token in a
 * claim signature's own header to establish when the claim was signed, and judges the signing time
 * the signature itself claims. The assertions are read first, into a map from manifest label to
 * tokens, and that map is then passed in when a single claim signature is checked. The header
 * token is tried before the listed ones, and the first token that passes ends the search. An
 * attested time found this way can serve as the upper bound for the claimed time. Nothing is kept
 * between calls: findings go to the caller's status lists, and a token that fails is
 * informational, while a malformed assertion is a failure.
 */
#include "validate/trust/timestamp_assertion.hpp"

#include "cbor/cbor.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf/uri.hpp"
#include "trust/cert.hpp"
#include "trust/timestamp.hpp"

namespace quillmar::validate {

namespace {

constexpr std::string_view kValidatedText = "RFC 3161 timestamp signature and message imprint validated";
constexpr std::string_view kTrustedText = "timestamp authority chains to a supplied TSA trust anchor";
constexpr std::string_view kUnboundText =
    "signing time came from a deprecated sigTst (v1) token, whose message imprint covers the protected header and "
    "claim but not the signature value";
constexpr std::string_view kUnreadableHeaderText =
    "claim signature structure does not expose a readable timestamp header";
constexpr std::string_view kBothPresentText = "sigTst and sigTst2 are mutually exclusive; both were present";
constexpr std::string_view kShapeText = "timestamp header does not have the closed sigTst/sigTst2 shape";
constexpr std::string_view kNotOneTokenText = "tstTokens does not contain exactly one token";
constexpr std::string_view kNotGrantedText = "legacy sigTst response was not a granted RFC 3161 TimeStampResp";
constexpr std::string_view kCredentialUntrustedText =
    "a trust chain to a TSA anchor could not be built from an unacceptable credential";
constexpr std::string_view kAssertionMalformedText =
    "c2pa.time-stamp assertion is not a non-empty map of manifest identifiers to tokens, or exceeds verifier limits";
constexpr std::string_view kInsideText = "the claimed time of signing falls inside the signer chain's validity";
constexpr std::string_view kOutsideText =
    "the claimed time of signing falls outside the signer chain's validity or is later than the attested timestamp";
constexpr std::string_view kIatUnusableText = "the protected iat header is not a usable NumericDate";

std::string_view header_error_text(crypto::TimestampHeaderError e) {
  switch (e) {
    case crypto::TimestampHeaderError::BothPresent: return kBothPresentText;
    case crypto::TimestampHeaderError::Malformed: return kShapeText;
    case crypto::TimestampHeaderError::NotOneToken: return kNotOneTokenText;
    case crypto::TimestampHeaderError::NotGrantedResponse: return kNotGrantedText;
  }
  // Reached only by a value outside the four cases, which is then described as a shape error.
  return kShapeText;
}

// Turns one token failure into status entries, with the checker's own code appended in parentheses
// so that failures sharing a category can be told apart. The switch has no default, so a category
// added without a case here would push nothing.
void report_failure(StatusLists& lists, std::string_view url, const trust::TimeStampTokenFailure& f) {
  const std::string code = "(" + f.code + ")";
  switch (f.category) {
    case trust::TimeStampFailure::Malformed:
      push_informational(lists, sc::kTimeStampMalformed, std::string(url),
                         "the RFC 3161 timestamp token is structurally malformed " + code);
      break;
    case trust::TimeStampFailure::Mismatch:
      push_informational(lists, sc::kTimeStampMismatch, std::string(url),
                         "the timestamp token's CMS signature or message imprint did not match " + code);
      break;
    case trust::TimeStampFailure::Untrusted:
      push_informational(lists, sc::kTimeStampUntrusted, std::string(url),
                         "the timestamp authority does not chain to a supplied TSA trust anchor, or used an algorithm "
                         "outside the allowed list " +
                             code);
      break;
    case trust::TimeStampFailure::CredentialInvalid:
      push_informational(lists, sc::kTimeStampCredentialInvalid, std::string(url),
                         "the timestamp authority's certificate is not acceptable for timestamping " + code);
      // An unacceptable credential also rules out a trust chain, so this category alone yields two
      // entries.
      push_informational(lists, sc::kTimeStampUntrusted, std::string(url), std::string(kCredentialUntrustedText));
      break;
    case trust::TimeStampFailure::OutsideValidity:
      push_informational(lists, sc::kTimeStampOutsideValidity, std::string(url),
                         "the attested genTime falls outside the TSA chain's validity window " + code);
      break;
    case trust::TimeStampFailure::AfterValidationTime:
      push_informational(lists, sc::kQmTimestampAfterValidationTime, std::string(url),
                         "the time stamp's time is later than the validation time, so it attests no time of "
                         "signing here " + code);
      break;
  }
}

// Checks 2 to 4 over one assertion: (label, token) pairs, or none when malformed.
std::optional<std::vector<std::pair<std::string, ByteVec>>> read_assertion(Bytes content,
                                                                          const TimeStampTokenMap& so_far) {
  // Each assertion gets a fresh node budget, so a large one does not use up the allowance of the
  // next.
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto decoded = cbor::decode_cbor_slice(content, budget);
  if (!decoded) return std::nullopt;
  const cbor::CborMap* map = decoded->as_map();
  // The entry count is checked before any token is copied.
  if (map == nullptr || map->empty() || map->size() > kMaxTimeStampAssertionEntries) return std::nullopt;
  std::vector<std::pair<std::string, ByteVec>> out;
  std::set<std::string> seen;
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    const ByteVec* token = v.as_bytes();
    // One bad entry rejects the whole assertion; good entries read before it are dropped with it.
    if (key == nullptr || key->empty() || token == nullptr || token->empty()) return std::nullopt;
    // Duplicate keys must be refused here, because the decoded map is walked as a list of pairs
    // and may still hold them. This also means one assertion adds at most one token per label,
    // which the next check relies on.
    if (!seen.insert(*key).second) return std::nullopt;
    // The limit counts tokens from earlier assertions. If it were 4, a label already holding 3
    // would take one more, while a label holding 4 would turn away this entire assertion,
    // including its entries for other labels.
    if (auto it = so_far.find(*key); it != so_far.end() && it->second.size() >= kMaxTimeStampTokensPerLabel)
      return std::nullopt;
    out.emplace_back(*key, *token);
  }
  return out;
}

}  // namespace

void time_stamp_success_statuses(StatusLists& lists, std::string_view url) {
  push_success(lists, sc::kTimeStampValidated, std::string(url), std::string(kValidatedText));
  push_success(lists, sc::kTimeStampTrusted, std::string(url), std::string(kTrustedText));
}

// Keys of the result are the labels named inside the assertions, so a manifest can carry tokens
// for a different one. A manifest listed in skip adds neither tokens nor failures.
TimeStampTokenMap validate_time_stamp_assertion(std::span<const jumbf::Manifest> store,
                                                const std::set<std::string>& skip, StatusLists& lists) {
  TimeStampTokenMap map;
  for (const jumbf::Manifest& m : store) {
    if (skip.contains(m.label)) continue;
    for (const jumbf::AssertionBox& box : m.assertions) {
      if (box.label != kTimeStampAssertionLabel) continue;
      const jumbf::AssertionContent* content = nullptr;
      for (const auto& c : m.contents)
        if (c.label == box.label) {
          content = &c;
          break;
        }
      // An assertion box without a content of the same label is treated like a malformed one.
      auto entries = content != nullptr ? read_assertion(content->payload, map) : std::nullopt;
      if (!entries) {
        push_failure(lists, sc::kAssertionTimestampMalformed, jumbf::assertion_uri(m.label, kTimeStampAssertionLabel),
                     std::string(kAssertionMalformedText));
        continue;
      }
      // Merging happens only after the whole assertion was accepted, so a rejected one leaves no
      // tokens behind. Tokens for one label stay in store order, which is the order they are tried
      // in later.
      for (auto& [label, token] : *entries) map[label].push_back(std::move(token));
    }
  }
  return map;
}

// Returns the time of the first token that passes, or none. When none passes, unanchored may
// receive the time of a token whose failure still carried one.
std::optional<AttestedTime> validate_claim_signature_timestamp(
    Bytes claim_signature, Bytes claim, std::string_view manifest_label, const TimeStampTokenMap& tokens,
    std::optional<trust::AnchorSpan> tsa_anchors, const DateTime& validation_time, StatusLists& lists,
    std::string_view url, std::optional<AttestedTime>* unanchored) {
  // Cleared up front so that a return with a trusted time cannot leave an old value with the
  // caller.
  if (unanchored) unanchored->reset();
  std::optional<AttestedTime> untrusted;
  // Keeps the first such time only, so the header token's takes precedence over those of the
  // listed tokens.
  auto note_unanchored = [&](const trust::TimeStampTokenFailure& f, AttestedTimeSource source) {
    if (!untrusted && f.unanchored)
      untrusted = AttestedTime{f.unanchored->gen_time, source, f.unanchored->tsa_common_name};
  };
  // Handed out only when no token is trusted.
  auto hand_out = [&] {
    if (unanchored) *unanchored = untrusted;
  };
  // Failure of the header token, held back because a listed token may still succeed, in which case
  // it is never reported.
  std::optional<trust::TimeStampTokenFailure> pending;
  auto header = crypto::extract_sig_timestamp_tokens(claim_signature, claim);
  // Header problems are reported at once, yet do not end the check: the listed tokens are still
  // tried.
  if (!header) {
    push_informational(lists, sc::kTimeStampMalformed, std::string(url), std::string(kUnreadableHeaderText));
  } else if (const auto* e = std::get_if<crypto::TimestampHeaderError>(&*header)) {
    push_informational(lists, sc::kTimeStampMalformed, std::string(url), std::string(header_error_text(*e)));
  } else if (const auto* h = std::get_if<crypto::SigTimestampHeader>(&*header)) {
    // The header token is checked against the bytes extracted along with it, whereas listed tokens
    // are checked against the signature value.
    auto checked = trust::check_timestamp_token(h->token, h->to_be_signed, tsa_anchors, validation_time);
    const auto source =
        h->kind == crypto::TimestampHeaderKind::SigTst ? AttestedTimeSource::SigTst : AttestedTimeSource::SigTst2;
    if (checked) {
      time_stamp_success_statuses(lists, url);
      if (source == AttestedTimeSource::SigTst)
        push_informational(lists, sc::kQmTimestampV1SignatureUnbound, std::string(url), std::string(kUnboundText));
      return AttestedTime{checked->gen_time, source, std::move(checked->tsa_common_name)};
    }
    pending = checked.error();
    note_unanchored(*pending, source);
  }

  // Used where no listed token can be tried, so the header's failure, if there was one, is the
  // final word.
  auto report_pending = [&] {
    if (pending) report_failure(lists, url, *pending);
    hand_out();
  };
  auto listed = tokens.find(std::string(manifest_label));
  if (listed == tokens.end() || listed->second.empty()) {
    report_pending();
    return std::nullopt;
  }
  auto signature = crypto::cose_signature_bytes(claim_signature);
  if (!signature) {
    report_pending();
    return std::nullopt;
  }
  std::optional<trust::TimeStampTokenFailure> first_failure;
  for (const ByteVec& token : listed->second) {
    auto checked = trust::check_timestamp_token(token, *signature, tsa_anchors, validation_time);
    if (checked) {
      time_stamp_success_statuses(lists, url);
      return AttestedTime{checked->gen_time, AttestedTimeSource::TimeStampAssertion,
                          std::move(checked->tsa_common_name)};
    }
    note_unanchored(checked.error(), AttestedTimeSource::TimeStampAssertion);
    if (!first_failure) first_failure = checked.error();
  }
  // Always set here: the list is not empty, and each pass of the loop either returns or records a
  // failure. Only the first listed failure is reported, and it replaces the pending one from the
  // header.
  report_failure(lists, url, *first_failure);
  hand_out();
  return std::nullopt;
}

// Pushes at most one informational entry, inside or outside. The attested time is optional;
// without it only the certificate windows count.
void check_time_of_signing(Bytes claim_signature, const std::vector<ByteVec>& certificates,
                           std::optional<DateTime> attested, StatusLists& lists, std::string_view url) {
  auto outside = [&](std::string_view text) {
    push_informational(lists, sc::kTimeOfSigningOutsideValidity, std::string(url), std::string(text));
  };
  auto iat = crypto::read_protected_iat(claim_signature);
  if (!iat) return outside(kIatUnusableText);
  // A header without iat claims no time, so nothing is reported, unlike one that cannot be read.
  if (!*iat) return;
  const std::optional<DateTime> when = numeric_date_to_datetime(**iat);
  if (!when) return outside(kIatUnusableText);
  // Without certificates the loop below would pass with nothing checked.
  if (certificates.empty()) return outside(kOutsideText);
  // Certificate windows are judged at whole seconds, while the comparison with the attested time
  // uses the unreduced value.
  const DateTime whole = from_unix_seconds(when->unix_seconds);
  // Each certificate must decode and cover the claimed time, not just the signer's.
  for (const ByteVec& der : certificates) {
    auto cert = trust::decode_certificate(der);
    if (!cert || !trust::certificate_window_holds(cert->x509.get(), whole)) return outside(kOutsideText);
  }
  // A claimed time equal to the attested one is accepted; only a later one contradicts it.
  if (attested && *when > *attested) return outside(kOutsideText);
  push_informational(lists, sc::kTimeOfSigningInsideValidity, std::string(url), std::string(kInsideText));
}

}  // namespace quillmar::validate
