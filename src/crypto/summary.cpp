/*
 * Describes the signer of a COSE_Sign1 message for display: the algorithm named in its protected
 * header, and the common name, issuer organisation and serial number from the signer's
 * certificate. The two inputs are read independently, so a certificate that does not decode still
 * leaves the algorithm, and the reverse. The certificate's texts are kept in its facts object
 * where there is one, and later calls that get the same facts copy them from there.
 */
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "common/openssl.hpp"
#include "common/utf8.hpp"
#include "crypto/cert_memo.hpp"
#include "crypto/cose.hpp"
#include "crypto/cose_read.hpp"
#include "crypto/der.hpp"

namespace quillmar::crypto {

using cbor::CborValue;
using namespace detail;

namespace {

// Label 1 is COSE's "alg". The first integer value under it decides, so an id without a known
// algorithm ends the search even if a second entry follows.
std::optional<std::string> alg_in(const CborValue& decoded) {
  if (!decoded.is_map()) return std::nullopt;
  for (const auto& [k, v] : *decoded.as_map()) {
    if (!key_is_int(k, 1) || !v.is_integer()) continue;
    if (auto alg = signing_alg_from_cose_id(*v.as_integer())) return std::string(signing_alg_summary_name(*alg));
    return std::nullopt;
  }
  return std::nullopt;
}

// Lenient: an untagged array is accepted and only the protected header read;
// an entry with key 1 and a non-integer value is passed over, and so is a
// header that gives a label twice (the summary describes, the checks judge).
std::optional<std::string> summary_alg(Bytes cose_sign1) {
  // The strict reading, which the signature check has just made, whenever it takes the bytes.
  if (auto read = read_cose_sign1(cose_sign1)) {
    if ((*read)->protected_header().as_bytes() == nullptr) return std::nullopt;
    if (auto decoded = decoded_protected(**read)) return alg_in(**decoded);
  }
  auto root = decode_whole(cose_sign1, cbor::DuplicateKeys::Kept);
  if (!root) return std::nullopt;
  const CborValue* body = &root.value();
  // At most one tag layer is taken off; body then points into root, which has to stay alive below.
  if (const cbor::CborTag* t = body->as_tag(); t != nullptr && t->number == kCoseSign1Tag) body = &*t->item;
  const cbor::CborArray* arr = body->as_array();
  if (arr == nullptr || arr->empty()) return std::nullopt;
  const ByteVec* prot = (*arr)[0].as_bytes();
  if (prot == nullptr) return std::nullopt;
  auto decoded = decode_whole(*prot, cbor::DuplicateKeys::Kept);
  return decoded ? alg_in(*decoded) : std::nullopt;
}

// The first entry of that type in encoded order is taken, with invalid UTF-8 replaced.
std::optional<std::string> name_attribute(const X509_NAME* name, int nid) {
  if (name == nullptr) return std::nullopt;
  const int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != nid) continue;
    return utf8::lossy(asn1_bytes(X509_NAME_ENTRY_get_data(e)), utf8::Replace::MaximalSubpart);
  }
  return std::nullopt;
}

// The serial's content octets as they stand in the TBSCertificate (the
// library would normalise a negative serial to its magnitude).
std::optional<Bytes> raw_serial(Bytes cert_der) {
  der::Tlv cert, tbs, first;
  if (!der::read_single(cert_der, cert) || cert.tag != der::kTagSequence) return std::nullopt;
  ByteReader c(cert.content);
  if (!der::read_tlv(c, tbs) || tbs.tag != der::kTagSequence) return std::nullopt;
  ByteReader t(tbs.content);
  if (!der::read_tlv(t, first)) return std::nullopt;
  // Version 1 certificates leave the version out, so the first element may be the serial already;
  // otherwise the next element is read over it.
  if (first.tag == 0xA0 && !der::read_tlv(t, first)) return std::nullopt;  // explicit version
  if (first.tag != der::kTagInteger) return std::nullopt;
  return first.content;
}

// Reads the octets as a magnitude: 00 80 gives "128" and a lone FF gives "255", not -1. No octets,
// or zeros alone, give "0".
std::string unsigned_decimal(Bytes octets) {
  std::size_t skip = 0;
  while (skip < octets.size() && octets[skip] == 0) ++skip;
  if (skip == octets.size()) return "0";
  Bytes rest = octets.subspan(skip);
  UniquePtr<BIGNUM> bn(BN_bin2bn(rest.data(), static_cast<int>(rest.size()), nullptr));
  char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
  if (dec == nullptr) return "0";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

}  // namespace

SignerSummary signer_summary(Bytes signer_cert_der, Bytes cose_sign1) {
  SignerSummary s;
  s.alg = summary_alg(cose_sign1);
  UniquePtr<X509> cert = decode_x509_exact(signer_cert_der);
  if (!cert) return s;
  CertificateFacts* facts = certificate_facts(cert.get());
  if (!facts || !facts->names) {
    CertificateFacts::Names names;
    names.common_name = name_attribute(X509_get_subject_name(cert.get()), NID_commonName);
    names.issuer = name_attribute(X509_get_issuer_name(cert.get()), NID_organizationName);
    if (auto serial = raw_serial(signer_cert_der)) names.serial = unsigned_decimal(*serial);
    // OpenSSL's error queue belongs to the thread; entries left by these reads could otherwise
    // show up in a later, unrelated check.
    ERR_clear_error();
    if (!facts) {
      s.common_name = std::move(names.common_name);
      s.issuer = std::move(names.issuer);
      s.cert_serial_number = std::move(names.serial);
      return s;
    }
    // The lines below copy from the facts instead of moving, so the texts stay there for the next
    // call.
    facts->names = std::move(names);
  }
  s.common_name = facts->names->common_name;
  s.issuer = facts->names->issuer;
  s.cert_serial_number = facts->names->serial;
  return s;
}

}  // namespace quillmar::crypto
