#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/container.hpp"
#include "formats/formats.hpp"
#include "formats/pdf.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::formats;
using namespace qmtest;

namespace {

std::string text(const Buf& b) { return std::string(b.begin(), b.end()); }

// Writes objects and closes each revision with a classic table, a trailer
// and startxref, the way an incremental update appends to a file.
struct PdfWriter {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::pair<int, std::size_t>> section;
  std::optional<std::size_t> last_xref;

  void obj(int n, const std::string& body) {
    section.emplace_back(n, out.size());
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  void stream(int n, const std::string& dict, const std::string& data) {
    section.emplace_back(n, out.size());
    out += std::to_string(n) + " 0 obj\n<< " + dict + " >>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  void store_stream(int n, const Buf& store, const std::string& extra = "") {
    stream(n, "/Type /EmbeddedFile /Length " + std::to_string(store.size()) + extra, text(store));
  }
  void filespec(int n, int stream_obj) {
    obj(n, "<< /Type /Filespec /F (manifest.c2pa) /AFRelationship /C2PA_Manifest /EF << /F " +
               std::to_string(stream_obj) + " 0 R >> >>");
  }
  void catalog(int n, const std::string& af) { obj(n, "<< /Type /Catalog /Pages 2 0 R /AF " + af + " >>"); }
  // Ends the revision; `root` and `prev` as the trailer gives them.
  std::size_t close(const std::string& trailer_extra = "/Root 1 0 R") {
    const std::size_t x = out.size();
    out += "xref\n0 1\n0000000000 65535 f \n";
    for (const auto& [n, off] : section) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += std::to_string(n) + " 1\n" + line;
    }
    out += "trailer\n<< /Size 100 " + trailer_extra;
    if (last_xref) out += " /Prev " + std::to_string(*last_xref);
    out += " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    last_xref = x;
    section.clear();
    return out.size();
  }
  // Ends the revision with a cross-reference stream, which the revision walk does not read.
  void close_with_xref_stream() {
    const std::size_t x = out.size();
    out += "70 0 obj\n<< /Type /XRef /Size 80 /W [1 2 1] /Root 1 0 R /Length 4 >>\nstream\r\nABCD\nendstream\nendobj\n";
    out += "startxref\n" + std::to_string(x) + "\n%%EOF\n";
    section.clear();
  }
  Bytes bytes() const { return as_bytes(out); }
};

// One revision: catalog 1, pages 2, filespec 5, store stream 6.
PdfWriter one_store(const Buf& store, const std::string& stream_extra = "") {
  PdfWriter w;
  w.catalog(1, "[5 0 R]");
  w.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  w.filespec(5, 6);
  w.store_stream(6, store, stream_extra);
  w.close();
  return w;
}

// The manifest of a one-manifest store labelled `label`, as manifest_store writes it.
Buf manifest_box(std::string_view label) { return superbox("c2ma", label, {superbox("c2as", "c2pa.assertions", {})}); }

// A store that carries the manifests of manifest_store(predecessor) and one of its own after them.
Buf successor(std::string_view predecessor, std::string_view label) {
  return superbox("c2pa", "c2pa", {manifest_box(predecessor), manifest_box(label)});
}

std::string error_of(const Result<std::optional<std::vector<std::uint8_t>>, FormatError>& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

}  // namespace

TEST(PdfLexical, TokensNamesDictionariesAndNumbers) {
  EXPECT_EQ(pdf_find_name(as_bytes("/AFRelationship /AF [1 0 R]"), "/AF"), 16u);
  EXPECT_EQ(pdf_find_name(as_bytes("/Filter /FlateDecode /F 3 0 R"), "/F"), 21u);
  EXPECT_EQ(pdf_find_name(as_bytes("/Filters"), "/Filter"), std::nullopt);
  EXPECT_TRUE(pdf_dict_has_name_value(as_bytes("<</AFRelationship\n/C2PA_Manifest>>"), "/AFRelationship",
                                      "/C2PA_Manifest"));
  EXPECT_FALSE(pdf_dict_has_name_value(as_bytes("<</AFRelationship /C2PA_ManifestX>>"), "/AFRelationship",
                                       "/C2PA_Manifest"));

  auto dict = pdf_find_dictionary(as_bytes("xx << /A << /B 1 >> /C <</D 2>> >> tail >>"), 0);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->start, 3u);
  EXPECT_EQ(dict->end, 34u);
  EXPECT_EQ(pdf_find_dictionary(as_bytes("<< /A << >>"), 0), std::nullopt);

