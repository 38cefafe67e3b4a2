// The Conforming Products List (built in, or a newer one the caller gives)
// and the record of a claim signer's certificate on it: which product signed,
// at what assurance level, and what about the manifest does not fit the
// record. Findings describe; they never move the validation state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/json.hpp"
#include "common/module_error.hpp"
#include "common/options.hpp"
#include "common/result.hpp"

namespace quillmar::products {

// ---- bounds ----
// A list text larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxListBytes = 8 * 1024 * 1024;
// Records of one list; more is refused.
inline constexpr std::size_t kMaxRecords = 16384;
// Entries of one record's string arrays (spec versions, containers, signals).
inline constexpr std::size_t kMaxRecordEntries = 256;
// Content octets of the record-id or assurance extension; longer is unreadable.
inline constexpr std::size_t kMaxExtensionValueBytes = 256;
// Dotted parts of a version that are compared; more is not comparable.
inline constexpr std::size_t kMaxVersionParts = 16;
// Leaf certificates larger than this are not read.
inline constexpr std::size_t kMaxLeafBytes = 64 * 1024;

// ---- certificate extensions ----
inline constexpr std::string_view kAssuranceLevelOid = "1.3.6.1.4.1.62558.3";
inline constexpr std::string_view kAssuranceLevel1Oid = "1.3.6.1.4.1.62558.3.10";
inline constexpr std::string_view kAssuranceLevel2Oid = "1.3.6.1.4.1.62558.3.20";
inline constexpr std::string_view kRecordIdOid = "1.3.6.1.4.1.62558.4";

// ---- the list ----

// A subject's names as a record gives them; an empty OU is a subject without one.
struct DistinguishedName {
  std::string cn;
  std::string o;
  std::string ou;
  std::string c;
  bool operator==(const DistinguishedName&) const = default;
};

struct ProductRecord {
  std::string record_id;
  std::string applicant;
  bool generator = false;  // productType "generatorProduct"
  DistinguishedName dn;
  std::optional<std::string> min_version;
  std::optional<int> max_assurance_level;
  std::vector<std::string> disallowed_signals;  // inception and transformation ids
  std::vector<std::string> spec_versions;
  std::vector<std::string> generate_types;       // every category of containers.generate
  std::string status;
  std::string last_modification;  // YYYY-MM-DD
};

struct ProductsList {
  std::vector<ProductRecord> records;
  // The newest lastModification of its records: the list carries no date of its own.
  std::string date;
};

using ListPtr = std::shared_ptr<const ProductsList>;

// The list embedded at build time, read once per process and never
// destroyed; a test holds it to its schema, so no process checks it again.
// A built-in list that does not read is a build fault: the process then has
// an empty list whose `builtin_list_failure` says why.
const ProductsList& builtin_list();
const std::optional<std::string>& builtin_list_failure();
inline const std::string& builtin_list_date() { return builtin_list().date; }

// A newer list: checked against the list's schema, then read. The error is
// the text of the first fault ("products list: ...").
Result<ListPtr, std::string> load_list(std::string_view json_text);

// The list a verification reads: the caller's `products` text when the
// options give one (a fault is InvalidTrustMaterial, its text saying what is
// wrong), else the built-in list (a built-in list that failed to read is the
// same error, on every call).
Result<ListPtr, ModuleError> list_for_options(const VerifyOptions& options);

// ---- the record of one manifest's signer ----

struct SignerFacts {
  Bytes leaf_der;  // the claim signer's certificate
  // The chain validated to the built-in C2PA trust list (not the caller's
  // anchors, not a list the C2PA's certificate policy does not govern).
  bool chains_to_c2pa_list = false;
};

struct ManifestFacts {
  std::optional<std::string> spec_version;       // claim_generator_info's specVersion
  std::optional<std::string> generator_version;  // claim_generator_info's version
  std::string mime_type;                         // the asset's
  std::vector<std::string> fired_signals;        // signal ids that fired in this manifest
  // False: the disallowed-signal check cannot run, which is a finding
  // wherever the record disallows a signal.
  bool signals_evaluated = true;
};

// Fills spec_version and generator_version from a claim_generator_info as a
// manifest description or a crJSON manifest gives it: an object, or an array
// whose first object is the generator. Members that are not text are absent.
void read_generator_info(const Json& claim_generator_info, ManifestFacts& into);

// Null when the chain does not validate to the C2PA list, the certificate
// does not read, or it neither names a record nor has a generator product's
// DN; else
// {"name", "organisation", "record_id", "status", "assurance_level",
//  "max_assurance_level", "matched_by" ("record_id" | "dn"), "matched_records",
//  "findings": [{"code", "explanation"}]}.
Json conforming_product(const ProductsList& list, const SignerFacts& signer, const ManifestFacts& manifest);

// False when conforming_product is null for this certificate whatever its chain: it does not read, or it
// neither names a record nor has a listed DN. Judging a chain costs a path and perhaps a time stamp; this
// costs a lookup.
bool may_name_product(const ProductsList& list, Bytes leaf_der);

// The list's spellings a MIME type stands under in containers.generate: the
// type itself and the family type ("image/x-tiff-based", ...) it belongs to.
std::vector<std::string> generate_spellings(std::string_view mime_type);

// Dotted numbers compared part by part, missing parts as zero: negative,
// zero or positive; none when either is not dotted numbers.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quillmar::products
