#include "crypto/cert_memo.hpp"

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/err.h>

namespace quillmar::crypto {
namespace {

std::string_view view(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Whole encodings are hashed: a hash of part of them would let crafted
// certificates that share that part crowd into one bucket.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A check's key: the kind, the subject's length, then both encodings, so no
// two pairs share a key. Looked up through its parts, without building it.
struct CheckParts {
  CheckKind kind;
  std::string_view subject;
  std::string_view issuer;
};
constexpr std::size_t kCheckHeader = 9;

std::string check_key(const CheckParts& c) {
  std::string key;
  key.reserve(kCheckHeader + c.subject.size() + c.issuer.size());
  key.push_back(static_cast<char>(c.kind));
  const std::uint64_t n = c.subject.size();
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  key.append(c.subject);
  key.append(c.issuer);
  return key;
}

CheckParts check_parts(std::string_view key) {
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < kCheckHeader; ++i) n = (n << 8) | static_cast<unsigned char>(key[i]);
  const std::string_view rest = key.substr(kCheckHeader);
  return {static_cast<CheckKind>(key[0]), rest.substr(0, n), rest.substr(n)};
}

struct CheckHash {
  using is_transparent = void;
  std::size_t operator()(const CheckParts& c) const {
    const std::hash<std::string_view> h;
    return (h(c.subject) * 31 + h(c.issuer)) ^ static_cast<std::size_t>(c.kind);
  }
  std::size_t operator()(std::string_view key) const { return (*this)(check_parts(key)); }
};

struct CheckEqual {
  using is_transparent = void;
  static bool same(const CheckParts& a, const CheckParts& b) {
    return a.kind == b.kind && a.subject == b.subject && a.issuer == b.issuer;
  }
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(std::string_view a, const CheckParts& b) const { return same(check_parts(a), b); }
  bool operator()(const CheckParts& a, std::string_view b) const { return same(a, check_parts(b)); }
};

// Insertion-ordered and bounded: the oldest entries leave first.
template <typename V, typename Hash, typename Equal>
class Table {
 public:
  Table(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  template <typename K>
  V* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // `leaving` sees each entry before it is evicted; returns the new entry, or
  // null when the key is too large or already present.
  template <typename F>
  V* insert(std::string key, V value, F&& leaving) {
    if (key.size() > max_bytes_ || map_.find(std::string_view(key)) != map_.end()) return nullptr;
    while (!order_.empty() && (map_.size() >= max_entries_ || bytes_ + key.size() > max_bytes_)) {
      auto it = map_.find(std::string_view(*order_.front()));
      leaving(it->second);
      bytes_ -= it->first.size();
      map_.erase(it);
      order_.pop_front();
    }
    bytes_ += key.size();
    auto placed = map_.emplace(std::move(key), std::move(value)).first;
    order_.push_back(&placed->first);  // map nodes do not move
    return &placed->second;
  }

  void clear() {
    map_.clear();
    order_.clear();
    bytes_ = 0;
  }

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, V, Hash, Equal> map_;
  std::deque<const std::string*> order_;
};

struct CertificateEntry {
  X509Ref x509;
  CertificateFacts facts;
};

struct Memo {
  Table<CertificateEntry, ViewHash, std::equal_to<>> certificates{kMemoMaxCertificates, kMemoMaxBytes};
  // The entries above by the certificate they hold; that reference keeps the
  // address from being reused while the entry exists.
  std::unordered_map<const X509*, CertificateEntry*> by_object;
  Table<bool, CheckHash, CheckEqual> checks{kMemoMaxChecks, kMemoMaxBytes};
};

Memo& memo() {
  thread_local Memo m;
  return m;
}

}  // namespace

X509Ref decode_x509_exact(Bytes der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  Memo& m = memo();
  if (const CertificateEntry* hit = m.certificates.find(view(der))) {
    X509_up_ref(hit->x509.get());
    return X509Ref(hit->x509.get());
  }
  const unsigned char* p = der.data();
  X509Ref x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x || p != der.data() + der.size()) return nullptr;
  X509_up_ref(x.get());
  CertificateEntry* placed = m.certificates.insert(std::string(view(der)), CertificateEntry{X509Ref(x.get()), {}},
                                                   [&](const CertificateEntry& e) { m.by_object.erase(e.x509.get()); });
  if (placed) m.by_object[placed->x509.get()] = placed;
  return x;
}

CertificateFacts* certificate_facts(const X509* x) {
  Memo& m = memo();
  auto it = m.by_object.find(x);
  return it == m.by_object.end() ? nullptr : &it->second->facts;
}

std::optional<bool> remembered_check(CheckKind kind, Bytes subject_der, Bytes issuer_der) {
  const bool* hit = memo().checks.find(CheckParts{kind, view(subject_der), view(issuer_der)});
  return hit ? std::optional<bool>(*hit) : std::nullopt;
}

void remember_check(CheckKind kind, Bytes subject_der, Bytes issuer_der, bool outcome) {
  memo().checks.insert(check_key(CheckParts{kind, view(subject_der), view(issuer_der)}), outcome, [](bool) {});
}

void clear_certificate_memo() {
  Memo& m = memo();
  m.by_object.clear();
  m.certificates.clear();
  m.checks.clear();
}

}  // namespace quillmar::crypto
