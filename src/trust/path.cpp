#include "trust/path.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>

#include "common/no_destructor.hpp"
#include "common/process_exit.hpp"
#include "crypto/cert_memo.hpp"
#include "trust/constraints.hpp"
#include "common/der.hpp"
#include "trust/ext.hpp"
#include "trust/oids.hpp"
#include "trust/profile.hpp"
#include "trust-lists/builtin_der.hpp"

namespace quillmar::trust {
namespace {

// Whether der is one of the certificates built into the program, by place and
// size: those bytes lie in static storage, the same for the whole process.
bool is_builtin_der(Bytes der) {
  static const NoDestructor<std::vector<Bytes>> places([] {
    std::vector<Bytes> all;
    for (auto list : {trust_lists::claim_signing_der(), trust_lists::timestamp_authority_der(),
                      trust_lists::end_entity_allowed_der(), trust_lists::cawg_identity_smime_roots_der()})
      all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end(),
              [](Bytes a, Bytes b) { return std::less<const std::uint8_t*>()(a.data(), b.data()); });
    return all;
  }());
  auto it = std::lower_bound(places->begin(), places->end(), der.data(), [](Bytes a, const std::uint8_t* p) {
    return std::less<const std::uint8_t*>()(a.data(), p);
  });
  return it != places->end() && it->data() == der.data() && it->size() == der.size();
}

// The anchors of every call and the chain of every file are searched for
// names several times a call. A reading is a pure function of the bytes, so
// each thread keeps its last ones, found by where the bytes lie and taken
// only while they are still the same bytes; the oldest leave first.
class NameReadings {
 public:
  bool read(Bytes der, Bytes& issuer, Bytes& subject) {
    auto it = by_place_.find(der.data());
    // Bytes built into the program never change in place: no compare for them.
    const bool same = it != by_place_.end() &&
                      (it->second.builtin ? it->second.der.size() == der.size() : bytes_equal(it->second.der, der));
    if (!same) {
      if (der.size() > kNameReadingMaxBytes) return read_certificate_names(der, issuer, subject);
      it = remember(der);
    }
    const Reading& r = it->second;
    if (!r.readable) return false;
    issuer = der.subspan(r.issuer_at, r.issuer_len);
    subject = der.subspan(r.subject_at, r.subject_len);
    return true;
  }

 private:
  struct Reading {
    ByteVec der;
    bool readable = false;
    bool builtin = false;
    std::size_t issuer_at = 0, issuer_len = 0, subject_at = 0, subject_len = 0;
  };
  using Map = std::unordered_map<const std::uint8_t*, Reading>;

  Map::iterator remember(Bytes der) {
    auto stale = by_place_.find(der.data());
    if (stale != by_place_.end()) {
      bytes_ -= stale->second.der.size();
      order_.erase(std::find(order_.begin(), order_.end(), der.data()));
      by_place_.erase(stale);
    }
    while (!order_.empty() && (order_.size() >= kNameReadings || bytes_ + der.size() > kNameReadingBytes)) {
      auto old = by_place_.find(order_.front());
      bytes_ -= old->second.der.size();
      by_place_.erase(old);
      order_.pop_front();
    }
    Reading r;
    r.der.assign(der.begin(), der.end());
    Bytes issuer, subject;
    r.readable = read_certificate_names(der, issuer, subject);
    r.builtin = is_builtin_der(der);
    if (r.readable) {
      r.issuer_at = static_cast<std::size_t>(issuer.data() - der.data());
      r.issuer_len = issuer.size();
      r.subject_at = static_cast<std::size_t>(subject.data() - der.data());
      r.subject_len = subject.size();
    }
    bytes_ += der.size();
    order_.push_back(der.data());
    return by_place_.emplace(der.data(), std::move(r)).first;
  }

  Map by_place_;
  std::deque<const std::uint8_t*> order_;
  std::size_t bytes_ = 0;
};

bool raw_names(Bytes der, Bytes& issuer, Bytes& subject) {
  if (der.empty()) return read_certificate_names(der, issuer, subject);
  return process_exit::thread_memo<NameReadings>().read(der, issuer, subject);
}

// A pool entry's names are read, and it is decoded, only when the search
// first needs them: OpenSSL's decoding dominates the cost, and most anchors
// never match a name.
struct PoolCert {
  Bytes der;
  Bytes subject;
  Bytes issuer;
  UniquePtr<X509> decoded;  // from exactly `der`
  bool tried = false;
  enum class Names : std::uint8_t { Unread, Read, Unreadable } names = Names::Unread;

  void take_names(const AnchorNames& n) {
    names = n.readable ? Names::Read : Names::Unreadable;
    issuer = n.issuer;
    subject = n.subject;
  }

