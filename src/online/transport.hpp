// The HTTP client as the online step and the telemetry sender see it. It is
// libcurl, kept in a library of its own (online/http/) that is loaded when a
// call first goes to the network: libcurl and the libraries it brings (LDAP,
// Kerberos, SSH, HTTP/2, IDN) are then no cost of importing the module. The two
// sides are built together and pass these records as they are; the ABI number
// and the records' sizes refuse a library of another build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmar::online {

// The library's file name; it is looked for in the folder of the binary that
// holds this code (the module's own folder), never on a search path.
inline constexpr std::string_view kTransportFile = "libquillmar_http.so";
// The one symbol the library exports.
inline constexpr const char* kTransportEntry = "quillmar_http_transport";
inline constexpr std::uint32_t kTransportAbi = 1;

struct TransportAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// A URL as the client reads it.
struct UrlHost {
  bool parsed = false;
  std::string error;  // the client's reason when not parsed
  bool has_host = false;
  std::string host;  // as looked up and sent (an IDN as punycode), IPv6 in brackets
  std::string port;  // the scheme's default when the URL gives none
};

enum class TransferMethod : std::uint8_t { Get, Post };

// One request of a guarded fetch: no redirect is followed, and every socket
// the client opens must go to one of the permitted addresses.
struct TransferRequest {
  std::string url;
  TransferMethod method = TransferMethod::Get;
  const std::vector<std::uint8_t>* body = nullptr;  // none when null
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::uint64_t byte_limit = 0;
  long connect_timeout_ms = 0;
  long request_timeout_ms = 0;
  std::string user_agent;
  std::string_view roots_pem;  // the only TLS anchors
  std::string resolve_entry;   // "host:port:addr,..." pinning the name; empty for a literal address
  const std::vector<TransportAddress>* permitted = nullptr;
  std::size_t max_location_bytes = 0;  // a longer location is cut one byte past this
};

struct TransferResult {
  bool transport_ok = false;
  std::string error;  // the client's text when not
  long status = 0;
  std::vector<std::uint8_t> body;  // of a 2xx answer, at most byte_limit + 1 bytes
  bool oversize = false;
  std::optional<std::string> location;
  bool socket_refused = false;                     // a socket to an address not permitted
  std::optional<TransportAddress> refused_address;  // none when it was not an IP address
};

struct TransportApi {
  std::uint32_t abi;
  std::uint32_t layout;
  void (*read_url)(const std::string& url, UrlHost& out);
  void (*transfer)(const TransferRequest& request, TransferResult& out);
  // A JSON body posted once, the answer ignored; only http and https.
  void (*post_json)(const std::string& url, std::string_view body, std::string_view roots_pem, long timeout_ms);
};

// What both sides must agree on besides the ABI number.
inline constexpr std::uint32_t kTransportLayout = static_cast<std::uint32_t>(
    sizeof(UrlHost) * 1 + sizeof(TransferRequest) * 3 + sizeof(TransferResult) * 7 + sizeof(TransportApi) * 11 +
    sizeof(std::string) * 13 + sizeof(std::vector<std::uint8_t>) * 17);

// The client, loaded on the first call that needs it and kept for the
// process; when it cannot be loaded, the error says why (a request then fails
// with that text: nothing is fetched).
Result<const TransportApi*, std::string> http_transport();

}  // namespace quillmar::online

extern "C" {
// The library's entry: its table when abi is the one it was built with, else null.
using QuillmarHttpTransportFn = const quillmar::online::TransportApi* (*)(std::uint32_t abi);
}
