// The online switch and the address policy.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/env_word.hpp"
#include "common/bounded_text.hpp"
#include "common/options.hpp"
#include "online/online.hpp"

namespace quillmar::online {

std::string OnlinePreferenceError::display() const {
  switch (kind) {
    case OnlinePreferenceErrorKind::InvalidEnv:
      return "invalid QUILLMAR_C2PA_ONLINE value: " + bounded_quote(text) + " (expected on or off)";
  }
  return text;
}

// Takes the variable's value as a parameter, so the decision can be made without touching the
// environment. Null means that the variable is not set.
Result<bool, OnlinePreferenceError> online_switch(std::optional<bool> option, const char* env_value) {
  if (option) return *option;
  if (!env_value) return false;
  if (auto word = parse_switch_word(env_value)) return *word;
  // The value may hold arbitrary bytes, so it is made valid UTF-8 before it goes into an error
  // text.
  return make_err(OnlinePreferenceError{OnlinePreferenceErrorKind::InvalidEnv, utf8_lossy(env_value)});
}

Result<bool, OnlinePreferenceError> online_switch(const VerifyOptions& options) {
  // The variable is read only when the option leaves it open.
  if (options.online) return *options.online;
  return online_switch(std::nullopt, std::getenv(std::string(kOnlineEnv).c_str()));
}

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // INET6_ADDRSTRLEN is the room for the longest IPv6 text, so longer input cannot be a literal.
  // The copy below adds the NUL that inet_pton needs.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  in_addr a4{};
  // inet_pton takes four decimal parts and no short forms, so "127.1" is no literal here and
  // resolve_public_addresses sends it to the lookup, whose results are classified as well.
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // The address is in network order, so bytes[0] is the first octet. The other 12 bytes stay
    // zero, which the default comparison relies on.
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

namespace {

// A network and its prefix length. The bits of a to d beyond the prefix must be zero, because
// classify_ipv4 masks just the address and such a row would not match.
struct V4Row {
  std::uint8_t a, b, c, d;
  unsigned prefix;
  std::string_view cls;
};

constexpr V4Row kV4Table[] = {
    {0, 0, 0, 0, 8, "unspecified network"},
    {10, 0, 0, 0, 8, "private network"},
    {100, 64, 0, 0, 10, "carrier-grade NAT"},
    {127, 0, 0, 0, 8, "loopback"},
    {169, 254, 0, 0, 16, "link-local, including the cloud metadata service"},
    {172, 16, 0, 0, 12, "private network"},
    {192, 0, 0, 0, 24, "IETF protocol assignment"},
    {192, 0, 2, 0, 24, "documentation"},
    {192, 168, 0, 0, 16, "private network"},
    {198, 18, 0, 0, 15, "benchmarking"},
    {198, 51, 100, 0, 24, "documentation"},
    {203, 0, 113, 0, 24, "documentation"},
    {224, 0, 0, 0, 4, "multicast"},
    {240, 0, 0, 0, 4, "reserved or broadcast"},
};

// Each octet is widened before the shift, as shifting a promoted int by 24 could overflow into the
// sign bit.
std::uint32_t be32(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Reads four bytes from offset at, so at must be 12 or less. This lets IPv4 addresses embedded in
// IPv6 go through the same table.
std::optional<std::string_view> classify_v4_at(const IpAddress& ip, std::size_t at) {
  return classify_ipv4({ip.bytes[at], ip.bytes[at + 1], ip.bytes[at + 2], ip.bytes[at + 3]});
}

// Host and port of a netloc; an IPv6 host comes without its brackets.
std::optional<std::pair<std::string, std::uint16_t>> split_netloc(std::string_view netloc) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443" gives
  // host "::1" and port 443.
  const auto colon = netloc.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = netloc.substr(0, colon);
  const std::string_view port_text = netloc.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port_text.empty()) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check rejects trailing text such as "80x". The range is checked before the value is
  // narrowed to 16 bits, where 65537 would turn into 1.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  return std::make_pair(std::string(host), static_cast<std::uint16_t>(port));
}

}  // namespace

std::optional<std::string_view> classify_ipv4(const std::array<std::uint8_t, 4>& o) {
  const std::uint32_t v = be32(o[0], o[1], o[2], o[3]);
  for (const auto& row : kV4Table) {
    const std::uint32_t mask = row.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - row.prefix);
    if ((v & mask) == be32(row.a, row.b, row.c, row.d)) return row.cls;
  }
  return std::nullopt;
}