  EXPECT_EQ(pdf_parse_uint(as_bytes(" \n 18446744073709551615"), 0)->value, 18446744073709551615ull);
  EXPECT_EQ(pdf_parse_uint(as_bytes("18446744073709551616"), 0), std::nullopt);
  auto ref = pdf_parse_indirect_ref(as_bytes("12 3\nR>>"), 0);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->ref, (PdfObjectRef{12, 3}));
  EXPECT_EQ(ref->end, 6u);
  EXPECT_EQ(pdf_parse_indirect_ref(as_bytes("12 3 obj"), 0), std::nullopt);

  // Only whole headers count; the last definition wins.
  const std::string objs = "15 0 obj x 05 0 obj 5 0 objx 1 5 0 obj y 5 0 obj z";
  EXPECT_EQ(pdf_find_indirect_object(as_bytes(objs), {5, 0}), objs.rfind("5 0 obj z"));
  EXPECT_EQ(pdf_find_indirect_object(as_bytes(objs), {15, 0}), 0u);
  EXPECT_EQ(pdf_find_indirect_object(as_bytes("5 0 obj"), {5, 1}), std::nullopt);
  EXPECT_EQ(pdf_find_indirect_object(as_bytes("99999999999999999999 0 obj"), {0, 0}), std::nullopt);
}

TEST(Pdf, OneRevisionStore) {
  const Buf store = manifest_store();
  const PdfWriter w = one_store(store);
  auto extracted = pdf_read_manifest_store(w.bytes());
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  ASSERT_TRUE(extracted.value());
  EXPECT_EQ(*extracted.value(), store);

  const std::size_t at = w.out.find("stream\n") + 7;
  EXPECT_EQ(pdf_manifest_range(w.bytes()).value(), (std::vector<CarrierRange>{{at, store.size()}}));
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Pdf, w.bytes()).value().size(), 1u);

  auto revisions = pdf_revisions(w.bytes());
  ASSERT_TRUE(revisions.ok()) << revisions.error().display();
  ASSERT_EQ(revisions.value().size(), 1u);
  EXPECT_EQ(revisions.value()[0], (PdfUpdateSection{CarrierRange{at, store.size()}, 0, w.out.size(), std::nullopt}));
}

TEST(Pdf, NoStore) {
  for (const std::string& file : {std::string("%PDF-1.7"), std::string("%PDF-1.7\n1 0 obj <<>> endobj\n")}) {
    EXPECT_FALSE(pdf_read_manifest_store(as_bytes(file)).value().has_value());
    EXPECT_TRUE(pdf_manifest_range(as_bytes(file)).value().empty());
    EXPECT_TRUE(pdf_revisions(as_bytes(file)).value().empty());
  }
  PdfWriter w;
  w.catalog(1, "[]");
  w.close();
  EXPECT_FALSE(pdf_read_manifest_store(w.bytes()).value().has_value());
  EXPECT_TRUE(pdf_revisions(w.bytes()).value().empty());
}

