// Strict decoding of the first extension with an OID into an OpenSSL type.
#pragma once

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/openssl.hpp"
#include "trust/cert.hpp"

namespace quillmar::trust {

// Decodes the bytes completely (nothing after the value), else null; the
// library's reason is dropped.
template <typename T>
UniquePtr<T> decode_all(Bytes value, T* (*d2i)(T**, const unsigned char**, long)) {
  UniquePtr<T> out = d2i_exact(value, d2i);
  ERR_clear_error();
  return out;
}

// Types OpenSSL declares only as ASN.1 items.
inline NAME_CONSTRAINTS* d2i_name_constraints(NAME_CONSTRAINTS**, const unsigned char** p, long len) {
  return reinterpret_cast<NAME_CONSTRAINTS*>(ASN1_item_d2i(nullptr, p, len, ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
}
inline POLICY_CONSTRAINTS* d2i_policy_constraints(POLICY_CONSTRAINTS**, const unsigned char** p, long len) {
  return reinterpret_cast<POLICY_CONSTRAINTS*>(ASN1_item_d2i(nullptr, p, len, ASN1_ITEM_rptr(POLICY_CONSTRAINTS)));
}

inline UniquePtr<BASIC_CONSTRAINTS> first_basic_constraints(const X509* x, std::string_view oid) {
  auto v = first_extension_value(x, oid);
  if (!v) return nullptr;
  return decode_all(*v, d2i_BASIC_CONSTRAINTS);
}

}  // namespace quillmar::trust
