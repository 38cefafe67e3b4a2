#include "formats/util.hpp"

#include "common/utf8.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::formats {

std::string_view trim_unicode_whitespace(std::string_view text) { return utf8::trim_white_space(text); }

bool is_valid_utf8(Bytes data) { return utf8::valid(data); }

std::string lossy_utf8(Bytes data) { return utf8::lossy(data); }

bool holds_manifest_store(Bytes carried) {
  ByteReader r(carried);
  std::uint32_t size = 0, description_size = 0;
  std::uint64_t large = 0;
  Bytes type, description_type, uuid;
  if (!r.read_u32be(size) || !r.read_bytes(4, type) || !bytes_equal(type, jumbf::kBoxJumb)) return false;
  if (size == 1 && !r.read_u64be(large)) return false;
  return r.read_u32be(description_size) && r.read_bytes(4, description_type) &&
         bytes_equal(description_type, jumbf::kBoxJumd) && r.read_bytes(16, uuid) &&
         bytes_equal(uuid, jumbf::kUuidStore);
}

}  // namespace quillmar::formats