TEST(Pdf, StreamProblems) {
  const Buf store = manifest_store();
  Buf not_store = store;
  not_store[17] ^= 0xFF;  // inside the UUID
  struct Case {
    PdfWriter file;
    std::string error;
  } cases[] = {
      {one_store(store, " /Filter /FlateDecode"),
       "unsupported Pdf variant: compressed (filtered) C2PA manifest stream is not supported"},
      {[&] {
         PdfWriter w;
         w.catalog(1, "[5 0 R]");
         w.filespec(5, 6);
         w.stream(6, "/Length 7 0 R", text(store));
         w.close();
         return w;
       }(),
       "unsupported Pdf variant: indirect /Length on the C2PA manifest stream is not supported"},
      {[&] {
         PdfWriter w;
         w.catalog(1, "[5 0 R]");
         w.filespec(5, 6);
         w.stream(6, "/Length 99999999", text(store));
         w.close();
         return w;
       }(),
       "not a valid Pdf asset: C2PA stream length is out of range"},
      {one_store(not_store), "not a valid Pdf asset: declared C2PA stream does not hold a manifest store"},
      {[&] {
         PdfWriter w;
         w.catalog(1, "[5 0 R]");
         w.filespec(5, 123456789);
         w.close();
         return w;
       }(),
       "not a valid Pdf asset: C2PA filespec references a missing stream object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(pdf_read_manifest_store(c.file.bytes())), c.error) << c.file.out;
    // The revision that declares the stream records the problem.
    auto revisions = pdf_revisions(c.file.bytes());
    ASSERT_TRUE(revisions.ok());
    ASSERT_EQ(revisions.value().size(), 1u);
    EXPECT_TRUE(revisions.value()[0].error.has_value());
    EXPECT_FALSE(revisions.value()[0].store.has_value());
  }
}

TEST(Pdf, IncrementalUpdates) {
  const Buf first = manifest_store("urn:uuid:first");
  const Buf second = successor("urn:uuid:first", "urn:uuid:second");
  PdfWriter w = one_store(first);
  const std::size_t end0 = w.out.size();
  const std::size_t first_at = w.out.find("stream\n") + 7;

  // An update that still lists only the old store adds no record.
  w.obj(2, "<< /Type /Pages /Kids [] /Count 0 /Changed true >>");
  const std::size_t end1 = w.close();
  // An update adding a second store and a catalog listing both.
  w.catalog(1, "[5 0 R 8 0 R]");
  w.filespec(8, 9);
  w.store_stream(9, second);
  const std::size_t end2 = w.close();
  const std::size_t second_at = w.out.rfind("stream\n", w.out.rfind("endstream")) + 7;

  // The whole file holds both: extraction takes the newest; the strict lookup refuses.
  // Only the newest section's count as the asset's stores; the older one is history.
  EXPECT_EQ(pdf_count_stores(w.bytes()), 1u);
  EXPECT_EQ(*pdf_read_manifest_store(w.bytes()).value(), second);
  EXPECT_EQ(pdf_manifest_range(w.bytes()).value()[0].offset, second_at);
  auto strict = pdf_find_c2pa_store(w.bytes(), w.out.size(), 0, w.out.size());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message, "PDF update section contains more than one C2PA Manifest Store");

  auto revisions = pdf_revisions(w.bytes());
  ASSERT_TRUE(revisions.ok()) << revisions.error().display();
  EXPECT_EQ(revisions.value(),
            (std::vector<PdfUpdateSection>{{CarrierRange{first_at, first.size()}, 0, end0, std::nullopt},
                                           {CarrierRange{second_at, second.size()}, 2, end2, std::nullopt}}));
  EXPECT_NE(end1, end2);

  // A redefined stream object is read from its later definition.
  PdfWriter r = one_store(first);
  r.store_stream(6, second);
  r.close();
  EXPECT_EQ(*pdf_read_manifest_store(r.bytes()).value(), second);
}

