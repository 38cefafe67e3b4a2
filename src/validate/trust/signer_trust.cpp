/*
 * Judges signing certificates: it gathers OCSP evidence from the claim signature and the
 * certificate-status assertions, weighs it with online responses handed in by the caller, and
 * turns the outcome into status entries and a trust source. A chain is first ordered into
 * certificate and issuer pairs with the leaf's pair at index 0, and OCSP outcomes are kept by the
 * same index. The revocation check belongs before the trust decision, which takes a revoked flag
 * as input. The conformance check reads entries already in the lists, so it must follow whatever
 * pushes them.
 */
#include "validate/trust/signer_trust.hpp"

#include <algorithm>
#include <map>

#include "cbor/cbor.hpp"
#include "common/instance_label.hpp"
#include "common/no_destructor.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf/uri.hpp"
#include "trust/path.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using trust::OcspStatus;
using trust::OcspTime;

namespace {

constexpr std::string_view kCertificateStatusLabel = "c2pa.certificate-status";

constexpr std::string_view kTextOnlineNotRevoked = "online OCSP response: signing certificate not revoked at signing";
constexpr std::string_view kTextOnlineRevoked = "online OCSP response: signing certificate revoked";
constexpr std::string_view kTextOnlineUnknown =
    "online OCSP response reports an unknown status for the signing certificate";
constexpr std::string_view kTextOnlineUnusable = "the OCSP responder for the signing certificate returned no usable response";
constexpr std::string_view kTextSkipped =
    "no usable embedded OCSP response for the leaf, and no online check was performed; revocation check skipped";
constexpr std::string_view kTextEmbeddedNotRevoked = "embedded OCSP response: signing certificate not revoked at signing";
constexpr std::string_view kTextEmbeddedRevoked = "embedded OCSP response: signing certificate revoked at signing";
constexpr std::string_view kTextEmbeddedRevokedNow =
    "embedded OCSP response: signing certificate revoked, and no trusted time stamp shows the signature made before "
    "the revocation";
constexpr std::string_view kTextConflict =
    "a verified revoked OCSP response was outranked by a qualifying good response for the same certificate";
constexpr std::string_view kTextCaRevoked = "verified OCSP response: CA certificate revoked";
constexpr std::string_view kTextTrusted = "signing certificate trusted";
constexpr std::string_view kTextUntrusted = "signing certificate untrusted";
constexpr std::string_view kTextNoAnchors = "signing certificate untrusted: no claim-signing trust anchors are configured";

OcspTime whole_seconds(const DateTime& t) { return t.unix_seconds; }

std::optional<CborValue> decode_whole(Bytes bytes) {
  // Each call starts with a full node budget, so one large item does not use up the allowance of
  // the next.
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto r = cbor::decode_cbor_slice(bytes, budget);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// Candidate contents of one manifest, in claim order.
void manifest_candidates(const jumbf::Manifest& m, std::vector<Bytes>& out) {
  if (!m.claim_cbor) return;
  // Only a certificate-status box can give a candidate: without one the claim
  // need not be decoded.
  if (std::none_of(m.assertions.begin(), m.assertions.end(),
                   [](const jumbf::AssertionBox& a) { return is_certificate_status_label(a.label); }))
    return;
  auto claim = decode_whole(*m.claim_cbor);
  if (!claim || !claim->is_map() || claim->as_map()->empty()) return;
  const bool v2 = claim_assertion_list_keys(m, *claim);
  std::vector<const cbor::CborArray*> lists;
  const std::vector<std::string_view> keys =
      v2 ? std::vector<std::string_view>{"created_assertions", "gathered_assertions"}
         : std::vector<std::string_view>{"assertions"};
  std::size_t total = 0;
  for (auto key : keys) {
    const CborValue* v = cbor::cbor_map_get(*claim, key);
    if (v == nullptr || !v->is_array()) continue;
    lists.push_back(v->as_array());
    total += v->as_array()->size();
  }
  // The bound covers all the lists together, and a claim above it gives no candidates at all
  // rather than the first few.
  if (total > kMaxClaimListEntries) return;

  auto for_each_label = [&](auto&& fn) {
    for (const auto* list : lists)
      for (const CborValue& item : *list) {
        const CborValue* url = cbor::cbor_map_get(item, "url");
        if (url == nullptr || !url->is_text()) continue;
        if (auto label = jumbf::assertion_label_from_uri(*url->as_text(), m.label)) fn(*label);
      }
  };
  // Labels are counted over all the lists before any is used. One referenced twice, even once in
  // each of two lists, has a count of 2 and is passed over below.
  std::map<std::string_view, std::size_t> counts;
  for_each_label([&](std::string_view label) { ++counts[label]; });
  if (m.assertions.empty()) return;
  for_each_label([&](std::string_view label) {
    if (counts[label] != 1 || !is_certificate_status_label(label)) return;
    std::size_t boxes = 0;
    // The label must also belong to exactly one assertion box; with two boxes of the same label it
    // would be unclear which content the claim refers to.
    for (const auto& a : m.assertions) boxes += a.label == label;
    if (boxes != 1) return;
    for (const auto& c : m.contents)
      if (c.label == label) {
        out.push_back(c.payload);
        return;
      }
  });
}

// Shared budget of one evaluation: the COSE layer's counters plus node visits.
struct EvidenceBudget {
  crypto::OcspEvidenceBudget ocsp;
  std::uint64_t node_visits = 0;
};

// Once the limit is reached the overflow flag is set and stays set, so the callers up the
// recursion stop too instead of going on with the next sibling.
bool visit(EvidenceBudget& b) {
  if (b.node_visits >= kEvidenceMaxNodeVisits) {
    b.ocsp.overflow = true;
    return false;
  }
  ++b.node_visits;
  return true;
}

// The evaluating walk writes its results here. Both vectors are borrowed and run in parallel:
// outcomes[i] belongs to pairs[i]. A null Evaluation makes the same walk count only.
struct Evaluation {
  const std::vector<trust::CertificatePair>* pairs;
  std::vector<trust::OcspPairOutcome>* outcomes;
  std::optional<OcspTime> signing_time;
  OcspTime validation_time;
};

// Searches nested arrays and maps for "ocspVals" lists. The level limit bounds the recursion, and
// the visit count bounds the width. A map holding just one such list of two responses costs four
// visits: the map, the list and the two items.
void walk_status_value(const CborValue& value, std::uint32_t level, EvidenceBudget& b, const Evaluation* eval) {
  if (b.ocsp.overflow) return;
  if (level >= kEvidenceMaxLevel || !visit(b)) {
    b.ocsp.overflow = true;
    return;
  }
  if (const auto* arr = value.as_array()) {
    for (const auto& item : *arr) {
      walk_status_value(item, level + 1, b, eval);
      if (b.ocsp.overflow) return;
    }
    return;
  }
  const auto* map = value.as_map();
  if (map == nullptr) return;
  for (const auto& [key, val] : *map) {
    if (b.ocsp.overflow) return;
    const std::string* k = key.as_text();
    if (k == nullptr || *k != "ocspVals") {
      walk_status_value(val, level + 1, b, eval);
      continue;
    }
    if (!visit(b)) return;
    const auto* list = val.as_array();
    if (list == nullptr) continue;
    // The length of the list is tested before its items, so entries that are not byte strings
    // count here as well. With three responses left, a list of four overflows even if one of the
    // four is text.
    if (list->size() > kEvidenceMaxResponses - b.ocsp.count) {
      b.ocsp.overflow = true;
      return;
    }
    for (const auto& item : *list) {
      if (!visit(b)) return;
      const ByteVec* response = item.as_bytes();
      if (response == nullptr) continue;
      // The limits are tested before the counters move, so a response that would break one is
      // neither counted nor applied.
      if (response->size() > kEvidenceMaxResponseBytes ||
          b.ocsp.count >= kEvidenceMaxResponses ||
          b.ocsp.total_bytes + response->size() > kEvidenceMaxTotalBytes) {
        b.ocsp.overflow = true;
        return;
      }
      ++b.ocsp.count;
      b.ocsp.total_bytes += response->size();
      if (eval != nullptr)
        trust::ocsp_apply_response(*response, *eval->pairs, *eval->outcomes, eval->signing_time,
                                   eval->validation_time);
    }
  }
}

// False when the contents overflow the budget.
bool walk_status_contents(std::span<const Bytes> contents, EvidenceBudget& b, const Evaluation* eval) {
  for (Bytes content : contents) {
    // A single oversized content spoils the whole walk, whereas one that does not decode is
    // skipped and the others still count.
    if (content.size() > kMaxCertificateStatusBytes) return false;
    auto value = decode_whole(content);
    if (!value) continue;
    walk_status_value(*value, 0, b, eval);
    if (b.ocsp.overflow) return false;
  }
  return true;
}

// Keeps the lists to one untrusted failure from this path: a reason pushed earlier, such as a
// revoked CA, stands and is not followed by a second, vaguer one.
void push_unless_untrusted(StatusLists& lists, const std::string& uri, std::string_view text) {
  if (has_failure_code(lists, sc::kSigningCredentialUntrusted)) return;
  push_failure(lists, sc::kSigningCredentialUntrusted, uri, std::string(text));
}

}  // namespace

bool is_certificate_status_label(std::string_view label) {
  return label_is_instance_of(label, kCertificateStatusLabel);
}

CertificateStatusEvidence collect_certificate_status_evidence(std::span<const jumbf::Manifest> store) {
  CertificateStatusEvidence ev;
  std::vector<Bytes> candidates;
  // First pass: bounds over every candidate before anything is kept.
  std::uint64_t total = 0;
  for (const auto& m : store) {
    std::vector<Bytes> mine;
    manifest_candidates(m, mine);
    for (Bytes c : mine) {
      // Going over either bound returns with the contents still empty, so evidence is taken from
      // the store as a whole or not at all, whatever the order of the manifests.
      if (candidates.size() >= kMaxCertificateStatusContents || total + c.size() > kMaxCertificateStatusBytes) {
        ev.overflow = true;
        return ev;
      }
      total += c.size();
      candidates.push_back(c);
    }
  }
  for (Bytes c : candidates)
    if (decode_whole(c)) ev.contents.push_back(c);
  return ev;
}

std::optional<std::vector<IssuerPair>> order_certificate_chain(const std::vector<ByteVec>& chain,
                                                               trust::AnchorSpan anchors) {
  if (chain.size() > kMaxOrderedChainPairs) return std::nullopt;
  std::vector<IssuerPair> pairs;
  if (chain.empty()) return pairs;
  std::vector<Bytes> candidates;
  // Anchors are listed ahead of the chain's own certificates, so a root that the chain leaves out
  // can still be found as an issuer.
  for (const auto& a : anchors) candidates.push_back(a.cert_der);
  for (const auto& c : chain) candidates.push_back(c);

  Bytes current = chain.front();
  while (pairs.size() < kMaxOrderedChainPairs) {
    auto issuer_der = trust::issued_by_any_candidate(current, candidates);
    if (!issuer_der) break;
    // Point into our own candidate list so the pair borrows stable bytes.
    Bytes issuer;
    for (Bytes c : candidates)
      if (bytes_equal(c, *issuer_der)) {
        issuer = c;
        break;
      }
    // A certificate that is its own issuer ends the path without a pair of its own, so a
    // self-signed leaf gives an empty list.
    if (issuer.empty() || bytes_equal(issuer, current)) break;
    bool loop = false;
    // An issuer that already stands as a certificate in an earlier pair would lead round in a
    // circle, as cross-signed certificates can.
    for (const auto& p : pairs) loop = loop || bytes_equal(p.certificate, issuer);
    if (loop) break;
    pairs.push_back({current, issuer});
    bool is_anchor = false;
    for (const auto& a : anchors) is_anchor = is_anchor || bytes_equal(a.cert_der, issuer);
    // Nothing above an anchor is looked at, even where the anchor has an issuer among the
    // candidates.
    if (is_anchor) break;
    current = issuer;
  }
  return pairs;
}

// Folds the too-long case into an empty list, for the online path, where both mean that there is
// nothing to ask or check. gather_certificate_status keeps the two apart and calls the function
// above directly.
std::vector<IssuerPair> collect_ordered_chain(const std::vector<ByteVec>& chain, trust::AnchorSpan anchors) {
  auto pairs = order_certificate_chain(chain, anchors);
  return pairs ? std::move(*pairs) : std::vector<IssuerPair>{};
}

std::vector<ChainOcspEntry> summarize_certificate_chain(const std::vector<IssuerPair>& pairs) {
  std::vector<ChainOcspEntry> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    // The hex SHA-256 of the certificate is the key by which given responses and unreachable marks
    // are looked up, so its form must match that of the caller's keys.
    auto digest = digest_of("sha256", p.certificate);
    out.push_back({to_hex(*digest), trust::ocsp_responder_url(p.certificate), p.certificate, p.issuer});
  }
  return out;
}

