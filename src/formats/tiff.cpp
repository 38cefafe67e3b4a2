/*
 * Walks the main chain of image file directories (IFDs) in a TIFF file to find entries by tag, and
 * from them gets the manifest store, its byte range, the XMP packet and the placement of the C2PA
 * entry. header settles the byte order and the first offset, read_ifd checks that a directory lies
 * inside the asset, and only then may entry_of read its entries. value_of then bounds the value
 * itself. Extraction and ranges stop at the first match, while the placement check and the store
 * count continue along the chain.
 */
#include "formats/tiff.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <set>

#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kBadOrder = "bad byte-order mark";
constexpr std::string_view kBadMagic = "bad TIFF magic";
constexpr std::string_view kCycle = "TIFF main-IFD chain contains a cycle";
constexpr std::string_view kTooLong = "TIFF main-IFD chain exceeds verifier bound";
// This message and the two after it are returned as findings in a successful result; the four
// above become errors.
constexpr std::string_view kSeveral = "TIFF main-IFD chain contains more than one C2PA entry";
constexpr std::string_view kNotLast = "TIFF C2PA entry is not in the last main IFD";
constexpr std::string_view kNotAlone = "TIFF C2PA entry is not the only entry in its main IFD";

FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Tiff); }

// Integers at absolute offsets, in the byte order the header announces; false
// when they do not lie inside the asset.
struct Reader {
  Bytes a;
  bool little = true;
  // Results are widened to 64 bits so that sums such as o + 2 + 12 * count cannot wrap: they add
  // at most 2 + 12 * 65,535 to a 32-bit offset.
  bool u16(std::uint64_t at, std::uint64_t& out) const {
    ByteReader r(a);
    std::uint16_t v = 0;
    if (!r.seek(at) || !(little ? r.read_u16le(v) : r.read_u16be(v))) return false;
    out = v;
    return true;
  }
  bool u32(std::uint64_t at, std::uint64_t& out) const {
    ByteReader r(a);
    std::uint32_t v = 0;
    if (!r.seek(at) || !(little ? r.read_u32le(v) : r.read_u32be(v))) return false;
    out = v;
    return true;
  }
};

// The reader and the first IFD offset (0: no IFD).
Result<std::pair<Reader, std::uint64_t>, FormatError> header(Bytes a) {
  ByteReader h(a);
  std::uint8_t order = 0, again = 0;
  if (a.size() < 8 || !h.read_u8(order) || !h.read_u8(again)) return make_err(eof());
  if (order != again || (order != 'I' && order != 'M'))
    return make_err(FormatError::invalid_asset(AssetFormat::Tiff, kBadOrder));
  Reader r{a, order == 'I'};
  std::uint64_t magic = 0, first = 0;
  if (!r.u16(2, magic) || !r.u32(4, first)) return make_err(eof());
  // The magic is read in the announced order, so 2A 00 after II and 00 2A after MM both give 42.
  if (magic != 42) return make_err(FormatError::invalid_asset(AssetFormat::Tiff, kBadMagic));
  return std::pair{r, first};
}

struct Ifd {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::uint64_t next = 0;
};

// An IFD whose entries and next offset lie inside the asset.
Result<Ifd, FormatError> read_ifd(const Reader& r, std::uint64_t o) {
  Ifd ifd{o, 0, 0};
  // The next offset sits behind the last entry, so reading it proves that the entries lie inside
  // too. With o = 8 and two entries it is at 8 + 2 + 24 = 34.
  if (!r.u16(o, ifd.count) || !r.u32(o + 2 + 12 * ifd.count, ifd.next)) return make_err(eof());
  return ifd;
}

struct Entry {
  std::uint64_t at = 0;  // the entry's first byte
  std::uint64_t tag = 0;
  std::uint64_t count = 0;
};

// The i-th entry of an IFD that read_ifd found inside the asset.
Entry entry_of(const Reader& r, const Ifd& ifd, std::uint64_t i) {
  Entry e;
  // Entries of 12 bytes follow the two-byte count. The reads cannot fail once read_ifd has
  // accepted the IFD, which is why their result is dropped.
  e.at = ifd.offset + 2 + 12 * i;
  (void)(r.u16(e.at, e.tag) && r.u32(e.at + 4, e.count));
  return e;
}