TEST(Pdf, RevisionChainProblems) {
  const Buf store = manifest_store();
  auto revision_error = [](const std::string& file) {
    auto r = pdf_revisions(as_bytes(file));
    return r.ok() ? std::string("ok") : r.error().display();
  };
  // Trailing bytes break the revision walk, not extraction.
  const std::string trailing = one_store(store).out + "junk";
  EXPECT_EQ(revision_error(trailing), "not a valid Pdf asset: PDF final trailer does not terminate the file");
  EXPECT_TRUE(pdf_read_manifest_store(as_bytes(trailing)).value().has_value());

  // /Prev pointing forward (a linearized file's first-page trailer does this).
  PdfWriter fwd;
  fwd.catalog(1, "[5 0 R]");
  fwd.filespec(5, 6);
  fwd.store_stream(6, store);
  fwd.close("/Root 1 0 R /Prev 999999");
  EXPECT_EQ(revision_error(fwd.out), "unsupported Pdf variant: forward PDF revision references are not supported");
  EXPECT_TRUE(pdf_read_manifest_store(fwd.bytes()).value().has_value());
  // Without /Root the chain reader follows /Prev and refuses the same.
  PdfWriter fwd2;
  fwd2.obj(1, "<< >>");
  fwd2.close("/Prev 999999");
  EXPECT_EQ(error_of(pdf_read_manifest_store(fwd2.bytes())),
            "not a valid Pdf asset: PDF trailer /Prev is not a valid backward offset");

  // Sixty-five chained sections.
  PdfWriter many;
  many.catalog(1, "[]");
  many.close("");
  for (int i = 0; i < 64; ++i) {
    many.obj(2, "<< >>");
    many.close(i == 63 ? "/Root 1 0 R" : "");
  }
  EXPECT_EQ(revision_error(many.out), "unsupported Pdf variant: PDF has too many incremental update sections");
  EXPECT_EQ(error_of(pdf_read_manifest_store(many.bytes())), "ok");

  // A startxref past the end, and a /Prev loop between two sections.
  EXPECT_EQ(error_of(pdf_read_manifest_store(as_bytes("%PDF\nstartxref\n999\n%%EOF\n"))),
            "not a valid Pdf asset: PDF cross-reference offset is out of range");
  // A trailer whose /Prev names its own section: no loop is followed.
  std::string loop = "%PDF\nxref\n0 1\n0000000000 65535 f \ntrailer\n<< /Prev 5 >>\nstartxref\n5\n%%EOF\n";
  EXPECT_EQ(error_of(pdf_read_manifest_store(as_bytes(loop))),
            "not a valid Pdf asset: PDF trailer /Prev is not a valid backward offset");
  EXPECT_EQ(revision_error(loop), "not a valid Pdf asset: PDF trailer /Prev is not a valid backward offset");
}

TEST(Pdf, CrossReferenceStream) {
  const Buf store = manifest_store();
  PdfWriter w;
  w.catalog(1, "[5 0 R]");
  w.filespec(5, 6);
  w.store_stream(6, store);
  const std::size_t x = w.out.size();
  w.out += "7 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Root 1 0 R /Length 4 >>\nstream\r\nABCD\nendstream\nendobj\n";
  w.out += "startxref\n" + std::to_string(x) + "\n%%EOF\n";
  EXPECT_EQ(*pdf_read_manifest_store(w.bytes()).value(), store);
  auto revisions = pdf_revisions(w.bytes());
  ASSERT_FALSE(revisions.ok());
  EXPECT_EQ(revisions.error().display(), "unsupported Pdf variant: cross-reference streams are not supported");

  std::string cut = w.out;
  cut.replace(cut.find("/Length 4"), 9, "/Length 400");
  EXPECT_EQ(error_of(pdf_read_manifest_store(as_bytes(cut))), "unexpected end of data while parsing Pdf");
  std::string indirect = w.out;
  indirect.replace(indirect.find("/Length 4"), 9, "/Length 9 0 R");
  EXPECT_EQ(error_of(pdf_read_manifest_store(as_bytes(indirect))),
            "unsupported Pdf variant: indirect PDF xref-stream lengths are not supported");
}

