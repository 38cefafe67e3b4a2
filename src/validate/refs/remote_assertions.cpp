/*
 * Settles the remotely stored assertions of one claim, using only bytes the caller already holds.
 * The entry point walks the claim's references, picks the checker by base label and hands it the
 * decoded CBOR value. Each checker first tests the value's shape and the label it points to, and a
 * malformed value ends there with one finding. What passes with a label reaches the shared content
 * check, which looks the location URL up in the caller's map and compares digests. Findings carry
 * the URI of the referencing assertion, while the remote URL appears in the details and in the
 * recorded network need.
 */
#include "validate/refs/remote_assertions.hpp"

#include <algorithm>
#include <array>

#include "bindings/binding_kinds.hpp"
#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

namespace {

constexpr std::string_view kCloudDataLabel = "c2pa.cloud-data";
constexpr std::string_view kExternalReferenceLabel = "c2pa.external-reference";

// With the current binding kinds; "c2pa.action" without the final letter is listed as it stands.
constexpr std::array<std::string_view, 3> kCloudHardBindingTargets = {"c2pa.action", "c2pa.actions.v2",
                                                                      "c2pa.cloud-data"};
// "c2pa.actions" is refused in every manifest, but an update manifest is caught earlier with a
// code of its own, so this entry decides only for the other manifests.
constexpr std::array<std::string_view, 4> kCloudForbiddenTargets = {"c2pa.actions", "c2pa.ingredient",
                                                                    "c2pa.ingredient.v2", "c2pa.ingredient.v3"};
// With the current binding kinds.
constexpr std::array<std::string_view, 6> kExternalForbiddenTargets = {"c2pa.actions",       "c2pa.actions.v2",
                                                                       "c2pa.ingredient",    "c2pa.ingredient.v2",
                                                                       "c2pa.ingredient.v3", "c2pa.external-reference"};

// Compares whole strings, so callers pass the label without its instance suffix:
// "c2pa.ingredient__2" would not equal the entry "c2pa.ingredient".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

// The members that all details of the content check share; the caller adds its own to the returned
// object.
Json label_uri_details(std::string_view label, std::string_view uri) {
  Json d = Json::object();
  d["assertion_label"] = std::string(label);
  d["uri"] = std::string(uri);
  return d;
}

// Null stands for both an absent location and one that is not a map, so callers need a single test
// before they dereference it.
const CborValue* location_map(const CborValue& value) {
  const CborValue* location = cbor_map_get(value, "location");
  if (location == nullptr || !location->is_map()) return nullptr;
  return location;
}

// Every failed test on shape or target returns at once, so such an assertion gets one failure and
// no network need. The order matters, because the first matching rule chooses the status code.
void check_cloud_data(const CborValue& value, const std::string& url, const RemoteAssertionInputs& in,
                      StatusLists& lists, NetworkNeeds& needs) {
  auto label = cbor_is_nonempty_map(value) ? cbor_map_get_text(value, "label") : std::nullopt;
  // A value that is not a nonempty map leaves the label empty, and the chain then stops before the
  // other lookups. Only the presence of size and location is tested here; the type of location is
  // settled further down.
  if (!label || cbor_map_get(value, "size") == nullptr || cbor_map_get(value, "location") == nullptr)
    return push_cloud_data_malformed(url, lists, "cloud data assertion omits label, size, or location");

  // The full label is kept for messages and for the content check, while the rules compare the
  // base.
  const std::string target(*label);
  const std::string_view base = label_instance_base(target);
  if (listed(kCloudHardBindingTargets, base) || bindings::is_current_binding_label(base)) {
    push_failure(lists, sc::kAssertionCloudDataHardBinding, url,
                 "cloud data assertion references the hard binding " + target);
    return;
  }
  // Outside update manifests the same target falls through to the list below and is reported as
  // malformed instead.
  if (in.update_manifest && base == "c2pa.actions") {
    push_failure(lists, sc::kAssertionCloudDataActions, url,
                 "update manifest's cloud data assertion references " + target);
    return;
  }
  if (listed(kCloudForbiddenTargets, base))
    return push_cloud_data_malformed(url, lists, "cloud data assertion may not reference " + target);

  const CborValue* location = location_map(value);
  auto location_url = location ? cbor_map_get_text(*location, "url") : std::nullopt;
  if (!location_url) return push_cloud_data_malformed(url, lists, "cloud data location has no url");
  // The location can be dereferenced here because a URL was found in it. A hash of the wrong CBOR
  // type counts as missing, since the typed lookups ask for text and bytes.
  if (!cbor_map_get_text(*location, "alg") || cbor_map_get_bytes(*location, "hash") == nullptr)
    return push_cloud_data_malformed(url, lists, "cloud data location has no alg/hash pair");

  // Informational only and without a return: a location that repeats both fields gets two entries,
  // and its content is still checked.
  if (profile_is_strict(in.profile)) {
    for (std::string_view key : {"size", "dc:format"})
      if (cbor_map_get(*location, key) != nullptr)
        push_informational(lists, sc::kQmAssertionCloudDataRedundantLocationField, url,
                           "cloud data location repeats the " + std::string(key) + " field");
  }
  check_remote_assertions(target, *location, *location_url, url, in.external_data, lists, needs);
}

// Unlike cloud data, the label and the digest pair are both optional here. Only a location map
// with a text url is required.
void check_external_reference(const ClaimReference& ref, const CborValue& value, const std::string& url,
                              const RemoteAssertionInputs& in, StatusLists& lists, NetworkNeeds& needs) {
  const CborValue* location = cbor_is_nonempty_map(value) ? location_map(value) : nullptr;
  auto location_url = location ? cbor_map_get_text(*location, "url") : std::nullopt;
  if (!location_url) return push_external_reference_malformed(url, lists, "external reference has no location url");

  // The digest pair is all or nothing: neither key or both keys pass, one alone is malformed. Only
  // presence is compared at this point, not type.
  const bool has_alg = cbor_map_get(*location, "alg") != nullptr;
  const bool has_hash = cbor_map_get(*location, "hash") != nullptr;
  if (has_alg != has_hash)
    return push_external_reference_malformed(
        url, lists, "external reference location carries alg without hash, or hash without alg");

  auto label = cbor_map_get_text(value, "label");
  // Declared outside the branch because the content check below needs it when a label exists.
  std::string target;
  if (label) {
    target = std::string(*label);
    const std::string_view base = label_instance_base(target);
    if (listed(kExternalForbiddenTargets, base) || bindings::is_current_binding_label(base))
      return push_external_reference_malformed(url, lists, "external reference may not reference " + target);
  }
  // This failure does not end the check, so the content findings are added after it.
  if (profile_is_strict(in.profile) && in.is_v2 && ref.list_key == kListCreated)
    push_failure(lists, sc::kAssertionExternalReferenceCreated, url,
                 "external reference assertion is declared in created_assertions");

  // Only a labelled reference has its content checked. Without a label the function ends with an
  // informational entry, does not consult the external data and records no network need.
  if (label) {
    check_remote_assertions(target, *location, *location_url, url, in.external_data, lists, needs);
    return;
  }
  Json details = Json::object();
  details["uri"] = std::string(*location_url);
  details["retrieval"] = "not_attempted";
  push_informational_with_details(lists, sc::kQmAssertionExternalReferenceNotRetrieved, url,
                                  "externally referenced data was not retrieved", std::move(details));
}

}  // namespace

