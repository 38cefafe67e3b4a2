// Byte builders for ZIP archives and Ogg pages in container and binding tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/ogg.hpp"

namespace qmtest::zipogg {

using Buf = std::vector<std::uint8_t>;

inline void put_le(Buf& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void set_le(Buf& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append(Buf& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Buf& b, const Buf& s) { b.insert(b.end(), s.begin(), s.end()); }
inline Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }

struct Member {
  std::string name;
  Buf data;
  std::uint16_t method = 0;
  std::optional<std::string> local_name;  // when the local header disagrees
  bool descriptor = false;                // a data descriptor after the data (flag bit 3)
  bool descriptor_signature = true;       // the descriptor starts with 0x08074B50
  bool zip64 = false;                     // a ZIP64 extra field in the local header: 8-byte descriptor sizes
  std::uint32_t descriptor_crc = 0xC0FFEE;
  Buf after;                              // bytes after the member that no record names

  Member(std::string n, Buf d, std::uint16_t m = 0, std::optional<std::string> local = std::nullopt,
         bool desc = false)
      : name(std::move(n)), data(std::move(d)), method(m), local_name(std::move(local)), descriptor(desc) {}
};

struct Zip {
  Buf bytes;
  std::vector<std::size_t> local;    // local header offsets
  std::vector<std::size_t> records;  // central-directory record offsets
  std::size_t cd_offset = 0;
  std::size_t eocd = 0;
};

inline constexpr const char* kManifestMember = "META-INF/content_credential.c2pa";

// Members in order, then the central directory and the end record; CRC fields
// hold a marker, as nothing here checks them.
inline Zip make_zip(const std::vector<Member>& members, const std::string& comment = "") {
  Zip z;
  for (const auto& m : members) {
    z.local.push_back(z.bytes.size());
    const std::string& lname = m.local_name ? *m.local_name : m.name;
    put_le(z.bytes, 0x04034B50, 4);
    put_le(z.bytes, 20, 2);
    put_le(z.bytes, m.descriptor ? 0x08 : 0, 2);
    put_le(z.bytes, m.method, 2);
    put_le(z.bytes, 0, 4);  // time, date
    put_le(z.bytes, m.descriptor ? 0 : 0xC0FFEE, 4);
    put_le(z.bytes, m.descriptor ? 0 : m.data.size(), 4);
    put_le(z.bytes, m.descriptor ? 0 : m.data.size(), 4);
    put_le(z.bytes, lname.size(), 2);
    put_le(z.bytes, m.zip64 ? 20 : 0, 2);
    append(z.bytes, lname);
    if (m.zip64) {
      put_le(z.bytes, 0x0001, 2);
      put_le(z.bytes, 16, 2);
      z.bytes.insert(z.bytes.end(), 16, 0);  // sizes, which the descriptor holds
    }
    append(z.bytes, m.data);
    if (m.descriptor) {
      if (m.descriptor_signature) put_le(z.bytes, 0x08074B50, 4);
      put_le(z.bytes, m.descriptor_crc, 4);
      put_le(z.bytes, m.data.size(), m.zip64 ? 8 : 4);
      put_le(z.bytes, m.data.size(), m.zip64 ? 8 : 4);
    }
    append(z.bytes, m.after);
  }
  z.cd_offset = z.bytes.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    z.records.push_back(z.bytes.size());
    put_le(z.bytes, 0x02014B50, 4);
    put_le(z.bytes, 20, 2);
    put_le(z.bytes, 20, 2);
    put_le(z.bytes, m.descriptor ? 0x08 : 0, 2);
    put_le(z.bytes, m.method, 2);
    put_le(z.bytes, 0, 4);
    put_le(z.bytes, 0xC0FFEE, 4);
    put_le(z.bytes, m.data.size(), 4);
    put_le(z.bytes, m.data.size(), 4);
    put_le(z.bytes, m.name.size(), 2);
    put_le(z.bytes, 0, 2);  // extra
    put_le(z.bytes, 0, 2);  // comment
    put_le(z.bytes, 0, 2);  // disk
    put_le(z.bytes, 0, 2);  // internal attributes
    put_le(z.bytes, 0, 4);  // external attributes
    put_le(z.bytes, z.local[i], 4);
    append(z.bytes, m.name);
  }
  z.eocd = z.bytes.size();
  put_le(z.bytes, 0x06054B50, 4);
  put_le(z.bytes, 0, 4);
  put_le(z.bytes, members.size(), 2);
  put_le(z.bytes, members.size(), 2);
  put_le(z.bytes, z.eocd - z.cd_offset, 4);
  put_le(z.bytes, z.cd_offset, 4);
  put_le(z.bytes, comment.size(), 2);
  append(z.bytes, comment);
  return z;
}

// One Ogg page with its checksum; each packet is laced in full unless `open_end`
// leaves the last one to continue on the next page.
struct Page {
  std::uint32_t serial = 1;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
  std::vector<Buf> packets;
  bool open_end = false;
};

inline Buf ogg_page(const Page& p) {
  Buf lacing, body;
  for (std::size_t i = 0; i < p.packets.size(); ++i) {
    const Buf& pk = p.packets[i];
    std::size_t n = pk.size();
    while (n >= 255) {
      lacing.push_back(255);
      n -= 255;
    }
    const bool last = i + 1 == p.packets.size();
    if (!(last && p.open_end)) lacing.push_back(static_cast<std::uint8_t>(n));
    append(body, pk);
  }
  Buf b;
  append(b, std::string("OggS"));
  b.push_back(0);
  b.push_back(p.flags);
  put_le(b, 0, 8);
  put_le(b, p.serial, 4);
  put_le(b, p.sequence, 4);
  put_le(b, 0, 4);
  b.push_back(static_cast<std::uint8_t>(lacing.size()));
  append(b, lacing);
  append(b, body);
  set_le(b, 22, quillmar::formats::ogg_crc32(b), 4);
  return b;
}

inline Buf c2pa_packet(const Buf& store) {
  Buf b = {0x00, 'c', '2', 'p', 'a'};
  append(b, store);
  return b;
}

}  // namespace qmtest::zipogg
