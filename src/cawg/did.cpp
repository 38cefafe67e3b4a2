/*
 * Resolves the DID of a credential issuer to a public key and verifies signatures with that key.
 * resolve_issuer_key takes the document from the identifier itself for did:jwk, or from a map
 * supplied by the caller for did:web, and does no network access of its own. Both ways meet in
 * key_from_document, which picks a verification method and has ica_did_document_key check its JWK.
 * verify_ica_signature later pairs that key with the algorithm and rebuilds a SubjectPublicKeyInfo
 * for the crypto layer. Failures come back as values: a status code with a text, an empty
 * optional, or false.
 */
#include "cawg/did.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/der.hpp"
#include "common/json_reader.hpp"
#include "common/no_destructor.hpp"
#include "common/openssl.hpp"
#include "common/status_codes.hpp"
#include "crypto/signature.hpp"

namespace quillmar::cawg {
namespace {

// ---- DER for SubjectPublicKeyInfo ----

ByteVec der_cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DER BIT STRING starts with a byte that counts the unused bits at its end. Keys are whole
// bytes, so it is zero.
ByteVec der_bits(const ByteVec& bytes) {
  ByteVec content{0};
  content.insert(content.end(), bytes.begin(), bytes.end());
  return der::encode_tlv(0x03, content);
}

// These constants already include their DER tag and length, so they are concatenated as they are,
// without another encode_tlv.
const NoDestructor<ByteVec> kOidEcPublicKey{ByteVec{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}};
const NoDestructor<ByteVec> kOidP256{ByteVec{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}};
const NoDestructor<ByteVec> kOidP384{ByteVec{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}};
const NoDestructor<ByteVec> kOidP521{ByteVec{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}};
const NoDestructor<ByteVec> kOidRsa{ByteVec{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}};
const NoDestructor<ByteVec> kOidEd25519{ByteVec{0x06, 0x03, 0x2B, 0x65, 0x70}};

// The algorithm part differs by key type: Ed25519 has no parameters, EC names its curve there, and
// RSA carries an explicit NULL. The EC point goes into the bit string directly, whereas RSA first
// wraps modulus and exponent in a sequence of their own.
ByteVec spki_of(const DidVerificationKey& key) {
  if (const auto* ed = std::get_if<Ed25519Key>(&key))
    return der::encode_tlv(0x30, der_cat({der::encode_tlv(0x30, *kOidEd25519), der_bits(ed->x)}));
  if (const auto* ec = std::get_if<EcKey>(&key)) {
    // Every size other than 256 and 384 falls through to P-521, which relies on
    // ica_did_document_key building EC keys with just 256, 384 or 521 bits.
    const ByteVec& curve = ec->bits == 256 ? *kOidP256 : ec->bits == 384 ? *kOidP384 : *kOidP521;
    return der::encode_tlv(0x30,
                           der_cat({der::encode_tlv(0x30, der_cat({*kOidEcPublicKey, curve})), der_bits(ec->point)}));
  }
  const auto& rsa = std::get<RsaKey>(key);
  const ByteVec pub =
      der::encode_tlv(0x30, der_cat({der::encode_unsigned_integer(rsa.n), der::encode_unsigned_integer(rsa.e)}));
  return der::encode_tlv(0x30,
                         der_cat({der::encode_tlv(0x30, der_cat({*kOidRsa, ByteVec{0x05, 0x00}})), der_bits(pub)}));
}

UniquePtr<EVP_PKEY> parse_spki(const ByteVec& spki) { return d2i_exact(Bytes(spki), d2i_PUBKEY); }

// Passes the key through OpenSSL in the same encoding that is used for verification, so a key that
// fails to parse or fails the public check is refused when it is resolved, not at the first
// signature.
bool public_key_checks(const ByteVec& spki) {
  auto pkey = parse_spki(spki);
  if (!pkey) return false;
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// An encoded Ed25519 point decodes (RFC 8032 section 5.1.3).
bool ed25519_point_valid(const ByteVec& x) {
  if (x.size() != 32) return false;
  UniquePtr<BN_CTX> ctx(BN_CTX_new());
  UniquePtr<BIGNUM> p(BN_new()), y(BN_new()), d(BN_new()), u(BN_new()), v(BN_new()), t(BN_new()), e(BN_new()),
      one(BN_new());
  if (!ctx || !p || !y || !d || !u || !v || !t || !e || !one) return false;
  // The encoding is little-endian and BN_bin2bn reads big-endian, hence the reversal. The top bit
  // of the last byte carries the sign of x, so after reversing it sits in be[0] and must be
  // cleared before y is read.
  ByteVec be(x.rbegin(), x.rend());
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  BN_one(one.get());
  // Builds the field prime p = 2^255 - 19 by shifting 1 and subtracting.
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), static_cast<int>(be.size()), y.get());
  // A y of p or more would be a second encoding of a smaller value: p itself would act as 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  UniquePtr<BIGNUM> num(BN_new()), den(BN_new());
  BN_set_word(num.get(), 121665);
  // Uses p - 121665 in place of -121665, which is the same value mod p but not negative.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1, x^2 = u / v
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  // Here x is 0, which has no distinct negative, so a set sign bit makes the encoding invalid. For
  // y = 1 this accepts the form with the bit clear and refuses the one with it set.
  if (BN_is_zero(t.get())) return !sign;
  // Euler's criterion: a square has t^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  // p is odd, so p - 1 is even and the shift halves it exactly.
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(u.get(), t.get(), e.get(), p.get(), ctx.get());
  // t is not zero at this point, so the power is either 1 for a square or p - 1 for a non-square,
  // where no x exists.
  return BN_is_one(u.get());
}

// The numbers are COSE algorithm identifiers. One outside the list, such as -257 for RS256, yields
// nothing, and verify_ica_signature then returns false.
std::optional<crypto::SigningAlg> signing_alg(std::int64_t alg) {
  switch (alg) {
    case -7: return crypto::SigningAlg::Es256;
    case -35: return crypto::SigningAlg::Es384;
    case -36: return crypto::SigningAlg::Es512;
    case -37: return crypto::SigningAlg::Ps256;
    case -38: return crypto::SigningAlg::Ps384;
    case -39: return crypto::SigningAlg::Ps512;
    case -8: return crypto::SigningAlg::Ed25519;
    default: return std::nullopt;
  }
}

// r || s of the curve, from the fixed-length form when it reads, else from DER.
std::optional<ByteVec> ecdsa_raw_signature(int bits, Bytes sig) {
  const int nid = bits == 256 ? NID_X9_62_prime256v1 : bits == 384 ? NID_secp384r1 : NID_secp521r1;
  // Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
  const std::size_t n = static_cast<std::size_t>((bits + 7) / 8);
  UniquePtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
  if (!group) return std::nullopt;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // ECDSA needs r and s from 1 to order - 1, and both input forms are held to that.
  auto in_range = [&](const BIGNUM* v) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, order) < 0; };
  // The length alone does not settle the form, because a DER signature can also happen to be 2n
  // bytes long. If either half is out of range, control falls through to the DER attempt instead
  // of failing.
  if (sig.size() == 2 * n) {
    UniquePtr<BIGNUM> r(BN_bin2bn(sig.data(), static_cast<int>(n), nullptr));
    UniquePtr<BIGNUM> s(BN_bin2bn(sig.data() + n, static_cast<int>(n), nullptr));
    if (r && s && in_range(r.get()) && in_range(s.get())) return ByteVec(sig.begin(), sig.end());
  }
  UniquePtr<ECDSA_SIG> der = d2i_exact(sig, d2i_ECDSA_SIG);
  if (!der) return std::nullopt;
  // r and s still belong to der, so they are valid only while it lives and must not be freed here.
  const BIGNUM* r = ECDSA_SIG_get0_r(der.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(der.get());
  if (!in_range(r) || !in_range(s)) return std::nullopt;
  ByteVec out(2 * n);
  // Pads each number to n bytes with leading zeros. Without that, a 31-byte r on P-256 would shift
  // s away from offset 32.
  if (BN_bn2binpad(r, out.data(), static_cast<int>(n)) < 0 || BN_bn2binpad(s, out.data() + n, static_cast<int>(n)) < 0)
    return std::nullopt;
  return out;
}

