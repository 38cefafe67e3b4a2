// Ogg pages and logical streams: the scan, the extracted store, the carrier
// pages and the box map agree with each other and stay inside the asset.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "formats/ogg.hpp"
#include "formats/util.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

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

  // The carriers are the pages of the manifest streams that hold a store or padding.
  std::set<std::uint32_t> carrying;
  for (const OggC2paStream& c : s.c2pa)
    if (holds_store_or_padding(c.payload)) carrying.insert(c.serial);
  std::size_t carrier_pages = 0;
  for (const OggPage& p : s.pages) carrier_pages += carrying.contains(p.serial) ? 1 : 0;
  const auto ranges = ogg_carrier_ranges(asset).value();
  check(ranges.size() == carrier_pages);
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
  // Each manifest stream is its own entry, its pages its spans.
  check(c2pa_entries == s.c2pa.size() && c2pa_spans >= ranges.size());
  return 0;
}
