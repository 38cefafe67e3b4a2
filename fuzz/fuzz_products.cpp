// Conforming Products List inputs: the first byte picks the reader. A list
// text goes through the bounds, the schema and the record reader; certificate
// bytes through the record lookup on the built-in list, whose extensions and
// subject they choose. A product found always names its findings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "products/products.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::products;

using quillmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (data[0] % 2 == 0) {
    auto list = load_list(text);
    if (list) check((*list)->records.size() <= kMaxRecords);
    else check(list.error().starts_with("products list: "));
    return 0;
  }
  ManifestFacts m;
  m.mime_type = "image/jpeg";
  m.spec_version = "2.2";
  m.signals_evaluated = data[0] % 4 == 1;
  const Json p = conforming_product(builtin_list(), SignerFacts{rest, true}, m);
  check(p.is_null() || p.at("findings").is_array());
  return 0;
}
