#include "crypto/cose_memo.hpp"

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmar::crypto {
namespace {

struct Memo {
  std::unordered_map<std::string, Status<CryptoError>> outcomes;
  std::deque<const std::string*> order;  // oldest first; map nodes do not move
  std::size_t bytes = 0;
};

thread_local std::unique_ptr<Memo> t_memo;

void append_part(std::string& key, Bytes part) {
  const std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  key.append(reinterpret_cast<const char*>(part.data()), part.size());
}

// Each part after its length: no two triples share a key.
std::string key_of(Bytes cose_sign1, Bytes payload, Bytes cert) {
  std::string key;
  key.reserve(24 + cose_sign1.size() + payload.size() + cert.size());
  append_part(key, cose_sign1);
  append_part(key, payload);
  append_part(key, cert);
  return key;
}

}  // namespace

CoseVerificationScope::CoseVerificationScope() {
  if (t_memo) return;
  t_memo = std::make_unique<Memo>();
  owner_ = true;
}

CoseVerificationScope::~CoseVerificationScope() {
  if (owner_) t_memo.reset();
}

Status<CryptoError> memo_cose_verification(Bytes cose_sign1, Bytes payload, Bytes signer_cert_der,
                                           const std::function<Status<CryptoError>()>& verify) {
  Memo* m = t_memo.get();
  if (m == nullptr) return verify();
  const std::size_t size = 24 + cose_sign1.size() + payload.size() + signer_cert_der.size();
  if (cose_sign1.size() > kCoseMemoMaxBytes || payload.size() > kCoseMemoMaxBytes ||
      signer_cert_der.size() > kCoseMemoMaxBytes || size > kCoseMemoMaxBytes)
    return verify();
  std::string key = key_of(cose_sign1, payload, signer_cert_der);
  if (auto it = m->outcomes.find(key); it != m->outcomes.end()) return it->second;
  Status<CryptoError> outcome = verify();
  if (m->outcomes.contains(key)) return outcome;  // a nested check remembered it
  while (!m->order.empty() && (m->outcomes.size() >= kCoseMemoMaxEntries || m->bytes + size > kCoseMemoMaxBytes)) {
    auto it = m->outcomes.find(*m->order.front());
    m->bytes -= it->first.size();
    m->outcomes.erase(it);
    m->order.pop_front();
  }
  m->bytes += size;
  auto placed = m->outcomes.emplace(std::move(key), outcome).first;
  m->order.push_back(&placed->first);
  return outcome;
}

}  // namespace quillmar::crypto