bool is_method_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns a pointer into obj, or null when obj is not an object or the member is absent or not a
// string. The pointer holds only while obj is alive and unchanged.
const std::string* json_string(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

IssuerFailure document_failure(std::string text) {
  return IssuerFailure{sc::kCawgIcaInvalidDidDocument, std::move(text), {}};
}

// Walks assertionMethod in order and takes the first entry that meets all conditions. Entries that
// miss a condition are skipped, but once one meets them a bad key ends the search with a failure,
// and later entries are not tried.
IssuerResolution key_from_document(const std::string& method, std::string_view did, Json document) {
  const std::string* id = json_string(document, "id");
  if (id == nullptr || *id != did) return document_failure("DID document id does not match the issuer DID");
  auto am = document.find("assertionMethod");
  if (am == document.end() || !am->is_array()) return document_failure("DID document has no assertionMethod array");
  // Lets a document without a verificationMethod array still resolve through method objects
  // embedded in assertionMethod.
  static const NoDestructor<Json> kEmpty(Json::array());
  auto vm_it = document.find("verificationMethod");
  const Json& methods = vm_it != document.end() && vm_it->is_array() ? *vm_it : *kEmpty;
  const std::string prefix = std::string(did) + "#";
  for (const Json& item : *am) {
    const Json* candidate = nullptr;
    if (item.is_object()) {
      candidate = &item;
    } else if (item.is_string()) {
      const std::string& ref = item.get_ref<const std::string&>();
      for (const Json& m : methods) {
        const std::string* mid = json_string(m, "id");
        // References are compared as whole strings, so a relative one such as "#key-1" does not
        // find a method whose id is written in full. With duplicate ids the first method wins.
        if (m.is_object() && mid != nullptr && *mid == ref) {
          candidate = &m;
          break;
        }
      }
    }
    // Still null for an entry that is neither object nor string, and for a reference that names no
    // listed method.
    if (candidate == nullptr || candidate->empty()) continue;
    const std::string* cid = json_string(*candidate, "id");
    const std::string* controller = json_string(*candidate, "controller");
    const std::string* type = json_string(*candidate, "type");
    // The method must lie under this DID and be controlled by it. A document may list methods of
    // other DIDs, and those must not supply the issuer's key.
    if (cid == nullptr || !cid->starts_with(prefix) || controller == nullptr || *controller != did ||
        type == nullptr || *type != "JsonWebKey2020" || !candidate->contains("publicKeyJwk"))
      continue;
    auto key = ica_did_document_key(candidate->at("publicKeyJwk"));
    if (auto* text = std::get_if<std::string>(&key)) return document_failure(std::move(*text));
    // candidate, cid and the other pointers lead into document, so it is moved only now, after the
    // key has been extracted as a value of its own.
    return ResolvedIssuer{method, std::move(document), std::get<DidVerificationKey>(std::move(key))};
  }
  return document_failure("assertionMethod does not resolve to a matching JsonWebKey2020 verificationMethod");
}

}  // namespace

