// Decodes arbitrary bytes as CBOR; whatever decodes must encode, re-decode to
// the same encoding, convert to JSON (straight and through the tree alike) and
// print. Refusing repeated and tagged map keys must refuse only them, and leave
// no two keys that the canonical order would collapse.
#include <cstddef>
#include <cstdint>

#include "cbor/cbor.hpp"
#include "common/json_writer.hpp"

using namespace quillmar;
using namespace quillmar::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t budget = CBOR_NODE_BUDGET;
  auto v = decode_cbor_slice(Bytes(data, size), budget);
  // Keeping such keys reads the same item, and fails alike short of one.
  std::uint64_t kept_budget = CBOR_NODE_BUDGET;
  auto kept = decode_cbor_slice(Bytes(data, size), kept_budget, DuplicateKeys::Kept);
  if (!v.ok()) {
    (void)v.error().display();
    const bool judged_keys = v.error().kind == CborDecodeErrorKind::DuplicateMapKey ||
                             v.error().kind == CborDecodeErrorKind::TaggedMapKey;
    if (!judged_keys && (kept.ok() || kept.error() != v.error())) __builtin_trap();
    return 0;
  }
  if (!kept.ok() || kept_budget != budget ||
      cbor_to_vec(*kept, EncodeMode::Definite) != cbor_to_vec(*v, EncodeMode::Definite))
    __builtin_trap();
  std::uint64_t definite_left = 0;
  for (auto mode : {EncodeMode::Indefinite, EncodeMode::Definite, EncodeMode::Canonical}) {
    auto enc = cbor_to_vec(*v, mode);
    if (!enc) {
      if (mode != EncodeMode::Canonical) __builtin_trap();
      continue;
    }
    std::uint64_t again_budget = CBOR_NODE_BUDGET;
    auto again = decode_cbor_slice(*enc, again_budget);
    if (!again.ok()) __builtin_trap();
    if (cbor_to_vec(*again, mode) != enc) __builtin_trap();
    // The canonical order collapses keys that encode alike: none may be left to collapse.
    if (mode == EncodeMode::Definite) definite_left = again_budget;
    if (mode == EncodeMode::Canonical && again_budget != definite_left) __builtin_trap();
  }
  (void)cbor_value_to_json(*v).dump();
  // The text written straight from CBOR must be the converted tree's.
  std::string direct;
  const bool direct_ok = append_cbor_as_json(direct, *v);
  auto tree = json_to_compact(cbor_value_to_json(*v));
  if (direct_ok != tree.ok() || (direct_ok && direct != tree.value())) __builtin_trap();
  (void)fmt_cbor_value_debug(*v);
  std::uint64_t json_budget = CBOR_NODE_BUDGET;
  (void)json_to_cbor_value(cbor_value_to_json(*v), json_budget);
  return 0;
}