// Works in two passes over the same evidence: the first only counts, the second evaluates.
// Evidence beyond a limit thus ends as Indeterminate before any certificate-status response is
// applied, and a verdict never rests on the part that happened to fit.
GatheredStatus gather_certificate_status(Bytes claim_signature, std::span<const Bytes> status_contents,
                                         const std::vector<ByteVec>& chain, std::optional<OcspTime> attested_time,
                                         OcspTime validation_time, trust::AnchorSpan anchors,
                                         bool allow_good_over_revoked) {
  using V = EmbeddedRevocationVerdict;
  EvidenceBudget budget;
  if (!crypto::count_embedded_ocsp(claim_signature, kMaxStapledResponses, budget.ocsp) || budget.ocsp.overflow)
    return {false, V::Indeterminate};
  if (!walk_status_contents(status_contents, budget, nullptr)) return {false, V::Indeterminate};
  // Tested before the chain is ordered, so a signature without any response is NoEvidence even
  // when its chain is too long.
  if (budget.ocsp.count == 0) return {false, V::NoEvidence};

  auto ordered = order_certificate_chain(chain, anchors);
  if (!ordered) return {false, V::Indeterminate};
  std::vector<trust::CertificatePair> pairs;
  for (const auto& p : *ordered)
    pairs.push_back({ByteVec(p.certificate.begin(), p.certificate.end()), ByteVec(p.issuer.begin(), p.issuer.end())});
  // A pair no response speaks for stays unusable, which is neither good nor revoked, so silence
  // about a certificate cannot pass for a good status.
  std::vector<trust::OcspPairOutcome> outcomes(pairs.size(), trust::OcspPairOutcome{OcspStatus::unusable(), false});

  // The second pass counts the same responses again; without fresh counters it would start with
  // the first pass's totals and could overflow on evidence that fits.
  budget = EvidenceBudget{};
  if (!trust::evaluate_embedded_ocsp(claim_signature, kMaxStapledResponses, budget.ocsp, pairs, outcomes,
                                     attested_time, validation_time) ||
      budget.ocsp.overflow)
    return {false, V::Indeterminate};
  const Evaluation eval{&pairs, &outcomes, attested_time, validation_time};
  if (!walk_status_contents(status_contents, budget, &eval)) return {false, V::Indeterminate};

  bool conflict = false;
  if (allow_good_over_revoked)
    for (auto& o : outcomes)
      if (o.good_seen && o.status.is_revoked()) {
        // The conflict is remembered because the overwritten status no longer shows it;
        // check_signer_revocation reports it as an informational entry.
        o.status = OcspStatus::good();
        conflict = true;
      }
  if (outcomes.empty()) return {conflict, V::Indeterminate};
  bool ca_revoked = false;
  // Index 0 is the leaf's pair, so the loop over the issuing certificates starts at 1.
  for (std::size_t i = 1; i < outcomes.size(); ++i) ca_revoked = ca_revoked || outcomes[i].status.is_revoked();
  const OcspStatus& leaf = outcomes.front().status;
  // A revoked CA outranks a good leaf: outcomes of good for the leaf and revoked for pair 1 give
  // CaRevoked, not LeafGood.
  if (ca_revoked) return {conflict, leaf.is_revoked() ? V::LeafAndCaRevoked : V::CaRevoked};
  if (leaf.is_revoked()) return {conflict, V::LeafRevoked};
  if (leaf.is_good()) return {conflict, V::LeafGood};
  return {conflict, V::Indeterminate};
}

