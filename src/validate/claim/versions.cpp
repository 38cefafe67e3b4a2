/*
 * Works out which spec versions a claim's structure satisfies and renders the outcome as JSON.
 * check_assertion_versions first settles the claim generation, since that selects the field
 * checks, then gathers reasons tied to ranges of version ranks and fills one evaluation per rank.
 * The rank doubles as the index into the evaluations and the version names, so a larger rank means
 * a later version. The verdict ends with the rank it was validated under, or kNoSpecVersion. For
 * output, compact text is written directly, and a JSON tree with the same members stands in when
 * the writer reports an error.
 */
#include "validate/claim/versions.hpp"

#include "common/instance_label.hpp"
#include "common/json_writer.hpp"
#include "formats/container.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/refs/refs.hpp"
#include "common/utf8.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Hands the pieces between separators to the callback and stops at the first one it refuses. Empty
// pieces are passed on too: "1..2" gives "1", "" and "2", and empty text gives one empty piece, so
// callers must reject empties themselves.
template <typename F>
bool split_all(std::string_view text, char sep, F&& each) {
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    std::string_view piece = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!each(piece)) return false;
    if (pos == std::string_view::npos) return true;
    // After a trailing separator start equals text.size(), where substr still yields an empty view
    // instead of throwing.
    start = pos + 1;
  }
}

// Checks dot-separated semver identifiers. With the zero rule on, "01" fails while "0" and "0a"
// pass, because the rule concerns purely numeric identifiers longer than one digit.
bool identifiers_ok(std::string_view text, bool numeric_leading_zero_rule) {
  return split_all(text, '.', [&](std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_leading_zero_rule && id.size() > 1 && all_ascii_digits(id) && id.front() == '0') return false;
    return true;
  });
}

// Accepts both shapes of claim_generator_info: an array, of which the first element counts, or a
// map on its own. The result points into the claim, so the claim must outlive it.
const CborValue* generator_info_entry(const CborValue& claim) {
  const CborValue* info = cbor_map_get(claim, "claim_generator_info");
  if (info == nullptr) return nullptr;
  if (const auto* arr = info->as_array()) {
    if (arr->empty()) return nullptr;
    info = &arr->front();
  }
  return cbor_is_nonempty_map(*info) ? info : nullptr;
}

// These predicates take null as "absent", so the result of a map lookup can be passed in without a
// check.
bool is_nonempty_text(const CborValue* v) { return v != nullptr && v->is_text() && !v->as_text()->empty(); }
bool is_text(const CborValue* v) { return v != nullptr && v->is_text(); }
bool is_nonempty_array(const CborValue* v) { return v != nullptr && v->is_array() && !v->as_array()->empty(); }

// The type needs at least one dot and no empty segment: "a.b" passes, "ab" and "a..b" do not. A
// version may be left out, but one that is present must be semver text.
bool data_type_entry_ok(const CborValue& entry) {
  if (!cbor_is_nonempty_map(entry)) return false;
  auto type = cbor_map_get_text(entry, "type");
  if (!type || type->find('.') == std::string_view::npos) return false;
  bool segments_ok = split_all(*type, '.', [](std::string_view seg) {
    if (seg.empty()) return false;
    for (char c : seg)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
        return false;
    return true;
  });
  if (!segments_ok) return false;
  if (const CborValue* version = cbor_map_get(entry, "version")) {
    if (!version->is_text() || !is_semver(*version->as_text())) return false;
  }
  return true;
}

// Reduces the URL to its host and tests the form of that name, without any lookup. The last dot
// needs at least two characters before it, so host "a.test" fails and "ab.test" passes. The ending
// must be two to six lower-case letters, which also turns away dotted IPv4 hosts.
bool external_icon_host_ok(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information ends at the last '@' of the authority and the port starts at the first ':'
  // after it, so both are cut before the host is judged.
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  host = host.substr(0, host.find(':'));
  auto dot = host.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  std::string_view tld = host.substr(dot + 1);
  if (tld.size() < 2 || tld.size() > 6) return false;
  for (char c : tld)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// A reason that applies to each version ranked below minimum.
struct Requirement {
  SpecVersion minimum;
  std::string message;
};

}  // namespace

