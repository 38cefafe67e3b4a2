// Incremental SHA-2 digests chosen by their exact algorithm names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_reader.hpp"

struct evp_md_st;

namespace quillmar {

using ByteVec = std::vector<std::uint8_t>;

enum class HashAlg { Sha256, Sha384, Sha512, Unsupported };

std::optional<HashAlg> hash_alg_from_name(std::string_view name);

// The digest's handle, fetched once per process (an implicit fetch on every
// use walks the provider store under its lock); null for Unsupported.
const evp_md_st* fetched_md(HashAlg alg);

class Hasher {
 public:
  Hasher() = default;  // Unsupported
  explicit Hasher(HashAlg alg);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  HashAlg alg() const { return alg_; }
  bool unsupported() const { return alg_ == HashAlg::Unsupported; }
  void update(Bytes data);
  // Consumes the running state; an Unsupported hasher gives an empty digest.
  ByteVec finalize();

 private:
  struct State;
  HashAlg alg_ = HashAlg::Unsupported;
  std::unique_ptr<State> state_;
};

// (start, length) of a byte range left out of a digest.
using ExclusionPair = std::pair<std::uint64_t, std::uint64_t>;

Hasher hasher_new(std::string_view name);
void hasher_update(Hasher& hasher, Bytes data);
ByteVec hasher_finalize(Hasher&& hasher);
std::optional<ByteVec> digest_of(std::string_view name, Bytes data);
std::optional<ByteVec> digest_of_slices(std::string_view name, const std::vector<Bytes>& slices);
std::optional<ByteVec> digest_with_exclusions(std::string_view name, Bytes data,
                                              const std::vector<ExclusionPair>& exclusions);
std::optional<std::size_t> digest_len_for_alg(std::string_view name);
bool is_supported_hash_alg(std::string_view name);

std::string to_hex(Bytes data);

}  // namespace quillmar
