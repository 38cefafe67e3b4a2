// Merkle trees of BMFF hash assertions: monolithic trees over mdat boxes
// and fragment trees over the separate fragments of fragmented media.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"
#include "formats/bmff_exclusions.hpp"

namespace quillmar::bindings {

inline constexpr std::size_t kMaxMerkleEntries = 4096;
inline constexpr std::size_t kMaxMerkleRow = 262'144;
inline constexpr std::uint64_t kMaxMonolithicCount = 262'144;
inline constexpr std::uint64_t kMaxMonolithicPayloadBytes = 1'073'741'824;
inline constexpr std::uint64_t kMaxMonolithicLeaves = 262'144;

struct MerkleRow {
  const cbor::CborArray* row = nullptr;  // byte strings of the digest width
  std::uint64_t count = 0;
  std::size_t width = 0;
};

std::variant<MerkleRow, std::string_view> parse_merkle_entry(const cbor::CborValue& entry, std::string_view alg);

using ProofKey = std::tuple<cbor::CborInt, cbor::CborInt, std::uint64_t>;  // uniqueId, localId, location
using ProofLookup = std::map<ProofKey, std::vector<ByteVec>>;

std::variant<ProofLookup, std::string_view> collect_aux_merkle_proofs(Bytes asset);

// Climbs from a leaf at `index` of a row `width` wide to the row `target` wide;
// the result is (index, digest) there, or nothing when the proof does not fit.
std::optional<std::pair<std::uint64_t, ByteVec>> merkle_climb(const ByteVec& leaf, std::uint64_t index,
                                                              std::uint64_t width,
                                                              const std::vector<ByteVec>& proof,
                                                              std::uint64_t target, std::string_view alg);

struct MerkleInputs {
  const cbor::CborValue& assertion;
  std::string_view alg;
  const std::vector<formats::BmffExclusion>& exclusions;
  Bytes asset;
  std::span<const Bytes> fragments;
  const std::string& url;
  bool hashed_uri;
  StatusLists& lists;
  // The first, unversioned BMFF hash: fragment leaves without box offsets.
  bool without_offsets = false;
};

void validate_bmff_merkle(const MerkleInputs& in);

}  // namespace quillmar::bindings
