/*
 * Reads JUMBF manifest stores from memory into records, and builds and prints the errors that this
 * reading reports. scan_box_header reads one header, read_description and read_superbox check a
 * superbox on top of it, and read_store and read_manifest walk from the store through its
 * manifests to their assertions. The first fault found ends such a walk with a JumbfError. A
 * superbox has to pass read_superbox before a ChildCursor walks it, because the cursor has no way
 * to report a fault. Payloads in the records are views into the caller's bytes, which must outlive
 * them.
 */
#include "jumbf/jumbf.hpp"
#include "jumbf/jumbf_internal.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "cbor/cbor.hpp"
#include "cbor/utf8.hpp"
#include "common/box_header.hpp"

namespace quillmar::jumbf {

// ---- errors ----

namespace {

// Every factory below names its kind and fills the fields that kind reads.
JumbfError make(JumbfErrorKind kind, std::string text = {}, std::string other = {}) {
  JumbfError e;
  e.kind = kind;
  e.text = std::move(text);
  e.other = std::move(other);
  return e;
}

// The single number field means something different for each kind: an offset for TruncatedHeader,
// a length for BoxLengthOverrun, a byte count for TrailingBytes. display() words it by kind.
JumbfError make_number(JumbfErrorKind kind, std::uint64_t number) {
  JumbfError e = make(kind);
  e.number = number;
  return e;
}

}  // namespace

JumbfError JumbfError::truncated_header(std::uint64_t offset) {
  return make_number(JumbfErrorKind::TruncatedHeader, offset);
}
JumbfError JumbfError::box_length_overrun(std::uint64_t length) {
  return make_number(JumbfErrorKind::BoxLengthOverrun, length);
}
JumbfError JumbfError::expected_box_type(const BoxType& expected, const BoxType& found) {
  JumbfError e = make(JumbfErrorKind::ExpectedBoxType);
  e.expected = expected;
  e.found = found;
  return e;
}
JumbfError JumbfError::unexpected_superbox_uuid() { return make(JumbfErrorKind::UnexpectedSuperboxUuid); }
JumbfError JumbfError::brotli_failed() { return make(JumbfErrorKind::BrotliFailed); }
JumbfError JumbfError::decompressed_too_large() { return make(JumbfErrorKind::DecompressedTooLarge); }
JumbfError JumbfError::malformed_compressed(std::string reason) {
  return make(JumbfErrorKind::MalformedCompressedManifest, std::move(reason));
}
// The compressed superbox's label goes into `text` and the carried one into `other`. display()
// relies on that order, and swapping two strings would still compile.
JumbfError JumbfError::compressed_label_mismatch(std::string compressed, std::string carried) {
  return make(JumbfErrorKind::CompressedLabelMismatch, std::move(compressed), std::move(carried));
}
JumbfError JumbfError::not_manifest_superbox() { return make(JumbfErrorKind::NotManifestSuperbox); }
// The cause sits behind a pointer because a JumbfError cannot hold another by value. Copies of the
// outer error share the one const cause.
JumbfError JumbfError::compressed_invalid(std::string label, JumbfError inner) {
  JumbfError e = make(JumbfErrorKind::CompressedManifestInvalid, std::move(label));
  e.inner = std::make_shared<const JumbfError>(std::move(inner));
  return e;
}
JumbfError JumbfError::trailing_bytes(std::uint64_t count) { return make_number(JumbfErrorKind::TrailingBytes, count); }
JumbfError JumbfError::bound_exceeded(std::string message) {
  return make(JumbfErrorKind::BoundExceeded, std::move(message));
}
JumbfError JumbfError::ambiguous_label(std::string label) {
  return make(JumbfErrorKind::AmbiguousLabel, std::move(label));
}
// Here the label found comes first and the expected one second, the reverse of expected_box_type.
// display() prints `other` as the expected label.
JumbfError JumbfError::expected_label(std::string found, std::string expected) {
  return make(JumbfErrorKind::ExpectedLabel, std::move(found), std::move(expected));
}
JumbfError JumbfError::invalid_structure(std::string reason) {
  return make(JumbfErrorKind::InvalidStructure, std::move(reason));
}
JumbfError JumbfError::unsupported_manifest_type(std::string type) {
  return make(JumbfErrorKind::UnsupportedManifestType, std::move(type));
}

// Fields that a kind does not use keep their defaults, so comparing them as well does no harm.
bool JumbfError::operator==(const JumbfError& o) const {
  if (kind != o.kind || number != o.number || expected != o.expected || found != o.found || text != o.text ||
      other != o.other)
    return false;
  // Two errors without a cause match, and one with a cause never matches one without. Where both
  // have one, the causes are compared by value down the chain, not by pointer.
  if (!inner || !o.inner) return !inner && !o.inner;
  return *inner == *o.inner;
}

namespace {

// Prints the bytes as decimal numbers, so a type with unprintable bytes stays readable. The bytes
// of "jumb" come out as [106, 117, 109, 98].
std::string fmt_type(const BoxType& t) {
  std::string out = "[";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(std::to_string(t[i]));
  }
  out.push_back(']');
  return out;
}

}  // namespace

