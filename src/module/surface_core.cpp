#include "module/surface_core.hpp"
#include "common/bounded_text.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "common/json_writer.hpp"

#include "formats/formats.hpp"

namespace quillmar::module {

const std::array<FileExtension, kFileExtensionCount> FILE_EXTENSIONS = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"dng", "image/x-adobe-dng"},
    {"heic", "image/heic"},
    {"heics", "image/heic-sequence"},
    {"heif", "image/heif"},
    {"heifs", "image/heif-sequence"},
    {"avif", "image/avif"},
    {"jxl", "image/jxl"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"epub", "application/epub+zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"dotm", "application/vnd.ms-word.template.macroenabled.12"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xltm", "application/vnd.ms-excel.template.macroenabled.12"},
    {"xlsb", "application/vnd.ms-excel.sheet.binary.macroenabled.12"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroenabled.12"},
    {"ppsm", "application/vnd.ms-powerpoint.slideshow.macroenabled.12"},
    {"potm", "application/vnd.ms-powerpoint.template.macroenabled.12"},
    {"vsdx", "application/vnd.ms-visio.drawing"},
    {"vsdm", "application/vnd.ms-visio.drawing.macroenabled.12"},
    {"vssx", "application/vnd.ms-visio.stencil"},
    {"vssm", "application/vnd.ms-visio.stencil.macroenabled.12"},
    {"vstx", "application/vnd.ms-visio.template"},
    {"vstm", "application/vnd.ms-visio.template.macroenabled.12"},
    {"oxps", "application/oxps"},
    {"xps", "application/vnd.ms-xpsdocument"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"sfnt", "font/sfnt"},
    {"txt", "text/plain"},
    {"tsv", "text/tab-separated-values"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "application/xml"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"toml", "application/toml"},
    {"py", "text/x-python"},
}};

namespace {

// Table texts are plain ASCII, so the string writer cannot fail on them.
void append_string(std::string& out, std::string_view s) { (void)append_json_string(out, s); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string extensions_json_text() {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < FILE_EXTENSIONS.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_string(out, FILE_EXTENSIONS[i].extension);
    out.push_back(',');
    append_string(out, FILE_EXTENSIONS[i].mime);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::string formats_json_text() {
  std::vector<std::string_view> mimes;
  for (const auto& row : formats::CONFORMANCE_SCOPE) {
    if (std::find(row.versions.begin(), row.versions.end(), formats::kSpecVersion24) != row.versions.end())
      mimes.push_back(row.mime);
  }
  std::erase_if(mimes, [](std::string_view m) { return !formats::format_for_mime(m).has_value(); });
  std::stable_sort(mimes.begin(), mimes.end());
  mimes.erase(std::unique(mimes.begin(), mimes.end()), mimes.end());
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < mimes.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, mimes[i]);
  }
  out.push_back(']');
  return out;
}

std::optional<Encapsulation> parse_encapsulation(std::string_view text) {
  if (equal_ignoring_ascii_case(text, "fmp4")) return Encapsulation::Fmp4;
  if (equal_ignoring_ascii_case(text, "cmaf")) return Encapsulation::Cmaf;
  return std::nullopt;
}

std::optional<Method> parse_stream_method(std::string_view text) {
  if (equal_ignoring_ascii_case(text, "verifiable-segment-info")) return Method::VerifiableSegmentInfo;
  if (equal_ignoring_ascii_case(text, "per-segment")) return Method::PerSegment;
  return std::nullopt;
}

std::string unknown_encapsulation_message(std::string_view given) {
  return "invalid_argument: unknown encapsulation " + bounded_quote(given) + " (expected fMP4 or CMAF)";
}

std::string unknown_method_message(std::string_view given) {
  return "invalid_argument: unknown method " + bounded_quote(given) +
         " (expected verifiable-segment-info or per-segment)";
}

std::string internal_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return kAllocationFailure;
  } catch (const std::exception& e) {
    const char* what = e.what();
    if (what != nullptr && *what != '\0') return what;
    return kGenericInternalFailure;
  } catch (...) {
    return kGenericInternalFailure;
  }
}

}  // namespace quillmar::module
