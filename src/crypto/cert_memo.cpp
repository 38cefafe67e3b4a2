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

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Insertion-ordered and bounded: the oldest entries leave first.
template <typename V>
class Table {
 public:
  Table(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  const V* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  void insert(std::string key, V value) {
    if (key.size() > max_bytes_ || map_.find(std::string_view(key)) != map_.end()) return;
    while (!order_.empty() && (map_.size() >= max_entries_ || bytes_ + key.size() > max_bytes_)) {
      auto it = map_.find(std::string_view(*order_.front()));
      bytes_ -= it->first.size();
      map_.erase(it);
      order_.pop_front();
    }
    bytes_ += key.size();
    auto placed = map_.emplace(std::move(key), std::move(value)).first;
    order_.push_back(&placed->first);  // map nodes do not move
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
  std::unordered_map<std::string, V, ViewHash, std::equal_to<>> map_;
  std::deque<const std::string*> order_;
};

struct Memo {
  Table<X509Ref> certificates{kMemoMaxCertificates, kMemoMaxBytes};
  Table<bool> checks{kMemoMaxChecks, kMemoMaxBytes};
};

Memo& memo() {
  thread_local Memo m;
  return m;
}

// The kind, the subject's length, then both encodings: no two pairs share a key.
std::string check_key(CheckKind kind, Bytes subject, Bytes issuer) {
  std::string key;
  key.reserve(9 + subject.size() + issuer.size());
  key.push_back(static_cast<char>(kind));
  const std::uint64_t n = subject.size();
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  key.append(view(subject));
  key.append(view(issuer));
  return key;
}

}  // namespace

X509Ref decode_x509_exact(Bytes der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  Memo& m = memo();
  if (const X509Ref* hit = m.certificates.find(view(der))) {
    X509_up_ref(hit->get());
    return X509Ref(hit->get());
  }
  const unsigned char* p = der.data();
  X509Ref x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x || p != der.data() + der.size()) return nullptr;
  X509_up_ref(x.get());
  m.certificates.insert(std::string(view(der)), X509Ref(x.get()));
  return x;
}

std::optional<bool> remembered_check(CheckKind kind, Bytes subject_der, Bytes issuer_der) {
  const bool* hit = memo().checks.find(check_key(kind, subject_der, issuer_der));
  return hit ? std::optional<bool>(*hit) : std::nullopt;
}

void remember_check(CheckKind kind, Bytes subject_der, Bytes issuer_der, bool outcome) {
  memo().checks.insert(check_key(kind, subject_der, issuer_der), outcome);
}

void clear_certificate_memo() {
  Memo& m = memo();
  m.certificates.clear();
  m.checks.clear();
}

}  // namespace quillmar::crypto
