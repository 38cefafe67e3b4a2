// Reads arbitrary bytes as a manifest store through every store operation.
#include <cstddef>
#include <cstdint>

#include "jumbf/jumbf.hpp"

using namespace quillmar;
using namespace quillmar::jumbf;

// Chains the store operations so that each works on what the one before produced: the raw bytes
// are merged with themselves and parsed again, then expanded, and the manifests of the expanded
// store are walked. A failed expansion or parse ends the run normally; only a broken invariant
// traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  (void)is_c2pa_manifest_store(in);
  (void)scan_manifest_store(in);
  auto merged = merge_manifest_stores(in, in);
  if (merged.ok()) (void)parse_manifest_store(*merged);
  auto ex = expand_compressed_manifests(in);
  if (!ex.ok()) {
    (void)ex.error().display();
    return 0;
  }
  // Origins may be listed only for a rebuilt store.
  if (!ex->rebuilt && !ex->origins.empty()) __builtin_trap();
  auto store = parse_manifest_store(ex->bytes());
  if (!store.ok()) {
    (void)store.error().display();
    return 0;
  }
  for (const auto& m : store->manifests) {
    (void)is_update_manifest(m);
    for (const auto& a : m.assertions) {
      (void)assertion_content_kind(m, a.label);
      (void)assertion_payload_is_zeroed(m, a.label);
      if (auto file = embedded_file(a); file && file->data.size() > a.superbox.size()) __builtin_trap();
    }
  }
  return 0;
}
