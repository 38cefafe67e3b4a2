// Compressed manifests, store scanning and merging.
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "jumbf/jumbf.hpp"
#include "jumbf/jumbf_internal.hpp"

namespace quillmar::jumbf {

namespace {

constexpr std::string_view kReasonOneBrob = "expected exactly one brob content box";
constexpr std::string_view kReasonEmptyBrob = "brob box is empty";
constexpr std::size_t kBrotliBufferBytes = 4096;

// Lets the unique_ptr release the decoder on each way out of brotli_decompress, including an
// exception thrown while the sink grows.
struct BrotliDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Output of one decompression: refuses any write past `limit` bytes.
struct BoundedSink {
  explicit BoundedSink(std::uint64_t cap) : limit(cap) {}
  std::uint64_t limit;
  ByteVec bytes;
  bool exceeded = false;

  bool write(const std::uint8_t* p, std::size_t n) {
    // Compares with the room left instead of adding to the size, so the sum cannot wrap. The
    // subtraction cannot wrap either, because a refused write appends nothing and bytes.size()
    // stays within limit. With a limit of 10 and 8 bytes held, n = 2 fits, while n = 3 is refused
    // and the 8 bytes stay.
    if (n > limit - bytes.size()) {
      exceeded = true;
      return false;
    }
    bytes.insert(bytes.end(), p, p + n);
    return true;
  }
};

}  // namespace

// Runs the decoder over the input in pieces of at most kBrotliBufferBytes and passes each piece of
// output through a BoundedSink. The output kept therefore never passes `limit`, however far the
// stream would expand.
Result<ByteVec, JumbfError> brotli_decompress(Bytes input, std::uint64_t limit) {
  std::unique_ptr<BrotliDecoderState, BrotliDeleter> st(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!st) throw std::bad_alloc();
  BoundedSink sink(limit);
  std::uint8_t out_buf[kBrotliBufferBytes];
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = input.data();
  for (;;) {
    // The decoder moves next_in and lowers avail_in itself, so a new chunk is taken only once the
    // last one is used up. Refilling earlier would drop input bytes it has not read yet.
    if (avail_in == 0 && consumed < input.size()) {
      const Bytes chunk = input.subspan(consumed, std::min(kBrotliBufferBytes, input.size() - consumed));
      next_in = chunk.data();
      avail_in = chunk.size();
      consumed += avail_in;
    }
    std::size_t avail_out = sizeof out_buf;
    std::uint8_t* next_out = out_buf;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof out_buf - avail_out;
    // Tested before the result is looked at, because the last piece of output can arrive together
    // with SUCCESS and must count against the limit too.
    if (produced > 0 && !sink.write(out_buf, produced)) return make_err(JumbfError::decompressed_too_large());
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return std::move(sink.bytes);
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more and nothing is left, so the stream is cut short. Without this
        // test the loop would call the decoder forever. An empty input ends here as well.
        if (avail_in == 0 && consumed >= input.size()) return make_err(JumbfError::brotli_failed());
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return make_err(JumbfError::brotli_failed());
    }
  }
}

namespace {

// The manifest superbox a compressed superbox carries, decompressed, within
// `limit` output bytes.
Result<ByteVec, JumbfError> expand_one(const detail::SuperboxView& compressed, std::uint64_t limit) {
  if (compressed.child_count != 1) return make_err(JumbfError::malformed_compressed(std::string(kReasonOneBrob)));
  const SuperboxChild brob = detail::first_child(compressed);
  if (brob.type != kBoxBrob) return make_err(JumbfError::expected_box_type(kBoxBrob, brob.type));
  if (brob.payload.empty()) return make_err(JumbfError::malformed_compressed(std::string(kReasonEmptyBrob)));
  QM_TRY_ASSIGN(ByteVec out, brotli_decompress(brob.payload, limit));
  QM_TRY_ASSIGN(BoxHeader h, read_box_header(out, 0));
  if (h.type != kBoxJumb) return make_err(JumbfError::expected_box_type(kBoxJumb, h.type));
  // The caller splices these bytes into a store as they are, so they must be one box and nothing
  // else. A header that overruns the output has already failed above, so the subtraction cannot
  // wrap.
  if (h.end != out.size()) return make_err(JumbfError::trailing_bytes(out.size() - h.end));
  QM_TRY_ASSIGN(detail::SuperboxView carried, detail::read_superbox(h.payload));
  if (!is_manifest_uuid(carried.uuid)) return make_err(JumbfError::not_manifest_superbox());
  // The carried manifest takes the place of the compressed one, so both must go by the same label.
  // The error copies the two labels, since the carried one points into `out`, which dies on
  // return.
  if (carried.label != compressed.label)
    return make_err(JumbfError::compressed_label_mismatch(std::string(compressed.label), std::string(carried.label)));
  return out;
}

// The header's length is not kept in BoxHeader, so the payload's start is worked out from its end.
// A box that ends at 108 with a payload of 100 bytes has its payload at 8.
std::uint64_t payload_offset(const BoxHeader& h) { return h.end - h.payload.size(); }

}  // namespace

