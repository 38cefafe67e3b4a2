/*
 * Writes JSON values to a compact binary form and reads them back. Each value is a one-byte tag
 * followed by its payload: nothing, eight bytes for a number, or a count and then the contents.
 * Writer and reader both recurse through arrays and objects and must agree on tags and layout. The
 * reader returns false on malformed input.
 */
#include "common/json_compact.hpp"

#include <bit>

namespace quillmar {

namespace {

// These letters are the stored format: changing one makes existing data unreadable.
enum Tag : char { kNull = 'n', kTrue = 't', kFalse = 'f', kUnsigned = 'u', kSigned = 'i', kDouble = 'd',
                  kString = 's', kArray = 'a', kObject = 'o' };

// Every counted item takes at least one byte: a count beyond what is left is a fault.
bool read_count(ByteReader& in, std::size_t& n) {
  std::uint64_t v = 0;
  if (!in.read_u64le(v) || v > in.remaining()) return false;
  // Loses nothing, since v is no larger than the bytes remaining.
  n = static_cast<std::size_t>(v);
  return true;
}

// On false, v may be left partly filled. depth counts the arrays and objects already open around
// this value.
bool read_value(ByteReader& in, Json& v, std::size_t depth, std::size_t max_depth) {
  std::uint8_t tag = 0;
  std::uint64_t n = 0;
  std::size_t size = 0;
  if (!in.read_u8(tag)) return false;
  switch (static_cast<char>(tag)) {
    case kNull: v = nullptr; return true;
    case kTrue: v = true; return true;
    case kFalse: v = false; return true;
    case kUnsigned: if (!in.read_u64le(n)) return false; v = n; return true;
    // The writer stored the two's complement bits, so the cast brings negative numbers back.
    case kSigned: if (!in.read_u64le(n)) return false; v = static_cast<std::int64_t>(n); return true;
    case kDouble: if (!in.read_u64le(n)) return false; v = std::bit_cast<double>(n); return true;
    case kString: {
      std::string s;
      if (!read_compact_text(in, s)) return false;
      v = std::move(s);
      return true;
    }
    case kArray: {
      // With max_depth 1, [1] is read but [[1]] is refused: the inner array arrives at depth 1.
      if (depth >= max_depth || !read_count(in, size)) return false;
      v = Json::array();
      auto& items = v.get_ref<Json::array_t&>();
      // read_count has bounded size by the bytes left, so a short input cannot ask for more
      // elements than it has bytes.
      items.resize(size);
      for (Json& x : items)
        if (!read_value(in, x, depth + 1, max_depth)) return false;
      return true;
    }
    case kObject: {
      if (depth >= max_depth || !read_count(in, size)) return false;
      v = Json::object();
      // Keys were unique when written: members are placed without a search.
      auto& members = v.get_ref<Json::object_t&>();
      members.resize(size);
      for (auto& [key, x] : members)
        if (!read_compact_text(in, key) || !read_value(in, x, depth + 1, max_depth)) return false;
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Least significant byte first, whatever the machine's own order: 258 is written as 02 01 and six
// zero bytes.
void put_compact_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length counts bytes, not characters, and no terminator follows: "ab" takes ten bytes.
void put_compact_text(std::string& out, std::string_view s) {
  put_compact_u64(out, s.size());
  out.append(s);
}

void put_compact_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: out.push_back(v.get<bool>() ? kTrue : kFalse); return;
    case Json::value_t::number_unsigned: out.push_back(kUnsigned); put_compact_u64(out, v.get<std::uint64_t>()); return;
    case Json::value_t::number_integer:
      out.push_back(kSigned);
      put_compact_u64(out, static_cast<std::uint64_t>(v.get<std::int64_t>()));
      return;
    case Json::value_t::number_float:
      out.push_back(kDouble);
      // Stores the exact bits, so a double comes back unchanged, with no rounding through decimal
      // text.
      put_compact_u64(out, std::bit_cast<std::uint64_t>(v.get<double>()));
      return;
    case Json::value_t::string: out.push_back(kString); put_compact_text(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      out.push_back(kArray);
      put_compact_u64(out, v.size());
      for (const Json& x : v) put_compact_json(out, x);
      return;
    case Json::value_t::object:
      out.push_back(kObject);
      put_compact_u64(out, v.size());
      for (const auto& [key, x] : v.items()) {
        put_compact_text(out, key);
        put_compact_json(out, x);
      }
      return;
    // Null lands here, as does any kind without a tag, such as binary, which therefore reads back
    // as null.
    default: out.push_back(kNull); return;
  }
}

bool read_compact_u64(ByteReader& in, std::uint64_t& v) { return in.read_u64le(v); }

// Copies the bytes as they are, with no UTF-8 check; s is left untouched on failure.
bool read_compact_text(ByteReader& in, std::string& s) {
  std::size_t n = 0;
  Bytes b;
  if (!read_count(in, n) || !in.read_bytes(n, b)) return false;
  s.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

// Reads one value and leaves the bytes after it in the reader. A max_depth of 0 admits only
// scalars.
bool read_compact_json(ByteReader& in, Json& v, std::size_t max_depth) { return read_value(in, v, 0, max_depth); }

}  // namespace quillmar
