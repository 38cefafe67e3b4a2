/*
 * Decides whether a leaf certificate is acceptable for a CAWG identity and, if so, on what ground.
 * evaluate_cawg_trust settles profile and revocation first, then branches on the key purpose:
 * document signing, or else email protection, which also needs an accepted S/MIME policy. In both
 * branches a match in the allowed list takes precedence over a path to an anchor. The answer, with
 * its ground or its reason, travels in a TrustOutcome, and no state is kept between calls.
 */
#include "cawg/x509_trust.hpp"

#include <algorithm>

#include "trust/cert.hpp"
#include "trust/path.hpp"
#include "trust/profile.hpp"

namespace quillmar::cawg {
namespace {

constexpr std::string_view kSmimePolicies[] = {"2.23.140.1.5.2.2", "2.23.140.1.5.2.3", "2.23.140.1.5.3.2",
                                               "2.23.140.1.5.3.3", "2.23.140.1.5.4.2", "2.23.140.1.5.4.3"};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The anchor a trusted path ends at, if any.
const trust::TrustAnchor* anchored_at(Bytes leaf, const std::vector<ByteVec>& chain, trust::AnchorSpan anchors,
                                      const DateTime& time) {
  // The first chain entry is dropped because the leaf is passed separately: {leaf, A, B} hands on
  // {A, B}. A chain of zero or one entries hands on nothing; the size test also keeps begin() + 1
  // valid.
  std::vector<ByteVec> rest;
  if (chain.size() > 1) rest.assign(chain.begin() + 1, chain.end());
  auto path = trust::build_certificate_path(leaf, rest, anchors, trust::TrustRole::CawgIdentity, time);
  // The index is checked against the span before use. The returned pointer refers into the
  // caller's anchors, so it lives only as long as they do.
  if (path.status != trust::PathStatus::Trusted || !path.anchor_index || *path.anchor_index >= anchors.size())
    return nullptr;
  return &anchors[*path.anchor_index];
}

TrustOutcome trusted(std::string source, std::string_view eku, std::optional<std::string> policy) {
  TrustOutcome o;
  o.kind = TrustOutcomeKind::Trusted;
  o.source = std::move(source);
  o.eku = std::string(eku);
  o.policy = std::move(policy);
  return o;
}

TrustOutcome failed(TrustOutcomeKind kind, std::string reason) {
  TrustOutcome o;
  o.kind = kind;
  o.reason = std::move(reason);
  return o;
}

}  // namespace

// When several accepted policies are present, the first in the certificate's own order is
// returned, not the first in kSmimePolicies.
std::optional<std::string> smime_policy_of(Bytes cert_der) {
  auto policies = trust::certificate_policies(cert_der);
  if (!policies) return std::nullopt;
  for (const auto& p : *policies)
    for (auto accepted : kSmimePolicies)
      if (p == accepted) return p;
  return std::nullopt;
}

// Document signing wins when both purposes are present. For email protection the eku is filled in
// even when no accepted policy was found, so callers must look at policy as well.
IdentityEku check_identity_eku(Bytes leaf) {
  auto cert = trust::decode_certificate(leaf);
  if (!cert) return {};
  auto ekus = trust::certificate_ekus(cert.value().x509.get());
  if (!ekus || ekus->empty()) return {};
  if (contains(*ekus, kEkuDocumentSigning)) return {std::string(kEkuDocumentSigning), std::nullopt};
  if (contains(*ekus, kEkuEmailProtection)) return {std::string(kEkuEmailProtection), smime_policy_of(leaf)};
  return {};
}

TrustOutcome evaluate_cawg_trust(Bytes leaf, const std::vector<ByteVec>& chain, const DateTime& trusted_time,
                                 const DateTime& reference_time, std::optional<trust::AnchorSpan> anchors,
                                 std::optional<trust::AnchorSpan> allowed, bool timestamp_trusted,
                                 EmbeddedStatus embedded) {
  auto cert = trust::decode_certificate(leaf);
  if (!cert || trust::check_certificate_profile(cert.value().x509.get(), false))
    return failed(TrustOutcomeKind::Untrusted, "leaf_profile_unacceptable");
  // Revocation is tested before either list is consulted, so an allowed or anchored leaf cannot
  // override it.
  if (embedded == EmbeddedStatus::CaRevoked) return failed(TrustOutcomeKind::Untrusted, "ca_revoked");

  // With neither list supplied there is nothing to judge against, so later failures are
  // NotTrusted. A supplied but empty list still counts as supplied and gives Untrusted.
  const TrustOutcomeKind soft = anchors || allowed ? TrustOutcomeKind::Untrusted : TrustOutcomeKind::NotTrusted;
  auto ekus = trust::certificate_ekus(cert.value().x509.get());
  if (!ekus || ekus->empty()) return failed(soft, "eku_not_accepted");

  // Every path in this branch returns, so a certificate that carries both purposes is never
  // retried as S/MIME.
  if (contains(*ekus, kEkuDocumentSigning)) {
    if (allowed && trust::find_trust_anchor(*allowed, leaf, trusted_time) != nullptr)
      return trusted("allowed_list", kEkuDocumentSigning, std::nullopt);
    if (anchors && anchored_at(leaf, chain, *anchors, trusted_time) != nullptr)
      return trusted("document_signing", kEkuDocumentSigning, std::nullopt);
    return failed(soft, "document_signing_anchor_required");
  }
  if (!contains(*ekus, kEkuEmailProtection)) return failed(soft, "eku_not_accepted");

  auto policy = smime_policy_of(leaf);
  if (!policy) return failed(soft, "smime_policy_not_accepted");
  // The comparison is strict: a reference time of 1806537600 is outside, yet a trusted timestamp
  // of 1806537599 still brings the credential inside.
  const bool inside = reference_time.unix_seconds < kSmimeInterimCutoff ||
                      (timestamp_trusted && trusted_time.unix_seconds < kSmimeInterimCutoff);
  // Both sources are gathered before any verdict, since what an interim source is worth depends on
  // the cutoff.
  std::optional<trust::IdentityAnchorSource> allowed_source;
  if (allowed)
    if (const auto* a = trust::find_trust_anchor(*allowed, leaf, trusted_time)) allowed_source = a->identity_source;
  std::optional<trust::IdentityAnchorSource> anchor_source;
  if (anchors)
    if (const auto* a = anchored_at(leaf, chain, *anchors, trusted_time)) anchor_source = a->identity_source;

  using Src = trust::IdentityAnchorSource;
  if (inside) {
    if (allowed_source) return trusted("allowed_list", kEkuEmailProtection, policy);
    if (anchor_source)
      return trusted(std::string(trust::identity_source_text(*anchor_source)), kEkuEmailProtection, policy);
    return failed(soft, "credential_untrusted");
  }
  // From the cutoff on, interim sources no longer count. An interim match in the allowed list does
  // not block a non-interim anchor, which is tried next.
  if (allowed_source && *allowed_source != Src::SmimeInterim)
    return trusted("allowed_list", kEkuEmailProtection, policy);
  if (anchor_source && *anchor_source != Src::SmimeInterim)
    return trusted(std::string(trust::identity_source_text(*anchor_source)), kEkuEmailProtection, policy);
  // Only interim matches can get here. With a trusted timestamp, its time is itself at or past the
  // cutoff, hence expired; without one, an earlier trusted timestamp could still have helped, and
  // the reason says so.
  if (anchor_source == Src::SmimeInterim || allowed_source == Src::SmimeInterim)
    return failed(soft, timestamp_trusted ? "smime_interim_expired" : "trusted_timestamp_required");
  return failed(soft, "credential_untrusted");
}

}  // namespace quillmar::cawg
