/*
 * Builds a JSON document that shows each manifest with its assertions, claim, signature
 * information and validation statuses. Both build_crjson overloads reduce their input, a JSON
 * report or status lists, to the active manifest's statuses and a list of delta records;
 * build_document then indexes the ingredients and writes the manifests from last to first. The
 * node budget, the echo room and the cache of decoded CBOR are made once for the document and
 * handed down by reference, so the order of the steps decides which contents still find budget.
 * Certificate descriptions outlive the call in a memo of the thread.
 */
#include "documents/crjson.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "cbor/cbor.hpp"
#include "common/instance_label.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf/uri.hpp"
#include "crypto/cose.hpp"
#include "crypto/memo_table.hpp"
#include "formats/util.hpp"
#include "trust/cert.hpp"
#include "trust/timestamp.hpp"
#include "documents/manifest_json.hpp"
#include "documents/status_json.hpp"
#include "common/base64.hpp"
#include "common/der.hpp"
#include "common/openssl.hpp"
#include "common/json_reader.hpp"
#include "common/process_exit.hpp"

namespace quillmar::documents {
namespace {

constexpr std::string_view kClaimV1Label = "c2pa.claim";

// First and one past the last second that RFC 3339 texts of years -9999..9999 cover.
constexpr std::int64_t kTimeTextFirstSecond = -377705116800;
constexpr std::int64_t kTimeTextEndSecond = 253402300800;

// Null for a value that is no object as well as for a missing key. The pointer leads into the
// object and holds only while that object is left unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Each decode gets its own budget, so nothing the validators spent limits the
// document; the document's budget keeps the sum of them proportionate. The
// document shows what the bytes hold: a key given twice is shown, not judged.
std::optional<cbor::CborValue> decode_whole(Bytes bytes, std::uint64_t& document_budget) {
  const std::uint64_t start = std::min<std::uint64_t>(cbor::CBOR_NODE_BUDGET, document_budget);
  std::uint64_t budget = start;
  auto v = cbor::decode_cbor_slice(bytes, budget, cbor::DuplicateKeys::Kept);
  // Charges what the decode used, also when it failed: a start of 100 with 40 left over takes 60
  // from the document.
  document_budget -= start - budget;
  if (!v) return std::nullopt;
  return std::move(v.value());
}

// A JSON text of n bytes holds fewer than n / 2 + 1 values.
std::optional<Json> parse_whole(Bytes bytes, std::uint64_t& document_budget) {
  // Charged from the size before parsing, and kept even if the parse fails: 10 bytes cost 6. A
  // text that costs more than is left is not parsed and costs nothing.
  const std::uint64_t cost = bytes.size() / 2 + 1;
  if (cost > document_budget) return std::nullopt;
  document_budget -= cost;
  auto v = parse_json(as_text(bytes));
  if (!v) return std::nullopt;
  return std::move(v.value());
}

// The result is an array in every case, empty when the list is missing; entries without a string
// code are dropped.
Json status_list(const Json& value, std::string_view name) {
  Json out = Json::array();
  const Json* list = member(value, name);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : *list)
    if (auto entry = crjson_status_entry(e)) out.push_back(std::move(*entry));
  return out;
}

// The uri stays as the report wrote it, because ingredient_index compares it whole with the uri it
// builds for an assertion.
struct DeltaRecord {
  std::string uri;
  CrjsonStatuses deltas;
};

// The record is a position in the vector of delta records, so that vector must keep its order once
// the index is built.
struct IndexEntry {
  std::string label;
  std::size_t record = 0;
};

std::vector<DeltaRecord> delta_records(const Json& report) {
  std::vector<DeltaRecord> records;
  const Json* list = member(report, "validation_results");
  list = list ? member(*list, "ingredientDeltas") : nullptr;
  if (list == nullptr || !list->is_array()) return records;
  for (const auto& e : *list) {
    const Json* uri = member(e, "ingredientAssertionURI");
    const Json* deltas = member(e, "validationDeltas");
    // The deltas only have to be present: a value that is no object becomes three empty lists.
    if (uri == nullptr || !uri->is_string() || deltas == nullptr) continue;
    records.push_back({uri->get<std::string>(), crjson_group_statuses(*deltas)});
  }
  return records;
}

// CBOR contents decoded once for the document, by where their bytes lie: the
// ingredient index and the assertions read the same ingredient assertions.
using Decoded = std::unordered_map<const std::uint8_t*, std::optional<cbor::CborValue>>;

// The address alone is the key, without the length, so a payload must be passed as the same span
// each time and must not move while the map lives. The returned reference survives later
// insertions, as an unordered_map keeps its elements in place.
const std::optional<cbor::CborValue>& decode_once(Bytes bytes, Decoded& decoded, std::uint64_t& budget) {
  auto it = decoded.find(bytes.data());
  // A failed decode is stored too, as null, and is neither tried nor charged a second time.
  if (it == decoded.end()) it = decoded.emplace(bytes.data(), decode_whole(bytes, budget)).first;
  return it->second;
}

// Ingredient assertions name the manifest whose results a delta record carries.
std::vector<IndexEntry> ingredient_index(std::span<const jumbf::Manifest> manifests,
                                         const std::vector<DeltaRecord>& records, Decoded& decoded,
                                         std::uint64_t& budget) {
  // Links a record to the manifest its ingredient points at. If the record's uri is an ingredient
  // assertion in manifest A, and that assertion links to manifest B, the entry is B with the
  // record's position; B later shows the record's deltas as its own results.
  std::vector<IndexEntry> index;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto label = crjson_manifest_label_of_uri(records[r].uri);
    if (!label) continue;
    const jumbf::Manifest* m = jumbf::find_manifest(manifests, *label);
    if (m == nullptr) continue;
    for (const auto& content : m->contents) {
      // The uri test comes before the decode, so ingredient assertions that no record names cost
      // no budget here.
      if (!is_ingredient_label(content.label) || jumbf::assertion_uri(*label, content.label) != records[r].uri)
        continue;
      const auto& value = decode_once(content.payload, decoded, budget);
      if (!value || !value->is_map()) continue;
      const auto url = jumbf::ingredient_link_url(*value);
      if (!url) continue;
      if (auto named = crjson_manifest_label_of_uri(*url)) index.push_back({std::move(*named), r});
    }
  }
  return index;
}