// The switch has no default, so compilers that check enum switches can warn when a new kind lacks
// a case. The return after it serves values outside the enum.
std::string JumbfError::display() const {
  switch (kind) {
    case JumbfErrorKind::TruncatedHeader: return "truncated box header at offset " + std::to_string(number);
    case JumbfErrorKind::BoxLengthOverrun: return "box length " + std::to_string(number) + " overruns buffer";
    case JumbfErrorKind::ExpectedBoxType: return "expected box type " + fmt_type(expected) + ", found " + fmt_type(found);
    case JumbfErrorKind::UnexpectedSuperboxUuid: return "unexpected superbox uuid";
    case JumbfErrorKind::BrotliFailed: return "brotli decompression failed";
    case JumbfErrorKind::DecompressedTooLarge:
      return "decompressed manifest exceeds " + std::to_string(MAX_DECOMPRESSED_MANIFEST_BYTES) + " bytes";
    case JumbfErrorKind::MalformedCompressedManifest: return "malformed compressed manifest: " + text;
    case JumbfErrorKind::CompressedLabelMismatch:
      return "compressed manifest label " + cbor::fmt_debug_text(text) + " does not match carried manifest " +
             cbor::fmt_debug_text(other);
    case JumbfErrorKind::NotManifestSuperbox: return "not a C2PA manifest superbox";
    case JumbfErrorKind::CompressedManifestInvalid:
      return "compressed manifest " + cbor::fmt_debug_text(text) + " is invalid: " +
             (inner ? inner->display() : std::string());
    case JumbfErrorKind::TrailingBytes: return std::to_string(number) + " trailing bytes after top-level JUMBF box";
    // The message is printed with nothing added, so whoever builds this error must pass a complete
    // sentence.
    case JumbfErrorKind::BoundExceeded: return text;
    case JumbfErrorKind::AmbiguousLabel: return "ambiguous JUMBF label: " + text;
    case JumbfErrorKind::ExpectedLabel: return "expected JUMBF label " + other + ", found " + text;
    case JumbfErrorKind::InvalidStructure: return "invalid C2PA JUMBF structure: " + text;
    case JumbfErrorKind::UnsupportedManifestType: return "unsupported C2PA manifest type: " + text;
  }
  return "JUMBF error";
}

// ---- boxes ----

namespace {

constexpr std::string_view kReasonNotLabelled = "C2PA JUMBF description is not labelled and requestable";
constexpr std::string_view kReasonNoNul = "JUMBF label is not null-terminated";
constexpr std::string_view kReasonLabelUtf8 = "JUMBF label is not valid UTF-8";
constexpr std::string_view kReasonForbidden = "JUMBF label contains a forbidden character";
constexpr std::string_view kReasonPrivate = "private JUMBF description requires one 16- or 32-byte c2sh box";
constexpr std::string_view kReasonClaimBox = "claim superbox must contain exactly one CBOR content box";
constexpr std::string_view kReasonSignatureBox = "claim signature superbox must contain exactly one CBOR content box";
constexpr std::string_view kReasonTwoStores = "manifest contains multiple assertion store superboxes";
constexpr std::string_view kReasonNoStore = "manifest is missing required c2pa.assertions assertion store";

constexpr std::string_view kLabelStore = "c2pa";
constexpr std::string_view kLabelClaim = "c2pa.claim";
constexpr std::string_view kLabelClaimV2 = "c2pa.claim.v2";
constexpr std::string_view kLabelSignature = "c2pa.signature";
constexpr std::string_view kLabelAssertions = "c2pa.assertions";

constexpr std::uint8_t kToggleRequestable = 0x01;
constexpr std::uint8_t kToggleLabel = 0x02;
constexpr std::uint8_t kTogglePrivate = 0x10;

// Ignored by the zero test: the uuid of a redacted box's filler.
constexpr std::array<std::uint8_t, 16> kZeroedUuidPrefix{0xCA, 0xA9, 0x8E, 0xEE, 0x9D, 0x4D, 0xF8, 0x0E,
                                                         0x86, 0xAD, 0x4D, 0xFF, 0xCA, 0x26, 0x39, 0x73};

}  // namespace

