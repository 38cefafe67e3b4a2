/*
 * Builds the verification report from a manifest's validation result and writes reports as compact
 * JSON. Building reads status codes from the result's lists and derives from them the trust,
 * revocation, signature and hard binding words, then moves the lists and the manifest descriptions
 * into the report. Writing goes member by member through one Writer, which holds the text and the
 * first error, so a caller checks for failure once, when it takes the text. A stream report nests
 * whole verification reports through the same Writer. Because building consumes its input,
 * whatever reads the result has to come before the moves at its end.
 */
#include "report/report.hpp"

#include <algorithm>
#include <cstring>

#include "bindings/binding_kinds.hpp"
#include "common/json_writer.hpp"
#include "common/no_destructor.hpp"
#include "common/status_codes.hpp"
#include "documents/status_json.hpp"
#include "trust/context.hpp"
#include "validate/manifest_result.hpp"
#include "validate/verdict.hpp"

namespace quillmar::report {
namespace {

// Writes compact JSON into one growable buffer. The first writer failure is
// kept and everything after it is skipped.
constexpr std::size_t kReportTextRoom = 8192;

class Writer {
 public:
  // Room for a typical report, so the text is not regrown piece by piece.
  Writer() : Writer(kReportTextRoom) {}
  // The room is reserved while sink_ is being initialised, so the buffer has its capacity before
  // the sink is built over it.
  explicit Writer(std::size_t room) : sink_(reserved(out_, room)) {}
  // sink_ is built over this object's own out_, so a member by member copy would not give an
  // independent writer.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Puts the text in unescaped, so it suits only punctuation, numbers and literals; text from a
  // report goes through str().
  void raw(std::string_view s) {
    if (!error_) sink_.put(s);
  }
  void str(std::string_view s) { keep(append_json_string(sink_, s)); }
  void opt_str(const std::optional<std::string>& s) {
    if (s) str(*s); else raw("null");
  }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void entry(const StatusEntry& e, const documents::EntryJudgement& judged) {
    if (!error_) keep(documents::write_status_entry(sink_, e, judged));
  }
  void value(const Json& v) { keep(append_json_compact(sink_, v)); }
  void opt_value(const std::optional<Json>& v) {
    if (v) value(*v); else raw("null");
  }
  // Keys are literals here, with nothing to escape.
  void key(std::string_view k, bool first = false) {
    if (error_) return;
    // The 4 extra bytes are the comma, two quotes and the colon. With k = "ok" as a first key, 6
    // bytes are asked for and 5 are written, so advance() gets the count in n and not the size of
    // the room.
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
  // A failure anywhere in the document makes the whole text an error; partial JSON is not handed
  // out.
  Result<std::string, ModuleError> take() {
    if (error_) return make_err(ModuleError{ModuleErrorKind::SerializationError, *error_});
    return sink_.take();
  }

 private:
  // Later failures do not overwrite the first, so the message that take() returns names the
  // original cause.
  void keep(Status<JsonWriteError> s) {
    if (!error_ && !s.ok()) error_ = s.error().message;
  }
  static std::string& reserved(std::string& s, std::size_t room) {
    s.reserve(room);
    return s;
  }
  // Must stay declared before sink_: members are initialised in declaration order, and sink_ is
  // constructed from this string.
  std::string out_;
  JsonOut sink_;
  std::optional<std::string> error_;
};

void write_entry(Writer& w, const StatusEntry& e, std::optional<NotCounted> not_counted) {
  w.entry(e, documents::EntryJudgement{not_counted});
}

// Each entry is judged by the list it stands in as well as by the profile, so `kind` has to match
// the list passed; a wrong kind would ask the question for another list.
void write_entries(Writer& w, const std::vector<StatusEntry>& list, StatusList kind, EngineProfile profile) {
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.raw(",");
    write_entry(w, list[i], validate::why_not_counted(kind, list[i], profile));
  }
  w.raw("]");
}

void write_verdict(Writer& w, const validate::Verdict& v) {
  w.raw("{");
  w.key("ok", true);
  w.boolean(v.ok);
  w.key("reasons");
  w.raw("[");
  for (std::size_t i = 0; i < v.reasons.size(); ++i) {
    if (i) w.raw(",");
    w.raw("{");
    w.key("code", true);
    w.str(v.reasons[i].code);
    w.key("url");
    w.str(v.reasons[i].url);
    w.key("words");
    w.str(v.reasons[i].words);
    w.raw("}");
  }
  w.raw("]}");
}

// The needed items are Json values already and are written as they are, while the requests are
// records spelled out field by field.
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

// The first key of every object passes `true` to leave out the comma, so a member placed ahead of
// it must take over that flag. Absent optional values are written as null to keep their keys
// present, with trusted_by as the exception.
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
  w.raw("}");
  // Left out entirely when absent, unlike as_of just above, which becomes null.
  if (r.trust.trusted_by) {
    w.key("trusted_by");
    w.str(*r.trust.trusted_by);
  }
  w.raw("}");
  w.key("policy");
  w.opt_value(r.policy);
  w.key("managed_receipt");
  w.opt_value(r.managed_receipt);
  w.key("validation_state");
  w.str(r.validation_state);
  w.key("verdict");
  write_verdict(w, r.verdict);
  w.key("validation_results");
  w.raw("{");
  w.key("success", true);
  // The profile is the one the result was validated under, carried in the report for this purpose;
  // it is not written as engine_profile.
  write_entries(w, r.validation_results.success, StatusList::Success, r.engine_profile);
  w.key("informational");
  write_entries(w, r.validation_results.informational, StatusList::Informational, r.engine_profile);
  w.key("failure");
  write_entries(w, r.validation_results.failure, StatusList::Failure, r.engine_profile);
  w.raw("}");
  w.key("manifest_report");
  w.value(r.manifest_report);
  w.key("content_credentials");
  w.opt_value(r.content_credentials);
  w.key("signals");
  w.opt_value(r.assessment.signals);
  w.key("rubrics");
  w.opt_value(r.assessment.rubrics);
  w.key("conforming_product");
  w.opt_value(r.assessment.conforming_product);
  w.key("conforming_products_list");
  w.opt_value(r.assessment.conforming_products_list);
  w.key("network");
  write_network(w, r.network);
  w.raw("}");
}

bool is_unfetched_remote_manifest(const online::NetworkRequestRecord& r) {
  return r.purpose == online::kPurposeRemoteManifest && r.outcome != online::kOutcomeFetched;
}

// The explanation for a remote manifest at `url` whose request did not fetch it, or none.
std::optional<std::string> unfetched_explanation(const online::NetworkReport& network, std::string_view url) {
  if (!network.enabled) return std::nullopt;
  for (const auto& r : network.requests) {
    // The first unfetched request with exactly this URL supplies the explanation; later ones for
    // the same URL are not looked at.
    if (!is_unfetched_remote_manifest(r) || r.url != url) continue;
    // The outcome is worked into the sentence: the failed outcome gives "failed", and any other
    // outcome X gives "was X".
    const std::string verb = r.outcome == online::kOutcomeFailed ? "failed" : "was " + r.outcome;
    return std::string(validate::kRemoteManifestDeclared) + "; fetching it online " + verb + ": " + r.detail;
  }
  return std::nullopt;
}

// Once online use was on, a remote manifest that was not fetched is explained
// by what its request met rather than as one this verifier does not fetch.
void explain_unfetched_remote_manifests(std::vector<StatusEntry>& failures, const online::NetworkReport& network) {
  for (auto& entry : failures) {
    // Both the code and the exact standard explanation must match, so an entry that already
    // carries a more specific text keeps it. Only the explanation changes; the code stays, and
    // with it everything decided by code.
    if (entry.code != sc::kManifestInaccessible || entry.explanation != validate::kRemoteManifestNotFetched) continue;
    if (auto text = unfetched_explanation(network, entry.url)) entry.explanation = std::move(*text);
  }
}

// One shared empty report, never destroyed, so the returned reference stays usable even during
// process shutdown.
const online::NetworkReport& no_network() {
  static const NoDestructor<online::NetworkReport> none;
  return *none;
}

}  // namespace