OnlineOcspResult check_ocsp_online_result(const std::vector<ChainOcspEntry>& entries, const OnlineOcspInputs& inputs,
                                          std::optional<OcspTime> attested_time, OcspTime validation_time) {
  OnlineOcspResult r;
  if (entries.empty()) return r;
  auto unreachable = [&](const std::string& fp) {
    for (const auto& u : inputs.unreachable)
      if (u == fp) return true;
    return false;
  };
  // Without a response map only the leaf's unreachable mark can matter: it turns NotAttempted into
  // Unusable, so the report says that the responder was tried.
  if (inputs.responses == nullptr) {
    if (!inputs.unreachable.empty() && unreachable(entries.front().fingerprint))
      r.outcome = OnlineOcspOutcome::Unusable;
    return r;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto it = inputs.responses->find(e.fingerprint);
    if (it != inputs.responses->end()) {
      const auto kind = trust::check_ocsp_response(it->second, e.issuer, e.certificate, attested_time, validation_time);
      // The cast relies on both enums listing their kinds with the same values, so a change to one
      // must be made in the other. Only the leaf sets the outcome; for a certificate above it,
      // nothing but a revocation is kept.
      if (i == 0) r.outcome = static_cast<OnlineOcspOutcome>(static_cast<std::uint8_t>(kind));
      else if (kind == trust::OcspStatusKind::Revoked) r.ca_revoked = true;
    } else if (i == 0 && !inputs.unreachable.empty() && unreachable(e.fingerprint)) {
      r.outcome = OnlineOcspOutcome::Unusable;
    }
  }
  return r;
}

