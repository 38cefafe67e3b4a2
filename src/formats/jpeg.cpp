#include "formats/jpeg.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kMissingSoi = "missing SOI marker";
constexpr std::string_view kExpectedPrefix = "expected marker prefix 0xFF";
constexpr std::string_view kShortSegment = "segment length < 2";
constexpr std::string_view kPacketLimit = "APP11 packet metadata limit exceeded";

FormatError jpeg_error(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Jpeg, msg); }

bool has_soi(Bytes a) { return a.size() >= 2 && a[0] == 0xFF && a[1] == 0xD8; }

bool stands_alone(std::uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

// One element of the marker walk.
struct Marker {
  std::uint64_t start = 0;  // first 0xFF, fill bytes included
  std::uint8_t code = 0;
  std::uint64_t body = 0;   // just past the marker code
  std::uint64_t end = 0;    // past the length-bounded segment, or == body for stand-alone markers
};

enum class Step { Marker, End };

// Reads the element at pos; End when the asset runs out before a marker code.
// `soi_alone`: a repeated SOI is a marker without a length, as the XMP walk has always read it.
Result<Step, FormatError> next_marker(Bytes a, std::uint64_t pos, Marker& m, bool sos_header, bool soi_alone = false) {
  const std::uint64_t n = a.size();
  if (n - pos < 2) return Step::End;  // a single trailing byte is ignored
  if (a[pos] != 0xFF) return make_err(jpeg_error(kExpectedPrefix));
  m.start = pos;
  std::uint64_t p = pos + 1;
  while (p < n && a[p] == 0xFF) ++p;
  if (p >= n) return Step::End;
  m.code = a[p];
  m.body = p + 1;
  m.end = m.body;
  if (stands_alone(m.code) || m.code == 0xD9 || m.code == 0xDA || (soi_alone && m.code == 0xD8)) {
    if (m.code != 0xDA || !sos_header) return Step::Marker;
  }
  if (n - m.body < 2) return make_err(FormatError::unexpected_eof(AssetFormat::Jpeg));
  const std::uint64_t len = (static_cast<std::uint64_t>(a[m.body]) << 8) | a[m.body + 1];
  if (len < 2) return make_err(jpeg_error(kShortSegment));
  if (n - m.body < len) return make_err(FormatError::unexpected_eof(AssetFormat::Jpeg));
  m.end = m.body + len;
  return Step::Marker;
}

// Reads an APP11 payload as a JUMBF packet; false when it is some other APP11 use.
bool read_packet(Bytes payload, JpegApp11Packet& p) {
  ByteReader r(payload);
  if (payload.size() < 16 || payload[0] != 'J' || payload[1] != 'P') return false;
  r.skip(2);
  std::uint32_t lbox = 0;
  r.read_u16be(p.instance);
  r.read_u32be(p.sequence);
  r.read_u32be(lbox);
  Bytes tbox;
  r.read_bytes(4, tbox);
  if (std::memcmp(tbox.data(), "jumb", 4) != 0) return false;
  const std::size_t header = lbox == 1 ? 16 : 8;
  if (payload.size() < 8 + header) return false;
  p.box_header = payload.subspan(8, header);
  p.data = payload.subspan(8 + header);
  p.box = payload.subspan(8);
  return true;
}

bool continues(const JpegRun& run, const JpegApp11Packet& p) {
  if (run.empty()) return false;
  const JpegApp11Packet& last = run.back();
  return p.instance == last.instance && last.sequence != 0xFFFFFFFFu && p.sequence == last.sequence + 1 &&
         bytes_equal(p.box_header, last.box_header) && p.segment_start == last.segment_end;
}

std::uint64_t declared_size(Bytes header) {
  ByteReader r(header);
  std::uint32_t lbox = 0;
  r.read_u32be(lbox);
  if (lbox != 1) return lbox;
  std::uint64_t xl = 0;
  r.skip(4);
  r.read_u64be(xl);
  return xl;
}

std::string marker_name(std::uint8_t code) {
  switch (code) {
    case 0xD8: return "SOI";
    case 0xC4: return "DHT";
    case 0xC8: return "JPG";
    case 0xCC: return "DAC";
    case 0xDA: return "SOS";
    case 0xD9: return "EOI";
    case 0xDB: return "DQT";
    case 0xDC: return "DNL";
    case 0xDD: return "DRI";
    case 0xDE: return "DHP";
    case 0xDF: return "EXP";
    case 0xFE: return "COM";
    default: break;
  }
  if (code >= 0xE0 && code <= 0xEF) return "APP" + std::to_string(code - 0xE0);
  if (code >= 0xC0 && code <= 0xCF) return "SOF" + std::to_string(code - 0xC0);
  if (code >= 0xD0 && code <= 0xD7) return "RST" + std::to_string(code - 0xD0);
  if (code >= 0xF0 && code <= 0xFD) return "JPG" + std::to_string(code - 0xF0);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "FF";
  s.push_back(kHex[code >> 4]);
  s.push_back(kHex[code & 15]);
  return s;
}

// Position of the next marker in entropy-coded data: 0xFF followed by neither 0x00 nor 0xFF.
std::uint64_t entropy_end(Bytes a, std::uint64_t from) {
  const std::uint64_t n = a.size();
  std::uint64_t p = from;
  while (p < n) {
    const void* hit = std::memchr(a.data() + p, 0xFF, static_cast<std::size_t>(n - p));
    if (hit == nullptr) return n;
    p = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - a.data());
    if (p + 1 >= n) return n;
    const std::uint8_t next = a[p + 1];
    if (next != 0x00 && next != 0xFF) return p;
    ++p;
  }
  return n;
}

}  // namespace