namespace detail {

// Reports a fault as a plain enum and builds no error, so a caller such as ChildCursor::next can
// drop it at no cost. `h` is filled only on success, and `length` is set only for Overrun, where
// it holds the size the box declared.
HeaderFault scan_box_header(Bytes bytes, std::uint64_t offset, BoxHeader& h, std::uint64_t& length) {
  ByteReader r(bytes);
  if (!r.seek(offset)) return HeaderFault::Truncated;
  auto read = quillmar::read_box_header(r);
  if (!read) {
    const BoxHeaderError& e = read.error();
    if (e.fault == BoxHeaderFault::Truncated || e.fault == BoxHeaderFault::NoLargeSize) return HeaderFault::Truncated;
    length = e.header.size;
    return HeaderFault::Overrun;
  }
  const IsoBoxHeader& box = read.value();
  std::copy(box.type.begin(), box.type.end(), h.type.begin());
  // The reader's lengths count from the box, while `offset`, the payload and h.end count from the
  // start of `bytes`. A box at 40 with size 60 and an 8-byte header has its payload at 48 and its
  // end at 100, which is where a walk looks for the next box.
  h.payload = bytes.subspan(static_cast<std::size_t>(offset + box.header_length),
                            static_cast<std::size_t>(box.payload_length()));
  h.end = offset + box.size;
  return HeaderFault::None;
}

JumbfError header_error(HeaderFault fault, std::uint64_t offset, std::uint64_t length) {
  return fault == HeaderFault::Truncated ? JumbfError::truncated_header(offset)
                                         : JumbfError::box_length_overrun(length);
}

}  // namespace detail

Result<BoxHeader, JumbfError> read_box_header(Bytes bytes, std::uint64_t offset) {
  BoxHeader h;
  std::uint64_t length = 0;
  const detail::HeaderFault fault = detail::scan_box_header(bytes, offset, h, length);
  if (fault != detail::HeaderFault::None) return make_err(detail::header_error(fault, offset, length));
  return h;
}

namespace {

// The ASCII code points the test below refuses, looked up without decoding.
constexpr std::array<bool, 128> kForbiddenAscii = [] {
  // Filled at compile time. It must list the same ASCII characters as the last test in
  // label_has_forbidden_char, because read_description uses only this table for labels that are
  // pure ASCII.
  std::array<bool, 128> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7F] = t['#'] = t['/'] = t[';'] = t['?'] = true;
  return t;
}();

}  // namespace

// Goes through the label one code point at a time, taking ASCII from the table and decoding longer
// sequences. Continuation bytes are masked without being checked, so read_description runs
// cbor::utf8_valid first. An empty label has nothing forbidden in it and gives false.
bool label_has_forbidden_char(std::string_view label) {
  std::size_t i = 0;
  auto p = [&label](std::size_t k) { return static_cast<std::uint8_t>(label[k]); };
  const std::size_t n = label.size();
  while (i < n) {
    std::uint32_t cp;
    const std::uint8_t c = p(i);
    std::size_t len;
    if (c < 0x80) {
      if (kForbiddenAscii[c]) return true;
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      return true;  // not UTF-8: never a usable label
    }
    // The sequence is cut off by the end of the label. Returning here also keeps the reads of p(i
    // + k) below within the label.
    if (n - i < len) return true;
    // Each continuation byte adds six bits. For C2 85 the lead byte gives 2, and 2 << 6 | 5 is
    // 0x85, a control character that the range 0x7F to 0x9F refuses.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p(i + k) & 0x3F);
    i += len;
    // The ASCII characters are tested again because an overlong sequence can decode to one: C0 AF
    // gives 0x2F, the slash.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '#' || cp == '/' || cp == ';' || cp == '?' ||
        cp == 0xFEFF || cp == 0xFFFF)
      return true;
  }
  return false;
}

