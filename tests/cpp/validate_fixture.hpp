// Manifests built in memory for the validation tests: assertion superboxes
// with real description and content boxes, claims as CBOR values.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"
#include "common/digest.hpp"

namespace qmtest {

using quillmar::Bytes;
using quillmar::ByteVec;
using quillmar::cbor::CborArray;
using quillmar::cbor::CborMap;
using quillmar::cbor::CborValue;

// An expected status entry.
struct Want {
  // Tests compare the three strings exactly, so a changed wording in an explanation counts as a
  // failure.
  std::string code, url, explanation;
};

inline CborValue T(std::string s) { return CborValue::text(std::move(s)); }
inline CborValue B(ByteVec b) { return CborValue::bytes(std::move(b)); }
inline CborValue I(long long i) { return CborValue::integer(i); }
inline CborValue A(CborArray a) { return CborValue::array(std::move(a)); }
// Entries keep the order given and duplicate keys stay, because nothing is sorted or merged here.
// Tests rely on that order when they edit a claim by position.
inline CborValue M(std::vector<std::pair<std::string, CborValue>> entries) {
  CborMap m;
  for (auto& [k, v] : entries) m.emplace_back(T(k), std::move(v));
  return CborValue::map(std::move(m));
}
// The value must be encodable, since the result is dereferenced at once.
inline ByteVec enc(const CborValue& v) {
  return *quillmar::cbor::cbor_to_vec(v, quillmar::cbor::EncodeMode::Definite);
}

// Big-endian order: 0x120 is written as 00 00 01 20.
inline void put_u32(ByteVec& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// The size field counts its own four bytes and the four type bytes, so an empty payload gives a
// box of size 8. The type must hold at least four characters.
inline ByteVec box(const char* type, const ByteVec& payload) {
  ByteVec out;
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 8));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline ByteVec uuid_of(const char* four) {
  auto u = quillmar::jumbf::c2pa_uuid(four[0], four[1], four[2], four[3]);
  return ByteVec(u.begin(), u.end());
}
// Payload of an assertion superbox: description box, then one content box.
inline ByteVec assertion_superbox(const std::string& label, const ByteVec& content, bool json = false) {
  // The description payload is the UUID, one flag byte, the label and a terminating zero. The
  // content box must use the same kind as the UUID.
  ByteVec d = uuid_of(json ? "json" : "cbor");
  d.push_back(0x03);
  d.insert(d.end(), label.begin(), label.end());
  d.push_back(0);
  ByteVec out = box("jumd", d);
  ByteVec c = box(json ? "json" : "cbor", content);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// The algorithm name must be one that digest_of knows, as the result is dereferenced unchecked.
inline ByteVec sha(const ByteVec& data, const char* alg = "sha256") { return *quillmar::digest_of(alg, data); }

// Owns every byte a Manifest record points into.
class ManifestBuilder {
 public:
  // A new builder has no claim bytes, although its claim label and box count are already set.
  // Tests of an absent claim use it in that state.
  explicit ManifestBuilder(std::string label = "urn:c2pa:3fa85f64-5717-4562-b3fc-2c963f66afa6") {
    m_.label = std::move(label);
    m_.claim_label = "c2pa.claim.v2";
    m_.claim_box_count = 1;
  }

  // Adds an assertion box with a CBOR (or JSON text) content.
  ManifestBuilder& add(const std::string& label, const CborValue& value) { return add_raw(label, enc(value), false); }
  ManifestBuilder& add_json(const std::string& label, const std::string& text) {
    return add_raw(label, ByteVec(text.begin(), text.end()), true);
  }
  // Labels are not checked for duplicates, and the lookups below return the first match.
  ManifestBuilder& add_raw(const std::string& label, ByteVec content, bool json) {
    const ByteVec& sb = own(assertion_superbox(label, content, json));
    // The content box is the last child: its payload ends the superbox.
    Bytes superbox(sb);
    Bytes payload = superbox.subspan(sb.size() - content.size());
    m_.assertions.push_back({label, superbox});
    m_.contents.push_back({label, payload});
    return *this;
  }

  // An unknown label gives an empty view, so ref() on it would hash zero bytes without complaint.
  // Add an assertion before referring to it.
  Bytes superbox(const std::string& label) const {
    for (const auto& a : m_.assertions)
      if (a.label == label) return a.superbox;
    return {};
  }
  Bytes content(const std::string& label) const {
    for (const auto& c : m_.contents)
      if (c.label == label) return c.payload;
    return {};
  }

  std::string url(const std::string& assertion) const {
    return "self#jumbf=/c2pa/" + m_.label + "/c2pa.assertions/" + assertion;
  }
  // The hashed-URI reference of an assertion already added.
  CborValue ref(const std::string& assertion, const char* alg = nullptr) const {
    Bytes sb = superbox(assertion);
    std::vector<std::pair<std::string, CborValue>> e{{"url", T(url(assertion))},
                                                     {"hash", B(sha(ByteVec(sb.begin(), sb.end()), alg ? alg : "sha256"))}};
    // The alg entry is written only when asked for. Without it the claim's own alg applies, which
    // the sha384 case of the reference tests needs.
    if (alg) e.emplace_back("alg", T(alg));
    return M(std::move(e));
  }

  // A v2 claim over the given references.
  CborValue claim_v2(CborArray created, std::optional<CborArray> gathered = std::nullopt) const {
    // instanceID must stay the first entry, because a test drops that field by erasing the first
    // one.
    std::vector<std::pair<std::string, CborValue>> e{
        {"instanceID", T("xmp:iid:1")},
        {"claim_generator_info", M({{"name", T("test")}, {"version", T("1.0")}})},
        {"signature", T("self#jumbf=c2pa.signature")},
        {"created_assertions", A(std::move(created))},
        {"alg", T("sha256")}};
    if (gathered) e.emplace_back("gathered_assertions", A(std::move(*gathered)));
    return M(std::move(e));
  }

  // Takes a snapshot: assertions added afterwards are in the manifest but not in the claim.
  // Calling it again points the record at new bytes and keeps the old ones in storage.
  ManifestBuilder& set_claim(const CborValue& claim) {
    m_.claim_cbor = Bytes(own(enc(claim)));
    return *this;
  }
  ManifestBuilder& set_signature(ByteVec sig) {
    m_.signature_cbor = Bytes(own(std::move(sig)));
    return *this;
  }

  // A copy of this record still points into the builder's storage, so the builder must outlive it.
  quillmar::jumbf::Manifest& manifest() { return m_; }
  const quillmar::jumbf::Manifest& manifest() const { return m_; }

 private:
  const ByteVec& own(ByteVec b) { return storage_.emplace_back(std::move(b)); }
  // A list keeps its elements in place as it grows, so the reference own() returns stays good
  // after later additions.
  std::list<ByteVec> storage_;
  quillmar::jumbf::Manifest m_;
};

inline const char* kIptcCapture = "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture";

inline CborValue created_actions() {
  return M({{"actions", A({M({{"action", T("c2pa.created")}, {"digitalSourceType", T(kIptcCapture)}})})}});
}
// The zero hash has the 32-byte length of a SHA-256 digest but is not computed from an asset.
inline CborValue data_hash() {
  return M({{"exclusions", A({})}, {"alg", T("sha256")}, {"hash", B(ByteVec(32, 0))}, {"pad", B({})}});
}

}  // namespace qmtest
