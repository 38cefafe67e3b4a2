// The strict DER records of RFC 3161 time-stamp tokens: the CMS ContentInfo,
// SignedData and SignerInfo around a TSTInfo (RFC 5652), the TSTInfo itself
// and the TimeStampResp (RFC 3161). Our own reader and writer: definite
// shortest-form lengths, every element consumed, every SET OF held in DER
// order, so that writing a record again gives back the accepted octets.
// Certificates and CRLs inside are handed to OpenSSL's readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/der.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "trust/oids.hpp"

namespace quillmar::trust::tsp {

// Lengths (and whole inputs) at or above this are refused.
inline constexpr std::uint64_t kMaxDerLength = std::uint64_t{1} << 28;
// Longest OBJECT IDENTIFIER content accepted.
inline constexpr std::size_t kMaxOidBytes = 39;
// Nesting read inside a raw value before it is refused (keeps recursion bounded).
inline constexpr unsigned kMaxRawNesting = 32;
// Longest CMS serial number content (a certificate serial of 20 octets plus sign).
inline constexpr std::size_t kMaxSidSerialBytes = 21;
// Digits of a genTime fraction accepted (nanoseconds are kept; finer digits dropped).
inline constexpr std::size_t kMaxGenTimeFractionDigits = 18;

// Why a record could not be read or written; no caller looks further.
enum class DerError : std::uint8_t { Decode, Encode };

// One complete element as read: its tag octet and a copy of its content.
struct RawValue {
  std::uint8_t tag = 0;
  ByteVec content;
  ByteVec encode() const;
  bool operator==(const RawValue&) const = default;
};

struct AlgorithmIdentifier {
  ByteVec oid;  // content octets
  std::optional<RawValue> parameters;
  bool operator==(const AlgorithmIdentifier&) const = default;
};

struct ContentInfo {
  ByteVec content_type;  // OID content octets
  RawValue content;      // the element inside [0] EXPLICIT
};

struct EncapsulatedContentInfo {
  ByteVec e_content_type;
  std::optional<RawValue> e_content;  // the element inside [0] EXPLICIT, uninterpreted
};

struct Attribute {
  ByteVec attr_type;
  std::vector<RawValue> attr_values;  // DER order
};

// One AttributeTypeAndValue of a name.
struct NameAttribute {
  ByteVec type;  // OID content
  RawValue value;
  bool operator==(const NameAttribute&) const = default;
};
using Rdn = std::vector<NameAttribute>;  // wire order
using Name = std::vector<Rdn>;

struct IssuerAndSerialNumber {
  Name issuer;
  ByteVec serial;  // INTEGER content octets
};

struct SignerIdentifier {
  std::variant<IssuerAndSerialNumber, ByteVec> value;  // ByteVec: subjectKeyIdentifier
  bool is_key_id() const { return value.index() == 1; }
};

struct CertificateChoice {
  // A certificate (its DER, accepted by OpenSSL's reader) or another format.
  std::optional<ByteVec> certificate;
  ByteVec other_format;  // OID content, for another format
  RawValue other;
};

struct RevocationInfoChoice {
  std::optional<ByteVec> crl;
  ByteVec other_format;
  RawValue other;
};

struct SignerInfo {
  std::uint8_t version = 0;
  SignerIdentifier sid;
  AlgorithmIdentifier digest_algorithm;
  std::optional<std::vector<Attribute>> signed_attrs;
  ByteVec signed_attrs_wire;  // their SET content in the order it was written
  AlgorithmIdentifier signature_algorithm;
  ByteVec signature;
  std::optional<std::vector<Attribute>> unsigned_attrs;
};

struct SignedData {
  std::uint8_t version = 0;
  std::vector<AlgorithmIdentifier> digest_algorithms;
  EncapsulatedContentInfo encap_content_info;
  std::optional<std::vector<CertificateChoice>> certificates;  // one certificate may be listed twice
  std::optional<std::vector<RevocationInfoChoice>> crls;
  std::vector<SignerInfo> signer_infos;
};

struct MessageImprint {
  AlgorithmIdentifier hash_algorithm;
  ByteVec hashed_message;
};

struct Accuracy {
  std::optional<std::uint64_t> seconds;
  std::optional<std::int16_t> millis;
  std::optional<std::int16_t> micros;
};

struct TstInfo {
  ByteVec policy;
  MessageImprint message_imprint;
  ByteVec serial_number;
  std::int64_t gen_time = 0;          // whole seconds since 1970-01-01T00:00:00Z
  std::uint32_t gen_time_nanos = 0;   // the fraction RFC 3161 allows, truncated to nanoseconds
  std::optional<Accuracy> accuracy;
  std::optional<bool> ordering;
  std::optional<ByteVec> nonce;
  std::optional<RawValue> tsa;         // [0] EXPLICIT GeneralName, the inner element
  std::optional<RawValue> extensions;  // [1] IMPLICIT Extensions, as read
};

struct PkiStatusInfo {
  std::uint8_t status = 0;
  std::optional<std::vector<ByteVec>> status_string;  // UTF-8 texts
  std::optional<ByteVec> fail_info;                   // BIT STRING content
};

struct TimeStampResp {
  PkiStatusInfo status;
  std::optional<ContentInfo> time_stamp_token;
};

// Readers. A whole-input reader refuses anything after its element.
Result<ContentInfo, DerError> content_info_from_der(Bytes der);
// The fields of a SignedData from the content octets of its SEQUENCE.
Result<SignedData, DerError> decode_signed_data(Bytes content);
Result<TstInfo, DerError> tst_info_from_der(Bytes der);
Result<TimeStampResp, DerError> time_stamp_resp_from_der(Bytes der);
// The token's element of a TimeStampResp, its bytes as they stand in it: the response's form is read
// (whatever its status says), the token's content is not. None where the response does not read or holds
// no token.
std::optional<Bytes> time_stamp_resp_token_element(Bytes der);
// The content octets of a primitive OCTET STRING raw value.
Result<ByteVec, DerError> octet_string_from_any(const RawValue& v);
// Exactly one primitive OCTET STRING.
Result<ByteVec, DerError> octet_string_from_der(Bytes der);
// An X.509 Name element as a sequence of RDNs (for name comparison).
Result<Name, DerError> name_from_der(Bytes der);

// Writers.
Result<ByteVec, DerError> signed_attributes_to_der(const std::vector<Attribute>& attrs);
Result<ByteVec, DerError> content_info_to_der(const ContentInfo& ci);

namespace oid = trust::oid_bytes;
using quillmar::der::oid_equals;

}  // namespace quillmar::trust::tsp