std::string_view spec_version_text(SpecVersion v) { return v < kSpecVersionCount ? kSpecVersionNames[v] : ""; }

// The listed 1.x texts share rank 0, so the loop over the names starts at 1. Matching is exact
// after trimming: a patch number such as the last part of "2.1.0" must be removed by the caller.
SpecVersion spec_version_rank(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text == "1.0" || text == "1.1" || text == "1.2" || text == "1.3" || text == "1.4") return 0;
  for (SpecVersion v = 1; v < kSpecVersionCount; ++v)
    if (text == kSpecVersionNames[v]) return v;
  return kNoSpecVersion;
}

// The claim box label decides when it is one of the two known names. Otherwise the claim's keys
// decide in this order, so a map with both "created_assertions" and "claim_generator" counts as
// version 2. A claim that gives no hint is also taken as version 2.
bool claim_assertion_list_keys(const jumbf::Manifest& manifest, const CborValue& claim) {
  if (manifest.claim_label) {
    if (*manifest.claim_label == "c2pa.claim.v2") return true;
    if (*manifest.claim_label == "c2pa.claim") return false;
  }
  if (!cbor_is_nonempty_map(claim)) return true;
  if (cbor_map_get(claim, "created_assertions") != nullptr) return true;
  if (cbor_map_get(claim, "gathered_assertions") != nullptr) return true;
  if (cbor_map_get(claim, "assertions") != nullptr) return false;
  if (cbor_map_get(claim, "claim_generator") != nullptr) return false;
  return true;
}

// Takes the text apart from the right. For "1.2.3-rc.1+007" the build part is "007", the
// pre-release "rc.1" and the core "1.2.3". Leading zeros are accepted in the build part but not in
// the pre-release or the core.
bool is_semver(std::string_view text) {
  // The plus is looked for before the dash because build metadata may contain dashes: in
  // "1.0.0+a-b" the dash does not start a pre-release.
  auto plus = text.find('+');
  std::string_view main = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (build.find('+') != std::string_view::npos) return false;
    if (!identifiers_ok(build, false)) return false;
  }
  if (main.empty()) return false;
  auto dash = main.find('-');
  std::string_view core = main.substr(0, dash);
  if (dash != std::string_view::npos && !identifiers_ok(main.substr(dash + 1), true)) return false;
  int parts = 0;
  bool ok = split_all(core, '.', [&](std::string_view c) {
    ++parts;
    if (c.empty() || !all_ascii_digits(c)) return false;
    return !(c.size() > 1 && c.front() == '0');
  });
  // The split alone would accept "1.2", so the number of parts is tested as well.
  return ok && parts == 3;
}

// Splits at the first slash. A second slash, a space or a parameter after ';' fails because the
// subtype's character set has none of them.
bool is_media_type(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = text.substr(0, slash);
  std::string_view sub = text.substr(slash + 1);
  if (type.empty() || sub.empty()) return false;
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  for (char c : sub)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.' || c == '_'))
      return false;
  return true;
}

// A JUMBF reference and an external URL follow different rules: the external one must pass the
// host test and name a non-empty hash algorithm, while for the internal one "alg" may be absent.
// The remaining fields are optional, but a present one must be well formed; a size of 0, for
// example, is refused.
bool check_icon_reference(const CborValue& value) {
  if (!cbor_is_nonempty_map(value)) return false;
  const CborValue* url = cbor_map_get(value, "url");
  if (!is_nonempty_text(url)) return false;
  const auto* hash = cbor_map_get_bytes(value, "hash");
  if (hash == nullptr || hash->empty()) return false;
  const std::string& u = *url->as_text();
  if (!jumbf::is_jumbf_uri(u)) {
    if (!external_icon_host_ok(u)) return false;
    if (!is_nonempty_text(cbor_map_get(value, "alg"))) return false;
  }
  if (const CborValue* alg = cbor_map_get(value, "alg"); alg != nullptr && !alg->is_text()) return false;
  if (const CborValue* fmt = cbor_map_get(value, "dc:format")) {
    if (!fmt->is_text() || !is_media_type(*fmt->as_text())) return false;
  }
  if (const CborValue* size = cbor_map_get(value, "size")) {
    if (!size->is_integer() || *size->as_integer() <= 0) return false;
  }
  if (const CborValue* types = cbor_map_get(value, "data_types")) {
    if (!is_nonempty_array(types)) return false;
    for (const auto& e : *types->as_array())
      if (!data_type_entry_ok(e)) return false;
  }
  return true;
}

