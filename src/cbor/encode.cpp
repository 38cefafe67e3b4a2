/*
 * Writes a CborValue tree as CBOR bytes, appending to a caller's buffer by recursion. The mode
 * decides the form of containers: canonical sorts map entries by encoded key, keeps one entry per
 * key and refuses non-finite floats, indefinite closes arrays and maps with a break byte, and
 * otherwise they carry a count in stored order. canonical_order does the sorting both for the
 * encoder and for canonical_map_entries, which reorders a map in place. A small lookup of text
 * keys stands beside the encoder.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cbor/cbor.hpp"

namespace quillmar::cbor {

std::string_view display(CborEncodeError) { return "non-finite float not supported in canonical profile"; }

// `major_shifted` holds the major type already in the top three bits. The shortest width that fits
// is chosen: 0x60 with 500 gives 0x79 0x01 0xF4.
void write_cbor_head(ByteVec& out, std::uint8_t major_shifted, std::uint64_t argument) {
  std::uint8_t buf[9];
  std::size_t n;
  if (argument < 24) {
    buf[0] = static_cast<std::uint8_t>(major_shifted | argument);
    n = 1;
  } else {
    unsigned width;
    std::uint8_t info;
    if (argument < 0x100) {
      width = 1, info = 24;
    } else if (argument < 0x10000) {
      width = 2, info = 25;
    } else if (argument <= 0xFFFFFFFFull) {
      width = 4, info = 26;
    } else {
      width = 8, info = 27;
    }
    buf[0] = static_cast<std::uint8_t>(major_shifted | info);
    // Most significant byte first; with width 2 the shifts are 8 and then 0.
    for (unsigned i = 0; i < width; ++i) buf[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (width - 1 - i)));
    n = 1 + width;
  }
  out.insert(out.end(), buf, buf + n);
}

namespace {

// One map entry in canonical order: its sort key (eight-byte length, then the
// key's canonical encoding; eight zero bytes when the key cannot be encoded).
struct SortedEntry {
  ByteVec sort_key;
  std::size_t index;
  bool encodable;
};

// Bytes decide first, and a key that is a prefix of another comes before it. As the length leads
// the sort key, shorter encodings go first: 0x60 (empty text) precedes 0x18 0x18 (the integer 24).
bool sort_key_less(const SortedEntry& a, const SortedEntry& b) {
  const std::size_t n = std::min(a.sort_key.size(), b.sort_key.size());
  const int c = n == 0 ? 0 : std::memcmp(a.sort_key.data(), b.sort_key.data(), n);
  return c < 0 || (c == 0 && a.sort_key.size() < b.sort_key.size());
}

// The entries that survive canonical ordering, in order. Each key is encoded
// exactly once here and the encoding is kept for writing: re-encoding keys
// that are themselves maps would cost twice per nesting level.
std::vector<SortedEntry> canonical_order(const CborMap& entries) {
  std::vector<SortedEntry> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The eight zero bytes hold the place of the length, which is known only after the key has
    // been encoded behind them.
    SortedEntry e{ByteVec(8, 0), i, false};
    if (encode_cbor_value(e.sort_key, entries[i].first, EncodeMode::Canonical).ok()) {
      const std::uint64_t len = e.sort_key.size() - 8;
      // Big-endian, so that comparing bytes orders the lengths as numbers.
      for (int b = 0; b < 8; ++b) e.sort_key[b] = static_cast<std::uint8_t>(len >> (8 * (7 - b)));
      e.encodable = true;
    } else {
      // Drops whatever was written before the failure. The zero length left behind sorts ahead of
      // every encodable key, whose length is at least 1.
      e.sort_key.resize(8);
    }
    keyed.push_back(std::move(e));
  }
  // Stability matters: equal keys stay in stored order, so the last of a run is the one stored
  // last.
  std::stable_sort(keyed.begin(), keyed.end(), sort_key_less);
  std::vector<SortedEntry> order;
  order.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // Of keys that encode alike the last in stored order survives.
    if (i + 1 < keyed.size() && keyed[i + 1].sort_key == keyed[i].sort_key) continue;
    // Moving out of this element is fine because later steps compare only later ones.
    order.push_back(std::move(keyed[i]));
  }
  return order;
}

}  // namespace

// Reorders this level only; maps nested in keys or values keep their own order. The order is
// worked out before anything is moved, and as its indexes are distinct, no entry is moved from
// twice.
void canonical_map_entries(CborMap& entries) {
  const auto order = canonical_order(entries);
  CborMap sorted;
  sorted.reserve(order.size());
  for (const auto& e : order) sorted.push_back(std::move(entries[e.index]));
  entries = std::move(sorted);
}

// Appends to `out`; on failure the bytes already written stay there, and the caller has to drop
// them.
Status<CborEncodeError> encode_cbor_value(ByteVec& out, const CborValue& value, EncodeMode mode) {
  switch (value.kind()) {
    case CborKind::Integer: {
      const CborInt i = *value.as_integer();
      if (i >= 0)
        write_cbor_head(out, 0x00, static_cast<std::uint64_t>(i));
      else
        write_cbor_head(out, 0x20, ~static_cast<std::uint64_t>(i));
      // Negative values store -1 - i, which is the bitwise complement: -500 becomes 499 and is
      // written 0x39 0x01 0xF3.
      return kOk;
    }
    case CborKind::Bytes: {
      const auto& b = *value.as_bytes();
      // Strings have a definite length in every mode; indefinite mode changes only arrays and
      // maps.
      write_cbor_head(out, 0x40, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return kOk;
    }
    case CborKind::Text: {
      const auto& t = *value.as_text();
      write_cbor_head(out, 0x60, t.size());
      out.insert(out.end(), t.begin(), t.end());
      return kOk;
    }
    case CborKind::Array: {
      const auto& a = *value.as_array();
      if (mode == EncodeMode::Indefinite)
        out.push_back(0x9F);
      else
        write_cbor_head(out, 0x80, a.size());
      for (const auto& item : a) QM_TRY(encode_cbor_value(out, item, mode));
      if (mode == EncodeMode::Indefinite) out.push_back(0xFF);
      return kOk;
    }
    case CborKind::Map: {
      const auto& m = *value.as_map();
      if (mode == EncodeMode::Canonical) {
        const auto order = canonical_order(m);
        // The head counts the surviving entries, which can be fewer than m.size().
        write_cbor_head(out, 0xA0, order.size());
        for (const auto& e : order) {
          if (!e.encodable) return make_err(CborEncodeError::NonFiniteFloatInCanonical);
          // Skips the eight length bytes and writes the key as it was encoded for sorting.
          out.insert(out.end(), e.sort_key.begin() + 8, e.sort_key.end());
          QM_TRY(encode_cbor_value(out, m[e.index].second, mode));
        }
        return kOk;
      }
      if (mode == EncodeMode::Indefinite)
        out.push_back(0xBF);
      else
        write_cbor_head(out, 0xA0, m.size());
      for (const auto& [k, v] : m) {
        QM_TRY(encode_cbor_value(out, k, mode));
        QM_TRY(encode_cbor_value(out, v, mode));
      }
      if (mode == EncodeMode::Indefinite) out.push_back(0xFF);
      return kOk;
    }
    case CborKind::Tag: {
      const auto& t = *value.as_tag();
      write_cbor_head(out, 0xC0, t.number);
      return encode_cbor_value(out, *t.item, mode);
    }
    case CborKind::Bool:
      out.push_back(*value.as_bool() ? 0xF5 : 0xF4);
      return kOk;
    case CborKind::Null:
      out.push_back(0xF6);
      return kOk;
    case CborKind::Float: {
      const double d = *value.as_float();
      if (mode == EncodeMode::Canonical && !std::isfinite(d)) return make_err(CborEncodeError::NonFiniteFloatInCanonical);
      std::uint64_t bits;
      // Floats are written as full doubles and never shortened: 1.5 becomes 0xFB 0x3F 0xF8 and six
      // zero bytes.
      std::memcpy(&bits, &d, sizeof bits);
      out.push_back(0xFB);
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return kOk;
    }
  }
  return kOk;
}

std::optional<ByteVec> cbor_to_vec(const CborValue& value, EncodeMode mode) {
  ByteVec out;
  if (!encode_cbor_value(out, value, mode).ok()) return std::nullopt;
  return out;
}

// Scans in stored order and returns the first match. The pointer leads into `value`, so it lasts
// only as long as that map is left unchanged.
const CborValue* cbor_map_get(const CborValue& value, std::string_view key) {
  const CborMap* m = value.as_map();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    const std::string* t = k.as_text();
    if (t != nullptr && *t == key) return &v;
  }
  return nullptr;
}

}  // namespace quillmar::cbor
