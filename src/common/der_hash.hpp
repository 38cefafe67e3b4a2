// A hash for hash tables keyed by DER encodings of signed objects
// (certificates, responses). Their last bytes are a signature, so hashing the
// length and the tail tells entries apart as well as hashing every byte, at a
// fixed cost; lookups still compare the whole encodings.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quillmar {

inline constexpr std::size_t kDerHashTailBytes = 32;

inline std::size_t der_tail_hash(std::string_view der) {
  const std::size_t n = der.size();
  const std::string_view tail = n > kDerHashTailBytes ? der.substr(n - kDerHashTailBytes) : der;
  return std::hash<std::string_view>{}(tail) ^ (n * 0x9E3779B97F4A7C15ull);
}

struct DerTailHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view der) const { return der_tail_hash(der); }
};

}  // namespace quillmar
