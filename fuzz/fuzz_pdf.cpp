// PDF token reader and structure: every operation returns a value or an
// error, ranges lie inside the bytes read, revisions come oldest first and
// the extracted store is the bytes of its range.
#include <cstdint>
#include <cstdlib>

#include "formats/pdf.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

namespace {

void check_range(const CarrierRange& r, std::uint64_t size) { check(r.length <= size && r.offset <= size - r.length); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes pdf(data, size);

  for (std::size_t pos : {std::size_t{0}, size / 2}) {
    if (auto d = pdf_find_dictionary(pdf, pos)) check(d->start >= pos && d->start < d->end && d->end <= size);
    if (auto u = pdf_parse_uint(pdf, pos)) check(u->end > pos && u->end <= size);
    if (auto r = pdf_parse_indirect_ref(pdf, pos)) {
      check(r->end <= size);
      if (auto o = pdf_find_indirect_object(pdf, r->ref)) check(*o < size);
    }
    if (auto s = pdf_find_stream_keyword(pdf, pos)) check(*s >= pos && *s + 6 <= size);
  }
  if (auto n = pdf_find_name(pdf, "/AF")) check(pdf_is_token_end(pdf, *n, 3));
  (void)pdf_dict_has_name_value(pdf, "/AFRelationship", "/C2PA_Manifest");
  (void)pdf_read_xref_section(pdf);

  auto range = pdf_manifest_range(pdf);
  auto store = pdf_read_manifest_store(pdf);
  check(range.ok() == store.ok());
  if (range.ok()) {
    check(range.value().size() <= 1);
    check(range.value().empty() == !store.value().has_value());
    if (!range.value().empty()) {
      const CarrierRange& r = range.value().front();
      check_range(r, size);
      if (r.length <= kMaxManifestStoreBytes)
        check(std::equal(store.value()->begin(), store.value()->end(), pdf.begin() + static_cast<std::ptrdiff_t>(r.offset)));
    }
  }

  // A cut and a section picked by the last bytes.
  if (size >= 2) {
    const std::uint64_t cut = (static_cast<std::uint64_t>(data[size - 1]) * 257 + data[size - 2]) % (size + 1);
    auto found = pdf_find_c2pa_store(pdf, cut, cut / 2, cut);
    if (found.ok() && found.value()) check_range(*found.value(), cut);
  }

  // Each store counted is a distinct stream the catalog lists.
  check(pdf_count_stores(pdf) <= kPdfMaxAfEntries);

  auto revisions = pdf_revisions(pdf);
  if (revisions.ok()) {
    std::uint64_t prev_index = 0, prev_end = 0;
    bool first = true;
    for (const auto& s : revisions.value()) {
      check(s.section_end <= size && s.store.has_value() != s.error.has_value());
      if (!first) check(s.section_index > prev_index && s.section_end > prev_end);
      if (s.store) check_range(*s.store, s.section_end);
      prev_index = s.section_index;
      prev_end = s.section_end;
      first = false;
    }
  }
  return 0;
}
