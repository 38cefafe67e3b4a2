#include "trust/path.hpp"

#include <algorithm>
#include <map>

#include "common/no_destructor.hpp"
#include "trust/constraints.hpp"
#include "common/der.hpp"
#include "trust/ext.hpp"
#include "trust/oids.hpp"
#include "trust/profile.hpp"

namespace quillmar::trust {
namespace {


// Issuer and subject name TLVs of a certificate, read without decoding it.
bool raw_names(Bytes der, Bytes& issuer, Bytes& subject) {
  ByteReader outer(der);
  der::Tlv cert, tbs, f;
  if (!der::read_tagged(outer, der::kTagSequence, cert, der::kStrict) || !outer.empty()) return false;
  ByteReader in(cert.content);
  if (!der::read_tagged(in, der::kTagSequence, tbs, der::kStrict)) return false;
  ByteReader t(tbs.content);
  std::uint8_t first = 0;
  if (t.peek_u8(first) && first == 0xA0 && !der::read_tlv(t, f, der::kStrict)) return false;  // version
  if (!der::read_tlv(t, f, der::kStrict) || !der::read_tlv(t, f, der::kStrict)) return false;  // serial, signature
  der::Tlv iss, validity, sub;
  if (!der::read_tagged(t, der::kTagSequence, iss, der::kStrict) ||
      !der::read_tagged(t, der::kTagSequence, validity, der::kStrict) ||
      !der::read_tagged(t, der::kTagSequence, sub, der::kStrict))
    return false;
  issuer = iss.whole;
  subject = sub.whole;
  return true;
}

// A pool entry is decoded only when the search first needs it: OpenSSL's
// decoding dominates the cost, and most anchors never match a name.
struct PoolCert {
  Bytes der;
  Bytes subject;
  Bytes issuer;
  std::optional<DecodedCert> decoded;
  bool tried = false;

  const DecodedCert* get() {
    if (!tried) {
      tried = true;
      auto d = decode_certificate(der);
      if (d) decoded = std::move(*d);
    }
    return decoded ? &*decoded : nullptr;
  }
};

std::optional<PoolCert> pool_cert(Bytes der) {
  PoolCert p;
  if (der.size() > kMaxCertificateBytes || !raw_names(der, p.issuer, p.subject)) return std::nullopt;
  p.der = der;
  return p;
}

// Worst to best; a constraint violation carries its text.
struct Outcome {
  enum class Kind : int { NoAnchor = 0, ConstraintViolation = 1, OutsideValidity = 2, Trusted = 3 };
  Kind kind = Kind::NoAnchor;
  std::string_view text;

  // True when this outcome is worse than the other one.
  bool less_than(const Outcome& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (kind == Kind::ConstraintViolation) return text < o.text;
    return false;
  }
};

// An anchor of the role, by its exact encoding.
struct RoleAnchor {
  Bytes der;
  std::size_t index;
};

// Certificates are told apart by their exact encodings. Anchors and the path
// are few, so plain scans beat hashing whole encodings.
struct Search {
  std::vector<PoolCert>& pool;
  const std::vector<RoleAnchor>& anchors;
  const DateTime& time;
  std::size_t budget = kPathSearchBudget;
  std::optional<std::size_t> anchor_index;
  std::vector<PoolCert*> path;
  // Signature checks are pure; a certificate pair reached again on another
  // branch is not verified twice.
  std::map<std::pair<const PoolCert*, const PoolCert*>, bool> verified;

  bool issued(PoolCert& subject, PoolCert& issuer) {
    auto [it, fresh] = verified.try_emplace({&subject, &issuer}, false);
    if (fresh) {
      const DecodedCert* s = subject.get();
      const DecodedCert* i = issuer.get();
      it->second = s && i && verify_certificate_signature(*s, *i);
    }
    return it->second;
  }

  bool on_path(Bytes der) const {
    return std::any_of(path.begin(), path.end(), [&](const PoolCert* p) { return bytes_equal(p->der, der); });
  }

