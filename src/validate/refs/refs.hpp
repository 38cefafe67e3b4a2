// Hashed-URI references: resolving assertion URIs, checking the claim's
// references and the references that assertions carry inside their data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "jumbf/uri.hpp"
#include "validate/refs/claim_refs.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

// Inner references collected per call, over all assertions.
inline constexpr std::size_t MAX_INNER_REFERENCES = 4096;
// Nested `related` levels followed below an action.
inline constexpr unsigned MAX_RELATED_DEPTH = 7;
// The longest hash a v1 claim's reference may give as an array of byte values (SHA-512).
inline constexpr std::size_t MAX_LEGACY_HASH_BYTES = 64;

using jumbf::assertion_store_uri;
using jumbf::assertion_uri;
using jumbf::claim_signature_uri;
using jumbf::manifest_uri;

using jumbf::assertion_label_from_uri;
using jumbf::manifest_label_from_uri;
using jumbf::rooted_form;
using jumbf::rooted_path;
using jumbf::same_jumbf_uri;

// The text value of the first "alg" of map, else of fallback.
std::optional<std::string_view> cbor_map_get_alg(const CborValue& map, const CborValue* fallback);
std::optional<std::string_view> cbor_map_get_text(const CborValue& map, std::string_view key);
const std::vector<std::uint8_t>* cbor_map_get_bytes(const CborValue& map, std::string_view key);
bool cbor_is_nonempty_map(const CborValue& v);
// The hash a hashed URI records: its byte string. Writers of v1 claims also
// wrote that byte string as an array of byte values (integers 0 to 255), which
// a v1 claim's reference is read as; a v2 claim's only as a byte string.
std::optional<ByteVec> reference_hash(const CborValue& reference, bool v1_claim);

// The content payload of the one content carrying the label; none for zero
// or several.
std::optional<Bytes> find_unique_content(const jumbf::Manifest& manifest, std::string_view label);
std::optional<Bytes> find_unique_assertion_box(const jumbf::Manifest& manifest, std::string_view label);

void check_assertion_hashed_uris(const CborValue& claim, ClaimReferences& refs, bool is_v2,
                                 std::string_view manifest_label, StatusLists& lists, DigestCache& cache);

std::optional<std::string> resolve_nested_assertion_ref(const CborValue& reference, const CborValue& claim,
                                                        const ClaimReferences& refs,
                                                        std::string_view manifest_label, StatusLists& lists,
                                                        DigestCache& cache, bool v1_claim = false);

enum class ActionKind { Opened, Placed, Removed, Transcoded };
std::optional<ActionKind> action_kind_of(std::string_view action);

struct NestedContext {
  ActionKind kind;
  const CborValue& claim;
  std::span<const jumbf::Manifest> store;
  std::string_view manifest_label;
  EngineProfile profile;
  StatusLists& lists;
  const ClaimReferences& refs;
  DigestCache& cache;
  bool v1_claim = false;
};

bool check_nested_references(std::span<const CborValue* const> ingredient_refs, const NestedContext& ctx);

// References inside assertion data (ingredient thumbnails, action
// parameters, icons).
void check_hashed_uri_references(const CborValue& claim, const ClaimReferences& refs, bool is_v2,
                                 EngineProfile profile, std::string_view manifest_label,
                                 std::span<const jumbf::Manifest> store, StatusLists& lists,
                                 DigestCache& cache);

}  // namespace quillmar::validate
