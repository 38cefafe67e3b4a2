#include "text-carriers/validator.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "cbor/utf8.hpp"

namespace quillmar::text_carriers {

namespace {

constexpr std::size_t kJumbfHeaderBytes = 8;
constexpr std::size_t kJumbfExtendedHeaderBytes = 16;
constexpr std::string_view kJumbfSuperboxType = "jumb";

// NFC copy of valid UTF-8; the original when the library refuses it. The
// library's own steps (each code point decomposed, each run of combining marks
// put in canonical order, then composed), but the order is made by a stable
// sort: the library swaps neighbours, which costs the square of a run's length,
// and one run can fill the text.
std::string normalise_nfc(std::string_view text) {
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  std::vector<utf8proc_int32_t> points;
  points.reserve(text.size() + 1);
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  for (utf8proc_ssize_t pos = 0; pos < size;) {
    utf8proc_int32_t c = -1;
    const utf8proc_ssize_t read = utf8proc_iterate(bytes + pos, size - pos, &c);
    if (read <= 0 || c < 0) return std::string(text);
    pos += read;
    const std::size_t at = points.size();
    utf8proc_ssize_t room = 4;
    for (;;) {
      points.resize(at + static_cast<std::size_t>(room));
      int bound = boundclass;
      const utf8proc_ssize_t n = utf8proc_decompose_char(c, points.data() + at, room, kOptions, &bound);
      if (n < 0) return std::string(text);
      if (n <= room) {
        points.resize(at + static_cast<std::size_t>(n));
        boundclass = bound;
        break;
      }
      room = n;
    }
  }
  auto combining_class = [](utf8proc_int32_t c) { return utf8proc_get_property(c)->combining_class; };
  for (std::size_t i = 0; i < points.size();) {
    if (combining_class(points[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < points.size() && combining_class(points[end]) != 0) ++end;
    std::stable_sort(points.begin() + static_cast<std::ptrdiff_t>(i), points.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](utf8proc_int32_t a, utf8proc_int32_t b) { return combining_class(a) < combining_class(b); });
    i = end;
  }
  const auto count = static_cast<utf8proc_ssize_t>(points.size());
  points.push_back(0);  // the UTF-8 it writes in place ends with a terminator
  const utf8proc_ssize_t written = utf8proc_reencode(points.data(), count, kOptions);
  if (written < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(points.data()), static_cast<std::size_t>(written));
}

std::uint64_t be(Bytes b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

std::string decimal_list(Bytes b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// Four box-type bytes as text, invalid sequences shown as U+FFFD.
std::string lossy_utf8(Bytes b) {
  std::string out;
  for (std::uint8_t c : b) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out += "\xEF\xBF\xBD";
  }
  if (cbor::utf8_valid(b)) out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '}';
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

void fail(WrapperValidation& v, std::uint64_t offset, std::string message, std::optional<std::string> details = {}) {
  v.valid = false;
  v.issues.push_back({offset, std::move(message), std::move(details), WrapperIssueCode::Corrupted});
}

// Only the outer box header: enough to tell a store from arbitrary bytes.
void check_jumbf_header(WrapperValidation& v, Bytes m) {
  if (m.empty()) return fail(v, 0, "JUMBF content is empty");
  if (m.size() < kJumbfHeaderBytes)
    return fail(v, 0, "JUMBF too short for box header: " + std::to_string(m.size()) + " bytes, minimum 8");
  std::uint64_t size = be(m, 0, 4);
  if (size == 1) {
    if (m.size() < kJumbfExtendedHeaderBytes)
      return fail(v, 0, "Extended box size declared but not enough bytes for 64-bit size field");
    size = be(m, 8, 8);
  } else if (size == 0) {
    size = m.size();
  } else if (size < kJumbfHeaderBytes) {
    return fail(v, 0, "Invalid box size: " + std::to_string(size) + " (minimum is 8)");
  }
  if (size > m.size())
    return fail(v, 0,
                "JUMBF truncated: declared size " + std::to_string(size) + ", actual " + std::to_string(m.size()));
  const Bytes type = m.subspan(4, 4);
  if (as_text(type) != kJumbfSuperboxType) {
    const std::string shown = lossy_utf8(type);
    fail(v, 4, "Expected JUMBF superbox type 'jumb', got '" + shown + "'", "box_type=" + debug_quoted(shown));
  }
}

}  // namespace

WrapperValidation validate_wrapper_bytes(Bytes bytes) {
  WrapperValidation v;
  if (bytes.size() < formats::kTextWrapperHeaderBytes) {
    fail(v, 0, "Wrapper too short: " + std::to_string(bytes.size()) + " bytes, minimum 13");
    return v;
  }
  if (as_text(bytes.first(8)) != formats::kTextWrapperMagic) {
    fail(v, 0, "Invalid magic: expected 'C2PATXT\\0', got " + decimal_list(bytes.first(8)));
    return v;
  }
  v.version = bytes[8];
  if (*v.version != formats::kTextWrapperVersion) {
    fail(v, 8, "Unsupported version: " + std::to_string(*v.version) + ", expected 1");
    return v;
  }
  const auto declared = static_cast<std::uint32_t>(be(bytes, 9, 4));
  const std::uint64_t available = bytes.size() - formats::kTextWrapperHeaderBytes;
  v.declared_length = declared;
  v.available_length = available;
  if (declared > available) {
    fail(v, 9,
         "Length mismatch: declares " + std::to_string(declared) + " bytes, only " + std::to_string(available) +
             " available (truncated)");
    return v;
  }
  const Bytes manifest = bytes.subspan(formats::kTextWrapperHeaderBytes, declared);
  v.manifest.emplace(manifest.begin(), manifest.end());
  check_jumbf_header(v, manifest);
  return v;
}

WrapperValidation validate_text_wrappers(std::string_view original) {
  const std::string text = normalise_nfc(original);
  struct Candidate {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Candidate> candidates;
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t s = text.find("\xEF\xBB\xBF", p);
    if (s == std::string::npos) break;
    auto run = formats::collect_selector_run(text, s + 3);
    p = run.end;
    if (run.bytes.size() >= formats::kTextWrapperHeaderBytes &&
        as_text(Bytes(run.bytes).first(8)) == formats::kTextWrapperMagic)
      candidates.push_back({s, std::move(run.bytes)});
  }
  WrapperValidation out;
  if (candidates.empty()) return out;
  if (candidates.size() >= 2) {
    out.valid = false;
    out.issues.push_back({candidates[1].offset,
                          "Found " + std::to_string(candidates.size()) +
                              " valid C2PA text wrappers (spec requires at most one)",
                          std::nullopt, WrapperIssueCode::MultipleWrappers});
  }
  for (const auto& c : candidates) {
    WrapperValidation one = validate_wrapper_bytes(c.bytes);
    if (one.valid) continue;
    out.valid = false;
    for (auto& issue : one.issues) out.issues.push_back(std::move(issue));
  }
  return out;
}

}  // namespace quillmar::text_carriers
