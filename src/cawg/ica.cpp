/*
 * Validates one identity claims aggregation credential, a tagged COSE_Sign1 whose payload is a
 * JSON verifiable credential signed by a DID issuer. The entry point at the end passes one
 * IcaCheck by reference through the steps, which use what earlier steps stored in it and push
 * findings into the shared status lists. A step that returns false ends the run; other failures
 * clear all_clear and let later steps add their own. The order matters: the payload is parsed
 * before the issuer is resolved, the key is resolved before the signature is checked, and the
 * stamp is verified before the dates.
 */
#include <string>

#include "cawg/did.hpp"
#include "cawg/internal.hpp"
#include "cawg/status_list.hpp"
#include "common/json_reader.hpp"
#include "common/no_destructor.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "trust/context.hpp"
#include "trust/timestamp.hpp"

namespace quillmar::cawg {
namespace {

constexpr std::string_view kVc2Context = "https://www.w3.org/ns/credentials/v2";
constexpr std::string_view kVc1Context = "https://www.w3.org/2018/credentials/v1";
constexpr std::string_view kIcaContext = "https://cawg.io/identity/1.1/ica/context/";

// The parts of the credential that later steps need, copied out of document. version is "2.0" or
// "1.1" and picks the date members; an issuer that could not be read stays an empty string.
// identities keeps a missing list apart from one that breaks the data model, since the two are
// reported with different codes.
struct IcaCredential {
  std::string version;
  Json document;
  std::string issuer;
  Json asset;
  enum class Identities { Missing, Invalid, Valid } identities = Identities::Missing;
  Json verified_identities;
  CredentialDate effective;
  CredentialDate expiration;
  std::optional<Json> status;
};

// The reason a payload is not a credential, or the credential.
std::variant<IcaCredential, std::string> read_credential(Bytes payload) {
  auto parsed = parse_json(as_text(payload));
  if (!parsed) return std::string("payload is not JSON");
  IcaCredential c;
  c.document = std::move(parsed).value();
  // d refers into c.document, and subject below points into it too, so document must not be
  // reassigned or moved while the rest is read.
  const Json& d = c.document;
  if (!d.is_object()) return std::string("credential is not a JSON object");
  auto ctx = d.find("@context");
  if (ctx == d.end() || !ctx->is_array()) return std::string("@context is missing or not an array");
  auto has_string = [](const Json& arr, std::string_view s) {
    for (const auto& e : arr)
      if (e.is_string() && e.get_ref<const std::string&>() == s) return true;
    return false;
  };
  // The 2.0 context is tested first, so a credential that lists both is read as 2.0 and its dates
  // come from validFrom and validUntil, not issuanceDate and expirationDate.
  if (has_string(*ctx, kVc2Context))
    c.version = "2.0";
  else if (has_string(*ctx, kVc1Context))
    c.version = "1.1";
  else
    return std::string("credential lacks a W3C Verifiable Credentials context");
  if (!has_string(*ctx, kIcaContext)) return std::string("credential lacks the required CAWG Identity 1.1 ICA context");
  // The searches above skip entries that are not strings, so an array with both required contexts
  // and an extra object gets this far and is refused here.
  for (const auto& e : *ctx)
    if (!e.is_string()) return std::string("@context entries must be strings");
  auto type = d.find("type");
  if (type == d.end() || !type->is_array()) return std::string("type is missing or not an array");
  if (!has_string(*type, "VerifiableCredential") || !has_string(*type, "IdentityClaimsAggregationCredential"))
    return std::string("type lacks a required ICA credential type");
  // issuer may be a string or an object with a string id. Other forms are not refused here; the
  // outcome is left to resolve_issuer and check_issuer_trust.
  if (auto issuer = d.find("issuer"); issuer != d.end()) {
    if (issuer->is_string()) {
      c.issuer = issuer->get<std::string>();
    } else if (issuer->is_object()) {
      auto id = issuer->find("id");
      if (id != issuer->end() && id->is_string()) c.issuer = id->get<std::string>();
    }
  }
  // The asset and the identities must come from one subject. An array holding one object counts as
  // that object; an empty array or one with two entries is refused.
  auto subject_it = d.find("credentialSubject");
  const Json* subject = nullptr;
  if (subject_it != d.end() && subject_it->is_object()) {
    subject = &*subject_it;
  } else if (subject_it != d.end() && subject_it->is_array() && subject_it->size() == 1) {
    if (!(*subject_it)[0].is_object()) return std::string("credentialSubject entry is not an object");
    subject = &(*subject_it)[0];
  } else {
    return std::string("credentialSubject is missing or ambiguous");
  }
  auto asset = subject->find("c2paAsset");
  // A missing asset becomes null instead of a parse failure. check_signer_payload_binding then
  // reports the mismatch, since null does not equal an object.
  c.asset = asset != subject->end() ? *asset : Json(nullptr);
  auto ids = subject->find("verifiedIdentities");
  // An empty array or a value of another type is still stored, but identities stays Missing; the
  // data model is tested for a non-empty array alone.
  if (ids != subject->end() && ids->is_array() && !ids->empty()) {
    c.verified_identities = *ids;
    c.identities = ica_verified_identities(*ids) ? IcaCredential::Identities::Valid : IcaCredential::Identities::Invalid;
  } else if (ids != subject->end()) {
    c.verified_identities = *ids;
  }
  const bool v2 = c.version == "2.0";
  c.effective = read_credential_date(d, v2 ? "validFrom" : "issuanceDate");
  c.expiration = read_credential_date(d, v2 ? "validUntil" : "expirationDate");
  if (auto status = d.find("credentialStatus"); status != d.end()) c.status = *status;
  return c;
}

// JSON value equality with numbers compared by kind and value, object
// members in any order.
bool json_equal(const Json& a, const Json& b) {
  // Numbers are settled before the type comparison below. 1 and 1.0 are unequal, and so are a
  // signed 5 and an unsigned 5. is_number_integer also holds for unsigned values, hence the two
  // extra tests.
  if (a.is_number() || b.is_number()) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    return false;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes it is enough to find the members of a in b: object keys are unique, so b
    // has no room for an extra one.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !json_equal(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

// A closed list: an identifier outside it leaves alg unset in check_protected_header, and
// check_signature then skips the verification.
bool is_c2pa_alg(std::int64_t alg) {
  for (std::int64_t a : {-7, -35, -36, -37, -38, -39, -8})
    if (alg == a) return true;
  return false;
}

// Finds an integer header label. Keys of other types are skipped, the first match wins, and null
// means absent. The result points into m.
const CborValue* int_key(const cbor::CborMap& m, int key) {
  for (const auto& [k, v] : m)
    if (const auto* i = k.as_integer(); i != nullptr && *i == key) return &v;
  return nullptr;
}

// Everything the steps over one ICA credential share; any failure clears
// `all_clear`, and only a credential that keeps it is reported valid.
struct IcaCheck {
  // The first five members are filled by position in validate_identity_claims_aggregation, so
  // their order must match that initializer. Four of them are references, and the objects behind
  // them must outlive the check.
  const IdentityCheckContext& ctx;
  const CborValue& signer_payload;
  Bytes credential;
  const std::string& label;
  StatusLists& lists;
  bool all_clear = true;
  std::optional<CborValue> item{};
  // Points into item. Once read_cose_structure has set it, item must not be replaced and the
  // IcaCheck must not be copied or moved.
  const cbor::CborArray* parts = nullptr;
  std::optional<CborValue> protected_map{};
  std::optional<std::int64_t> alg{};
  std::optional<IcaCredential> vc{};
  std::optional<std::string> method{};
  std::optional<ResolvedIssuer> resolved{};
  std::optional<std::string> trust_source{};
  // Set by a verified sigTst2 stamp alone. check_validity_dates adds it to its times, and
  // report_valid_credential derives timestamp_trusted and trusted_at from it.
  std::optional<DateTime> stamp_time{};

  void fail(FailureCode code, std::string text) {
    push_failure(lists, code, label, std::move(text));
    all_clear = false;
  }

  // Spares the steps a null test: without ICA options from the caller they read one shared
  // default-constructed set.
  const trust::CawgIcaOptions& ica() const {
    static const NoDestructor<trust::CawgIcaOptions> kNone;
    return ctx.ica != nullptr ? *ctx.ica : *kNone;
  }
};

// False when the credential is no tagged COSE_Sign1 with a map protected
// header; the failure is pushed.
bool read_cose_structure(IcaCheck& c) {
  {
    // A failed decode is not reported by itself: item stays empty, parts stays null and the shape
    // test refuses the credential. The nested protected header gets a fresh budget of its own.
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    auto v = cbor::decode_cbor_slice(c.credential, budget);
    if (v.ok()) c.item = std::move(v).value();
  }
  if (c.item && c.item->is_tag() && c.item->as_tag()->number == 18) c.parts = (*c.item->as_tag()->item).as_array();
  const cbor::CborArray* parts = c.parts;
  // Protected header, unprotected header, payload and signature, in that order. A null payload
  // passes, since COSE allows a detached one, and read_payload_credential refuses it with a
  // different code.
  bool shape_ok = parts != nullptr && parts->size() == 4 && (*parts)[0].is_bytes() && (*parts)[1].is_map() &&
                  ((*parts)[2].is_bytes() || (*parts)[2].is_null()) && (*parts)[3].is_bytes();
  if (shape_ok) {
    const ByteVec& prot = *(*parts)[0].as_bytes();
    // COSE writes an empty protected header as a zero-length string, so this is an empty map and
    // not a decode failure. check_protected_header then reports the missing algorithm and content
    // type.
    if (prot.empty()) {
      c.protected_map = CborValue::map({});
    } else {
      std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
      auto v = cbor::decode_cbor_slice(prot, budget);
      if (v.ok() && v.value().is_map())
        c.protected_map = std::move(v).value();
      else
        shape_ok = false;
    }
  }
  if (!shape_ok) {
    push_failure(c.lists, sc::kCawgIcaInvalidCoseSign1, c.label,
                 "ICA signature is not a valid tagged COSE_Sign1 structure");
    return false;
  }
  return true;
}

// The two header members are checked independently, so a credential that lacks both gets two
// failures. protected_map is set whenever read_cose_structure returned true.
void check_protected_header(IcaCheck& c) {
  const cbor::CborMap& prot = *c.protected_map->as_map();
  if (const CborValue* a = int_key(prot, 1); a != nullptr && a->is_integer()) {
    const auto v = *a->as_integer();
    // The range test comes before the cast, so a huge integer cannot be narrowed into one of the
    // listed identifiers.
    if (v >= -100 && v <= 100 && is_c2pa_alg(static_cast<std::int64_t>(v))) c.alg = static_cast<std::int64_t>(v);
  }
  if (!c.alg)
    c.fail(sc::kCawgIcaInvalidAlg, "COSE protected header is missing one of the seven C2PA signature algorithms");
  const CborValue* content_type = int_key(prot, 3);
  if (content_type == nullptr || !content_type->is_text() || *content_type->as_text() != "application/vc")
    c.fail(sc::kCawgIcaInvalidContentType, "COSE protected content type is missing or is not application/vc");
}

// False when the payload carries no ICA credential; the failure is pushed.
bool read_payload_credential(IcaCheck& c) {
  // check_signature reads this element as bytes without testing it and relies on this return to
  // keep a null payload away.
  if ((*c.parts)[2].is_null()) {
    c.fail(sc::kCawgIcaInvalidVerifiableCredential, "COSE payload does not carry the verifiable credential");
    return false;
  }
  const ByteVec& payload = *(*c.parts)[2].as_bytes();
  auto read = read_credential(payload);
  if (auto* reason = std::get_if<std::string>(&read)) {
    c.fail(sc::kCawgIcaInvalidVerifiableCredential,
           "payload is not a valid identity claims aggregation credential: " + *reason);
    return false;
  }
  c.vc = std::get<IcaCredential>(std::move(read));
  return true;
}

// Stores the issuer's document and key, or pushes the failure code the resolver chose. The run
// goes on without a key, so trust, dates, revocation and binding are still examined. If the
// failure carries a needed document, its DID and URL go to the caller's callback when one is set.
void resolve_issuer(IcaCheck& c) {
  c.method = did_method(c.vc->issuer);
  IssuerResolution r = resolve_issuer_key(c.vc->issuer, c.ica().did_documents ? &*c.ica().did_documents : nullptr);
  if (auto* f = std::get_if<IssuerFailure>(&r)) {
    c.fail(f->code, f->text);
    if (f->need && c.ctx.record_did_need) c.ctx.record_did_need(f->need->did, f->need->url);
  } else {
    c.resolved = std::get<ResolvedIssuer>(std::move(r));
  }
}

// The issuer itself must be listed. A DID document that names a trust anchor
// as its controller is the issuer's own claim, which anyone can write into the
// document they publish, so it earns no trust.
void check_issuer_trust(IcaCheck& c) {
  // The issuer and the list entries all pass through split_did_url, so both sides are compared in
  // the same cut form.
  const std::string_view issuer_cut = split_did_url(c.vc->issuer);
  auto listed = [&](const std::optional<std::vector<std::string>>& list) {
    if (!list) return false;
    for (const auto& e : *list)
      if (split_did_url(e) == issuer_cut) return true;
    return false;
  };
  // An issuer on both lists is recorded as direct_issuer. An absent list counts as naming nobody.
  if (listed(c.ica().trusted_issuers))
    c.trust_source = "direct_issuer";
  else if (listed(c.ica().trust_anchors))
    c.trust_source = "trust_anchor";
  if (!c.trust_source)
    c.fail(sc::kCawgIcaUntrustedIssuer,
           "ICA issuer is not present in, or traceable to, the caller's trust configuration");
}

void check_signature(IcaCheck& c) {
  // A missing algorithm or key already has a failure of its own, so no mismatch is added to it.
  if (!c.alg || !c.resolved) return;
  const cbor::CborArray& parts = *c.parts;
  // Built from the protected bytes as received and not from protected_map, because encoding the
  // map again could change bytes that the signature covers.
  auto tbs = crypto::cose_sig_structure(*parts[0].as_bytes(), *parts[2].as_bytes());
  if (!tbs || !verify_ica_signature(c.resolved->key, *c.alg, *tbs, *parts[3].as_bytes()))
    c.fail(sc::kCawgIcaSignatureMismatch, "COSE signature does not verify against the issuer DID key");
}

// Only a sigTst2 header is read; a credential without one has no stamp to check.
void check_time_stamp(IcaCheck& c) {
  // Presence is read from the credential as decoded here: a header the COSE
  // reader refuses still has to fail as a stamp, not pass as none.
  if (cbor::cbor_map_get((*c.parts)[1], "sigTst2") == nullptr) return;
  const auto tokens = crypto::cose_sig_tst2_tokens(c.credential);
  auto tbs = crypto::cose_countersignature_to_be_signed(c.credential);
  // The stamp needs exactly one readable token, the countersignature input and the caller's
  // anchors. Two tokens fail just as none does, and stamp_time then stays empty.
  if (tokens.size() == 1 && tokens.front() && tbs.ok() && c.ctx.tsa_anchors) {
    auto v = trust::timestamp_verify(*tokens.front(), tbs.value(), *c.ctx.tsa_anchors, c.ctx.reference_time);
    if (v.verified && v.gen_time) c.stamp_time = v.gen_time;
  }
  if (c.stamp_time)
    push_success(c.lists, sc::kCawgIcaTimeStampValidated, c.label,
                 "RFC 3161 sigTst2 timestamp verified over the ICA COSE signature");
  else
    c.fail(sc::kCawgIcaTimeStampInvalid,
           "identity COSE timestamp is malformed, untrusted, or uses the forbidden v1 sigTst header");
}

// Both dates are checked against every applicable time.
void check_validity_dates(IcaCheck& c) {
  const IcaCredential& vc = *c.vc;
  // The reference time is always tested; the attested time and the stamp join it when present. A
  // credential that is valid now but was not yet valid at its stamp time therefore fails.
  std::vector<DateTime> times{c.ctx.reference_time};
  if (c.ctx.claim_attested_time) times.push_back(*c.ctx.claim_attested_time);
  if (c.stamp_time) times.push_back(*c.stamp_time);
  switch (vc.effective.kind) {
    case CredentialDateKind::Missing:
      c.fail(sc::kCawgIcaValidFromMissing, vc.version + " credential lacks its required effective date");
      break;
    case CredentialDateKind::Invalid:
      c.fail(sc::kCawgIcaValidFromInvalid, "credential effective date is not an RFC 3339 string");
      break;
    case CredentialDateKind::Present:
      // Equality passes. With an effective date of 10:00 and times 09:58 and 09:59, the first one
      // fails and ends the loop, so the failure is pushed once.
      for (const auto& t : times)
        if (t < vc.effective.time) {
          c.fail(sc::kCawgIcaValidFromInvalid,
                 "credential effective date is later than an applicable validation time");
          break;
        }
      break;
  }
  switch (vc.expiration.kind) {
    // Unlike the effective date, the expiration is optional, and its absence is no failure.
    case CredentialDateKind::Missing: break;
    case CredentialDateKind::Invalid:
      c.fail(sc::kCawgIcaValidUntilInvalid, "credential expiration date is not an RFC 3339 string");
      break;
    case CredentialDateKind::Present:
      // Equality passes here too: against an expiration of 12:00, the time 12:00 is accepted and
      // 12:01 is not.
      for (const auto& t : times)
        if (t > vc.expiration.time) {
          c.fail(sc::kCawgIcaValidUntilInvalid,
                 "credential expiration date is earlier than an applicable validation time");
          break;
        }
      break;
  }
}

// False when the credential is revoked; the failure is pushed.
bool check_revocation(IcaCheck& c) {
  // A credential without a status entry gets neither success nor failure. Unsupported and
  // unavailable evidence rule out a valid result but let the run continue, while Revoked ends it
  // before identities and binding are looked at.
  switch (check_credential_status(c.vc->status ? &*c.vc->status : nullptr,
                                  c.ica().status_lists ? &*c.ica().status_lists : nullptr)) {
    case StatusListOutcome::NoStatus: break;
    case StatusListOutcome::Unsupported:
      c.fail(sc::kCawgIcaRevocationUnsupported, "credentialStatus does not contain a supported revocation entry");
      break;
    case StatusListOutcome::Unavailable:
      c.fail(sc::kCawgIcaRevocationUnavailable,
             "the supported status list is absent from the caller's offline store");
      break;
    case StatusListOutcome::NotRevoked:
      push_success(c.lists, sc::kCawgIcaCredentialNotRevoked, c.label,
                   "offline status-list evidence reports the credential not revoked");
      break;
    case StatusListOutcome::Revoked:
      c.fail(sc::kCawgIcaCredentialRevoked, "offline status-list evidence reports the credential revoked");
      return false;
  }
  return true;
}

// Reports the verdict that read_credential stored; the list itself is not examined again.
void check_verified_identities(IcaCheck& c) {
  if (c.vc->identities == IcaCredential::Identities::Missing)
    c.fail(sc::kCawgIcaVerifiedIdentitiesMissing, "verifiedIdentities is missing, empty, or not an array");
  else if (c.vc->identities == IcaCredential::Identities::Invalid)
    c.fail(sc::kCawgIcaVerifiedIdentitiesInvalid,
           "one or more verifiedIdentities entries violate the CAWG ICA data model");
}

// False when the credential is bound to another signer payload; the failure is pushed.
bool check_signer_payload_binding(IcaCheck& c) {
  // Ties the credential to this asset; without it, a credential issued for one asset would
  // validate when attached to another. Values are compared, not text, so member order and
  // whitespace do not matter.
  if (json_equal(cbor::cbor_value_to_json(c.signer_payload), c.vc->asset)) return true;
  c.fail(sc::kCawgIcaSignerPayloadMismatch,
         "credentialSubject.c2paAsset is not the exact JSON serialization of signer_payload");
  return false;
}

// Runs only if all_clear held, so resolved and trust_source are set by now. A stamp may still be
// absent, which gives timestamp_trusted false and trusted_at null.
void report_valid_credential(IcaCheck& c) {
  const IcaCredential& vc = *c.vc;
  const Json trust_json = c.trust_source ? Json(*c.trust_source) : Json(nullptr);
  Json details = Json::object();
  details["credential"] = vc.document;
  details["issuer"] = vc.issuer;
  Json meta = Json::object();
  meta["did"] = vc.issuer;
  meta["did_method"] = c.method ? Json(*c.method) : Json(nullptr);
  meta["did_document"] = c.resolved ? c.resolved->document : Json(nullptr);
  meta["trust_source"] = trust_json;
  details["issuer_metadata"] = std::move(meta);
  details["verified_identities"] = vc.verified_identities;
  details["trust_source"] = trust_json;
  details["timestamp_trusted"] = c.stamp_time.has_value();
  std::optional<std::string> at = c.stamp_time ? format_time_rfc3339(*c.stamp_time) : std::nullopt;
  details["trusted_at"] = at ? Json(*at) : Json(nullptr);
  push_success_with_details(c.lists, sc::kCawgIcaCredentialValid, c.label,
                            "identity claims aggregation credential validated", std::move(details));
}

}  // namespace

// Pushes the credential-valid success at most once, after the last step. The early returns need no
// look at all_clear, because each of them skips that final report.
void validate_identity_claims_aggregation(const IdentityCheckContext& ctx, const CborValue& signer_payload,
                                          Bytes credential, const std::string& label, StatusLists& lists) {
  IcaCheck c{ctx, signer_payload, credential, label, lists};
  if (!read_cose_structure(c)) return;
  check_protected_header(c);
  if (!read_payload_credential(c)) return;
  resolve_issuer(c);
  check_issuer_trust(c);
  check_signature(c);
  check_time_stamp(c);
  check_validity_dates(c);
  if (!check_revocation(c)) return;
  check_verified_identities(c);
  if (!check_signer_payload_binding(c)) return;
  if (c.all_clear) report_valid_credential(c);
}

}  // namespace quillmar::cawg
