// The BMFF-hash binding (c2pa.hash.bmff.v2 and .v3): box exclusions, the
// top-level digest and, with a "merkle" member, the Merkle trees.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"
#include "formats/bmff_exclusions.hpp"

namespace quillmar::bindings {

inline constexpr std::size_t kMaxBmffExclusions = 32768;

// How the refusal of a C2PA uuid box that an exclusion leaves unhashed begins:
// the box holds neither the store checked nor padding.
inline constexpr std::string_view kStoreBoxNotPadding = "the C2PA uuid box covers non-padding data at offset ";

// The exclusion list of a BMFF hash assertion, or why it cannot be used.
std::variant<std::vector<formats::BmffExclusion>, std::string_view> parse_bmff_exclusions(
    const cbor::CborValue& assertion);

// True when some exclusion names a box beyond the standard ones.
bool has_additional_bmff_exclusions(const std::vector<formats::BmffExclusion>& exclusions, bool merkle_present);

struct BmffHashInputs {
  const cbor::CborValue& assertion;  // the decoded assertion map
  std::string_view alg;              // a supported algorithm name
  const std::string& url;
  bool hashed_uri;  // success entries are withheld when a hashed-URI check already failed
  Bytes asset;      // the asset, or the part of a multi-asset file
  std::span<const Bytes> fragments;  // fragments of fragmented media; empty otherwise
  StatusLists& lists;
  // The first BMFF hash (label without a version) hashes the kept bytes
  // without the offsets of the top-level boxes, its fragment leaves too.
  bool without_offsets = false;
  // The asset's C2PA uuid boxes hold the store checked; else (a store given
  // apart that the asset does not embed) they carry nothing an exclusion may hide.
  bool store_embedded = true;
};

// Checks one BMFF hash assertion against the given bytes and appends its entries.
void check_bmff_hash(const BmffHashInputs& in);

}  // namespace quillmar::bindings
