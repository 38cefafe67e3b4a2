#include "report/report.hpp"

#include <algorithm>
#include <cstring>

#include "bindings/binding_kinds.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/status_codes.hpp"
#include "trust/context.hpp"
#include "validate/verdict.hpp"

namespace quillmar::report {
namespace {

const Json* json_pointer_get(const Json& root, std::string_view a, std::string_view b) {
  if (!root.is_object()) return nullptr;
  auto it = root.find(a);
  if (it == root.end() || !it->is_object()) return nullptr;
  auto jt = it->find(b);
  if (jt == it->end()) return nullptr;
  return &*jt;
}

// Writes compact JSON into one growable buffer. The first writer failure is
// kept and everything after it is skipped.
constexpr std::size_t kReportTextRoom = 8192;

class Writer {
 public:
  // Room for a typical report, so the text is not regrown piece by piece.
  Writer() : sink_(reserved(out_)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void raw(std::string_view s) {
    if (!error_) sink_.put(s);
  }
  void str(std::string_view s) { keep(append_json_string(sink_, s)); }
  void opt_str(const std::optional<std::string>& s) {
    if (s) str(*s); else raw("null");
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void value(const Json& v) { keep(append_json_compact(sink_, v)); }
  void opt_value(const std::optional<Json>& v) {
    if (v) value(*v); else raw("null");
  }
  // Keys are literals here, with nothing to escape.
  void key(std::string_view k, bool first = false) {
    if (error_) return;
    char* p = sink_.room(k.size() + 4);
    std::size_t n = 0;
    if (!first) p[n++] = ',';
    p[n++] = '"';
    std::memcpy(p + n, k.data(), k.size());
    n += k.size();
    p[n++] = '"';
    p[n++] = ':';
    sink_.advance(n);
  }
  Result<std::string, ModuleError> take() {
    if (error_) return make_err(ModuleError{ModuleErrorKind::SerializationError, *error_});
    return sink_.take();
  }

 private:
  void keep(Status<JsonWriteError> s) {
    if (!error_ && !s.ok()) error_ = s.error().message;
  }
  static std::string& reserved(std::string& s) {
    s.reserve(kReportTextRoom);
    return s;
  }
  std::string out_;
  JsonOut sink_;
  std::optional<std::string> error_;
};

void write_entry(Writer& w, const StatusEntry& e) {
  w.raw("{");
  w.key("code", true);
  w.str(e.code);
  w.key("url");
  w.str(e.url);
  w.key("explanation");
  w.str(e.explanation);
  if (e.details) {
    w.key("details");
    w.value(*e.details);
  }
  w.raw("}");
}

void write_entries(Writer& w, const std::vector<StatusEntry>& list) {
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.raw(",");
    write_entry(w, list[i]);
  }
  w.raw("]");
}

void write_network(Writer& w, const online::NetworkReport& n) {
  w.raw("{");
  w.key("enabled", true);
  w.boolean(n.enabled);
  w.key("needed");
  w.raw("[");
  for (std::size_t i = 0; i < n.needed.size(); ++i) {
    if (i) w.raw(",");
    w.value(n.needed[i]);
  }
  w.raw("]");
  w.key("requests");
  w.raw("[");
  for (std::size_t i = 0; i < n.requests.size(); ++i) {
    const auto& r = n.requests[i];
    if (i) w.raw(",");
    w.raw("{");
    w.key("purpose", true);
    w.str(r.purpose);
    w.key("url");
    w.str(r.url);
    w.key("outcome");
    w.str(r.outcome);
    w.key("detail");
    w.str(r.detail);
    w.raw("}");
  }
  w.raw("]}");
}

void write_report(Writer& w, const VerificationReport& r) {
  w.raw("{");
  w.key("schema_version", true);
  w.str(r.schema_version);
  w.key("profile");
  w.str(r.profile);
  w.key("mime_type");
  w.str(r.mime_type);
  w.key("present");
  w.boolean(r.present);
  w.key("integrity");
  w.str(r.integrity);
  w.key("signature");
  w.str(r.signature);
  w.key("hard_binding");
  w.str(r.hard_binding);
  w.key("trust");
  w.raw("{");
  w.key("status", true);
  w.str(r.trust.status);
  w.key("basis");
  w.str(r.trust.basis);
  w.key("validation_time");
  w.str(r.trust.validation_time);
  w.key("revocation");
  w.raw("{");
  w.key("status", true);
  w.str(r.trust.revocation.status);
  w.key("source");
  w.str(r.trust.revocation.source);
  w.key("responder_signature");
  w.str(r.trust.revocation.responder_signature);
  w.raw("}");
  w.key("freshness");
  w.raw("{");
  w.key("status", true);
  w.str(r.trust.freshness.status);
  w.key("as_of");
  w.opt_str(r.trust.freshness.as_of);
  w.raw("}}");
  w.key("policy");
  w.opt_value(r.policy);
  w.key("managed_receipt");
  w.opt_value(r.managed_receipt);
  w.key("validation_state");
  w.str(r.validation_state);
  w.key("validation_results");
  w.raw("{");
  w.key("success", true);
  write_entries(w, r.validation_results.success);
  w.key("informational");
  write_entries(w, r.validation_results.informational);
  w.key("failure");
  write_entries(w, r.validation_results.failure);
  w.raw("}");
  w.key("manifest_report");
  w.value(r.manifest_report);
  w.key("content_credentials");
  w.opt_value(r.content_credentials);
  w.key("network");
  write_network(w, r.network);
  w.raw("}");
}

// The explanation for a remote manifest at `url` whose request did not fetch it, or none.
bool is_unfetched_remote_manifest(const online::NetworkRequestRecord& r) {
  return r.purpose == online::kPurposeRemoteManifest && r.outcome != online::kOutcomeFetched;
}

std::optional<std::string> unfetched_explanation(const online::NetworkReport& network, std::string_view url) {
  if (!network.enabled) return std::nullopt;
  for (const auto& r : network.requests) {
    if (!is_unfetched_remote_manifest(r) || r.url != url) continue;
    const std::string verb = r.outcome == online::kOutcomeFailed ? "failed" : "was " + r.outcome;
    return std::string(validate::kRemoteManifestDeclared) + "; fetching it online " + verb + ": " + r.detail;
  }
  return std::nullopt;
}

bool is_unfetched_remote_entry(std::string_view code, std::string_view explanation) {
  return code == sc::kManifestInaccessible.text() && explanation == validate::kRemoteManifestNotFetched;
}

// The manifest report repeats the status entries as JSON objects. `written`
// is the unfetched explanation as the writer writes it.
void explain_in_json(Json& node, const online::NetworkReport& network, std::string_view written) {
  if (auto text = json_fragment_text(node)) {
    // Only a text that holds the explanation can hold the entry; one that does
    // becomes the tree it was written from (the same text when written).
    if (text->find(written) == std::string_view::npos) return;
    auto tree = parse_json(*text);
    if (!tree) return;
    node = std::move(tree.value());
  }
  if (node.is_array()) {
    for (auto& item : node) explain_in_json(item, network, written);
    return;
  }
  if (!node.is_object()) return;
  const auto code = node.find("code");
  const auto explanation = node.find("explanation");
  const auto url = node.find("url");
  if (code != node.end() && explanation != node.end() && url != node.end() && code->is_string() &&
      explanation->is_string() && url->is_string() &&
      is_unfetched_remote_entry(code->get_ref<const std::string&>(), explanation->get_ref<const std::string&>())) {
    if (auto text = unfetched_explanation(network, url->get_ref<const std::string&>())) *explanation = *text;
    return;
  }
  for (auto& [key, value] : node.items()) explain_in_json(value, network, written);
}

// Whether any request left a remote manifest unfetched: only then can an entry change.
bool has_unfetched_remote(const online::NetworkReport& network) {
  return network.enabled && std::any_of(network.requests.begin(), network.requests.end(), is_unfetched_remote_manifest);
}

void explain_with(VerificationReport& report, const online::NetworkReport& network) {
  // Spares the walk of the whole manifest report on every call without one.
  if (!has_unfetched_remote(network)) return;
  for (auto& entry : report.validation_results.failure) {
    if (!is_unfetched_remote_entry(entry.code, entry.explanation)) continue;
    if (auto text = unfetched_explanation(network, entry.url)) entry.explanation = std::move(*text);
  }
  std::string written;
  if (!append_json_string(written, validate::kRemoteManifestNotFetched).ok()) written.clear();
  explain_in_json(report.manifest_report, network, written);
  if (report.content_credentials) explain_in_json(*report.content_credentials, network, written);
}

}  // namespace

bool has_online_ocsp_source(const std::vector<StatusEntry>& success, const std::vector<StatusEntry>& failure) {
  for (const auto* list : {&success, &failure}) {
    for (const auto& e : *list) {
      if (e.code != sc::kSigningCredentialOcspNotRevoked && e.code != sc::kSigningCredentialOcspRevoked) continue;
      if (!e.details || !e.details->is_object()) continue;
      auto it = e.details->find("source");
      if (it != e.details->end() && it->is_string() && it->get_ref<const std::string&>() == "online_ocsp")
        return true;
    }
  }
  return false;
}

VerificationReport build_report_with(validate::ManifestValidationResult result, std::string mime,
                                     std::string_view trust_material_label, std::string_view validation_time) {
  VerificationReport r;
  const StatusLists& lists = result.status;

  const Json* present = json_pointer_get(result.manifest_report, "provenance_verdict", "present");
  r.present = present && present->is_boolean() && present->get<bool>();
  const Json* integrity = json_pointer_get(result.manifest_report, "provenance_verdict", "integrity");
  if (integrity && integrity->is_string())
    r.integrity = integrity->get<std::string>();
  else
    r.integrity = r.present ? "invalid" : "absent";

  const bool trusted = has_code(lists.success, sc::kSigningCredentialTrusted);
  const bool untrusted = has_code(lists.failure, sc::kSigningCredentialUntrusted) ||
                         has_code(lists.failure, sc::kSigningCredentialInvalid);
  const bool revoked = has_code(lists.failure, sc::kSigningCredentialOcspRevoked);
  const bool not_revoked = has_code(lists.success, sc::kSigningCredentialOcspNotRevoked);
  const bool has_basis = trust_material_label != trust::kTrustMaterialNone;

  if (trusted && !revoked)
    r.trust.status = "valid_for_supplied_material";
  else if ((untrusted || revoked) && has_basis && r.present)
    r.trust.status = "not_valid_for_supplied_material";
  else
    r.trust.status = "not_evaluated";
  r.trust.basis = std::string(trust_material_label);
  r.trust.validation_time = std::string(validation_time);

  auto& rev = r.trust.revocation;
  rev.status = revoked ? "revoked" : not_revoked ? "not_revoked" : "not_checked";
  if (rev.status == "not_checked") {
    rev.source = "none";
    rev.responder_signature = "not_applicable";
  } else {
    rev.source = has_online_ocsp_source(lists.success, lists.failure) ? "online_ocsp" : "embedded_ocsp";
    rev.responder_signature = "valid";
  }

  if (has_code(lists.success, sc::kClaimSignatureValidated))
    r.signature = "valid";
  else if (has_code(lists.failure, sc::kClaimSignatureMismatch))
    r.signature = "invalid";
  else if (has_code(lists.failure, sc::kClaimSignatureMissing))
    r.signature = "missing";
  else
    r.signature = "unknown";

  r.hard_binding = "unknown";
  if (has_code(lists.failure, sc::kLivevideoSegmentInvalid)) {
    r.hard_binding = "mismatch";
  } else {
    bool decided = false;
    for (const auto& kind : bindings::kBindingKinds)
      if (has_code(lists.success, kind.match)) {
        r.hard_binding = "match";
        decided = true;
        break;
      }
    if (!decided)
      for (const auto& kind : bindings::kBindingKinds)
        if (has_code(lists.failure, kind.mismatch) ||
            (kind.malformed_is_mismatch && has_code(lists.failure, kind.malformed))) {
          r.hard_binding = "mismatch";
          decided = true;
          break;
        }
    if (!decided && has_code(lists.failure, sc::kClaimHardBindingsMissing)) r.hard_binding = "missing";
  }

  r.validation_state = std::string(validate::validation_state_text(result.validation_state));
  r.mime_type = std::move(mime);
  r.validation_results = std::move(result.status);
  r.manifest_report = std::move(result.manifest_report);
  r.content_credentials = std::move(result.content_credentials);
  return r;
}

VerificationReport build_report(validate::ManifestValidationResult result, std::string mime,
                                const trust::VerificationContext& ctx) {
  return build_report_with(std::move(result), std::move(mime), ctx.trust_material, ctx.validation_time_text);
}

Result<std::string, ModuleError> report_to_json(const VerificationReport& report) {
  Writer w;
  write_report(w, report);
  return w.take();
}

Result<std::string, ModuleError> serialize_stream_report(const StreamReport& report) {
  {
    Writer w;
    w.raw("{");
    w.key("schema_version", true);
    w.str(report.schema_version);
    w.key("encapsulation");
    w.str(streams::encapsulation_display(report.encapsulation));
    w.key("method");
    w.str(streams::stream_method_display(report.method));
    w.key("integrity");
    w.str(report.integrity);
    w.key("stream");
    if (report.stream) write_report(w, *report.stream); else w.raw("null");
    w.key("segments");
    w.raw("[");
    for (std::size_t i = 0; i < report.segments.size(); ++i) {
      const auto& s = report.segments[i];
      if (i) w.raw(",");
      w.raw("{");
      w.key("sequence_number", true);
      w.raw(std::to_string(s.sequence_number));
      w.key("manifest_label");
      w.str(s.manifest_label);
      w.key("previous_manifest_label");
      w.opt_str(s.previous_manifest_label);
      w.key("report");
      write_report(w, s.report);
      w.raw("}");
    }
    w.raw("]");
    w.key("chain_valid");
    if (report.chain_valid) w.boolean(*report.chain_valid); else w.raw("null");
    w.key("chain_failures");
    w.raw("[");
    for (std::size_t i = 0; i < report.chain_failures.size(); ++i) {
      if (i) w.raw(",");
      w.str(report.chain_failures[i]);
    }
    w.raw("]");
    w.key("network");
    write_network(w, report.network);
    w.raw("}");
    return w.take();
  }
}

void explain_unfetched_remote_manifest(VerificationReport& report) { explain_with(report, report.network); }

void explain_unfetched_remote_manifest(StreamReport& report) {
  if (report.stream) explain_with(*report.stream, report.network);
  for (auto& segment : report.segments) explain_with(segment.report, report.network);
}

}  // namespace quillmar::report