// Room for the members a caller adds after these.
Json statuses_json(CrjsonStatuses s, std::size_t more = 0) {
  // Three members of its own plus the caller's: validationResults passes 2 and gets room for 5.
  DistinctMembers out(3 + more);
  out.add("success", std::move(s.success));
  out.add("informational", std::move(s.informational));
  out.add("failure", std::move(s.failure));
  return out.take();
}

// The content kind of the first box with each label, as its description box declares it.
jumbf::ContentKind box_kind(const jumbf::AssertionBox& box) {
  auto sb = jumbf::parse_superbox(box.superbox);
  // A box that does not parse counts as Other, which sends it to the embedded file reading in
  // assertions_json.
  if (!sb.ok()) return jumbf::ContentKind::Other;
  if (sb->uuid == jumbf::kUuidCborAssertion) return jumbf::ContentKind::Cbor;
  if (sb->uuid == jumbf::kUuidJsonAssertion) return jumbf::ContentKind::Json;
  return jumbf::ContentKind::Other;
}

// The claim's reference hash of each of its manifest's own assertions, by label, as the claim object writes it:
// views into the claim object, which stays as it is while they are read.
using ClaimHashes = std::unordered_map<std::string_view, const Json*>;

ClaimHashes claim_hashes(const Json& claim, std::string_view manifest_label) {
  ClaimHashes out;
  // Covers the reference lists of both claim versions; a list that the claim lacks is passed over.
  for (const char* field : {"created_assertions", "gathered_assertions", "assertions"}) {
    const Json* refs = member(claim, field);
    if (refs == nullptr || !refs->is_array()) continue;
    for (const auto& ref : *refs) {
      const Json* url = member(ref, "url");
      const Json* hash = member(ref, "hash");
      if (url == nullptr || !url->is_string() || hash == nullptr) continue;
      auto parts = jumbf::split_assertion_uri(url->get_ref<const std::string&>());
      // A relative url means the claim's own manifest; an absolute one has to name it. References
      // into other manifests must not lend their hash to a local assertion of the same label.
      if (!parts || (!parts->relative && parts->manifest != manifest_label)) continue;
      // emplace keeps the first hash when a label is referenced more than once.
      out.emplace(parts->assertion, hash);
    }
  }
  return out;
}

