// RFC 3161 time-stamp tokens: whether one token is acceptable evidence that
// some bytes existed at its genTime, judged against the TSA trust anchors.
// The checks run in a fixed order and stop at the first that fails; each
// failure is one short code, mapped to a category for the C2PA statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/timestamp_records.hpp"
#include "trust/trust_list.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"

namespace quillmar::trust {

// The failure codes, in the order their checks run.
inline constexpr std::string_view kTsParseError = "timestamp_parse_error";
inline constexpr std::string_view kTsNotSignedData = "timestamp_not_signed_data";
inline constexpr std::string_view kTsSignedDataInvalid = "timestamp_signed_data_invalid";
inline constexpr std::string_view kTsNotTstInfo = "timestamp_not_tst_info";
inline constexpr std::string_view kTsTstInfoMissing = "timestamp_tst_info_missing";
inline constexpr std::string_view kTsTstInfoInvalid = "timestamp_tst_info_invalid";
inline constexpr std::string_view kTsTimeInFuture = "timestamp_time_in_future";
inline constexpr std::string_view kTsImprintHashUnsupported = "timestamp_imprint_hash_unsupported";
inline constexpr std::string_view kTsImprintMismatch = "timestamp_imprint_mismatch";
inline constexpr std::string_view kTsSignerInfoCountInvalid = "timestamp_signer_info_count_invalid";
inline constexpr std::string_view kTsSignedAttrsMissing = "timestamp_signed_attrs_missing";
inline constexpr std::string_view kTsContentTypeAttrInvalid = "timestamp_content_type_attr_invalid";
inline constexpr std::string_view kTsDigestHashUnsupported = "timestamp_digest_hash_unsupported";
inline constexpr std::string_view kTsMessageDigestAttrInvalid = "timestamp_message_digest_attr_invalid";
inline constexpr std::string_view kTsMessageDigestMismatch = "timestamp_message_digest_mismatch";
inline constexpr std::string_view kTsSignerCertMissing = "timestamp_signer_cert_missing";
inline constexpr std::string_view kTsSignerCertInvalid = "timestamp_signer_cert_invalid";
inline constexpr std::string_view kTsSignedAttrsInvalid = "timestamp_signed_attrs_invalid";
inline constexpr std::string_view kTsSignatureInvalid = "timestamp_signature_invalid";
inline constexpr std::string_view kTsEkuInvalid = "timestamp_eku_invalid";
inline constexpr std::string_view kTsTsaLeafProfileInvalid = "timestamp_tsa_leaf_profile_invalid";
inline constexpr std::string_view kTsNoTsaAnchors = "no_tsa_anchors";
inline constexpr std::string_view kTsTsaOutsideValidity = "timestamp_tsa_outside_validity";
inline constexpr std::string_view kTsTsaUntrusted = "timestamp_tsa_untrusted";

// Codes of timestamp_response_token.
inline constexpr std::string_view kTsResponseParseError = "timestamp_response_parse_error";
inline constexpr std::string_view kTsResponseTokenMissing = "timestamp_response_token_missing";
inline constexpr std::string_view kTsResponseTokenInvalid = "timestamp_response_token_invalid";

// How far genTime may lie after the validation time.
inline constexpr std::int64_t kTimeStampFutureToleranceSeconds = 300;

enum class DigestKind : std::uint8_t { Sha256, Sha384, Sha512, Unsupported };

// By the AlgorithmIdentifier's OID alone.
DigestKind digest_kind_from_oid(const tsp::AlgorithmIdentifier& alg);
// Empty for Unsupported.
ByteVec digest_bytes(DigestKind kind, Bytes data);

// The name and the time are also given for a token that passed every check
// but the trust in its authority: what an authority on no list in use stamped.
struct VerifiedTimeStamp {
  std::optional<std::string> tsa_common_name;
  std::optional<DateTime> gen_time;  // whole seconds, UTC
  std::optional<std::string> failure;
  bool verified = false;
};

// True for the failures of a token whose only fault is that its authority
// reaches no anchor in use.
bool only_authority_untrusted(std::string_view code);

struct StampedTime {
  DateTime gen_time;  // whole seconds, UTC
  std::optional<std::string> tsa_common_name;
};

enum class TimeStampFailure : std::uint8_t {
  Malformed = 0,
  Mismatch = 1,
  Untrusted = 2,
  CredentialInvalid = 3,
  OutsideValidity = 4,
  // Stamped later than the time the signature is judged at.
  AfterValidationTime = 5,
};

struct TimeStampTokenFailure {
  TimeStampFailure category = TimeStampFailure::Malformed;
  std::string code;
  // What the token says when only the trust in its authority failed.
  std::optional<StampedTime> unanchored;
};

// The category of a failure code (Malformed for any code not listed elsewhere).
TimeStampFailure timestamp_failure_category(std::string_view code);

struct ParsedTimeStampToken {
  tsp::SignedData signed_data;
  tsp::TstInfo tst_info;
  ByteVec e_content;  // the TSTInfo octets exactly as carried
};

// Steps 1 to 6; the error is the failure code.
Result<ParsedTimeStampToken, std::string_view> parse_timestamp_token(Bytes token);

// The whole chain of checks. `anchors` is the TSA trust list of the verification.
VerifiedTimeStamp timestamp_verify(Bytes token, Bytes covered, AnchorSpan anchors, const DateTime& validation_time);

// genTime and the authority on success; an absent anchor list counts as an empty one.
Result<StampedTime, TimeStampTokenFailure> check_timestamp_token(Bytes token, Bytes covered,
                                                                 std::optional<AnchorSpan> anchors,
                                                                 const DateTime& validation_time);

// The token DER taken out of a TimeStampResp; the error is one of the three
// response codes.
Result<ByteVec, std::string_view> timestamp_response_token(Bytes response);

struct TimeStampTokenInfo {
  DateTime gen_time;                  // whole seconds, UTC
  std::optional<ByteVec> signer_cert; // DER of the certificate named by the first SignerInfo
};
// Parses only; no digest, signature, trust or time check.
std::optional<TimeStampTokenInfo> timestamp_token_info(Bytes token);

// While one is open on this thread (the first of nested ones), the tokens timestamp_verify parses are
// remembered by their exact bytes, and timestamp_token_info reads them from there: a verification's
// description reads again the tokens its checks read. A reading is a function of the bytes alone.
class TimeStampReadingScope {
 public:
  explicit TimeStampReadingScope(bool open = true);
  ~TimeStampReadingScope();
  TimeStampReadingScope(const TimeStampReadingScope&) = delete;
  TimeStampReadingScope& operator=(const TimeStampReadingScope&) = delete;

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
};
inline constexpr std::size_t kTimeStampReadingsKept = 16;
inline constexpr std::size_t kTimeStampReadingBytes = std::size_t{1} << 20;  // token bytes kept in all

}  // namespace quillmar::trust
