/*
 * Takes an asset, with its manifest store embedded or given apart, through to one finished
 * validation result. The road is fixed: find the store, expand compressed manifests, parse it,
 * index the digests of its boxes, validate the last manifest as the active one, then complete the
 * report. Problems with the store mostly become reports with findings, while an unsupported MIME
 * type and some extraction and parse failures are returned as errors. The optional document is
 * built last because it copies the status lists as they then stand. Digests of the store are taken
 * over the bytes as given, not the expanded ones.
 */
#include "validate/store_driver.hpp"

#include <algorithm>
#include <span>

#include "common/bounded_text.hpp"
#include "common/digest.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose_memo.hpp"
#include "formats/container.hpp"
#include "formats/formats.hpp"
#include "formats/text.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf/uri.hpp"
#include "text-carriers/validator.hpp"
#include "trust/context.hpp"
#include "trust/timestamp.hpp"
#include "documents/crjson.hpp"
#include "validate/binding/fragment_checks.hpp"
#include "documents/manifest_json.hpp"
#include "validate/manifest_result.hpp"
#include "validate/manifest_validation.hpp"
#include "validate/pdf_history.hpp"
#include "documents/status_json.hpp"

namespace quillmar::validate {
namespace {

// Copies only a digest of exactly N bytes, so a digest of another length can neither overrun the
// array nor fill it in part.
template <std::size_t N>
void copy_digest(std::array<std::uint8_t, N>& out, const std::optional<ByteVec>& digest) {
  if (digest && digest->size() == N) std::copy(digest->begin(), digest->end(), out.begin());
}

// Base of the reports that end before a manifest is validated. With has_state false,
// validation_state_of returns no state at all instead of computing one from the lists.
ManifestValidationResult store_level_report(StatusLists lists, bool has_state, bool present, EngineProfile profile) {
  ManifestValidationResult result;
  result.status = std::move(lists);
  result.profile = profile;
  result.has_state = has_state;
  result.report.present = present;
  return result;
}

}  // namespace

// The switch has no default label, so compilers can warn when a new kind lacks a case. The return
// after it covers a value outside the enumerators.
std::string ValidationError::display() const {
  switch (kind) {
    case ValidationErrorKind::UnsupportedMime: return "unsupported MIME type: " + text;
    case ValidationErrorKind::FormatExtraction: return "format extraction failed: " + text;
    case ValidationErrorKind::ManifestStoreParse: return "manifest store parse failed: " + text;
    case ValidationErrorKind::HardBindingInvalid: return "hard binding invalid: " + text;
    case ValidationErrorKind::StreamVerification: return "stream verification failed: " + text;
    case ValidationErrorKind::ContainedFailure: return std::string(kContainedFailureText);
  }
  return std::string(kContainedFailureText);
}

// In the default profile, an asset without a store is not a failure: the lists stay empty and no
// state is given. With present true, or in another profile, the claim-missing failure is pushed
// and a state exists.
ManifestValidationResult report_no_manifest(std::string explanation, EngineProfile profile, bool present) {
  StatusLists lists;
  if (profile_is_default(profile) && !present) return store_level_report(std::move(lists), false, present, profile);
  push_failure(lists, sc::kClaimMissing, "", std::move(explanation));
  return store_level_report(std::move(lists), true, present, profile);
}

// The short form: empty URL, no details, and the engine_profile flag is left as it was, whereas
// the detailed form below sets it.
ManifestValidationResult report_store_failure(FailureCode code, std::string explanation, EngineProfile profile) {
  StatusLists lists;
  push_failure(lists, code, "", std::move(explanation));
  return store_level_report(std::move(lists), true, true, profile);
}

ManifestValidationResult report_store_failure_with_detail(FailureCode code, std::string url, std::string explanation,
                                                          std::optional<Json> details, EngineProfile profile) {
  StatusLists lists;
  if (details)
    push_failure_with_details(lists, code, std::move(url), std::move(explanation), std::move(*details));
  else
    push_failure(lists, code, std::move(url), std::move(explanation));
  auto result = store_level_report(std::move(lists), true, true, profile);
  result.report.engine_profile = true;
  return result;
}

// Computed from the lists on each call, not stored, so findings pushed after validation still
// count towards the state.
std::optional<ValidationState> validation_state_of(const ManifestValidationResult& result) {
  if (!result.has_state) return std::nullopt;
  return compute_validation_state(result.status, result.profile);
}

// If the digest cannot be computed, the field is left unset and no finding is added.
void put_manifest_store_sha256(ManifestValidationResult& result, Bytes store) {
  auto digest = digest_of("sha256", store);
  if (!digest) return;
  result.report.manifest_store_sha256 = to_hex(*digest);
}

void report_out_of_scope(ManifestValidationResult& result, std::string_view mime) {
  push_informational(result.status, sc::kQmConformanceOutOfScope, "",
                     "format " + std::string(mime) + " is outside the certified conformance scope");
}

// Computed on first use and cached. The const method therefore writes to the object, so two
// threads must not make the first call on the same object together. The reference is valid only as
// long as the object.
const std::array<std::uint8_t, 32>& ManifestBoxDigest::sha256() const {
  if (!sha256_) copy_digest(sha256_.emplace(), digest_of("sha256", payload_));
  return *sha256_;
}

// Null means that no origin bytes were recorded for this box. Otherwise the first call computes
// all three digests over the origin and later calls reuse them.
const CompressedBoxDigests* ManifestBoxDigest::compressed() const {
  if (!origin_) return nullptr;
  if (!compressed_) {
    CompressedBoxDigests& c = compressed_.emplace();
    copy_digest(c.sha256, digest_of("sha256", *origin_));
    copy_digest(c.sha384, digest_of("sha384", *origin_));
    copy_digest(c.sha512, digest_of("sha512", *origin_));
  }
  return &*compressed_;
}

// Accepts the digest of the box payload or, failing that, the digest of the origin bytes. The
// second is computed only when the first does not match, so the common case costs one hash.
bool ManifestBoxDigest::sha256_matches(Bytes hash) const {
  if (bytes_equal(hash, sha256())) return true;
  const CompressedBoxDigests* c = compressed();
  return c && bytes_equal(hash, c->sha256);
}

// Pairs boxes and manifests by position, which holds only if the manifests were parsed from this
// same expanded store. The result is keyed by manifest label.
Result<ManifestBoxDigests, jumbf::JumbfError> index_manifest_boxes(const jumbf::ExpandedStore& expanded,
                                                                  const std::vector<jumbf::Manifest>& manifests) {
  QM_TRY_ASSIGN(const auto boxes, jumbf::scan_manifest_store(expanded.bytes()));
  ManifestBoxDigests table;
  // The shorter length bounds the loop, so a difference between the two lists cannot index past
  // either.
  const std::size_t n = std::min(boxes.size(), manifests.size());
  for (std::size_t i = 0; i < n; ++i) {
    QM_TRY_ASSIGN(const auto header, jumbf::read_box_header(boxes[i].box, 0));
    if (header.type != jumbf::kBoxJumb) return make_err(jumbf::JumbfError::expected_box_type(jumbf::kBoxJumb, header.type));
    // The list of origins may be shorter than the list of boxes; a box beyond its end gets no
    // origin.
    std::optional<Bytes> origin;
    if (i < expanded.origins.size()) origin = expanded.origins[i];
    // The digest covers the payload of the box without its header. If two manifests share a label,
    // the later row replaces the earlier.
    table.rows.insert_or_assign(manifests[i].label, ManifestBoxDigest(header.payload, origin));
  }
  return table;
}

// Turns a parse error into a failure report. Kinds without a case keep the general code and the
// store URI set at the top; only some cases narrow the URL to a manifest or to the signature.
ManifestValidationResult report_store_parse_error(const jumbf::JumbfError& error, Bytes store, EngineProfile profile) {
  FailureCode code = sc::kGeneralError;
  std::string url = std::string(jumbf::kStoreUri);
  switch (error.kind) {
    case jumbf::JumbfErrorKind::CompressedManifestInvalid:
      code = sc::kManifestCompressedInvalid;
      url = jumbf::manifest_uri(error.text);
      break;
    case jumbf::JumbfErrorKind::ExpectedLabel:
      // The missing label decides: "c2pa.signature" gives the missing-signature code with the
      // signature URI, while any other label gives a malformed claim at the store URI.
      if (error.other == "c2pa.signature") {
        code = sc::kClaimSignatureMissing;
        url = std::string(jumbf::kStoreSignatureUri);
      } else {
        code = sc::kClaimMalformed;
      }
      break;
    case jumbf::JumbfErrorKind::AmbiguousLabel:
    case jumbf::JumbfErrorKind::InvalidStructure:
      code = sc::kClaimMalformed;
      break;
    default: break;
  }
  auto result = report_store_failure_with_detail(code, std::move(url), error.display(), std::nullopt, profile);
  // Even a store that does not parse is identified by its digest, so the report shows which bytes
  // were judged.
  put_manifest_store_sha256(result, store);
  return result;
}

namespace {

// Expansion either gives the store to read or the finished report.
struct Expansion {
  std::optional<jumbf::ExpandedStore> store;
  std::optional<ManifestValidationResult> report;
};

// Sets exactly one of the two members. Callers test the report first and may dereference the store
// only when there is none.
Expansion expand_compressed_store(Bytes store, EngineProfile profile) {
  auto expanded = jumbf::expand_compressed_manifests(store);
  Expansion out;
  if (expanded)
    out.store.emplace(std::move(expanded).value());
  else
    out.report = report_store_parse_error(expanded.error(), store, profile);
  return out;
}

// What reading the expanded store gave: manifests, a report, or an error.
struct StoreRead {
  std::vector<jumbf::Manifest> manifests;
  // When this is set, the manifests are not to be validated: either parsing failed or the list is
  // empty.
  std::optional<ManifestValidationResult> report;
  bool empty_store = false;  // the report is the no-manifest one, which gets the scope entry
};

// Three outcomes: an error for an unsupported manifest type, a report for any other parse failure
// or an empty store, and otherwise the manifests. Expanded bytes are parsed, but the report's
// digest is taken over the bytes as given.
Result<StoreRead, ValidationError> read_store(const jumbf::ExpandedStore& expanded, Bytes store_as_given,
                                              EngineProfile profile) {
  StoreRead out;
  auto parsed = jumbf::parse_manifest_store(expanded.bytes());
  if (!parsed) {
    if (parsed.error().kind == jumbf::JumbfErrorKind::UnsupportedManifestType)
      return make_err(ValidationError::store_parse(parsed.error().display()));
    out.report = report_store_parse_error(parsed.error(), store_as_given, profile);
    return out;
  }
  out.manifests = std::move(parsed.value().manifests);
  if (out.manifests.empty()) {
    // Present is true because a store was found, so even the default profile reports the missing
    // claim here, unlike for an asset with no store.
    out.report = report_no_manifest("manifest store contained no manifests", profile, true);
    put_manifest_store_sha256(*out.report, store_as_given);
    out.empty_store = true;
  }
  return out;
}

// The position of the carrier problem in kTextCarrierCodes, or nothing to report.
std::optional<int> text_carrier_status(const formats::AssetFormat& format, Bytes asset) {
  const auto kind = formats::text_kind_of(format);
  // A format that is not text has no carrier to check.
  if (!kind) return std::nullopt;
  const auto status = text_carriers::text_check_carrier(*kind, asset);
  if (!status) return std::nullopt;
  // The enumerator's number becomes an index, which ties the order of the enumeration to the order
  // of the code table.
  return static_cast<int>(*status);
}

// A placement problem, or a container error, ends the strict road.
std::optional<std::string> carrier_placement_problem(const formats::AssetFormat& format, Bytes asset) {
  auto checked = formats::placement_problem_for_format(format, asset);
  if (!checked) return checked.error().display();
  // Success of the call is not yet success of the check: the value is itself optional and holds
  // the problem when there is one.
  if (checked.value()) return std::string(*checked.value());
  return std::nullopt;
}

// Indexed by the number from text_carrier_status, and the caller accepts 0 to 5. A new entry needs
// the same position as its enumerator and a wider bound in validate_asset.
constexpr FailureCode kTextCarrierCodes[] = {
    sc::kManifestTextCorruptedWrapper,
    sc::kManifestStructuredTextNoManifest,
    sc::kManifestStructuredTextEmptyReference,
    sc::kManifestStructuredTextMalformedReference,
    sc::kManifestStructuredTextMultipleReferences,
    sc::kManifestStructuredTextNoResolutionPath,
};

// An asset that holds more than one manifest store has no valid one. Text
// wrappers have a code of their own for it.
ManifestValidationResult report_multiple_stores(const formats::AssetFormat& format, std::size_t stores,
                                                EngineProfile profile) {
  // For a format with no text kind the comparison is false, so it gets the general code and
  // wording.
  const bool wrappers = formats::text_kind_of(format) == formats::TextKind::Unstructured;
  const FailureCode code =
      wrappers ? FailureCode(sc::kManifestTextMultipleWrappers) : FailureCode(sc::kQmManifestMultipleStores);
  return report_store_failure_with_detail(code, std::string(jumbf::kAssetJumbfUri),
                                          "the asset holds " + std::to_string(stores) +
                                              (wrappers ? " C2PA text manifest wrappers" : " C2PA manifest stores") +
                                              "; with more than one, none is valid",
                                          std::nullopt, profile);
}

// A store the asset carries beside one given apart makes two: readers that
// take the asset's and readers that take the given one disagree, so neither is valid.
ManifestValidationResult report_stores_beside_given(std::size_t embedded, EngineProfile profile) {
  const std::string what = embedded == 1 ? "a C2PA manifest store" : std::to_string(embedded) + " C2PA manifest stores";
  return report_store_failure_with_detail(
      sc::kQmManifestMultipleStores, std::string(jumbf::kAssetJumbfUri),
      "the asset embeds " + what + " besides the one given apart; with more than one, none is valid", std::nullopt,
      profile);
}

// The container counts a store that its extraction cannot take whole: the
// asset carries content credentials, and they do not verify.
ManifestValidationResult report_unreadable_store(EngineProfile profile) {
  return report_store_failure_with_detail(
      sc::kGeneralError, std::string(jumbf::kStoreUri),
      "the asset carries a C2PA manifest store that cannot be read from its carrier", std::nullopt, profile);
}

// What the asset itself carries when a store is given apart: a report when it
// embeds another store that reads, else whether its carriers hold the given one.
struct EmbeddedStore {
  // Set only when the asset disagrees with the store given apart; the caller then returns it and
  // validates nothing further.
  std::optional<ManifestValidationResult> report;
  bool holds_given = false;
};

// Two or more stores are reported whatever their content. A single store identical to the given
// one is not a conflict and sets holds_given. A single different one is reported only if it is
// recognised as a manifest store; other bytes are ignored.
EmbeddedStore embedded_beside(const formats::ParsedAsset& parsed, Bytes given, EngineProfile profile) {
  // A container that cannot be read carries no store that reads.
  auto extracted = formats::extract_store_for_format(parsed.format(), parsed.bytes(), parsed.state());
  if (!extracted) return {};
  const formats::StoreExtraction& found = extracted.value();
  if (found.stores >= 2) return {report_stores_beside_given(found.stores, profile)};
  if (!found.store) return {};
  if (bytes_equal(*found.store, given)) return {std::nullopt, true};
  if (!jumbf::is_c2pa_manifest_store(*found.store)) return {};
  return {report_stores_beside_given(1, profile)};
}

// The report must not hide that the store validated is the update store alone.
void note_merge_failure(ManifestValidationResult& result, const std::optional<std::string>& merge_error) {
  // Without a merge error the result stays as it is, so callers can apply this to every result
  // they return.
  if (!merge_error) return;
  push_failure(result.status, sc::kGeneralError, std::string(jumbf::kStoreUri),
               "the update manifest store could not be merged with the manifest store: " + *merge_error);
}

void check_fragment_binding(ManifestValidationResult& result, const jumbf::Manifest& active,
                            const std::vector<Bytes>& fragments) {
  // Nothing to report when no fragments were supplied, or when the active manifest has a BMFF hash
  // assertion for them to be checked against.
  if (fragments.empty() || find_bmff_hash_assertion(active)) return;
  push_failure(result.status, sc::kLivevideoSegmentInvalid, jumbf::manifest_uri(active.label),
               std::to_string(fragments.size()) +
                   " caller-supplied fragment(s) were not bound: the active manifest declares no fragment merkle "
                   "tree. Verify this stream with the stream verifier, which selects the session-key or per-segment "
                   "binding from the manifest");
}

// Validates the store's active manifest and completes the report around it.
ManifestValidationResult validate_store(const std::vector<jumbf::Manifest>& manifests,
                                        const ManifestBoxDigests& digests, const trust::VerificationContext& ctx,
                                        const formats::AssetFormat& format, Bytes asset,
                                        const formats::AssetState* state, bool store_embedded,
                                        const std::vector<Bytes>& fragments, Bytes store_as_given,
                                        std::uint64_t& budget) {
  // The last manifest in the store is the active one. The list must not be empty here; read_store
  // guarantees it, because an empty store yields a report and the callers return on that.
  const jumbf::Manifest& active = manifests.back();
  ManifestValidationInput input{active, std::span<const jumbf::Manifest>(manifests), &digests, ctx, format,
                                asset, std::span<const Bytes>(fragments), budget, state, store_embedded};
  // An ingredient's signature is read by the ingredient walk and again when its signer is judged for the
  // products: the second reading takes the first's outcome.
  const crypto::CoseVerificationScope signatures_read_once;
  ManifestValidationResult result = validate_manifest(input);
  // Takes the same budget variable that was handed to validation, so both steps draw on one
  // allowance instead of having one each.
  documents::build_manifests_json(result.report.manifests, manifests, active.label, budget, ctx.include_resources);
  put_manifest_store_sha256(result, store_as_given);
  return result;
}

void finish_store_report(ManifestValidationResult& result, bool out_of_scope, std::string_view mime) {
  if (out_of_scope) report_out_of_scope(result, mime);
  result.report.engine_profile = true;
}

bool document_wanted(const trust::VerificationContext& ctx) {
  // Broader than the test for including the document in the report: signals alone require it to be
  // built.
  return profile_crjson_on(ctx.profile) || ctx.content_credentials || ctx.signals;
}

// The crJSON document of the finished lists, when the report or the rubrics
// read it: made last, so that it holds every finding the report does. The time stamps the validation
// read are read from where it left them.
void attach_document(ManifestValidationResult& result, const std::vector<jumbf::Manifest>& manifests,
                     const trust::VerificationContext& ctx) {
  // Set before the early return so the flag is right on both roads. With only signals requested,
  // the flag is false although the document is built below.
  result.report_content_credentials = profile_crjson_on(ctx.profile) || ctx.content_credentials;
  if (!document_wanted(ctx)) return;
  // The document uses the caller's validation time when one was given, and the current time
  // otherwise.
  const DateTime at = ctx.validation_time_given ? ctx.validation_time : utc_now();
  result.content_credentials =
      documents::build_crjson(manifests, at, result.status, result.report.ingredient_deltas, ctx.profile);
}

}  // namespace

// Each early return below settles one reason why there is no single readable store, and later
// steps rely on the earlier ones having passed. A non-null whole marks the validation of an
// earlier revision, which shares the state of the asset already opened and builds no document.
ValidationResult validate_asset(const trust::VerificationContext& ctx, Bytes asset, std::string_view mime,
                                const std::vector<Bytes>& fragments, const std::vector<std::uint64_t>& seek_positions,
                                bool pdf_history, const formats::ParsedAsset* whole) {
  const EngineProfile profile = ctx.profile;
  const auto format = formats::format_for_mime(mime);
  if (!format) return make_err(ValidationError::unsupported_mime(bounded_quote(mime)));
  const bool conformance_mode = profile_mode_conformance(profile);
  // Can be true only in conformance mode; in other modes the scoped helper returns its argument
  // unchanged.
  const bool out_of_scope = conformance_mode && !formats::mime_in_conformance_scope(profile, mime);
  // Always returns a result and never an error, which is why its callers below can take the value
  // without testing it.
  auto scoped = [&](ManifestValidationResult r) -> ValidationResult {
    if (out_of_scope) report_out_of_scope(r, mime);
    return r;
  };
  // Opened once: every lookup of this verification, its earlier revisions' included, shares its state.
  const formats::ParsedAsset parsed =
      whole != nullptr ? formats::ParsedAsset(*whole, asset) : formats::ParsedAsset(*format, asset);
  std::vector<formats::UpdateSection> revisions;
  // A failed walk through the revisions does not end the validation. Its text is kept and handed
  // to the history step with the empty list.
  std::optional<std::string> revision_error;
  if (pdf_history && parsed.keeps_history()) {
    auto walked = parsed.revisions();
    if (walked)
      revisions = std::move(walked).value();
    else
      revision_error = walked.error().display();
  }
  // Captures the revisions by reference, so it may be used only after they have been filled above.
  auto with_history = [&](ManifestValidationResult r) -> ValidationResult {
    validate_pdf_history(r, ctx, parsed, mime, revisions, revision_error);
    return r;
  };

  // Runs before extraction, so a broken text carrier is reported under its own code rather than as
  // an extraction failure or a missing manifest.
  if (parsed.descriptor().checks_text_carrier) {
    if (auto status = text_carrier_status(*format, asset); status && *status >= 0 && *status <= 5)
      return scoped(report_store_failure(kTextCarrierCodes[*status],
                                         "text manifest carrier is malformed or cannot be resolved", profile));
  }
  // The strict placement rules apply only in conformance mode; in other modes a misplaced store
  // goes straight on to extraction.
  if (conformance_mode) {
    if (auto problem = carrier_placement_problem(*format, asset))
      return scoped(report_store_failure(sc::kGeneralError, std::move(*problem), profile));
  }

  // When an update store could not be merged, the road goes on with the update store alone.
  auto extracted = formats::extract_store_for_format(*format, asset, parsed.state());
  // The container's descriptor decides whether an extraction failure is a finding in a report or
  // an error returned to the caller.
  if (!extracted) {
    if (parsed.descriptor().unreadable_store_is_finding)
      return with_history(
          report_store_failure_with_detail(sc::kManifestInaccessible, std::string(jumbf::kAssetJumbfUri),
                                           extracted.error().display(), std::nullopt, profile));
    return make_err(ValidationError::format_extraction(extracted.error().display(), extracted.error().truncated()));
  }
  // Stores in the fragments count with those in the asset: one in each makes two, and the asset is
  // reported as holding several. This comes before any single store is used.
  if (const std::size_t stores = extracted.value().stores + count_fragment_stores(fragments); stores >= 2) {
    auto several = scoped(report_multiple_stores(*format, stores, profile));
    return with_history(std::move(several).value());
  }
  // A store was counted but could not be extracted. Without this test the code below would go on
  // to report that no manifest exists.
  if (!extracted.value().store && extracted.value().stores == 1) return with_history(report_unreadable_store(profile));
  // Refers into the extraction result, which stays alive to the end of the function; so does the
  // store reference below.
  const std::optional<std::string>& merge_error = extracted.value().merge_error;
  if (!extracted.value().store) {
    auto remote = formats::remote_manifest_uri_for_format(*format, asset, parsed.state());
    // Only a lookup that succeeded and found a link is taken. A failed lookup ends like an asset
    // with no link, in the no-manifest report.
    if (remote && remote.value()) {
      const auto& link = *remote.value();
      Json details = Json::object();
      details["remote_manifest_uri"] = link.uri;
      details["declared_in"] = link.declared_in;
      auto r = report_store_failure_with_detail(sc::kManifestInaccessible, link.uri,
                                                std::string(kRemoteManifestNotFetched), std::move(details), profile);
      // The link is not fetched here. The recorded need tells the caller which manifest to
      // retrieve.
      record_network_need(r.network_needs, RemoteManifestNeed{link.uri});
      return scoped(std::move(r));
    }
    // Present is false, so in the default profile this report has neither a finding nor a state.
    auto none = scoped(report_no_manifest("no C2PA manifest found", profile, false));
    return with_history(std::move(none).value());
  }
  const ByteVec& store = *extracted.value().store;

  // Every report made after this point passes through here or calls note_merge_failure itself;
  // otherwise a failed merge would go unmentioned.
  auto noted = [&](ManifestValidationResult r) -> ManifestValidationResult {
    note_merge_failure(r, merge_error);
    return r;
  };

  Expansion expansion = expand_compressed_store(store, profile);
  if (expansion.report) return with_history(noted(std::move(*expansion.report)));
  QM_TRY_ASSIGN(StoreRead read, read_store(*expansion.store, store, profile));
  if (read.report) {
    // Only the empty-store report gets the scope entry; a store that failed to parse is returned
    // without it.
    if (read.empty_store) return with_history(std::move(scoped(noted(std::move(*read.report)))).value());
    return with_history(noted(std::move(*read.report)));
  }

  std::uint64_t budget = kReportNodeBudget;
  // Must take the expanded store, since the manifests were parsed from those bytes and the two are
  // matched by position.
  auto digests = index_manifest_boxes(*expansion.store, read.manifests);
  if (!digests) return make_err(ValidationError::store_parse(digests.error().display()));

  // A named object, so the scope lasts until the function returns and spans both the validation
  // and attach_document, which reads the time stamps again. It is enabled only if this call will
  // build a document.
  const trust::TimeStampReadingScope stamps_read_once(document_wanted(ctx) && whole == nullptr);
  ManifestValidationResult result = validate_store(read.manifests, digests.value(), ctx, *format, asset,
                                                  parsed.state(), true, fragments, store, budget);
  // This and the next calls add to the result, so they must all come before attach_document; a
  // finding pushed after it would be in the report but not in the document.
  finish_store_report(result, out_of_scope, mime);
  note_merge_failure(result, merge_error);
  validate_pdf_history(result, ctx, parsed, mime, revisions, revision_error);
  check_fragment_binding(result, read.manifests.back(), fragments);
  check_fragment_continuity(result.status, read.manifests.back(), fragments, seek_positions);
  // An earlier revision's result serves only its history entry, which no document reaches.
  if (whole == nullptr) attach_document(result, read.manifests, ctx);
  return result;
}

ValidationResult validate_asset_contained(const trust::VerificationContext& ctx, Bytes asset, std::string_view mime) {
  return run_contained([&] { return validate_asset(ctx, asset, mime, {}, {}, true); });
}

// Positions index the presented segments from 0. With 3 segments, {0, 2} passes, {3} is out of
// range, and {1, 1} and {2, 1} fail at their second element. An empty list passes.
Status<ValidationError> check_seek_positions(const std::vector<std::uint64_t>& positions, std::size_t segments) {
  // Optional, so that a first position of 0 is not mistaken for a repeat.
  std::optional<std::uint64_t> previous;
  for (std::uint64_t p : positions) {
    if (p >= segments)
      return make_err(ValidationError::stream("expected seek position " + std::to_string(p) + " is outside " +
                                              std::to_string(segments) + " presented segment(s)"));
    if (previous && p <= *previous)
      return make_err(ValidationError::stream("expected seek positions must be unique and strictly increasing"));
    previous = p;
  }
  return kOk;
}

ValidationResult validate_fragmented_contained(const trust::VerificationContext& ctx, Bytes asset,
                                               std::string_view mime, const std::vector<Bytes>& fragments,
                                               const std::vector<std::uint64_t>& seek_positions) {
  return run_contained([&]() -> ValidationResult {
    // Runs before the asset is opened, so unusable positions are returned as a stream error and
    // the continuity check receives only positions that are in range and increasing.
    QM_TRY(check_seek_positions(seek_positions, fragments.size()));
    return validate_asset(ctx, asset, mime, fragments, seek_positions, true);
  });
}

// The road for a store given apart from its asset. It makes no search for a remote manifest and
// adds no revision history, but it does check whether the asset embeds a store of its own.
ValidationResult validate_with_manifest_store(Bytes asset, Bytes store, std::string_view mime,
                                              const trust::VerificationContext& ctx) {
  return run_contained([&]() -> ValidationResult {
    const EngineProfile profile = ctx.profile;
    const auto format = formats::format_for_mime(mime);
    // A format whose asset is itself a store is refused, since there would be no separate content
    // to validate.
    if (!format || formats::container(*format).asset_is_store)
      return make_err(ValidationError::unsupported_mime(bounded_quote(mime)));
    const bool out_of_scope = profile_mode_conformance(profile) && !formats::mime_in_conformance_scope(profile, mime);

    // The given store is read before the asset is looked at, so a store that fails is reported
    // whatever the asset carries.
    Expansion expansion = expand_compressed_store(store, profile);
    if (expansion.report) return std::move(*expansion.report);
    QM_TRY_ASSIGN(StoreRead read, read_store(*expansion.store, store, profile));
    if (read.report) {
      if (read.empty_store && out_of_scope) report_out_of_scope(*read.report, mime);
      return std::move(*read.report);
    }
    const formats::ParsedAsset parsed(*format, asset);
    // Compares against the store as given, before expansion, because that is the form in which an
    // identical embedded copy would appear.
    EmbeddedStore embedded = embedded_beside(parsed, store, profile);
    if (embedded.report) {
      if (out_of_scope) report_out_of_scope(*embedded.report, mime);
      return std::move(*embedded.report);
    }
    std::uint64_t budget = kReportNodeBudget;
    auto digests = index_manifest_boxes(*expansion.store, read.manifests);
    if (!digests) return make_err(ValidationError::store_parse(digests.error().display()));
    const trust::TimeStampReadingScope stamps_read_once(document_wanted(ctx));
    // Whether the store counts as embedded depends on the asset holding an identical copy. The
    // empty list says that this road has no fragments.
    ManifestValidationResult result = validate_store(read.manifests, digests.value(), ctx, *format, asset,
                                                    parsed.state(), embedded.holds_given, {}, store, budget);
    // Adds the scope entry before the document is built, so that the document includes it.
    finish_store_report(result, out_of_scope, mime);
    attach_document(result, read.manifests, ctx);
    return result;
  });
}

}  // namespace quillmar::validate