// A binary assertion (a thumbnail) as a reference to its bytes: their media
// type, the assertion's rooted url and the claim's hash of it.
Json binary_assertion_json(const jumbf::Manifest& m, const jumbf::AssertionBox& box, const jumbf::EmbeddedFile& file,
                           const ClaimHashes& hashes) {
  Json out = Json::object();
  if (file.media_type) out["format"] = *file.media_type;
  out["identifier"] = jumbf::assertion_uri(m.label, box.label);
  // The hash is left out when the claim does not refer to this label.
  if (auto it = hashes.find(box.label); it != hashes.end()) out["hash"] = *it->second;
  return out;
}

Json assertions_json(const jumbf::Manifest& m, const ClaimHashes& hashes, Decoded& decoded, std::uint64_t& budget,
                     std::uint64_t& room) {
  std::unordered_map<std::string_view, Bytes> payloads;
  payloads.reserve(m.contents.size());
  // Assignment lets the last payload of a repeated label stand, while the table of kinds keeps the
  // kind of the first box.
  for (const auto& c : m.contents) payloads[c.label] = c.payload;
  std::unordered_map<std::string_view, jumbf::ContentKind> kinds;
  kinds.reserve(m.assertions.size());
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(m.assertions.size());
  JsonObjectBuilder members(out);
  for (const auto& box : m.assertions) {
    auto kind_it = kinds.find(box.label);
    if (kind_it == kinds.end()) kind_it = kinds.emplace(box.label, box_kind(box)).first;
    // Stays an empty object when the payload is missing, does not decode or finds no budget, so
    // the label still appears in the document.
    Json value = Json::object();
    auto it = payloads.find(box.label);
    if (it != payloads.end()) {
      if (kind_it->second == jumbf::ContentKind::Cbor) {
        // From kCrjsonEchoFloorFrom bytes on, the decoded value is first tested against the room,
        // and one that is surely over it gets the marker without being converted to JSON. The
        // others are converted and then bounded.
        if (const auto& v = decode_once(it->second, decoded, budget))
          value = it->second.size() >= kCrjsonEchoFloorFrom && assertion_echo_surely_over(*v, room)
                      ? assertion_echo_marker(it->second)
                      : bounded_assertion_echo(cbor_to_crjson_value(*v), it->second, room);
      } else if (kind_it->second == jumbf::ContentKind::Json) {
        if (auto v = parse_whole(it->second, budget)) value = bounded_assertion_echo(std::move(*v), it->second, room);
      }
    }
    if (kind_it->second == jumbf::ContentKind::Other)
      if (auto file = jumbf::embedded_file(box)) value = binary_assertion_json(m, box, *file, hashes);
    members.set(box.label, std::move(value));
  }
  return out;
}

// Already of these members only, in this order: the reference as it is.
bool reduced_ref(const Json& ref) {
  constexpr std::array<std::string_view, 3> kKeys = {"url", "hash", "alg"};
  std::size_t next = 0;
  // The search moves forward only, so gaps pass and a changed order does not. With url and alg,
  // next goes to 1, skips hash and ends at 3: true. With hash and url, it is 2 after hash and runs
  // to 3 looking for url: false.
  for (const auto& [key, v] : ref.get_ref<const Json::object_t&>()) {
    while (next < kKeys.size() && kKeys[next] != key) ++next;
    if (next == kKeys.size()) return false;
    ++next;
  }
  return true;
}

