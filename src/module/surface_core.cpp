/*
 * Turns the library's tables and rules into plain strings and small structs that a language
 * binding can hand on without knowing the library's own types. The table functions build compact
 * JSON by appending to a string, taking names and facts from the format registry and the status
 * catalogue. The others check text or bytes from a caller and answer with a value, an empty
 * optional or a message saying what was wrong. Constants are the only data kept at namespace
 * scope, so no call here prepares the way for another.
 */
#include "module/surface_core.hpp"
#include "common/bounded_text.hpp"

#include <new>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/base64.hpp"
#include "common/der.hpp"
#include "common/instance_label.hpp"
#include "common/json_input.hpp"
#include "common/json_writer.hpp"
#include "common/status_codes.hpp"
#include "formats/container.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf/uri.hpp"
#include "products/products.hpp"
#include "rubrics/rubrics.hpp"
#include "trust/trust_list.hpp"
#include "validate/verdict.hpp"

namespace quillmar::module {

namespace {

// Table texts are plain ASCII, so the string writer cannot fail on them.
void append_string(std::string& out, std::string_view s) { (void)append_json_string(out, s); }

// The containers that read a store out of text rather than out of a container of the type's own.
bool carries_store_as_text(std::string_view normalized) {
  // The match is exact, so the caller has to pass the normalized spelling. A type listed by both a
  // text container and another one still counts as text, since containers of other kinds are
  // skipped rather than ending the search.
  for (const auto* c : formats::containers()) {
    const bool text = c->kind == formats::AssetKind::TextUnstructured ||
                      c->kind == formats::AssetKind::TextStructured || c->kind == formats::AssetKind::TextHtml;
    if (!text) continue;
    for (const auto& m : c->mimes)
      if (m.mime == normalized) return true;
  }
  return false;
}

}  // namespace

std::string extensions_json_text() {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  const auto extensions = formats::file_extensions();
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    // The comma goes before each pair but the first, so an empty registry still gives a
    // well-formed empty array.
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
  // The order is the one supported_formats() returns; nothing is sorted or filtered here.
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
  // A type without a display name gets a JSON null, so a reader can tell it from a name that is an
  // empty string.
  if (facts.display.empty()) {
    out += "null";
  } else {
    append_string(out, facts.display);
  }
  out += ",\"text\":";
  // Asked with the normalized type rather than the text as given, because the lookup compares byte
  // for byte.
  out += carries_store_as_text(facts.normalized) ? "true" : "false";
  out.push_back('}');
  return out;
}

namespace {

constexpr std::string_view kNoCertificate = "no certificate in it, in PEM or DER";

// DER certificates laid end to end as PEM blocks; none when the bytes are not
// whole DER SEQUENCEs one after the other.
std::optional<std::string> der_as_pem(Bytes data) {
  // Each successful read moves the reader past one certificate, so the loop ends exactly at the
  // end of the data. One element that does not read discards the blocks already written: trailing
  // bytes make the whole input fail.
  ByteReader r(data);
  std::string pem;
  while (r.remaining() > 0) {
    der::Tlv item;
    if (!der::read_tagged(r, der::kTagSequence, item, der::kLenient)) return std::nullopt;
    const std::string b64 = base64::encode(item.whole);
    pem += "-----BEGIN CERTIFICATE-----\n";
    // PEM lines hold 64 characters, and append() stops at the end of the text. A text of 136
    // characters gives lines of 64, 64 and 8.
    for (std::size_t at = 0; at < b64.size(); at += 64) {
      pem.append(b64, at, 64);
      pem.push_back('\n');
    }
    pem += "-----END CERTIFICATE-----\n";
  }
  // Empty input never enters the loop; it must answer none rather than an empty text that looks
  // like a conversion.
  if (pem.empty()) return std::nullopt;
  return pem;
}

// Five PEM texts and a products list, with room for the rest (OCSP answers, DID documents, external data).
constexpr std::uint64_t kMaxOptionsFileBytes =
    5 * std::uint64_t{trust::kMaxPemTextBytes} + products::kMaxListBytes + 16 * 1024 * 1024;
// Dotted OIDs, one a line: far more than any signer's purposes.
constexpr std::uint64_t kMaxEkuFileBytes = 1024 * 1024;

// file_bounds() returns a view of this array, so it needs static storage.
constexpr FileBound kFileBounds[] = {
    {"trust", trust::kMaxPemTextBytes},
    {"products", products::kMaxListBytes},
    {"manifest_store", jumbf::kMaxManifestStoreBytes},
    {"rubric", rubrics::kMaxRubricFileBytes},
    {"options", kMaxOptionsFileBytes},
    {"allowed_ekus", kMaxEkuFileBytes},
};

}  // namespace

Result<std::string, std::string> trust_file_pem(Bytes data) {
  const std::string_view text = as_text(data);
  std::string pem;
  // The marker may stand anywhere, so text ahead of the first block does not stop a file from
  // being taken as PEM. DER is tried only when no marker is found.
  if (text.find("-----BEGIN") != std::string_view::npos) {
    pem.assign(text);
  } else if (auto converted = der_as_pem(data)) {
    pem = std::move(*converted);
  } else {
    return make_err(std::string(kNoCertificate));
  }
  // The parse is a check: its certificates are dropped and the text goes back to the caller.
  // Converted DER passes through it too, since der_as_pem() looks only at the outer SEQUENCE of
  // each element.
  auto read = trust::parse_pem_certificates(pem, trust::TrustRole::ClaimSigning);
  if (!read) {
    // The same words as for bytes that are neither form; other read errors keep their own
    // description.
    if (read.error().kind == trust::PemLoadError::Kind::NoCertificates) return make_err(std::string(kNoCertificate));
    return make_err(trust::fmt_pem_error(read.error()));
  }
  return pem;
}

std::span<const FileBound> file_bounds() { return kFileBounds; }

namespace {

std::string_view kind_word(StatusKind kind) {
  // There is no default case, which lets a compiler warn when an enumerator is added without a
  // word. The return after the switch covers a value outside the enumeration.
  switch (kind) {
    case StatusKind::Success: return "success";
    case StatusKind::Informational: return "informational";
    case StatusKind::Failure: return "failure";
    case StatusKind::InformationalOrFailure: return "profile-decided";
  }
  return "failure";
}

// Whether a code counts under a profile, as the verdict judges an entry of it:
// a code only pushed to the success or informational list never does.
bool counts_under(StatusCode code, EngineProfile profile) {
  if (!kind_allows(code.kind(), StatusList::Failure)) return false;
  // Only the code is filled in, so the answer is about the code itself and not about the details
  // of one report entry.
  const StatusEntry entry{std::string(code.text()), "", "", std::nullopt};
  // why_not_counted() gives a reason when the entry does not count, so having no reason means that
  // it does.
  return !validate::why_not_counted(StatusList::Failure, entry, profile);
}

}  // namespace

std::string status_catalogue_json_text() {
  // Both the profiles list and the keys of each counts object come from this table, which keeps
  // the names in the two places the same.
  constexpr std::pair<std::string_view, EngineProfile> kProfiles[] = {{"default", kDefaultProfile},
                                                                      {"strict", kStrictProfile}};
  std::string out;
  out.reserve(sc::kAll.size() * 128);
  out += R"({"profiles":[)";
  for (std::size_t i = 0; i < std::size(kProfiles); ++i) {
    if (i) out.push_back(',');
    append_string(out, kProfiles[i].first);
  }
  out += R"(],"not_counted":[)";
  for (std::size_t i = 0; i < kNotCountedWords.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, kNotCountedWords[i]);
  }
  // A raw literal ends at the parenthesis followed by a quote, so the bracket just before that
  // belongs to the JSON and opens the codes array.
  out += R"(],"codes":[)";
  for (std::size_t i = 0; i < sc::kAll.size(); ++i) {
    const StatusCode code = sc::kAll[i];
    if (i) out.push_back(',');
    out += R"({"code":)";
    append_string(out, code.text());
    out += R"(,"kind":)";
    append_string(out, kind_word(code.kind()));
    out += R"(,"counts":{)";
    for (std::size_t p = 0; p < std::size(kProfiles); ++p) {
      if (p) out.push_back(',');
      append_string(out, kProfiles[p].first);
      out += counts_under(code, kProfiles[p].second) ? ":true" : ":false";
    }
    out += R"(},"caveat":)";
    out += has_marks(code.marks(), VerdictMarks::Caveat) ? "true" : "false";
    out.push_back('}');
  }
  out += "]}";
  return out;
}

