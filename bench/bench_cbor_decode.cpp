// Decode throughput of a large manifest store: the store is read into
// manifests and every claim, signature and CBOR assertion is decoded. Compared
// with one SHA-256 pass over the same bytes, measured in the same run. Then
// one 10 MB byte string in a map, decoded, next to a plain copy of its bytes
// (the decoder copies them once; a rescan or a second copy shows as a ratio
// well above 1). Last, maps of many keys decoded with their keys checked for
// repeats, next to the same maps decoded without the check.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"
#include "common/digest.hpp"
#include "bench_timing.hpp"

using namespace quillmar;
using namespace quillmar::cbor;
using namespace quillmar::jumbf;

namespace {

ByteVec box(const char* type, const ByteVec& payload) {
  ByteVec out(payload.size() + 8);
  const std::uint64_t len = out.size();
  for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * (3 - i)));
  for (unsigned i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(type[i]);
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}
ByteVec superbox(const Uuid& uuid, const std::string& label, const std::vector<ByteVec>& children) {
  ByteVec d(uuid.begin(), uuid.end());
  d.push_back(0x03);
  d.insert(d.end(), label.begin(), label.end());
  d.push_back(0);
  ByteVec p = box("jumd", d);
  for (const auto& c : children) p.insert(p.end(), c.begin(), c.end());
  return box("jumb", p);
}
CborValue t(const std::string& s) { return CborValue::text(s); }
CborValue hashed_uri(const std::string& url, std::uint8_t seed) {
  return CborValue::map({{t("url"), t(url)}, {t("hash"), CborValue::bytes(ByteVec(32, seed))}, {t("alg"), t("sha256")}});
}
ByteVec enc(const CborValue& v) { return *cbor_to_vec(v, EncodeMode::Definite); }

// A manifest with a realistic mix: a claim of hashed URIs, an actions list of
// small maps, a data hash, ingredient metadata and a 48 KiB thumbnail.
ByteVec make_manifest(int index) {
  const std::string label = "urn:c2pa:" + std::to_string(index);
  std::vector<ByteVec> assertions;
  CborArray actions;
  for (int i = 0; i < 60; ++i)
    actions.push_back(CborValue::map({{t("action"), t("c2pa.edited")},
                                      {t("when"), CborValue::tag(0, t("2024-01-10T12:00:00Z"))},
                                      {t("softwareAgent"), CborValue::map({{t("name"), t("editor")}, {t("version"), t("1.2.3")}})},
                                      {t("parameters"), CborValue::map({{t("index"), CborValue::integer(i)}, {t("scale"), CborValue::floating(1.5)}})}}));
  auto add = [&](const std::string& l, const CborValue& v) {
    assertions.push_back(superbox(kUuidCborAssertion, l, {box("cbor", enc(v))}));
  };
  add("c2pa.actions.v2", CborValue::map({{t("actions"), CborValue::array(actions)}}));
  add("c2pa.hash.data", CborValue::map({{t("exclusions"), CborValue::array({CborValue::map({{t("start"), CborValue::integer(20)}, {t("length"), CborValue::integer(90000)}})})},
                                        {t("alg"), t("sha256")}, {t("hash"), CborValue::bytes(ByteVec(32, 1))}, {t("pad"), CborValue::bytes(ByteVec(8, 0))}}));
  add("c2pa.thumbnail.claim.jpeg", CborValue::bytes(ByteVec(48 * 1024, 0x5A)));
  for (int i = 0; i < 4; ++i)
    add("c2pa.ingredient.v3__" + std::to_string(i),
        CborValue::map({{t("dc:title"), t("ingredient.jpg")}, {t("dc:format"), t("image/jpeg")}, {t("relationship"), t("componentOf")},
                        {t("activeManifest"), hashed_uri("self#jumbf=/c2pa/urn:c2pa:x", 3)}, {t("validationResults"), CborValue::map({})}}));
  CborArray refs;
  for (int i = 0; i < 8; ++i) refs.push_back(hashed_uri("self#jumbf=c2pa.assertions/a" + std::to_string(i), static_cast<std::uint8_t>(i)));
  const CborValue claim = CborValue::map({{t("instanceID"), t("xmp:iid:" + std::to_string(index))},
                                          {t("claim_generator_info"), CborValue::map({{t("name"), t("bench")}})},
                                          {t("signature"), t("self#jumbf=c2pa.signature")},
                                          {t("created_assertions"), CborValue::array(refs)},
                                          {t("alg"), t("sha256")}});
  const CborValue sig = CborValue::tag(18, CborValue::array({CborValue::bytes(ByteVec{0xA1, 0x01, 0x26}),
                                                             CborValue::map({{t("x5chain"), CborValue::array({CborValue::bytes(ByteVec(1500, 7)), CborValue::bytes(ByteVec(1200, 8))})}}),
                                                             CborValue::null(), CborValue::bytes(ByteVec(64, 9))}));
  return superbox(kUuidManifest, label,
                  {superbox(kUuidAssertionStore, "c2pa.assertions", assertions),
                   superbox(kUuidClaim, "c2pa.claim.v2", {box("cbor", enc(claim))}),
                   superbox(kUuidClaimSignature, "c2pa.signature", {box("cbor", enc(sig))})});
}