// Cuts each reference down to url, hash and alg, in that order. A value that is no array, and an
// item that is no object, go through unchanged.
Json reduce_assertion_refs(Json value) {
  if (!value.is_array()) return value;
  Json out = json_array_with_room(value.size());
  for (auto& e : value) {
    if (!e.is_object() || reduced_ref(e)) {
      out.push_back(std::move(e));
      continue;
    }
    Json ref = Json::object();
    for (const char* key : {"url", "hash", "alg"}) {
      auto it = e.find(key);
      if (it != e.end()) ref[key] = std::move(*it);
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// Takes the info entries out of the source.
Json claim_generator_info(Json& source, bool v2) {
  // Version 2 gets a single object and version 1 an array: entries a and b give a for version 2
  // and both for version 1. Items that are no objects are left out.
  Json found = Json::array();
  if (source.is_object()) {
    auto info = source.find("claim_generator_info");
    if (info != source.end() && info->is_array()) {
      for (auto& e : *info)
        if (e.is_object()) found.push_back(std::move(e));
    } else if (info != source.end() && info->is_object()) {
      found.push_back(std::move(*info));
    }
  }
  if (found.empty()) {
    const Json* gen = member(source, "claim_generator");
    Json named = Json::object();
    // The name is copied, not moved, since a version 1 claim still writes claim_generator itself
    // afterwards.
    named["name"] = gen != nullptr && gen->is_string() ? *gen : Json("Unknown");
    found.push_back(std::move(named));
  }
  if (!v2) return found;
  // The fallback above guarantees at least one entry, so front() is valid.
  return std::move(found.front());
}

// The order in these tables is the order of the members in the document, and a claim field that is
// not listed is not shown.
constexpr std::array<std::string_view, 11> kClaimV2Fields = {
    "instanceID", "claim_generator_info", "signature", "created_assertions", "gathered_assertions", "dc:title",
    "redacted_assertions", "alg", "alg_soft", "specVersion", "metadata"};
constexpr std::array<std::string_view, 11> kClaimV1Fields = {
    "claim_generator", "claim_generator_info", "signature", "assertions", "dc:format", "instanceID",
    "dc:title", "redacted_assertions", "alg", "alg_soft", "metadata"};

Json claim_json(const jumbf::Manifest& m, bool v2, std::uint64_t& budget) {
  // Stays empty when the manifest has no claim, or when the claim does not decode or is no map.
  Json out = Json::object();
  if (!m.claim_cbor) return out;
  auto decoded = decode_whole(*m.claim_cbor, budget);
  if (!decoded) return out;
  Json source = cbor_to_crjson_value(*decoded);
  if (!source.is_object()) return out;
  // The source's members move into the claim object; the generator info first, which may read claim_generator.
  Json info = claim_generator_info(source, v2);
  out.get_ref<Json::object_t&>().reserve(kClaimV2Fields.size() + 1);
  for (std::string_view field : v2 ? kClaimV2Fields : kClaimV1Fields) {
    const std::string key(field);
    // Written even when the claim has no such field, because the info then holds the fallback
    // name. The source is not searched for it: its entries have been moved out.
    if (field == "claim_generator_info") {
      out[key] = std::move(info);
      continue;
    }
    auto v = source.find(field);
    if (v == source.end()) continue;
    const bool refs = field == "created_assertions" || field == "gathered_assertions" || field == "assertions";
    out[key] = refs ? reduce_assertion_refs(std::move(*v)) : std::move(*v);
  }
  // Readers of the document find these lists even where the claim leaves them out:
  // redacted_assertions in both versions, gathered_assertions in version 2. Added here, they come
  // after the members copied from the claim.
  if (v2 && !out.contains("gathered_assertions")) out["gathered_assertions"] = Json::array();
  if (!out.contains("redacted_assertions")) out["redacted_assertions"] = Json::array();
  return out;
}

// ---- signature information ----

struct NameRow {
  int nid;
  const char* key;
};
// The attribute types written, by their OpenSSL numbers: 2.5.4.6, 2.5.4.8,
// 2.5.4.7, 2.5.4.10, 2.5.4.11, 2.5.4.3, 1.2.840.113549.1.9.1 and 2.5.4.97.
constexpr std::array<NameRow, 8> kNameRows = {{{NID_countryName, "C"},
                                               {NID_stateOrProvinceName, "ST"},
                                               {NID_localityName, "L"},
                                               {NID_organizationName, "O"},
                                               {NID_organizationalUnitName, "OU"},
                                               {NID_commonName, "CN"},
                                               {NID_pkcs9_emailAddress, "E"},
                                               {NID_organizationIdentifier, "2.5.4.97"}}};

// Attribute values are read as UTF-8 whatever their string type.
Json distinguished_name(const X509_NAME* name) {
  Json out = Json::object();
  if (name == nullptr) return out;
  const int count = X509_NAME_entry_count(name);
  std::vector<int> nids;
  nids.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  // The types are looked up once, as the entries are scanned again for each row below.
  for (int i = 0; i < count; ++i) nids.push_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))));
  // The rows form the outer loop, so members come out in table order and not in the certificate's.
  for (const auto& row : kNameRows) {
    for (int i = 0; i < count; ++i) {
      if (nids[static_cast<std::size_t>(i)] != row.nid) continue;
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
      if (data == nullptr) continue;
      // A repeated attribute overwrites the one before: with OU=a and then OU=b, "b" is shown.
      out[row.key] = formats::lossy_utf8(asn1_bytes(data));
    }
  }
  return out;
}

