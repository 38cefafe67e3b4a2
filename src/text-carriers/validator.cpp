/*
 * Finds C2PA text wrappers, carried in text as runs of selector characters, and checks each down
 * to the box header of its manifest. validate_text_wrappers normalises the text and gathers
 * candidates, then validate_wrapper_bytes checks magic, version and length in byte order and hands
 * the manifest to check_jumbf_header. Faults go through fail, which clears valid and appends an
 * issue. Offsets have three bases: the normalised text for MultipleWrappers, the decoded wrapper
 * for header faults, and the manifest for box faults.
 */
#include "text-carriers/validator.hpp"

#include "cbor/utf8.hpp"
#include "common/box_header.hpp"
#include "formats/util.hpp"

namespace quillmar::text_carriers {

namespace {

constexpr std::string_view kJumbfSuperboxType = "jumb";

// Bytes 67 and 50 become "[67, 50]"; an empty input gives "[]".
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
  // The loop puts one mark for each byte from 0x80 up. If the bytes as a whole are valid UTF-8,
  // they replace that text, so 61 62 C3 A9 shows as "abé" and not with two marks.
  if (cbor::utf8_valid(b)) out.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the c < 0x20 test; the
    // cast prevents that.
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
  ByteReader r(m);
  auto read = read_box_header(r);
  IsoBoxHeader h;
  if (read) {
    h = read.value();
  } else {
    const BoxHeaderError& e = read.error();
    // The error carries a header too; the TooSmall case and the type check below read it.
    h = e.header;
    switch (e.fault) {
      case BoxHeaderFault::Truncated:
        return fail(v, 0, "JUMBF too short for box header: " + std::to_string(m.size()) + " bytes, minimum 8");
      case BoxHeaderFault::NoLargeSize:
        return fail(v, 0, "Extended box size declared but not enough bytes for 64-bit size field");
      case BoxHeaderFault::TooSmall:
        // Only the 32-bit size is held to the header; a largesize only to the bytes.
        if (!h.large) return fail(v, 0, "Invalid box size: " + std::to_string(h.size) + " (minimum is 8)");
        // A box with a 64-bit size leaves the switch and still has its type checked.
        break;
      case BoxHeaderFault::Overrun:
        return fail(v, 0,
                    "JUMBF truncated: declared size " + std::to_string(h.size) + ", actual " + std::to_string(m.size()));
    }
  }
  // The type follows the 32-bit size in bytes 0 to 3, hence offset 4 in the issue.
  if (!h.is(kJumbfSuperboxType)) {
    const std::string shown = lossy_utf8(h.type);
    fail(v, 4, "Expected JUMBF superbox type 'jumb', got '" + shown + "'", "box_type=" + debug_quoted(shown));
  }
}

}  // namespace

WrapperValidation validate_wrapper_bytes(Bytes bytes) {
  WrapperValidation v;
  // The header is 8 bytes of magic, 1 of version and 4 of length, 13 in all. This test must come
  // first, since the reads below take those bytes without checking again.
  if (bytes.size() < formats::kTextWrapperHeaderBytes) {
    fail(v, 0, "Wrapper too short: " + std::to_string(bytes.size()) + " bytes, minimum 13");
    return v;
  }
  if (as_text(bytes.first(8)) != formats::kTextWrapperMagic) {
    fail(v, 0, "Invalid magic: expected 'C2PATXT\\0', got " + decimal_list(bytes.first(8)));
    return v;
  }
  // Stored before the comparison, so the result names the version even when it is refused.
  v.version = bytes[8];
  if (*v.version != formats::kTextWrapperVersion) {
    fail(v, 8, "Unsupported version: " + std::to_string(*v.version) + ", expected 1");
    return v;
  }
  const std::uint32_t declared = u32be_at(bytes, 9);
  const std::uint64_t available = bytes.size() - formats::kTextWrapperHeaderBytes;
  v.declared_length = declared;
  v.available_length = available;
  // With 50 bytes, 37 follow the header, so a declared 40 is refused. Bytes beyond the declared
  // length are no fault; the subspan below leaves them out.
  if (declared > available) {
    fail(v, 9,
         "Length mismatch: declares " + std::to_string(declared) + " bytes, only " + std::to_string(available) +
             " available (truncated)");
    return v;
  }
  const Bytes manifest = bytes.subspan(formats::kTextWrapperHeaderBytes, declared);
  // Set before the box check, so a manifest with a bad box header is still returned.
  v.manifest.emplace(manifest.begin(), manifest.end());
  check_jumbf_header(v, manifest);
  return v;
}

WrapperValidation validate_text_wrappers(std::string_view original) {
  // Text that cannot be normalised is searched as it stands.
  const std::string text = formats::nfc(original).value_or(std::string(original));
  struct Candidate {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Candidate> candidates;
  for (std::size_t p = 0; p < text.size();) {
    // EF BB BF is U+FEFF, which opens a candidate; the selectors are collected from the byte after
    // it.
    const std::size_t s = text.find("\xEF\xBB\xBF", p);
    if (s == std::string::npos) break;
    auto run = formats::collect_selector_run(text, s + 3);
    p = run.end;
    // The length test guards first(8) and drops short runs. Since the magic is matched here too,
    // validate_wrapper_bytes can fail a candidate only from the version onward.
    if (run.bytes.size() >= formats::kTextWrapperHeaderBytes &&
        as_text(Bytes(run.bytes).first(8)) == formats::kTextWrapperMagic)
      candidates.push_back({s, std::move(run.bytes)});
  }
  WrapperValidation out;
  if (candidates.empty()) return out;
  // Pushed before the candidates' own issues, an order text_check_carrier relies on. The offset is
  // that of the second candidate, the first one too many.
  if (candidates.size() >= 2) {
    out.valid = false;
    out.issues.push_back({candidates[1].offset,
                          "Found " + std::to_string(candidates.size()) +
                              " valid C2PA text wrappers (spec requires at most one)",
                          std::nullopt, WrapperIssueCode::MultipleWrappers});
  }
  // Only validity and issues are merged; version, lengths and manifest of the single results do
  // not reach the caller.
  for (const auto& c : candidates) {
    WrapperValidation one = validate_wrapper_bytes(c.bytes);
    if (one.valid) continue;
    out.valid = false;
    for (auto& issue : one.issues) out.issues.push_back(std::move(issue));
  }
  return out;
}

}  // namespace quillmar::text_carriers