AssertionLabelParts assertion_label_parts(std::string_view label) {
  // The ingredient test comes first and decides if a label should satisfy both. The struct holds
  // views: the kind points at a literal, but whatever the base points at must outlive the result.
  const std::string_view kind = is_ingredient_label(label) ? "ingredient" : is_actions_label(label) ? "actions" : "";
  return {label_instance_base(label), kind};
}

std::optional<std::string> ingredient_manifest_label_of_json(std::string_view ingredient_json) {
  auto parsed = parse_json_document(ingredient_json, RepeatedMembers::LastWins);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  // The conversion to CBOR is needed because the label reader works on a CborValue. It runs under
  // a node budget, and a failed conversion gives no label.
  std::uint64_t budget = MAX_JSON_NODES;
  auto map = cbor::json_object_to_cbor_map(parsed.value(), budget);
  if (!map) return std::nullopt;
  const cbor::CborValue ingredient = cbor::CborValue::map(std::move(*map));
  const auto label = jumbf::ingredient_manifest_label(ingredient);
  // Returned as a string of its own, so the result does not depend on the local map.
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

std::string unknown_encapsulation_message(std::string_view given) {
  return "unknown encapsulation " + bounded_quote(given) + " (expected fMP4 or CMAF)";
}

std::string unknown_method_message(std::string_view given) {
  return "unknown method " + bounded_quote(given) +
         " (expected verifiable-segment-info or per-segment)";
}

std::string internal_failure_text(std::exception_ptr failure) {
  // Rethrowing is how the type behind an exception_ptr is found, so failure must not be null.
  // bad_alloc derives from std::exception and has to be caught before it to get its fixed text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return kAllocationFailure;
  } catch (const std::exception& e) {
    const char* what = e.what();
    // An exception with no text of its own falls back to the generic message, so the result is
    // never empty.
    if (what != nullptr && *what != '\0') return what;
    return kGenericInternalFailure;
  } catch (...) {
    return kGenericInternalFailure;
  }
}

