// Scanning a large JPEG that carries no manifest, against one SHA-256 pass
// over the same bytes measured in the same run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "formats/formats.hpp"
#include "formats/jpeg.hpp"
#include "common/digest.hpp"
#include "bench_timing.hpp"

using namespace quillmar;
using namespace quillmar::formats;

namespace {

// The two length bytes are big-endian and count themselves but not the marker: the 14-byte JFIF
// payload below gives 16, written 0x00 0x10. A payload may therefore hold at most 65533 bytes.
void segment(std::vector<std::uint8_t>& out, std::uint8_t code, std::initializer_list<std::uint8_t> payload) {
  out.push_back(0xFF);
  out.push_back(code);
  const std::size_t len = payload.size() + 2;
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), payload);
}

// Baseline greyscale JPEG whose entropy-coded data is `mb` MiB of noise with
// stuffed 0xFF 0x00 pairs sprinkled through it.
std::vector<std::uint8_t> big_jpeg(std::size_t mb) {
  std::vector<std::uint8_t> j = {0xFF, 0xD8};
  segment(j, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
  segment(j, 0xDB, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // Eight bits a sample, 0x2000 by 0x2000 (8192 by 8192) pixels, one component.
  segment(j, 0xC0, {8, 0x20, 0x00, 0x20, 0x00, 1, 1, 0x11, 0});
  // The scan header comes last, since what follows it is read as entropy-coded data up to the next
  // marker.
  segment(j, 0xDA, {1, 1, 0, 0, 0x3F, 0});
  // The fixed seed gives the same bytes on each run, so timings of one size can be compared.
  std::mt19937_64 rng(42);
  const std::size_t n = mb << 20;
  const std::size_t start = j.size();
  j.resize(start + n);
  // Each draw fills eight bytes. A size in whole MiB is a multiple of eight, so no tail is left at
  // zero.
  for (std::size_t i = start; i + 8 <= j.size(); i += 8) {
    std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) j[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // An 0xFF followed by a nonzero byte could be taken for a marker and end the scan early. The
  // next byte is overwritten, not inserted, so the size stays put: FF D9 12 becomes FF 00 12, and
  // the extra step passes over the zero.
  for (std::size_t i = start; i + 1 < j.size(); ++i)
    if (j[i] == 0xFF) j[++i] = 0x00;
  j.push_back(0xFF);
  j.push_back(0xD9);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in MiB; text that is not a number gives 0, an image with no scan data.
  const std::size_t mb = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 256;
  const auto jpeg = big_jpeg(mb);
  const Bytes asset(jpeg.data(), jpeg.size());
  // Decimal megabytes, unlike the argument: the default 256 MiB prints as about 268.4 MB.
  const double size_mb = static_cast<double>(jpeg.size()) / 1e6;
  const int reps = 7;
  // Writes to a volatile must be carried out, so the compiler cannot drop the results the timed
  // calls feed into it.
  volatile std::size_t sink = 0;

  const double sha = qmbench::median_seconds(reps, [&] { sink = sink + digest_of("sha256", asset)->size(); });
  // What one verification does with the container before any hashing.
  const double road = qmbench::median_seconds(reps, [&] {
    auto store = extract_manifest_for_format(AssetFormat::Jpeg, asset);
    auto ranges = carrier_ranges_for_format(AssetFormat::Jpeg, asset);
    auto remote = remote_manifest_uri_for_format(AssetFormat::Jpeg, asset);
    sink = sink + store.ok() + ranges.ok() + remote.ok();
  });
  // The box map walks the entropy-coded data too.
  const double map = qmbench::median_seconds(reps, [&] { sink = sink + jpeg_box_map(asset).value().size(); });

  std::printf("jpeg without manifest: %.1f MB, median of %d runs\n", size_mb, reps);
  std::printf("  sha256 pass            %9.3f ms  %8.0f MB/s\n", sha * 1e3, size_mb / sha);
  // The ratio divides times, so 0.01 means this work takes a hundredth of the hashing pass.
  std::printf("  extract+ranges+remote  %9.3f ms  %8.0f MB/s  ratio to sha256 %.5f  (%.6f ms/MB)\n", road * 1e3,
              size_mb / road, road / sha, road * 1e3 / size_mb);
  std::printf("  box map                %9.3f ms  %8.0f MB/s  ratio to sha256 %.3f  (%.4f ms/MB)\n", map * 1e3,
              size_mb / map, map / sha, map * 1e3 / size_mb);
  return 0;
}
