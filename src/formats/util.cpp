#include "formats/util.hpp"

#include <algorithm>
#include <vector>

#include <utf8proc.h>

#include "common/box_header.hpp"
#include "common/utf8.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::formats {

std::string_view trim_unicode_whitespace(std::string_view text) { return utf8::trim_white_space(text); }

bool is_valid_utf8(Bytes data) { return utf8::valid(data); }

std::string lossy_utf8(Bytes data) { return utf8::lossy(data); }

// The library's own steps (each code point decomposed, each run of combining
// marks put in canonical order, then composed), with a stable sort for the
// order: the library swaps neighbours, which costs the square of a run's
// length, and one run can fill the text.
std::optional<std::string> nfc(std::string_view text) {
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  std::vector<utf8proc_int32_t> points;
  points.reserve(text.size() + 1);
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  for (utf8proc_ssize_t pos = 0; pos < size;) {
    utf8proc_int32_t c = -1;
    const utf8proc_ssize_t read = utf8proc_iterate(bytes + pos, size - pos, &c);
    if (read <= 0 || c < 0) return std::nullopt;
    pos += read;
    const std::size_t at = points.size();
    utf8proc_ssize_t room = 4;
    for (;;) {
      points.resize(at + static_cast<std::size_t>(room));
      int bound = boundclass;
      const utf8proc_ssize_t n = utf8proc_decompose_char(c, points.data() + at, room, kOptions, &bound);
      if (n < 0) return std::nullopt;
      if (n <= room) {
        points.resize(at + static_cast<std::size_t>(n));
        boundclass = bound;
        break;
      }
      room = n;
    }
  }
  auto combining_class = [](utf8proc_int32_t c) { return utf8proc_get_property(c)->combining_class; };
  for (std::size_t i = 0; i < points.size();) {
    if (combining_class(points[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < points.size() && combining_class(points[end]) != 0) ++end;
    std::stable_sort(points.begin() + static_cast<std::ptrdiff_t>(i), points.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](utf8proc_int32_t a, utf8proc_int32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }
  const auto count = static_cast<utf8proc_ssize_t>(points.size());
  points.push_back(0);  // the UTF-8 it writes in place ends with a terminator
  const utf8proc_ssize_t written = utf8proc_reencode(points.data(), count, kOptions);
  if (written < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(points.data()), static_cast<std::size_t>(written));
}

namespace {

// A box header whose size may be wrong: a store damaged inside still begins
// one. The reader ends just past the header.
std::optional<IsoBoxHeader> header_whatever_its_size(ByteReader& r) {
  auto read = read_box_header(r);
  if (read) return read.value();
  const BoxHeaderError& e = read.error();
  if (e.fault != BoxHeaderFault::TooSmall && e.fault != BoxHeaderFault::Overrun) return std::nullopt;
  r.skip(e.header.header_length);
  return e.header;
}

}  // namespace

bool holds_manifest_store(Bytes carried) {
  ByteReader r(carried);
  Bytes description_type, uuid;
  const auto store = header_whatever_its_size(r);
  if (!store || !bytes_equal(store->type, jumbf::kBoxJumb)) return false;
  // The description box is told by its type and uuid alone, whatever its size says.
  return r.skip(4) && r.read_bytes(4, description_type) && bytes_equal(description_type, jumbf::kBoxJumd) &&
         r.read_bytes(16, uuid) && bytes_equal(uuid, jumbf::kUuidStore);
}

bool zeros_only(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

CarriedContent read_carried(Bytes carried) {
  if (!holds_manifest_store(carried)) return {zeros_only(carried) ? Carried::Padding : Carried::Other, {}};
  ByteReader r(carried);
  auto header = read_box_header(r);
  // A store whose size does not fit is damaged inside: the reader refuses it with what broke.
  if (!header) return {Carried::Store, carried};
  const Bytes store = carried.first(static_cast<std::size_t>(header->size));
  if (!zeros_only(carried.subspan(store.size()))) return {Carried::Other, {}};
  return {Carried::Store, store};
}

// A store with other bytes beside it is still the carrier of a store, which extraction gives whole and the
// store reader refuses.
bool holds_store_or_padding(Bytes carried) {
  return read_carried(carried).kind != Carried::Other || holds_manifest_store(carried);
}

std::optional<std::vector<std::uint8_t>> store_in_carrier(Bytes carried) {
  const CarriedContent c = read_carried(carried);
  // An empty carrier is an empty store, which the store reader reports as such.
  if (c.kind == Carried::Padding && !carried.empty()) return std::nullopt;
  const Bytes given = c.kind == Carried::Store ? c.store : carried;
  return std::vector<std::uint8_t>(given.begin(), given.end());
}

std::size_t count_stores_in_readings(std::vector<CarrierReading> readings,
                                     std::optional<std::vector<std::uint8_t>> (*decode)(std::string_view)) {
  std::stable_sort(readings.begin(), readings.end(),
                   [](const CarrierReading& a, const CarrierReading& b) { return a.end < b.end; });
  std::size_t n = 0;
  for (std::size_t i = 0; i < readings.size();) {
    bool store = false;
    for (const std::size_t end = readings[i].end; i < readings.size() && readings[i].end == end; ++i) {
      if (store) continue;
      if (readings[i].counts_anyway) {
        store = true;
        continue;
      }
      auto decoded = decode(readings[i].text);
      store = decoded && holds_manifest_store(*decoded);
    }
    if (store) ++n;
  }
  return n;
}

}  // namespace quillmar::formats