// Walks the store's children once, copying the others byte for byte and putting the expansion in
// place of each compressed manifest. If there is none, the result carries just the input, with
// rebuilt and origins left as they were constructed.
Result<ExpandedStore, JumbfError> expand_compressed_manifests(Bytes store) {
  QM_TRY_ASSIGN(BoxHeader h, detail::check_envelope(store));
  QM_TRY_ASSIGN(detail::DescriptionView desc, detail::read_description(h.payload));
  QM_TRY(detail::check_store_identity(desc.uuid, desc.label));

  const Bytes payload = h.payload;
  // Until the first compressed manifest the rebuilt store would be the
  // input's first bytes, so it is built only from there.
  ByteVec rebuilt;
  // One entry for each manifest, in store order: nullopt for a plain one, the compressed
  // superbox's payload for an expanded one. The payloads are views into `store`, which must
  // outlive the result.
  std::vector<std::optional<Bytes>> origins;
  std::size_t plain_manifests = 0;
  bool any_compressed = false;
  std::uint64_t pos = desc.end;
  while (pos < payload.size()) {
    QM_TRY_ASSIGN(BoxHeader child, read_box_header(payload, pos));
    const std::uint64_t start = pos;
    const Bytes whole = payload.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(child.end - pos));
    pos = child.end;
    if (child.type != kBoxJumb) {
      if (any_compressed) rebuilt.insert(rebuilt.end(), whole.begin(), whole.end());
      continue;
    }
    QM_TRY_ASSIGN(detail::SuperboxView sb, detail::read_superbox(child.payload));
    if (sb.uuid != kUuidCompressedManifest) {
      if (is_manifest_uuid(sb.uuid)) {
        if (any_compressed)
          origins.emplace_back(std::nullopt);
        else
          ++plain_manifests;
      }
      if (any_compressed) rebuilt.insert(rebuilt.end(), whole.begin(), whole.end());
      continue;
    }
    // Before the first compressed manifest nothing has been copied yet, but the rebuilt store
    // would already hold the `start` bytes ahead of this child, so those are counted.
    const std::uint64_t built = any_compressed ? rebuilt.size() : start;
    // One bomb is held to its own bound; many small ones are held to the
    // store bound together, so expansion stops once the rebuilt store would
    // pass it.
    const std::uint64_t room = built < kMaxManifestStoreBytes ? kMaxManifestStoreBytes - built : 0;
    auto expanded = expand_one(sb, std::min(MAX_DECOMPRESSED_MANIFEST_BYTES, room));
    if (!expanded.ok()) {
      JumbfError why = std::move(expanded).error();
      // Name the bound that was reached: the store's, when its room was the smaller one.
      if (why.kind == JumbfErrorKind::DecompressedTooLarge && room < MAX_DECOMPRESSED_MANIFEST_BYTES)
        why = JumbfError::bound_exceeded(std::string(kMsgStoreTooLarge));
      return make_err(JumbfError::compressed_invalid(std::string(sb.label), std::move(why)));
    }
    if (!any_compressed) {
      // Catches up on what was skipped so far: the bytes before this child, description box
      // included, and a nullopt for each plain manifest passed. For plain, plain, compressed the
      // origins become nullopt, nullopt, payload, which keeps them in step with the manifests.
      rebuilt.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(start));
      origins.assign(plain_manifests, std::nullopt);
    }
    rebuilt.insert(rebuilt.end(), expanded->begin(), expanded->end());
    origins.emplace_back(child.payload);
    any_compressed = true;
  }
  ExpandedStore out;
  out.input = store;
  if (!any_compressed) return out;
  // The payload's size has changed, so the outer box gets a new header. A free box that followed
  // the store in the input is not carried over.
  out.rebuilt = wrap_in_jumb_box(rebuilt);
  out.origins = std::move(origins);
  return out;
}