// Records one need for each certificate that names a responder and for which a request can be
// built; the others are skipped silently, as the chain may well mix both kinds.
void request_online_ocsp(const std::vector<ChainOcspEntry>& entries, const std::optional<std::string>& label,
                         NetworkNeeds& needs) {
  for (const auto& e : entries) {
    if (!e.responder_url) continue;
    auto request = trust::build_ocsp_request(e.issuer, e.certificate);
    if (!request) continue;
    record_network_need(needs, OcspNeed{*e.responder_url, std::move(*request), e.fingerprint, label});
  }
}

Json online_ocsp_details() {
  Json j = Json::object();
  j["source"] = "online_ocsp";
  return j;
}

// Reports the claim signer's revocation status and returns whether the leaf or a CA above it
// counts as revoked. A missing chain is treated as an empty one, and missing evidence as no
// contents.
bool check_signer_revocation(const SignerRevocationInput& in, StatusLists& lists, NetworkNeeds& needs) {
  using V = EmbeddedRevocationVerdict;
  static const NoDestructor<std::vector<ByteVec>> kNoChain;
  const std::vector<ByteVec>& chain = in.chain != nullptr ? *in.chain : *kNoChain;
  std::span<const Bytes> contents;
  if (in.evidence != nullptr) contents = in.evidence->contents;
  std::optional<OcspTime> attested;
  if (in.attested_time) attested = whole_seconds(*in.attested_time);
  const OcspTime vtime = whole_seconds(in.validation_time);

  // Good over revoked is allowed only outside the default profile, hence the negated flag.
  const GatheredStatus g = gather_certificate_status(in.claim_signature, contents, chain, attested, vtime,
                                                     in.claim_signing_anchors, !in.default_profile);
  // The ordered chain with its fingerprints serves only given responses,
  // unreachable marks and requests to a responder the chain names: without
  // any of them it is not built.
  const bool entries_used = (in.online.responses != nullptr && !in.online.responses->empty()) ||
                            !in.online.unreachable.empty() ||
                            std::any_of(chain.begin(), chain.end(),
                                        [](const ByteVec& c) { return trust::ocsp_responder_url(c).has_value(); });
  const auto entries = entries_used
                           ? summarize_certificate_chain(collect_ordered_chain(chain, in.claim_signing_anchors))
                           : std::vector<ChainOcspEntry>{};
  const OnlineOcspResult online = check_ocsp_online_result(entries, in.online, attested, vtime);
  const OnlineOcspOutcome L = online.outcome;
  const V E = g.verdict;

  // Either source is enough: a revocation found in embedded evidence counts even when the entry
  // pushed below comes from the online outcome.
  const bool revoked = E == V::LeafRevoked || E == V::CaRevoked || E == V::LeafAndCaRevoked ||
                       L == OnlineOcspOutcome::Revoked || online.ca_revoked;
  const bool ca = online.ca_revoked || E == V::CaRevoked || E == V::LeafAndCaRevoked;
  const std::string& uri = in.signature_uri;

  if (g.conflict) push_informational(lists, sc::kQmOcspConflictingRevokedResponse, uri, std::string(kTextConflict));

  // The online outcome, where there is one, chooses the leaf's entry, and the embedded verdict is
  // consulted only for NotAttempted. An Unusable online answer is therefore reported as
  // inaccessible even if the embedded verdict is LeafGood.
  switch (L) {
    case OnlineOcspOutcome::Good:
      push_success_with_details(lists, sc::kSigningCredentialOcspNotRevoked, uri, std::string(kTextOnlineNotRevoked),
                                online_ocsp_details());
      break;
    case OnlineOcspOutcome::Revoked:
      push_failure_with_details(lists, sc::kSigningCredentialOcspRevoked, uri, std::string(kTextOnlineRevoked),
                                online_ocsp_details());
      break;
    case OnlineOcspOutcome::Unknown:
      push_informational_with_details(lists, sc::kSigningCredentialOcspUnknown, uri, std::string(kTextOnlineUnknown),
                                      online_ocsp_details());
      break;
    case OnlineOcspOutcome::Unusable:
      push_informational_with_details(lists, sc::kSigningCredentialOcspInaccessible, uri,
                                      std::string(kTextOnlineUnusable), online_ocsp_details());
      break;
    case OnlineOcspOutcome::NotAttempted:
      switch (E) {
        case V::NoEvidence:
        case V::Indeterminate:
          push_informational(lists, sc::kSigningCredentialOcspSkipped, uri, std::string(kTextSkipped));
          // Responses are requested only where embedded evidence settled nothing, so a leaf with a
          // good embedded response causes no network need.
          request_online_ocsp(entries, std::nullopt, needs);
          break;
        case V::LeafGood:
          push_success(lists, sc::kSigningCredentialOcspNotRevoked, uri, std::string(kTextEmbeddedNotRevoked));
          break;
        case V::LeafRevoked:
        case V::LeafAndCaRevoked:
          // Without an attested time nothing shows that the signature came before the revocation,
          // so the explanation says so instead of "at signing".
          push_failure(lists, sc::kSigningCredentialOcspRevoked, uri,
                       std::string(in.attested_time ? kTextEmbeddedRevoked : kTextEmbeddedRevokedNow));
          break;
        case V::CaRevoked:
          // Says nothing of the leaf's own status; the failure after the switch carries the CA's
          // revocation.
          break;
      }
      break;
  }
  // Pushed whatever the leaf's entry was. A trust decision made later on the same lists finds this
  // failure and adds no second untrusted one.
  if (ca) push_failure(lists, sc::kSigningCredentialUntrusted, uri, std::string(kTextCaRevoked));
  return revoked;
}