struct Value {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Where an entry's value lies: inside the entry below 5 bytes, else at the offset it holds.
Result<Value, FormatError> value_of(const Reader& r, const Entry& e) {
  // The count is taken as a length in bytes. Up to four bytes fit in the entry's own last field,
  // from at + 8 to at + 11, which read_ifd has already covered.
  if (e.count < 5) return Value{e.at + 8, e.count};
  std::uint64_t start = 0;
  // start is tested first so that the subtraction cannot wrap. In an asset of 100 bytes, start 90
  // with count 10 fits and with count 11 fails.
  if (!r.u32(e.at + 8, start) || start > r.a.size() || e.count > r.a.size() - start) return make_err(eof());
  return Value{start, e.count};
}

// The value of the first entry with the tag along the chain.
Result<std::optional<Value>, FormatError> find_tag(Bytes a, std::uint16_t tag) {
  using Out = std::optional<Value>;
  QM_TRY_ASSIGN(auto h, header(a));
  const Reader& r = h.first;
  std::uint64_t o = h.second;
  // The bound is what ends the walk on a chain that loops. A tag beyond it reads as absent here;
  // tiff_check_ifd_chain reports cycles and overlong chains.
  for (std::size_t read = 0; o != 0 && read < kMaxTiffIfds; ++read) {
    QM_TRY_ASSIGN(Ifd ifd, read_ifd(r, o));
    for (std::uint64_t i = 0; i < ifd.count; ++i) {
      const Entry e = entry_of(r, ifd, i);
      if (e.tag != tag) continue;
      // The first match decides: if its value lies outside the asset the search fails, and later
      // IFDs are not tried.
      QM_TRY_ASSIGN(Value v, value_of(r, e));
      return Out{v};
    }
    o = ifd.next;
  }
  return Out{};
}

}  // namespace

Result<std::optional<Bytes>, FormatError> tiff_read_tag_bytes(Bytes asset, std::uint16_t tag) {
  QM_TRY_ASSIGN(auto v, find_tag(asset, tag));
  if (!v) return std::optional<Bytes>{};
  // The result is a view into the asset, not a copy.
  return std::optional<Bytes>{asset.subspan(static_cast<std::size_t>(v->start), static_cast<std::size_t>(v->length))};
}

Result<std::vector<CarrierRange>, FormatError> tiff_carrier_ranges(Bytes asset) {
  // find_tag is called directly because the range needs the value's offset, which
  // tiff_read_tag_bytes does not return.
  QM_TRY_ASSIGN(auto v, find_tag(asset, kTiffC2paTag));
  std::vector<CarrierRange> out;
  // A value that holds neither a store nor padding is no carrier: an exclusion over it hides data.
  if (v && holds_store_or_padding(asset.subspan(static_cast<std::size_t>(v->start), static_cast<std::size_t>(v->length))))
    out.push_back({v->start, v->length});
  return out;
}

Result<std::optional<std::string_view>, FormatError> tiff_check_ifd_chain(Bytes asset) {
  using Out = std::optional<std::string_view>;
  QM_TRY_ASSIGN(auto h, header(asset));
  const Reader& r = h.first;
  std::vector<std::uint64_t> visited;
  struct Found {
    std::size_t ifd_index;
    std::uint64_t entries;
  };
  std::vector<Found> found;
  for (std::uint64_t o = h.second; o != 0;) {
    // This comes before the length test, so a chain that loops back after exactly kMaxTiffIfds
    // IFDs is reported as a cycle, not as too long.
    if (std::find(visited.begin(), visited.end(), o) != visited.end())
      return make_err(FormatError::invalid_asset(AssetFormat::Tiff, kCycle));
    if (visited.size() == kMaxTiffIfds) return make_err(FormatError::unsupported_variant(AssetFormat::Tiff, kTooLong));
    visited.push_back(o);
    QM_TRY_ASSIGN(Ifd ifd, read_ifd(r, o));
    // The current IFD was just pushed, so its index is visited.size() - 1. Two C2PA entries in one
    // IFD count as two finds.
    for (std::uint64_t i = 0; i < ifd.count; ++i)
      if (entry_of(r, ifd, i).tag == kTiffC2paTag) found.push_back({visited.size() - 1, ifd.count});
    o = ifd.next;
  }
  if (found.size() >= 2) return Out{kSeveral};
  if (found.size() == 1) {
    if (found[0].ifd_index != visited.size() - 1) return Out{kNotLast};
    // A lone IFD may hold other entries beside the C2PA one. In a chain of two, the entry passes
    // only in the second IFD and only if that IFD has a count of 1.
    if (visited.size() >= 2 && found[0].entries > 1) return Out{kNotAlone};
  }
  return Out{};
}

