// The descriptor of one container: everything the MIME layer, the dispatch and
// the hard-binding checkers need to know about it. Each format file defines
// its descriptor(s); the row list in formats.hpp names them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// One MIME type read as this container.
// Whether it is in the conformance scope is its registration's
// (QM_FORMATS_SCOPE in formats.hpp), not the row's.
struct ContainerMime {
  std::string_view mime;
  AssetFormat format;
  std::string_view display = {};  // how a person names the type ("JPEG"); empty: none
};

// One file extension with the MIME type it stands for, as a container
// registers it (QM_FORMATS_EXTENSIONS in formats.hpp).
struct ContainerExtension {
  AssetKind kind;
  std::string_view extension;
  std::string_view mime;
};

// One type of the conformance scope, as a container registers it.
struct ScopeRegistration {
  AssetKind kind;
  std::string_view mime;
  std::span<const std::uint8_t> versions;
};

// A window of a named box that the box hash reads as zeros: [start + from, start + to).
struct ZeroedBoxWindow {
  std::string_view box;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// One update section that declares a store of its own, oldest first.
struct UpdateSection {
  std::optional<CarrierRange> store;
  std::uint64_t section_index = 0;
  std::uint64_t section_end = 0;
  std::optional<std::string_view> error;  // why its store could not be read
  bool operator==(const UpdateSection&) const = default;
};

// Takes a container's box map entry by entry and keeps the first `limit`,
// only counting the rest: a check reads no further than its assertion names,
// and an asset of tiny elements must not cost memory by their number.
class BoxMapBuilder {
 public:
  static constexpr std::size_t kWhole = SIZE_MAX;

  explicit BoxMapBuilder(std::size_t limit = kWhole) : limit_(limit) {}

  void push(BoxMapEntry entry) {
    if (entries_.size() < limit_) entries_.push_back(std::move(entry));
    ++total_;
  }
  void push(std::string name, std::uint64_t start, std::uint64_t end) {
    if (entries_.size() < limit_) entries_.push_back(BoxMapEntry::single(std::move(name), start, end));
    ++total_;
  }
  // Entry `index` if it was kept; a change to one only counted is no change.
  BoxMapEntry* kept(std::uint64_t index) {
    return index < entries_.size() ? &entries_[static_cast<std::size_t>(index)] : nullptr;
  }
  BoxMapEntry* last() { return total_ == 0 ? nullptr : kept(total_ - 1); }
  std::uint64_t total() const { return total_; }
  BoxMapPrefix finish() && { return {std::move(entries_), total_}; }

 private:
  std::size_t limit_;
  std::vector<BoxMapEntry> entries_;
  std::uint64_t total_ = 0;
};

class XmpPackets;  // formats/xmp.hpp

// What a container keeps for the whole of one verification.
class AssetState {
 public:
  virtual ~AssetState() = default;
};

struct ContainerDescriptor {
  AssetKind kind;
  std::string_view name;  // the kind's debug name
  std::span<const ContainerMime> mimes;
  // The family of its types, whose bytes it reads the same way whatever the
  // type ("bmff"); empty: each type is its own.
  std::string_view family = {};
  // Null: none. Else whether a type that no container reads names a kind of
  // its family (a ZIP-based document format).
  bool (*names_family)(std::string_view normalized_mime) = nullptr;
  // Null: not told by its leading bytes. Else the type its leading bytes name,
  // or none (`sniff_mime`).
  std::optional<std::string_view> (*sniff)(Bytes) = nullptr;
  // Null: the container keeps no XMP. Else its walk, which offers each XMP
  // packet it finds in order and stops quietly where the container cannot be
  // read, or once no more packets are wanted.
  void (*xmp_packets)(Bytes, XmpPackets&) = nullptr;

  // Given the verification's state (null: none is open).
  Result<std::optional<std::vector<std::uint8_t>>, FormatError> (*extract)(AssetFormat, Bytes, const AssetState*);
  Result<std::vector<CarrierRange>, FormatError> (*carriers)(AssetFormat, Bytes, const AssetState*);
  // How many C2PA manifest stores the asset holds (count_manifest_stores_for_format); every container says.
  std::size_t (*stores)(AssetFormat, Bytes, const AssetState*) = nullptr;
  // Null: `extract` tells all. Else the extraction that also tells when an
  // update store could not be merged into the manifest store.
  Result<StoreExtraction, FormatError> (*extract_detailed)(AssetFormat, Bytes, const AssetState*) = nullptr;
  // Null: the container has no box map. Else its walk, which pushes the entries in order.
  Status<FormatError> (*box_map)(Bytes, BoxMapBuilder&) = nullptr;
  // Null: the link is read from the XMP packets. Given the verification's state, as `extract` is.
  Result<std::optional<RemoteManifestRef>, FormatError> (*remote)(AssetFormat, Bytes, const AssetState*) = nullptr;
  // Null: the container has no placement rule.
  Result<std::optional<std::string_view>, FormatError> (*placement)(AssetFormat, Bytes) = nullptr;

