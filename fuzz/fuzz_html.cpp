// The HTML reader alone, over any bytes: every reading returns a value or an error, never ends the process;
// the range it gives lies inside the text and holds the script whose store it extracts; the readings agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/text.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const auto store = html_extract_manifest(html);
  const auto ranges = html_carrier_ranges(html);
  // One reading: a text refused is refused by both (a script that holds elements still has its range).
  if (!ranges.ok()) check(!store.ok());
  if (ranges.ok()) {
    check(ranges.value().size() <= 1);
    for (const CarrierRange& r : ranges.value()) {
      check(r.length <= size && r.offset <= size - r.length);
      check(html.substr(r.offset, 1) == "<");
      check(html.substr(r.offset + r.length - 1, 1) == ">");
    }
  }
  const HtmlCarrier carrier = find_html_manifest_carriers(html);
  if (store.ok() && store.value()) {
    check(carrier.kind == HtmlCarrierKind::Script);
    check(carrier.manifest == store.value());
    check(ranges.ok() && ranges.value().size() == 1);
  }
  if (const auto span = html_script_span(html)) check(span->second <= size && span->first <= size - span->second);
  (void)html_count_stores(html);
  return 0;
}
