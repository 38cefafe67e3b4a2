// The guarded fetch: one libcurl transfer per hop, redirects followed here,
// name resolution through the address policy and pinned into the transfer.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/base64.hpp"
#include "common/bounded_text.hpp"
#include "trust-lists/builtin_pem.hpp"
#include "online/curl.hpp"
#include "online/online.hpp"

namespace quillmar::online {
namespace {

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

void curl_global_once() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// State shared with libcurl's callbacks during one hop.
struct Hop {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  ByteVec body;
  bool oversize = false;
  std::optional<std::string> location;
  const std::vector<SocketAddress>* permitted = nullptr;
  std::string socket_refusal;
};

long response_code(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  const long code = response_code(hop->curl);
  if (code < 200 || code >= 300) return len;  // redirect and error bodies are not kept
  // Keep at most limit + 1 bytes: one past the limit is enough to know it is exceeded.
  const std::uint64_t cap = hop->limit == UINT64_MAX ? UINT64_MAX : hop->limit + 1;
  const std::uint64_t room = cap - std::min<std::uint64_t>(cap, hop->body.size());
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(room, len));
  hop->body.insert(hop->body.end(), data, data + take);
  if (hop->body.size() > hop->limit) {
    hop->oversize = true;
    return 0;  // stops the transfer
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    hop->location.reset();  // a new response (after 100 Continue, say)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (iequals(trim_ws(line.substr(0, colon)), "location") && !hop->location) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      hop->location = std::string(value.substr(0, kMaxRedirectLocationBytes + 1));
    }
  }
  return len;
}

std::optional<IpAddress> address_of(const curl_sockaddr* sa) {
  IpAddress ip;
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
  const bool listed = ip && std::any_of(hop->permitted->begin(), hop->permitted->end(),
                                        [&](const SocketAddress& s) { return s.ip == *ip; });
  if (!listed) {
    hop->socket_refusal = "connection to " + (ip ? ip->to_string() : std::string("an unknown address")) +
                          " refused: this " + std::string(kNotPermittedMarker);
    return CURL_SOCKET_BAD;
  }
  return ::socket(sa->family, sa->socktype, sa->protocol);
}

FetchResult fail(std::string message, std::uint32_t requests, bool refused) {
  FetchResult r;
  r.message = std::move(message);
  r.requests = requests;
  r.refused = refused;
  return r;
}

bool contains_marker(std::string_view text) { return text.find(kNotPermittedMarker) != std::string_view::npos; }

struct Target {
  std::string host;  // as the client will see it (IPv6 in brackets)
  std::string netloc;
  std::uint16_t port = 0;
};

std::optional<Target> target_of(const std::string& url, std::string& error) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return std::nullopt;
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    error = bounded_quote(url) + " is not a usable URL: " + curl_url_strerror(rc);
    return std::nullopt;
  }
  CurlString host, port;
#ifdef CURLU_PUNYCODE
  constexpr unsigned kHostFlags = CURLU_PUNYCODE;  // the name as it is looked up and sent
#else
  constexpr unsigned kHostFlags = 0;
#endif
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, kHostFlags) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    error = bounded_quote(url) + " names no host";
    return std::nullopt;
  }
  Target t;
  t.host = host.p;
  const unsigned long p = std::strtoul(port.p, nullptr, 10);
  if (p == 0 || p > 65535) {
    error = bounded_quote(url) + " names no usable port";
    return std::nullopt;
  }
  t.port = static_cast<std::uint16_t>(p);
  t.netloc = t.host + ":" + port.p;
  return t;
}

struct HopResult {
  bool transport_ok = false;
  std::string error;
  long status = 0;
};

