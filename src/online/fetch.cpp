// The guarded fetch: one transfer of the HTTP client per hop, redirects
// followed here, name resolution through the address policy and pinned into
// the transfer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/bounded_text.hpp"
#include "trust-lists/builtin_pem.hpp"
#include "online/online.hpp"
#include "online/transport.hpp"

namespace quillmar::online {
namespace {

// The refused flag separates what the fetch itself will not do or accept, such as a scheme, an
// oversized body or a further redirect, from failures of the client, the network or the server.
FetchResult fail(std::string message, std::uint32_t requests, bool refused) {
  FetchResult r;
  r.message = std::move(message);
  r.requests = requests;
  r.refused = refused;
  return r;
}

// The refused flag for address failures is read back out of the message text. A message that loses
// the marker would turn a refusal into an ordinary failure.
bool contains_marker(std::string_view text) { return text.find(kNotPermittedMarker) != std::string_view::npos; }

struct Target {
  std::string host;  // as the client will see it (IPv6 in brackets)
  std::string netloc;
  std::uint16_t port = 0;
};

std::optional<Target> target_of(const TransportApi& client, const std::string& url, std::string& error) {
  UrlHost u;
  // The client's own parser splits the URL, so the host that is checked is the one the client will
  // connect to.
  client.read_url(url, u);
  if (!u.parsed) {
    if (!u.error.empty()) error = bounded_quote(url) + " is not a usable URL: " + u.error;
    return std::nullopt;
  }
  if (!u.has_host) {
    error = bounded_quote(url) + " names no host";
    return std::nullopt;
  }
  Target t;
  t.host = u.host;
  const unsigned long p = std::strtoul(u.port.c_str(), nullptr, 10);
  // strtoul gives 0 for text without digits, so this catches a missing port as well as port 0. The
  // upper bound keeps the cast below from losing bits.
  if (p == 0 || p > 65535) {
    error = bounded_quote(url) + " names no usable port";
    return std::nullopt;
  }
  t.port = static_cast<std::uint16_t>(p);
  t.netloc = t.host + ":" + u.port;
  return t;
}

struct HopResult {
  bool transport_ok = false;
  std::string error;
  long status = 0;
};

// Carries out one hop and follows nothing. The body, location and oversize flag reach the caller
// through hop, while the returned struct holds the status and an error in words.
HopResult run_hop(const TransportApi& client, const OnlineAgent& agent, const HttpRequestSpec& spec,
                  const std::string& url, const Target& target, const std::vector<SocketAddress>& permitted,
                  TransferResult& hop) {
  TransferRequest request;
  request.url = url;
  request.method = spec.method == HttpMethod::Post ? TransferMethod::Post : TransferMethod::Get;
  request.body = spec.body ? &*spec.body : nullptr;
  request.content_type = spec.content_type;
  request.accept = spec.accept;
  request.byte_limit = spec.byte_limit;
  request.connect_timeout_ms = agent.connect_timeout_ms;
  request.request_timeout_ms = agent.request_timeout_ms;
  request.user_agent = agent.user_agent;
  request.roots_pem = agent.web_roots_pem;
  request.max_location_bytes = kMaxRedirectLocationBytes;
  std::vector<TransportAddress> addresses;
  addresses.reserve(permitted.size());
  for (const auto& s : permitted) addresses.push_back({s.ip.v6, s.ip.bytes});
  // The request keeps pointers to this vector and to the body in spec; both outlive the transfer
  // call below.
  request.permitted = &addresses;

  // Pin the name to the addresses the policy let through.
  const bool literal = IpAddress::parse(target.host.size() >= 2 && target.host.front() == '['
                                            ? std::string_view(target.host).substr(1, target.host.size() - 2)
                                            : std::string_view(target.host))
                           .has_value();
  if (!literal) {
    // With two addresses on port 443 the entry reads host:443:first,[second], where brackets mark
    // an IPv6 address and keep its colons apart from the separators. A host that is already an
    // address needs no entry.
    std::string entry = target.host + ":" + std::to_string(target.port) + ":";
    for (std::size_t i = 0; i < permitted.size(); ++i) {
      if (i) entry += ",";
      entry += permitted[i].ip.v6 ? "[" + permitted[i].ip.to_string() + "]" : permitted[i].ip.to_string();
    }
    request.resolve_entry = std::move(entry);
  }

  client.transfer(request, hop);
  HopResult out;
  out.status = hop.status;
  out.transport_ok = hop.transport_ok;
  if (hop.transport_ok) return out;
  if (hop.socket_refused) {
    std::string at = "an unknown address";
    if (hop.refused_address) {
      IpAddress ip;
      ip.v6 = hop.refused_address->v6;
      ip.bytes = hop.refused_address->bytes;
      at = ip.to_string();
    }
    // The marker in this text is what makes http_fetch() report the failure as refused.
    out.error = "connection to " + at + " refused: this " + std::string(kNotPermittedMarker);
  } else {
    out.error = std::move(hop.error);
  }
  return out;
}

}  // namespace

OnlineAgent build_http_agent(bool allow_private_networks) {
  // The timeouts, the user agent and the lookup keep the defaults of OnlineAgent.
  OnlineAgent agent;
  agent.allow_private_networks = allow_private_networks;
  agent.web_roots_pem = trust_lists::web_roots_pem();
  return agent;
}

FetchResult http_fetch(const OnlineAgent& agent, const HttpRequestSpec& spec) {
  std::string url = spec.url;
  std::uint32_t requests = 0;
  // Each pass is one hop. A redirect target goes through the same scheme, host and address checks
  // as the first URL, because the loop starts over with it.
  for (;;) {
    const auto parts = split_url_scheme(url);
    if (!parts) return fail(url + " is not an absolute URL", requests, true);
    const bool plain_ok = spec.allow_plain_http || agent.allow_private_networks;
    if (!ascii_iequals(parts->scheme, "https") && !(plain_ok && ascii_iequals(parts->scheme, "http")))
      return fail(std::string(parts->scheme) + " is not allowed for this request; https is required", requests, true);

    // Loaded by the first request that gets this far; none is sent without it.
    const auto client = http_transport();
    if (!client) return fail(client.error(), requests, false);
    ++requests;  // counted whatever the outcome
    std::string error;
    // The request has been counted by now, so a hop that fails on its host or its lookup still
    // shows in the total.
    const auto target = target_of(*client.value(), url, error);
    if (!target) return fail(error, requests, contains_marker(error));
    auto permitted = resolve_public_addresses(agent.allow_private_networks, target->netloc, agent.lookup);
    if (!permitted) return fail(permitted.error(), requests, contains_marker(permitted.error()));

    // Made anew for each hop, so no body or location of an earlier answer carries over.
    TransferResult hop;
    const HopResult r = run_hop(*client.value(), agent, spec, url, *target, permitted.value(), hop);
    // Tested before the status and the transport outcome, so a body over the limit gets its own
    // message whatever else happened.
    if (hop.oversize)
      return fail("the response is larger than the " + std::to_string(spec.byte_limit) + " byte limit", requests,
                  true);
    // Comes before the transport check: an error status that did arrive is reported even if the
    // transfer then broke off.
    if (r.status >= 400) return fail("the server answered HTTP " + std::to_string(r.status), requests, false);
    if (!r.transport_ok) return fail(r.error, requests, contains_marker(r.error));

    // The whole 3xx range counts as a redirect, so a 304 without a location ends as a failure.
    if (r.status >= 300 && r.status <= 399) {
      // Tested only when another hop would be needed, so a final answer on the last permitted hop
      // still succeeds.
      if (requests == kMaxHops)
        return fail("more than " + std::to_string(kMaxRedirects) + " redirects", requests, true);
      if (!hop.location) return fail("a redirect carried no location", requests, false);
      const std::string_view trimmed = trim_ascii_space(*hop.location);
      if (trimmed.empty() || hop.location->size() > kMaxRedirectLocationBytes)
        return fail("unusable redirect to " + bounded_quote(*hop.location), requests, false);
      // A relative location is resolved against the URL of this hop, not the one first asked for.
      // The method and body come from spec on every hop, so a redirected POST is sent again as a
      // POST.
      auto next = resolve_redirect(url, trimmed);
      if (!next) return fail("unusable redirect to " + bounded_quote(*hop.location), requests, false);
      url = std::move(*next);
      continue;
    }
    // Only a completed transfer with a status below 300 gets here, so an empty body is still a
    // success.
    FetchResult ok;
    ok.ok = true;
    ok.body = std::move(hop.body);
    ok.requests = requests;
    return ok;
  }
}

std::string encode_base64(Bytes data) { return base64::encode(data); }

}  // namespace quillmar::online
