/*
 * Decides whether a certificate path, leaf first and anchor last, is acceptable.
 * validate_path_constraints runs the profile check, path length, name constraints and policies in
 * that order, and the first broken rule ends the run with its message; no value means the path
 * passed. Name constraints work on NameItem, a plain copy of a name, so that a subject, a
 * subjectAltName entry and a subtree base can all meet in match_item. An index into the path
 * doubles as the number of certificates below that position, which the numeric limits rely on.
 */
#include "trust/constraints.hpp"

#include <algorithm>
#include <set>

#include "trust/cert.hpp"
#include "common/ascii.hpp"
#include "common/der.hpp"
#include "common/openssl.hpp"
#include "trust/ext.hpp"
#include "trust/oids.hpp"
#include "trust/profile.hpp"

namespace quillmar::trust {
namespace {

constexpr std::string_view kPathLen = "issuer pathLenConstraint violated";
constexpr std::string_view kNcMalformed = "name constraints extension is malformed";
constexpr std::string_view kNcMinMax = "name constraints use the unsupported minimum/maximum fields";
constexpr std::string_view kNcForm = "name constraints use an unsupported name form";
constexpr std::string_view kNcExcluded = "certificate name falls inside an excluded name subtree";
constexpr std::string_view kNcNotPermitted = "certificate name falls outside every permitted name subtree";
// A subjectAltName that cannot be read would otherwise hide its names from
// the constraints; under a constraint it is refused.
constexpr std::string_view kNcSanMalformed = "certificate subjectAltName is malformed under name constraints";
constexpr std::string_view kPolicyMapping = "certificate policy mapping is not supported";
constexpr std::string_view kPolicyConstraintsMalformed = "policy constraints extension is malformed";
constexpr std::string_view kPolicyNotAsserted = "an explicit certificate policy is required but not asserted";
constexpr std::string_view kPoliciesMalformed = "certificate policies extension is malformed";
constexpr std::string_view kNoCommonPolicy = "no certificate policy is common to the whole path";

// One name of a certificate in the forms the constraints read.
struct NameItem {
  int form = -1;               // GEN_EMAIL, GEN_DNS, GEN_DIRNAME, GEN_URI, GEN_IPADD or another form
  std::string text;            // email, DNS, URI
  ByteVec bytes;               // iPAddress octets
  std::vector<ByteVec> rdns;   // directoryName, each RDN as DER
  // Tells an unreadable directory name from an empty one. As a subtree base, an empty rdns is a
  // prefix of every name, so without this flag an unreadable base would match them all.
  bool dirname_ok = true;
};

// The value of a non-negative INTEGER, saturating; none when negative.
std::optional<std::uint64_t> asn1_uint(const ASN1_INTEGER* a) {
  if (!a || ASN1_STRING_type(a) == V_ASN1_NEG_INTEGER) return std::nullopt;
  std::uint64_t v = 0;
  if (ASN1_INTEGER_get_uint64(&v, a) != 1) {
    ERR_clear_error();
    // A value too large for 64 bits becomes the largest one, so a huge pathLenConstraint acts as
    // no limit. The failed conversion leaves an entry on the OpenSSL error queue, which is cleared
    // so that later calls do not see it.
    return UINT64_MAX;
  }
  return v;
}

std::string asn1_text(const ASN1_STRING* s) {
  const Bytes b = asn1_bytes(s);
  return std::string(b.begin(), b.end());
}

// Cuts a name into its RDNs, keeping the tag and length of each, so that two RDNs can be compared
// as plain bytes. An empty name gives an empty list; none means the encoding could not be read.
std::optional<std::vector<ByteVec>> split_rdns(const X509_NAME* name) {
  const auto der = i2d_bytes(name, i2d_X509_NAME);
  if (!der) return std::nullopt;
  ByteReader r(*der);
  der::Tlv seq;
  if (!der::read_tagged(r, der::kTagSequence, seq, der::kStrict) || !r.empty()) return std::nullopt;
  std::vector<ByteVec> rdns;
  ByteReader in(seq.content);
  while (!in.empty()) {
    der::Tlv rdn;
    if (!der::read_tagged(in, der::kTagSet, rdn, der::kStrict)) return std::nullopt;
    rdns.emplace_back(rdn.whole.begin(), rdn.whole.end());
  }
  return rdns;
}

NameItem item_from_general_name(const GENERAL_NAME* g) {
  NameItem n;
  if (!g) return n;
  n.form = g->type;
  switch (g->type) {
    case GEN_EMAIL: n.text = asn1_text(g->d.rfc822Name); break;
    case GEN_DNS: n.text = asn1_text(g->d.dNSName); break;
    case GEN_URI: n.text = asn1_text(g->d.uniformResourceIdentifier); break;
    case GEN_IPADD: {
      const Bytes ip = asn1_bytes(g->d.iPAddress);
      n.bytes.assign(ip.begin(), ip.end());
      break;
    }
    case GEN_DIRNAME: {
      auto rdns = split_rdns(g->d.directoryName);
      if (rdns) n.rdns = std::move(*rdns);
      else n.dirname_ok = false;
      break;
    }
    default: break;
  }
  return n;
}

// Must list the same forms match_item has cases for. A form let through here without a case there
// would never match, so an excluded subtree of that form would have no effect.
bool supported_form(int form) {
  return form == GEN_EMAIL || form == GEN_DNS || form == GEN_DIRNAME || form == GEN_URI || form == GEN_IPADD;
}

// Case is ignored. An empty base covers every name, "example.com" covers itself and the names
// below it, and ".example.com" covers only the names below.
bool dns_rule(std::string_view name_in, std::string_view base_in) {
  const std::string name = ascii_lowercase(name_in);
  const std::string base = ascii_lowercase(base_in);
  if (base.empty()) return true;
  if (name == base) return true;
  std::string_view suffix = base;
  if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  // Keeps the index in the last line from wrapping below zero. That line demands a label boundary:
  // "badexample.com" ends with "example.com", but the character before it is 'd' and not a dot, so
  // it does not match.
  if (name.size() <= suffix.size()) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return name[name.size() - suffix.size() - 1] == '.';
}

bool match_item(const NameItem& name, const NameItem& base) {
  if (name.form != base.form) return false;
  switch (name.form) {
    case GEN_EMAIL: {
      const std::string n = ascii_lowercase(name.text);
      const std::string b = ascii_lowercase(base.text);
      // A base with '@' must equal the whole address. Otherwise only the domain counts:
      // "example.com" covers mail at example.com but not at mail.example.com, while ".example.com"
      // does the reverse.
      if (b.find('@') != std::string::npos) return n == b;
      const auto at = n.find('@');
      if (at == std::string::npos) return false;
      const std::string domain = n.substr(at + 1);
      if (!b.empty() && b.front() == '.') return dns_rule(domain, b);
      return domain == b;
    }
    case GEN_DNS: return dns_rule(name.text, base.text);
    case GEN_DIRNAME: {
      // A base matches when its RDNs are a prefix of the name's. DER bytes are compared, so the
      // same text in another string type or letter case does not match.
      if (!name.dirname_ok || !base.dirname_ok) return false;
      if (base.rdns.size() > name.rdns.size()) return false;
      for (std::size_t i = 0; i < base.rdns.size(); ++i)
        if (base.rdns[i] != name.rdns[i]) return false;
      return true;
    }
    case GEN_URI: {
      const std::string& uri = name.text;
      const auto sep = uri.find("://");
      if (sep == std::string::npos) return false;
      std::string_view authority(uri);
      authority.remove_prefix(sep + 3);
      const auto end = authority.find_first_of("/?#");
      if (end != std::string_view::npos) authority = authority.substr(0, end);
      const auto at = authority.rfind('@');
      if (at != std::string_view::npos) authority.remove_prefix(at + 1);
      const auto colon = authority.find(':');
      const std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
      return dns_rule(host, base.text);
    }
    case GEN_IPADD: {
      if (base.bytes.size() != 2 * name.bytes.size()) return false;
      const std::size_t n = name.bytes.size();
      for (std::size_t i = 0; i < n; ++i)
        if (((base.bytes[i] ^ name.bytes[i]) & base.bytes[n + i]) != 0) return false;
      return true;
    }
    default: return false;
  }
}

// The names of one certificate the constraints apply to; none when its
// subjectAltName is present but cannot be read.
std::optional<std::vector<NameItem>> certificate_names(const X509* cert) {
  std::vector<NameItem> names;
  NameItem subject;
  subject.form = GEN_DIRNAME;
  auto rdns = split_rdns(X509_get_subject_name(cert));
  if (rdns) subject.rdns = std::move(*rdns);
  else subject.dirname_ok = false;
  names.push_back(std::move(subject));

  // An emailAddress attribute of the subject is also listed as an email name, so email subtrees
  // reach addresses held outside the subjectAltName.
  const X509_NAME* sn = X509_get_subject_name(cert);
  const int count = X509_NAME_entry_count(sn);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(sn, i);
    if (!e || oid_text(X509_NAME_ENTRY_get_object(e)) != oids::kEmailAddress) continue;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!v || ASN1_STRING_type(v) != V_ASN1_IA5STRING) continue;
    NameItem email;
    email.form = GEN_EMAIL;
    email.text = asn1_text(v);
    names.push_back(std::move(email));
  }

