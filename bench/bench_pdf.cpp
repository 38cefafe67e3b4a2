// What one verification asks of the PDF container (its header index, the
// revisions, the store with the count of stores, and the store's carrier
// range), against one SHA-256 pass over the same bytes measured in the same
// run, for each PDF given:
//   bench_pdf FILE.pdf...
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/digest.hpp"
#include "formats/container.hpp"
#include "formats/formats.hpp"
#include "bench_timing.hpp"

using namespace quillmar;
using namespace quillmar::formats;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.pdf...\n", argv[0]);
    return 2;
  }
  const AssetFormat pdf = *format_for_normalized_mime("application/pdf");
  const int reps = 301;
  volatile std::size_t sink = 0;
  std::printf("PDF container per verification, median of %d runs\n", reps);
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && !in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const Bytes asset(bytes.data(), bytes.size());
    const double sha = qmbench::median_seconds(reps, [&] { sink = sink + digest_of("sha256", asset)->size(); });
    const double road = qmbench::median_seconds(reps, [&] {
      const ParsedAsset parsed(pdf, asset);
      auto revisions = parsed.revisions();
      auto store = extract_store_for_format(pdf, asset, parsed.state());
      auto ranges = carrier_ranges_for_format(pdf, asset, parsed.state());
      sink = sink + revisions.ok() + store.ok() + ranges.ok();
    });
    std::printf("  %-60s %7.2f MB  sha256 %8.3f ms  container %8.3f ms  ratio %.3f\n", argv[i],
                static_cast<double>(bytes.size()) / 1e6, sha * 1e3, road * 1e3, road / sha);
  }
  return 0;
}
