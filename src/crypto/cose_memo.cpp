/*
 * Remembers COSE verification outcomes per thread while a CoseVerificationScope is open. The
 * outermost scope creates the table and destroys it; without one, each call simply runs verify().
 * Refusals are remembered as well as successes.
 */
#include "crypto/cose_memo.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/no_destructor.hpp"
#include "crypto/memo_table.hpp"

namespace quillmar::crypto {
namespace {

using Memo = detail::BoundedTable<Status<CryptoError>>;

QM_THREAD_END_DESTRUCTOR_BEGIN
thread_local std::unique_ptr<Memo> t_memo;
QM_THREAD_END_DESTRUCTOR_END

std::string_view view(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Each part after its length: no two triples share a key.
std::string key_of(Bytes cose_sign1, Bytes payload, Bytes cert) {
  std::string key;
  key.reserve(3 * detail::kLengthPrefixBytes + cose_sign1.size() + payload.size() + cert.size());
  detail::append_length_prefixed(key, view(cose_sign1));
  detail::append_length_prefixed(key, view(payload));
  detail::append_length_prefixed(key, view(cert));
  return key;
}

}  // namespace

CoseVerificationScope::CoseVerificationScope() {
  // A nested scope leaves owner_ false, so its destructor keeps the outer scope's table alive.
  if (t_memo) return;
  t_memo = std::make_unique<Memo>(kCoseMemoMaxEntries, kCoseMemoMaxBytes);
  owner_ = true;
}

CoseVerificationScope::~CoseVerificationScope() {
  if (owner_) t_memo.reset();
}

Status<CryptoError> memo_cose_verification(Bytes cose_sign1, Bytes payload, Bytes signer_cert_der,
                                           const std::function<Status<CryptoError>()>& verify) {
  Memo* m = t_memo.get();
  if (m == nullptr) return verify();
  const std::size_t size = 3 * detail::kLengthPrefixBytes + cose_sign1.size() + payload.size() + signer_cert_der.size();
  // The parts are tested one by one as well as summed, since a sum of huge sizes could wrap to a
  // small number. This comes before key_of, so an oversized input is never copied.
  if (cose_sign1.size() > kCoseMemoMaxBytes || payload.size() > kCoseMemoMaxBytes ||
      signer_cert_der.size() > kCoseMemoMaxBytes || size > kCoseMemoMaxBytes)
    return verify();
  std::string key = key_of(cose_sign1, payload, signer_cert_der);
  if (const Status<CryptoError>* hit = m->find(std::string_view(key))) return *hit;
  Status<CryptoError> outcome = verify();
  // m is still valid after verify(), because a scope opened and closed inside it does not own the
  // table.
  m->insert(std::move(key), outcome);  // refused if a nested check remembered it first
  return outcome;
}

}  // namespace quillmar::crypto