// Optional fields may be absent, but a present one of another type, CBOR null included, fails the
// entry. Whether specVersion is semver is not decided here; non_semver_spec_version answers that
// separately.
bool check_generator_info_entry(const CborValue& value) {
  if (!cbor_is_nonempty_map(value)) return false;
  if (!is_nonempty_text(cbor_map_get(value, "name"))) return false;
  for (auto key : {"version", "operating_system", "specVersion"}) {
    const CborValue* v = cbor_map_get(value, key);
    if (v != nullptr && !v->is_text()) return false;
  }
  if (const CborValue* icon = cbor_map_get(value, "icon"); icon != nullptr && !check_icon_reference(*icon))
    return false;
  return true;
}

// An empty result means either that no specVersion text was found or that it is proper semver, so
// it can't be used to tell whether a version was declared.
std::optional<std::string> non_semver_spec_version(const CborValue& claim) {
  const CborValue* entry = generator_info_entry(claim);
  if (entry == nullptr) return std::nullopt;
  auto sv = cbor_map_get_text(*entry, "specVersion");
  if (!sv || is_semver(*sv)) return std::nullopt;
  return std::string(*sv);
}

// Returns the names of fields that are absent or malformed, in the order checked. claim_generator
// and dc:format may be empty text, unlike instanceID and signature. The "claim_generator_info"
// name is matched literally by validate_claim_and_assertions, which may remove it again for legacy
// claims.
std::vector<std::string> check_claim_v1_fields(const CborValue& claim) {
  std::vector<std::string> missing;
  if (!is_nonempty_text(cbor_map_get(claim, "instanceID"))) missing.emplace_back("instanceID");
  if (!is_text(cbor_map_get(claim, "claim_generator"))) missing.emplace_back("claim_generator");
  if (!is_text(cbor_map_get(claim, "dc:format"))) missing.emplace_back("dc:format");
  if (!is_nonempty_array(cbor_map_get(claim, "assertions"))) missing.emplace_back("assertions");
  if (!is_nonempty_text(cbor_map_get(claim, "signature"))) missing.emplace_back("signature");
  const CborValue* info = cbor_map_get(claim, "claim_generator_info");
  bool info_ok = is_nonempty_array(info);
  // One bad entry spoils the field, and the field is still reported once.
  if (info_ok)
    for (const auto& e : *info->as_array())
      if (!check_generator_info_entry(e)) { info_ok = false; break; }
  if (!info_ok) missing.emplace_back("claim_generator_info");
  return missing;
}

// Here claim_generator_info is a single map, where version 1 expects an array of them.
// gathered_assertions is optional and therefore not looked at.
std::vector<std::string> check_claim_v2_fields(const CborValue& claim) {
  std::vector<std::string> missing;
  if (!is_nonempty_text(cbor_map_get(claim, "instanceID"))) missing.emplace_back("instanceID");
  const CborValue* info = cbor_map_get(claim, "claim_generator_info");
  if (info == nullptr || !check_generator_info_entry(*info)) missing.emplace_back("claim_generator_info");
  if (!is_nonempty_array(cbor_map_get(claim, "created_assertions"))) missing.emplace_back("created_assertions");
  if (!is_nonempty_text(cbor_map_get(claim, "signature"))) missing.emplace_back("signature");
  return missing;
}

