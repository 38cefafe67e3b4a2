// URL splitting, redirect resolution and the address policy on arbitrary
// text. Names are answered by a stub from the input itself: nothing is looked
// up and nothing is connected to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "online/online.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  const std::string_view current = text.substr(0, cut);
  const std::string_view location = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  if (auto parts = online::split_url_scheme(current)) {
    if (parts->scheme.empty() || parts->authority.empty()) std::abort();
    if (parts->authority.find_first_of("/?#") != std::string_view::npos) std::abort();
  }
  // The next URL may itself be unusable ("///x"); the fetch refuses it on the next hop.
  if (auto next = online::resolve_redirect(current, location)) {
    if (location.find("://") == std::string_view::npos && next->find("://") == std::string::npos) std::abort();
  }

  const online::AddressLookup stub = [&](std::string_view) -> Result<std::vector<online::IpAddress>, std::string> {
    std::vector<online::IpAddress> out;
    for (std::size_t i = 0; i + 16 <= location.size() && out.size() < 8; i += 17) {
      online::IpAddress ip;
      ip.v6 = (location[i] & 1) != 0;
      for (std::size_t k = 0; k < 16; ++k) ip.bytes[k] = static_cast<std::uint8_t>(location[i + k]);
      if (!ip.v6) std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      out.push_back(ip);
    }
    return out;
  };
  for (bool allow : {false, true}) {
    auto r = online::resolve_public_addresses(allow, current, stub);
    if (r && !allow)
      for (const auto& a : r.value())
        if (online::classify_ip_address(a.ip)) std::abort();  // a forbidden address got through
  }
  if (auto ip = online::IpAddress::parse(current)) (void)online::classify_ip_address(*ip);
  return 0;
}
