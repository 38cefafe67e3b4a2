#include "crypto/cert_memo.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/err.h>

#include "common/no_destructor.hpp"
#include "common/process_exit.hpp"
#include "crypto/memo_table.hpp"

namespace quillmar::crypto {
namespace {

std::string_view view(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A check's key: the kind, the subject's length, then both encodings, so no
// two pairs share a key. Looked up through its parts, without building it.
struct CheckParts {
  CheckKind kind;
  std::string_view subject;
  std::string_view issuer;
};
constexpr std::size_t kCheckHeader = 1 + detail::kLengthPrefixBytes;

std::string check_key(const CheckParts& c) {
  std::string key;
  key.reserve(kCheckHeader + c.subject.size() + c.issuer.size());
  key.push_back(static_cast<char>(c.kind));
  detail::append_length_prefixed(key, c.subject);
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

struct CertificateEntry {
  UniquePtr<X509> x509;
  CertificateFacts facts;
};

struct Memo {
  detail::BoundedTable<CertificateEntry> certificates{kMemoMaxCertificates, kMemoMaxBytes};
  // The entries above by the certificate they hold; that reference keeps the
  // address from being reused while the entry exists.
  std::unordered_map<const X509*, CertificateEntry*> by_object;
  detail::BoundedTable<bool, CheckHash, CheckEqual> checks{kMemoMaxChecks, kMemoMaxBytes};
  detail::BoundedTable<std::optional<std::string_view>> paths{kMemoMaxPaths, kMemoMaxBytes};
};

// Each encoding after its length: no two paths share a key.
std::string path_key(std::span<const Bytes> path) {
  std::size_t n = 0;
  for (Bytes b : path) n += detail::kLengthPrefixBytes + b.size();
  std::string key;
  key.reserve(n);
  for (Bytes b : path) detail::append_length_prefixed(key, view(b));
  return key;
}

// Its certificates are freed through OpenSSL: see thread_memo.
Memo& memo() { return process_exit::thread_memo<Memo>(); }

// Certificates decoded on any thread. OpenSSL decodes a certificate's public key at several times the
// cost of the rest of a path check, and a new thread would otherwise decode again every certificate its
// first verification meets. Read only where the thread's own memo misses; never held while decoding.
struct SharedCertificates {
  std::mutex lock;
  detail::BoundedTable<UniquePtr<X509>> table{kMemoMaxCertificates, kMemoMaxBytes};
};

// Kept to the process's end, like all process-wide state.
SharedCertificates& shared_certificates() {
  static NoDestructor<SharedCertificates> shared;
  return shared.get();
}

UniquePtr<X509> shared_certificate(Bytes der) {
  SharedCertificates& s = shared_certificates();
  const std::lock_guard<std::mutex> hold(s.lock);
  const UniquePtr<X509>* hit = s.table.find(view(der));
  if (hit == nullptr) return nullptr;
  X509_up_ref(hit->get());
  return UniquePtr<X509>(hit->get());
}

void share_certificate(Bytes der, X509* x) {
  SharedCertificates& s = shared_certificates();
  const std::lock_guard<std::mutex> hold(s.lock);
  X509_up_ref(x);
  UniquePtr<X509> kept(x);
  // A certificate another thread placed meanwhile stays; this reference is then dropped.
  s.table.insert(std::string(view(der)), std::move(kept));
}

}  // namespace

UniquePtr<X509> decode_x509_exact(Bytes der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  Memo& m = memo();
  if (const CertificateEntry* hit = m.certificates.find(view(der))) {
    X509_up_ref(hit->x509.get());
    return UniquePtr<X509>(hit->x509.get());
  }
  UniquePtr<X509> x = shared_certificate(der);
  if (!x) {
    x = d2i_exact(der, d2i_X509);
    ERR_clear_error();
    if (!x) return nullptr;
    share_certificate(der, x.get());
  }
  X509_up_ref(x.get());
  CertificateEntry* placed =
      m.certificates.insert(std::string(view(der)), CertificateEntry{UniquePtr<X509>(x.get()), {}},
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
  memo().checks.insert(check_key(CheckParts{kind, view(subject_der), view(issuer_der)}), outcome);
}

namespace {

// Whether the key is the one path_key builds for the path.
bool is_path_key(std::string_view key, std::span<const Bytes> path) {
  for (Bytes b : path) {
    if (key.size() < detail::kLengthPrefixBytes) return false;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < detail::kLengthPrefixBytes; ++i) n = (n << 8) | static_cast<unsigned char>(key[i]);
    key.remove_prefix(detail::kLengthPrefixBytes);
    if (n != b.size() || key.substr(0, b.size()) != view(b)) return false;
    key.remove_prefix(b.size());
  }
  return key.empty();
}

}  // namespace

std::optional<std::optional<std::string_view>> remembered_path_check(std::span<const Bytes> path) {
  Memo& m = memo();
  // A recent path is recognised without building its key.
  if (const auto* recent = m.paths.find_recent([&](std::string_view key) { return is_path_key(key, path); }))
    return *recent;
  const auto* hit = m.paths.find(std::string_view(path_key(path)));
  return hit ? std::optional<std::optional<std::string_view>>(*hit) : std::nullopt;
}

void remember_path_check(std::span<const Bytes> path, std::optional<std::string_view> outcome) {
  memo().paths.insert(path_key(path), outcome);
}

void clear_certificate_memo() {
  {
    SharedCertificates& s = shared_certificates();
    const std::lock_guard<std::mutex> hold(s.lock);
    s.table.clear();
  }
  Memo& m = memo();
  m.by_object.clear();
  m.certificates.clear();
  m.checks.clear();
  m.paths.clear();
}

}  // namespace quillmar::crypto