// The content octets of the serial number as encoded (two's complement).
std::optional<ByteVec> serial_content(const X509* x) {
  // Encoding the serial again gives back the sign that OpenSSL stores apart from the magnitude:
  // 128 gives 00 80 and -1 gives FF.
  const auto der = i2d_bytes(X509_get0_serialNumber(x), i2d_ASN1_INTEGER);
  // Tag and length take two octets at least, so a shorter or equal result has no content.
  if (!der || der->size() <= 2) return std::nullopt;
  ByteReader r(*der);
  quillmar::der::Tlv t;
  if (!quillmar::der::read_tlv(r, t, {4, false, true})) return std::nullopt;
  // Copied, because the content is a view into the local encoding.
  return ByteVec(t.content.begin(), t.content.end());
}

// The certificate descriptions by DER, kept per thread: a description is a function of the bytes
// alone, and a document's manifests, their time stamps and a thread's next calls are mostly signed
// by the same few certificates. Bounded like the thread's other memos of certificate readings.
struct CertificateInfoMemo {
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  crypto::detail::BoundedTable<std::optional<Json>> seen{kMaxEntries, kMaxBytes};
};

// The key is the certificate's full DER, so two certificates share an entry only if their bytes
// are equal. Callers get a copy and may move from it.
std::optional<Json> remembered_certificate_info(Bytes der) {
  CertificateInfoMemo& m = process_exit::thread_memo<CertificateInfoMemo>();
  const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
  if (const std::optional<Json>* hit = m.seen.find(key)) return *hit;
  std::optional<Json> info = crjson_certificate_info(der);
  // Null is remembered as well, so bytes that give no description are not decoded again while the
  // entry is kept.
  m.seen.insert(std::string(key), info);
  return info;
}

std::optional<Json> timestamp_info(Bytes cose_sign1) {
  auto tokens = crypto::cose_timestamp_tokens(cose_sign1);
  if (!tokens) return std::nullopt;
  // The first token that can be read is described; missing and unreadable ones before it are
  // skipped.
  for (const auto& item : tokens->tokens) {
    if (!item) continue;
    auto info = trust::timestamp_token_info(*item);
    // A TimeStampResp: its token as it stands, by whose bytes the checks kept their reading of it; else
    // read out as the checks read it where that fails.
    if (!info)
      if (auto element = trust::tsp::time_stamp_resp_token_element(*item)) info = trust::timestamp_token_info(*element);
    if (!info) {
      auto inner = trust::timestamp_response_token(*item);
      if (!inner) continue;
      info = trust::timestamp_token_info(inner.value());
      if (!info) continue;
    }
    Json out = Json::object();
    out["timestamp"] = crjson_time_text(info->gen_time.unix_seconds);
    // Without a signer certificate, or with one that cannot be described, the time is still shown
    // alone.
    if (info->signer_cert)
      if (auto cert = remembered_certificate_info(*info->signer_cert)) out["certificateInfo"] = std::move(*cert);
    return out;
  }
  return std::nullopt;
}

}  // namespace

Json cbor_to_crjson_value(const cbor::CborValue& value) {
  // Tags are dropped, however deeply nested, and the recursion does the same inside arrays and
  // maps.
  const cbor::CborValue* v = &value;
  while (const auto* t = v->as_tag()) v = &*t->item;
  switch (v->kind()) {
    case cbor::CborKind::Bytes: {
      const Bytes bytes = *v->as_bytes();
      // Encoded straight after its prefix: one allocation a byte string.
      std::string text;
      // The 5 covers the four characters of the prefix and the closing quote; base64 makes 4
      // characters of every 3 bytes begun. Four bytes need 5 + 8 = 13.
      text.reserve(5 + (bytes.size() + 2) / 3 * 4);
      text += "b64'";
      base64::append(text, bytes);
      text += '\'';
      return Json(std::move(text));
    }
    case cbor::CborKind::Array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(v->as_array()->size());
      for (const auto& item : *v->as_array()) items.push_back(cbor_to_crjson_value(item));
      return out;
    }
    case cbor::CborKind::Map: {
      Json out = Json::object();
      out.get_ref<Json::object_t&>().reserve(v->as_map()->size());
      JsonObjectBuilder members(out);
      for (const auto& [k, val] : *v->as_map()) members.set(cbor::json_key_text(k), cbor_to_crjson_value(val));
      return out;
    }
    default:
      // Containers are handled above, and not by this call, so that byte strings at any depth get
      // their prefix.
      return cbor::cbor_value_to_json(*v);
  }
}

