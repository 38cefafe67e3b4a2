/*
 * Computes SHA-256, SHA-384 and SHA-512 through OpenSSL, chosen by lower-case name. A name becomes
 * a HashAlg, which fetched_md turns into a process-wide handle shared by the incremental Hasher
 * and the one-call digest_of. A Hasher takes its updates in order and is spent by finalize.
 * Unknown names give an unsupported Hasher or none, while an OpenSSL failure during hashing
 * throws.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "common/openssl.hpp"

namespace quillmar {

// The first call fetches all three handles, and they are kept for the life of the process, so
// callers must not free them. A failed fetch stays null for good.
const EVP_MD* fetched_md(HashAlg alg) {
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  switch (alg) {
    case HashAlg::Sha256: return sha256;
    case HashAlg::Sha384: return sha384;
    case HashAlg::Sha512: return sha512;
    default: return nullptr;
  }
}

struct Hasher::State {
  UniquePtr<EVP_MD_CTX> ctx;
};

std::optional<HashAlg> hash_alg_from_name(std::string_view name) {
  if (name == "sha256") return HashAlg::Sha256;
  if (name == "sha384") return HashAlg::Sha384;
  if (name == "sha512") return HashAlg::Sha512;
  return std::nullopt;
}

Hasher::Hasher(HashAlg alg) : alg_(alg) {
  const EVP_MD* md = fetched_md(alg);
  if (md == nullptr) {
    // Makes unsupported() true when the name is known but OpenSSL offers no such digest.
    alg_ = HashAlg::Unsupported;
    return;
  }
  state_ = std::make_unique<State>();
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to destroy it.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(Bytes data) {
  // No state means an unsupported, finished or moved-from hasher; data sent to it is dropped.
  if (!state_ || data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
    throw std::runtime_error("digest update failed");
}

ByteVec Hasher::finalize() {
  if (!state_) return {};
  ByteVec out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1) throw std::runtime_error("digest final failed");
  out.resize(len);
  // A second finalize then gives an empty vector, though unsupported() stays false.
  state_.reset();
  return out;
}

Hasher hasher_new(std::string_view name) {
  auto alg = hash_alg_from_name(name);
  return alg ? Hasher(*alg) : Hasher();
}

void hasher_update(Hasher& hasher, Bytes data) { hasher.update(data); }

ByteVec hasher_finalize(Hasher&& hasher) { return hasher.finalize(); }

// One pass in one call: no hasher state is kept for the few bytes most callers hash.
std::optional<ByteVec> digest_of(std::string_view name, Bytes data) {
  const auto alg = hash_alg_from_name(name);
  const EVP_MD* md = alg ? fetched_md(*alg) : nullptr;
  if (md == nullptr) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return ByteVec(out, out + len);
}

// Hashes the slices as one run of bytes, so where they are split makes no difference.
std::optional<ByteVec> digest_of_slices(std::string_view name, const std::vector<Bytes>& slices) {
  Hasher h = hasher_new(name);
  if (h.unsupported()) return std::nullopt;
  for (Bytes s : slices) h.update(s);
  return h.finalize();
}

// Hashes what lies outside the ranges; cursor is the first byte neither hashed nor skipped yet.
// Ranges must come in ascending order of start, since cursor never moves back; overlaps merge. For
// 100 bytes with (10,20) and (25,10) it hashes 0 to 9, skips to 30, extends the skip to 35, then
// hashes 35 to 99.
std::optional<ByteVec> digest_with_exclusions(std::string_view name, Bytes data,
                                              const std::vector<ExclusionPair>& exclusions) {
  Hasher h = hasher_new(name);
  if (h.unsupported()) return std::nullopt;
  std::uint64_t cursor = 0;
  const std::uint64_t size = data.size();
  for (const auto& [start, length] : exclusions) {
    auto end = checked_add(start, length);
    if (!end) return std::nullopt;
    if (start > cursor) {
      // A range may begin past the end of data, so the run before it is cut at size.
      std::uint64_t stop = start < size ? start : size;
      if (stop > cursor) h.update(data.subspan(static_cast<std::size_t>(cursor), static_cast<std::size_t>(stop - cursor)));
    }
    if (*end > cursor) cursor = *end;
  }
  if (cursor < size) h.update(data.subspan(static_cast<std::size_t>(cursor)));
  return h.finalize();
}

std::optional<std::size_t> digest_len_for_alg(std::string_view name) {
  auto alg = hash_alg_from_name(name);
  if (!alg) return std::nullopt;
  switch (*alg) {
    case HashAlg::Sha256: return 32;
    case HashAlg::Sha384: return 48;
    case HashAlg::Sha512: return 64;
    default: return std::nullopt;
  }
}

bool is_supported_hash_alg(std::string_view name) { return hash_alg_from_name(name).has_value(); }

std::string to_hex(Bytes data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace quillmar