  bool read_names() {
    if (names == Names::Unread) names = raw_names(der, issuer, subject) ? Names::Read : Names::Unreadable;
    return names == Names::Read;
  }

  // An entry whose names cannot be read has no subject.
  bool subject_is(Bytes name) { return read_names() && bytes_equal(subject, name); }

  const X509* get() {
    if (!tried) {
      tried = true;
      auto d = decode_certificate_x509(der);
      if (d) decoded = std::move(*d);
    }
    return decoded.get();
  }
};

std::optional<PoolCert> pool_cert(Bytes der) {
  if (der.size() > kMaxCertificateBytes) return std::nullopt;
  PoolCert p;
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
      const X509* s = subject.get();
      const X509* i = issuer.get();
      it->second = s && i && verify_certificate_signature(s, subject.der, i, issuer.der);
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
        std::vector<Bytes> ders;
        certs.reserve(path.size());
        ders.reserve(path.size());
        for (PoolCert* p : path) {
          const X509* d = p->get();
          if (!d) return {};
          certs.push_back(d);
          ders.push_back(p->der);
        }
        // The constraints are a pure function of the path, which repeats from file to file.
        std::optional<std::string_view> violation;
        if (auto known = crypto::remembered_path_check(ders)) {
          violation = *known;
        } else {
          violation = validate_path_constraints(certs);
          crypto::remember_path_check(ders, violation);
        }
        if (violation) return {Outcome::Kind::ConstraintViolation, *violation};
        for (const X509* c : certs)
          if (!certificate_window_holds(c, time)) return {Outcome::Kind::OutsideValidity, {}};
        anchor_index = it->index;
        return {Outcome::Kind::Trusted, {}};
      }
    }
    if (path.size() >= kMaxPathCertificates) return {};
    if (!current.read_names() || bytes_equal(current.subject, current.issuer)) return {};
    if (pool.empty() || budget == 0) return {};

    Outcome best;
    for (PoolCert& cand : pool) {
      if (budget == 0) break;
      if (!cand.subject_is(current.issuer)) continue;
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

namespace {

bool judge_signer(const X509* cert, const std::vector<std::string>& accepted) {
  if (check_certificate_profile(cert, false)) return false;
  auto ekus = certificate_ekus(cert);
  if (!ekus) return false;
  for (const auto& e : *ekus)
    if (e == oids::kTimeStamping || e == oids::kOcspSigning) return false;
  return std::any_of(ekus->begin(), ekus->end(),
                     [&](const std::string& e) { return std::find(accepted.begin(), accepted.end(), e) != accepted.end(); });
}

}  // namespace

bool signer_certificate_acceptable(const X509* cert, const std::vector<std::string>* accepted) {
  if (!cert) return false;
  // The memo keeps only the judgement against the fixed purposes: a caller's list is judged afresh.
  if (accepted != nullptr) return judge_signer(cert, *accepted);
  crypto::CertificateFacts* facts = crypto::certificate_facts(cert);
  if (!facts) return judge_signer(cert, accepted_ekus());
  if (!facts->signer_acceptable) facts->signer_acceptable = judge_signer(cert, accepted_ekus());
  return *facts->signer_acceptable;
}

bool check_leaf_profile(Bytes leaf_der, const std::vector<std::string>* accepted) {
  auto d = decode_certificate_x509(leaf_der);
  return d && signer_certificate_acceptable(d->get(), accepted);
}

bool certificate_within_validity(Bytes der, const DateTime& t) {
  auto d = decode_certificate_x509(der);
  return d && certificate_window_holds(d->get(), t);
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
  if (leaf && !leaf->read_names()) leaf.reset();
  const X509* leaf_cert = leaf ? leaf->get() : nullptr;
  if (!leaf_cert) {
    auto d = decode_certificate(leaf_der);
    result.status = PathStatus::InvalidLeaf;
    result.message = std::string(kInvalidLeafPrefix) + (d ? std::string("names cannot be read") : d.error());
    result.within_validity = true;
    // A signer whose certificate cannot be read is never acceptable.
    result.signer_acceptable = false;
    return result;
  }
  result.signer_acceptable = signer_certificate_acceptable(leaf_cert);

  std::vector<PoolCert> pool;
  pool.reserve(chain.size() + anchors.size());
  for (const ByteVec& c : chain)
    if (auto p = pool_cert(c)) pool.push_back(std::move(*p));
  std::vector<RoleAnchor> role_anchors;
  role_anchors.reserve(anchors.size());
  for (const IndexedAnchor& a : collect_anchors_for_role(anchors, role, result.time_used)) {
    auto p = pool_cert(a.anchor->cert_der);
    if (!p) continue;
    if (const AnchorNames* n = a.anchor->names_of_bytes()) p->take_names(*n);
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
      result.within_validity = certificate_window_holds(leaf_cert, result.time_used);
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
