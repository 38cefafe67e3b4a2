// Ogg pages and logical streams: the scan, the extracted store, the carrier
// pages and the box map agree with each other and stay inside the asset.
#include <cstdint>
#include <cstdlib>

#include "formats/ogg.hpp"

using namespace quillmar;
using namespace quillmar::formats;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes asset(data, size);
  auto scan = read_ogg_pages(asset);
  if (!scan.ok()) {
    // One scan serves all three operations: each fails alike.
    check(!ogg_extract_manifest(asset).ok() && !ogg_carrier_ranges(asset).ok() && !ogg_box_map(asset).ok());
    return 0;
  }
  const OggScan& s = scan.value();
  std::uint64_t at = 0;
  for (const OggPage& p : s.pages) {
    check(p.start == at && p.end > p.start + kOggPageHeaderSize);
    at = p.end;
  }
  check(at == size);
  for (const OggC2paStream& c : s.c2pa) check(c.payload.size() < size);

  const auto ranges = ogg_carrier_ranges(asset).value();
  check(ranges.empty() == s.c2pa.empty());
  const auto map = ogg_box_map(asset).value();
  std::size_t spans = 0, c2pa_entries = 0, c2pa_spans = 0;
  for (const auto& e : map) {
    spans += e.spans.size();
    if (e.name == "C2PA") {
      ++c2pa_entries;
      c2pa_spans += e.spans.size();
    }
  }
  check(spans == s.pages.size());
  // Each manifest stream is its own entry; the carriers are all their pages.
  check(c2pa_entries == s.c2pa.size() && c2pa_spans == ranges.size());
  return 0;
}
