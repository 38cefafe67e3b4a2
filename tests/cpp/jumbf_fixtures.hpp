// Builders of JUMBF boxes and manifest stores for tests.
#pragma once

#include <brotli/encode.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jumbf/jumbf.hpp"

namespace jf {

using quillmar::ByteVec;
using quillmar::Bytes;
using quillmar::jumbf::Uuid;
namespace j = quillmar::jumbf;

// Writes the low n bytes of v, highest first: 12 in 8 bytes gives seven zeros and 0x0C. Higher
// bits are dropped without notice, and n must not pass 8, or the shift reaches the width of v.
inline void put_be(ByteVec& out, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - i))));
}

inline ByteVec cat(const std::vector<ByteVec>& parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes lbox as given and never compares it with the payload, so a test can declare a false
// length. The type must be four characters, since the length sums below count it as four.
inline ByteVec raw_box(std::uint64_t lbox, std::string_view type, Bytes payload) {
  ByteVec out;
  put_be(out, lbox, 4);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline ByteVec box(std::string_view type, Bytes payload) { return raw_box(payload.size() + 8, type, payload); }
inline ByteVec box(std::string_view type, std::string_view payload) { return box(type, quillmar::as_bytes(payload)); }

// A length field of 1 sends the reader to an 8-byte length after the type, so the header takes 16
// bytes: payload "xyz" declares 19.
inline ByteVec large_box(std::string_view type, Bytes payload) {
  ByteVec out = raw_box(1, type, {});
  put_be(out, payload.size() + 16, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Payload order is fixed: UUID, toggles, label, NUL, tail. The label and its NUL are written
// whatever the toggles say; with 0x13 the tail is where the salt box goes.
inline ByteVec jumd(const Uuid& uuid, std::string_view label, std::uint8_t toggles = 0x03, ByteVec tail = {}) {
  ByteVec p(uuid.begin(), uuid.end());
  p.push_back(toggles);
  p.insert(p.end(), label.begin(), label.end());
  p.push_back(0);
  p.insert(p.end(), tail.begin(), tail.end());
  return box("jumd", p);
}

inline ByteVec superbox(const Uuid& uuid, std::string_view label, const std::vector<ByteVec>& children = {}) {
  return box("jumb", cat({jumd(uuid, label), cat(children)}));
}

inline ByteVec cbor_assertion(std::string_view label, ByteVec payload = {0xA0}) {
  return superbox(j::kUuidCborAssertion, label, {box("cbor", payload)});
}
inline ByteVec json_assertion(std::string_view label, std::string_view json = "{}") {
  return superbox(j::kUuidJsonAssertion, label, {box("json", json)});
}
inline ByteVec assertion_store(const std::vector<ByteVec>& assertions) {
  return superbox(j::kUuidAssertionStore, "c2pa.assertions", assertions);
}
inline ByteVec claim(ByteVec cbor = {0xA0}, std::string_view label = "c2pa.claim.v2") {
  return superbox(j::kUuidClaim, label, {box("cbor", cbor)});
}
inline ByteVec signature(ByteVec cbor = {0x80}) {
  return superbox(j::kUuidClaimSignature, "c2pa.signature", {box("cbor", cbor)});
}

// A manifest with an assertion store, a claim and a signature unless told otherwise.
inline ByteVec manifest(std::string_view label, const std::vector<ByteVec>& assertions = {},
                        const Uuid& uuid = j::kUuidManifest, std::vector<ByteVec> extra = {}) {
  // Extra boxes follow the three standard children, so an extra that repeats one of them is the
  // later copy.
  std::vector<ByteVec> children{assertion_store(assertions), claim(), signature()};
  children.insert(children.end(), extra.begin(), extra.end());
  return superbox(uuid, label, children);
}

inline ByteVec store(const std::vector<ByteVec>& children) { return superbox(j::kUuidStore, "c2pa", children); }

inline ByteVec brotli(Bytes data, int quality = 5) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  ByteVec out(cap == 0 ? data.size() + 1024 : cap);
  // Goes in as the capacity of out and comes back as the compressed length, to which the resize
  // below trims.
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(), &n,
                             out.data()))
    throw std::runtime_error("brotli encode failed");
  out.resize(n);
  return out;
}

inline ByteVec compressed(std::string_view label, Bytes manifest_box) {
  return superbox(j::kUuidCompressedManifest, label, {box("brob", brotli(manifest_box))});
}

// A manifest box of exactly `total` bytes: the rest is a padding box inside it.
inline ByteVec manifest_of_size(std::string_view label, std::size_t total) {
  // Measured with the same label, since its length counts. For "m1" the base is 198 bytes, so a
  // total of 16777216 leaves 16777216 - 198 - 8 = 16777010 bytes of padding. A total below base +
  // 8 would wrap around.
  const std::size_t base = manifest(label).size();
  const std::size_t pad = total - base - 8;  // payload of the padding box
  return manifest(label, {}, j::kUuidManifest, {box("free", ByteVec(pad, 0))});
}

}  // namespace jf