// A narrower check than the claim signer's: it uses online responses only and reports nothing but
// a revoked leaf. Good, unknown and unusable outcomes and a revoked CA leave the lists unchanged.
// Requests are recorded before the early return, so a first run without responses can still ask
// for them.
void check_ingredient_signer(const IngredientSignerInput& in, StatusLists& lists, NetworkNeeds& needs) {
  const bool given = in.online.responses != nullptr && !in.online.responses->empty();
  if (in.chain == nullptr || in.chain->empty() || (!given && !in.ask_online)) return;
  const auto entries = summarize_certificate_chain(collect_ordered_chain(*in.chain, in.claim_signing_anchors));
  if (in.ask_online) request_online_ocsp(entries, std::nullopt, needs);
  if (!given) return;
  std::optional<OcspTime> signed_before;
  if (in.signed_before) signed_before = whole_seconds(*in.signed_before);
  const OnlineOcspResult online =
      check_ocsp_online_result(entries, in.online, signed_before, whole_seconds(in.validation_time));
  if (online.outcome == OnlineOcspOutcome::Revoked)
    push_failure_with_details(lists, sc::kSigningCredentialOcspRevoked, in.signature_uri,
                              std::string(kTextOnlineRevoked), online_ocsp_details());
}

std::string_view trust_source_text(TrustSource source) {
  switch (source) {
    case TrustSource::None: return "";
    case TrustSource::YourAnchors: return "your_anchors";
    case TrustSource::BuiltInList: return "built_in_list";
    case TrustSource::YourAllowedList: return "your_allowed_list";
    case TrustSource::BuiltInAllowedList: return "built_in_allowed_list";
  }
  return "";
}

