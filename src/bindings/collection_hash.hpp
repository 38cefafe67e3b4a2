// The collection-hash binding: one digest per listed ZIP member and one over
// the central directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"

namespace quillmar::bindings {

inline constexpr std::string_view kCollectionHashLabel = "c2pa.hash.collection.data";
// How the refusal of a manifest member that no digest covers begins: it holds
// neither the store checked nor padding.
inline constexpr std::string_view kManifestMemberNotPadding =
    "the C2PA manifest member covers non-padding data at offset ";

// The rules a member path meets in either form a `uri` may take: valid UTF-8,
// not empty, no leading '/', no backslash or control character, no empty, "."
// or ".." segment.
bool is_safe_collection_path(std::string_view path);

// The member path a canonical relative collection URI names, or nothing when
// the URI is not in canonical form.
std::optional<std::string> canonical_collection_path(std::string_view uri);

void push_collection_hash_malformed(const std::string& url, StatusLists& lists, std::string explanation);

// Appends exactly one entry, or none for a valid binding while `hashed_uri` is set.
// `store_embedded`: the asset's manifest member holds the store checked; else
// (a store given apart that the asset does not embed) it may hold zeros only.
void validate_collection_hash(Bytes assertion, const cbor::CborValue& claim, Bytes asset, bool hashed_uri,
                              std::string_view url, StatusLists& lists, bool store_embedded = true);

}  // namespace quillmar::bindings