std::vector<std::uint8_t> jpeg_concat_packets(const JpegRun& run) {
  std::vector<std::uint8_t> out;
  if (run.empty()) return out;
  std::size_t total = run.front().box_header.size();
  for (const auto& p : run) total += p.data.size();
  out.reserve(total);
  out.insert(out.end(), run.front().box_header.begin(), run.front().box_header.end());
  for (const auto& p : run) out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

namespace {

// The box header and the first data bytes of a run: enough to tell a store.
std::vector<std::uint8_t> run_prefix(const JpegRun& run) {
  std::vector<std::uint8_t> out(run.front().box_header.begin(), run.front().box_header.end());
  for (const auto& p : run) {
    if (out.size() >= kManifestStorePrefixBytes) break;
    const std::size_t take = std::min(p.data.size(), kManifestStorePrefixBytes - out.size());
    out.insert(out.end(), p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

// Whether the joined data of the run holds zeros only from `skip` bytes on.
bool zeros_from(const JpegRun& run, std::uint64_t skip) {
  for (const auto& p : run) {
    if (skip >= p.data.size()) {
      skip -= p.data.size();
      continue;
    }
    if (!zeros_only(p.data.subspan(static_cast<std::size_t>(skip)))) return false;
    skip = 0;
  }
  return true;
}

// Whether the packets, in the order given, form one C2PA store. A store is
// told by its description alone: one damaged inside is still the asset's store,
// which the store reader then refuses with what broke. The packets may carry
// zeros after the store's declared end, room a writer left; other bytes there
// make no store.
Result<bool, FormatError> forms_store(const JpegRun& run) {
  if (run.empty()) return false;
  const Bytes header = run.front().box_header;
  // A widely used writer numbers from 0; such a run reads as if it began at 1.
  const std::uint64_t first = run.front().sequence;
  if (first > 1) return false;
  std::uint64_t sum = header.size();
  for (std::size_t k = 0; k < run.size(); ++k) {
    const auto& p = run[k];
    if (p.sequence != first + k || !bytes_equal(p.box_header, header)) return false;
    sum += p.data.size();  // bounded by the asset length
  }
  const std::uint64_t declared = declared_size(header);
  if (declared < header.size() || declared > sum) return false;
  if (declared < sum && !zeros_from(run, declared - header.size())) return false;
  if (declared > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(AssetFormat::Jpeg, kMaxManifestStoreBytes, declared));
  return holds_manifest_store(run_prefix(run));
}

}  // namespace

Result<std::optional<JpegRun>, FormatError> jpeg_group_app11_packets(JpegRun run) {
  using Out = std::optional<JpegRun>;
  QM_TRY_ASSIGN(bool store, forms_store(run));
  return store ? Out{std::move(run)} : Out{};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> jpeg_run_stretches(const JpegRun& run) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& p : run) {
    if (!out.empty() && out.back().second == p.segment_start)
      out.back().second = p.segment_end;
    else
      out.emplace_back(p.segment_start, p.segment_end);
  }
  return out;
}

namespace {

// Where a C2PA store begins among the packets of a box instance that do not
// form one: a reader that joins them by their sequence numbers, whatever their
// order and headers, takes a store from each packet whose header and the data
// from it on begin one. A packet without data begins no store of its own.
std::size_t stores_begun(JpegRun run) {
  std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  std::size_t n = 0;
  std::vector<std::uint8_t> tail, prefix;  // the first data bytes from the packet on
  for (std::size_t i = run.size(); i-- > 0;) {
    const JpegApp11Packet& p = run[i];
    const std::size_t own = std::min(p.data.size(), kManifestStorePrefixBytes);
    tail.insert(tail.begin(), p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(own));
    tail.resize(std::min(tail.size(), kManifestStorePrefixBytes));
    prefix.assign(p.box_header.begin(), p.box_header.end());
    prefix.insert(prefix.end(), tail.begin(), tail.end());
    if (!p.data.empty() && holds_manifest_store(prefix)) ++n;
  }
  return n;
}

// Joins the packets outside the contiguous store runs by box instance: the
// k-th packet with a given En and Z belongs to the k-th box of that En,
// wherever it lies. A box in order is a store read like a run; the others are
// room left for a store when they hold zeros only, else counted where stores
// begin in them.
Status<FormatError> join_loose_packets(const std::vector<JpegApp11Packet>& loose, JpegScan& scan) {
  struct Key {
    std::uint16_t instance;
    std::uint32_t box;
    std::uint32_t sequence;
    std::size_t at;
  };
  std::vector<Key> keys(loose.size());
  for (std::size_t i = 0; i < loose.size(); ++i) keys[i] = {loose[i].instance, 0, loose[i].sequence, i};
  auto by_number = [](const Key& a, const Key& b) {
    return std::tie(a.instance, a.sequence, a.at) < std::tie(b.instance, b.sequence, b.at);
  };
  std::sort(keys.begin(), keys.end(), by_number);
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (keys[i].instance == keys[i - 1].instance && keys[i].sequence == keys[i - 1].sequence)
      keys[i].box = keys[i - 1].box + 1;
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.instance, a.box, a.at) < std::tie(b.instance, b.box, b.at);
  });
  for (std::size_t from = 0; from < keys.size();) {
    std::size_t to = from + 1;
    while (to < keys.size() && keys[to].instance == keys[from].instance && keys[to].box == keys[from].box) ++to;
    JpegRun box;
    box.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) box.push_back(loose[keys[k].at]);
    QM_TRY_ASSIGN(bool store, forms_store(box));
    if (store) {
      scan.stores.push_back(std::move(box));
    } else if (zeros_from(box, 0)) {
      for (const auto& p : box) scan.padding.emplace_back(p.segment_start, p.segment_end);
    } else {
      scan.unread += stores_begun(std::move(box));
    }
    from = to;
  }
  std::stable_sort(scan.stores.begin(), scan.stores.end(), [](const JpegRun& a, const JpegRun& b) {
    return a.front().segment_start < b.front().segment_start;
  });
  return kOk;
}

}  // namespace

