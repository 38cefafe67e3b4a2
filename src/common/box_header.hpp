// The header of an ISO base media box, which JUMBF boxes share: a 32-bit size
// and a four-byte type, then a 64-bit largesize when the size is 1; a size of 0
// runs to the end of the bytes. Read in the byte reader's shape: a header that
// does not read leaves the reader where it was, and says why.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/byte_reader.hpp"
#include "common/result.hpp"

namespace quillmar {

inline constexpr std::uint64_t kBoxHeaderBytes = 8;
inline constexpr std::uint64_t kLargeBoxHeaderBytes = 16;
inline constexpr std::uint64_t kBoxExtendedTypeBytes = 16;

struct IsoBoxHeader {
  std::uint64_t size = 0;  // the whole box, header included
  std::array<std::uint8_t, 4> type{};
  std::uint64_t header_length = 0;  // 8, or 16 with a largesize, and 16 more with a read extended type
  bool large = false;               // the size is the largesize
  bool to_end = false;              // size 0: the box runs to the end of the bytes
  // A 'uuid' box's extended type, when the caller asked and the box has room for it.
  std::optional<std::array<std::uint8_t, 16>> extended_type;

  std::uint64_t payload_length() const { return size - header_length; }
  bool is(std::string_view four) const {
    return four.size() == 4 && bytes_equal(type, as_bytes(four));
  }
};

enum class BoxHeaderFault : std::uint8_t {
  Truncated,    // fewer than the 8 bytes of a header
  NoLargeSize,  // size 1 without the 8 bytes of its largesize
  TooSmall,     // a size below the header it declares: 2 to 7, or a largesize below 16
  Overrun,      // more than the bytes left from the box's start
};

struct BoxHeaderError {
  BoxHeaderFault fault = BoxHeaderFault::Truncated;
  // As far as it was read: for TooSmall and Overrun the declared size, the type and the header length.
  IsoBoxHeader header{};
};

enum class ExtendedType : bool { Skip, Read };

// The header of the box at the reader's position, the reader then just past
// it (the extended type included when read).
inline Result<IsoBoxHeader, BoxHeaderError> read_box_header(ByteReader& r, ExtendedType extended = ExtendedType::Skip) {
  ByteReader box = r;
  const std::uint64_t left = r.remaining();
  BoxHeaderError e;
  IsoBoxHeader& h = e.header;
  std::uint32_t size32 = 0;
  Bytes type;
  if (!box.read_u32be(size32) || !box.read_bytes(4, type)) return make_err(e);
  std::copy(type.begin(), type.end(), h.type.begin());
  h.size = size32;
  h.header_length = kBoxHeaderBytes;
  if (size32 == 1) {
    h.large = true;
    if (!box.read_u64be(h.size)) {
      e.fault = BoxHeaderFault::NoLargeSize;
      return make_err(e);
    }
    h.header_length = kLargeBoxHeaderBytes;
  } else if (size32 == 0) {
    h.to_end = true;
    h.size = left;
  }
  if (h.size < h.header_length) {
    e.fault = BoxHeaderFault::TooSmall;
    return make_err(e);
  }
  if (h.size > left) {
    e.fault = BoxHeaderFault::Overrun;
    return make_err(e);
  }
  Bytes uuid;
  if (extended == ExtendedType::Read && h.is("uuid") && h.payload_length() >= kBoxExtendedTypeBytes &&
      box.read_bytes(kBoxExtendedTypeBytes, uuid)) {
    h.extended_type.emplace();
    std::copy(uuid.begin(), uuid.end(), h.extended_type->begin());
    h.header_length += kBoxExtendedTypeBytes;
  }
  r = box;
  return h;
}

}  // namespace quillmar
