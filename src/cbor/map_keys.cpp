#include "cbor/map_keys.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>

#include "common/digest.hpp"

namespace quillmar::cbor::detail {

namespace {

// The forms of a print: a leaf held as it is, a container's digest, and a long
// byte or text string's digest.
constexpr std::uint8_t kLiteral = 0;
constexpr std::uint8_t kContainer = 1;
constexpr std::uint8_t kLongBytes = 2;
constexpr std::uint8_t kLongText = 3;
// A literal print holds its form, the item's kind and the payload's length before the payload.
constexpr std::size_t kLiteralRoom = std::tuple_size_v<KeyPrint> - 3;
// Maps of up to this many keys are compared key by key rather than sorted.
constexpr std::size_t kScanKeys = 16;

std::uint8_t kind_byte(CborKind k) { return static_cast<std::uint8_t>(k); }

KeyPrint literal(CborKind kind, Bytes payload) {
  KeyPrint p{};
  p[0] = kLiteral;
  p[1] = kind_byte(kind);
  p[2] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 3);
  return p;
}

// One call per print, with no allocation: these run once per item inside a key.
KeyPrint digest_print(std::uint8_t form, Bytes data) {
  static_assert(std::tuple_size_v<KeyPrint> == 1 + 32);
  KeyPrint p{};
  p[0] = form;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), p.data() + 1, &len, fetched_md(HashAlg::Sha256), nullptr) != 1 || len != 32)
    throw std::runtime_error("digest failed");
  return p;
}

void append_u64(ByteVec& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

KeyPrint string_print(CborKind kind, Bytes s) {
  if (s.size() <= kLiteralRoom) return literal(kind, s);
  return digest_print(kind == CborKind::Text ? kLongText : kLongBytes, s);
}

// Equal for equal floats as keys: 0.0 and -0.0 are one, NaNs of one
// significand are one whatever their sign.
std::uint64_t float_identity(double f) {
  if (f == 0.0) return 0;
  const auto bits = std::bit_cast<std::uint64_t>(f);
  if (std::isnan(f)) return 0x7FF0000000000000ull | (bits & 0x000FFFFFFFFFFFFFull);
  return bits;
}

bool is_flat(const CborValue& key) {
  const CborKind k = key.kind();
  return k != CborKind::Array && k != CborKind::Map && k != CborKind::Tag;
}

template <typename T>
int order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_runs(Bytes a, Bytes b) {
  if (a.size() != b.size()) return order(a.size(), b.size());
  return a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
}

// A total order of flat keys in which equal keys, and only they, compare 0.
int compare_flat(const CborValue& a, const CborValue& b) {
  if (a.kind() != b.kind()) return order(kind_byte(a.kind()), kind_byte(b.kind()));
  switch (a.kind()) {
    case CborKind::Integer: return order(*a.as_integer(), *b.as_integer());
    case CborKind::Bytes: return compare_runs(*a.as_bytes(), *b.as_bytes());
    case CborKind::Text: return compare_runs(as_bytes(*a.as_text()), as_bytes(*b.as_text()));
    case CborKind::Bool: return order(*a.as_bool(), *b.as_bool());
    case CborKind::Float: return order(float_identity(*a.as_float()), float_identity(*b.as_float()));
    default: return 0;  // Null
  }
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Equal for keys compare_flat finds equal: the sort compares these first, so
// most comparisons never reach the keys themselves.
std::uint64_t flat_hash(const CborValue& key) {
  const std::uint64_t kind = kind_byte(key.kind());
  switch (key.kind()) {
    case CborKind::Integer: {
      const auto v = static_cast<unsigned __int128>(*key.as_integer());
      return mix(static_cast<std::uint64_t>(v) ^ mix(static_cast<std::uint64_t>(v >> 64) + kind));
    }
    case CborKind::Bytes: {
      const ByteVec& b = *key.as_bytes();
      return mix(kind ^
                 std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case CborKind::Text: return mix(kind ^ std::hash<std::string_view>{}(*key.as_text()));
    case CborKind::Bool: return mix(kind << 8 | (*key.as_bool() ? 1 : 0));
    case CborKind::Float: return mix(kind ^ mix(float_identity(*key.as_float())));
    default: return mix(kind);
  }
}

std::uint64_t print_hash(const KeyPrint& p) {
  std::uint64_t h = p[0];
  for (std::size_t at = 1; at + 8 <= p.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, p.data() + at, sizeof word);
    h = mix(h ^ word);
  }
  return h;
}

// Whether two of the n items that `take` accepts are equal by `compare` (a
// total order, 0 for equal items): pair by pair while they are few, else
// sorted by `hash`, which equal items share, and by `compare` where hashes
// meet, so that n items cost n log n comparisons, most of them of hashes.
template <typename Take, typename Hash, typename Compare>
bool two_equal(std::size_t n, Take take, Hash hash, Compare compare) {
  if (n < 2) return false;
  if (n <= kScanKeys) {
    for (std::size_t i = 1; i < n; ++i) {
      if (!take(i)) continue;
      for (std::size_t j = 0; j < i; ++j)
        if (take(j) && compare(i, j) == 0) return true;
    }
    return false;
  }
  struct Keyed {
    std::uint64_t hash;
    std::size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (take(i)) keyed.push_back({hash(i), i});
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    return a.hash != b.hash ? a.hash < b.hash : compare(a.at, b.at) < 0;
  });
  return std::adjacent_find(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
           return a.hash == b.hash && compare(a.at, b.at) == 0;
         }) != keyed.end();
}

}  // namespace

