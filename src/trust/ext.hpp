// Strict decoding of the first extension with an OID into an OpenSSL type.
#pragma once

#include <memory>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "trust/cert.hpp"

namespace quillmar::trust {

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

// Decodes the bytes completely (nothing after the value), else null.
template <typename T, void (*Free)(T*), typename D2i>
Owned<T, Free> decode_all(Bytes value, D2i d2i) {
  const unsigned char* p = value.data();
  T* r = d2i(nullptr, &p, static_cast<long>(value.size()));
  ERR_clear_error();
  Owned<T, Free> out(r);
  if (out && p != value.data() + value.size()) out.reset();
  return out;
}

inline void free_eku(EXTENDED_KEY_USAGE* p) { EXTENDED_KEY_USAGE_free(p); }

using BasicConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using EkuPtr = Owned<EXTENDED_KEY_USAGE, free_eku>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using NameConstraintsPtr = Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using PoliciesPtr = Owned<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free>;
using PolicyConstraintsPtr = Owned<POLICY_CONSTRAINTS, POLICY_CONSTRAINTS_free>;

// Types OpenSSL declares only as ASN.1 items.
inline NAME_CONSTRAINTS* d2i_name_constraints(NAME_CONSTRAINTS**, const unsigned char** p, long len) {
  return reinterpret_cast<NAME_CONSTRAINTS*>(ASN1_item_d2i(nullptr, p, len, ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
}
inline POLICY_CONSTRAINTS* d2i_policy_constraints(POLICY_CONSTRAINTS**, const unsigned char** p, long len) {
  return reinterpret_cast<POLICY_CONSTRAINTS*>(ASN1_item_d2i(nullptr, p, len, ASN1_ITEM_rptr(POLICY_CONSTRAINTS)));
}

inline BasicConstraintsPtr first_basic_constraints(const X509* x, std::string_view oid) {
  auto v = first_extension_value(x, oid);
  if (!v) return nullptr;
  return decode_all<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>(*v, d2i_BASIC_CONSTRAINTS);
}

}  // namespace quillmar::trust