// Padding is optional: up to two trailing equals signs are dropped, and one anywhere else is
// refused as a foreign character. url_safe selects one alphabet and excludes the two special
// characters of the other. Empty text decodes to an empty vector, not to a failure.
std::optional<ByteVec> decode_base64_text(std::string_view text, bool url_safe) {
  if (text.ends_with("=="))
    text.remove_suffix(2);
  else if (text.ends_with("="))
    text.remove_suffix(1);
  ByteVec out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == (url_safe ? '-' : '+'))
      v = 62;
    else if (c == (url_safe ? '_' : '/'))
      v = 63;
    else
      return std::nullopt;
    // Older bits may fall off the top of acc without harm, since at most the lowest 12 are still
    // waiting for output.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // A lone last character leaves 6 bits, too few for a byte. Otherwise the 2 or 4 leftover bits
  // must be zero, so that each byte string has one spelling: "QQ" decodes to the byte 65, while
  // "QR" leaves a set bit and is refused.
  if (bits > 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Without either character find_first_of gives npos, and substr then keeps the whole text.
std::string_view split_did_url(std::string_view text) { return text.substr(0, text.find_first_of("?#")); }

std::optional<std::string> did_method(std::string_view issuer) {
  if (issuer.size() < 4 || !issuer.starts_with("did:")) return std::nullopt;
  const std::string_view rest = issuer.substr(4);
  const std::size_t colon = rest.find(':');
  // Both the method name and the part after it must be non-empty, so "did:web:" is refused: its
  // second colon is the last character.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= rest.size()) return std::nullopt;
  // Upper case does not count as a method character, so "did:Web:x" is refused instead of being
  // folded to web.
  for (char c : rest.substr(0, colon))
    if (!is_method_char(c)) return std::nullopt;
  return std::string(rest.substr(0, colon));
}

// Colons separate path segments, so a port must be written with an encoded colon:
// did:web:host%3A8080:a:b maps to host:8080 with the path /a/b/did.json, and did:web:host alone to
// /.well-known/did.json.
std::optional<std::string> did_web_to_url(std::string_view issuer) {
  if (!issuer.starts_with("did:web:")) return std::nullopt;
  std::string_view rest = issuer.substr(8);
  // Fragment and query go first, so that a colon inside them is not taken for a path separator.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::nullopt;
  const std::size_t colon = rest.find(':');
  const std::string_view encoded = rest.substr(0, colon);
  if (encoded.empty()) return std::nullopt;
  // One pass: replacing each "%3A" in place and searching again from the start costs the square of the host.
  std::string host;
  host.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Near the end substr returns fewer than three characters, which simply do not match.
    const std::string_view at = encoded.substr(i, 3);
    if (at == "%3A" || at == "%3a") {
      host.push_back(':');
      // Together with the loop's own increment this steps over all three characters of the escape.
      i += 2;
    } else {
      host.push_back(encoded[i]);
    }
  }
  // A slash here would end the host early in the finished URL and turn the remainder into a path.
  if (host.empty() || host.find('/') != std::string::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  if (colon != std::string_view::npos) {
    std::string_view path = rest.substr(colon + 1);
    while (true) {
      const std::size_t c = path.find(':');
      std::string_view seg = path.substr(0, c);
      // Empty segments are dropped, so "a::b" gives the same path as "a:b".
      if (!seg.empty()) segments.push_back(seg);
      // The exit must come before the next line: npos + 1 wraps to 0, nothing would be removed and
      // the loop would not end.
      if (c == std::string_view::npos) break;
      path.remove_prefix(c + 1);
    }
  }
  std::string url = "https://" + host;
  if (segments.empty()) return url + "/.well-known/did.json";
  for (auto s : segments) url += "/" + std::string(s);
  return url + "/did.json";
}

// A controller may be one string or an array. Array items that are not strings are skipped, while
// order and duplicates are kept, and anything else gives an empty list.
std::vector<std::string> did_controller(const Json& document) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  auto it = document.find("controller");
  if (it == document.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& item : *it)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Yields either a checked key or the text of the reason, which key_from_document turns into a
// document failure. Members that the key type does not use are ignored.
std::variant<DidVerificationKey, std::string> ica_did_document_key(const Json& jwk) {
  if (!jwk.is_object()) return std::string("JWK is not an object");
  const std::string* kty = json_string(jwk, "kty");
  if (kty == nullptr || (*kty != "EC" && *kty != "RSA" && *kty != "OKP")) return std::string("JWK key type is unsupported");
  // An absent member, one that is not a string and one that does not decode all give nothing,
  // which is why the message below names both causes.
  auto member = [&](const char* m) -> std::optional<ByteVec> {
    const std::string* s = json_string(jwk, m);
    if (s == nullptr) return std::nullopt;
    return decode_base64_text(*s, true);
  };
  auto missing = [](const char* m) { return "JWK " + std::string(m) + " is missing or not base64url"; };
  if (*kty == "EC") {
    auto x = member("x");
    if (!x) return missing("x");
    auto y = member("y");
    if (!y) return missing("y");
    const std::string* crv = json_string(jwk, "crv");
    // Zero stands for an unsupported curve and also covers a missing crv, so crv is known to be
    // non-null where it is dereferenced further down.
    int bits = 0;
    if (crv != nullptr && *crv == "P-256") bits = 256;
    if (crv != nullptr && *crv == "P-384") bits = 384;
    if (crv != nullptr && *crv == "P-521") bits = 521;
    if (bits == 0) return std::string("EC JWK curve is unsupported");
    // The byte 0x04 marks an uncompressed point: x and y follow it in full.
    EcKey key{bits, ByteVec{0x04}};
    key.point.insert(key.point.end(), x->begin(), x->end());
    key.point.insert(key.point.end(), y->begin(), y->end());
    if (!public_key_checks(spki_of(key))) return *crv + " JWK point is invalid";
    return DidVerificationKey(std::move(key));
  }
  if (*kty == "RSA") {
    auto n = member("n");
    if (!n) return missing("n");
    auto e = member("e");
    if (!e) return missing("e");
    RsaKey key{std::move(*n), std::move(*e)};
    // Leading zero bytes do not count towards the size, so a padded modulus is measured like an
    // unpadded one.
    std::size_t lead = 0;
    while (lead < key.n.size() && key.n[lead] == 0) ++lead;
    const std::size_t n_bytes = key.n.size() - lead;
    std::size_t modulus_bits = 0;
    if (n_bytes > 0) {
      int top = 8;
      while (top > 0 && (key.n[lead] & (1u << (top - 1))) == 0) --top;
      // The first non-zero byte counts from its highest set bit: 256 bytes starting with 0x80 make
      // 2048 bits, and starting with 0x01 they make 2041.
      modulus_bits = (n_bytes - 1) * 8 + static_cast<std::size_t>(top);
    }
    const bool too_large = modulus_bits > static_cast<std::size_t>(kMaxDidRsaModulusBits);
    // The order matters: an empty, all-zero or oversized modulus is refused before
    // public_key_checks runs, so the cost of that check stays bounded.
    if (n_bytes == 0 || too_large || !public_key_checks(spki_of(key)))
      return std::string("RSA JWK modulus or exponent is invalid");
    return DidVerificationKey(std::move(key));
  }
  // Only OKP remains here, since the check on kty let through three values and two have returned.
  const std::string* crv = json_string(jwk, "crv");
  if (crv == nullptr || *crv != "Ed25519") return std::string("JWK key type is unsupported");
  auto x = member("x");
  if (!x) return missing("x");
  if (x->size() != 32) return std::string("Ed25519 x is not 32 bytes");
  // This path uses the point decoding above in place of public_key_checks, and that function
  // expects exactly the 32 bytes tested before.
  if (!ed25519_point_valid(*x)) return std::string("Ed25519 x is not a valid point");
  return DidVerificationKey(Ed25519Key{std::move(*x)});
}

IssuerResolution resolve_issuer_key(std::string_view issuer, const JsonMap* did_documents) {
  auto method = did_method(issuer);
  if (!method) return IssuerFailure{sc::kCawgIcaInvalidIssuer, "issuer is not a DID: " + std::string(issuer), {}};
  // The document id and the map key are compared with the DID alone, without query or fragment.
  const std::string did(split_did_url(issuer));
  if (*method == "jwk") {
    // Skips the eight characters of "did:jwk:". Only a fragment is cut off, so a query stays in
    // the text and fails the base64url decoding.
    std::string_view id = issuer.substr(8);
    id = id.substr(0, id.find('#'));
    auto bytes = decode_base64_text(id, true);
    if (!bytes) return document_failure("did:jwk identifier is not base64url");
    auto jwk = parse_json(as_text(*bytes));
    if (!jwk) return document_failure("did:jwk identifier is not a JSON JWK");
    // A did:jwk has no document to fetch, so one is made around its key. Its id, controller, type
    // and "#0" reference are what key_from_document asks for, and that lets both methods share the
    // same checks.
    Json doc = Json::object();
    doc["id"] = did;
    Json vm = Json::object();
    vm["id"] = did + "#0";
    vm["type"] = "JsonWebKey2020";
    vm["controller"] = did;
    vm["publicKeyJwk"] = std::move(jwk).value();
    doc["verificationMethod"] = Json::array({std::move(vm)});
    doc["assertionMethod"] = Json::array({did + "#0"});
    return key_from_document(*method, did, std::move(doc));
  }
  if (*method == "web") {
    // Null means that no store was given, which is reported apart from a store that lacks this
    // DID. The need with the URL is attached only if the issuer maps to one, so a caller can fetch
    // the document and try again.
    if (did_documents == nullptr) {
      IssuerFailure f{sc::kCawgIdentityNetworkTrafficBlocked,
                      "did:web issuer resolution needs network access this verifier does not perform, and no "
                      "offline DID-document store is configured",
                      {}};
      if (auto url = did_web_to_url(issuer)) f.need = DidNeed{did, *url};
      return f;
    }
    auto it = did_documents->find(did);
    if (it == did_documents->end())
      return IssuerFailure{
          sc::kCawgIcaDidUnavailable, "did:web issuer is absent from the pinned offline DID-document store", {}};
    // The document is passed by value, so the caller's map keeps its own copy unchanged.
    return key_from_document(*method, did, it->second);
  }
  return IssuerFailure{sc::kCawgIcaDidUnsupportedMethod, "unsupported DID method: " + *method, {}};
}

// The key type limits which algorithms are accepted, so a signature cannot choose a scheme that
// does not fit the issuer's key. Each mismatch gives false, just like a signature that does not
// verify.
bool verify_ica_signature(const DidVerificationKey& key, std::int64_t alg, Bytes to_be_signed, Bytes signature) {
  auto sa = signing_alg(alg);
  if (!sa) return false;
  if (std::holds_alternative<Ed25519Key>(key)) {
    if (*sa != crypto::SigningAlg::Ed25519 || signature.size() != 64) return false;
    return crypto::verify_signature_with_spki(*sa, to_be_signed, signature, spki_of(key)).ok();
  }
  if (const auto* ec = std::get_if<EcKey>(&key)) {
    // Each curve goes with exactly one algorithm. ES512 belongs to the 521-bit curve, so the two
    // numbers differ there.
    const bool pairs = (ec->bits == 256 && *sa == crypto::SigningAlg::Es256) ||
                       (ec->bits == 384 && *sa == crypto::SigningAlg::Es384) ||
                       (ec->bits == 521 && *sa == crypto::SigningAlg::Es512);
    if (!pairs) return false;
    // The signature may arrive in fixed-length or DER form, but the verifier is given r and s in
    // the fixed-length form.
    auto raw = ecdsa_raw_signature(ec->bits, signature);
    if (!raw) return false;
    return crypto::verify_signature_with_spki(*sa, to_be_signed, *raw, spki_of(key)).ok();
  }
  // Only RSA keys get this far, and for them only the three PSS algorithms are accepted.
  if (*sa != crypto::SigningAlg::Ps256 && *sa != crypto::SigningAlg::Ps384 && *sa != crypto::SigningAlg::Ps512)
    return false;
  return crypto::verify_signature_with_spki(*sa, to_be_signed, signature, spki_of(key)).ok();
}

}  // namespace quillmar::cawg