// The order matters: the two special addresses come first, then the forms that embed an IPv4
// address, then the IPv6 ranges. An embedded address that the table does not list falls through to
// the later checks.
std::optional<std::string_view> classify_ip_address(const IpAddress& ip) {
  if (!ip.v6) return classify_v4_at(ip, 0);
  std::array<std::uint16_t, 8> g{};
  // Joins byte pairs into the groups of the written form, so bytes 0x20 and 0x01 give 0x2001.
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((ip.bytes[2 * i] << 8) | ip.bytes[2 * i + 1]);
  bool all_zero_but_last = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0;
  if (all_zero_but_last && g[7] == 0) return "unspecified address";
  if (all_zero_but_last && g[7] == 1) return "loopback";
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && (g[5] == 0 || g[5] == 0xffff))
    if (auto c = classify_v4_at(ip, 12)) return c;
  // The NAT64 prefix 64:ff9b also has the IPv4 address at the end.
  if (g[0] == 0x64 && g[1] == 0xff9b)
    if (auto c = classify_v4_at(ip, 12)) return c;
  if (g[0] == 0x2002)
    if (auto c = classify_v4_at(ip, 2)) return c;
  if ((g[0] & 0xff00) == 0xff00) return "multicast";
  // The mask ignores the lowest bit of the first byte, so both fc and fd match.
  if ((g[0] & 0xfe00) == 0xfc00) return "unique local";
  // Ten bits are compared, which covers fe80 to febf.
  if ((g[0] & 0xffc0) == 0xfe80) return "link-local";
  if (g[0] == 0x0100 && g[1] == 0 && g[2] == 0 && g[3] == 0) return "discard-only";
  if (g[0] == 0x2001 && g[1] == 0x0db8) return "documentation";
  return std::nullopt;
}

Result<std::vector<IpAddress>, std::string> system_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return make_err("could not resolve " + h + ": " + ::gai_strerror(rc));
  // The guard is set up after the error check because the list is valid only on success.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<IpAddress> out;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    IpAddress ip;
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa{};
      std::memcpy(&sa, p->ai_addr, sizeof sa);
      std::memcpy(ip.bytes.data(), &sa.sin_addr, 4);
    } else if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa{};
      std::memcpy(&sa, p->ai_addr, sizeof sa);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &sa.sin6_addr, 16);
    } else {
      // Other families are passed over, so the result can be empty without being an error;
      // resolve_public_addresses reports that case.
      continue;
    }
    out.push_back(ip);
  }
  return out;
}

Result<std::vector<SocketAddress>, std::string> resolve_public_addresses(bool allow_private_networks,
                                                                         std::string_view netloc,
                                                                         const AddressLookup& lookup) {
  const auto parts = split_netloc(netloc);
  if (!parts) return make_err(std::string(netloc) + " is not a host and port");
  const auto& [host, port] = *parts;
  std::vector<IpAddress> found;
  // A literal needs no lookup but still goes through the classification below.
  if (auto literal = IpAddress::parse(host)) {
    found.push_back(*literal);
  } else {
    auto looked_up = lookup ? lookup(host) : system_lookup(host);
    if (!looked_up) return make_err(std::move(looked_up).error());
    found = std::move(looked_up).value();
  }
  std::vector<SocketAddress> kept;
  std::optional<std::pair<IpAddress, std::string_view>> first_refused;
  for (const auto& ip : found) {
    const auto cls = allow_private_networks ? std::nullopt : classify_ip_address(ip);
    if (!cls) {
      kept.push_back({ip, port});
    } else if (!first_refused) {
      // One refused address is kept for the error text, and it matters only if no address is left.
      first_refused.emplace(ip, *cls);
    }
  }
  if (!kept.empty()) return kept;
  if (!first_refused) return make_err(std::string(netloc) + " resolves to no address");
  // The class and the marker join into one phrase, such as "a private network address is not
  // permitted". The marker must stay in the text, as it is how a refusal is recognised.
  return make_err(std::string(netloc) + " resolves to " + first_refused->first.to_string() + ", a " +
                  std::string(first_refused->second) + " " + std::string(kNotPermittedMarker));
}

std::optional<UrlParts> split_url_scheme(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view after = url.substr(sep + 3);
  if (after.empty()) return std::nullopt;
  const auto end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, end);
  if (authority.empty()) return std::nullopt;
  return UrlParts{url.substr(0, sep), authority,
                  end == std::string_view::npos ? std::string_view() : after.substr(end)};
}

std::optional<std::string> resolve_redirect(std::string_view current, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const auto parts = split_url_scheme(current);
  if (!parts) return std::nullopt;
  const std::string base = std::string(parts->scheme) + "://";
  // A location that starts with two slashes names a new authority and keeps the current scheme.
  if (location.substr(0, 2) == "//") return base + std::string(location.substr(2));
  if (!location.empty() && location.front() == '/') return base + std::string(parts->authority) + std::string(location);
  std::string_view path = parts->rest.substr(0, parts->rest.find_first_of("?#"));
  const auto slash = path.rfind('/');
  // A current URL without a path counts as the root, so the authority and the location do not run
  // together.
  const std::string dir = slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash + 1));
  return base + std::string(parts->authority) + dir + std::string(location);
}

}  // namespace quillmar::online
