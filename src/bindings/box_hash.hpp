// The general box hash: named groups of an asset's box map, each hashed and
// compared in asset order, with the box that carries the manifest named too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "common/status.hpp"
#include "formats/formats.hpp"

namespace quillmar::bindings {

// 32768 exclusions per entry are accepted, 32769 are not.
inline constexpr std::size_t MAX_BOX_EXCLUSIONS = 32768;

inline constexpr std::string_view kBoxEntryMissingHash = "box entry missing hash";
// How the refusal of a C2PA box that no digest covers begins: it holds neither
// the store checked nor padding.
inline constexpr std::string_view kManifestBoxNotPadding = "the C2PA box covers non-padding data at offset ";

// A byte range inside one of an entry's boxes.
struct BoxExclusion {
  std::uint64_t box_index = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const BoxExclusion&) const = default;
};

enum class BoxExclusionError { Malformed, BeyondBox };

// In the given order; `box_sizes` are the sizes of the entry's boxes.
Result<std::vector<BoxExclusion>, BoxExclusionError> parse_box_exclusions(const cbor::CborValue* value,
                                                                         std::span<const std::uint64_t> box_sizes);

// The byte stream of one entry's boxes: the asset ranges it is made of, in
// order, each box's offset and size in it, and (fonts) the windows of the
// asset that are hashed as zeros.
struct BoxGroup {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::uint64_t length = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zero_windows;
};

BoxGroup box_group(std::span<const formats::BoxMapEntry> boxes, Bytes asset, formats::AssetFormat format);

// Feeds the stream positions [from, to) of the group to the hasher, in place.
void hash_box_ranges(const BoxGroup& group, Hasher& hasher, Bytes asset, std::uint64_t from, std::uint64_t to);

// An assertion's entries with the text items of each one's names, read once
// for any number of walks; none where an entry has no names array.
struct BoxEntries {
  const cbor::CborArray* entries = nullptr;
  std::vector<std::optional<std::vector<std::string_view>>> names;
};

BoxEntries read_box_entries(const cbor::CborArray& entries);

// The lockstep walk of the assertion's entries over the box map; writes only
// into `trial`.
void compare_box_hashes(const cbor::CborArray& entries, std::optional<std::string_view> default_alg,
                        formats::AssetFormat format, Bytes asset, std::span<const formats::BoxMapEntry> map,
                        std::string_view url, StatusLists& trial);
// The same walk, where `map` is the first entries of a map of `boxes`: all of
// them, or at least box_map_limit(entries).
void compare_read_box_hashes(const BoxEntries& entries, std::optional<std::string_view> default_alg,
                             formats::AssetFormat format, Bytes asset, std::span<const formats::BoxMapEntry> map,
                             std::uint64_t boxes, std::string_view url, StatusLists& trial);
// How many entries of a box map the walk of `entries` can read: one past the boxes they name.
std::size_t box_map_limit(const BoxEntries& entries);

// Appends the trial, less its match entries when a hashed-URI check failed.
void merge_box_hash_results(StatusLists& lists, StatusLists trial, bool hashed_uri);

struct BoxHashInputs {
  Bytes content;  // the assertion's CBOR
  const cbor::CborValue& claim;
  formats::AssetFormat format;
  Bytes asset;
  // The asset's C2PA box holds the store checked; else it may hold padding only.
  bool store_embedded;
  bool hashed_uri;
  std::string_view url;  // of the assertion, as its entries name it
  EngineProfile profile;
  StatusLists& lists;
};

void validate_boxes_hash(const BoxHashInputs& in);

// An assertion decoded and its algorithms judged once, so that many parts of
// one asset are checked against it without reading it again; `early` holds
// the finding that ends every check of it, if any.
struct PreparedBoxHash {
  std::unique_ptr<cbor::CborValue> assertion;  // held apart: the entries' names point into it
  BoxEntries entries;
  std::optional<std::string_view> default_alg;
  StatusLists early;
};

PreparedBoxHash prepare_boxes_hash(Bytes content, const cbor::CborValue& claim, std::string_view url);

// `validate_boxes_hash` after its assertion was prepared; `in.content` is not read.
void check_prepared_boxes_hash(const PreparedBoxHash& prepared, const BoxHashInputs& in);

// The url of a manifest's unsuffixed boxes-hash assertion.
std::string boxes_hash_url(std::string_view manifest_label);

}  // namespace quillmar::bindings
