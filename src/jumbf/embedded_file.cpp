#include <algorithm>

#include "jumbf/jumbf.hpp"
#include "jumbf/jumbf_internal.hpp"

namespace quillmar::jumbf {

namespace {

// The description toggle of a file that lies outside the store (0x01 says a
// file name follows the media type, which is not reported).
constexpr std::uint8_t kToggleExternal = 0x02;

bool printable_ascii(Bytes text) {
  return std::all_of(text.begin(), text.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::optional<EmbeddedFile> embedded_file(const AssertionBox& assertion) {
  auto sb = detail::read_superbox(assertion.superbox);
  if (!sb.ok() || sb->uuid != kUuidEmbeddedFile) return std::nullopt;
  std::optional<Bytes> description;
  std::optional<Bytes> data;
  detail::ChildCursor children(*sb);
  for (SuperboxChild child; children.next(child);) {
    if (child.type == kBoxBfdb && !description) description = child.payload;
    if (child.type == kBoxBidb && !data) data = child.payload;
  }
  if (!description || !data) return std::nullopt;
  ByteReader r(*description);
  std::uint8_t toggles = 0;
  if (!r.read_u8(toggles) || (toggles & kToggleExternal) != 0) return std::nullopt;
  EmbeddedFile file;
  file.data = *data;
  Bytes type;
  if (r.read_until(0, type) && !type.empty() && type.size() <= MAX_MEDIA_TYPE_BYTES && printable_ascii(type))
    file.media_type = std::string(as_text(type));
  return file;
}

}  // namespace quillmar::jumbf
