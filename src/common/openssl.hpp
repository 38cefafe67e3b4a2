// Owners of OpenSSL objects, and DER into and out of them. `UniquePtr<X509>`
// frees with the type's own function; a type gets its owner from one
// QM_OSSL_DELETER line below, and one without a line does not compile.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"

namespace quillmar {

namespace ossl {

template <typename T>
struct Deleter;

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};

#define QM_OSSL_DELETER(type, free_function) \
  template <>                                \
  struct Deleter<type> : FreeWith<type, free_function> {}

// ASN1_INTEGER, ASN1_BIT_STRING and ASN1_OCTET_STRING are this one type.
QM_OSSL_DELETER(ASN1_STRING, ASN1_STRING_free);
QM_OSSL_DELETER(BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free);
QM_OSSL_DELETER(BIGNUM, BN_free);
QM_OSSL_DELETER(BN_CTX, BN_CTX_free);
QM_OSSL_DELETER(CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free);
QM_OSSL_DELETER(EC_GROUP, EC_GROUP_free);
QM_OSSL_DELETER(ECDSA_SIG, ECDSA_SIG_free);
QM_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
QM_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
QM_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
QM_OSSL_DELETER(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free);
QM_OSSL_DELETER(GENERAL_NAME, GENERAL_NAME_free);
QM_OSSL_DELETER(GENERAL_NAMES, GENERAL_NAMES_free);
QM_OSSL_DELETER(NAME_CONSTRAINTS, NAME_CONSTRAINTS_free);
QM_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);
QM_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
QM_OSSL_DELETER(POLICY_CONSTRAINTS, POLICY_CONSTRAINTS_free);
QM_OSSL_DELETER(RSA_PSS_PARAMS, RSA_PSS_PARAMS_free);
QM_OSSL_DELETER(X509, X509_free);
QM_OSSL_DELETER(X509_ALGOR, X509_ALGOR_free);
QM_OSSL_DELETER(X509_CRL, X509_CRL_free);

#undef QM_OSSL_DELETER

// A stack of extensions goes with the extensions on it.
template <>
struct Deleter<X509_EXTENSIONS> {
  void operator()(X509_EXTENSIONS* p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

// Buffers the library allocates for its output (OPENSSL_free is a macro).
template <>
struct Deleter<unsigned char> {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

}  // namespace ossl

template <typename T>
using UniquePtr = std::unique_ptr<T, ossl::Deleter<T>>;

// The octets an ASN.1 string holds, as a view into it; none for a null string.
inline Bytes asn1_bytes(const ASN1_STRING* s) {
  const unsigned char* data = s != nullptr ? ASN1_STRING_get0_data(s) : nullptr;
  const int len = data != nullptr ? ASN1_STRING_length(s) : 0;
  return len > 0 ? Bytes(data, static_cast<std::size_t>(len)) : Bytes();
}

// The object OpenSSL reads from exactly `der` (bytes after it are a failure),
// else null. The library's error queue is left as the read left it.
template <typename T>
UniquePtr<T> d2i_exact(Bytes der, T* (*d2i)(T**, const unsigned char**, long)) {
  const unsigned char* p = der.data();
  UniquePtr<T> out(d2i(nullptr, &p, static_cast<long>(der.size())));
  if (out && static_cast<std::size_t>(p - der.data()) != der.size()) out.reset();
  return out;
}

// An RSAPublicKey (PKCS #1), in the form d2i_exact takes.
inline EVP_PKEY* d2i_rsa_public_key(EVP_PKEY** out, const unsigned char** in, long len) {
  return d2i_PublicKey(EVP_PKEY_RSA, out, in, len);
}

// The DER encoding of `obj`, or none when it is null or OpenSSL does not
// encode it.
template <typename T>
std::optional<ByteVec> i2d_bytes(const std::type_identity_t<T>* obj, int (*i2d)(const T*, unsigned char**)) {
  if (obj == nullptr) return std::nullopt;
  unsigned char* out = nullptr;
  const int len = i2d(obj, &out);
  const UniquePtr<unsigned char> owned(out);
  if (len <= 0 || out == nullptr) return std::nullopt;
  const Bytes der(out, static_cast<std::size_t>(len));
  return ByteVec(der.begin(), der.end());
}

}  // namespace quillmar
