// JUMBF boxes and the C2PA manifest store: reading a store into manifests,
// expanding compressed manifests, scanning and merging stores.
//
// Records borrow from the bytes they were read from (labels are owned copies);
// a record must not outlive those bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "cbor/cbor.hpp"

namespace quillmar::jumbf {

// Bounds on hostile stores.
// No manifest store, embedded, extracted, merged or detached, may be longer
// than this; exactly this is accepted.
inline constexpr std::uint64_t kMaxManifestStoreBytes = 67108864;
inline constexpr std::size_t MAX_SUPERBOX_CHILDREN = 4096;
inline constexpr std::size_t MAX_MANIFESTS = 1024;
inline constexpr std::size_t MAX_ASSERTIONS = 4096;
inline constexpr std::size_t MAX_LABEL_BYTES = 1024;
// Output bound of one compressed manifest.
inline constexpr std::uint64_t MAX_DECOMPRESSED_MANIFEST_BYTES = 16777216;

using BoxType = std::array<std::uint8_t, 4>;
using Uuid = std::array<std::uint8_t, 16>;

inline constexpr BoxType kBoxJumb{'j', 'u', 'm', 'b'};
inline constexpr BoxType kBoxJumd{'j', 'u', 'm', 'd'};
inline constexpr BoxType kBoxJson{'j', 's', 'o', 'n'};
inline constexpr BoxType kBoxCbor{'c', 'b', 'o', 'r'};
inline constexpr BoxType kBoxC2sh{'c', '2', 's', 'h'};
inline constexpr BoxType kBoxFree{'f', 'r', 'e', 'e'};
inline constexpr BoxType kBoxBrob{'b', 'r', 'o', 'b'};
inline constexpr BoxType kBoxUuid{'u', 'u', 'i', 'd'};

// C2PA content-type UUIDs: four ASCII letters, then a fixed tail.
constexpr Uuid c2pa_uuid(char a, char b, char c, char d) {
  return Uuid{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
              static_cast<std::uint8_t>(d), 0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}
inline constexpr Uuid kUuidStore = c2pa_uuid('c', '2', 'p', 'a');
inline constexpr Uuid kUuidManifest = c2pa_uuid('c', '2', 'm', 'a');
inline constexpr Uuid kUuidManifestAlt = c2pa_uuid('c', '2', 'm', 'd');
inline constexpr Uuid kUuidUpdateManifest = c2pa_uuid('c', '2', 'u', 'm');
inline constexpr Uuid kUuidCompressedManifest = c2pa_uuid('c', '2', 'c', 'm');
inline constexpr Uuid kUuidClaim = c2pa_uuid('c', '2', 'c', 'l');
inline constexpr Uuid kUuidClaimSignature = c2pa_uuid('c', '2', 'c', 's');
inline constexpr Uuid kUuidAssertionStore = c2pa_uuid('c', '2', 'a', 's');
inline constexpr Uuid kUuidJsonAssertion = c2pa_uuid('j', 's', 'o', 'n');
inline constexpr Uuid kUuidCborAssertion = c2pa_uuid('c', 'b', 'o', 'r');

// The embedded-file content type of JUMBF: thumbnails and other files kept
// whole in an assertion.
inline constexpr Uuid kUuidEmbeddedFile{0x40, 0xCB, 0x0C, 0x32, 0xBB, 0x8A, 0x48, 0x9D,
                                        0xA7, 0x0B, 0x2A, 0xD6, 0xF4, 0x7F, 0x43, 0x69};
inline constexpr BoxType kBoxBfdb{'b', 'f', 'd', 'b'};
inline constexpr BoxType kBoxBidb{'b', 'i', 'd', 'b'};

inline bool is_manifest_uuid(const Uuid& u) {
  return u == kUuidManifest || u == kUuidManifestAlt || u == kUuidUpdateManifest;
}

// ---- errors ----

enum class JumbfErrorKind : std::uint8_t {
  TruncatedHeader,
  BoxLengthOverrun,
  ExpectedBoxType,
  UnexpectedSuperboxUuid,
  BrotliFailed,
  DecompressedTooLarge,
  MalformedCompressedManifest,
  CompressedLabelMismatch,
  NotManifestSuperbox,
  CompressedManifestInvalid,
  TrailingBytes,
  BoundExceeded,
  AmbiguousLabel,
  ExpectedLabel,
  InvalidStructure,
  UnsupportedManifestType,
};

struct JumbfError {
  JumbfErrorKind kind = JumbfErrorKind::InvalidStructure;
  // Offset (TruncatedHeader), length (BoxLengthOverrun) or count (TrailingBytes).
  std::uint64_t number = 0;
  // ExpectedBoxType.
  BoxType expected{};
  BoxType found{};
  // Reason, message, label or type; for ExpectedLabel the found label.
  std::string text;
  // CompressedLabelMismatch: the carried label; ExpectedLabel: the expected text.
  std::string other;
  // CompressedManifestInvalid: why.
  std::shared_ptr<const JumbfError> inner;

  static JumbfError truncated_header(std::uint64_t offset);
  static JumbfError box_length_overrun(std::uint64_t length);
  static JumbfError expected_box_type(const BoxType& expected, const BoxType& found);
  static JumbfError unexpected_superbox_uuid();
  static JumbfError brotli_failed();
  static JumbfError decompressed_too_large();
  static JumbfError malformed_compressed(std::string reason);
  static JumbfError compressed_label_mismatch(std::string compressed, std::string carried);
  static JumbfError not_manifest_superbox();
  static JumbfError compressed_invalid(std::string label, JumbfError inner);
  static JumbfError trailing_bytes(std::uint64_t count);
  static JumbfError bound_exceeded(std::string message);
  static JumbfError ambiguous_label(std::string label);
  static JumbfError expected_label(std::string found, std::string expected);
  static JumbfError invalid_structure(std::string reason);
  static JumbfError unsupported_manifest_type(std::string type);

  std::string display() const;
  bool operator==(const JumbfError& o) const;
};

// Fixed texts carried by the errors above.
inline constexpr std::string_view kMsgStoreTooLarge = "manifest store exceeds verifier byte bound";
inline constexpr std::string_view kMsgTooManyChildren = "superbox child count exceeds verifier bound";
inline constexpr std::string_view kMsgTooManyManifests = "manifest count exceeds verifier bound";
inline constexpr std::string_view kMsgTooManyAssertions = "assertion count exceeds verifier bound";
inline constexpr std::string_view kMsgLabelTooLong = "JUMBF label exceeds verifier bound";
inline constexpr std::string_view kMsgMergedTooLarge = "merged manifest store exceeds verifier byte bound";

// ---- records ----

struct BoxHeader {
  Bytes payload;
  std::uint64_t end = 0;  // offset just past the box
  BoxType type{};
};

struct DescriptionBox {
  Uuid uuid{};
  std::string label;
  std::uint64_t end = 0;  // where the first child starts
};

struct SuperboxChild {
  BoxType type{};
  Bytes payload;
};

struct Superbox {
  std::string label;
  Uuid uuid{};
  std::vector<SuperboxChild> children;
};

struct AssertionBox {
  std::string label;
  Bytes superbox;  // description box and content boxes, without the superbox header
};

struct AssertionContent {
  std::string label;
  Bytes payload;  // the first "json" or "cbor" box of the assertion
};

enum class ContentKind : std::uint8_t { Cbor = 0, Json = 1, Other = 2 };
enum class ZeroedAnswer : std::uint8_t { NotZeroed = 0, Zeroed = 1, Absent = 2 };

struct Manifest {
  std::string label;
  Bytes superbox;  // payload of the manifest superbox
  std::optional<std::string> claim_label;
  std::optional<Bytes> claim_cbor;
  std::uint64_t claim_box_count = 0;
  std::optional<Bytes> signature_cbor;
  std::vector<AssertionBox> assertions;
  std::vector<AssertionContent> contents;
};

struct ManifestStore {
  std::vector<Manifest> manifests;  // store order; the active manifest is the last
};

// ---- boxes and the store ----

Result<BoxHeader, JumbfError> read_box_header(Bytes bytes, std::uint64_t offset);
Result<DescriptionBox, JumbfError> parse_description_box(Bytes superbox_payload);
bool label_has_forbidden_char(std::string_view label);
Result<Superbox, JumbfError> parse_superbox(Bytes superbox_payload);
Result<ManifestStore, JumbfError> parse_manifest_store(Bytes bytes);

bool is_update_manifest(const Manifest& manifest);
// The one look-up of a manifest by label: the first in store order, or null.
// A store read from bytes never repeats a label (the reader refuses it); a
// list that does is the claim checks' finding, not the look-up's.
const Manifest* find_manifest(std::span<const Manifest> store, std::string_view label);
ContentKind assertion_content_kind(const Manifest& manifest, std::string_view label);
// The manifest's claim decoded within the decoder's node budget; absent when
// there are no claim bytes, they do not decode, or bytes are left over.
std::optional<cbor::CborValue> decode_claim(const Manifest& manifest);
ZeroedAnswer assertion_payload_is_zeroed(const Manifest& manifest, std::string_view label);
ByteVec wrap_in_jumb_box(Bytes payload);

// A file an assertion carries whole: the media type its description box
// declares and the bytes of its binary data box, borrowed from the store.
inline constexpr std::size_t MAX_MEDIA_TYPE_BYTES = 255;
struct EmbeddedFile {
  std::optional<std::string> media_type;  // absent when not printable ASCII within its bound
  Bytes data;
};
// The file of an embedded-file assertion; nothing for any other assertion,
// one without both boxes, or one whose file is only referenced from outside.
std::optional<EmbeddedFile> embedded_file(const AssertionBox& assertion);

// ---- compressed manifests, scanning, merging ----

struct ExpandedStore {
  // Set when compressed manifests were expanded; otherwise the input stands.
  std::optional<ByteVec> rebuilt;
  Bytes input;
  // Empty when the input stands; else one per manifest of the rebuilt store:
  // nothing for a plain one, the compressed superbox's payload for an expanded one.
  std::vector<std::optional<Bytes>> origins;

  // The store to parse.
  Bytes bytes() const { return rebuilt ? Bytes(*rebuilt) : input; }
};

struct ManifestBoxRange {
  std::uint64_t start = 0;  // header included
  std::uint64_t end = 0;
  Bytes box;
};

Result<ExpandedStore, JumbfError> expand_compressed_manifests(Bytes store);
// A Brotli stream's output, refused (DecompressedTooLarge) past `limit` bytes.
Result<ByteVec, JumbfError> brotli_decompress(Bytes input, std::uint64_t limit);
Result<std::vector<ManifestBoxRange>, JumbfError> scan_manifest_store(Bytes store);
Result<ByteVec, JumbfError> merge_manifest_stores(Bytes base, Bytes additional);
// Whether the bytes read as a store of one manifest or more, or hold a
// compressed manifest. A carrier tells a store by its description alone
// (formats/util.hpp); this is whether that store reads.
bool is_c2pa_manifest_store(Bytes bytes);

}  // namespace quillmar::jumbf
