// The online step: the online switch, the guarded HTTP(S) fetch and the
// executor that performs a first pass's network needs within a budget.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "validate/network_needs.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar {
struct VerifyOptions;
}

namespace quillmar::online {

inline constexpr std::string_view kOnlineEnv = "QUILLMAR_C2PA_ONLINE";
inline constexpr std::string_view kUserAgent = "quillmar-c2pa/1.1.0";
inline constexpr long kConnectTimeoutMs = 5000;
inline constexpr long kRequestTimeoutMs = 10000;  // connect, send, answer and body together
inline constexpr std::uint32_t kMaxRedirects = 3;
inline constexpr std::uint32_t kMaxHops = kMaxRedirects + 1;
// Requests started per verification; the need that spends it may finish its redirects.
inline constexpr std::uint32_t kRequestBudget = 16;
inline constexpr std::uint64_t kRemoteManifestByteLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kOcspByteLimit = 64ull * 1024;
inline constexpr std::uint64_t kDidDocumentByteLimit = 256ull * 1024;
inline constexpr std::uint64_t kExternalDataByteLimit = 64ull * 1024 * 1024;
// A location header longer than this is not followed.
inline constexpr std::size_t kMaxRedirectLocationBytes = 8192;
// The words by which a refusal of the address policy is recognised in any message.
inline constexpr std::string_view kNotPermittedMarker = "address is not permitted";

inline constexpr std::string_view kPurposeRemoteManifest = "remote_manifest";
inline constexpr std::string_view kPurposeOcspClaimSigner = "ocsp.claim_signer";
inline constexpr std::string_view kPurposeOcspCawgIdentity = "ocsp.cawg_identity";
inline constexpr std::string_view kPurposeDidDocument = "did_document";
inline constexpr std::string_view kPurposeExternalData = "external_data";

inline constexpr std::string_view kOutcomeFetched = "fetched";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeBlocked = "blocked";
inline constexpr std::string_view kOutcomeSkipped = "skipped";

// ---- the online switch ----

enum class OnlinePreferenceErrorKind { InvalidEnv };

struct OnlinePreferenceError {
  OnlinePreferenceErrorKind kind;
  std::string text;  // the variable's value as read
  std::string display() const;
};

// The option decides; else QUILLMAR_C2PA_ONLINE; else off. An unrecognised
// value is InvalidEnv, which callers count as off.
Result<bool, OnlinePreferenceError> online_switch(std::optional<bool> option, const char* env_value);
Result<bool, OnlinePreferenceError> online_switch(const VerifyOptions& options);

// ---- addresses ----

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A literal IPv4 dotted quad or IPv6 text (without brackets).
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// The class text of a forbidden address, none when permitted.
std::optional<std::string_view> classify_ipv4(const std::array<std::uint8_t, 4>& octets);
std::optional<std::string_view> classify_ip_address(const IpAddress& ip);

// The system's name lookup (host without brackets); the error is its message.
using AddressLookup = std::function<Result<std::vector<IpAddress>, std::string>(std::string_view host)>;
Result<std::vector<IpAddress>, std::string> system_lookup(std::string_view host);

// netloc is host ":" port, an IPv6 host in brackets. A literal address is used
// directly, anything else goes to lookup (the system's when empty). Without the
// flag, forbidden addresses are dropped; none left is an error.
Result<std::vector<SocketAddress>, std::string> resolve_public_addresses(bool allow_private_networks,
                                                                         std::string_view netloc,
                                                                         const AddressLookup& lookup = {});

// ---- the guarded fetch ----

struct OnlineAgent {
  bool allow_private_networks = false;
  long connect_timeout_ms = kConnectTimeoutMs;
  long request_timeout_ms = kRequestTimeoutMs;
  std::string user_agent = std::string(kUserAgent);
  AddressLookup lookup;          // empty: the system's
  std::string_view web_roots_pem;  // the only TLS anchors; the built-in web roots
};

OnlineAgent build_http_agent(bool allow_private_networks);

enum class HttpMethod { Get, Post };

struct HttpRequestSpec {
  HttpMethod method = HttpMethod::Get;
  std::optional<ByteVec> body;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::string url;
  std::uint64_t byte_limit = 0;
  bool allow_plain_http = false;
};

struct FetchResult {
  bool ok = false;
  ByteVec body;               // on success
  std::string message;        // on failure
  std::uint32_t requests = 0;  // requests sent, redirect hops included
  bool refused = false;       // the policy refused (scheme, address, redirects, size)
};

FetchResult http_fetch(const OnlineAgent& agent, const HttpRequestSpec& spec);

struct UrlParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;
};
std::optional<UrlParts> split_url_scheme(std::string_view url);

// The next URL for a location value received for current, none when unusable.
// Dot segments are kept as they are.
std::optional<std::string> resolve_redirect(std::string_view current, std::string_view location);

std::string encode_base64(Bytes data);

// ---- the executor and the network report member ----

struct NetworkRequestRecord {
  std::string purpose;
  std::string url;
  std::string outcome;
  std::string detail;
};

// The report's "network" member.
struct NetworkReport {
  bool enabled = false;
  std::vector<Json> needed;
  std::vector<NetworkRequestRecord> requests;
};

struct FetchedResources {
  std::vector<std::string> unreachable;  // certificate_sha256 of unserved OCSP needs, first-seen order
  std::optional<ByteVec> remote_manifest_store;
  std::map<std::string, ByteVec> ocsp_responses;  // by certificate_sha256
  std::map<std::string, Json> did_documents;      // by did
  std::map<std::string, ByteVec> external_data;   // by uri

  // An unserved OCSP need counts as something for the second pass to use.
  bool nothing_fetched() const {
    return !remote_manifest_store && unreachable.empty() && ocsp_responses.empty() && did_documents.empty() &&
           external_data.empty();
  }
};

struct FetchOutcome {
  NetworkReport report;
  FetchedResources fetched;
};

std::string_view need_purpose(const validate::NetworkNeed& need);
const std::string& need_url(const validate::NetworkNeed& need);
HttpRequestSpec request_for_need(const validate::NetworkNeed& need);

// Never fails; with online use off it fetches nothing and only records
// what was needed.
FetchOutcome fetch_network_needs(const VerifyOptions& options, const validate::NetworkNeeds& needs);
// The requests of an online step that is on, through the given agent.
FetchOutcome execute_network_needs(const OnlineAgent& agent, const validate::NetworkNeeds& needs);

// A copy of the options with the fetched material added.
VerifyOptions apply_fetched_resources(const VerifyOptions& options, const FetchedResources& fetched);

// The first "fetched" request of that purpose becomes "failed" with the detail.
void mark_fetch_failed(NetworkReport& report, std::string_view purpose, std::string detail);

void push_unique_string(std::vector<std::string>& list, std::string_view text);

std::vector<Json> collect_network_needs_json(const validate::NetworkNeeds& needs);

// {"enabled","needed","requests"}; fails only when the JSON writer does.
Result<std::string, std::string> serialize_network_report(const NetworkReport& report);
Json network_report_to_json(const NetworkReport& report);

}  // namespace quillmar::online
