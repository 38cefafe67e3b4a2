/*
 * Decodes COSE_Sign1 structures and writes the byte layout that gets signed. read_cose_sign1 looks
 * among the thread's recent readings first and decodes only on a miss, then shares the result
 * read-only. The small key and map helpers let header readers treat a wrong type as no match.
 */
#include "crypto/cose_read.hpp"

#include <algorithm>

#include "common/no_destructor.hpp"
#include "common/process_exit.hpp"
#include "crypto/memo_table.hpp"

namespace quillmar::crypto::detail {

using cbor::CborValue;

Result<CborValue, CryptoError> decode_whole(Bytes in, cbor::DuplicateKeys duplicates) {
  // Each call starts a full budget, so the protected header, decoded by its own call, does not
  // draw on the outer structure's.
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto r = cbor::decode_cbor_slice(in, budget, duplicates);
  if (!r) return make_err(CryptoError::cbor_decode(r.error()));
  return std::move(r).value();
}

namespace {

Result<std::shared_ptr<const CoseItems>, CryptoError> read_afresh(Bytes in) {
  auto out = std::make_shared<CoseItems>();
  QM_TRY_ASSIGN(out->root, decode_whole(in));
  const cbor::CborTag* tag = out->root.as_tag();
  if (tag == nullptr || tag->number != kCoseSign1Tag)
    return make_err(CryptoError::malformed("not a COSE_Sign1_Tagged (tag 18) structure"));
  const cbor::CborArray* arr = tag->item->as_array();
  if (arr == nullptr || arr->size() != 4)
    return make_err(CryptoError::malformed("tag 18 content is not a 4-element array"));
  // This points into out->root, so root must already be in its final place; the later move
  // transfers only the shared pointer.
  out->items = arr;
  // A header that does not decode leaves the reading successful; the error is stored and surfaces
  // when decoded_protected is called.
  if (const ByteVec* prot = out->protected_header().as_bytes()) out->protected_decoded = decode_whole(*prot);
  return std::shared_ptr<const CoseItems>(std::move(out));
}

// Refusals are not kept: they are rare and their errors are rebuilt.
struct Reading {
  // An owned copy, because the caller's view may be gone by the next lookup.
  ByteVec bytes;
  std::shared_ptr<const CoseItems> items;
};

}  // namespace

Result<std::shared_ptr<const CoseItems>, CryptoError> read_cose_sign1(Bytes in) {
  auto& kept = process_exit::thread_memo<RecentEntries<Reading, kCoseReadingEntries>>();
  if (const Reading* r = kept.find([&](const Reading& e) {
        return bytes_equal(e.bytes, in);
      }))
    return r->items;
  QM_TRY_ASSIGN(auto read, read_afresh(in));
  // An input over 65536 bytes is still read and returned, but decoded again next time.
  if (in.size() <= kCoseReadingMaxBytes) kept.keep(Reading{ByteVec(in.begin(), in.end()), read});
  return read;
}

bool key_is_int(const CborValue& key, cbor::CborInt v) {
  const cbor::CborInt* i = key.as_integer();
  return i != nullptr && *i == v;
}

bool key_is_text(const CborValue& key, std::string_view t) {
  const std::string* s = key.as_text();
  return s != nullptr && *s == t;
}

const cbor::CborMap& map_or_empty(const CborValue& v) {
  static const NoDestructor<cbor::CborMap> kEmpty;
  const cbor::CborMap* m = v.as_map();
  return m != nullptr ? *m : *kEmpty;
}

void append_bstr(ByteVec& out, Bytes b) {
  cbor::write_cbor_head(out, 0x40, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

ByteVec cose_to_be_signed(std::string_view context, Bytes protected_header, Bytes payload) {
  ByteVec out;
  // The array head and the empty string take one byte each and the other three heads at most nine,
  // so 29 bytes of heads fit in the 32.
  out.reserve(32 + context.size() + protected_header.size() + payload.size());
  cbor::write_cbor_head(out, 0x80, 4);
  cbor::write_cbor_head(out, 0x60, context.size());
  out.insert(out.end(), context.begin(), context.end());
  append_bstr(out, protected_header);
  append_bstr(out, {});
  append_bstr(out, payload);
  return out;
}

}  // namespace quillmar::crypto::detail
