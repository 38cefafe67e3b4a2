// The crJSON content-credentials document: every manifest of a validated
// store with its assertions, claim, signature and validation results, as one
// JSON object, named as C2PA's crJSON names them (rubrics read it by path).
// A binary assertion (a thumbnail) is its "format", "identifier" and "hash".
//
// Nothing here fails or judges: the builders only describe. Whatever cannot
// be read becomes an empty object, list or text, or a missing member.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"
#include "documents/status_json.hpp"

namespace quillmar::cbor {
class CborValue;
}
namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::documents {

inline constexpr std::string_view kCrjsonVocabIri = "https://c2pa.org/crjson/";
inline constexpr std::string_view kCrjsonExtrasIri = "https://c2pa.org/crjson/extras/";
inline constexpr std::string_view kCrjsonGeneratorName = "Quillmar Engine";
inline constexpr std::string_view kCrjsonGeneratorVersion = "1.1.0";

// Values decoded for one document, all decodes together (each decode also
// stops at its own CBOR node budget). Beyond it the document writes what is
// left undecoded as empty objects: a hostile store of tiny items must not
// grow into gigabytes of JSON.
inline constexpr std::uint64_t kCrjsonDocumentNodeBudget = 4194304;
// Assertion contents this small are converted without first asking whether
// their text is sure to pass the echo bound; the bound still applies after.
inline constexpr std::size_t kCrjsonEchoFloorFrom = 65536;

// The crJSON status entries of one set of results.
struct CrjsonStatuses {
  Json success = Json::array();
  Json informational = Json::array();
  Json failure = Json::array();
};

// The document for the store's manifests (store order, the active one last).
// `manifest_report` is read at /validation_results/activeManifest and
// /validation_results/ingredientDeltas only.
Json build_crjson(std::span<const jumbf::Manifest> manifests, const DateTime& validation_time,
                  const Json& manifest_report, EngineProfile profile);
// The same from the validation's own lists (the active manifest's) and
// ingredient deltas, read in place: what that report would say of them.
Json build_crjson(std::span<const jumbf::Manifest> manifests, const DateTime& validation_time,
                  const StatusLists& active, std::span<const IngredientDelta> deltas, EngineProfile profile);

// Tags dropped, byte strings as "b64'...'", map keys as texts (a repeated key
// keeps its first place and takes the later value).
Json cbor_to_crjson_value(const cbor::CborValue& value);

// "code" with "url" and "explanation" when they are texts; nothing unless
// "code" is a text.
std::optional<Json> crjson_status_entry(const Json& entry);
CrjsonStatuses crjson_group_statuses(const Json& value);

// The manifest label a rooted "self#jumbf=/c2pa/..." URI names, if any.
std::optional<std::string> crjson_manifest_label_of_uri(std::string_view uri);

// ---- signature information ----

// "algorithm", "certificateInfo" and "timeStampInfo", each only when readable.
Json crjson_signature_info(Bytes cose_sign1);

// "serialNumber", "issuer", "subject", "validity"; nothing for bytes that are
// not one X.509 certificate.
std::optional<Json> crjson_certificate_info(Bytes certificate_der);

// Shortest lowercase hex of the bytes read as an unsigned big-endian number.
std::string crjson_serial_hex(Bytes content);

// RFC 3339 in UTC with whole seconds; empty outside the years 0 to 9999.
std::string crjson_time_text(std::int64_t unix_seconds);

}  // namespace quillmar::documents