// The URL comes before the lists here, the reverse of push_failure. It returns void so that
// callers can report and leave in one return statement.
void push_cloud_data_malformed(std::string url, StatusLists& lists, std::string explanation) {
  push_failure(lists, sc::kAssertionCloudDataMalformed, std::move(url), std::move(explanation));
}

void push_external_reference_malformed(std::string url, StatusLists& lists, std::string explanation) {
  push_failure(lists, sc::kAssertionExternalReferenceMalformed, std::move(url), std::move(explanation));
}

// Adds either one inaccessible failure with a network need, or an accessible success followed by a
// match or a mismatch. The location must already be known to be a map.
void check_remote_assertions(std::string_view label, const CborValue& location, std::string_view location_url,
                             std::string_view assertion_uri, const ExternalDataMap* external_data,
                             StatusLists& lists, NetworkNeeds& needs) {
  const std::string url(assertion_uri);
  const std::string name(label);
  // Points into the caller's map, which must stay unchanged during the call. The lookup uses the
  // exact URL text, with no normalisation. A null map and an unknown URL both leave it null.
  const ByteVec* data = nullptr;
  if (external_data != nullptr)
    if (auto it = external_data->find(std::string(location_url)); it != external_data->end()) data = &it->second;

  if (data == nullptr) {
    Json details = label_uri_details(label, location_url);
    details["retrieval"] = "not_attempted";
    details["external_data"] = true;
    push_failure_with_details(lists, sc::kAssertionInaccessible, url,
                              "remotely stored assertion " + name + " was not retrieved", std::move(details));
    // The need carries the same URL text that the lookup uses as its key, so bytes supplied under
    // it are found on a later run.
    record_network_need(needs, ExternalDataNeed{std::string(location_url), name});
    return;
  }
  Json retrieved = label_uri_details(label, location_url);
  retrieved["retrieval"] = "caller_supplied";
  retrieved["external_data"] = true;
  push_success_with_details(lists, sc::kAssertionAccessible, url,
                            "remotely stored assertion " + name + " was retrieved", std::move(retrieved));

  // Starts as false so that each gap ends as a mismatch: no alg, an alg other than the three
  // named, no hash, or a digest that could not be computed. With alg "md5", for example, no digest
  // is computed at all.
  bool match = false;
  auto alg = cbor_map_get_text(location, "alg");
  const ByteVec* hash = cbor_map_get_bytes(location, "hash");
  if (alg && (*alg == "sha256" || *alg == "sha384" || *alg == "sha512") && hash != nullptr) {
    auto digest = digest_of(*alg, *data);
    match = digest && *digest == *hash;
  }
  Json result = label_uri_details(label, location_url);
  result["external_data"] = true;
  if (match)
    push_success_with_details(lists, sc::kAssertionHashedURIMatch, url,
                              "retrieved content for " + name + " matches its declared hash", std::move(result));
  else
    push_failure_with_details(lists, sc::kAssertionHashedURIMismatch, url,
                              "retrieved content for " + name + " does not match its declared hash", std::move(result));
}

void validate_remote_assertions(const ClaimReferences& refs, const RemoteAssertionInputs& in, StatusLists& lists,
                                NetworkNeeds& needs) {
  for (const auto& ref : refs.references) {
    if (!ref.label) continue;
    const std::string_view base = label_instance_base(*ref.label);
    const bool cloud = base == kCloudDataLabel;
    if (!cloud && base != kExternalReferenceLabel) continue;
    const DecodedAssertion* decoded = find_decoded_assertion(refs, *ref.label);
    // A reference whose assertion was not found or not decoded is passed over without a finding
    // from this function.
    if (decoded == nullptr || !decoded->value) continue;
    const std::string url = assertion_uri(in.manifest_label, *ref.label);
    if (cloud)
      check_cloud_data(*decoded->value, url, in, lists, needs);
    else
      check_external_reference(ref, *decoded->value, url, in, lists, needs);
  }
}

}  // namespace quillmar::validate