// Where tiff_check_ifd_chain fails on a cycle or a broken IFD, this stops and keeps the stores
// found so far.
std::size_t tiff_count_stores(Bytes asset) {
  auto h = header(asset);
  if (!h) return 0;
  const Reader& r = h.value().first;
  std::vector<std::uint64_t> visited;
  // Entries that name the same bytes name one store.
  std::set<std::pair<std::uint64_t, std::uint64_t>> stores;
  for (std::uint64_t o = h.value().second; o != 0 && visited.size() < kMaxTiffIfds;) {
    if (std::find(visited.begin(), visited.end(), o) != visited.end()) break;
    visited.push_back(o);
    auto ifd = read_ifd(r, o);
    if (!ifd) break;
    for (std::uint64_t i = 0; i < ifd.value().count; ++i) {
      const Entry e = entry_of(r, ifd.value(), i);
      if (e.tag != kTiffC2paTag) continue;
      auto v = value_of(r, e);
      // An entry whose value lies outside the asset is passed over, and the walk goes on.
      if (v && holds_manifest_store(asset.subspan(static_cast<std::size_t>(v.value().start),
                                                  static_cast<std::size_t>(v.value().length))))
        stores.insert({v.value().start, v.value().length});
    }
    o = ifd.value().next;
  }
  return stores.size();
}

namespace {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> tiff_extract(AssetFormat, Bytes asset,
                                                                           const AssetState*) {
  QM_TRY_ASSIGN(auto value, tiff_read_tag_bytes(asset, kTiffC2paTag));
  if (!value) return std::optional<std::vector<std::uint8_t>>{};
  return store_in_carrier(*value);
}

// The value of the first XMP tag along the main-IFD chain; none where the chain cannot be read.
void tiff_xmp_packets(Bytes asset, XmpPackets& packets) {
  auto value = tiff_read_tag_bytes(asset, kTiffXmpTag);
  if (value && value.value()) packets.offer(*value.value());
}

// ---- the Tiff descriptor ----

constexpr ContainerMime kTiffMimes[] = {
    {"image/tiff", AssetFormat::Tiff, "TIFF"},
    {"image/x-adobe-dng", AssetFormat::Tiff},
    {"image/x-nikon-nef", AssetFormat::Tiff},
    {"image/x-sony-arw", AssetFormat::Tiff},
};

std::optional<std::string_view> tiff_sniff(Bytes a) {
  // The explicit length of 4 is needed because the literals contain a zero byte, at which a plain
  // string_view of "MM\0*" would end.
  if (bytes_are(a, 0, std::string_view("II*\0", 4)) || bytes_are(a, 0, std::string_view("MM\0*", 4)))
    return "image/tiff";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kTiffContainer{
    .kind = AssetKind::Tiff,
    .name = "Tiff",
    .mimes = kTiffMimes,
    .family = "tiff",
    .sniff = tiff_sniff,
    .xmp_packets = tiff_xmp_packets,
    .extract = tiff_extract,
    .carriers = carriers_with<tiff_carrier_ranges>,
    .stores = stores_with<tiff_count_stores>,
    .placement = placement_with<tiff_check_ifd_chain>,
};

}  // namespace quillmar::formats