  // Box-hash rules: a window read as zeros, and the box map older writers
  // used, tried when every box hash mismatches (null: none).
  std::optional<ZeroedBoxWindow> box_hash_zeroed{};
  Status<FormatError> (*legacy_box_map)(Bytes, BoxMapBuilder&) = nullptr;
  // Data-hash exclusions must add up to the carrier segments' total.
  bool exclusions_cover_carriers = false;
  // Null: none. Else the content of each carrier, which a data-hash exclusion may cover alone: under an
  // updated store it stretches over the grown content as one over the whole carrier does.
  Result<std::vector<CarrierRange>, FormatError> (*carrier_contents)(AssetFormat, Bytes, const AssetState*) = nullptr;

  // The state one verification opens before its first lookup (null: none).
  std::unique_ptr<AssetState> (*open_state)(Bytes) = nullptr;
  // The incremental update sections that declare stores, given the state (null: the container keeps no history).
  Result<std::vector<UpdateSection>, FormatError> (*revisions)(Bytes, const AssetState*) = nullptr;
  // A store that cannot be read is a finding of the report, not an extraction error.
  bool unreadable_store_is_finding = false;
  // The text carrier is checked before the store is read.
  bool checks_text_carrier = false;
  // The store rides in text (an embedding that needs a claim of 2.4 or later).
  bool text_embedding = false;
  // The asset is the store itself: no content of its own for a hard binding to cover.
  bool asset_is_store = false;
};

#define QM_FORMATS_DECLARE(name) extern const ContainerDescriptor k##name##Container;
QM_FORMATS_CONTAINERS(QM_FORMATS_DECLARE)
#undef QM_FORMATS_DECLARE

const ContainerDescriptor& container(AssetKind kind);
// Every descriptor, in kind order.
std::span<const ContainerDescriptor* const> containers();
inline const ContainerDescriptor& container(const AssetFormat& format) { return container(format.kind); }

// One asset as one verification reads it: opened once, it holds the
// container's state for every lookup of the verification. The bytes must stay
// unchanged while it lives.
class ParsedAsset {
 public:
  ParsedAsset(AssetFormat format, Bytes bytes);
  // The first bytes of `whole` (an earlier revision), read through whole's
  // state, which must outlive this one.
  ParsedAsset(const ParsedAsset& whole, Bytes prefix);
  ParsedAsset(const ParsedAsset&) = delete;
  ParsedAsset& operator=(const ParsedAsset&) = delete;

  const ContainerDescriptor& descriptor() const { return container(format_); }
  AssetFormat format() const { return format_; }
  Bytes bytes() const { return bytes_; }
  // Borrowed by every lookup of the verification; null when the container keeps none.
  const AssetState* state() const { return state_; }
  bool keeps_history() const { return descriptor().revisions != nullptr; }
  // The update sections that declare stores; none when the container keeps no history.
  Result<std::vector<UpdateSection>, FormatError> revisions() const;

 private:
  AssetFormat format_;
  Bytes bytes_;
  std::unique_ptr<AssetState> owned_;
  const AssetState* state_ = nullptr;
};

// The format of an already normalised MIME type.
std::optional<AssetFormat> format_for_normalized_mime(std::string_view normalized);

// The extension table and the scope registrations, in their published order.
std::span<const ContainerExtension> file_extensions();
std::span<const ScopeRegistration> scope_registrations();

// Adapters from a container's own functions to the descriptor's shapes.
template <auto F>
Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_with(AssetFormat, Bytes asset,
                                                                           const AssetState*) {
  return F(asset);
}
template <auto F>
Result<std::vector<CarrierRange>, FormatError> carriers_with(AssetFormat, Bytes asset, const AssetState*) {
  return F(asset);
}
template <auto F>
std::size_t stores_with(AssetFormat, Bytes asset, const AssetState*) {
  return F(asset);
}
// The whole map of a box map walk.
template <auto F>
Result<std::vector<BoxMapEntry>, FormatError> whole_box_map(Bytes asset) {
  BoxMapBuilder map;
  QM_TRY(F(asset, map));
  return std::move(map).finish().entries;
}
template <auto F>
Result<std::optional<std::string_view>, FormatError> placement_with(AssetFormat, Bytes asset) {
  return F(asset);
}

// Scope version lists the descriptors share.
inline constexpr std::uint8_t kScopeV22And24[] = {kSpecVersion22, kSpecVersion24};
inline constexpr std::uint8_t kScopeV24[] = {kSpecVersion24};
inline constexpr std::span<const std::uint8_t> kScopeBoth{kScopeV22And24};
inline constexpr std::span<const std::uint8_t> kScopeOnly24{kScopeV24};

}  // namespace quillmar::formats