// 100,000 objects over 100 revisions, every tenth adding a store: the lookups
// of every revision share one index of the headers. A chain longer than 64
// sections is refused; its first 64 revisions, a file of their own, are walked.
TEST(Pdf, ManyObjectsAndRevisions) {
  PdfWriter w;
  w.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  int next = 10;
  std::vector<std::size_t> store_revisions, ends;
  std::string af;
  Buf newest;
  for (int rev = 0; rev < 100; ++rev) {
    for (int i = 0; i < 1000; ++i) w.obj(next++, "<< /K " + std::to_string(i) + " >>");
    if (rev % 10 == 3) {
      const int fs = next++, st = next++;
      w.filespec(fs, st);
      newest = manifest_store("urn:uuid:r" + std::to_string(rev));
      w.store_stream(st, newest);
      af = af.empty() ? "[" : af.substr(0, af.size() - 1) + " ";
      af += std::to_string(fs) + " 0 R]";
      if (rev < 64) store_revisions.push_back(static_cast<std::size_t>(rev));
    }
    w.catalog(1, af.empty() ? "[]" : af);
    ends.push_back(w.close());
  }
  EXPECT_EQ(*pdf_read_manifest_store(w.bytes()).value(), newest);
  auto refused = pdf_revisions(w.bytes());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "PDF has too many incremental update sections");

  const Bytes first64 = w.bytes().first(ends[63]);
  auto revisions = pdf_revisions(first64);
  ASSERT_TRUE(revisions.ok()) << revisions.error().display();
  ASSERT_EQ(revisions.value().size(), store_revisions.size());
  for (std::size_t i = 0; i < store_revisions.size(); ++i) {
    EXPECT_EQ(revisions.value()[i].section_index, store_revisions[i]);
    EXPECT_EQ(revisions.value()[i].section_end, ends[store_revisions[i]]);
    EXPECT_TRUE(revisions.value()[i].store.has_value());
  }
}

// One handle over the whole file lends its index to the handles of its
// earlier revisions: every prefix is read from it exactly as from an index of
// its own, a header whose token end lies past the cut included.
TEST(Pdf, SharedIndexServesEveryPrefix) {
  PdfWriter w;
  w.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  std::string af;
  std::vector<std::size_t> ends;
  for (int rev = 0; rev < 6; ++rev) {
    if (rev % 2 == 1) {
      w.filespec(10 + rev, 20 + rev);
      w.store_stream(20 + rev, manifest_store("urn:uuid:p" + std::to_string(rev)));
      af = af.empty() ? "[" : af.substr(0, af.size() - 1) + " ";
      af += std::to_string(10 + rev) + " 0 R]";
    }
    w.catalog(1, af.empty() ? "[]" : af);
    ends.push_back(w.close());
  }
  auto fingerprint = [](Bytes d, const AssetState* state) {
    std::string s;
    auto store = extract_manifest_for_format(AssetFormat::Pdf, d, state);
    s += store.ok() ? (store.value() ? text(*store.value()) : "none") : store.error().display();
    auto range = carrier_ranges_for_format(AssetFormat::Pdf, d, state);
    if (range.ok())
      for (const auto& r : range.value()) s += "|" + std::to_string(r.offset) + "+" + std::to_string(r.length);
    auto revisions = container(AssetFormat::Pdf).revisions(d, state);
    if (!revisions.ok()) return s + "|" + revisions.error().display();
    for (const auto& r : revisions.value())
      s += "|" + std::to_string(r.section_index) + "@" + std::to_string(r.section_end) + (r.store ? "s" : "-") +
           std::string(r.error.value_or(""));
    return s;
  };
  std::vector<std::string> alone;
  for (std::size_t end : ends) alone.push_back(fingerprint(w.bytes().first(end), nullptr));
  const ParsedAsset whole(AssetFormat::Pdf, w.bytes());
  ASSERT_NE(whole.state(), nullptr);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const ParsedAsset earlier(whole, w.bytes().first(ends[i]));
    EXPECT_EQ(earlier.state(), whole.state());
    EXPECT_EQ(fingerprint(earlier.bytes(), earlier.state()), alone[i]) << i;
  }

  const std::string objs = "5 0 obj y 5 0 objx";
  const Bytes cut = as_bytes(objs).first(objs.size() - 1);
  const PdfIndex index(as_bytes(objs));
  EXPECT_EQ(pdf_find_indirect_object(as_bytes(objs), {5, 0}, &index), 0u);
  EXPECT_EQ(pdf_find_indirect_object(cut, {5, 0}, &index), 10u);
}

