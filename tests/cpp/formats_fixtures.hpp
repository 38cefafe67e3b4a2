// Byte builders for container tests: JUMBF boxes, manifest stores and JPEG segments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmtest {

using Buf = std::vector<std::uint8_t>;

inline void put_u16(Buf& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(Buf& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_u64(Buf& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put(Buf& b, const Buf& s) { b.insert(b.end(), s.begin(), s.end()); }

inline Buf box(std::string_view type, const Buf& payload) {
  Buf b;
  put_u32(b, static_cast<std::uint32_t>(payload.size() + 8));
  put(b, type);
  put(b, payload);
  return b;
}

// A PNG chunk: length, type, data and a CRC of zeros (CRCs are not verified).
inline Buf png_chunk(std::string_view type, const Buf& data) {
  Buf b;
  put_u32(b, static_cast<std::uint32_t>(data.size()));
  put(b, type);
  put(b, data);
  put_u32(b, 0);
  return b;
}

inline Buf jumd(std::string_view uuid4, std::string_view label) {
  Buf p;
  put(p, uuid4);
  for (std::uint8_t x : {0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) p.push_back(x);
  p.push_back(0x03);
  put(p, label);
  p.push_back(0);
  return box("jumd", p);
}

inline Buf superbox(std::string_view uuid4, std::string_view label, const std::vector<Buf>& children) {
  Buf p = jumd(uuid4, label);
  for (const auto& c : children) put(p, c);
  return box("jumb", p);
}

// A minimal store: one manifest with an empty assertion store, padded by a "free" child of the manifest.
inline Buf manifest_store(std::string_view manifest_label = "urn:uuid:m1", std::size_t padding = 0) {
  std::vector<Buf> kids = {superbox("c2as", "c2pa.assertions", {})};
  if (padding) kids.push_back(box("free", Buf(padding, 0)));
  return superbox("c2pa", "c2pa", {superbox("c2ma", manifest_label, kids)});
}

inline Buf segment(std::uint8_t code, const Buf& payload) {
  Buf b = {0xFF, code};
  put_u16(b, static_cast<std::uint32_t>(payload.size() + 2));
  put(b, payload);
  return b;
}

// One APP11 JUMBF packet: En, Z, the box header and a share of the data.
inline Buf app11_packet(std::uint16_t en, std::uint32_t z, const Buf& header, const Buf& data) {
  Buf p;
  put(p, "JP");
  put_u16(p, en);
  put_u32(p, z);
  put(p, header);
  put(p, data);
  return segment(0xEB, p);
}

// The packets of a whole box, data cut into pieces of at most `chunk` bytes.
inline Buf app11_packets(const Buf& store, std::uint16_t en = 1, std::size_t chunk = 65000) {
  const std::size_t hl = (store[0] == 0 && store[1] == 0 && store[2] == 0 && store[3] == 1) ? 16 : 8;
  Buf header(store.begin(), store.begin() + static_cast<long>(hl));
  Buf out;
  std::uint32_t z = 1;
  for (std::size_t off = hl; off < store.size() || z == 1; off += chunk, ++z) {
    const std::size_t n = std::min(chunk, store.size() - off);
    Buf data(store.begin() + static_cast<long>(off), store.begin() + static_cast<long>(off + n));
    put(out, app11_packet(en, z, header, data));
    if (off + n >= store.size()) break;
  }
  return out;
}

inline Buf soi() { return {0xFF, 0xD8}; }
inline Buf eoi() { return {0xFF, 0xD9}; }
inline Buf sos_header() { return segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}); }

inline Buf cat(const std::vector<Buf>& parts) {
  Buf out;
  for (const auto& p : parts) put(out, p);
  return out;
}

}  // namespace qmtest