HopResult run_hop(const OnlineAgent& agent, const HttpRequestSpec& spec, const std::string& url, const Target& target,
                  const std::vector<SocketAddress>& permitted, Hop& hop) {
  HopResult out;
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) {
    out.error = "the HTTP client could not start";
    return out;
  }
  hop.curl = curl.get();
  hop.limit = spec.byte_limit;
  hop.permitted = &permitted;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();

  // Pin the name to the addresses the policy let through.
  CurlPtr<curl_slist> resolve;
  const bool literal = IpAddress::parse(target.host.size() >= 2 && target.host.front() == '['
                                            ? std::string_view(target.host).substr(1, target.host.size() - 2)
                                            : std::string_view(target.host))
                           .has_value();
  if (!literal) {
    std::string entry = target.host + ":" + std::to_string(target.port) + ":";
    for (std::size_t i = 0; i < permitted.size(); ++i) {
      if (i) entry += ",";
      entry += permitted[i].ip.v6 ? "[" + permitted[i].ip.to_string() + "]" : permitted[i].ip.to_string();
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  CurlPtr<curl_slist> headers;
  auto add_header = [&](const std::string& h) {
    if (curl_slist* next = curl_slist_append(headers.get(), h.c_str())) {
      headers.release();
      headers.reset(next);
    }
  };
  if (spec.content_type) add_header("content-type: " + *spec.content_type);
  if (spec.accept) add_header("accept: " + *spec.accept);
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the URL is requested as resolved here, dot segments kept
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, agent.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, agent.request_timeout_ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);  // never the system store
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_blob roots{const_cast<char*>(agent.web_roots_pem.data()), agent.web_roots_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  if (spec.method == HttpMethod::Post) curl_easy_setopt(c, CURLOPT_POST, 1L);
  if (spec.body) {
    if (spec.method == HttpMethod::Get) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, spec.body->empty() ? "" : reinterpret_cast<const char*>(spec.body->data()));
  } else if (spec.method == HttpMethod::Post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  const CURLcode rc = curl_easy_perform(c);
  out.status = response_code(c);
  if (rc == CURLE_OK) {
    out.transport_ok = true;
  } else if (!hop.socket_refusal.empty()) {
    out.error = hop.socket_refusal;
  } else {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  return out;
}

}  // namespace

OnlineAgent build_http_agent(bool allow_private_networks) {
  curl_global_once();
  OnlineAgent agent;
  agent.allow_private_networks = allow_private_networks;
  agent.web_roots_pem = trust_lists::web_roots_pem();
  return agent;
}

FetchResult http_fetch(const OnlineAgent& agent, const HttpRequestSpec& spec) {
  curl_global_once();
  std::string url = spec.url;
  std::uint32_t requests = 0;
  for (;;) {
    const auto parts = split_url_scheme(url);
    if (!parts) return fail(url + " is not an absolute URL", requests, true);
    const bool plain_ok = spec.allow_plain_http || agent.allow_private_networks;
    if (!iequals(parts->scheme, "https") && !(plain_ok && iequals(parts->scheme, "http")))
      return fail(std::string(parts->scheme) + " is not allowed for this request; https is required", requests, true);

    ++requests;  // counted whatever the outcome
    std::string error;
    const auto target = target_of(url, error);
    if (!target) return fail(error, requests, contains_marker(error));
    auto permitted = resolve_public_addresses(agent.allow_private_networks, target->netloc, agent.lookup);
    if (!permitted) return fail(permitted.error(), requests, contains_marker(permitted.error()));

    Hop hop;
    const HopResult r = run_hop(agent, spec, url, *target, permitted.value(), hop);
    if (hop.oversize)
      return fail("the response is larger than the " + std::to_string(spec.byte_limit) + " byte limit", requests,
                  true);
    if (r.status >= 400) return fail("the server answered HTTP " + std::to_string(r.status), requests, false);
    if (!r.transport_ok) return fail(r.error, requests, contains_marker(r.error));

    if (r.status >= 300 && r.status <= 399) {
      if (requests == kMaxHops)
        return fail("more than " + std::to_string(kMaxRedirects) + " redirects", requests, true);
      if (!hop.location) return fail("a redirect carried no location", requests, false);
      const std::string_view trimmed = trim_ws(*hop.location);
      if (trimmed.empty() || hop.location->size() > kMaxRedirectLocationBytes)
        return fail("unusable redirect to " + bounded_quote(*hop.location), requests, false);
      auto next = resolve_redirect(url, trimmed);
      if (!next) return fail("unusable redirect to " + bounded_quote(*hop.location), requests, false);
      url = std::move(*next);
      continue;
    }
    FetchResult ok;
    ok.ok = true;
    ok.body = std::move(hop.body);
    ok.requests = requests;
    return ok;
  }
}

std::string encode_base64(Bytes data) { return base64::encode(data); }

}  // namespace quillmar::online