VersionVerdict check_assertion_versions(const jumbf::Manifest& manifest, const CborValue& claim,
                                        const formats::AssetFormat& format) {
  VersionVerdict verdict;
  const bool v2 = claim_assertion_list_keys(manifest, claim);
  verdict.claim_generation = v2 ? 2 : 1;
  if (const CborValue* entry = generator_info_entry(claim)) {
    if (auto sv = cbor_map_get_text(*entry, "specVersion")) verdict.declared_spec_version = std::string(*sv);
  }

  // These go into the evaluation of each version, so a single missing field leaves no conformant
  // version and validated_under stays kNoSpecVersion.
  std::vector<std::string> missing_messages;
  for (const auto& name : v2 ? check_claim_v2_fields(claim) : check_claim_v1_fields(claim))
    missing_messages.push_back(std::string(v2 ? "claim missing required v2 field: " : "claim missing required v1 field: ") +
                               name);

  // The numbers are ranks. A version 2 claim with a c2pa.hash.multi-asset assertion gets a reason
  // at ranks 0, 1 and 2 and can conform from rank 3 on.
  static constexpr std::pair<std::string_view, SpecVersion> kMinimums[] = {{"c2pa.hash.multi-asset", 3},
                                                                           {"c2pa.hash.data.part", 3},
                                                                           {"c2pa.ingredient.v3", 2},
                                                                           {"c2pa.hash.collection.data", 2}};
  std::vector<Requirement> requirements;
  std::vector<std::string> deprecations;
  for (const auto& box : manifest.assertions) {
    for (const auto& [base, minimum] : kMinimums) {
      if (label_is_instance_of(box.label, base)) {
        requirements.push_back({minimum, "assertion '" + box.label + "' requires >= " +
                                             std::string(kSpecVersionNames[minimum])});
        break;
      }
    }
  }
  if (formats::container(format).text_embedding)
    requirements.push_back({5, "text embedding (A.7/A.8/A.9) requires >= 2.4"});
  // Deprecations are kept apart from the requirements because they inform without making a version
  // non-conformant.
  for (const auto& box : manifest.assertions) {
    const std::string& l = box.label;
    if (label_is_instance_of(l, "c2pa.ingredient") || label_is_instance_of(l, "c2pa.ingredient.v2"))
      deprecations.push_back("assertion '" + l + "' is deprecated as of 2.4");
  }

  for (SpecVersion v = 0; v < kSpecVersionCount; ++v) {
    VersionEvaluation& e = verdict.evaluations[v];
    e.version = v;
    // Together these two lines confine a version 1 claim to rank 0 and a version 2 claim to rank 1
    // and above. A version 1 claim holding c2pa.ingredient.v3, which needs rank 2, thus conforms
    // nowhere.
    if (v2 && v == 0) e.reasons.emplace_back("claim is v2 (c2pa.claim.v2); introduced in 2.0");
    if (!v2 && v >= 1) e.reasons.emplace_back("claim is v1 (c2pa.claim); 2.x manifests require claim v2");
    e.reasons.insert(e.reasons.end(), missing_messages.begin(), missing_messages.end());
    for (const auto& r : requirements)
      if (r.minimum > v) e.reasons.push_back(r.message);
    if (v >= 5) e.deprecations = deprecations;
    e.structure_conformant = e.reasons.empty();
  }

  // The declared version wins if its patch number is 0 and its own evaluation is conformant.
  // "1.3.0-rc.1" is cut to "1.3.0", becomes "1.3" and maps to rank 0. A declaration such as "1.3"
  // or "1.3.1" falls through to the search below.
  SpecVersion chosen = kNoSpecVersion;
  if (verdict.declared_spec_version) {
    std::string_view d = *verdict.declared_spec_version;
    d = d.substr(0, d.find_first_of("-+"));
    std::vector<std::string_view> pieces;
    split_all(d, '.', [&](std::string_view p) {
      pieces.push_back(p);
      // Stops at the fourth piece, which leaves a size of 4 and so fails the test for exactly
      // three.
      return pieces.size() <= 3;
    });
    if (pieces.size() == 3 && pieces[2] == "0") {
      std::string major_minor = std::string(pieces[0]) + "." + std::string(pieces[1]);
      SpecVersion r = spec_version_rank(major_minor);
      if (r < kSpecVersionCount && verdict.evaluations[r].structure_conformant) chosen = r;
    }
  }
  if (chosen == kNoSpecVersion) {
    // Takes the highest conformant rank. The signed counter lets the loop end by passing below
    // zero.
    for (int v = kSpecVersionCount - 1; v >= 0; --v)
      if (verdict.evaluations[v].structure_conformant) { chosen = static_cast<SpecVersion>(v); break; }
  }
  verdict.validated_under = chosen;
  return verdict;
}