KeyPrint leaf_print(const CborValue& leaf) {
  switch (leaf.kind()) {
    case CborKind::Integer: {
      const auto v = static_cast<unsigned __int128>(*leaf.as_integer());
      std::array<std::uint8_t, 16> be;
      for (std::size_t i = 0; i < be.size(); ++i) be[i] = static_cast<std::uint8_t>(v >> (120 - 8 * i));
      return literal(CborKind::Integer, be);
    }
    case CborKind::Bytes: return string_print(CborKind::Bytes, *leaf.as_bytes());
    case CborKind::Text: return string_print(CborKind::Text, as_bytes(*leaf.as_text()));
    case CborKind::Bool: {
      const std::uint8_t b = *leaf.as_bool() ? 1 : 0;
      return literal(CborKind::Bool, Bytes(&b, 1));
    }
    case CborKind::Float: {
      const std::uint64_t id = float_identity(*leaf.as_float());
      std::array<std::uint8_t, 8> be;
      for (std::size_t i = 0; i < be.size(); ++i) be[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
      return literal(CborKind::Float, be);
    }
    default: return literal(leaf.kind(), {});
  }
}

SequencePrint::SequencePrint(CborKind kind) { payload_.push_back(kind_byte(kind)); }

void SequencePrint::add(const KeyPrint& part) { payload_.insert(payload_.end(), part.begin(), part.end()); }

KeyPrint SequencePrint::finish(std::uint64_t count) {
  append_u64(payload_, count);
  return digest_print(kContainer, payload_);
}

KeyPrint map_print(std::vector<EntryPrint>& entries) {
  std::sort(entries.begin(), entries.end());
  ByteVec payload;
  payload.reserve(1 + entries.size() * std::tuple_size_v<EntryPrint> + 8);
  payload.push_back(kind_byte(CborKind::Map));
  for (const EntryPrint& e : entries) payload.insert(payload.end(), e.begin(), e.end());
  append_u64(payload, entries.size());
  return digest_print(kContainer, payload);
}

bool flat_keys_repeat(const CborMap& entries) {
  return two_equal(
      entries.size(), [&](std::size_t i) { return is_flat(entries[i].first); },
      [&](std::size_t i) { return flat_hash(entries[i].first); },
      [&](std::size_t i, std::size_t j) { return compare_flat(entries[i].first, entries[j].first); });
}

bool prints_repeat(const std::vector<KeyPrint>& prints) {
  return two_equal(
      prints.size(), [](std::size_t) { return true; }, [&](std::size_t i) { return print_hash(prints[i]); },
      [&](std::size_t i, std::size_t j) { return std::memcmp(prints[i].data(), prints[j].data(), prints[i].size()); });
}

}  // namespace quillmar::cbor::detail