// Headers are read from the end backwards in runs: the last header of an
// object is found whichever run holds it, for any cut and in any order of
// lookups, also where a header's text crosses from one run into the next.
TEST(Pdf, ObjectLookupsAcrossReadingRuns) {
  // The runs read 64 KiB, then 128 KiB, ... from the end.
  const std::size_t n = 300000, boundary = n - 64 * 1024, boundary2 = boundary - 128 * 1024;
  std::string d(n, ' ');
  auto put = [&](std::size_t at, std::string_view h) { d.replace(at, h.size(), h); };
  const std::size_t first = 10, below = boundary - 5, across = boundary2 - 3, near_end = n - 100;
  put(first, "5 0 obj");
  put(below, "5 0 obj");   // its "obj" starts just below the first boundary
  put(across, "6 0 obj");  // its digits below the second boundary, its "obj" above
  put(near_end, "5 0 obj");
  const Bytes all = as_bytes(d);
  struct Case {
    PdfObjectRef ref;
    std::size_t cut;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {{5, 0}, below + 6, first},  {{5, 0}, n, near_end}, {{5, 0}, near_end + 6, below},
      {{5, 0}, below + 7, below},  {{6, 0}, n, across},   {{6, 0}, across + 6, std::nullopt},
      {{7, 0}, n, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_find_indirect_object(all.first(c.cut), c.ref), c.want) << c.cut;
  const PdfIndex index(all);
  for (const auto& c : cases) EXPECT_EQ(pdf_find_indirect_object(all.first(c.cut), c.ref, &index), c.want) << c.cut;

  // A header whose "obj" starts where the first run begins.
  std::string edge(64 * 1024 + 100, ' ');
  edge.replace(96, 7, "8 0 obj");
  EXPECT_EQ(pdf_find_indirect_object(as_bytes(edge), {8, 0}), 96u);
}

// More headers than the index holds: every lookup that must read past them is
// refused, for each of its revisions alike, while a prefix within the bound
// still reads when given an index over the whole file, and objects that all
// follow the headers are found, since lookups read from the end only as far as
// they need.
TEST(Pdf, TooManyHeadersIsRefusedThroughout) {
  const Buf store = manifest_store();
  PdfWriter w = one_store(store);
  const std::size_t first_end = w.out.size();
  std::string filler;
  filler.reserve(8 * kPdfMaxObjectHeaders);
  for (std::size_t i = 0; i < kPdfMaxObjectHeaders; ++i) filler += "9 0 obj\n";
  w.out += filler;
  w.catalog(1, "[5 0 R]");
  w.close();

  EXPECT_EQ(error_of(pdf_read_manifest_store(w.bytes())), "not a valid Pdf asset: PDF has too many object headers");
  auto revisions = pdf_revisions(w.bytes());
  ASSERT_TRUE(revisions.ok()) << revisions.error().display();
  ASSERT_EQ(revisions.value().size(), 2u);
  for (const auto& r : revisions.value()) {
    EXPECT_FALSE(r.store.has_value());
    EXPECT_EQ(r.error, std::optional<std::string_view>("PDF has too many object headers"));
  }

  const PdfIndex whole(w.bytes());
  EXPECT_EQ(error_of(pdf_read_manifest_store(w.bytes(), &whole)),
            "not a valid Pdf asset: PDF has too many object headers");
  auto first = pdf_read_manifest_store(w.bytes().first(first_end), &whole);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first.value(), store);

  PdfWriter tail;
  tail.out += filler;
  tail.catalog(1, "[5 0 R]");
  tail.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  tail.filespec(5, 6);
  tail.store_stream(6, store);
  tail.close();
  auto found = pdf_read_manifest_store(tail.bytes());
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(*found.value(), store);
}

