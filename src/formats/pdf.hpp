// PDF: the manifest store as an associated file of the catalog, found by text
// search (no cross-reference table is built, nothing is decompressed), and the
// incremental update sections with the store each one declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/container.hpp"
#include "formats/formats.hpp"

namespace quillmar::formats {

// Cross-reference sections one chain may hold.
inline constexpr std::size_t kPdfMaxXrefSections = 64;
// References the catalog's /AF array may hold.
inline constexpr std::size_t kPdfMaxAfEntries = 4096;
// Object headers ("N G obj") indexed per document; more is refused so the
// index stays bounded whatever the file repeats.
inline constexpr std::size_t kPdfMaxObjectHeaders = std::size_t{1} << 22;
// Bytes all forward searches and dictionary walks of one operation may cover
// together: this many times the file size plus the base.
inline constexpr std::uint64_t kPdfScanFactor = 16;
inline constexpr std::uint64_t kPdfScanBase = 64ull << 20;

struct PdfObjectRef {
  std::uint64_t number = 0;
  std::uint64_t generation = 0;
  bool operator==(const PdfObjectRef&) const = default;
  auto operator<=>(const PdfObjectRef&) const = default;
};

using PdfUpdateSection = UpdateSection;

// The object headers of one asset, each read at most once, from the end of the
// bytes backwards as far as the lookups need. Every PDF operation given it over
// those bytes or a prefix of them (the earlier revisions) looks objects up in
// that one index; given other bytes, or none, an operation indexes its own. The
// bytes must stay unchanged while it lives.
class PdfIndex {
 public:
  explicit PdfIndex(Bytes asset);
  ~PdfIndex();
  PdfIndex(const PdfIndex&) = delete;
  PdfIndex& operator=(const PdfIndex&) = delete;

  // Opaque outside formats/pdf.cpp, whose lookups fill it.
  struct Shared;
  Shared& shared() const { return *shared_; }

 private:
  std::unique_ptr<Shared> shared_;
};

// ---- lexical operations over a byte slice ----

bool pdf_is_whitespace(std::uint8_t b);
bool pdf_is_delimiter(std::uint8_t b);
// True when the `len` bytes at `pos` end the data or are followed by white space or a delimiter.
bool pdf_is_token_end(Bytes data, std::size_t pos, std::size_t len);
// First occurrence of the name at or after `from` that ends as a token.
std::optional<std::size_t> pdf_find_name(Bytes data, std::string_view name, std::size_t from = 0);
bool pdf_dict_has_name_value(Bytes dict, std::string_view key, std::string_view value);
// Offset of the last header "N G obj" of the object.
std::optional<std::size_t> pdf_find_indirect_object(Bytes data, PdfObjectRef ref, const PdfIndex* index = nullptr);
std::optional<std::size_t> pdf_find_stream_keyword(Bytes data, std::size_t from);

struct PdfUint {
  std::uint64_t value = 0;
  std::size_t end = 0;
};
std::optional<PdfUint> pdf_parse_uint(Bytes data, std::size_t pos);

struct PdfRefAt {
  PdfObjectRef ref;
  std::size_t end = 0;  // after the R
};
std::optional<PdfRefAt> pdf_parse_indirect_ref(Bytes data, std::size_t pos);

struct PdfSpan {
  std::size_t start = 0;  // the first <
  std::size_t end = 0;    // after the closing >>
};
std::optional<PdfSpan> pdf_find_dictionary(Bytes data, std::size_t from);

// ---- structure ----

// The document catalog named by the newest trailer of the chain, or nothing.
Result<std::optional<PdfObjectRef>, FormatError> pdf_read_xref_section(Bytes data);
// The store declared for the update section [section_start, section_end),
// reading only the first `cut` bytes.
Result<std::optional<CarrierRange>, FormatError> pdf_find_c2pa_store(Bytes data, std::uint64_t cut,
                                                                     std::uint64_t section_start,
                                                                     std::uint64_t section_end);

Result<std::optional<std::vector<std::uint8_t>>, FormatError> pdf_read_manifest_store(Bytes data,
                                                                                      const PdfIndex* index = nullptr);
Result<std::vector<CarrierRange>, FormatError> pdf_manifest_range(Bytes data, const PdfIndex* index = nullptr);
// The stores the newest catalog lists, whichever revision wrote them, but a
// predecessor: one the walked history gives to an earlier revision, which
// validates it as its own, and whose manifests the store the document is read
// by carries. None when they cannot be read.
std::size_t pdf_count_stores(Bytes data, const PdfIndex* index = nullptr);
Result<std::vector<PdfUpdateSection>, FormatError> pdf_revisions(Bytes data, const PdfIndex* index = nullptr);

}  // namespace quillmar::formats