  Outcome extend() {
    PoolCert& current = *path.back();
    if (!anchors.empty()) {
      auto it = std::find_if(anchors.begin(), anchors.end(),
                             [&](const RoleAnchor& a) { return bytes_equal(a.der, current.der); });
      if (it != anchors.end()) {
        std::vector<const X509*> certs;
        for (PoolCert* p : path) {
          const DecodedCert* d = p->get();
          if (!d) return {};
          certs.push_back(d->x509.get());
        }
        if (auto m = validate_path_constraints(certs)) return {Outcome::Kind::ConstraintViolation, *m};
        for (const X509* c : certs)
          if (!certificate_window_holds(c, time)) return {Outcome::Kind::OutsideValidity, {}};
        anchor_index = it->index;
        return {Outcome::Kind::Trusted, {}};
      }
    }
    if (path.size() >= kMaxPathCertificates) return {};
    if (bytes_equal(current.subject, current.issuer)) return {};
    if (pool.empty() || budget == 0) return {};

    Outcome best;
    for (PoolCert& cand : pool) {
      if (budget == 0) break;
      if (!bytes_equal(cand.subject, current.issuer)) continue;
      if (!issued(current, cand)) continue;
      if (on_path(cand.der)) continue;
      --budget;
      path.push_back(&cand);
      Outcome branch = extend();
      path.pop_back();
      if (!branch.less_than(best)) best = branch;
      if (best.kind == Outcome::Kind::Trusted) return best;
    }
    return best;
  }
};

}  // namespace

const std::vector<std::string>& accepted_ekus() {
  static const NoDestructor<std::vector<std::string>> kAccepted{
      std::vector<std::string>{"1.3.6.1.4.1.62558.2.1", "1.2.840.113583.1.1.5", "1.3.6.1.5.5.7.3.36",
                               "1.3.6.1.5.5.7.3.4", "1.3.6.1.4.1.311.76.59.1.9"}};
  return *kAccepted;
}

bool signer_certificate_acceptable(const X509* cert) {
  if (!cert || check_certificate_profile(cert, false)) return false;
  auto ekus = certificate_ekus(cert);
  if (!ekus) return false;
  for (const auto& e : *ekus)
    if (e == oids::kTimeStamping || e == oids::kOcspSigning) return false;
  const auto& accepted = accepted_ekus();
  return std::any_of(ekus->begin(), ekus->end(),
                     [&](const std::string& e) { return std::find(accepted.begin(), accepted.end(), e) != accepted.end(); });
}

bool check_leaf_profile(Bytes leaf_der) {
  auto d = decode_certificate(leaf_der);
  return d && signer_certificate_acceptable(d->x509.get());
}

bool certificate_within_validity(Bytes der, const DateTime& t) {
  auto d = decode_certificate(der);
  return d && certificate_window_holds(d->x509.get(), t);
}

std::optional<std::vector<std::string>> certificate_policies(Bytes der) {
  auto d = decode_certificate(der);
  if (!d) return std::nullopt;
  auto v = first_extension_value(d->x509.get(), oids::kCertificatePolicies);
  if (!v) return std::nullopt;
  auto cp = decode_all(*v, d2i_CERTIFICATEPOLICIES);
  if (!cp) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_POLICYINFO_num(cp.get()); ++i) {
    const POLICYINFO* info = sk_POLICYINFO_value(cp.get(), i);
    if (info) out.push_back(oid_text(info->policyid));
  }
  return out;
}

std::optional<ByteVec> issued_by_any_candidate(Bytes cert_der, const std::vector<Bytes>& candidates) {
  auto cert = decode_certificate(cert_der);
  if (!cert) return std::nullopt;
  auto issuer = issuer_name_der(cert->x509.get());
  if (!issuer) return std::nullopt;
  for (Bytes c : candidates) {
    // Names first: decoding is the expensive step and most candidates differ.
    Bytes cand_issuer, cand_subject;
    if (!raw_names(c, cand_issuer, cand_subject) || !bytes_equal(cand_subject, *issuer)) continue;
    auto cand = decode_certificate(c);
    if (!cand) continue;
    auto subject = subject_name_der(cand->x509.get());
    if (subject && *subject == *issuer && verify_certificate_signature(*cert, *cand)) return cand->der;
  }
  return std::nullopt;
}

CertificatePathResult build_certificate_path(Bytes leaf_der, const std::vector<ByteVec>& chain, AnchorSpan anchors,
                                             TrustRole role, const std::optional<DateTime>& time) {
  CertificatePathResult result;
  result.time_used = time ? *time : utc_now();

  auto leaf = pool_cert(leaf_der);
  const DecodedCert* leaf_cert = leaf ? leaf->get() : nullptr;
  if (!leaf_cert) {
    auto d = decode_certificate(leaf_der);
    result.status = PathStatus::InvalidLeaf;
    result.message = std::string(kInvalidLeafPrefix) + (d ? std::string("names cannot be read") : d.error());
    result.within_validity = true;
    // A signer whose certificate cannot be read is never acceptable.
    result.signer_acceptable = false;
    return result;
  }
  result.signer_acceptable = signer_certificate_acceptable(leaf_cert->x509.get());

  std::vector<PoolCert> pool;
  pool.reserve(chain.size() + anchors.size());
  for (const ByteVec& c : chain)
    if (auto p = pool_cert(c)) pool.push_back(std::move(*p));
  std::vector<RoleAnchor> role_anchors;
  role_anchors.reserve(anchors.size());
  for (const IndexedAnchor& a : collect_anchors_for_role(anchors, role, result.time_used)) {
    auto p = pool_cert(a.anchor->cert_der);
    if (!p) continue;
    role_anchors.push_back({p->der, a.index});  // the first with equal bytes is the one found
    pool.push_back(std::move(*p));
  }

  Search search{pool, role_anchors, result.time_used, kPathSearchBudget, std::nullopt, {}, {}};
  search.path.push_back(&*leaf);
  const Outcome outcome = search.extend();

  switch (outcome.kind) {
    case Outcome::Kind::NoAnchor:
      result.status = PathStatus::NoAnchor;
      result.message = std::string(kNoTrustedAnchor);
      result.within_validity = certificate_window_holds(leaf_cert->x509.get(), result.time_used);
      break;
    case Outcome::Kind::ConstraintViolation:
      result.status = PathStatus::ConstraintViolation;
      result.message = std::string(outcome.text);
      break;
    case Outcome::Kind::OutsideValidity:
      result.status = PathStatus::OutsideValidity;
      result.message = std::string(kChainOutsideValidity);
      result.within_validity = false;
      break;
    case Outcome::Kind::Trusted:
      result.status = PathStatus::Trusted;
      result.anchored = true;
      result.anchor_index = search.anchor_index;
      break;
  }
  return result;
}

}  // namespace quillmar::trust