// Two stores the newest catalog lists are two stores, whichever revisions hold
// them, but for a store the walked history gives to an earlier revision. Where
// the revisions cannot be walked (a cross-reference stream), no earlier
// revision validates a store of its own, so each store listed counts.
TEST(Pdf, StoresTheNewestCatalogListsAreCounted) {
  const Buf first = manifest_store("urn:uuid:first"), second = manifest_store("urn:uuid:second");
  PdfWriter two;
  two.catalog(1, "[5 0 R 7 0 R]");
  two.filespec(5, 6);
  two.store_stream(6, first);
  two.filespec(7, 8);
  two.store_stream(8, second);
  two.filespec(9, 8);  // a third filespec of the same stream adds nothing
  two.close();
  EXPECT_EQ(pdf_count_stores(two.bytes()), 2u);
  EXPECT_EQ(extract_store_for_format(AssetFormat::Pdf, two.bytes()).value().stores, 2u);
  EXPECT_EQ(pdf_count_stores(one_store(first).bytes()), 1u);

  PdfWriter streamed = one_store(first);  // the first revision
  streamed.catalog(1, "[5 0 R 7 0 R]");
  streamed.filespec(7, 8);
  streamed.store_stream(8, second);
  streamed.close_with_xref_stream();
  ASSERT_FALSE(pdf_revisions(streamed.bytes()).ok());
  EXPECT_EQ(pdf_count_stores(streamed.bytes()), 2u);
  PdfWriter both;
  both.catalog(1, "[5 0 R 7 0 R]");
  both.filespec(5, 6);
  both.store_stream(6, first);
  both.filespec(7, 8);
  both.store_stream(8, second);
  both.close_with_xref_stream();
  EXPECT_EQ(pdf_count_stores(both.bytes()), 2u);
}

// An update whose catalog lists an older store beside its own: the older one is
// its predecessor only when an earlier revision's catalog declared it, so that
// the history validates it there, and the newer store carries its manifests.
// Any other older store listed is a second store, in either order of the list.
TEST(Pdf, AnOlderStoreIsHistoryOnlyWhereItIsThePredecessor) {
  const Buf older = manifest_store("urn:uuid:older");
  struct Case {
    const char* name;
    bool declared;
    Buf newer;
    std::size_t stores;
  };
  const Case cases[] = {
      {"declared, its manifests carried", true, successor("urn:uuid:older", "urn:uuid:newer"), 1},
      {"declared, a store of another history", true, manifest_store("urn:uuid:newer"), 2},
      {"declared, carried but changed", true, successor("urn:uuid:olden", "urn:uuid:newer"), 2},
      {"never declared, its manifests carried", false, successor("urn:uuid:older", "urn:uuid:newer"), 2},
      {"never declared", false, manifest_store("urn:uuid:newer"), 2},
  };
  for (const auto& c : cases) {
    for (const std::string af : {"[5 0 R 7 0 R]", "[7 0 R 5 0 R]"}) {
      SCOPED_TRACE(std::string(c.name) + " " + af);
      PdfWriter w;
      w.catalog(1, c.declared ? "[5 0 R]" : "[]");
      w.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
      w.filespec(5, 6);
      w.store_stream(6, older);
      w.close();
      w.catalog(1, af);
      w.filespec(7, 8);
      w.store_stream(8, c.newer);
      w.close();
      ASSERT_TRUE(pdf_revisions(w.bytes()).ok());
      EXPECT_EQ(pdf_count_stores(w.bytes()), c.stores);
      if (c.stores == 1) { EXPECT_EQ(*pdf_read_manifest_store(w.bytes()).value(), c.newer); }
    }
  }
}