// Everything a validation reads as CBOR, decoded once.
std::size_t read_store(Bytes store) {
  auto parsed = parse_manifest_store(store);
  if (!parsed.ok()) {
    std::fprintf(stderr, "store: %s\n", parsed.error().display().c_str());
    std::exit(1);
  }
  std::size_t nodes = 0;
  for (const auto& m : parsed->manifests) {
    std::uint64_t budget = CBOR_NODE_BUDGET;
    auto decode = [&](Bytes b) {
      if (!decode_cbor_slice(b, budget).ok()) std::exit(1);
    };
    decode(*m.claim_cbor);
    decode(*m.signature_cbor);
    for (const auto& c : m.contents) decode(c.payload);
    nodes += CBOR_NODE_BUDGET - budget;
  }
  return nodes;
}

}  // namespace

int main() {
  std::vector<ByteVec> manifests;
  for (int i = 0; i < 400; ++i) manifests.push_back(make_manifest(i));
  const ByteVec store = superbox(kUuidStore, "c2pa", manifests);
  const double mb = static_cast<double>(store.size()) / 1e6;
  std::size_t nodes = 0;
  const double t_decode = qmbench::median_seconds(9, [&] { nodes = read_store(store); });
  const double t_sha = qmbench::median_seconds(9, [&] { (void)digest_of("sha256", store); });
  std::printf("store: %.1f MB, %zu manifests, %zu decoded nodes\n", mb, manifests.size(), nodes);
  std::printf("store read + CBOR decode: median %.2f ms, %.0f MB/s\n", t_decode * 1e3, mb / t_decode);
  std::printf("SHA-256 over the same bytes: median %.2f ms, %.0f MB/s\n", t_sha * 1e3, mb / t_sha);
  std::printf("decode / SHA-256 throughput ratio: %.2f\n", t_sha / t_decode);

  constexpr std::size_t kString = 10000000;
  ByteVec big{0xA1, 0x61, 0x78};
  write_cbor_head(big, 0x40, kString);
  big.resize(big.size() + kString, 0x5A);
  const double t_string = qmbench::median_seconds(9, [&] {
    std::uint64_t budget = CBOR_NODE_BUDGET;
    if (!decode_cbor_slice(big, budget).ok()) std::exit(1);
  });
  const double t_copy = qmbench::median_seconds(9, [&] {
    ByteVec copy(big);
    if (copy.size() != big.size()) std::exit(1);
  });
  std::printf("10 MB byte string in a map: decode median %.2f ms, copy of the bytes %.2f ms, ratio %.2f\n",
              t_string * 1e3, t_copy * 1e3, t_string / t_copy);

  // Map keys are checked for repeats: sorted, so a map of n keys costs n log n
  // comparisons. Timed against the same map decoded with its repeats kept,
  // which checks nothing.
  constexpr std::uint64_t kKeys = 200000;
  for (const bool structured : {false, true}) {
    ByteVec map;
    write_cbor_head(map, 0xA0, kKeys);
    for (std::uint64_t i = 0; i < kKeys; ++i) {
      // Keys in scattered order, as texts or as one-item arrays holding them.
      const std::string key = "key" + std::to_string(i * 7919 % kKeys);
      if (structured) write_cbor_head(map, 0x80, 1);
      write_cbor_head(map, 0x60, key.size());
      map.insert(map.end(), key.begin(), key.end());
      map.push_back(0xF6);
    }
    auto time_decode = [&](DuplicateKeys keys) {
      return qmbench::median_seconds(9, [&] {
        std::uint64_t budget = CBOR_NODE_BUDGET;
        if (!decode_cbor_slice(map, budget, keys).ok()) std::exit(1);
      });
    };
    const double t_checked = time_decode(DuplicateKeys::Refused);
    const double t_kept = time_decode(DuplicateKeys::Kept);
    std::printf("map of %llu %s keys: decode median %.2f ms, with repeats kept (no check) %.2f ms, ratio %.2f\n",
                static_cast<unsigned long long>(kKeys), structured ? "array" : "text", t_checked * 1e3, t_kept * 1e3,
                t_checked / t_kept);
  }
  return 0;
}