  if (auto v = first_extension_value(cert, oids::kSubjectAltName)) {
    auto san = decode_all(*v, d2i_GENERAL_NAMES);
    if (!san) return std::nullopt;
    for (int i = 0; i < sk_GENERAL_NAME_num(san.get()); ++i)
      names.push_back(item_from_general_name(sk_GENERAL_NAME_value(san.get(), i)));
  }
  return names;
}

struct Subtree {
  NameItem base;
};

// Reads one side of a nameConstraints extension, applying the two subtree rules.
std::optional<std::string_view> read_subtrees(const STACK_OF(GENERAL_SUBTREE) * in, std::vector<Subtree>& out) {
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(in); ++i) {
    const GENERAL_SUBTREE* st = sk_GENERAL_SUBTREE_value(in, i);
    if (!st) return kNcMalformed;
    // An absent minimum and an explicit 0 are both accepted; a maximum is refused whatever its
    // value.
    if ((st->minimum && asn1_uint(st->minimum) != std::optional<std::uint64_t>(0)) || st->maximum) return kNcMinMax;
    if (!st->base || !supported_form(st->base->type)) return kNcForm;
    out.push_back(Subtree{item_from_general_name(st->base)});
  }
  return std::nullopt;
}

// Applies the constraints of each certificate above the leaf, anchor included, to every
// certificate below it; in a path of four, those of path[2] bind path[0] and path[1]. Each
// issuer's subtrees are tested on their own and not merged, so a name has to satisfy all of them.
std::optional<std::string_view> check_name_constraints(const std::vector<const X509*>& path) {
  const std::size_t n = path.size();
  for (std::size_t k = 1; k < n; ++k) {
    auto v = first_extension_value(path[k], oids::kNameConstraints);
    if (!v) continue;
    auto nc = decode_all(*v, d2i_name_constraints);
    if (!nc) return kNcMalformed;
    std::vector<Subtree> permitted, excluded;
    if (nc->permittedSubtrees)
      if (auto m = read_subtrees(nc->permittedSubtrees, permitted)) return m;
    if (nc->excludedSubtrees)
      if (auto m = read_subtrees(nc->excludedSubtrees, excluded)) return m;

    for (std::size_t j = 0; j < k; ++j) {
      auto names = certificate_names(path[j]);
      if (!names) return kNcSanMalformed;
      // Exclusion is tested first and wins: one match refuses the path even if a permitted subtree
      // covers the same name.
      for (const auto& name : *names)
        for (const auto& st : excluded)
          if (match_item(name, st.base)) return kNcExcluded;
      if (permitted.empty()) continue;
      for (const auto& name : *names) {
        // Permitted subtrees bind only names of their own form, and one match is enough. With just
        // the DNS base example.com permitted, a.example.com passes, other.org is refused and an
        // iPAddress name is left alone.
        bool any_of_form = false, matched = false;
        for (const auto& st : permitted) {
          if (st.base.form != name.form) continue;
          any_of_form = true;
          if (match_item(name, st.base)) {
            matched = true;
            break;
          }
        }
        if (any_of_form && !matched) return kNcNotPermitted;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> check_policies(const std::vector<const X509*>& path) {
  const std::size_t n = path.size();
  bool explicit_required = false;
  for (std::size_t k = 1; k < n; ++k) {
    if (has_extension(path[k], oids::kPolicyMappings)) return kPolicyMapping;
    auto v = first_extension_value(path[k], oids::kPolicyConstraints);
    if (!v) continue;
    auto pc = decode_all(*v, d2i_policy_constraints);
    if (!pc) return kPolicyConstraintsMalformed;
    if (pc->requireExplicitPolicy) {
      const auto r = asn1_uint(pc->requireExplicitPolicy);
      // k certificates lie below path[k]. A value of 0 demands a policy wherever it appears above
      // the leaf; a value of 2 does so from path[3] upward, since 3 > 2. A negative value counts
      // as a demand.
      if (!r || k > *r) explicit_required = true;
    }
  }
  if (!explicit_required || n == 1) return std::nullopt;

  std::set<std::string> running;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto v = first_extension_value(path[i], oids::kCertificatePolicies);
    if (!v) return kPolicyNotAsserted;
    auto cp = decode_all(*v, d2i_CERTIFICATEPOLICIES);
    if (!cp) return kPoliciesMalformed;
    std::set<std::string> mine;
    for (int p = 0; p < sk_POLICYINFO_num(cp.get()); ++p) {
      const POLICYINFO* info = sk_POLICYINFO_value(cp.get(), p);
      if (!info) continue;
      std::string oid = oid_text(info->policyid);
      // anyPolicy is dropped and not treated as a wildcard, so a certificate asserting only that
      // is refused as asserting none.
      if (oid != oids::kAnyPolicy) mine.insert(std::move(oid));
    }
    if (mine.empty()) return kPolicyNotAsserted;
    // The leaf seeds the set, since intersecting with an empty one would leave nothing. {A, B} and
    // then {B, C} leave {B}; a further {A} empties the set, which is refused after the loop.
    if (i == 0) {
      running = std::move(mine);
    } else {
      std::set<std::string> kept;
      for (const auto& o : running)
        if (mine.count(o)) kept.insert(o);
      running = std::move(kept);
    }
  }
  if (running.empty()) return kNoCommonPolicy;
  return std::nullopt;
}

}  // namespace

bool match_dns_constraint(std::string_view name, std::string_view base) { return dns_rule(name, base); }

// Compares against the base only; the subtree's minimum and maximum are not looked at here, unlike
// in read_subtrees.
bool match_name_constraints(const GENERAL_NAME* name, const GENERAL_SUBTREE* subtree) {
  if (!name || !subtree || !subtree->base) return false;
  return match_item(item_from_general_name(name), item_from_general_name(subtree->base));
}

std::optional<std::string_view> validate_path_constraints(const std::vector<const X509*>& path) {
  const std::size_t n = path.size();
  if (n == 0) return std::nullopt;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (auto m = check_certificate_profile(path[i], i != 0)) return m;

  // k - 1 certificates stand between path[k] and the leaf, so at k = 1 there are none to count.
  // With a pathLenConstraint of 1, path[2] passes (1 > 1 is false) and path[3] fails (2 > 1). A
  // negative value fails too, and the anchor's own limit is applied like the others.
  for (std::size_t k = 2; k < n; ++k) {
    auto bc = first_basic_constraints(path[k], oids::kBasicConstraints);
    if (!bc || !bc->pathlen) continue;
    const auto p = asn1_uint(bc->pathlen);
    if (!p || k - 1 > *p) return kPathLen;
  }

  if (auto m = check_name_constraints(path)) return m;
  return check_policies(path);
}

}  // namespace quillmar::trust