// Looks in both lists because a not-revoked answer is a success entry and a revoked one is a
// failure entry. One entry whose details name the online source is enough.
bool has_online_ocsp_source(const std::vector<StatusEntry>& success, const std::vector<StatusEntry>& failure) {
  for (const auto* list : {&success, &failure}) {
    for (const auto& e : *list) {
      if (e.code != sc::kSigningCredentialOcspNotRevoked && e.code != sc::kSigningCredentialOcspRevoked) continue;
      if (!e.details || !e.details->is_object()) continue;
      auto it = e.details->find("source");
      // The type is tested before get_ref, which requires the value to hold a string.
      if (it != e.details->end() && it->is_string() && it->get_ref<const std::string&>() == "online_ocsp")
        return true;
    }
  }
  return false;
}

// Copies the label into a string of its own, so the report context does not depend on the storage
// behind the view.
ReportContext report_context(const trust::VerificationContext& ctx) {
  return {std::string(ctx.trust_material), ctx.validation_time_text};
}

VerificationReport build_report(validate::ManifestValidationResult result, std::string mime, const ReportContext& ctx,
                                const online::NetworkReport& network) {
  // Runs before anything else reads the failures, so the verdict, the manifest report and the
  // top-level list all see the same rewritten explanation.
  explain_unfetched_remote_manifests(result.status.failure, network);
  VerificationReport r;
  // A reference into `result`, not a copy: it is good only until the status lists are moved into
  // the report at the end.
  const StatusLists& lists = result.status;
  const validate::ProvenanceVerdict verdict = validate::judge_provenance(
      lists, result.report.present, result.profile, result.report.ingredient_failure);
  r.present = verdict.present;
  r.integrity = std::string(verdict.integrity());

  const std::string_view trust_material_label = ctx.trust_material;
  const bool trusted = has_code(lists.success, sc::kSigningCredentialTrusted);
  const bool untrusted = has_code(lists.failure, sc::kSigningCredentialUntrusted) ||
                         has_code(lists.failure, sc::kSigningCredentialInvalid);
  const bool revoked = has_code(lists.failure, sc::kSigningCredentialOcspRevoked);
  const bool not_revoked = has_code(lists.success, sc::kSigningCredentialOcspNotRevoked);
  const bool has_basis = trust_material_label != trust::kTrustMaterialNone;

  // Revocation outranks trust. With both the trusted and the revoked code present, a trust basis
  // and a present manifest, the status is "not_valid_for_supplied_material". Without a basis, an
  // untrusted signer is "not_evaluated", since there was no material to hold it against.
  if (trusted && !revoked) {
    r.trust.status = "valid_for_supplied_material";
    if (!result.trust_source.empty()) r.trust.trusted_by = std::string(result.trust_source);
  }
  else if ((untrusted || revoked) && has_basis && r.present)
    r.trust.status = "not_valid_for_supplied_material";
  else
    r.trust.status = "not_evaluated";
  r.trust.basis = std::string(trust_material_label);
  r.trust.validation_time = ctx.validation_time;

  auto& rev = r.trust.revocation;
  // Revoked is tested first, so it wins if the lists carry both answers.
  rev.status = revoked ? "revoked" : not_revoked ? "not_revoked" : "not_checked";
  if (rev.status == "not_checked") {
    rev.source = "none";
    rev.responder_signature = "not_applicable";
  } else {
    // Embedded is the fallback: it is reported whenever there is an answer and no entry names the
    // online source.
    rev.source = has_online_ocsp_source(lists.success, lists.failure) ? "online_ocsp" : "embedded_ocsp";
    rev.responder_signature = "valid";
  }

  // The order settles conflicts: a validated signature wins over a mismatch, and a mismatch over a
  // missing one. With none of the codes the value is "unknown", not "invalid".
  if (has_code(lists.success, sc::kClaimSignatureValidated))
    r.signature = "valid";
  else if (has_code(lists.failure, sc::kClaimSignatureMismatch))
    r.signature = "invalid";
  else if (has_code(lists.failure, sc::kClaimSignatureMissing))
    r.signature = "missing";
  else
    r.signature = "unknown";

  r.hard_binding = "unknown";
  // An invalid live video segment decides the matter at once, even where some binding kind also
  // reported a match.
  if (has_code(lists.failure, sc::kLivevideoSegmentInvalid)) {
    r.hard_binding = "mismatch";
  } else {
    bool decided = false;
    // All kinds are searched for a match before any is searched for a mismatch, so a match of one
    // kind outranks a mismatch of another. Merging the two loops would let the order of the table
    // decide instead.
    for (const auto& kind : bindings::kBindingKinds)
      if (has_code(lists.success, kind.match)) {
        r.hard_binding = "match";
        decided = true;
        break;
      }
    // A malformed binding counts as a mismatch only for the kinds that say so in the table; for
    // the others it leaves the value to the checks below.
    if (!decided)
      for (const auto& kind : bindings::kBindingKinds)
        if (has_code(lists.failure, kind.mismatch) ||
            (kind.malformed_is_mismatch && has_code(lists.failure, kind.malformed))) {
          r.hard_binding = "mismatch";
          decided = true;
          break;
        }
    // Reached only when no kind matched or mismatched. Missing is a failure entry and is preferred
    // to the informational not-checked one; with neither, "unknown" stands.
    if (!decided && has_code(lists.failure, sc::kClaimHardBindingsMissing)) r.hard_binding = "missing";
    else if (!decided && has_code(lists.informational, sc::kQmHardBindingNotChecked))
      r.hard_binding = "not_checked";
  }

  // The state and the verdict read the whole result, so they are computed before any part of it is
  // moved out.
  const std::optional<validate::ValidationState> state = validate::validation_state_of(result);
  r.validation_state = std::string(validate::validation_state_text(state));
  r.verdict = validate::judge_verdict(lists, verdict.present, state, result.profile, result.report.ingredient_failure);
  r.engine_profile = result.profile;
  r.mime_type = std::move(mime);
  // Taken before `result` is handed on below. Unless the result asks for them to be reported,
  // content credentials stay absent and are written as null.
  if (result.report_content_credentials) r.content_credentials = std::move(result.content_credentials);
  // Only the descriptions move into the manifest report; the lists stay for the top level.
  r.manifest_report = validate::build_manifest_report(std::move(result));
  // Last use of `result`: this empties what `lists` refers to, so nothing after it may read the
  // codes.
  r.validation_results = std::move(result.status);
  return r;
}