FormulaAnswer evaluate_formula_text(std::string_view expression, std::string_view data_json,
                                    const std::string* globals_json) {
  FormulaAnswer answer;
  // Fills the two argument fields and returns a copy of the answer, leaving value_json empty and
  // error unset. The argument pointer is stored as it is, so it has to be a literal. For data_json
  // the message begins "data_json is not a JSON text".
  auto refuse = [&](const char* argument, std::string why) {
    answer.bad_argument = argument;
    answer.argument_message = std::string(argument) + " is not " + why;
    return answer;
  };
  auto data = parse_json_document(data_json, RepeatedMembers::LastWins);
  if (!data.ok()) return refuse("data_json", "a JSON text within the bounds of a document");
  std::optional<Json> globals;
  // A null pointer means that no globals were given; a text that is present must parse to an
  // object.
  if (globals_json != nullptr) {
    auto parsed = parse_json_document(*globals_json, RepeatedMembers::LastWins);
    if (!parsed.ok() || !parsed->is_object()) return refuse("globals_json", "the JSON text of an object");
    globals = std::move(*parsed);
  }
  formula::Environment env;
  // The environment points at the local value, which therefore has to live until evaluate()
  // returns.
  if (globals) env.globals = &*globals;
  auto value = formula::evaluate(expression, *data, env);
  if (!value.ok()) {
    answer.error = std::move(value).error();
    return answer;
  }
  auto text = json_to_compact(*value);
  if (!text.ok()) {
    // A result that cannot be written as JSON is reported as an evaluation error, so the caller
    // sees a failed formula and not a bad argument.
    answer.error = formula::Error{formula::ErrorKind::Evaluation, text.error().message};
    return answer;
  }
  answer.value_json = std::move(*text);
  return answer;
}

}  // namespace quillmar::module