// The code is required and must be a string. A url or explanation of another type is left out
// without refusing the entry, and other members are not carried over.
std::optional<Json> crjson_status_entry(const Json& entry) {
  const Json* code = member(entry, "code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  Json out = Json::object();
  out["code"] = *code;
  if (const Json* url = member(entry, "url"); url != nullptr && url->is_string()) out["url"] = *url;
  if (const Json* ex = member(entry, "explanation"); ex != nullptr && ex->is_string()) out["explanation"] = *ex;
  return out;
}

CrjsonStatuses crjson_group_statuses(const Json& value) {
  return {status_list(value, "success"), status_list(value, "informational"), status_list(value, "failure")};
}

std::optional<std::string> crjson_manifest_label_of_uri(std::string_view uri) {
  // An assertion's url names as its manifest all that precedes its assertions.
  if (auto parts = jumbf::split_assertion_uri(uri); parts && !parts->relative) {
    // An absolute assertion uri with an empty manifest part names no manifest; the reading below
    // is not tried for it.
    if (parts->manifest.empty()) return std::nullopt;
    return std::string(parts->manifest);
  }
  // Relative assertion urls come here too, along with uris that name a manifest itself.
  auto label = jumbf::manifest_label_from_uri(uri);
  if (!label) return std::nullopt;
  return std::string(*label);
}

namespace {

// The last manifest is the active one. The manifests must stay unchanged during the call, as the
// decoded contents are found again by the address of their bytes.
Json build_document(std::span<const jumbf::Manifest> manifests, const DateTime& validation_time,
                    CrjsonStatuses active, std::vector<DeltaRecord> records, EngineProfile profile) {
  auto time_text = format_rfc3339(validation_time);
  // A time that cannot be formatted becomes an empty text; the document is still built.
  const std::string validation_time_text = time_text ? std::move(time_text.value()) : std::string();
  const std::size_t version_index = profile_target_version_index(profile);
  const std::string spec_version =
      version_index < kSpecVersionNames.size() ? std::string(kSpecVersionNames[version_index]) + ".0" : std::string();

  const std::string_view active_label = manifests.empty() ? std::string_view() : manifests.back().label;
  bool has_active_label = !manifests.empty();
  std::uint64_t budget = kCrjsonDocumentNodeBudget;
  Decoded decoded;
  // Runs before the manifests are written and draws on the budget first; what it decodes is reused
  // for the assertions at no further cost.
  const std::vector<IndexEntry> index = ingredient_index(manifests, records, decoded, budget);
  std::uint64_t room = kDocumentEchoBytes;

  // A record's deltas are read where its manifest takes them as its own and where the manifest holding
  // the ingredient lists them: counted first, so that the last read takes them over.
  std::vector<std::optional<std::string>> record_labels;
  record_labels.reserve(records.size());
  for (const auto& r : records) record_labels.push_back(crjson_manifest_label_of_uri(r.uri));
  // The record whose deltas serve as this manifest's results: the first in the index that names
  // it. The active manifest has none, since its statuses are passed in separately.
  auto own_record = [&](const jumbf::Manifest& m) -> std::optional<std::size_t> {
    if (has_active_label && m.label == active_label) return std::nullopt;
    for (const auto& e : index)
      if (e.label == m.label) return e.record;
    return std::nullopt;
  };
  // These conditions must mirror the reads made while writing. A record held by A whose ingredient
  // links to B is counted twice when both are present: once as B's results and once in A's
  // ingredientDeltas.
  std::vector<std::size_t> reads(records.size(), 0);
  for (const auto& m : manifests) {
    if (auto r = own_record(m)) ++reads[*r];
    for (std::size_t r = 0; r < records.size(); ++r)
      if (record_labels[r] && *record_labels[r] == m.label) ++reads[r];
  }
  // Each call uses up one counted read: with a count of 2, the first call copies the deltas and
  // the second moves them out. A read that was not counted would find them already taken.
  auto read = [&](std::size_t r) { return --reads[r] == 0 ? std::move(records[r].deltas) : records[r].deltas; };

  Json list = json_array_with_room(manifests.size());
  // Counts down inside the condition, so three manifests are written as 2, 1, 0 and the unsigned
  // index is not used after it wraps.
  for (std::size_t i = manifests.size(); i-- > 0;) {
    const jumbf::Manifest& m = manifests[i];
    // The label, assertions, claim, signature and validationResults, and ingredientDeltas where
    // there are any.
    constexpr std::size_t kEntryMembers = 6;
    DistinctMembers entry(kEntryMembers);
    entry.add("label", m.label);
    // A manifest without a claim label is written in the version 2 form.
    const bool v1 = m.claim_label && *m.claim_label == kClaimV1Label;
    Json claim = claim_json(m, !v1, budget);
    // The assertions have to come before the claim is added: the hashes point into the claim
    // object, which the next line moves away.
    entry.add("assertions", assertions_json(m, claim_hashes(claim, m.label), decoded, budget, room));
    entry.add(v1 ? "claim" : "claim.v2", std::move(claim));
    entry.add("signature", m.signature_cbor ? crjson_signature_info(*m.signature_cbor) : Json::object());

    CrjsonStatuses own;
    if (has_active_label && m.label == active_label) {
      // The active manifest is the first entry; a later one of the same label takes a copy.
      own = i + 1 == manifests.size() ? std::move(active) : active;
    } else if (auto r = own_record(m)) {
      own = read(*r);
    }
    Json results = statuses_json(std::move(own), 2);
    auto& more = results.get_ref<Json::object_t&>();
    // Appended directly, without a search for the key, as statuses_json writes neither of these
    // names.
    more.emplace_back("specVersion", spec_version);
    more.emplace_back("validationTime", validation_time_text);
    entry.add("validationResults", std::move(results));

    Json deltas = Json::array();
    for (std::size_t r = 0; r < records.size(); ++r) {
      // Selects by the manifest that holds the ingredient assertion, not by the one it links to;
      // own_record does the latter.
      if (!record_labels[r] || *record_labels[r] != m.label) continue;
      Json d = Json::object();
      d["ingredientAssertionURI"] = records[r].uri;
      d["validationDeltas"] = statuses_json(read(r));
      deltas.push_back(std::move(d));
    }
    // The member is left out where there are no deltas, not written as an empty array.
    if (!deltas.empty()) entry.add("ingredientDeltas", std::move(deltas));
    list.push_back(entry.take());
  }

  Json context = Json::object();
  context["@vocab"] = kCrjsonVocabIri;
  context["extras"] = kCrjsonExtrasIri;
  Json generator = Json::object();
  generator["name"] = kCrjsonGeneratorName;
  generator["version"] = kCrjsonGeneratorVersion;
  Json doc = Json::object();
  doc["@context"] = std::move(context);
  doc["manifests"] = std::move(list);
  doc["jsonGenerator"] = std::move(generator);
  return doc;
}

// Unlike crjson_status_entry, which copies optional members from JSON, this writes url and
// explanation for each entry.
Json crjson_entries(const std::vector<StatusEntry>& entries) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (const auto& e : entries) {
    Json entry = Json::object();
    entry["code"] = e.code;
    entry["url"] = e.url;
    entry["explanation"] = e.explanation;
    out.push_back(std::move(entry));
  }
  return out;
}

CrjsonStatuses crjson_statuses(const StatusLists& lists) {
  return {crjson_entries(lists.success), crjson_entries(lists.informational), crjson_entries(lists.failure)};
}

}  // namespace

