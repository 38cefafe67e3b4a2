// The whole verification on hostile input, at a fixed validation time and
// with the network and telemetry off. Bit 0 of the first byte: the rest is a
// asset, or a two-byte asset length, the asset and a detached store. Bit 1
// picks the strict profile; bits 2-4 the MIME type (0 is JPEG). Every call ends in a report or an error, and a
// report always writes out as JSON.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/no_destructor.hpp"
#include "common/options.hpp"
#include "pipeline/pipeline.hpp"
#include "report/report.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;

using quillmar::fuzz::check;

namespace {

VerifyOptions options_for(bool strict) {
  VerifyOptions o;
  o.validation_time = "2024-06-01T00:00:00Z";
  o.online = false;
  o.telemetry.enabled = false;
  o.strict_conformance = strict;
  o.include_resources = strict;  // so that both ways of listing binary assertions are reached
  return o;
}

constexpr std::string_view kMimes[] = {"image/jpeg", "video/mp4",        "image/heic", "application/pdf",
                                        "audio/ogg",  "application/epub+zip", "image/png", "audio/mp4"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  static const NoDestructor<std::array<VerifyOptions, 2>> kOptions(
      std::array<VerifyOptions, 2>{options_for(false), options_for(true)});
  const VerifyOptions& options = (*kOptions)[(mode >> 1) & 1];
  const std::string_view mime = kMimes[(mode >> 2) & 7];
  const Bytes rest(data + 1, size - 1);

  if ((mode & 1) != 0 && rest.size() < 2) return 0;
  const std::size_t n =
      (mode & 1) ? std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2) : 0;
  const pipeline::ReportResult result =
      (mode & 1) ? pipeline::verify_detached(rest.subspan(2, n), rest.subspan(2 + n), mime, options)
                 : pipeline::verify_bytes_with_telemetry(rest, mime, options);
  if (result.ok()) check(report::report_to_json(result.value()).ok());
  return 0;
}
