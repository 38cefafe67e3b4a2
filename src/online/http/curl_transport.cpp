// The HTTP client over libcurl: the library that online/transport.hpp loads.
// It holds only the transfers; the policy (schemes, addresses, redirects,
// limits) stays with the online step, which hands each request here.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/ascii.hpp"
#include "online/curl.hpp"
#include "online/transport.hpp"

namespace quillmar::online {
namespace {

// Owns a string that libcurl allocated, so the early returns in read_url free it too. The pointer
// starts as null, which curl_free accepts, and a copy must not be made because both objects would
// free the same memory.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// State shared with libcurl's callbacks during one transfer.
struct Hop {
  CURL* curl = nullptr;
  const TransferRequest* request = nullptr;
  TransferResult* out = nullptr;
};

// Gives 0 while no response has arrived, because libcurl then has no code to report.
long response_code(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// libcurl calls this once per received chunk. Returning the full chunk length means the chunk was
// handled, and a different count makes libcurl abort the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  // The status is asked for on each chunk because the body callback is not told which response the
  // data belongs to.
  const long code = response_code(hop->curl);
  if (code < 200 || code >= 300) return len;  // redirect and error bodies are not kept
  // Keep at most limit + 1 bytes: one past the limit is enough to know it is exceeded.
  const std::uint64_t limit = hop->request->byte_limit;
  auto& body = hop->out->body;
  // Adding 1 to UINT64_MAX would wrap to 0 and leave no room at all, so that limit is used as it
  // is.
  const std::uint64_t cap = limit == UINT64_MAX ? UINT64_MAX : limit + 1;
  // With a limit of 10, 8 bytes stored and a chunk of 5, cap is 11, room is 3 and 3 bytes are
  // taken. The body then holds 11 bytes, which is over the limit. A body of exactly 10 bytes
  // passes.
  const std::uint64_t room = cap - std::min<std::uint64_t>(cap, body.size());
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(room, len));
  body.insert(body.end(), data, data + take);
  if (body.size() > limit) {
    hop->out->oversize = true;
    return 0;  // stops the transfer
  }
  return len;
}

// Receives one header line per call, status lines included, with the line end still attached and
// no terminating NUL, hence the view built with an explicit length.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  auto& location = hop->out->location;
  if (line.substr(0, 5) == "HTTP/") {
    location.reset();  // a new response (after 100 Continue, say)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The first location header of a response wins; later ones are ignored until a new status line
    // resets the value.
    if (ascii_iequals(trim_ascii_space(line.substr(0, colon)), "location") && !location) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      // One byte beyond the maximum is kept so that an overlong value can be told from one that
      // just fits: with a maximum of 8, a longer value is stored as 9 bytes.
      location = std::string(value.substr(0, hop->request->max_location_bytes + 1));
    }
  }
  return len;
}

// Gives none for other address families and for lengths too short for the family's structure,
// which on_open_socket then treats as not listed. The structures are filled by memcpy because
// libcurl types the address as a plain sockaddr.
std::optional<TransportAddress> address_of(const curl_sockaddr* sa) {
  TransportAddress ip;
  if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &sa->addr, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in{};
    std::memcpy(&in, &sa->addr, sizeof in);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// Every socket the client opens must go to an address the policy returned,
// whatever the client resolved on its own.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* sa) {
  auto* hop = static_cast<Hop*>(user);
  const auto ip = purpose == CURLSOCKTYPE_IPCXN ? address_of(sa) : std::nullopt;
  const auto& permitted = *hop->request->permitted;
  const bool listed = ip && std::any_of(permitted.begin(), permitted.end(), [&](const TransportAddress& s) {
                        // The family is compared along with the bytes, so an IPv4 address cannot
                        // match an IPv6 one that starts with the same bytes.
                        return s.v6 == ip->v6 && s.bytes == ip->bytes;
                      });
  if (!listed) {
    hop->out->socket_refused = true;
    // This is none when the address could not be read or the socket was not meant for an IP
    // connection.
    hop->out->refused_address = ip;
    return CURL_SOCKET_BAD;
  }
  return ::socket(sa->family, sa->socktype, sa->protocol);
}

// Reports in stages: parsed is set once libcurl accepts the URL, has_host once both host and port
// are known. A caller must check has_host before it uses host or port.
void read_url(const std::string& url, UrlHost& out) {
  out = UrlHost{};
  CurlPtr<CURLU> u(curl_url());
  if (!u) return;
  // Unknown schemes are accepted here, so that such a URL still parses and the caller can judge
  // the scheme itself.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    out.error = curl_url_strerror(rc);
    return;
  }
  out.parsed = true;
  CurlString host, port;
#ifdef CURLU_PUNYCODE
  constexpr unsigned kHostFlags = CURLU_PUNYCODE;  // the name as it is looked up and sent
