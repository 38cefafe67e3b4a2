// A JSON tree as compact bytes that a build step writes and a process decodes
// far faster than it parses text: a tag byte per value, little-endian 64-bit
// numbers and counts, length-prefixed strings, members in order. Signed and
// unsigned numbers keep their kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/byte_reader.hpp"
#include "common/json.hpp"

namespace quillmar {

void put_compact_u64(std::string& out, std::uint64_t v);
void put_compact_text(std::string& out, std::string_view s);
void put_compact_json(std::string& out, const Json& v);

// Reads what the put_ functions wrote; false, with the cursor anywhere, on a
// cut or altered form or on nesting deeper than max_depth collections.
bool read_compact_u64(ByteReader& in, std::uint64_t& v);
bool read_compact_text(ByteReader& in, std::string& s);
bool read_compact_json(ByteReader& in, Json& v, std::size_t max_depth);

}  // namespace quillmar