Json build_crjson(std::span<const jumbf::Manifest> manifests, const DateTime& validation_time,
                  const Json& manifest_report, EngineProfile profile) {
  // Keeps its initial value when the report has no results for the active manifest; the document
  // is built all the same.
  CrjsonStatuses active;
  if (const Json* results = member(manifest_report, "validation_results"))
    if (const Json* a = member(*results, "activeManifest")) active = crjson_group_statuses(active_manifest_tree(*a));
  return build_document(manifests, validation_time, std::move(active), delta_records(manifest_report), profile);
}

Json build_crjson(std::span<const jumbf::Manifest> manifests, const DateTime& validation_time,
                  const StatusLists& active, std::span<const IngredientDelta> deltas, EngineProfile profile) {
  std::vector<DeltaRecord> records;
  records.reserve(deltas.size());
  // Records keep the order of the deltas, and the ingredientDeltas of a manifest follow it.
  for (const auto& d : deltas) records.push_back({d.ingredient_assertion_uri, crjson_statuses(d.validation_deltas)});
  return build_document(manifests, validation_time, crjson_statuses(active), std::move(records), profile);
}

// ---- signature information ----

Json crjson_signature_info(Bytes cose_sign1) {
  Json out = Json::object();
  // An algorithm that is not supported is shown as "Unknown"; after another error the member is
  // left out. The certificate and the time stamp are read in either case.
  auto alg = crypto::cose_signing_algorithm(cose_sign1);
  if (alg)
    out["algorithm"] = crypto::signing_alg_document_name(alg.value());
  else if (alg.error().kind == crypto::CryptoErrorKind::UnsupportedAlgorithm)
    out["algorithm"] = "Unknown";
  // The first certificate of an x5chain is the signer's; the rest of the chain is not described.
  if (auto chain = crypto::extract_x5chain(cose_sign1); chain && !chain.value().empty())
    if (auto cert = remembered_certificate_info(chain.value().front())) out["certificateInfo"] = std::move(*cert);
  if (auto ts = timestamp_info(cose_sign1)) out["timeStampInfo"] = std::move(*ts);
  return out;
}

