#include "module/surface_core.hpp"
#include "common/bounded_text.hpp"

#include <new>
#include <vector>

#include "common/json_writer.hpp"

#include "formats/container.hpp"

namespace quillmar::module {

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
  const auto extensions = formats::file_extensions();
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_string(out, extensions[i].extension);
    out.push_back(',');
    append_string(out, extensions[i].mime);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::string formats_json_text() {
  const std::vector<std::string_view> mimes = formats::supported_formats();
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

std::string mime_json_text(std::string_view mime) {
  const formats::MimeFacts facts = formats::mime_facts(mime);
  std::string out = "{\"mime\":";
  (void)append_json_string(out, facts.normalized);
  out += ",\"family\":";
  (void)append_json_string(out, facts.family);
  out += ",\"name\":";
  if (facts.display.empty()) {
    out += "null";
  } else {
    append_string(out, facts.display);
  }
  out.push_back('}');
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
  return "unknown encapsulation " + bounded_quote(given) + " (expected fMP4 or CMAF)";
}

std::string unknown_method_message(std::string_view given) {
  return "unknown method " + bounded_quote(given) +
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