Result<JpegScan, FormatError> jpeg_scan_app11(Bytes asset) {
  if (!has_soi(asset)) return make_err(jpeg_error(kMissingSoi));
  JpegScan scan;
  if (asset.size() < 4) return scan;
  std::optional<FormatError> pending;
  std::size_t packets = 0;
  JpegRun current;
  // Packets of runs that are not stores; usually none, so the usual file pays nothing for them.
  std::vector<JpegApp11Packet> loose;

  auto close = [&]() {
    if (current.empty()) return;
    auto store = forms_store(current);
    if (!store.ok()) {
      if (!pending) pending = store.error();
    } else if (store.value()) {
      scan.stores.push_back(std::move(current));
    } else {
      loose.insert(loose.end(), current.begin(), current.end());
    }
    current = {};
  };

  std::uint64_t pos = 2;
  for (;;) {
    Marker m;
    QM_TRY_ASSIGN(Step step, next_marker(asset, pos, m, false));
    if (step == Step::End || m.code == 0xD9 || m.code == 0xDA) break;
    pos = m.end;
    if (m.code != 0xEB || pending || m.end == m.body) continue;
    JpegApp11Packet p;
    const Bytes payload = asset.subspan(static_cast<std::size_t>(m.body + 2), static_cast<std::size_t>(m.end - m.body - 2));
    if (!read_packet(payload, p)) {
      if (payload.size() >= 8 && payload[0] == 'J' && payload[1] == 'P' && zeros_only(payload.subspan(8)))
        scan.padding.emplace_back(m.start, m.end);
      continue;
    }
    if (++packets > kMaxJpegApp11Packets) {
      pending = jpeg_error(kPacketLimit);
      continue;
    }
    p.segment_start = m.start;
    p.segment_end = m.end;
    if (!continues(current, p)) close();
    if (pending) continue;
    current.push_back(p);
  }
  if (pending) return make_err(*pending);
  close();
  if (pending) return make_err(*pending);
  if (!loose.empty()) QM_TRY(join_loose_packets(loose, scan));
  return scan;
}