// A signer is trusted in one of two ways: through a path to an anchor, or because its leaf matches
// an entry of the allowed list. Both also need a well-formed signer that is not revoked. The
// result names the way that applied, and None goes with any refusal.
TrustSource decide_signer_trust(const TrustDecisionInput& in, StatusLists& lists) {
  const bool has_allowed_list = in.allowed_list != nullptr && !in.allowed_list->is_absent();
  const trust::TrustAnchor* allowed = nullptr;
  if (in.leaf && has_allowed_list) {
    const trust::TrustAnchor* found = trust::find_trust_anchor(in.allowed_list->anchors(), *in.leaf, in.reference_time);
    // A match in the list is not enough: the leaf must also pass the profile check with the
    // accepted key usages and be valid at the reference time.
    if (found && trust::check_leaf_profile(*in.leaf, in.accepted_ekus) &&
        trust::certificate_valid_at(*in.leaf, in.reference_time))
      allowed = found;
  }
  const bool anchored_ok = in.path_built && in.anchored && in.leaf_acceptable;
  // Here there is nothing to judge the signer by. Without a leaf, or in the default profile, this
  // adds no entry; another profile with a leaf but neither a path nor an allowed list gets the
  // failure naming the missing anchors.
  if ((!in.leaf || !has_allowed_list) && !in.path_built) {
    if (!in.leaf || in.default_profile) return TrustSource::None;
    push_unless_untrusted(lists, in.signature_uri, kTextNoAnchors);
    return TrustSource::None;
  }
  if ((allowed || anchored_ok) && in.well_formed && !in.revoked) {
    push_success(lists, sc::kSigningCredentialTrusted, in.signature_uri, std::string(kTextTrusted));
    // The anchor path is named first when both ways hold. Past this line anchored_ok is false, so
    // allowed must be set and can be dereferenced.
    if (anchored_ok) return in.builtin_anchor ? TrustSource::BuiltInList : TrustSource::YourAnchors;
    return trust::is_anchor_of(*allowed, trust::iptc_vnpl_claim_signing_list()) ? TrustSource::BuiltInAllowedList
                                                                                : TrustSource::YourAllowedList;
  }
  // Reached also by a signer that matched an anchor or the list but is revoked or not well formed.
  push_unless_untrusted(lists, in.signature_uri, kTextUntrusted);
  return TrustSource::None;
}

// Adds the programme's stricter demands on top of the entries already pushed. Revocation
// information that was merely informational becomes a failure here: after an ocsp.skipped entry,
// the missing-information failure follows. The time-stamp demand is tested separately, so one
// manifest can get both failures.
void check_conformance_evidence(StatusLists& lists, bool conformance_program, std::string_view claim_signature_uri) {
  if (!conformance_program) return;
  if (has_code(lists.informational, sc::kSigningCredentialOcspSkipped) ||
      has_code(lists.informational, sc::kSigningCredentialOcspUnknown) ||
      has_code(lists.informational, sc::kSigningCredentialOcspInaccessible))
    push_failure(lists, sc::kQmConformanceRevocationInformationMissing, std::string(claim_signature_uri),
                 "conformance program requires usable revocation information (SHALL); the core spec reports this "
                 "as signingCredential.ocsp.skipped, .unknown, or .inaccessible");
  if (!has_code(lists.success, sc::kTimeStampTrusted))
    push_failure(lists, sc::kQmConformanceTrustedTimeStampMissing, std::string(claim_signature_uri),
                 "conformance program requires a trusted time-stamp (SHALL)");
}

}  // namespace quillmar::validate