// Finds the byte range of each manifest in `store`. It reads only the description of each
// superbox, so faults deeper inside a manifest do not show up here. The boxes returned are views
// into `store`.
Result<std::vector<ManifestBoxRange>, JumbfError> scan_manifest_store(Bytes store) {
  QM_TRY_ASSIGN(BoxHeader h, detail::check_envelope(store));
  QM_TRY_ASSIGN(detail::DescriptionView desc, detail::read_description(h.payload));
  QM_TRY(detail::check_store_identity(desc.uuid, desc.label));
  const std::uint64_t base = payload_offset(h);
  std::vector<ManifestBoxRange> out;
  std::uint64_t pos = desc.end;
  std::size_t children = 0;
  while (pos < h.payload.size()) {
    // read_superbox, which holds this bound elsewhere, is not used on the store here, so the walk
    // counts for itself. Boxes that are skipped below count too.
    if (children >= MAX_SUPERBOX_CHILDREN) return make_err(JumbfError::bound_exceeded(std::string(kMsgTooManyChildren)));
    ++children;
    QM_TRY_ASSIGN(BoxHeader child, read_box_header(h.payload, pos));
    const std::uint64_t start = pos;
    pos = child.end;
    if (child.type != kBoxJumb) continue;
    QM_TRY_ASSIGN(detail::DescriptionView cd, detail::read_description(child.payload));
    if (cd.uuid == kUuidCompressedManifest) return make_err(JumbfError::unsupported_manifest_type("c2cm"));
    if (!is_manifest_uuid(cd.uuid)) continue;
    if (out.size() >= MAX_MANIFESTS) return make_err(JumbfError::bound_exceeded(std::string(kMsgTooManyManifests)));
    ManifestBoxRange r;
    // Child positions count from the start of the payload, but the ranges count from the start of
    // the store. With the payload at 8, a child at 40 to 140 becomes 48 to 148.
    r.start = base + start;
    r.end = base + child.end;
    r.box = store.subspan(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.end - r.start));
    out.push_back(r);
  }
  return out;
}

// Appends the manifest boxes of `additional` to the payload of `base` and wraps the result in a
// new outer box. The description of `additional` and its children that are not manifests are left
// behind, so the identity of `base` remains.
Result<ByteVec, JumbfError> merge_manifest_stores(Bytes base, Bytes additional) {
  QM_TRY_ASSIGN(BoxHeader h, detail::check_envelope(base));
  QM_TRY_ASSIGN(std::vector<ManifestBoxRange> boxes, scan_manifest_store(additional));
  std::uint64_t total = h.payload.size();
  for (const auto& b : boxes) {
    auto sum = checked_add(total, b.box.size());
    if (!sum || *sum > kMaxManifestStoreBytes) return make_err(JumbfError::bound_exceeded(std::string(kMsgMergedTooLarge)));
    total = *sum;
  }
  // With no manifests in `additional` the loop above does not run, so the size of `base` alone
  // still has to be tested.
  if (total > kMaxManifestStoreBytes) return make_err(JumbfError::bound_exceeded(std::string(kMsgMergedTooLarge)));
  ByteVec payload;
  payload.reserve(static_cast<std::size_t>(total));
  payload.insert(payload.end(), h.payload.begin(), h.payload.end());
  for (const auto& b : boxes) payload.insert(payload.end(), b.box.begin(), b.box.end());
  return wrap_in_jumb_box(payload);
}

// A full parse refuses a store with a compressed manifest, so when it fails a second walk looks
// for one compressed superbox without expanding it.
bool is_c2pa_manifest_store(Bytes bytes) {
  if (detail::holds_manifests(bytes)) return true;
  auto h = detail::check_envelope(bytes);
  if (!h.ok()) return false;
  auto desc = detail::read_description(h->payload);
  if (!desc.ok() || desc->uuid != kUuidStore) return false;
  std::uint64_t pos = desc->end;
  while (pos < h->payload.size()) {
    auto child = read_box_header(h->payload, pos);
    if (!child.ok()) return false;
    pos = child->end;
    if (child->type != kBoxJumb) continue;
    auto sb = detail::read_superbox(child->payload);
    // A superbox that cannot be read is passed over and the search goes on, whereas a bad box
    // header above ends it, since the next position is then unknown.
    if (sb.ok() && sb->uuid == kUuidCompressedManifest) return true;
  }
  return false;
}

}  // namespace quillmar::jumbf