namespace {

using Scan = Result<JpegScan, FormatError>;

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_from(const Scan& scan) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (!scan) return make_err(scan.error());
  if (scan->stores.empty()) return Out{};
  const JpegRun& run = scan->stores.back();
  std::vector<std::uint8_t> store = jpeg_concat_packets(run);
  store.resize(static_cast<std::size_t>(declared_size(run.front().box_header)));  // the zeros after it are no part
  return Out{std::move(store)};
}

// The segments of each store, adjacent ones as one range, in file order: what
// lies between two packets of a store is not its carrier.
Result<std::vector<CarrierRange>, FormatError> carriers_from(const Scan& scan) {
  if (!scan) return make_err(scan.error());
  std::vector<CarrierRange> out;
  out.reserve(scan->stores.size());
  for (const auto& run : scan->stores)
    for (const auto& [start, end] : jpeg_run_stretches(run)) out.push_back({start, end - start});
  // Room left for a store is a carrier only where the asset holds none: beside a store, the
  // exclusions need not cover it.
  if (scan->stores.empty() && scan->unread == 0) {
    auto padding = scan->padding;
    std::sort(padding.begin(), padding.end());
    for (const auto& [start, end] : padding) {
      if (!out.empty() && out.back().offset + out.back().length == start)
        out.back().length = end - out.back().offset;
      else
        out.push_back({start, end - start});
    }
  }
  // Only the packets of stores that interleave come out of order.
  std::sort(out.begin(), out.end(), [](const CarrierRange& a, const CarrierRange& b) { return a.offset < b.offset; });
  return out;
}

std::size_t count_from(const Scan& scan) { return scan ? scan->stores.size() + scan->unread : 0; }

// Extraction, the carrier ranges and the store count of one verification read
// one scan of the segments, which checks every candidate store in full.
class JpegState final : public AssetState {
 public:
  explicit JpegState(Bytes asset) : asset_(asset) {}

  // The scan of `asset`, kept when it is the state's own bytes.
  const Scan& scan(Bytes asset, std::optional<Scan>& own) const {
    std::optional<Scan>& slot = asset.data() == asset_.data() && asset.size() == asset_.size() ? kept_ : own;
    if (!slot) slot.emplace(jpeg_scan_app11(asset));
    return *slot;
  }

 private:
  Bytes asset_;
  mutable std::optional<Scan> kept_;
};

std::unique_ptr<AssetState> open_jpeg_state(Bytes asset) { return std::make_unique<JpegState>(asset); }