namespace detail {

// Reads the description box that must open a superbox: 16 bytes of uuid, one toggles byte, the
// label with its NUL and, for a private one, a salt box. The label returned is a view into
// `superbox_payload`.
Result<DescriptionView, JumbfError> read_description(Bytes superbox_payload) {
  BoxHeader h;
  std::uint64_t length = 0;
  if (const HeaderFault fault = scan_box_header(superbox_payload, 0, h, length); fault != HeaderFault::None)
    return make_err(header_error(fault, 0, length));
  if (h.type != kBoxJumd) return make_err(JumbfError::expected_box_type(kBoxJumd, h.type));
  const Bytes d = h.payload;
  // The least that can be there is 16 bytes of uuid, the toggles byte and the label's NUL. The
  // fixed reads at 16 and 17 below depend on this test.
  if (d.size() < 18) return make_err(JumbfError::truncated_header(0));
  const std::uint8_t toggles = d[16];
  // Both bits must be set. Testing for a non-zero result would let a description through with only
  // one of them.
  if ((toggles & (kToggleRequestable | kToggleLabel)) != (kToggleRequestable | kToggleLabel))
    return make_err(JumbfError::invalid_structure(std::string(kReasonNotLabelled)));
  const Bytes after_toggles = d.subspan(17);
  const auto nul = std::find(after_toggles.begin(), after_toggles.end(), std::uint8_t{0});
  if (nul == after_toggles.end()) return make_err(JumbfError::invalid_structure(std::string(kReasonNoNul)));
  const auto label_len = static_cast<std::size_t>(nul - after_toggles.begin());
  if (label_len > MAX_LABEL_BYTES) return make_err(JumbfError::bound_exceeded(std::string(kMsgLabelTooLong)));
  const Bytes label_bytes = d.subspan(17, label_len);
  const std::string_view label = as_text(label_bytes);
  // An ASCII label is valid UTF-8 and needs one look per byte; any other
  // takes the two full tests.
  bool ascii = true;
  bool forbidden = false;
  for (const std::uint8_t c : label_bytes) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    forbidden = forbidden || kForbiddenAscii[c];
  }
  // The loop stopped at the first byte that is not ASCII, so `forbidden` covers only part of the
  // label and is worked out again over all of it. The UTF-8 test has to come first, since the
  // decoding that follows relies on it.
  if (!ascii) {
    if (!cbor::utf8_valid(label_bytes)) return make_err(JumbfError::invalid_structure(std::string(kReasonLabelUtf8)));
    forbidden = label_has_forbidden_char(label);
  }
  // An empty label is refused here too, under the same reason text as a forbidden character.
  if (label.empty() || forbidden) return make_err(JumbfError::invalid_structure(std::string(kReasonForbidden)));
  if (toggles & kTogglePrivate) {
    // The salt box starts after uuid, toggles, label and NUL, which is 16 + 1 + label_len + 1. For
    // the label "c2pa" that is 22. It must end exactly where the description ends, so nothing can
    // follow it.
    auto salt = read_box_header(d, 18 + label_len);
    if (!salt.ok() || salt->type != kBoxC2sh || salt->end != d.size() ||
        (salt->payload.size() != 16 && salt->payload.size() != 32))
      return make_err(JumbfError::invalid_structure(std::string(kReasonPrivate)));
  }
  DescriptionView out;
  std::copy_n(d.begin(), 16, out.uuid.begin());
  out.label = label;
  // The description was read from offset 0 of the superbox payload, so its end is also where the
  // first child starts.
  out.end = h.end;
  return out;
}