#else
  constexpr unsigned kHostFlags = 0;
#endif
  // With the default port flag, an https URL that names no port yields "443". A scheme without a
  // known default port fails here, which leaves parsed set but has_host not.
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, kHostFlags) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK)
    return;
  out.has_host = true;
  out.host = host.p;
  out.port = port.p;
}

// Performs one request and follows no redirect. A 3xx answer comes back with its status and the
// location that on_header kept, so the caller can check the next URL before it asks for another
// transfer.
void transfer(const TransferRequest& request, TransferResult& out) {
  out = TransferResult{};
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) {
    out.error = "the HTTP client could not start";
    return;
  }
  // libcurl keeps plain pointers to hop, errbuf, the two lists and the request body, so they must
  // stay alive and in place while curl_easy_perform runs.
  Hop hop{curl.get(), &request, &out};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();

  // Pin the name to the addresses the policy let through.
  CurlPtr<curl_slist> resolve;
  if (!request.resolve_entry.empty()) resolve.reset(curl_slist_append(nullptr, request.resolve_entry.c_str()));
  CurlPtr<curl_slist> headers;
  auto add_header = [&](const std::string& h) {
    // Appending to a list that has entries returns the same head pointer. The owner must therefore
    // let go before it takes the result, or reset would free the list just extended. On failure
    // the old list stays owned and unchanged.
    if (curl_slist* next = curl_slist_append(headers.get(), h.c_str())) {
      headers.release();
      headers.reset(next);
    }
  };
  if (request.content_type) add_header("content-type: " + *request.content_type);
  if (request.accept) add_header("accept: " + *request.accept);
  // A header name with nothing after the colon removes that header, so libcurl does not hold back
  // a larger body to wait for 100 Continue.
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the URL is requested as resolved by the caller, dot segments kept
  curl_easy_setopt(c, CURLOPT_PROXY, "");       // never through a proxy from the environment
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.request_timeout_ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl require that the certificate matches the host name in the URL.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);  // never the system store
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_COPY makes libcurl take its own copy, so the cast does not lead to a write into the
  // caller's data.
  curl_blob roots{const_cast<char*>(request.roots_pem.data()), request.roots_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  const bool post = request.method == TransferMethod::Post;
  if (post) curl_easy_setopt(c, CURLOPT_POST, 1L);
  if (request.body) {
    // Setting POSTFIELDS turns the request into a POST. CUSTOMREQUEST changes the verb that is
    // sent back to GET, while the body still goes out.
    if (!post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    // The explicit size lets the body contain zero bytes; without it libcurl would measure the
    // data with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // An empty vector may return a null data pointer, and with null libcurl would try to read the
    // body from its read callback instead.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     request.body->empty() ? "" : reinterpret_cast<const char*>(request.body->data()));
  } else if (post) {
    // A POST without a body must say so, for the same reason: otherwise libcurl would turn to its
    // read callback.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  const CURLcode rc = curl_easy_perform(c);
  out.status = response_code(c);
  // CURLE_OK means that the exchange completed, not that the server agreed: a 404 also sets
  // transport_ok, and the caller has to look at status.
  if (rc == CURLE_OK) {
    out.transport_ok = true;
  } else if (!out.socket_refused) {
    // libcurl does not fill the buffer for every error, so the generic text for the code stands
    // in. A refused socket gets no text here, since socket_refused and refused_address describe
    // it.
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
}

// Without a write callback libcurl would print the answer to standard output.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// Sends one message and reports nothing back, neither a failed start nor a failed transfer. The
// call blocks for up to timeout_ms.
void post_json(const std::string& url, std::string_view body, std::string_view roots_pem, long timeout_ms) {
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return;
  CURL* c = curl.get();
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_blob blob{const_cast<char*>(roots_pem.data()), roots_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Only web requests: an endpoint such as file:// must not write anywhere.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The view need not end in a NUL, so the length has to be given. POSTFIELDS does not copy, so
  // body must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  (void)curl_easy_perform(c);  // the answer is ignored
}

// The initialiser is positional, so the order of the functions must follow the members of
// TransportApi. The table has static storage, so the pointer handed out below stays valid while
// the library is loaded.
constexpr TransportApi kApi{kTransportAbi, kTransportLayout, read_url, transfer, post_json};

}  // namespace
}  // namespace quillmar::online

// Called once, by the loader's once-only guard, before any other use.
extern "C" __attribute__((visibility("default"))) const quillmar::online::TransportApi* quillmar_http_transport(
    std::uint32_t abi) {
  // The version is compared before libcurl is initialised, so a mismatch leaves no global state
  // behind.
  if (abi != quillmar::online::kTransportAbi) return nullptr;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &quillmar::online::kApi;
}
