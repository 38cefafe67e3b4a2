#include "formats/pdf.hpp"
#include "formats/container.hpp"
#include "formats/util.hpp"
#include "formats/xmp.hpp"
#include "jumbf/jumbf.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_map>

namespace quillmar::formats {

namespace {

constexpr std::string_view kNoStartxrefNumber = "PDF startxref offset is not a number";
constexpr std::string_view kXrefOutOfRange = "PDF cross-reference offset is out of range";
constexpr std::string_view kXrefCycle = "PDF cross-reference chain contains a cycle";
constexpr std::string_view kTooManySections = "PDF has too many incremental update sections";
constexpr std::string_view kNoTrailer = "PDF cross-reference table has no trailer";
constexpr std::string_view kNoTrailerDict = "PDF trailer has no dictionary";
constexpr std::string_view kXsNoObject = "PDF xref stream does not begin with an indirect object";
constexpr std::string_view kXsNoGeneration = "PDF xref stream has no generation number";
constexpr std::string_view kXsNoObj = "PDF xref stream has no indirect-object marker";
constexpr std::string_view kXsNoDict = "PDF xref stream has no dictionary";
constexpr std::string_view kXsNotXref = "PDF startxref target is neither a table nor an xref stream";
constexpr std::string_view kXsMissingField = "PDF xref stream is missing a required dictionary field";
constexpr std::string_view kXsIndirectLength = "indirect PDF xref-stream lengths are not supported";
constexpr std::string_view kXsNoBody = "PDF xref stream has no stream body";
constexpr std::string_view kXsNoEol = "PDF xref stream keyword is not followed by an end-of-line marker";
constexpr std::string_view kRootNotRef = "PDF trailer /Root is not an indirect reference";
constexpr std::string_view kPrevNotBackward = "PDF trailer /Prev is not a valid backward offset";
constexpr std::string_view kAfTooMany = "PDF catalog /AF has too many entries";
constexpr std::string_view kMissingStream = "C2PA filespec references a missing stream object";
constexpr std::string_view kStreamNoDict = "C2PA stream object has no dictionary";
constexpr std::string_view kStreamFiltered = "compressed (filtered) C2PA manifest stream is not supported";
constexpr std::string_view kStreamNoLength = "C2PA stream object has no /Length";
constexpr std::string_view kStreamIndirectLength = "indirect /Length on the C2PA manifest stream is not supported";
constexpr std::string_view kStreamLengthNaN = "C2PA stream /Length is not a number";
constexpr std::string_view kStreamNoData = "C2PA stream object has no stream data";
constexpr std::string_view kStreamLengthRange = "C2PA stream length is out of range";
constexpr std::string_view kStreamTooShort = "C2PA stream too short for a JUMBF box";
constexpr std::string_view kStreamNotStore = "declared C2PA stream does not hold a manifest store";
constexpr std::string_view kTwoStores = "PDF update section contains more than one C2PA Manifest Store";
constexpr std::string_view kMissingStartxref = "PDF is missing startxref";
constexpr std::string_view kXrefStreamsUnsupported = "cross-reference streams are not supported";
constexpr std::string_view kPrevNotOffset = "PDF trailer /Prev is not a valid offset";
constexpr std::string_view kForwardPrev = "forward PDF revision references are not supported";
constexpr std::string_view kRevisionNoStartxref = "PDF revision has no startxref";
constexpr std::string_view kRevisionStartxrefNaN = "PDF revision startxref is not a number";
constexpr std::string_view kRevisionStartxrefMismatch = "PDF revision startxref does not match its cross-reference section";
constexpr std::string_view kRevisionNoEof = "PDF revision has no EOF marker";
constexpr std::string_view kFinalNotAtEnd = "PDF final trailer does not terminate the file";
constexpr std::string_view kUnreadableStore = "PDF update section declares an unreadable C2PA Manifest Store";
constexpr std::string_view kTooManyHeaders = "PDF has too many object headers";
constexpr std::string_view kScanBound = "PDF structure exceeds the reading bound";

constexpr std::array<std::uint8_t, 16> kStoreUuid = {0x63, 0x32, 0x70, 0x61, 0x00, 0x11, 0x00, 0x10,
                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

FormatError invalid(std::string_view m) { return FormatError::invalid_asset(AssetFormat::Pdf, m); }
FormatError unsupported(std::string_view m) { return FormatError::unsupported_variant(AssetFormat::Pdf, m); }

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

std::size_t skip_ws(Bytes d, std::size_t pos) {
  while (pos < d.size() && pdf_is_whitespace(d[pos])) ++pos;
  return pos;
}

bool at(Bytes d, std::size_t pos, std::string_view word) {
  return pos <= d.size() && d.size() - pos >= word.size() && as_text(d.subspan(pos, word.size())) == word;
}

// The start of the last occurrence of `word` in `text`. The standard reverse
// search compares at every byte; this one runs the forward search, which skips
// to candidates with memchr, over windows taken from the end backwards, each
// twice the one before, so a marker near the end is found at once and one near
// the start costs one forward pass.
std::size_t find_last(std::string_view text, std::string_view word) {
  constexpr std::size_t kFirstWindow = 4 * 1024;
  constexpr std::size_t kLongestWindow = 1024 * 1024;
  if (word.empty() || word.size() > text.size()) return std::string_view::npos;
  std::size_t end = text.size();
  for (std::size_t window = kFirstWindow;; window = std::min(window * 2, kLongestWindow)) {
    const std::size_t start = end > window ? end - window : 0;
    const std::string_view part = text.substr(start, end - start);
    std::size_t last = std::string_view::npos;
    for (auto hit = part.find(word); hit != std::string_view::npos; hit = part.find(word, hit + 1)) last = hit;
    if (last != std::string_view::npos) return start + last;
    if (start == 0) return std::string_view::npos;
    end = start + word.size() - 1;  // an occurrence across the window's start lies wholly in the next one
  }
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

std::optional<std::uint32_t> be32(Bytes d, std::size_t pos) {
  ByteReader r(d);
  std::uint32_t v = 0;
  if (!r.seek(pos) || !r.read_u32be(v)) return std::nullopt;
  return v;
}

struct Header {
  std::uint64_t number;
  std::uint64_t generation;
  std::size_t start;
};

// A header "N G obj" with single blanks, preceded by the start, white space or
// a delimiter, numbers without leading zeros, whose "obj" stands at `hit`; the
// token end after "obj" depends on the cut and is tested at lookup.
std::optional<Header> header_at(Bytes data, std::size_t hit) {
  const std::string_view text = as_text(data);
  if (hit < 4 || text[hit - 1] != ' ') return std::nullopt;
  auto digits_before = [&](std::size_t end) {  // start of the digit run ending before `end`, at most 21 long
    std::size_t s = end;
    while (s > 0 && end - s < 21 && is_digit(data[s - 1])) --s;
    return s;
  };
  const std::size_t gen_end = hit - 1;
  const std::size_t gen_start = digits_before(gen_end);
  if (gen_start == gen_end || gen_start < 2 || text[gen_start - 1] != ' ') return std::nullopt;
  const std::size_t num_end = gen_start - 1;
  const std::size_t num_start = digits_before(num_end);
  if (num_start == num_end) return std::nullopt;
  if (num_start > 0 && !pdf_is_whitespace(data[num_start - 1]) && !pdf_is_delimiter(data[num_start - 1]))
    return std::nullopt;
  auto number = pdf_parse_uint(data, num_start);
  auto generation = pdf_parse_uint(data, gen_start);
  if (!number || number->end != num_end || !generation || generation->end != gen_end) return std::nullopt;
  if (decimal_digits(number->value) != num_end - num_start || decimal_digits(generation->value) != gen_end - gen_start)
    return std::nullopt;  // a leading zero: the text of no object
  return Header{number->value, generation->value, num_start};
}

bool header_before(const Header& a, const Header& b) {
  if (a.number != b.number) return a.number < b.number;
  if (a.generation != b.generation) return a.generation < b.generation;
  return a.start < b.start;
}

// The object headers of some bytes, read from their end backwards only as far
// as lookups need: the last header of an object is settled once every header
// after it is known, so a document whose objects sit near its end (the usual
// place of an update) is not read through a second time beside its hash.
// Since a header is recognised from the bytes before its end alone, the
// headers of some bytes serve every prefix of them, those past the cut skipped.
class HeaderIndex {
 public:
  explicit HeaderIndex(Bytes data) : data_(data), lo_(data.size()) {}

  // The last header of the object that ends as a token within the first `cut` bytes.
  Result<std::optional<std::size_t>, FormatError> last(PdfObjectRef ref, std::size_t cut) {
    cut = std::min(cut, data_.size());
    const std::size_t len = decimal_digits(ref.number) + decimal_digits(ref.generation) + 5;
    for (std::size_t searched = 0;;) {
      if (refused_) return make_err(invalid(kTooManyHeaders));
      // Runs hold ever lower offsets, and headers never overlap: the first hit is the last header.
      for (; searched < runs_.size(); ++searched)
        if (auto at = last_in(runs_[searched], ref, len, cut)) return std::optional<std::size_t>{at};
      if (lo_ == 0) return std::optional<std::size_t>{};
      read_run();
    }
  }

 private:
  static constexpr std::size_t kFirstRun = 64 * 1024;
  static constexpr std::size_t kLongestRun = 16 * 1024 * 1024;

  std::optional<std::size_t> last_in(const std::vector<Header>& run, PdfObjectRef ref, std::size_t len,
                                     std::size_t cut) const {
    auto lo = std::lower_bound(run.begin(), run.end(), ref, [](const Header& h, const PdfObjectRef& r) {
      return PdfObjectRef{h.number, h.generation} < r;
    });
    auto hi = std::upper_bound(lo, run.end(), ref, [](const PdfObjectRef& r, const Header& h) {
      return r < PdfObjectRef{h.number, h.generation};
    });
    for (auto h = hi; h != lo;) {
      --h;
      if (h->start + len > cut) continue;
      if (pdf_is_token_end(data_.first(cut), h->start, len)) return h->start;
    }
    return std::nullopt;
  }

  // The headers whose "obj" starts in the next run of bytes below those read;
  // runs double so that a long file is read in few of them.
  void read_run() {
    const std::size_t size = std::min(lo_, run_size_);
    run_size_ = std::min(run_size_ * 2, kLongestRun);
    const std::size_t from = lo_ - size;
    // Hits must start below lo_; those at or above it were read with the run before.
    const std::string_view text = as_text(data_.first(std::min(data_.size(), lo_ + 2)));
    std::vector<Header> run;
    // Each candidate is found by its 'j', which text holds less often than 'o', and checked in place.
    for (std::size_t j = text.find('j', from + 2); j != std::string_view::npos; j = text.find('j', j + 1)) {
      if (text[j - 1] != 'b' || text[j - 2] != 'o') continue;
      auto header = header_at(data_, j - 2);
      if (!header) continue;
      if (count_ == kPdfMaxObjectHeaders) {
        refused_ = true;
        runs_ = {};
        return;
      }
      ++count_;
      run.push_back(*header);
    }
    std::sort(run.begin(), run.end(), header_before);
    runs_.push_back(std::move(run));
    lo_ = from;
  }

  Bytes data_;
  std::size_t lo_;  // every header whose "obj" starts at or above this offset is known
  std::size_t run_size_ = kFirstRun;
  std::size_t count_ = 0;
  bool refused_ = false;
  std::vector<std::vector<Header>> runs_;  // each sorted by object, the later bytes first
};

}  // namespace

struct PdfIndex::Shared {
  explicit Shared(Bytes bytes) : asset(bytes), headers(bytes) {}
  Bytes asset;
  HeaderIndex headers;
};

namespace {

// The index when its bytes begin with `data`, else null.
PdfIndex::Shared* covering(const PdfIndex* index, Bytes data) {
  if (index == nullptr) return nullptr;
  PdfIndex::Shared& s = index->shared();
  if (s.asset.data() == data.data() && data.size() <= s.asset.size()) return &s;
  return nullptr;
}

// One document read by several operations: the object headers are indexed
// once (once per index given), dictionaries are walked once per start, and
// every forward search draws on one budget, so no file costs more than a
// fixed multiple of its size.
class PdfDoc {
 public:
  explicit PdfDoc(Bytes data, const PdfIndex* shared = nullptr)
      : data_(data),
        budget_(kPdfScanBase, kPdfScanFactor, data.size()),
        shared_(shared) {}

  Bytes data() const { return data_; }
  Bytes cut(std::size_t n) const { return data_.first(std::min(n, data_.size())); }

  Status<FormatError> charge(std::uint64_t n) {
    if (!budget_.take(n)) return make_err(invalid(kScanBound));
    return kOk;
  }

  // The first occurrence of the word at or after `from` ending before `cut`.
  Result<std::optional<std::size_t>, FormatError> find(std::string_view word, std::size_t from, std::size_t cut) {
    cut = std::min(cut, data_.size());
    if (from >= cut) return std::optional<std::size_t>{};
    const auto hit = as_text(data_.first(cut)).find(word, from);
    QM_TRY(charge((hit == std::string_view::npos ? cut : hit + word.size()) - from));
    if (hit == std::string_view::npos) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{hit};
  }

  // The last occurrence of the word that starts at or after `from` and ends before `cut`.
  Result<std::optional<std::size_t>, FormatError> rfind(std::string_view word, std::size_t cut, std::size_t from = 0) {
    cut = std::min(cut, data_.size());
    from = std::min(from, cut);
    const auto hit = find_last(as_text(data_.first(cut)).substr(from), word);
    QM_TRY(charge(hit == std::string_view::npos ? cut - from : cut - from - hit));
    if (hit == std::string_view::npos) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{from + hit};
  }

  // The first dictionary at or after `from` that closes before `cut`.
  Result<std::optional<PdfSpan>, FormatError> dictionary(std::size_t from, std::size_t cut) {
    auto it = dictionaries_.find(from);
    if (it == dictionaries_.end()) {
      QM_TRY_ASSIGN(auto span, walk_dictionary(from));
      it = dictionaries_.emplace(from, span).first;
    }
    if (!it->second || it->second->end > cut) return std::optional<PdfSpan>{};
    return it->second;
  }

  // The last header of the object that ends as a token within the first `cut` bytes.
  Result<std::optional<std::size_t>, FormatError> object(PdfObjectRef ref, std::size_t cut) {
    if (!own_) {
      if (PdfIndex::Shared* s = covering(shared_, data_)) {
        auto found = s->headers.last(ref, cut);
        // A shorter prefix may still lie within the bound.
        if (found.ok() || data_.size() == s->asset.size()) return found;
      }
      own_.emplace(data_);
    }
    return own_->last(ref, cut);
  }

 private:
  Result<std::optional<PdfSpan>, FormatError> walk_dictionary(std::size_t from) {
    QM_TRY_ASSIGN(auto open, find("<<", from, data_.size()));
    if (!open) return std::optional<PdfSpan>{};
    const std::size_t n = data_.size();
    std::size_t pos = *open;
    std::uint64_t level = 0;
    while (pos < n) {
      if (pos + 1 < n && data_[pos] == '<' && data_[pos + 1] == '<') {
        ++level;
        pos += 2;
      } else if (pos + 1 < n && data_[pos] == '>' && data_[pos + 1] == '>') {
        --level;
        pos += 2;
        if (level == 0) break;
      } else {
        ++pos;
      }
    }
    QM_TRY(charge(pos - *open));
    if (level != 0) return std::optional<PdfSpan>{};
    return std::optional<PdfSpan>{PdfSpan{*open, pos}};
  }

  Bytes data_;
  ScanBudget budget_;
  const PdfIndex* shared_;
  // The document's own headers, once the shared index is not given, does not cover it or refused.
  std::optional<HeaderIndex> own_;
  std::unordered_map<std::size_t, std::optional<PdfSpan>> dictionaries_;
};

// The update section [start, end) whose stores a lookup counts. Where the
// revisions cannot be walked, the newest section begins after the last
// end-of-file marker but one; that marker is sought backwards from the last
// one only as far as the offsets asked about need, so a store near the end of
// a long file is judged without reading the file back to its start.
class Section {
 public:
  Section(std::uint64_t start, std::uint64_t end) : start_(start), end_(end) {}
  static Section after_marker_but_one(PdfDoc& doc) { return Section(doc); }

  bool contains(std::uint64_t pos) {
    if (pos >= end_) return false;
    // A marker ending after `pos` puts it before the section.
    if (!start_) settle_down_to(pos >= kEof.size() - 1 ? pos - (kEof.size() - 1) : 0);
    return !start_ || pos >= *start_;  // unsettled: no such marker
  }

 private:
  static constexpr std::string_view kEof = "%%EOF";

  explicit Section(PdfDoc& doc) : end_(doc.data().size()), doc_(&doc) {}

  // Settles the start, or learns that no marker wholly before the last one starts at or after `lo`.
  void settle_down_to(std::uint64_t lo) {
    if (!last_) {
      auto last = doc_->rfind(kEof, static_cast<std::size_t>(end_));
      if (!last || !last.value() || *last.value() == 0) {
        start_ = 0;
        return;
      }
      last_ = *last.value();
      floor_ = *last_;
    }
    if (lo >= floor_) return;
    // Markers starting below floor_ end by floor_ + 4; none may reach past the last one.
    auto hit = doc_->rfind(kEof, std::min(floor_ + kEof.size() - 1, *last_), static_cast<std::size_t>(lo));
    if (!hit) {
      start_ = 0;  // out of reading bound: the whole file, as when no marker is found
    } else if (hit.value()) {
      start_ = *hit.value() + kEof.size();
    } else {
      floor_ = static_cast<std::size_t>(lo);
      if (lo == 0) start_ = 0;
    }
  }

  std::optional<std::uint64_t> start_;
  std::uint64_t end_;
  PdfDoc* doc_ = nullptr;
  std::optional<std::size_t> last_;
  std::size_t floor_ = 0;  // no marker wholly before the last one starts at or after this
};

// The number after the last "startxref" of the first `cut` bytes, checked to lie before them.
Result<std::optional<std::size_t>, FormatError> last_startxref(PdfDoc& doc, std::size_t cut) {
  if (cut < 9) return std::optional<std::size_t>{};
  QM_TRY_ASSIGN(auto kw, doc.rfind("startxref", cut));
  if (!kw) return std::optional<std::size_t>{};
  auto number = pdf_parse_uint(doc.cut(cut), *kw + 9);
  if (!number) return make_err(invalid(kNoStartxrefNumber));
  if (number->value >= cut) return make_err(invalid(kXrefOutOfRange));
  return std::optional<std::size_t>{static_cast<std::size_t>(number->value)};
}

// The trailer dictionary of the classic table at `offset`.
Result<PdfSpan, FormatError> table_trailer(PdfDoc& doc, std::size_t offset, std::size_t cut) {
  if (cut - offset < 11) return make_err(invalid(kNoTrailer));
  QM_TRY_ASSIGN(auto kw, doc.find("trailer", offset + 4, cut));
  if (!kw) return make_err(invalid(kNoTrailer));
  QM_TRY_ASSIGN(auto dict, doc.dictionary(*kw + 7, cut));
  if (!dict) return make_err(invalid(kNoTrailerDict));
  return *dict;
}

// The dictionary of the cross-reference stream at `offset`, which serves as its trailer.
Result<PdfSpan, FormatError> xref_stream_trailer(PdfDoc& doc, std::size_t offset, std::size_t cut) {
  const Bytes d = doc.cut(cut);
  auto number = pdf_parse_uint(d, offset);
  if (!number) return make_err(invalid(kXsNoObject));
  auto generation = pdf_parse_uint(d, number->end);
  if (!generation) return make_err(invalid(kXsNoGeneration));
  const std::size_t obj = skip_ws(d, generation->end);
  if (!at(d, obj, "obj") || !pdf_is_token_end(d, obj, 3)) return make_err(invalid(kXsNoObj));
  QM_TRY_ASSIGN(auto dict_at, doc.dictionary(obj + 3, cut));
  if (!dict_at) return make_err(invalid(kXsNoDict));
  const Bytes dict = d.subspan(dict_at->start, dict_at->end - dict_at->start);
  if (!pdf_dict_has_name_value(dict, "/Type", "/XRef")) return make_err(invalid(kXsNotXref));
  const auto length_key = pdf_find_name(dict, "/Length");
  if (!pdf_find_name(dict, "/Size") || !pdf_find_name(dict, "/W") || !length_key)
    return make_err(invalid(kXsMissingField));
  if (pdf_parse_indirect_ref(dict, *length_key + 7)) return make_err(unsupported(kXsIndirectLength));
  auto length = pdf_parse_uint(dict, *length_key + 7);
  if (!length) return make_err(unsupported(kXsIndirectLength));
  QM_TRY_ASSIGN(auto kw, doc.find("stream", dict_at->end, cut));
  if (!kw) return make_err(invalid(kXsNoBody));
  std::size_t data_start = *kw + 6;
  if (at(d, data_start, "\r\n"))
    data_start += 2;
  else if (at(d, data_start, "\n") || at(d, data_start, "\r"))
    data_start += 1;
  else
    return make_err(invalid(kXsNoEol));
  if (length->value > d.size() - data_start) return make_err(FormatError::unexpected_eof(AssetFormat::Pdf));
  return *dict_at;
}

// The catalog reference of the chain that starts at the newest section of the first `cut` bytes.
Result<std::optional<PdfObjectRef>, FormatError> read_xref(PdfDoc& doc, std::size_t cut) {
  QM_TRY_ASSIGN(auto start, last_startxref(doc, cut));
  if (!start) return std::optional<PdfObjectRef>{};
  const Bytes d = doc.cut(cut);
  std::set<std::size_t> visited;
  std::size_t offset = *start;
  for (;;) {
    if (!visited.insert(offset).second) return make_err(invalid(kXrefCycle));
    if (visited.size() > kPdfMaxXrefSections) return make_err(unsupported(kTooManySections));
    PdfSpan trailer;
    if (at(d, offset, "xref")) {
      QM_TRY_ASSIGN(trailer, table_trailer(doc, offset, cut));
    } else {
      QM_TRY_ASSIGN(trailer, xref_stream_trailer(doc, offset, cut));
    }
    const Bytes dict = d.subspan(trailer.start, trailer.end - trailer.start);
    if (auto root = pdf_find_name(dict, "/Root")) {
      auto ref = pdf_parse_indirect_ref(dict, *root + 5);
      if (!ref) return make_err(invalid(kRootNotRef));
      return std::optional<PdfObjectRef>{ref->ref};
    }
    auto prev_key = pdf_find_name(dict, "/Prev");
    if (!prev_key) return std::optional<PdfObjectRef>{};
    auto prev = pdf_parse_uint(dict, *prev_key + 5);
    if (!prev || prev->value >= offset) return make_err(invalid(kPrevNotBackward));
    offset = static_cast<std::size_t>(prev->value);
  }
}

Bytes slice(Bytes d, PdfSpan s) { return d.subspan(s.start, s.end - s.start); }

// The indirect references of the catalog's last /AF entry.
Result<std::vector<PdfObjectRef>, FormatError> af_references(Bytes catalog) {
  std::vector<PdfObjectRef> refs;
  std::optional<std::size_t> last;
  for (auto hit = pdf_find_name(catalog, "/AF"); hit; hit = pdf_find_name(catalog, "/AF", *hit + 1)) last = hit;
  if (!last) return refs;
  std::size_t pos = skip_ws(catalog, *last + 3);
  if (pos < catalog.size() && catalog[pos] == '[') {
    ++pos;
    for (;;) {
      pos = skip_ws(catalog, pos);
      if (pos >= catalog.size() || catalog[pos] == ']') break;
      auto ref = pdf_parse_indirect_ref(catalog, pos);
      if (!ref) break;
      if (refs.size() == kPdfMaxAfEntries) return make_err(unsupported(kAfTooMany));
      refs.push_back(ref->ref);
      pos = ref->end;
    }
  } else if (auto ref = pdf_parse_indirect_ref(catalog, pos)) {
    refs.push_back(ref->ref);
  }
  return refs;
}

// The stream that the file specification object `fs` embeds, when it is a C2PA manifest one.
Result<std::optional<PdfObjectRef>, FormatError> filespec_stream(PdfDoc& doc, PdfObjectRef fs, std::size_t cut) {
  QM_TRY_ASSIGN(auto header, doc.object(fs, cut));
  if (!header) return std::optional<PdfObjectRef>{};
  QM_TRY_ASSIGN(auto dict_at, doc.dictionary(*header, cut));
  if (!dict_at) return std::optional<PdfObjectRef>{};
  const Bytes dict = slice(doc.data(), *dict_at);
  if (!pdf_dict_has_name_value(dict, "/AFRelationship", "/C2PA_Manifest")) return std::optional<PdfObjectRef>{};
  auto ef = pdf_find_name(dict, "/EF");
  if (!ef) return std::optional<PdfObjectRef>{};
  // Only an embedded-file dictionary written inside the file specification counts.
  QM_TRY_ASSIGN(auto ef_at, doc.dictionary(dict_at->start + *ef, cut));
  if (!ef_at || ef_at->end > dict_at->end) return std::optional<PdfObjectRef>{};
  const Bytes ef_dict = slice(doc.data(), *ef_at);
  auto f = pdf_find_name(ef_dict, "/F");
  if (!f) return std::optional<PdfObjectRef>{};
  auto ref = pdf_parse_indirect_ref(ef_dict, *f + 2);
  if (!ref) return std::optional<PdfObjectRef>{};
  return std::optional<PdfObjectRef>{ref->ref};
}

// The store held by the stream object whose header is at `header`.
Result<CarrierRange, FormatError> stream_store(PdfDoc& doc, std::size_t header, std::size_t cut) {
  const Bytes d = doc.cut(cut);
  QM_TRY_ASSIGN(auto dict_at, doc.dictionary(header, cut));
  if (!dict_at) return make_err(invalid(kStreamNoDict));
  const Bytes dict = slice(d, *dict_at);
  if (pdf_find_name(dict, "/Filter")) return make_err(unsupported(kStreamFiltered));
  auto length_key = pdf_find_name(dict, "/Length");
  if (!length_key) return make_err(invalid(kStreamNoLength));
  if (pdf_parse_indirect_ref(dict, *length_key + 7)) return make_err(unsupported(kStreamIndirectLength));
  auto length = pdf_parse_uint(dict, *length_key + 7);
  if (!length) return make_err(invalid(kStreamLengthNaN));
  QM_TRY_ASSIGN(auto kw, doc.find("stream", dict_at->end, cut));
  if (!kw) return make_err(invalid(kStreamNoData));
  std::size_t data_start = *kw + 6;
  if (at(d, data_start, "\r")) ++data_start;
  if (at(d, data_start, "\n")) ++data_start;
  const auto data_end = checked_add(data_start, length->value);
  if (!data_end || *data_end > d.size()) return make_err(invalid(kStreamLengthRange));
  if (d.size() - data_start < 4) return make_err(invalid(kStreamTooShort));
  const auto size = be32(d, data_start);
  const bool store = d.size() - data_start >= 32 && at(d, data_start + 4, "jumb") &&
                     at(d, data_start + 12, "jumd") && size && *size >= 8 && *size <= length->value &&
                     std::equal(kStoreUuid.begin(), kStoreUuid.end(), d.begin() + static_cast<std::ptrdiff_t>(data_start + 16));
  if (!store) return make_err(invalid(kStreamNotStore));
  return CarrierRange{data_start, *size};
}

// The stores the catalog lists, and those of them inside the update section.
struct SectionStores {
  std::vector<CarrierRange> found;
  std::vector<CarrierRange> inside;
};

Result<SectionStores, FormatError> section_stores(PdfDoc& doc, std::size_t cut, Section& section) {
  cut = std::min(cut, doc.data().size());
  SectionStores out;
  QM_TRY_ASSIGN(auto catalog, read_xref(doc, cut));
  if (!catalog) return out;
  QM_TRY_ASSIGN(auto catalog_at, doc.object(*catalog, cut));
  if (!catalog_at) return out;
  QM_TRY_ASSIGN(auto catalog_dict, doc.dictionary(*catalog_at, cut));
  if (!catalog_dict) return out;
  QM_TRY_ASSIGN(auto refs, af_references(slice(doc.data(), *catalog_dict)));

  std::set<PdfObjectRef> filespecs_seen, streams_seen;
  std::vector<PdfObjectRef> streams;
  for (const auto& fs : refs) {
    if (!filespecs_seen.insert(fs).second) continue;  // the same object gives the same stream
    QM_TRY_ASSIGN(auto stream, filespec_stream(doc, fs, cut));
    if (stream && streams_seen.insert(*stream).second) streams.push_back(*stream);
  }

  for (const auto& s : streams) {
    QM_TRY_ASSIGN(auto header, doc.object(s, cut));
    if (!header) return make_err(invalid(kMissingStream));
    auto store = stream_store(doc, *header, cut);
    if (!store) {
      if (section.contains(*header)) return make_err(std::move(store).error());
      continue;
    }
    out.found.push_back(store.value());
  }
  for (const auto& r : out.found)
    if (section.contains(r.offset)) out.inside.push_back(r);
  return out;
}

// Of the stores the catalog lists, the one the document is read by. Stores the
// walked history gave to earlier revisions are theirs; the others are this
// revision's, and of several the newest is taken (the count refuses them).
// With none of its own, a revision is read by the last store listed.
std::optional<CarrierRange> choose_store(const std::vector<CarrierRange>& found,
                                         const std::set<std::uint64_t>& earlier) {
  std::optional<CarrierRange> own;
  for (const CarrierRange& r : found)
    if (!earlier.contains(r.offset) && (!own || r.offset > own->offset)) own = r;
  if (own) return own;
  if (!found.empty()) return found.back();
  return std::nullopt;
}

Result<std::optional<CarrierRange>, FormatError> find_store(PdfDoc& doc, std::size_t cut, Section section) {
  QM_TRY_ASSIGN(SectionStores stores, section_stores(doc, cut, section));
  const std::vector<CarrierRange>& found = stores.found;
  const std::vector<CarrierRange>& inside = stores.inside;
  if (inside.size() >= 2) return make_err(invalid(kTwoStores));
  if (inside.size() == 1) return std::optional<CarrierRange>{inside.front()};
  if (!found.empty()) return std::optional<CarrierRange>{found.back()};
  return std::optional<CarrierRange>{};
}

struct Revision {
  std::size_t offset = 0;
  std::size_t end = 0;
};

// Where the revision whose trailer dictionary ends at `after` ends.
Result<std::size_t, FormatError> revision_end(PdfDoc& doc, std::size_t after, std::size_t offset) {
  const Bytes d = doc.data();
  if (d.size() - after < 9) return make_err(invalid(kRevisionNoStartxref));
  QM_TRY_ASSIGN(auto kw, doc.find("startxref", after, d.size()));
  if (!kw) return make_err(invalid(kRevisionNoStartxref));
  auto number = pdf_parse_uint(d, *kw + 9);
  if (!number) return make_err(invalid(kRevisionStartxrefNaN));
  if (number->value != offset) return make_err(invalid(kRevisionStartxrefMismatch));
  const std::size_t eof = skip_ws(d, number->end);
  if (!at(d, eof, "%%EOF")) return make_err(invalid(kRevisionNoEof));
  return skip_ws(d, eof + 5);
}

Result<std::vector<Revision>, FormatError> walk_revisions(PdfDoc& doc) {
  const Bytes d = doc.data();
  QM_TRY_ASSIGN(auto start, last_startxref(doc, d.size()));
  if (!start) return make_err(invalid(kMissingStartxref));
  std::vector<Revision> revisions;
  std::set<std::size_t> visited;
  std::optional<std::size_t> offset = *start;
  while (offset) {
    if (!visited.insert(*offset).second) return make_err(invalid(kXrefCycle));
    if (visited.size() > kPdfMaxXrefSections) return make_err(unsupported(kTooManySections));
    if (!at(d, *offset, "xref")) return make_err(unsupported(kXrefStreamsUnsupported));
    QM_TRY_ASSIGN(auto trailer, table_trailer(doc, *offset, d.size()));
    const Bytes dict = slice(d, trailer);
    std::optional<std::size_t> prev;
    if (auto key = pdf_find_name(dict, "/Prev")) {
      auto value = pdf_parse_uint(dict, *key + 5);
      if (!value) return make_err(invalid(kPrevNotOffset));
      if (value->value >= *offset) return make_err(unsupported(kForwardPrev));
      prev = static_cast<std::size_t>(value->value);
    }
    QM_TRY_ASSIGN(auto end, revision_end(doc, trailer.end, *offset));
    revisions.push_back({*offset, end});
    offset = prev;
  }
  std::reverse(revisions.begin(), revisions.end());
  if (revisions.back().end != d.size()) return make_err(invalid(kFinalNotAtEnd));
  return revisions;
}

// The update sections of the walked revisions that declare stores, oldest first.
std::vector<PdfUpdateSection> revision_records(PdfDoc& doc, const std::vector<Revision>& revisions) {
  std::vector<PdfUpdateSection> out;
  std::set<std::uint64_t> seen;
  std::size_t previous_end = 0;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const std::size_t end = revisions[i].end;
    auto store = find_store(doc, end, Section(previous_end, end));
    previous_end = end;
    if (!store) {
      const FormatError& e = store.error();
      const bool named = e.kind == FormatErrorKind::InvalidAsset || e.kind == FormatErrorKind::UnsupportedVariant;
      out.push_back({std::nullopt, i, end, named ? e.message : kUnreadableStore});
      continue;
    }
    if (!store.value() || !seen.insert(store.value()->offset).second) continue;
    out.push_back({store.value(), i, end, std::nullopt});
  }
  return out;
}

// The revisions as the history walks them: where the newest begins, and the
// stores the earlier ones declared, which the history validates each in its
// own revision. Nothing when the revisions cannot be walked.
struct WalkedHistory {
  std::size_t newest_start = 0;
  std::set<std::uint64_t> earlier;
};

std::optional<WalkedHistory> walked_history(PdfDoc& doc) {
  auto revisions = walk_revisions(doc);
  if (!revisions) return std::nullopt;
  const std::vector<Revision>& all = revisions.value();
  WalkedHistory out;
  if (all.size() < 2) return out;
  out.newest_start = all[all.size() - 2].end;
  const std::vector<Revision> earlier(all.begin(), all.end() - 1);
  for (const PdfUpdateSection& s : revision_records(doc, earlier))
    if (s.store) out.earlier.insert(s.store->offset);
  return out;
}

// The store of the newest revision. Problems of streams that only older
// revisions declare are left to their history. A file whose revisions cannot
// be walked is read as one section.
Result<std::optional<CarrierRange>, FormatError> active_store(Bytes data, const PdfIndex* index) {
  PdfDoc doc(data, index);
  const std::optional<WalkedHistory> history = walked_history(doc);
  Section section(history ? history->newest_start : 0, data.size());
  QM_TRY_ASSIGN(SectionStores stores, section_stores(doc, data.size(), section));
  return choose_store(stores.found, history ? history->earlier : std::set<std::uint64_t>{});
}

// The newest catalog's /Metadata stream, when it is written unfiltered with a
// direct length, as XMP packets are kept so that readers outside PDF find them.
Result<std::optional<Bytes>, FormatError> metadata_stream(PdfDoc& doc) {
  using Out = std::optional<Bytes>;
  const Bytes d = doc.data();
  QM_TRY_ASSIGN(auto catalog, read_xref(doc, d.size()));
  if (!catalog) return Out{};
  QM_TRY_ASSIGN(auto catalog_at, doc.object(*catalog, d.size()));
  if (!catalog_at) return Out{};
  QM_TRY_ASSIGN(auto catalog_dict, doc.dictionary(*catalog_at, d.size()));
  if (!catalog_dict) return Out{};
  const Bytes cat = slice(d, *catalog_dict);
  const auto key = pdf_find_name(cat, "/Metadata");
  if (!key) return Out{};
  const auto ref = pdf_parse_indirect_ref(cat, *key + 9);
  if (!ref) return Out{};
  QM_TRY_ASSIGN(auto header, doc.object(ref->ref, d.size()));
  if (!header) return Out{};
  QM_TRY_ASSIGN(auto dict_at, doc.dictionary(*header, d.size()));
  if (!dict_at) return Out{};
  const Bytes dict = slice(d, *dict_at);
  const auto length_key = pdf_find_name(dict, "/Length");
  if (pdf_find_name(dict, "/Filter") || !length_key || pdf_parse_indirect_ref(dict, *length_key + 7)) return Out{};
  const auto length = pdf_parse_uint(dict, *length_key + 7);
  if (!length) return Out{};
  QM_TRY_ASSIGN(auto kw, doc.find("stream", dict_at->end, d.size()));
  if (!kw) return Out{};
  std::size_t data_start = *kw + 6;
  if (at(d, data_start, "\r")) ++data_start;
  if (at(d, data_start, "\n")) ++data_start;
  ByteReader r(d);
  Bytes packet;
  if (!r.seek(data_start) || !r.read_bytes(length->value, packet)) return Out{};
  return Out{packet};
}

void pdf_xmp_packets(Bytes asset, XmpPackets& packets) {
  PdfDoc doc(asset);
  if (auto packet = metadata_stream(doc); packet && packet.value()) packets.offer(*packet.value());
}

}  // namespace

PdfIndex::PdfIndex(Bytes asset) : shared_(std::make_unique<Shared>(asset)) {}

PdfIndex::~PdfIndex() = default;

bool pdf_is_whitespace(std::uint8_t b) {
  return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool pdf_is_delimiter(std::uint8_t b) {
  switch (b) {
    case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}': return true;
    default: return false;
  }
}

bool pdf_is_token_end(Bytes data, std::size_t pos, std::size_t len) {
  const auto end = checked_add(pos, len);
  if (!end || *end > data.size()) return false;
  if (*end == data.size()) return true;
  return pdf_is_whitespace(data[*end]) || pdf_is_delimiter(data[*end]);
}

std::optional<std::size_t> pdf_find_name(Bytes data, std::string_view name, std::size_t from) {
  const std::string_view text = as_text(data);
  if (name.empty()) return std::nullopt;
  for (auto hit = text.find(name, from); hit != std::string_view::npos; hit = text.find(name, hit + 1))
    if (pdf_is_token_end(data, hit, name.size())) return hit;
  return std::nullopt;
}

bool pdf_dict_has_name_value(Bytes dict, std::string_view key, std::string_view value) {
  auto k = pdf_find_name(dict, key);
  if (!k) return false;
  const std::size_t v = skip_ws(dict, *k + key.size());
  return at(dict, v, value) && pdf_is_token_end(dict, v, value.size());
}

std::optional<std::size_t> pdf_find_indirect_object(Bytes data, PdfObjectRef ref, const PdfIndex* index) {
  PdfDoc doc(data, index);
  auto found = doc.object(ref, data.size());
  if (!found) return std::nullopt;
  return found.value();
}

std::optional<std::size_t> pdf_find_stream_keyword(Bytes data, std::size_t from) {
  const auto hit = as_text(data).find("stream", from);
  if (hit == std::string_view::npos) return std::nullopt;
  return hit;
}

std::optional<PdfUint> pdf_parse_uint(Bytes data, std::size_t pos) {
  pos = skip_ws(data, pos);
  std::uint64_t value = 0;
  const std::size_t start = pos;
  while (pos < data.size() && is_digit(data[pos])) {
    auto v = checked_mul(value, 10);
    if (v) v = checked_add(*v, data[pos] - '0');
    if (!v) return std::nullopt;
    value = *v;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return PdfUint{value, pos};
}

std::optional<PdfRefAt> pdf_parse_indirect_ref(Bytes data, std::size_t pos) {
  auto number = pdf_parse_uint(data, pos);
  if (!number) return std::nullopt;
  auto generation = pdf_parse_uint(data, number->end);
  if (!generation) return std::nullopt;
  const std::size_t r = skip_ws(data, generation->end);
  if (r >= data.size() || data[r] != 'R') return std::nullopt;
  return PdfRefAt{{number->value, generation->value}, r + 1};
}

std::optional<PdfSpan> pdf_find_dictionary(Bytes data, std::size_t from) {
  PdfDoc doc(data);
  auto found = doc.dictionary(from, data.size());
  if (!found) return std::nullopt;
  return found.value();
}

Result<std::optional<PdfObjectRef>, FormatError> pdf_read_xref_section(Bytes data) {
  PdfDoc doc(data);
  return read_xref(doc, data.size());
}

Result<std::optional<CarrierRange>, FormatError> pdf_find_c2pa_store(Bytes data, std::uint64_t cut,
                                                                     std::uint64_t section_start,
                                                                     std::uint64_t section_end) {
  PdfDoc doc(data);
  return find_store(doc, static_cast<std::size_t>(std::min<std::uint64_t>(cut, data.size())),
                    Section(section_start, section_end));
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> pdf_read_manifest_store(Bytes data,
                                                                                      const PdfIndex* index) {
  QM_TRY_ASSIGN(auto range, active_store(data, index));
  if (!range) return std::optional<std::vector<std::uint8_t>>{};
  if (range->length > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(AssetFormat::Pdf, kMaxManifestStoreBytes, range->length));
  const Bytes store = data.subspan(static_cast<std::size_t>(range->offset), static_cast<std::size_t>(range->length));
  return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(store.begin(), store.end())};
}

Result<std::vector<CarrierRange>, FormatError> pdf_manifest_range(Bytes data, const PdfIndex* index) {
  QM_TRY_ASSIGN(auto range, active_store(data, index));
  std::vector<CarrierRange> out;
  if (range) out.push_back(*range);
  return out;
}

namespace {

// Whether the store `holder` carries every manifest of the store `held`, byte
// for byte: `held` is then its predecessor, and a reader that takes either
// finds the same signed manifests.
bool carries_manifests_of(Bytes data, const CarrierRange& holder, const CarrierRange& held) {
  if (holder.length > kMaxManifestStoreBytes || held.length > kMaxManifestStoreBytes) return false;
  auto bytes_of = [&](const CarrierRange& r) {
    return data.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
  };
  auto carried = jumbf::scan_manifest_store(bytes_of(holder));
  auto earlier = jumbf::scan_manifest_store(bytes_of(held));
  if (!carried || !earlier || earlier.value().empty()) return false;
  std::set<std::string_view> boxes;
  for (const jumbf::ManifestBoxRange& m : carried.value()) boxes.insert(as_text(m.box));
  return std::all_of(earlier.value().begin(), earlier.value().end(),
                     [&](const jumbf::ManifestBoxRange& m) { return boxes.contains(as_text(m.box)); });
}

}  // namespace

std::size_t pdf_count_stores(Bytes data, const PdfIndex* index) {
  PdfDoc doc(data, index);
  const std::optional<WalkedHistory> history = walked_history(doc);
  Section section = history ? Section(history->newest_start, data.size()) : Section::after_marker_but_one(doc);
  auto stores = section_stores(doc, data.size(), section);
  if (!stores) return 0;
  // Every store the catalog lists counts, whichever revision wrote its stream,
  // but a predecessor: a store the history validates as an earlier revision's
  // own, whose manifests the store the document is read by carries.
  const std::vector<CarrierRange>& found = stores.value().found;
  const std::set<std::uint64_t> none;
  const std::set<std::uint64_t>& earlier = history ? history->earlier : none;
  const std::optional<CarrierRange> active = choose_store(found, earlier);
  std::size_t n = 0;
  for (const CarrierRange& r : found)
    if (r.offset == active->offset || !earlier.contains(r.offset) || !carries_manifests_of(data, *active, r)) ++n;
  return n;
}

Result<std::vector<PdfUpdateSection>, FormatError> pdf_revisions(Bytes data, const PdfIndex* index) {
  PdfDoc doc(data, index);
  QM_TRY_ASSIGN(auto catalog, read_xref(doc, data.size()));
  if (!catalog) return std::vector<PdfUpdateSection>{};
  QM_TRY_ASSIGN(auto revisions, walk_revisions(doc));
  return revision_records(doc, revisions);
}

// ---- the Pdf descriptor ----

namespace {

// Every lookup of one verification, its earlier revisions' included, shares one header index.
class PdfState final : public AssetState {
 public:
  explicit PdfState(Bytes asset) : index(asset) {}

  PdfIndex index;
};

std::unique_ptr<AssetState> open_pdf_state(Bytes asset) { return std::make_unique<PdfState>(asset); }

const PdfIndex* index_of(const AssetState* state) {
  const auto* pdf = dynamic_cast<const PdfState*>(state);
  return pdf != nullptr ? &pdf->index : nullptr;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_in_state(AssetFormat, Bytes asset,
                                                                               const AssetState* state) {
  return pdf_read_manifest_store(asset, index_of(state));
}

Result<std::vector<CarrierRange>, FormatError> carriers_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  return pdf_manifest_range(asset, index_of(state));
}

std::size_t stores_in_state(AssetFormat, Bytes asset, const AssetState* state) {
  return pdf_count_stores(asset, index_of(state));
}

Result<std::vector<UpdateSection>, FormatError> revisions_in_state(Bytes asset, const AssetState* state) {
  return pdf_revisions(asset, index_of(state));
}

constexpr ContainerMime kPdfMimes[] = {
    {"application/pdf", AssetFormat::Pdf, "PDF"},
};

std::optional<std::string_view> pdf_sniff(Bytes a) {
  if (bytes_are(a, 0, "%PDF-")) return "application/pdf";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kPdfContainer{
    .kind = AssetKind::Pdf,
    .name = "Pdf",
    .mimes = kPdfMimes,
    .sniff = pdf_sniff,
    .xmp_packets = pdf_xmp_packets,
    .extract = extract_in_state,
    .carriers = carriers_in_state,
    .stores = stores_in_state,
    .open_state = open_pdf_state,
    .revisions = revisions_in_state,
    .unreadable_store_is_finding = true,
};

}  // namespace quillmar::formats