// Steps over the header of each child once, without looking inside. After that child_count is
// exact, and a ChildCursor over the same bytes meets only headers that were already checked.
Result<SuperboxView, JumbfError> read_superbox(Bytes superbox_payload) {
  QM_TRY_ASSIGN(DescriptionView desc, read_description(superbox_payload));
  SuperboxView sb;
  sb.label = desc.label;
  sb.uuid = desc.uuid;
  sb.payload = superbox_payload;
  sb.first_child = desc.end;
  std::uint64_t pos = desc.end;
  while (pos < superbox_payload.size()) {
    // Tested before the next header is read, so exactly MAX_SUPERBOX_CHILDREN children pass and
    // one more fails.
    if (sb.child_count >= MAX_SUPERBOX_CHILDREN)
      return make_err(JumbfError::bound_exceeded(std::string(kMsgTooManyChildren)));
    BoxHeader h;
    std::uint64_t length = 0;
    if (const HeaderFault fault = scan_box_header(superbox_payload, pos, h, length); fault != HeaderFault::None)
      return make_err(header_error(fault, pos, length));
    ++sb.child_count;
    pos = h.end;
  }
  return sb;
}

bool ChildCursor::next(SuperboxChild& out) {
  // The end of the payload is the normal way for a walk to stop. `out` is left as it was, so its
  // content means nothing after a false return.
  if (pos_ >= payload_.size()) return false;
  BoxHeader h;
  std::uint64_t length = 0;
  if (scan_box_header(payload_, pos_, h, length) != HeaderFault::None) return false;  // never for a checked superbox
  out = {h.type, h.payload};
  pos_ = h.end;
  return true;
}

// Without children this gives back a default SuperboxChild, so callers check child_count first.
SuperboxChild first_child(const SuperboxView& sb) {
  SuperboxChild c;
  ChildCursor(sb).next(c);
  return c;
}

}  // namespace detail

// Copies the label, so unlike the DescriptionView it is made from, the result does not depend on
// the input bytes.
Result<DescriptionBox, JumbfError> parse_description_box(Bytes superbox_payload) {
  QM_TRY_ASSIGN(detail::DescriptionView desc, detail::read_description(superbox_payload));
  DescriptionBox out;
  out.uuid = desc.uuid;
  out.label = std::string(desc.label);
  out.end = desc.end;
  return out;
}

// read_superbox has counted and checked the children, which allows the exact reserve and a walk
// without error handling. The label is copied, but the children's payloads still point into the
// input.
Result<Superbox, JumbfError> parse_superbox(Bytes superbox_payload) {
  QM_TRY_ASSIGN(detail::SuperboxView view, detail::read_superbox(superbox_payload));
  Superbox sb;
  sb.label = std::string(view.label);
  sb.uuid = view.uuid;
  sb.children.reserve(view.child_count);
  detail::ChildCursor cursor(view);
  for (SuperboxChild c; cursor.next(c);) sb.children.push_back(c);
  return sb;
}

namespace {

using detail::ChildCursor;
using detail::SuperboxView;

// The count is tested first, because first_child has a meaningful answer only when there is a
// child.
bool single_cbor_child(const SuperboxView& sb) {
  return sb.child_count == 1 && detail::first_child(sb).type == kBoxCbor;
}

// Whether a label was met before, over labels borrowed from the store: a
// linear look among the first few, an ordered index past them.
class LabelsSeen {
 public:
  // Gives false when the label was met before. The labels are kept as views, so the bytes behind
  // them must outlive this object.
  bool insert(std::string_view label) {
    if (count_ < kLinear) {
      for (std::size_t i = 0; i < count_; ++i)
        if (first_[i] == label) return false;
      first_[count_++] = label;
      return true;
    }
    // Runs once, at the 17th label: the 16 in the array are copied into the set, which from then
    // on is never empty and does all the lookups.
    if (rest_.empty()) rest_.insert(first_.begin(), first_.end());
    return rest_.insert(label).second;
  }

