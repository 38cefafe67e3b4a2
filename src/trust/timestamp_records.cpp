/*
 * Decodes and encodes the ASN.1 records of RFC 3161 time stamps: ContentInfo, CMS SignedData,
 * TSTInfo and TimeStampResp. The private readers take a ByteReader, consume elements from its
 * front and return false on malformed input; the public functions turn that false into a DerError
 * or an empty optional, so a half-filled record does not reach the caller. Elements are views into
 * the input, and what goes into a record is copied out of them. Optional fields are found by
 * peeking at the next tag in schema order, and a closing check that nothing is left refuses
 * unknown, repeated or misplaced fields. Signatures, digests and trust are not judged here.
 */
#include "trust/timestamp_records.hpp"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cbor/utf8.hpp"
#include "common/der.hpp"
#include "common/openssl.hpp"
#include "crypto/cert_memo.hpp"

namespace quillmar::trust::tsp {
namespace {

constexpr std::uint8_t kTagBoolean = 0x01;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagUtf8String = 0x0C;
constexpr std::uint8_t kTagGeneralizedTime = 0x18;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;
// A tag octet splits into class (top two bits), the constructed flag and a five-bit number. 0xA1
// is therefore context class, constructed, number 1, and 0x80 is a primitive [0].
constexpr std::uint8_t kClassMask = 0xC0;
constexpr std::uint8_t kContextClass = 0x80;
constexpr std::uint8_t kConstructed = 0x20;
constexpr std::uint8_t kNumberMask = 0x1F;

using Err = DerError;
constexpr auto kBad = DerError::Decode;

// One element as it stands in the input.
using Element = der::Tlv;

bool is_context(std::uint8_t tag) { return (tag & kClassMask) == kContextClass; }
std::uint8_t tag_number(std::uint8_t tag) { return tag & kNumberMask; }

constexpr der::Rules kRules{4, true, false, kMaxDerLength};

// Tag in low-tag-number form; length definite, shortest form, below 2^28;
// only SEQUENCE and SET among the universal tags may be constructed.
bool read_element(ByteReader& r, Element& out) {
  // Works on a copy of the reader and commits it only at the end, so a refused element leaves r
  // where it was.
  ByteReader c = r;
  if (!der::read_tlv(c, out, kRules)) return false;
  const std::uint8_t tag = out.tag;
  // Refuses, for instance, 0x24, an OCTET STRING split into constructed pieces. Context-specific
  // tags pass in either form, so callers must check the constructed bit themselves.
  if ((tag & kClassMask) == 0 && (tag & kConstructed) != 0 && tag != kTagSequence && tag != kTagSet) return false;
  r = c;
  return true;
}

bool read_tagged(ByteReader& r, std::uint8_t tag, Element& out) {
  // The same copy-and-commit as in read_element, so a wrong tag consumes nothing.
  ByteReader c = r;
  if (!read_element(c, out) || out.tag != tag) return false;
  r = c;
  return true;
}

bool peek_tag(const ByteReader& r, std::uint8_t& tag) { return r.peek_u8(tag); }

// The result owns its bytes and may outlive the input, which an Element may not.
ByteVec copy(Bytes b) { return ByteVec(b.begin(), b.end()); }

// Constructed content must itself be a run of well-formed elements.
bool check_nested(Bytes content, unsigned depth) {
  // Bounds the recursion, so deeply nested input is refused before it can exhaust the stack.
  // Callers start at depth 1.
  if (depth > kMaxRawNesting) return false;
  ByteReader r(content);
  while (!r.empty()) {
    Element e;
    if (!read_element(r, e)) return false;
    if ((e.tag & kConstructed) && !check_nested(e.content, depth + 1)) return false;
  }
  return true;
}

bool read_raw(ByteReader& r, RawValue& out) {
  Element e;
  // Unlike read_tagged, this has already moved r past the element when the nested check below
  // fails, so a false result must end the parse.
  if (!read_element(r, e)) return false;
  if ((e.tag & kConstructed) && !check_nested(e.content, 1)) return false;
  out.tag = e.tag;
  out.content = copy(e.content);
  return true;
}

bool valid_oid(Bytes c) {
  if (c.empty() || c.size() > kMaxOidBytes) return false;
  // Arcs are base-128 groups whose last octet has the high bit clear. In 2A 86 48, 2A ends an arc,
  // 86 continues one and 48 ends it, so the OID is valid; 2A 86 alone stops inside an arc and is
  // refused.
  bool arc_start = true;
  for (std::uint8_t b : c) {
    if (arc_start && b == 0x80) return false;  // non-minimal arc
    arc_start = (b & 0x80) == 0;
  }
  return arc_start;  // the last octet ends an arc
}

bool read_oid(ByteReader& r, ByteVec& out) {
  Element e;
  if (!read_tagged(r, kTagOid, e) || !valid_oid(e.content)) return false;
  out = copy(e.content);
  return true;
}

bool minimal_integer(Bytes c) {
  if (c.empty()) return false;
  // The first nine bits may not all be equal. 00 7F is refused because 7F says the same, while 00
  // 80 stands because 80 alone would mean -128; likewise FF 80 is refused and FF 7F stands.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) return false;
  return true;
}

bool read_integer(ByteReader& r, ByteVec& out) {
  Element e;
  if (!read_tagged(r, kTagInteger, e) || !minimal_integer(e.content)) return false;
  out = copy(e.content);
  return true;
}

// A non-negative INTEGER no larger than `max`.
bool read_small_unsigned(ByteReader& r, std::uint64_t max, std::uint64_t& out) {
  ByteVec c;
  // read_integer has refused empty content, so c[0] exists; its high bit marks a negative number.
  if (!read_integer(r, c) || (c[0] & 0x80)) return false;
  // Skips the sign octet, so that 00 followed by eight octets still fits 64 bits. For a plain zero
  // the loop below does not run and v stays 0.
  std::size_t i = c[0] == 0 ? 1 : 0;
  if (c.size() - i > 8) return false;
  std::uint64_t v = 0;
  for (; i < c.size(); ++i) v = (v << 8) | c[i];
  if (v > max) return false;
  out = v;
  return true;
}

// A signed INTEGER content of at most 8 octets.
bool integer_value(Bytes c, std::int64_t& out) {
  if (!minimal_integer(c) || c.size() > 8) return false;
  // Starting from all ones extends the sign of a negative number. For FF 38, v goes from -1 to -1
  // and then to -200; the shift is done unsigned so that a negative value is never shifted left.
  std::int64_t v = (c[0] & 0x80) ? -1 : 0;
  for (std::uint8_t b : c) v = static_cast<std::int64_t>((static_cast<std::uint64_t>(v) << 8) | b);
  out = v;
  return true;
}

bool read_algorithm(ByteReader& r, AlgorithmIdentifier& out) {
  Element seq;
  if (!read_tagged(r, kTagSequence, seq)) return false;
  ByteReader in(seq.content);
  if (!read_oid(in, out.oid)) return false;
  // The record may be reused, and absent parameters must stay distinct from an explicit NULL,
  // which is stored as a RawValue.
  out.parameters.reset();
  if (!in.empty()) {
    RawValue p;
    if (!read_raw(in, p)) return false;
    out.parameters = std::move(p);
  }
  // At most one parameters element may follow the OID.
  return in.empty();
}

// Whether a SET may hold two elements of one encoding.
enum class Repeats : bool { Refused, Kept };

// The elements of a SET, in DER order; two equal encodings refuse the set
// unless it keeps repeats, which then lie side by side.
bool read_set_elements(Bytes content, std::vector<Element>& out, Repeats repeats = Repeats::Refused) {
  // The collected elements are views into content, so content must outlive them. An empty set
  // succeeds with an empty list.
  out.clear();
  ByteReader r(content);
  while (!r.empty()) {
    Element e;
    if (!read_element(r, e)) return false;
    out.push_back(e);
  }
  auto less = [](const Element& a, const Element& b) {
    return std::lexicographical_compare(a.whole.begin(), a.whole.end(), b.whole.begin(), b.whole.end());
  };
  // One pass for a set already in order (the normal case); otherwise an
  // n log n sort, so that a large set written backwards cannot stall the
  // reader. Equal elements are alike, so the order is unique either way.
  if (!std::is_sorted(out.begin(), out.end(), less)) std::sort(out.begin(), out.end(), less);
  // The sort puts equal encodings next to each other, which is why comparing neighbours below
  // finds every duplicate.
  if (repeats == Repeats::Kept) return true;
  for (std::size_t i = 1; i < out.size(); ++i)
    if (bytes_equal(out[i].whole, out[i - 1].whole))
      return false;
  return true;
}

bool read_attribute(const Element& e, Attribute& out) {
  if (e.tag != kTagSequence) return false;
  ByteReader in(e.content);
  Element values;
  if (!read_oid(in, out.attr_type) || !read_tagged(in, kTagSet, values) || !in.empty()) return false;
  // The values come out in DER order whatever order the input had, which signed_attributes_to_der
  // relies on. An empty value set is accepted, so attr_values may be empty.
  std::vector<Element> items;
  if (!read_set_elements(values.content, items)) return false;
  out.attr_values.clear();
  for (const Element& item : items) {
    // Reads the element again through read_raw, because read_set_elements checked only its outer
    // tag and length, not what is nested in it.
    ByteReader one(item.whole);
    RawValue v;
    if (!read_raw(one, v)) return false;
    out.attr_values.push_back(std::move(v));
  }
  return true;
}

bool read_attributes(Bytes set_content, std::vector<Attribute>& out) {
  // Only byte-identical attributes are refused as duplicates. Two attributes of one type with
  // different values both pass, so code looking up a type must allow for more than one.
  std::vector<Element> items;
  if (!read_set_elements(set_content, items)) return false;
  out.clear();
  for (const Element& item : items) {
    Attribute a;
    if (!read_attribute(item, a)) return false;
    out.push_back(std::move(a));
  }
  return true;
}

bool read_version(ByteReader& r, std::uint8_t& out) {
  std::uint64_t v = 0;
  // The limit of 5 also makes the narrowing to eight bits lossless.
  if (!read_small_unsigned(r, 5, v)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

// The optional context-specific field n: lower-numbered context elements in
// front of it are read and dropped.
bool read_optional_context(ByteReader& r, std::uint8_t n, std::optional<Element>& out) {
  // True with an empty out means the field is absent; false means malformed input.
  out.reset();
  for (;;) {
    std::uint8_t tag = 0;
    // A higher-numbered or non-context element is left unread for the caller. Asked for [1] with
    // [0] [1] ahead, the loop drops [0] and returns [1]; asked for [0] with [1] ahead, it returns
    // at once.
    if (!peek_tag(r, tag) || !is_context(tag) || tag_number(tag) > n) return true;
    // Only the number is compared, so both primitive and constructed forms come back. Callers
    // narrow that with implicit_set, explicit_single or their own tag check.
    if (tag_number(tag) == n) {
      Element e;
      if (!read_element(r, e)) return false;
      out = e;
      return true;
    }
    // Dropped elements still have to be well formed all the way down.
    RawValue dropped;
    if (!read_raw(r, dropped)) return false;
  }
}

// An IMPLICIT SET OF field: constructed form only.
bool implicit_set(const std::optional<Element>& e, std::uint8_t n) {
  // An absent field passes; a present one must carry exactly 0xA0 for n = 0 or 0xA1 for n = 1.
  return !e || e->tag == (kContextClass | kConstructed | n);
}

// [n] EXPLICIT around exactly one element.
bool explicit_single(const Element& e, RawValue& out) {
  if (!(e.tag & kConstructed)) return false;
  ByteReader in(e.content);
  return read_raw(in, out) && in.empty();
}

bool openssl_reads_certificate(Bytes der) { return crypto::decode_x509_exact(der) != nullptr; }

bool openssl_reads_crl(Bytes der) {
  const bool read = d2i_exact(der, d2i_X509_CRL) != nullptr;
  // A failed d2i call leaves entries in the thread's OpenSSL error queue, which a later, unrelated
  // OpenSSL call could be blamed for.
  ERR_clear_error();
  return read;
}

// [n] IMPLICIT SEQUENCE { OID, ANY } of the "other" alternatives.
bool read_other_format(const Element& e, ByteVec& format, RawValue& value) {
  ByteReader in(e.content);
  return read_oid(in, format) && read_raw(in, value) && in.empty();
}

// A CertificateSet or RevocationInfoChoices: each element the object itself,
// which OpenSSL must read, or the [kOther] alternative in another format.
template <auto Object, std::uint8_t kOther, typename Choice>
bool read_choices(Bytes content, bool (*openssl_reads)(Bytes), Repeats repeats, std::vector<Choice>& out) {
  // The choices are stored in DER order, not in the order they were carried, so position says
  // nothing about signer or chain order.
  std::vector<Element> items;
  if (!read_set_elements(content, items, repeats)) return false;
  for (const Element& e : items) {
    Choice c;
    if (e.tag == kTagSequence) {
      if (!openssl_reads(e.whole)) return false;
      // Keeps the whole encoding with its header, so the stored bytes are a complete DER object.
      c.*Object = copy(e.whole);
    } else if (e.tag == (kContextClass | kConstructed | kOther)) {
      // The other format is stored by OID and raw value; OpenSSL is not asked about it.
      if (!read_other_format(e, c.other_format, c.other)) return false;
    } else {
      // One alternative of another kind, such as [1] in a certificate set, refuses the whole set.
      return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}

bool read_name(Bytes content, Name& out) {
  // Content with no RDN gives an empty name and succeeds, whereas an RDN with no attribute is
  // refused below. RDNs and their attributes keep the input order.
  out.clear();
  ByteReader r(content);
  while (!r.empty()) {
    Element set;
    if (!read_tagged(r, kTagSet, set)) return false;
    Rdn rdn;
    ByteReader in(set.content);
    while (!in.empty()) {
      Element atv;
      if (!read_tagged(in, kTagSequence, atv)) return false;
      ByteReader a(atv.content);
      NameAttribute na;
      if (!read_oid(a, na.type) || !read_raw(a, na.value) || !a.empty()) return false;
      rdn.push_back(std::move(na));
    }
    if (rdn.empty()) return false;
    out.push_back(std::move(rdn));
  }
  return true;
}

bool read_sid(ByteReader& r, SignerIdentifier& out) {
  Element e;
  if (!read_element(r, e)) return false;
  if (e.tag == kTagSequence) {
    // The issuer's SEQUENCE is opened here and read_name gets only its content, the same split
    // that name_from_der uses.
    ByteReader in(e.content);
    Element name;
    IssuerAndSerialNumber ias;
    if (!read_tagged(in, kTagSequence, name) || !read_name(name.content, ias.issuer) ||
        !read_integer(in, ias.serial) || ias.serial.size() > kMaxSidSerialBytes || !in.empty())
      return false;
    out.value = std::move(ias);
    return true;
  }
  // The subject key identifier, an IMPLICIT OCTET STRING. Only the primitive tag 0x80 matches; the
  // constructed 0xA0 falls through to the refusal.
  if (e.tag == (kContextClass | 0)) {
    out.value = copy(e.content);
    return true;
  }
  return false;
}

bool read_signer_info(const Element& e, SignerInfo& out) {
  if (e.tag != kTagSequence) return false;
  ByteReader in(e.content);
  if (!read_version(in, out.version) || !read_sid(in, out.sid) || !read_algorithm(in, out.digest_algorithm))
    return false;
  std::optional<Element> signed_attrs;
  if (!read_optional_context(in, 0, signed_attrs) || !implicit_set(signed_attrs, 0)) return false;
  if (signed_attrs) {
    // Emplaced before reading, so a present but empty set stays distinct from an absent one.
    out.signed_attrs.emplace();
    if (!read_attributes(signed_attrs->content, *out.signed_attrs)) return false;
    // Keeps the set's content in the order it was carried, without tag and length, while
    // signed_attrs above holds the sorted form. The two differ when the signer did not write DER
    // order.
    out.signed_attrs_wire = copy(signed_attrs->content);
  }
  Element sig;
  if (!read_algorithm(in, out.signature_algorithm) || !read_tagged(in, kTagOctetString, sig)) return false;
  out.signature = copy(sig.content);
  std::optional<Element> unsigned_attrs;
  // For [1], read_optional_context would also drop a stray [0] standing after the signature.
  if (!read_optional_context(in, 1, unsigned_attrs) || !implicit_set(unsigned_attrs, 1)) return false;
  if (unsigned_attrs) {
    out.unsigned_attrs.emplace();
    if (!read_attributes(unsigned_attrs->content, *out.unsigned_attrs)) return false;
  }
  return in.empty();
}

// ContentInfo fields from the content of its SEQUENCE.
bool read_content_info(Bytes content, ContentInfo& out) {
  ByteReader in(content);
  Element wrapped;
  if (!read_oid(in, out.content_type) || !read_tagged(in, kContextClass | kConstructed | 0, wrapped) ||
      !explicit_single(wrapped, out.content))
    return false;
  return in.empty();
}

// A whole input that is one SEQUENCE.
bool whole_sequence(Bytes der, Element& out) {
  // Checked on the whole input, header included, before anything is parsed.
  if (der.size() >= kMaxDerLength) return false;
  ByteReader r(der);
  return read_tagged(r, kTagSequence, out) && r.empty();
}

// YYYYMMDDHHMMSS[.f+]Z in UTC, year 1970 or later. The fraction RFC 3161
// allows is accepted in its DER form (no trailing zero) and truncated.
bool read_gen_time(ByteReader& r, std::int64_t& seconds, std::uint32_t& nanos) {
  Element e;
  if (!read_tagged(r, kTagGeneralizedTime, e)) return false;
  auto t = der::parse_generalized_time(e.content, {kMaxGenTimeFractionDigits, 1970});
  if (!t) return false;
  seconds = t->seconds;
  nanos = t->nanos;
  return true;
}

// Takes bare content octets because the IMPLICIT tags of millis and micros replace the INTEGER
// tag.
bool read_int16(Bytes c, std::int16_t& out) {
  std::int64_t v = 0;
  if (!integer_value(c, v) || v < INT16_MIN || v > INT16_MAX) return false;
  out = static_cast<std::int16_t>(v);
  return true;
}

bool read_accuracy(Bytes content, Accuracy& out) {
  // All three parts are optional, but their order is fixed: millis after micros is left unread and
  // fails the final check. Empty content succeeds with nothing set.
  ByteReader in(content);
  std::uint8_t tag = 0;
  if (peek_tag(in, tag) && tag == kTagInteger) {
    std::uint64_t s = 0;
    if (!read_small_unsigned(in, UINT64_MAX, s)) return false;
    out.seconds = s;
  }
  Element e;
  if (peek_tag(in, tag) && tag == (kContextClass | 0)) {
    std::int16_t v = 0;
    if (!read_element(in, e) || !read_int16(e.content, v)) return false;
    out.millis = v;
  }
  if (peek_tag(in, tag) && tag == (kContextClass | 1)) {
    std::int16_t v = 0;
    if (!read_element(in, e) || !read_int16(e.content, v)) return false;
    out.micros = v;
  }
  return in.empty();
}

bool openssl_reads_general_name(const RawValue& v) {
  // OpenSSL needs the complete element, so the header that RawValue keeps apart is put back first.
  const ByteVec der = v.encode();
  const bool read = d2i_exact(der, d2i_GENERAL_NAME) != nullptr;
  ERR_clear_error();
  return read;
}

bool openssl_reads_extensions(Bytes content) {
  // The IMPLICIT [1] tag took the place of the SEQUENCE tag, so a SEQUENCE header is built around
  // the content for OpenSSL.
  const ByteVec der = RawValue{kTagSequence, copy(content)}.encode();
  const bool read = d2i_exact(der, d2i_X509_EXTENSIONS) != nullptr;
  ERR_clear_error();
  return read;
}

bool read_tst_info(Bytes content, TstInfo& out) {
  ByteReader in(content);
  std::uint64_t version = 0;
  if (!read_small_unsigned(in, UINT64_MAX, version) || version != 1) return false;
  if (!read_oid(in, out.policy)) return false;
  Element mi;
  if (!read_tagged(in, kTagSequence, mi)) return false;
  {
    ByteReader m(mi.content);
    Element hashed;
    if (!read_algorithm(m, out.message_imprint.hash_algorithm) || !read_tagged(m, kTagOctetString, hashed) ||
        !m.empty())
      return false;
    out.message_imprint.hashed_message = copy(hashed.content);
  }
  if (!read_integer(in, out.serial_number)) return false;
  if (!read_gen_time(in, out.gen_time, out.gen_time_nanos)) return false;
  // From here on the fields are optional. The tag is used only when peek_tag succeeded, so a value
  // left from an earlier peek is not mistaken for a field at the end of input.
  std::uint8_t tag = 0;
  Element e;
  if (peek_tag(in, tag) && tag == kTagSequence) {
    Accuracy a;
    if (!read_element(in, e) || !read_accuracy(e.content, a)) return false;
    out.accuracy = a;
  }
  if (peek_tag(in, tag) && tag == kTagBoolean) {
    // DER allows only 00 and FF as BOOLEAN content. An explicit FALSE is accepted, although DER
    // would leave out a default.
    if (!read_element(in, e) || e.content.size() != 1 || (e.content[0] != 0x00 && e.content[0] != 0xFF))
      return false;
    out.ordering = e.content[0] == 0xFF;
  }
  // An INTEGER here can only be the nonce, since the serial number has already been consumed.
  if (peek_tag(in, tag) && tag == kTagInteger) {
    ByteVec nonce;
    if (!read_integer(in, nonce)) return false;
    out.nonce = std::move(nonce);
  }
  std::optional<Element> tsa;
  if (!read_optional_context(in, 0, tsa)) return false;
  if (tsa) {
    RawValue name;
    // GeneralName is a CHOICE, so its tag is explicit: [0] wraps one complete element that keeps
    // its own tag.
    if (!explicit_single(*tsa, name) || !openssl_reads_general_name(name)) return false;
    out.tsa = std::move(name);
  }
  std::optional<Element> exts;
  if (!read_optional_context(in, 1, exts)) return false;
  if (exts) {
    if (exts->tag != (kContextClass | kConstructed | 1) || !check_nested(exts->content, 1) ||
        !openssl_reads_extensions(exts->content))
      return false;
    // Stored under its [1] tag, not as a SEQUENCE, so encode gives back the field as it stood in
    // the TSTInfo.
    out.extensions = RawValue{exts->tag, copy(exts->content)};
  }
  return in.empty();
}

bool read_pki_status_info(Bytes content, PkiStatusInfo& out) {
  ByteReader in(content);
  std::uint64_t status = 0;
  if (!read_small_unsigned(in, 6, status)) return false;
  out.status = static_cast<std::uint8_t>(status);
  std::uint8_t tag = 0;
  Element e;
  if (peek_tag(in, tag) && tag == kTagSequence) {
    if (!read_element(in, e)) return false;
    // An empty SEQUENCE of texts is accepted and gives an empty list, not an absent one.
    out.status_string.emplace();
    ByteReader texts(e.content);
    while (!texts.empty()) {
      Element s;
      if (!read_tagged(texts, kTagUtf8String, s) || !cbor::utf8_valid(s.content)) return false;
      out.status_string->push_back(copy(s.content));
    }
  }
  if (peek_tag(in, tag) && tag == kTagBitString) {
    if (!read_element(in, e) || e.content.empty()) return false;
    const std::uint8_t unused = e.content[0];
    // The first octet counts the unused bits of the last one. With no octets after it the count
    // must be 0, which also keeps the subtraction below from wrapping.
    if (unused > 7 || (e.content.size() == 1 && unused != 0)) return false;
    // At most 16 bits. Content of 4 octets with 7 unused gives 3 * 8 - 7 = 17 and is refused; 3
    // octets with 0 unused give 16 and pass.
    if ((e.content.size() - 1) * 8 - unused > 16) return false;
    out.fail_info = copy(e.content);
  }
  return in.empty();
}

std::uint64_t length_octets(std::uint64_t len) {
  // Below 128 the length is a single octet. Otherwise one octet gives the count and the rest hold
  // the value: 300 passes the loop twice, so n is 3 (82 01 2C).
  if (len < 0x80) return 1;
  std::uint64_t n = 1;
  for (std::uint64_t v = len; v != 0; v >>= 8) ++n;
  return n;
}

// The leading 1 is the tag octet, so this holds for low-number tags only. Content of 300 octets
// makes 1 + 3 + 300 = 304.
std::uint64_t tlv_size(std::uint64_t content) { return 1 + length_octets(content) + content; }

void append_bytes(ByteVec& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

ByteVec RawValue::encode() const { return der::encode_tlv(tag, content); }

Result<ContentInfo, Err> content_info_from_der(Bytes der) {
  Element seq;
  ContentInfo out;
  if (!whole_sequence(der, seq) || !read_content_info(seq.content, out)) return make_err(kBad);
  return out;
}

Result<SignedData, Err> decode_signed_data(Bytes content) {
  // Takes the content of the SignedData SEQUENCE, not the SEQUENCE itself, so the size limit of
  // whole_sequence has to be repeated here.
  if (content.size() >= kMaxDerLength) return make_err(kBad);
  SignedData out;
  ByteReader in(content);
  Element set;
  if (!read_version(in, out.version) || !read_tagged(in, kTagSet, set)) return make_err(kBad);
  std::vector<Element> items;
  if (!read_set_elements(set.content, items)) return make_err(kBad);
  for (const Element& e : items) {
    // e.whole is exactly one element, so nothing can follow the algorithm and no check for
    // leftovers is needed.
    ByteReader one(e.whole);
    AlgorithmIdentifier a;
    if (!read_algorithm(one, a)) return make_err(kBad);
    out.digest_algorithms.push_back(std::move(a));
  }
  Element encap;
  if (!read_tagged(in, kTagSequence, encap)) return make_err(kBad);
  {
    ByteReader e(encap.content);
    if (!read_oid(e, out.encap_content_info.e_content_type)) return make_err(kBad);
    // Detached content is no error here: e_content just stays empty, and the caller has to test
    // for it.
    std::optional<Element> wrapped;
    if (!read_optional_context(e, 0, wrapped)) return make_err(kBad);
    if (wrapped) {
      RawValue v;
      if (!explicit_single(*wrapped, v)) return make_err(kBad);
      out.encap_content_info.e_content = std::move(v);
    }
    if (!e.empty()) return make_err(kBad);
  }
  std::optional<Element> certs;
  if (!read_optional_context(in, 0, certs) || !implicit_set(certs, 0)) return make_err(kBad);
  if (certs) {
    out.certificates.emplace();
    // Authorities commonly list their own certificate twice, once as the
    // signer and once in the chain they add; a SET OF allows it.
    if (!read_choices<&CertificateChoice::certificate, 3>(certs->content, openssl_reads_certificate, Repeats::Kept,
                                                          *out.certificates))
      return make_err(kBad);
  }
  std::optional<Element> crls;
  if (!read_optional_context(in, 1, crls) || !implicit_set(crls, 1)) return make_err(kBad);
  if (crls) {
    out.crls.emplace();
    if (!read_choices<&RevocationInfoChoice::crl, 1>(crls->content, openssl_reads_crl, Repeats::Refused, *out.crls))
      return make_err(kBad);
  }
  // Reusing set and items is fine because what was needed from the digest algorithms has been
  // copied into out.
  if (!read_tagged(in, kTagSet, set) || !read_set_elements(set.content, items)) return make_err(kBad);
  // The signers are stored in DER order, so the first entry is the smallest encoding, not
  // necessarily the first one carried. An empty set passes, so callers must check the count before
  // taking an entry.
  for (const Element& e : items) {
    SignerInfo si;
    if (!read_signer_info(e, si)) return make_err(kBad);
    out.signer_infos.push_back(std::move(si));
  }
  if (!in.empty()) return make_err(kBad);
  return out;
}

Result<TstInfo, Err> tst_info_from_der(Bytes der) {
  Element seq;
  TstInfo out;
  if (!whole_sequence(der, seq) || !read_tst_info(seq.content, out)) return make_err(kBad);
  return out;
}

namespace {

// A TimeStampResp's status and its token's element as it stands; the token is read only where `ci` is given.
bool read_time_stamp_resp(Bytes der, PkiStatusInfo& status_out, std::optional<Bytes>& token_out, ContentInfo* ci) {
  Element seq;
  if (!whole_sequence(der, seq)) return false;
  ByteReader in(seq.content);
  Element status;
  if (!read_tagged(in, kTagSequence, status) || !read_pki_status_info(status.content, status_out)) return false;
  std::uint8_t tag = 0;
  if (peek_tag(in, tag) && tag == kTagSequence) {
    Element token;
    // With no ci only the token's outer tag and length are checked, and its content may still be
    // malformed.
    if (!read_element(in, token) || (ci != nullptr && !read_content_info(token.content, *ci))) return false;
    // A view of the token with its header; it is valid only as long as der is.
    token_out = token.whole;
  }
  return in.empty();
}

}  // namespace

Result<TimeStampResp, Err> time_stamp_resp_from_der(Bytes der) {
  TimeStampResp out;
  std::optional<Bytes> token;
  ContentInfo ci;
  if (!read_time_stamp_resp(der, out.status, token, &ci)) return make_err(kBad);
  // A response without a token, as a refusal sends, still succeeds and leaves this field empty.
  if (token) out.time_stamp_token = std::move(ci);
  return out;
}

std::optional<Bytes> time_stamp_resp_token_element(Bytes der) {
  PkiStatusInfo status;
  std::optional<Bytes> token;
  // Empty both for a malformed response and for one without a token; a caller that must tell them
  // apart needs time_stamp_resp_from_der.
  if (!read_time_stamp_resp(der, status, token, nullptr)) return std::nullopt;
  return token;
}

Result<ByteVec, Err> octet_string_from_any(const RawValue& v) {
  // The content is handed back as carried, with no parse of what is inside it.
  if (v.tag != kTagOctetString) return make_err(kBad);
  return v.content;
}

Result<ByteVec, Err> octet_string_from_der(Bytes der) {
  ByteReader r(der);
  Element e;
  if (der.size() >= kMaxDerLength || !read_tagged(r, kTagOctetString, e) || !r.empty()) return make_err(kBad);
  return copy(e.content);
}

Result<Name, Err> name_from_der(Bytes der) {
  Element seq;
  Name out;
  if (!whole_sequence(der, seq) || !read_name(seq.content, out)) return make_err(kBad);
  return out;
}

Result<ByteVec, Err> signed_attributes_to_der(const std::vector<Attribute>& attrs) {
  // First pass: DER writes a length before its content, so sizes are summed from the inside out. A
  // 9-octet type with one 11-octet value gives 11 + 15 = 26 inside the SEQUENCE, 28 with its
  // header and 30 for the whole SET.
  std::uint64_t total = 0;
  for (const Attribute& a : attrs) {
    std::uint64_t values = 0;
    for (const RawValue& v : a.attr_values) values += tlv_size(v.content.size());
    const std::uint64_t inner = tlv_size(a.attr_type.size()) + tlv_size(values);
    total += tlv_size(inner);
    if (total >= kMaxDerLength) return make_err(DerError::Encode);
  }
  ByteVec out;
  out.reserve(tlv_size(total));
  // CMS signs the attributes under the SET tag 0x31, not under the [0] they carry inside a
  // SignerInfo.
  der::append_tlv_header(out, kTagSet, total);
  // Writes attributes and values in the order given and does not sort. The result is DER only if
  // they are in DER order, as read_attributes leaves them; a list built by hand must be sorted
  // first.
  for (const Attribute& a : attrs) {
    std::uint64_t values = 0;
    for (const RawValue& v : a.attr_values) values += tlv_size(v.content.size());
    der::append_tlv_header(out, kTagSequence, tlv_size(a.attr_type.size()) + tlv_size(values));
    der::append_tlv_header(out, kTagOid, a.attr_type.size());
    append_bytes(out, a.attr_type);
    der::append_tlv_header(out, kTagSet, values);
    for (const RawValue& v : a.attr_values) {
      der::append_tlv_header(out, v.tag, v.content.size());
      append_bytes(out, v.content);
    }
  }
  // Catches a disagreement between the size pass and the written bytes, which would mean that some
  // header states a wrong length.
  if (out.size() != tlv_size(total)) return make_err(DerError::Encode);
  return out;
}

Result<ByteVec, Err> content_info_to_der(const ContentInfo& ci) {
  // wrapped is the size of the inner element with its header, which is the content length of the
  // [0] around it.
  const std::uint64_t wrapped = tlv_size(ci.content.content.size());
  const std::uint64_t inner = tlv_size(ci.content_type.size()) + tlv_size(wrapped);
  // The same limit that whole_sequence applies, so output that passes is not too long for
  // content_info_from_der.
  if (tlv_size(inner) >= kMaxDerLength) return make_err(DerError::Encode);
  ByteVec out;
  out.reserve(tlv_size(inner));
  der::append_tlv_header(out, kTagSequence, inner);
  der::append_tlv_header(out, kTagOid, ci.content_type.size());
  append_bytes(out, ci.content_type);
  der::append_tlv_header(out, kContextClass | kConstructed | 0, wrapped);
  der::append_tlv_header(out, ci.content.tag, ci.content.content.size());
  append_bytes(out, ci.content.content);
  if (out.size() != tlv_size(inner)) return make_err(DerError::Encode);
  return out;
}

}  // namespace quillmar::trust::tsp