// Gives a full description or none: a serial or validity date that cannot be read refuses the
// certificate.
std::optional<Json> crjson_certificate_info(Bytes certificate_der) {
  auto cert = trust::decode_certificate(certificate_der);
  if (!cert) return std::nullopt;
  // Borrowed from cert, which has to outlive the uses below.
  const X509* x = cert.value().x509.get();
  auto serial = serial_content(x);
  auto not_before = trust::certificate_not_before(x);
  auto not_after = trust::certificate_not_after(x);
  if (!serial || !not_before || !not_after) return std::nullopt;
  Json out = Json::object();
  out["serialNumber"] = crjson_serial_hex(*serial);
  out["issuer"] = distinguished_name(X509_get_issuer_name(x));
  out["subject"] = distinguished_name(X509_get_subject_name(x));
  Json validity = Json::object();
  validity["notBefore"] = crjson_time_text(*not_before);
  validity["notAfter"] = crjson_time_text(*not_after);
  out["validity"] = std::move(validity);
  return out;
}

// Writes the octets in lower-case hex without leading zeros: 00 0A 0B gives "a0b" and 00 80 gives
// "80". The sign is not interpreted, so a serial of -1, encoded as FF, reads "ff". No octets, or
// zeros alone, give "0".
std::string crjson_serial_hex(Bytes content) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < content.size() && content[i] == 0) ++i;
  if (i == content.size()) return "0";
  std::string out;
  out.reserve(2 * (content.size() - i));
  // Only the first octet shown may lose its high digit; those after it need both, or 0A 0B would
  // read like AB.
  if (content[i] >= 0x10) out += kHex[content[i] >> 4];
  out += kHex[content[i] & 0x0F];
  for (++i; i < content.size(); ++i) {
    out += kHex[content[i] >> 4];
    out += kHex[content[i] & 0x0F];
  }
  return out;
}

std::string crjson_time_text(std::int64_t unix_seconds) {
  // The end is exclusive: 253402300799 is 9999-12-31T23:59:59Z and still has a text, while the
  // next second gives an empty one. Tested before the conversion, which then gets only seconds
  // inside these bounds.
  if (unix_seconds < kTimeTextFirstSecond || unix_seconds >= kTimeTextEndSecond) return {};
  auto text = format_rfc3339(from_unix_seconds(unix_seconds));
  return text ? std::move(text.value()) : std::string();
}

}  // namespace quillmar::documents