 private:
  static constexpr std::size_t kLinear = 16;
  std::array<std::string_view, kLinear> first_{};
  std::size_t count_ = 0;
  std::set<std::string_view> rest_;
};

// With kBuild false every check runs the same, but the record stays empty.
template <bool kBuild>
Result<Manifest, JumbfError> read_manifest(Bytes payload, const SuperboxView& sb) {
  Manifest m;
  if constexpr (kBuild) {
    m.label = std::string(sb.label);
    m.superbox = payload;
  }
  std::size_t assertions = 0;
  LabelsSeen child_labels;
  LabelsSeen assertion_labels;
  bool seen_store = false;
  ChildCursor children(sb);
  for (SuperboxChild child; children.next(child);) {
    if (child.type != kBoxJumb) continue;
    QM_TRY_ASSIGN(SuperboxView c, detail::read_superbox(child.payload));
    // Labels that are fixed by uuid are checked before the duplicate test below, so a wrong one is
    // reported with the label that was expected.
    if (c.uuid == kUuidClaim) {
      if (c.label != kLabelClaim && c.label != kLabelClaimV2)
        return make_err(JumbfError::expected_label(std::string(c.label), "c2pa.claim or c2pa.claim.v2"));
    } else if (c.uuid == kUuidClaimSignature) {
      if (c.label != kLabelSignature)
        return make_err(JumbfError::expected_label(std::string(c.label), std::string(kLabelSignature)));
    } else if (c.uuid == kUuidAssertionStore) {
      // Must come before the duplicate test: a second store also repeats the label c2pa.assertions
      // and would otherwise be reported as an ambiguous label.
      if (seen_store) return make_err(JumbfError::invalid_structure(std::string(kReasonTwoStores)));
      if (c.label != kLabelAssertions)
        return make_err(JumbfError::expected_label(std::string(c.label), std::string(kLabelAssertions)));
    }
    // Covers superboxes with other uuids as well, so a label names at most one superbox directly
    // inside a manifest.
    if (!child_labels.insert(c.label)) return make_err(JumbfError::ambiguous_label(std::string(c.label)));

    if (c.uuid == kUuidClaim) {
      // Counted whether or not a record is built. A second claim is not refused here: only two
      // labels are allowed and they must differ, so the count reaches at most 2, and the record
      // keeps the claim that came first.
      ++m.claim_box_count;
      if (!single_cbor_child(c)) return make_err(JumbfError::invalid_structure(std::string(kReasonClaimBox)));
      if (kBuild && m.claim_box_count == 1) {
        m.claim_label = std::string(c.label);
        m.claim_cbor = detail::first_child(c).payload;
      }
    } else if (c.uuid == kUuidClaimSignature) {
      if (!single_cbor_child(c)) return make_err(JumbfError::invalid_structure(std::string(kReasonSignatureBox)));
      // Runs at most once for each manifest, because a second signature would need the same label
      // and has already been refused as a duplicate.
      if (kBuild) m.signature_cbor = detail::first_child(c).payload;
    } else if (c.uuid == kUuidAssertionStore) {
      seen_store = true;
      ChildCursor boxes(c);
      for (SuperboxChild a; boxes.next(a);) {
        if (a.type != kBoxJumb) continue;
        QM_TRY_ASSIGN(SuperboxView asb, detail::read_superbox(a.payload));
        // Counts only superboxes, not other boxes in the store. The label test that follows keeps
        // assertion labels unique, so looking one up by label has a single answer.
        if (assertions >= MAX_ASSERTIONS)
          return make_err(JumbfError::bound_exceeded(std::string(kMsgTooManyAssertions)));
        if (!assertion_labels.insert(asb.label)) return make_err(JumbfError::ambiguous_label(std::string(asb.label)));
        ++assertions;
        // The checks on the assertion end here. What follows only fills the record, so a new check
        // has to go above this line or holds_manifests would not apply it.
        if constexpr (!kBuild) continue;
        // child_count includes boxes that are not assertions, so it is an upper estimate. The cap
        // keeps a store full of other boxes from reserving more than the assertions could ever
        // need.
        if (m.assertions.empty()) m.assertions.reserve(std::min(c.child_count, MAX_ASSERTIONS));
        m.assertions.push_back({std::string(asb.label), a.payload});
        // Only JSON and CBOR assertions get an entry in `contents`, taken from their first child
        // of the matching type. Others, and those without such a child, appear in `assertions`
        // alone, so the two lists cannot be matched by index.
        const BoxType* want = asb.uuid == kUuidJsonAssertion   ? &kBoxJson
                              : asb.uuid == kUuidCborAssertion ? &kBoxCbor
                                                               : nullptr;
        if (want == nullptr) continue;
        ChildCursor contents(asb);
        for (SuperboxChild content; contents.next(content);) {
          if (content.type == *want) {
            if (m.contents.empty()) m.contents.reserve(m.assertions.capacity());
            m.contents.push_back({m.assertions.back().label, content.payload});
            break;
          }
        }
      }
    }
  }
  // The assertion store is the one part required here. A manifest without a claim passes with
  // claim_box_count at 0, which callers can test.
  if (!seen_store) return make_err(JumbfError::invalid_structure(std::string(kReasonNoStore)));
  return m;
}

}  // namespace