const Scan& scan_in(Bytes asset, const AssetState* state, std::optional<Scan>& own) {
  if (const auto* jpeg = dynamic_cast<const JpegState*>(state)) return jpeg->scan(asset, own);
  own.emplace(jpeg_scan_app11(asset));
  return *own;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_in_state(AssetFormat, Bytes asset,
                                                                               const AssetState* state) {
  std::optional<Scan> own;
  return extract_from(scan_in(asset, state, own));
}

Result<std::vector<CarrierRange>, FormatError> carriers_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  std::optional<Scan> own;
  return carriers_from(scan_in(asset, state, own));
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  std::optional<Scan> own;
  return count_from(scan_in(asset, state, own));
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> jpeg_extract_manifest(Bytes asset) {
  return extract_from(jpeg_scan_app11(asset));
}

Result<std::vector<CarrierRange>, FormatError> jpeg_carrier_ranges(Bytes asset) {
  return carriers_from(jpeg_scan_app11(asset));
}

std::size_t jpeg_count_stores(Bytes asset) { return count_from(jpeg_scan_app11(asset)); }

namespace {

// The legacy layout hashed a scan together with the restart intervals that
// follow it and each RSTn as its marker alone; it is built in the same walk,
// so that a run of restarts past the kept entries still ends its scan.
Status<FormatError> jpeg_box_map_into(Bytes asset, BoxMapBuilder& map, bool legacy) {
  if (!has_soi(asset)) return make_err(jpeg_error(kMissingSoi));
  QM_TRY_ASSIGN(auto found, jpeg_scan_app11(asset));
  // Each store's stretches of segments, by their place; APP11 segments come in the same order.
  struct Stretch {
    std::uint64_t start, end;
    std::size_t store;
  };
  std::vector<Stretch> stretches;
  for (std::size_t i = 0; i < found.stores.size(); ++i)
    for (const auto& [start, end] : jpeg_run_stretches(found.stores[i])) stretches.push_back({start, end, i});
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
  std::size_t next_stretch = 0;

  map.push("SOI", 0, 2);
  const std::uint64_t n = asset.size();
  if (n < 4) return kOk;

  // The segments of one store form one entry; a store right after another is an entry of its own.
  std::optional<std::size_t> last_store;
  std::uint64_t last_end = 2;
  std::optional<std::uint64_t> scan;  // the legacy SOS entry whose restarts are running
  auto add = [&](std::string name, std::uint64_t start, std::uint64_t end, std::optional<std::size_t> store) {
    if (store && store == last_store && last_end == start) {
      if (BoxMapEntry* e = map.last()) e->spans.back().second = end;
      last_end = end;
      return;
    }
    last_store = store;
    last_end = end;
    if (legacy) {
      if (scan && name.starts_with("RST")) {
        if (BoxMapEntry* sos = map.kept(*scan)) sos->spans.back().second = end;
        end = std::min(start + 2, n);
      } else {
        scan = name == "SOS" ? std::optional(map.total()) : std::nullopt;
      }
    }
    map.push(std::move(name), start, end);
  };

  std::uint64_t pos = 2;
  for (;;) {
    Marker m;
    QM_TRY_ASSIGN(Step step, next_marker(asset, pos, m, true));
    if (step == Step::End) break;
    if (m.code == 0xD9) {
      add("EOI", m.start, n, std::nullopt);
      break;
    }
    std::string name = marker_name(m.code);
    std::optional<std::size_t> store;
    if (m.code == 0xEB) {
      while (next_stretch < stretches.size() && stretches[next_stretch].end <= m.start) ++next_stretch;
      if (next_stretch < stretches.size() && m.start >= stretches[next_stretch].start &&
          m.end <= stretches[next_stretch].end) {
        name = "C2PA";
        store = stretches[next_stretch].store;
      }
    }
    std::uint64_t end = m.end;
    if (m.code == 0xDA || (m.code >= 0xD0 && m.code <= 0xD7)) end = entropy_end(asset, m.end);
    add(std::move(name), m.start, end, store);
    pos = end;
  }
  return kOk;
}

Status<FormatError> current_box_map(Bytes asset, BoxMapBuilder& map) { return jpeg_box_map_into(asset, map, false); }
Status<FormatError> legacy_box_map(Bytes asset, BoxMapBuilder& map) { return jpeg_box_map_into(asset, map, true); }

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> jpeg_box_map(Bytes asset) {
  return whole_box_map<current_box_map>(asset);
}

Result<std::vector<BoxMapEntry>, FormatError> jpeg_legacy_box_map(Bytes asset) {
  return whole_box_map<legacy_box_map>(asset);
}

// ---- the Jpeg descriptor ----

namespace {

// The standard XMP signature of an APP1 segment: the namespace and a zero byte.
constexpr std::string_view kXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};

// The APP1 XMP packets before the first scan.
void jpeg_xmp_packets(Bytes asset, XmpPackets& packets) {
  if (asset.size() < 6 || !has_soi(asset)) return;
  std::uint64_t pos = 2;
  while (packets.wants_more()) {
    Marker m;
    auto step = next_marker(asset, pos, m, false, true);
    if (!step || step.value() == Step::End || m.code == 0xD9 || m.code == 0xDA) return;
    pos = m.end;
    if (m.code != 0xE1 || m.end == m.body) continue;
    ByteReader payload(
        asset.subspan(static_cast<std::size_t>(m.body + 2), static_cast<std::size_t>(m.end - m.body - 2)));
    if (payload.starts_with(as_bytes(kXmpSignature)) && payload.skip(kXmpSignature.size()))
      packets.offer(payload.rest());
  }
}

constexpr ContainerMime kJpegMimes[] = {
    {"image/jpeg", AssetFormat::Jpeg, "JPEG"},
};

std::optional<std::string_view> jpeg_sniff(Bytes a) {
  if (bytes_are(a, 0, std::string_view("\xFF\xD8\xFF", 3))) return "image/jpeg";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kJpegContainer{
    .kind = AssetKind::Jpeg,
    .name = "Jpeg",
    .mimes = kJpegMimes,
    .sniff = jpeg_sniff,
    .xmp_packets = jpeg_xmp_packets,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .box_map = current_box_map,
    // Older writers hashed a scan together with its restart intervals.
    .legacy_box_map = legacy_box_map,
    .exclusions_cover_carriers = true,
    .open_state = open_jpeg_state,
};

}  // namespace quillmar::formats