// For callers without a verification context or network record: the two views are copied into a
// context made on the spot, and the shared empty network report stands in.
VerificationReport build_report_with(validate::ManifestValidationResult result, std::string mime,
                                     std::string_view trust_material_label, std::string_view validation_time) {
  return build_report(std::move(result), std::move(mime),
                      {std::string(trust_material_label), std::string(validation_time)}, no_network());
}

// The assessment's outputs are held as their texts, whose sizes are known: room for them too, so
// that the report is not regrown (and copied) as they are written.
std::size_t report_room(const VerificationReport& report) {
  // 1 << 26 is 67108864 bytes (64 MiB). It caps only what is reserved in advance, not the length
  // of the report.
  constexpr std::uint64_t kMostRoom = 1u << 26;
  std::uint64_t room = kReportTextRoom;
  // Absent parts add nothing. With signals of 1000000 bytes and no rubrics the room is 8192 +
  // 1000000 = 1008192. The sum is kept in 64 bits and cut to the cap before it is narrowed to
  // size_t.
  for (const auto* part : {&report.assessment.signals, &report.assessment.rubrics})
    if (*part) room += json_compact_size(**part, kMostRoom);
  return static_cast<std::size_t>(std::min(room, kMostRoom));
}

Result<std::string, ModuleError> report_to_json(const VerificationReport& report) {
  Writer w(report_room(report));
  write_report(w, report);
  return w.take();
}

// The nested reports share this one Writer, so a value that cannot be written in any single
// segment fails the whole stream report.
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
    // The stream's own report is optional, and its key is written either way.
    if (report.stream) write_report(w, *report.stream); else w.raw("null");
    w.key("segments");
    w.raw("[");
    for (std::size_t i = 0; i < report.segments.size(); ++i) {
      const auto& s = report.segments[i];
      if (i) w.raw(",");
      w.raw("{");
      w.key("sequence_number", true);
      // Written raw so that it comes out as a JSON number, without quotes.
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
    // Three outcomes: true, false, or null when the report holds no judgement of the chain. Null
    // must not be read as false.
    if (report.chain_valid) w.boolean(*report.chain_valid); else w.raw("null");
    w.key("chain_failures");
    w.raw("[");
    for (std::size_t i = 0; i < report.chain_failures.size(); ++i) {
      if (i) w.raw(",");
      w.str(report.chain_failures[i]);
    }
    w.raw("]");
    w.key("network");
    // The stream report's own network record; each nested report above writes one of its own as
    // well.
    write_network(w, report.network);
    w.raw("}");
    return w.take();
  }
}

}  // namespace quillmar::report