namespace detail {

// Accepts one jumb box, followed at most by a single free box that reaches exactly to the end. In
// a buffer of 128 bytes, a store of 108 and a free box of 20 pass, while a free box of 12 leaves 8
// bytes over and fails with 20 trailing bytes.
Result<BoxHeader, JumbfError> check_envelope(Bytes bytes) {
  QM_TRY_ASSIGN(BoxHeader h, read_box_header(bytes, 0));
  if (h.type != kBoxJumb) return make_err(JumbfError::expected_box_type(kBoxJumb, h.type));
  if (h.end < bytes.size()) {
    auto free_box = read_box_header(bytes, h.end);
    if (!free_box.ok() || free_box->type != kBoxFree || free_box->end != bytes.size())
      return make_err(JumbfError::trailing_bytes(bytes.size() - h.end));
  }
  return h;
}

Status<JumbfError> check_store_identity(const Uuid& uuid, std::string_view label) {
  if (uuid != kUuidStore) return make_err(JumbfError::unexpected_superbox_uuid());
  if (label != kLabelStore) return make_err(JumbfError::expected_label(std::string(label), std::string(kLabelStore)));
  return kOk;
}

}  // namespace detail

namespace {

// The manifests of a store, read into `out` when there is one; their number either way.
template <bool kBuild>
Result<std::size_t, JumbfError> read_store(Bytes bytes, ManifestStore& out) {
  // Measured over the whole input, a trailing free box included, before anything is read, which
  // bounds the work of the walk.
  if (bytes.size() > kMaxManifestStoreBytes) return make_err(JumbfError::bound_exceeded(std::string(kMsgStoreTooLarge)));
  QM_TRY_ASSIGN(BoxHeader h, detail::check_envelope(bytes));
  QM_TRY_ASSIGN(SuperboxView store, detail::read_superbox(h.payload));
  QM_TRY(detail::check_store_identity(store.uuid, store.label));
  std::size_t manifests = 0;
  LabelsSeen labels;
  ChildCursor children(store);
  for (SuperboxChild child; children.next(child);) {
    if (child.type != kBoxJumb) continue;
    QM_TRY_ASSIGN(SuperboxView sb, detail::read_superbox(child.payload));
    // A compressed manifest cannot be read in place. expand_compressed_manifests has to rebuild
    // the store first.
    if (sb.uuid == kUuidCompressedManifest) return make_err(JumbfError::unsupported_manifest_type("c2cm"));
    if (!is_manifest_uuid(sb.uuid)) continue;
    // Read before the bound and the duplicate test below, so a fault inside the manifest is
    // reported ahead of either.
    QM_TRY_ASSIGN(Manifest m, read_manifest<kBuild>(child.payload, sb));
    if (manifests >= MAX_MANIFESTS) return make_err(JumbfError::bound_exceeded(std::string(kMsgTooManyManifests)));
    if (!labels.insert(sb.label)) return make_err(JumbfError::ambiguous_label(std::string(sb.label)));
    ++manifests;
    if constexpr (kBuild) out.manifests.push_back(std::move(m));
  }
  return manifests;
}

}  // namespace

// Succeeds with an empty list when the store is well formed but has no manifests. Callers that
// need one must check for it.
Result<ManifestStore, JumbfError> parse_manifest_store(Bytes bytes) {
  ManifestStore out;
  QM_TRY(read_store<true>(bytes, out));
  return out;
}

namespace detail {

// Applies the same checks as parse_manifest_store without building records. A store that fails a
// check and one with no manifests both give false.
bool holds_manifests(Bytes bytes) {
  ManifestStore none;
  auto n = read_store<false>(bytes, none);
  return n.ok() && *n > 0;
}

}  // namespace detail

