// The one bounds-checked cursor every parser of outside bytes reads through.
// Every read either succeeds in full or leaves the cursor where it was and fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmar {

using Bytes = std::span<const std::uint8_t>;

inline bool bytes_equal(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(Bytes data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  Bytes rest() const { return data_.subspan(pos_); }
  Bytes whole() const { return data_; }

  bool read_u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool peek_u8(std::uint8_t& out) const {
    if (remaining() < 1) return false;
    out = data_[pos_];
    return true;
  }
  bool read_u16be(std::uint16_t& out) { return read_be(out, 2); }
  bool read_u24be(std::uint32_t& out) { return read_be(out, 3); }
  bool read_u32be(std::uint32_t& out) { return read_be(out, 4); }
  bool read_u64be(std::uint64_t& out) { return read_be(out, 8); }
  bool read_u16le(std::uint16_t& out) { return read_le(out, 2); }
  bool read_u32le(std::uint32_t& out) { return read_le(out, 4); }
  bool read_u64le(std::uint64_t& out) { return read_le(out, 8); }

  // Borrow the next n bytes.
  bool read_bytes(std::uint64_t n, Bytes& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // Borrow the bytes before the next `end` byte and read past that byte too.
  bool read_until(std::uint8_t end, Bytes& out) {
    for (std::size_t i = pos_; i < data_.size(); ++i) {
      if (data_[i] != end) continue;
      out = data_.subspan(pos_, i - pos_);
      pos_ = i + 1;
      return true;
    }
    return false;
  }
  // A sub-reader over the next n bytes.
  bool read_sub(std::uint64_t n, ByteReader& out) {
    Bytes b;
    if (!read_bytes(n, b)) return false;
    out = ByteReader(b);
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool seek(std::uint64_t absolute) {
    if (absolute > data_.size()) return false;
    pos_ = static_cast<std::size_t>(absolute);
    return true;
  }
  // True when the next bytes equal the given ones; consumes nothing.
  bool starts_with(Bytes prefix) const {
    if (prefix.size() > remaining()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (data_[pos_ + i] != prefix[i]) return false;
    return true;
  }

 private:
  template <typename U>
  bool read_be(U& out, std::size_t n) {
    if (remaining() < n) return false;
    U v = 0;
    for (std::size_t i = 0; i < n; ++i) v = static_cast<U>((v << 8) | data_[pos_ + i]);
    pos_ += n;
    out = v;
    return true;
  }
  template <typename U>
  bool read_le(U& out, std::size_t n) {
    if (remaining() < n) return false;
    U v = 0;
    for (std::size_t i = n; i > 0; --i) v = static_cast<U>((v << 8) | data_[pos_ + i - 1]);
    pos_ += n;
    out = v;
    return true;
  }

  Bytes data_{};
  std::size_t pos_ = 0;
};

inline Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string_view as_text(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A field at a fixed offset of a record whose length was checked before;
// 0 where the bytes run short, so a missed check reads as no value.
template <typename T, bool (ByteReader::*Read)(T&)>
T field_at(Bytes b, std::size_t at) {
  ByteReader r(b);
  T v = 0;
  return r.seek(at) && (r.*Read)(v) ? v : 0;
}
inline std::uint16_t u16be_at(Bytes b, std::size_t at) {
  return field_at<std::uint16_t, &ByteReader::read_u16be>(b, at);
}
inline std::uint32_t u32be_at(Bytes b, std::size_t at) {
  return field_at<std::uint32_t, &ByteReader::read_u32be>(b, at);
}
inline std::uint16_t u16le_at(Bytes b, std::size_t at) {
  return field_at<std::uint16_t, &ByteReader::read_u16le>(b, at);
}
inline std::uint32_t u32le_at(Bytes b, std::size_t at) {
  return field_at<std::uint32_t, &ByteReader::read_u32le>(b, at);
}

// Checked arithmetic on offsets and lengths taken from outside bytes.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace quillmar