// Member names and order must stay in step with write_evaluation, which writes the same object as
// text.
Json version_evaluation_json(const VersionEvaluation& e) {
  return DistinctMembers(4)
      .add("version", spec_version_text(e.version))
      .add("structure_conformant", e.structure_conformant)
      .add("reasons", e.reasons)
      .add("deprecations", e.deprecations)
      .take();
}

namespace {

// Takes validated_under separately so that a caller's replacement is shown instead of the value
// stored in the verdict.
Json version_verdict_tree(const VersionVerdict& verdict, SpecVersion validated_under) {
  Json evals = json_array_with_room(verdict.evaluations.size());
  for (const auto& e : verdict.evaluations) evals.get_ref<Json::array_t&>().push_back(version_evaluation_json(e));
  return DistinctMembers(4)
      .add("claim_generation", verdict.claim_generation)
      .add("declared_spec_version",
           verdict.declared_spec_version ? Json(*verdict.declared_spec_version) : Json(nullptr))
      .add("validated_under",
           validated_under < kSpecVersionCount ? Json(spec_version_text(validated_under)) : Json(nullptr))
      .add("evaluations", std::move(evals))
      .take();
}

Status<JsonWriteError> write_texts(JsonOut& out, const std::vector<std::string>& texts) {
  return append_json_array(out, texts, [](JsonOut& o, const std::string& text) { return append_json_string(o, text); });
}

// The literals carry the commas and quotes between members. An error returns at once and leaves a
// half-written object, which build_version_verdict discards.
Status<JsonWriteError> write_evaluation(JsonOut& out, const VersionEvaluation& e) {
  out.put(R"({"version":)");
  QM_TRY(append_json_string(out, spec_version_text(e.version)));
  out.put(e.structure_conformant ? R"(,"structure_conformant":true,"reasons":)"
                                 : R"(,"structure_conformant":false,"reasons":)");
  QM_TRY(write_texts(out, e.reasons));
  out.put(R"(,"deprecations":)");
  QM_TRY(write_texts(out, e.deprecations));
  out.put('}');
  return kOk;
}

// The compact text of version_verdict_tree.
Status<JsonWriteError> write_version_verdict(JsonOut& out, const VersionVerdict& verdict, SpecVersion validated_under) {
  // A member added here also has to be added to version_verdict_tree, or the output would depend
  // on which path produced it.
  out.put(R"({"claim_generation":)");
  append_json_integer(out, std::int64_t{verdict.claim_generation});
  out.put(R"(,"declared_spec_version":)");
  if (verdict.declared_spec_version)
    QM_TRY(append_json_string(out, *verdict.declared_spec_version));
  else
    out.put("null");
  out.put(R"(,"validated_under":)");
  if (validated_under < kSpecVersionCount)
    QM_TRY(append_json_string(out, spec_version_text(validated_under)));
  else
    out.put("null");
  out.put(R"(,"evaluations":)");
  QM_TRY(append_json_array(out, verdict.evaluations, write_evaluation));
  out.put('}');
  return kOk;
}

}  // namespace

Json build_version_verdict(const VersionVerdict& verdict) {
  return build_version_verdict(verdict, verdict.validated_under);
}

Json build_version_verdict(const VersionVerdict& verdict, SpecVersion validated_under) {
  // Room for six evaluations without reasons; most verdicts have few.
  constexpr std::size_t kTextRoom = 640;
  std::string text;
  text.reserve(kTextRoom);
  {
    // The writer refers to text, so the inner scope ends it before text is passed on.
    JsonOut out(text);
    // A text the writer refuses stays a tree, so the report fails to write as before.
    if (!write_version_verdict(out, verdict, validated_under).ok())
      return version_verdict_tree(verdict, validated_under);
  }
  return json_fragment(text);
}

}  // namespace quillmar::validate
