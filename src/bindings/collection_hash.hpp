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

// The rules a member path meets in either form a `uri` may take: valid UTF-8,
// not empty, no leading '/', no backslash or control character, no empty, "."
// or ".." segment.
bool is_safe_collection_path(std::string_view path);

// The member path a canonical relative collection URI names, or nothing when
// the URI is not in canonical form.
std::optional<std::string> canonical_collection_path(std::string_view uri);

void push_collection_hash_malformed(const std::string& url, StatusLists& lists, std::string explanation);

// Appends exactly one entry, or none for a valid binding while `hashed_uri` is set.
void validate_collection_hash(Bytes assertion, const cbor::CborValue& claim, Bytes asset, bool hashed_uri,
                              std::string_view url, StatusLists& lists);

}  // namespace quillmar::bindings