// The last "startxref" and the last end-of-file markers are sought backwards
// in windows that double from the end of the file: a marker is found wherever
// it stands against their starts, in a file whose revisions are walked and in
// one whose newest section begins after the last marker but one.
TEST(Pdf, MarkersAcrossReadingWindows) {
  const Buf first = manifest_store("urn:uuid:first"), second = manifest_store("urn:uuid:second");
  const PdfWriter walked = one_store(second);
  // The older store's stream is one the section must leave to the older revision.
  PdfWriter streamed = one_store(first, " /Filter /FlateDecode");
  streamed.catalog(1, "[5 0 R 7 0 R]");
  streamed.filespec(7, 8);
  streamed.store_stream(8, second);
  streamed.close_with_xref_stream();
  // Trailing white space moves the markers across the starts of the first two windows (4 KiB, then 8 KiB more).
  for (const std::size_t window_start : {std::size_t{4096}, std::size_t{4096 + 8192 - 8}}) {
    for (std::size_t pad = window_start - 40; pad <= window_start + 10; ++pad) {
      const std::string a = walked.out + std::string(pad, '\n');
      auto store = pdf_read_manifest_store(as_bytes(a));
      ASSERT_TRUE(store.ok() && store.value()) << pad;
      EXPECT_EQ(*store.value(), second) << pad;
      auto revisions = pdf_revisions(as_bytes(a));
      ASSERT_TRUE(revisions.ok()) << pad << " " << revisions.error().display();
      ASSERT_EQ(revisions.value().size(), 1u) << pad;
      EXPECT_EQ(revisions.value()[0].section_end, a.size()) << pad;

      const std::string b = streamed.out + std::string(pad, '\n');
      EXPECT_EQ(pdf_count_stores(as_bytes(b)), 1u) << pad;
    }
  }
}

// Where the revisions cannot be walked, every stream the catalog lists is
// judged against the section after the last end-of-file marker but one: its
// problems count only inside that section, however far the marker lies from
// the end of the file. A readable store before the marker is no history that is
// validated, so it counts.
TEST(Pdf, SectionAfterTheMarkerButOne) {
  const Buf old_store = manifest_store("urn:uuid:old"), new_store = manifest_store("urn:uuid:new");
  auto file = [&](bool old_fails, bool new_fails, std::size_t filler) {
    PdfWriter w;
    w.catalog(1, "[5 0 R]");
    w.filespec(5, 6);
    if (old_fails)
      w.store_stream(6, old_store, " /Filter /FlateDecode");
    else
      w.store_stream(6, old_store);
    w.close();
    w.filespec(7, 8);
    if (new_fails)
      w.store_stream(8, new_store, " /Filter /FlateDecode");
    else
      w.store_stream(8, new_store);
    w.stream(9, "/Length " + std::to_string(filler), std::string(filler, 'x'));
    w.catalog(1, "[5 0 R 7 0 R]");
    w.close_with_xref_stream();
    return w.out;
  };
  struct Case {
    bool old_fails, new_fails;
    std::size_t filler;
    std::size_t stores;
  } cases[] = {
      {false, false, 0, 2},     {false, false, 300000, 2}, {true, false, 0, 1},
      {true, false, 300000, 1}, {false, true, 0, 0},       {false, true, 300000, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pdf_count_stores(as_bytes(file(c.old_fails, c.new_fails, c.filler))), c.stores)
        << c.old_fails << c.new_fails << " " << c.filler;
}

// Many stores listed for a long newest section that cannot be walked: the
// marker before the section is sought once for all of them, not once for
// each, which would pass over the section again per store and run out of the
// reading bound (and then fail on the older revision's stream).
TEST(Pdf, ManyListedStoresShareOneSearchForTheSection) {
  PdfWriter w;
  w.catalog(1, "[5 0 R]");
  w.filespec(5, 6);
  w.store_stream(6, manifest_store("urn:uuid:old"), " /Filter /FlateDecode");
  w.close();
  const int n = 300;
  std::string af = "[";
  for (int i = 0; i < n; ++i) {
    w.filespec(100 + 2 * i, 101 + 2 * i);
    w.store_stream(101 + 2 * i, manifest_store("urn:uuid:s" + std::to_string(i)));
    af += std::to_string(100 + 2 * i) + " 0 R ";
  }
  const std::size_t filler = 2 << 20;
  w.stream(9, "/Length " + std::to_string(filler), std::string(filler, 'x'));
  w.catalog(1, af + "5 0 R]");
  w.close_with_xref_stream();
  EXPECT_EQ(pdf_count_stores(w.bytes()), static_cast<std::size_t>(n));
}
