// XMP packets and the dcterms:provenance remote-manifest link. Each container
// yields its own packets (its descriptor's `xmp_packets`); this reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/formats.hpp"

namespace quillmar::formats {

inline constexpr std::size_t kMaxXmpCandidates = 8;
inline constexpr std::uint64_t kMaxXmpPacketBytes = 4'194'304;
// Bytes the searches of one packet's provenance lookup may cover together:
// this many times the packet's size plus the base.
inline constexpr std::uint64_t kXmpScanFactor = 16;
inline constexpr std::uint64_t kXmpScanBase = 1'048'576;

// The packets one container yields, read as they come, in the order it finds
// them: the first that gives a provenance link is the answer. At most
// kMaxXmpCandidates are taken; one over kMaxXmpPacketBytes counts and is not
// read. A container stops walking once `wants_more` is false.
class XmpPackets {
 public:
  // False once no more are wanted.
  bool offer(Bytes packet);
  // A packet known to be over kMaxXmpPacketBytes without holding its bytes (one
  // that inflates past the bound).
  bool offer_oversized();
  bool wants_more() const { return !link_ && offered_ < kMaxXmpCandidates; }
  const std::optional<std::string>& link() const { return link_; }

 private:
  std::size_t offered_ = 0;
  std::optional<std::string> link_;
};

// The provenance address of the first XMP packet of the asset that yields one.
std::optional<std::string> xmp_find_packet(AssetFormat format, Bytes asset);
std::optional<std::string> xmp_dcterms_provenance(Bytes packet);
std::string xml_unescape(std::string_view text);

}  // namespace quillmar::formats