// The uuid is not kept in the Manifest, so the superbox is read again from the bytes it points to.
// A manifest whose superbox cannot be read counts as not an update.
bool is_update_manifest(const Manifest& manifest) {
  auto sb = detail::read_superbox(manifest.superbox);
  return sb.ok() && sb->uuid == kUuidUpdateManifest;
}

// Returns the first match as a pointer into the caller's span, valid only as long as that storage,
// or null. Labels from one parsed store are unique, but a list joined from several may repeat one.
const Manifest* find_manifest(std::span<const Manifest> store, std::string_view label) {
  for (const auto& m : store)
    if (m.label == label) return &m;
  return nullptr;
}

namespace {

const AssertionBox* find_assertion(const Manifest& m, std::string_view label) {
  for (const auto& a : m.assertions)
    if (a.label == label) return &a;
  return nullptr;
}

}  // namespace

// Gives nullopt both when there is no claim and when its CBOR does not decode. The claim is
// decoded anew on each call, with a full node budget each time.
std::optional<cbor::CborValue> decode_claim(const Manifest& manifest) {
  if (!manifest.claim_cbor) return std::nullopt;
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(*manifest.claim_cbor, budget);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Judged by the assertion's uuid, not by the boxes inside it. Other also stands for an unknown
// label and for a superbox that cannot be read, so it does not prove that the assertion exists.
ContentKind assertion_content_kind(const Manifest& manifest, std::string_view label) {
  const AssertionBox* a = find_assertion(manifest, label);
  if (a == nullptr) return ContentKind::Other;
  auto sb = detail::read_superbox(a->superbox);
  if (!sb.ok()) return ContentKind::Other;
  if (sb->uuid == kUuidCborAssertion) return ContentKind::Cbor;
  if (sb->uuid == kUuidJsonAssertion) return ContentKind::Json;
  return ContentKind::Other;
}

// Looks at the payloads of the content boxes and not at the description, which still holds its
// uuid and label. One byte that is not zero settles the answer, and an assertion without content
// boxes counts as zeroed.
ZeroedAnswer assertion_payload_is_zeroed(const Manifest& manifest, std::string_view label) {
  const AssertionBox* a = find_assertion(manifest, label);
  if (a == nullptr) return ZeroedAnswer::Absent;
  auto sb = detail::read_superbox(a->superbox);
  if (!sb.ok()) return ZeroedAnswer::NotZeroed;
  detail::ChildCursor children(*sb);
  for (SuperboxChild child; children.next(child);) {
    Bytes p = child.payload;
    // The size test keeps both the comparison and the subspan within the payload. For a uuid box
    // with this prefix and four zero bytes, only the four are tested, so the box counts as zeroed.
    // With another uuid, its own bytes are tested too.
    if (child.type == kBoxUuid && p.size() > 15 && std::equal(kZeroedUuidPrefix.begin(), kZeroedUuidPrefix.end(), p.begin()))
      p = p.subspan(16);
    if (std::any_of(p.begin(), p.end(), [](std::uint8_t b) { return b != 0; })) return ZeroedAnswer::NotZeroed;
  }
  return ZeroedAnswer::Zeroed;
}

// Puts a jumb header in front of a copy of the payload. The payload must already start with its
// description box, since none is added here.
ByteVec wrap_in_jumb_box(Bytes payload) {
  const std::uint64_t len = payload.size();
  ByteVec out;
  auto put = [&out](std::uint64_t v, unsigned n) {
    // Writes the highest byte first, as box sizes are big-endian. For v = 0x0120 and n = 4 the
    // shifts are 24, 16, 8 and 0, which gives 00 00 01 20.
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - i))));
  };
  // The size field counts the header as well, so a payload of 100 bytes is written as 108. The
  // short form holds payloads of up to 0xFFFFFFF7 bytes.
  if (len + 8 <= 0xFFFFFFFFull) {
    out.reserve(payload.size() + 8);
    put(len + 8, 4);
    out.insert(out.end(), kBoxJumb.begin(), kBoxJumb.end());
  } else {
    out.reserve(payload.size() + 16);
    // A size of 1 says that the real size follows the type as 64 bits. The header then takes 16
    // bytes, and these are counted in that size.
    put(1, 4);
    out.insert(out.end(), kBoxJumb.begin(), kBoxJumb.end());
    put(len + 16, 8);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace quillmar::jumbf
