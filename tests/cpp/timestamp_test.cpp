// Time-stamp records (strict DER reading and writing), the failure
// categories, the time-stamp assertion map and the NumericDate conversion.
// Whole tokens signed by real authorities are tested through the module
// (tests/python/test_timestamp.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"
#include "trust/timestamp.hpp"
#include "common/rfc3339.hpp"
#include "validate/trust/timestamp_assertion.hpp"
#include "der_builder.hpp"

namespace quillmar {
namespace {

using namespace trust::tsp;
using trust::TimeStampFailure;

using dertest::cat;
using dertest::tlv;

// Takes the content octets of an identifier and adds tag and length. N is deduced from the array,
// so the constant must hold exactly the identifier's octets, with no terminator or padding.
template <std::size_t N>
ByteVec oid(const std::uint8_t (&o)[N]) {
  return tlv(0x06, ByteVec(o, o + N));
}

// Serves as a well-formed but wrong content type, once for the outer ContentInfo and once for the
// encapsulated content.
const ByteVec kData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};  // id-data

// ---- ContentInfo: whole-input DER, round trip ----

TEST(TimestampRecords, ContentInfoReadsOnlyDerAndWritesItBack) {
  // A ContentInfo whose explicit [0] holds a small SEQUENCE. The content need not be a real
  // SignedData, because this layer checks the encoding and keeps the content for a later reader.
  const ByteVec good = tlv(0x30, cat({oid(oid::kSignedData), tlv(0xA0, tlv(0x30, tlv(0x02, {0x03})))}));
  auto ci = content_info_from_der(good);
  ASSERT_TRUE(ci);
  auto again = content_info_to_der(*ci);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, good);

  ByteVec long_form_short = good;
  long_form_short.insert(long_form_short.begin() + 1, 0x81);  // 30 81 0F: the short form was due
  // Swaps the two octets of tag and short length for 30 80 and closes with the end-of-contents
  // octets. This is valid BER, so only a reader that insists on DER refuses it.
  ByteVec indefinite = cat({{0x30, 0x80}, ByteVec(good.begin() + 2, good.end()), {0x00, 0x00}});
  // The outer lengths are definite here and the BER form sits one level down. Refusing it takes a
  // check that descends into the content, not just a look at the outer header.
  ByteVec nested_indefinite =
      tlv(0x30, cat({oid(oid::kSignedData), tlv(0xA0, {0x30, 0x80, 0x02, 0x01, 0x03, 0x00, 0x00})}));
  struct Case {
    const char* name;
    ByteVec der;
  } refused[] = {
      {"trailing byte", cat({good, {0x00}})},
      {"indefinite length", indefinite},
      {"long form for a short length", long_form_short},
      {"indefinite length inside the content", nested_indefinite},
      {"content missing", tlv(0x30, oid(oid::kSignedData))},
      {"content [0] primitive", tlv(0x30, cat({oid(oid::kSignedData), tlv(0x80, tlv(0x30, {}))}))},
      {"two elements inside [0]", tlv(0x30, cat({oid(oid::kSignedData), tlv(0xA0, cat({tlv(0x30, {}), tlv(0x30, {})}))}))},
      {"constructed OCTET STRING content", tlv(0x30, cat({oid(oid::kSignedData), tlv(0xA0, tlv(0x24, tlv(0x04, {1})))}))},
      {"high tag number form", tlv(0x30, cat({oid(oid::kSignedData), tlv(0xA0, {0x1F, 0x21, 0x00})}))},
      {"non-minimal OID arc", tlv(0x30, cat({tlv(0x06, {0x2A, 0x80, 0x01}), tlv(0xA0, tlv(0x30, {}))}))},
      {"OID of 40 octets", tlv(0x30, cat({tlv(0x06, ByteVec(40, 0x01)), tlv(0xA0, tlv(0x30, {}))}))},
  };
  for (const auto& c : refused) EXPECT_FALSE(content_info_from_der(c.der)) << c.name;
}

// ---- SignedData ----

const ByteVec kSha256Alg = tlv(0x30, oid(oid::kSha256));
// Ed25519 goes without algorithm parameters. The signature placed beside it is 64 octets of 01,
// which is enough because decoding does not verify it.
const ByteVec kEdAlg = tlv(0x30, oid(oid::kEd25519));
// Shorter than the digest attribute, which decides the DER order of the two: both encodings begin
// with 30, so the length octet after it is the first difference.
const ByteVec kContentTypeAttr = tlv(0x30, cat({oid(oid::kContentType), tlv(0x31, oid(oid::kTstInfo))}));
// The digest is an arbitrary 32 octets of AB that matches no content. Decoding accepts it, since
// comparing digests belongs to verification.
const ByteVec kDigestAttr = tlv(0x30, cat({oid(oid::kMessageDigest), tlv(0x31, tlv(0x04, ByteVec(32, 0xAB)))}));

// A SignerInfo in pieces, already encoded. A test replaces one piece and calls build(), so the
// rest stays valid and the outcome hangs on that piece alone.
struct SignerParts {
  ByteVec version = tlv(0x02, {0x01});
  // The signer named by key identifier: a primitive [0] that replaces the OCTET STRING tag. The
  // tests swap in an issuer and serial SEQUENCE or a constructed [0] here.
  ByteVec sid = tlv(0x80, {0xAA, 0xBB});
  // The implicit [0] replaces the SET tag 31. The attributes come back under 31 when
  // signed_attributes_to_der writes them.
  ByteVec signed_attrs = tlv(0xA0, cat({kContentTypeAttr, kDigestAttr}));
  // Empty by default; whatever is put here lands right after the signature, still inside the
  // SignerInfo.
  ByteVec after_signature;
  ByteVec build() const {
    return tlv(0x30, cat({version, sid, kSha256Alg, signed_attrs, kEdAlg, tlv(0x04, ByteVec(64, 0x01)),
                          after_signature}));
  }
};

// A SignedData in pieces, used like SignerParts. build() gives the content octets without the
// outer SEQUENCE header, which is what decode_signed_data takes; a test that needs a whole token
// must add tlv(0x30, ...) itself.
struct SignedParts {
  ByteVec version = tlv(0x02, {0x03});
  // The encapsulated content is the octets 30 00, an empty SEQUENCE. SignedData accepts it because
  // it is just an OCTET STRING there, but reading it as a TSTInfo fails, and the early-failure
  // test relies on that.
  ByteVec encap = tlv(0x30, cat({oid(oid::kTstInfo), tlv(0xA0, tlv(0x04, {0x30, 0x00}))}));
  ByteVec middle;  // certificates, crls and whatever else lies before signerInfos
  ByteVec signers = tlv(0x31, SignerParts{}.build());
  ByteVec build() const { return cat({version, tlv(0x31, kSha256Alg), encap, middle, signers}); }
};

// Feeds the same two attributes in both orders and expects one result. Order on input is forgiven,
// but the held and written order has to be DER order, since the signature is computed over that
// encoding.
TEST(TimestampRecords, SignedAttributesAreHeldInDerOrderAndWrittenSo) {
  const ByteVec sorted_der = tlv(0x31, cat({kContentTypeAttr, kDigestAttr}));
  for (bool reversed : {false, true}) {
    SignerParts s;
    if (reversed) s.signed_attrs = tlv(0xA0, cat({kDigestAttr, kContentTypeAttr}));
    SignedParts p;
    p.signers = tlv(0x31, s.build());
    auto sd = decode_signed_data(p.build());
    ASSERT_TRUE(sd) << reversed;
    const auto& attrs = *sd->signer_infos.at(0).signed_attrs;
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_TRUE(oid_equals(attrs[0].attr_type, oid::kContentType)) << "shorter SEQUENCE sorts first";
    auto der = signed_attributes_to_der(attrs);
    ASSERT_TRUE(der);
    // The expected bytes start with the SET tag 31, not with the A0 the attributes had inside the
    // SignerInfo. Writing A0 here would change the signed bytes and break signature checks.
    EXPECT_EQ(*der, sorted_der) << reversed;
  }
}

TEST(TimestampRecords, ALargeSetWrittenBackwardsIsSortedWithoutQuadraticWork) {
  // 65,536 distinct values in descending order: an insertion sort would make
  // about two billion moves here.
  ByteVec values;
  // Each value is a two-octet OCTET STRING, 04 02 hi lo, so byte order equals numeric order. The
  // values run from FFFF down to 0000, the worst case for a sort that moves neighbours.
  for (int v = 0xFFFF; v >= 0; --v)
    values.insert(values.end(), {0x04, 0x02, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  SignerParts s;
  s.signed_attrs = tlv(0xA0, tlv(0x30, cat({oid(oid::kContentType), tlv(0x31, values)})));
  SignedParts p;
  p.signers = tlv(0x31, s.build());
  auto sd = decode_signed_data(p.build());
  ASSERT_TRUE(sd);
  const auto& held = sd->signer_infos[0].signed_attrs->at(0).attr_values;
  ASSERT_EQ(held.size(), 65536u);
  // Sorted ascending, the value written last comes first. With the count of 65,536 this shows the
  // set was reordered without losing members.
  EXPECT_EQ(held.front().content, (ByteVec{0x00, 0x00}));
  EXPECT_EQ(held.back().content, (ByteVec{0xFF, 0xFF}));
}

// Goes through the SignedData fields one rule at a time. The lambdas and the prepared parts each
// change one field of an otherwise valid message, and the table then states whether decoding
// accepts it.
TEST(TimestampRecords, SignedDataFieldRules) {
  // The [3] choice for a certificate of another format: an identifier and a value of the kind it
  // names. The value is opaque to the decoder, so any well-formed element will do.
  const ByteVec other_cert = tlv(0xA3, cat({oid(oid::kSha256), tlv(0x04, {0x01})}));
  const ByteVec other_crl_inner = cat({oid(oid::kSha256), tlv(0x05, {})});
  // Two nested A1 tags with different meanings: the outer is the [1] field that lists the CRLs,
  // the inner is the [1] choice for another revocation format.
  const ByteVec other_crl = tlv(0xA1, tlv(0xA1, other_crl_inner));
  auto with_signer = [](SignerParts s) {
    SignedParts p;
    p.signers = tlv(0x31, s.build());
    return p.build();
  };
  // Places elements between the encapsulated content and signerInfos, where certificates [0] and
  // CRLs [1] belong.
  auto with_middle = [](ByteVec m) {
    SignedParts p;
    p.middle = std::move(m);
    return p.build();
  };
  auto with_version = [](ByteVec v) {
    SignedParts p;
    p.version = std::move(v);
    return p.build();
  };
  // The same attribute byte for byte, which a DER set may not hold twice. Two attributes of one
  // type with different values are different members and pass, as same_type shows.
  SignerParts dup_attrs;
  dup_attrs.signed_attrs = tlv(0xA0, cat({kContentTypeAttr, kContentTypeAttr}));
  SignerParts same_type;
  same_type.signed_attrs =
      tlv(0xA0, cat({kContentTypeAttr, tlv(0x30, cat({oid(oid::kContentType), tlv(0x31, oid(oid::kSha256))}))}));
  SignerParts empty_values;
  empty_values.signed_attrs = tlv(0xA0, tlv(0x30, cat({oid(oid::kContentType), tlv(0x31, {})})));
  // Unsigned attributes would be [1], so a [0] at this point is no field of the SignerInfo. It is
  // skipped and the message still decodes.
  SignerParts trailing_zero;
  trailing_zero.after_signature = tlv(0xA0, tlv(0x31, {}));
  SignerParts sid_constructed;
  sid_constructed.sid = tlv(0xA0, tlv(0x04, {0x01}));
  // The serial is 01 followed by 21 zeros, 22 octets in all, and is refused. serial21 has one zero
  // fewer and passes, so the two rows pin the limit from both sides.
  SignerParts serial22;
  serial22.sid = tlv(0x30, cat({tlv(0x30, {}), tlv(0x02, cat({{0x01}, ByteVec(21, 0x00)}))}));
  SignerParts serial21;
  serial21.sid = tlv(0x30, cat({tlv(0x30, {}), tlv(0x02, cat({{0x01}, ByteVec(20, 0x00)}))}));
  SignerParts attrs_primitive;
  attrs_primitive.signed_attrs = tlv(0x80, {});
  // An OCTET STRING built from segments, tag 24 around tag 04. BER allows this form and DER does
  // not.
  SignedParts constructed_econtent;
  constructed_econtent.encap = tlv(0x30, cat({oid(oid::kTstInfo), tlv(0xA0, tlv(0x24, tlv(0x04, {1})))}));
  // Appends a NULL after signerInfos. Unlike the stray [0] inside a signer, an extra element at
  // this level makes decoding fail.
  SignedParts trailing_signed;
  trailing_signed.signers = cat({trailing_signed.signers, tlv(0x05, {})});

  struct Case {
    const char* name;
    ByteVec content;
    bool ok;
  } cases[] = {
      {"version 0", with_version(tlv(0x02, {0x00})), true},
      {"version 5", with_version(tlv(0x02, {0x05})), true},
      {"version 6", with_version(tlv(0x02, {0x06})), false},
      {"version -1", with_version(tlv(0x02, {0xFF})), false},
      {"version not minimal", with_version(tlv(0x02, {0x00, 0x03})), false},
      {"two identical signed attributes", with_signer(dup_attrs), false},
      {"same type, different values", with_signer(same_type), true},
      {"empty attribute value set", with_signer(empty_values), true},
      {"[0] after the signature is dropped", with_signer(trailing_zero), true},
      {"sid as constructed [0]", with_signer(sid_constructed), false},
      {"serial of 22 octets", with_signer(serial22), false},
      {"serial of 21 octets", with_signer(serial21), true},
      {"signedAttrs primitive", with_signer(attrs_primitive), false},
      {"certificates empty", with_middle(tlv(0xA0, {})), true},
      {"certificates primitive", with_middle(tlv(0x80, {})), false},
      {"v1 attribute certificate", with_middle(tlv(0xA0, tlv(0xA1, tlv(0x30, {})))), false},
      {"v2 attribute certificate", with_middle(tlv(0xA0, tlv(0xA2, tlv(0x30, {})))), false},
      {"primitive [3]", with_middle(tlv(0xA0, tlv(0x83, {0x01}))), false},
      {"other certificate format", with_middle(tlv(0xA0, other_cert)), true},
      {"unreadable certificate", with_middle(tlv(0xA0, tlv(0x30, tlv(0x02, {0x01})))), false},
      {"second [0] before crls is dropped", with_middle(cat({tlv(0xA0, {}), tlv(0xA0, {})})), true},
      {"other revocation format", with_middle(other_crl), true},
      // A certificate listed twice is what authorities commonly write; two equal CRLs are not.
      {"one certificate twice", with_middle(tlv(0xA0, cat({other_cert, other_cert}))), true},
      {"one CRL twice", with_middle(tlv(0xA1, cat({tlv(0xA1, other_crl_inner), tlv(0xA1, other_crl_inner)}))), false},
      {"eContent as constructed OCTET STRING", constructed_econtent.build(), false},
      {"element after signerInfos", trailing_signed.build(), false},
      {"empty signerInfos", [] {
         SignedParts p;
         p.signers = tlv(0x31, {});
         return p.build();
       }(),
       true},
  };
  // Decoding yields a value or nothing, so the cast compares acceptance alone. The checks below
  // look at what was kept for the rows where dropping or merging would otherwise go unseen.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(decode_signed_data(c.content)), c.ok) << c.name;

  // An entry of another format is kept with its parsed member empty and its format identifier
  // filled in. A caller must test certificate or crl before using it.
  auto others = decode_signed_data(with_middle(cat({tlv(0xA0, other_cert), other_crl})));
  ASSERT_TRUE(others);
  ASSERT_EQ(others->certificates->size(), 1u);
  EXPECT_FALSE(others->certificates->at(0).certificate);
  EXPECT_TRUE(oid_equals(others->certificates->at(0).other_format, oid::kSha256));
  ASSERT_EQ(others->crls->size(), 1u);
  EXPECT_FALSE(others->crls->at(0).crl);
  auto twice = decode_signed_data(with_middle(tlv(0xA0, cat({other_cert, other_cert}))));
  ASSERT_TRUE(twice);
  // The repeated certificate is kept twice and not merged, so positions and counts match the
  // message as it was written.
  EXPECT_EQ(twice->certificates->size(), 2u);
  auto held = decode_signed_data(with_signer(same_type));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->signer_infos[0].signed_attrs->size(), 2u);
}

// One view takes an element that has already been split into tag and content and checks the tag.
// The other takes raw DER and also insists that nothing follows the element.
TEST(TimestampRecords, OctetStringViews) {
  EXPECT_EQ(*octet_string_from_any(RawValue{0x04, {1, 2}}), (ByteVec{1, 2}));
  EXPECT_FALSE(octet_string_from_any(RawValue{0x02, {1}}));  // an eContent holding an INTEGER
  EXPECT_EQ(*octet_string_from_der(tlv(0x04, {7})), ByteVec{7});
  EXPECT_FALSE(octet_string_from_der(cat({tlv(0x04, {7}), {0x00}})));
}

// ---- TSTInfo and TimeStampResp ----

ByteVec tst_info(const std::string& gen_time, ByteVec version = tlv(0x02, {0x01}), ByteVec tail = {}) {
  // Fields follow TSTInfo order: version, policy, imprint, serial 5, time, then tail for optional
  // fields. The SHA-256 identifier fills the policy slot simply as a well-formed OID, and the
  // digest is 32 octets of 11.
  const ByteVec imprint = tlv(0x30, cat({kSha256Alg, tlv(0x04, ByteVec(32, 0x11))}));
  return tlv(0x30, cat({version, oid(oid::kSha256), imprint, tlv(0x02, {0x05}),
                        tlv(0x18, ByteVec(gen_time.begin(), gen_time.end())), tail}));
}

// The time must be UTC with Z, a real calendar date from 1970 on, and any fraction must be
// non-empty without a trailing zero. Millis of 1500 (05 DC) pass and 40000 (9C 40 behind a 00 that
// keeps it positive) do not.
TEST(TimestampRecords, TstInfoRules) {
  struct Case {
    const char* name;
    ByteVec der;
    bool ok;
  } cases[] = {
      {"plain", tst_info("20250102030405Z"), true},
      {"fraction", tst_info("20250102120000.5Z"), true},
      {"fraction with trailing zero", tst_info("20250102120000.50Z"), false},
      {"empty fraction", tst_info("20250102120000.Z"), false},
      {"offset form", tst_info("20250102120000+0100"), false},
      {"1969", tst_info("19691231235959Z"), false},
      {"2049", tst_info("20490101000000Z"), true},
      {"29 February of a leap year", tst_info("20240229000000Z"), true},
      {"29 February otherwise", tst_info("20250229000000Z"), false},
      {"leap second", tst_info("20250630235960Z"), false},
      {"version 2", tst_info("20250102030405Z", tlv(0x02, {0x02})), false},
      {"accuracy millis 1500", tst_info("20250102030405Z", tlv(0x02, {1}), tlv(0x30, tlv(0x80, {0x05, 0xDC}))), true},
      {"accuracy millis 40000", tst_info("20250102030405Z", tlv(0x02, {1}), tlv(0x30, tlv(0x80, {0x00, 0x9C, 0x40}))),
       false},
      {"ordering explicitly FALSE", tst_info("20250102030405Z", tlv(0x02, {1}), tlv(0x01, {0x00})), true},
      {"BOOLEAN not 00 or FF", tst_info("20250102030405Z", tlv(0x02, {1}), tlv(0x01, {0x01})), false},
      {"unknown trailing element", tst_info("20250102030405Z", tlv(0x02, {1}), tlv(0x05, {})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(tst_info_from_der(c.der)), c.ok) << c.name;

  auto whole = tst_info_from_der(tst_info("20250102120000Z"));
  auto half = tst_info_from_der(tst_info("20250102120000.5Z"));
  ASSERT_TRUE(whole && half);
  EXPECT_EQ(half->gen_time, whole->gen_time) << "the fraction is truncated";
  // The half second is held apart from the whole seconds, so callers that need the exact time must
  // read both fields.
  EXPECT_EQ(half->gen_time_nanos, 500'000'000u);
  // Pins the epoch: 1 January 2025 is 1735689600, and one day and twelve hours more add 129600.
  EXPECT_EQ(whole->gen_time, 1735819200);
}

TEST(TimestampRecords, ResponseRulesAndTokenExtraction) {
  // Content is an empty SEQUENCE, no valid SignedData. Extraction reads the token as a ContentInfo
  // and goes no deeper, so this is enough for a response.
  const ByteVec token = tlv(0x30, cat({oid(oid::kSignedData), tlv(0xA0, tlv(0x30, {}))}));
  // Wraps the status fields in their own SEQUENCE and puts the token, if there is one, behind it.
  // An empty after gives a response without a token.
  auto resp = [&](ByteVec status_info, ByteVec after = {}) { return tlv(0x30, cat({tlv(0x30, status_info), after})); };
  // The first content octet counts the unused bits at the end. With 7 unused, the 80 that follows
  // is a single set bit, number 0.
  const ByteVec bad_alg = tlv(0x03, {0x07, 0x80});               // bit 0
  const ByteVec system_failure = tlv(0x03, {0x06, 0x00, 0x00, 0x40});  // bit 25
  struct Case {
    const char* name;
    ByteVec der;
    // A readable response without a token has a code of its own, distinct from the parse error.
    // Status 6 still gives up its token, so a caller who cares about the status has to look at it
    // separately.
    std::string_view code;  // empty: the token comes back
  } cases[] = {
      {"granted", resp(tlv(0x02, {0x00}), token), ""},
      {"status 6", resp(tlv(0x02, {0x06}), token), ""},
      {"status 7", resp(tlv(0x02, {0x07}), token), trust::kTsResponseParseError},
      {"rejection with badAlg", resp(cat({tlv(0x02, {0x02}), bad_alg})), trust::kTsResponseTokenMissing},
      {"rejection with systemFailure", resp(cat({tlv(0x02, {0x02}), system_failure})), trust::kTsResponseParseError},
      {"status text", resp(cat({tlv(0x02, {0x02}), tlv(0x30, tlv(0x0C, {'n', 'o'}))})), trust::kTsResponseTokenMissing},
      {"status text not UTF-8", resp(cat({tlv(0x02, {0x02}), tlv(0x30, tlv(0x0C, {0xFF}))})),
       trust::kTsResponseParseError},
      {"third element", resp(tlv(0x02, {0x00}), cat({token, tlv(0x05, {})})), trust::kTsResponseParseError},
  };
  for (const auto& c : cases) {
    auto got = trust::timestamp_response_token(c.der);
    // The element as it stands comes out of exactly the responses whose token does.
    auto element = time_stamp_resp_token_element(c.der);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, token) << c.name;
      ASSERT_TRUE(element) << c.name;
      EXPECT_EQ(ByteVec(element->begin(), element->end()), token) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.code) << c.name;
      EXPECT_FALSE(element) << c.name;
    }
  }
  // The element's content is not read: what is no ContentInfo still comes out, for its reader to refuse.
  const ByteVec not_content_info = tlv(0x30, tlv(0x05, {}));
  const ByteVec odd = resp(tlv(0x02, {0x00}), not_content_info);
  // The two readers part here: the one that returns a token reads it as a ContentInfo and refuses,
  // the one that returns the element hands over the bytes as they stand.
  EXPECT_EQ(trust::timestamp_response_token(odd).error(), trust::kTsResponseParseError);
  auto element = time_stamp_resp_token_element(odd);
  ASSERT_TRUE(element);
  EXPECT_EQ(ByteVec(element->begin(), element->end()), not_content_info);
  EXPECT_FALSE(trust::timestamp_token_info(*element));
}

// ---- verification entry points on tokens that fail to parse ----

TEST(TimestampVerify, ParseFailuresStopEarlyWithTheirCodes) {
  // Builds a ContentInfo with the content under its explicit [0]. The content type is passed as a
  // complete element, so a wrong but well-formed one can be used.
  auto token = [](ByteVec content_type, ByteVec content) {
    return tlv(0x30, cat({std::move(content_type), tlv(0xA0, std::move(content))}));
  };
  // These three messages decode as SignedData and fail only at the encapsulated content: wrong
  // type, no content at all, and an INTEGER where an OCTET STRING is due.
  SignedParts not_tst;
  not_tst.encap = tlv(0x30, tlv(0x06, kData));
  SignedParts missing;
  missing.encap = tlv(0x30, oid(oid::kTstInfo));
  SignedParts integer_content;
  integer_content.encap = tlv(0x30, cat({oid(oid::kTstInfo), tlv(0xA0, tlv(0x02, {0x01}))}));
  struct Case {
    ByteVec der;
    std::string_view code;
  } cases[] = {
      {{0x30, 0x00}, trust::kTsParseError},
      {token(tlv(0x06, kData), tlv(0x30, SignedParts{}.build())), trust::kTsNotSignedData},
      {token(oid(oid::kSignedData), tlv(0x31, {})), trust::kTsSignedDataInvalid},
      {token(oid(oid::kSignedData), tlv(0x30, not_tst.build())), trust::kTsNotTstInfo},
      {token(oid(oid::kSignedData), tlv(0x30, missing.build())), trust::kTsTstInfoMissing},
      {token(oid(oid::kSignedData), tlv(0x30, integer_content.build())), trust::kTsTstInfoInvalid},
      {token(oid(oid::kSignedData), tlv(0x30, SignedParts{}.build())), trust::kTsTstInfoInvalid},  // "30 00"
  };
  const DateTime now = utc_now();
  for (const auto& c : cases) {
    // Neither covered data nor anchors are given, so later checks would fail as well. Getting the
    // parsing code back shows that parsing is judged before the imprint and before trust.
    auto v = trust::timestamp_verify(c.der, {}, {}, now);
    EXPECT_FALSE(v.verified);
    EXPECT_FALSE(v.gen_time);
    EXPECT_EQ(v.failure.value_or(""), c.code);
    // The second entry point has to agree: each of these codes falls under Malformed, and the
    // token information reader returns nothing.
    auto checked = trust::check_timestamp_token(c.der, {}, std::nullopt, now);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().category, TimeStampFailure::Malformed);
    EXPECT_FALSE(trust::timestamp_token_info(c.der));
  }
}

// Pins which category callers see for a code. Changed data and a bad signature are both Mismatch,
// while a missing anchor list and an unsupported hash are both Untrusted, so such codes are told
// apart by their text alone.
TEST(TimestampVerify, FailureCategories) {
  struct Case {
    std::string_view code;
    TimeStampFailure category;
  } cases[] = {
      {trust::kTsImprintMismatch, TimeStampFailure::Mismatch},
      {trust::kTsSignatureInvalid, TimeStampFailure::Mismatch},
      {trust::kTsMessageDigestMismatch, TimeStampFailure::Mismatch},
      {trust::kTsNoTsaAnchors, TimeStampFailure::Untrusted},
      {trust::kTsTsaUntrusted, TimeStampFailure::Untrusted},
      {trust::kTsImprintHashUnsupported, TimeStampFailure::Untrusted},
      {trust::kTsDigestHashUnsupported, TimeStampFailure::Untrusted},
      {trust::kTsEkuInvalid, TimeStampFailure::CredentialInvalid},
      {trust::kTsSignerCertMissing, TimeStampFailure::CredentialInvalid},
      {trust::kTsSignerCertInvalid, TimeStampFailure::CredentialInvalid},
      {trust::kTsTsaLeafProfileInvalid, TimeStampFailure::CredentialInvalid},
      {trust::kTsTsaOutsideValidity, TimeStampFailure::OutsideValidity},
      {trust::kTsTimeInFuture, TimeStampFailure::AfterValidationTime},
      {trust::kTsSignedAttrsInvalid, TimeStampFailure::Malformed},
      {trust::kTsParseError, TimeStampFailure::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(trust::timestamp_failure_category(c.code), c.category) << c.code;
}

// ---- real tokens (tests/support/tsa.py write_fixtures) ----

ByteVec fixture(const std::string& name) {
  // Opened in binary mode, because newline translation would alter DER on some platforms. The path
  // hangs on QM_SOURCE_DIR being defined by the build.
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/cpp/timestamp_data/" + name, std::ios::binary);
  // A missing file is reported here but does not stop the test, since a function that returns a
  // value cannot use ASSERT. The caller then works with empty bytes and further failures follow.
  EXPECT_TRUE(in.good()) << name;
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

// Status 0 around a token taken over unchanged, for a place that expects a whole response and not
// a bare token.
ByteVec make_response_like(const ByteVec& token) {
  return tlv(0x30, cat({tlv(0x30, tlv(0x02, {0x00})), token}));
}

// Loads the signed token, the data it covers and its root as the one anchor. GoogleTest builds a
// new fixture object for each test, so a test may alter these members freely.
struct RealToken : ::testing::Test {
  ByteVec covered = fixture("covered.bin");
  ByteVec token = fixture("token.der");
  std::vector<trust::TrustAnchor> anchors{{fixture("tsa_root.der"), std::nullopt, std::nullopt,
                                           trust::TrustRole::TimeStampAuthority, {}}};
  // The time stated in the token itself, used as the validation time so that results do not depend
  // on the clock. After a failed read it returns an empty DateTime, with the failure already
  // recorded.
  DateTime gen_time() {
    auto info = trust::timestamp_token_info(token);
    EXPECT_TRUE(info);
    return info ? info->gen_time : DateTime{};
  }
};

TEST_F(RealToken, VerifiesAndReencodesExactly) {
  const DateTime at = gen_time();
  auto v = trust::timestamp_verify(token, covered, anchors, at);
  ASSERT_TRUE(v.verified) << v.failure.value_or("");
  EXPECT_EQ(v.tsa_common_name.value_or(""), "Quillmar Test TSA");
  EXPECT_EQ(*v.gen_time, at);
  EXPECT_EQ(v.gen_time->nanos, 0u);

  auto ci = content_info_from_der(token);
  ASSERT_TRUE(ci);
  // Reading and writing back must give the same bytes; any difference would disturb a comparison
  // or a hash made over the token.
  EXPECT_EQ(*content_info_to_der(*ci), token);
  const ByteVec response = fixture("response.der");
  auto inner = trust::timestamp_response_token(response);
  ASSERT_TRUE(inner);
  // The extracted token has to be one unbroken stretch of the response, which shows that it was
  // not altered on the way out.
  EXPECT_TRUE(std::search(response.begin(), response.end(), inner->begin(), inner->end()) != response.end());
  EXPECT_TRUE(trust::timestamp_verify(*inner, covered, anchors, at).verified);
  // A real response's token element is the token written back: one set of bytes to know it by.
  auto element = time_stamp_resp_token_element(response);
  ASSERT_TRUE(element);
  EXPECT_EQ(ByteVec(element->begin(), element->end()), *inner);

  auto info = trust::timestamp_token_info(token);
  EXPECT_EQ(info->signer_cert.value_or(ByteVec{}), fixture("tsa_leaf.der"));
}

// A token may lie up to 300 seconds after the validation time: 300 passes, 301 fails. Near the end
// of year 9999, adding the tolerance would leave the range, so the sum has to stop at the last
// instant instead of failing or wrapping.
TEST_F(RealToken, TheFutureBoundIsInclusiveAndSaturatesAtTheEndOfTheRange) {
  const DateTime at = gen_time();
  struct Case {
    DateTime validation_time;
    bool ok;
  } cases[] = {
      {add_seconds(at, -300), true},
      {add_seconds(at, -301), false},
      {*parse_rfc3339("9999-12-31T23:58:00Z"), true},
      {*parse_rfc3339("9999-12-31T23:59:59.999999999Z"), true},
      {*parse_rfc3339("9999-12-31T23:59:59+01:00"), true},
  };
  for (const auto& c : cases) {
    auto v = trust::timestamp_verify(token, covered, anchors, c.validation_time);
    EXPECT_EQ(v.verified, c.ok) << *format_rfc3339(c.validation_time);
    if (!c.ok) {
      EXPECT_EQ(v.failure.value_or(""), trust::kTsTimeInFuture);
    }
  }
}

TEST_F(RealToken, FailuresAfterParsing) {
  const DateTime at = gen_time();
  ByteVec other = covered;
  // One flipped bit in the covered data is enough to miss the imprint, while the token itself
  // stays untouched.
  other.back() ^= 1;
  // Only a token whose sole fault is its authority's trust still tells its time and authority.
  struct Case {
    const char* name;
    ByteVec token;
    Bytes covered;
    std::vector<trust::TrustAnchor> anchors;
    std::string_view code;
    // Whether time and authority name are still given after the failure. It is false for two
    // signers without anchors as well: the signer count is judged before trust, so that token has
    // a fault beyond trust.
    bool tells_time;
  } cases[] = {
      {"other covered bytes", token, other, anchors, trust::kTsImprintMismatch, false},
      {"no anchors", token, covered, {}, trust::kTsNoTsaAnchors, true},
      {"anchor of another role",
       token,
       covered,
       {{anchors[0].cert_der, std::nullopt, std::nullopt, trust::TrustRole::ClaimSigning, {}}},
       trust::kTsTsaUntrusted,
       true},
      {"two signers", fixture("token_two_signers.der"), covered, anchors, trust::kTsSignerInfoCountInvalid, false},
      {"two signers, no anchors",
       fixture("token_two_signers.der"),
       covered,
       {},
       trust::kTsSignerInfoCountInvalid,
       false},
  };
  for (const auto& c : cases) {
    auto v = trust::timestamp_verify(c.token, c.covered, c.anchors, at);
    EXPECT_FALSE(v.verified) << c.name;
    EXPECT_EQ(v.failure.value_or(""), c.code) << c.name;
    EXPECT_EQ(v.tsa_common_name.value_or(""), c.tells_time ? "Quillmar Test TSA" : "") << c.name;
    EXPECT_EQ(v.gen_time.has_value(), c.tells_time) << c.name;
    // Both entry points run on the same row. The first leaves time and name in its result, the
    // second puts them in the error's unanchored member, and they must agree on when they do so.
    auto checked = trust::check_timestamp_token(c.token, c.covered, trust::AnchorSpan(c.anchors), at);
    ASSERT_FALSE(checked) << c.name;
    ASSERT_EQ(checked.error().unanchored.has_value(), c.tells_time) << c.name;
    if (c.tells_time) {
      EXPECT_EQ(checked.error().unanchored->gen_time, at) << c.name;
      EXPECT_EQ(checked.error().unanchored->tsa_common_name.value_or(""), "Quillmar Test TSA") << c.name;
    }
  }
  // No anchor list at all has the same outcome as the empty list in the table: Untrusted with the
  // no-anchors code.
  auto checked = trust::check_timestamp_token(token, covered, std::nullopt, at);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().category, TimeStampFailure::Untrusted);
  EXPECT_EQ(checked.error().code, trust::kTsNoTsaAnchors);
  auto trusted = trust::check_timestamp_token(token, covered, trust::AnchorSpan(anchors), at);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->tsa_common_name.value_or(""), "Quillmar Test TSA");
}

// A missing common name does not hinder verification; the name is merely absent. The token with
// two signers fails verification elsewhere, yet its information can be read and describes the
// first signer.
TEST_F(RealToken, SubjectWithoutCommonNameAndTheFirstOfTwoSigners) {
  const ByteVec no_cn = fixture("token_no_cn.der");
  auto v = trust::timestamp_verify(no_cn, covered, anchors, gen_time());
  ASSERT_TRUE(v.verified) << v.failure.value_or("");
  EXPECT_FALSE(v.tsa_common_name);
  auto info = trust::timestamp_token_info(fixture("token_two_signers.der"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->signer_cert.value_or(ByteVec{}), fixture("tsa_leaf.der"));
}

// A verification's description reads its tokens from where its checks left them: each token's reading
// stays its own, whatever was read before it, and nested or closed scopes change nothing.
TEST_F(RealToken, ReadingsKeptWhileAScopeIsOpenAreEachTokensOwn) {
  // Changes one bit in the middle, which gives a token of the same length and nearly the same
  // bytes. A kept reading found by length or by a part of the bytes would be mixed up with the
  // good token's.
  ByteVec spoiled = token;
  spoiled[spoiled.size() / 2] ^= 0x01;
  const std::vector<ByteVec> tokens = {token, fixture("token_no_cn.der"), fixture("token_two_signers.der"),
                                       *trust::timestamp_response_token(fixture("response.der")), spoiled,
                                       ByteVec(token.begin(), token.end() - 1)};
  // The reference readings, taken before any scope is open, so that they cannot come from kept
  // results.
  std::vector<std::optional<trust::TimeStampTokenInfo>> alone;
  for (const ByteVec& t : tokens) alone.push_back(trust::timestamp_token_info(t));
  auto same = [&](std::size_t i) {
    SCOPED_TRACE(i);
    const auto read = trust::timestamp_token_info(tokens[i]);
    ASSERT_EQ(read.has_value(), alone[i].has_value());
    // Both sides are absent at this point, which is a match. The spoiled and the shortened token
    // may fail to parse, and that result has to be the same inside a scope.
    if (!read) return;
    EXPECT_EQ(read->gen_time, alone[i]->gen_time);
    EXPECT_EQ(read->signer_cert, alone[i]->signer_cert);
  };
  // Guards the test itself: if these two tokens had the same signer certificate, a reading given
  // back for the wrong token could pass unnoticed.
  EXPECT_NE(alone[1]->signer_cert, alone[0]->signer_cert);
  const trust::TimeStampReadingScope scope;
  // Verifying each token first gives the open scope something to keep. The results are ignored,
  // since several of these tokens are meant to fail.
  for (const ByteVec& t : tokens) trust::timestamp_verify(t, covered, anchors, gen_time());
  for (std::size_t i = 0; i < tokens.size(); ++i) same(i);
  {
    // Two inner scopes, one made with false, end at the closing brace while the outer one is still
    // open. The readings afterwards must be unchanged by that.
    const trust::TimeStampReadingScope nested;
    const trust::TimeStampReadingScope closed(false);
  }
  // Read again in reverse, so a result that merely followed the order of the first pass would show
  // up. The decrement inside the condition lets the unsigned index reach 0 and stop.
  for (std::size_t i = tokens.size(); i-- > 0;) same(i);
}

// ---- the time-stamp assertion map ----

ByteVec cbor_bytes(const cbor::CborValue& v) {
  ByteVec out;
  EXPECT_TRUE(cbor::encode_cbor_value(out, v, cbor::EncodeMode::Definite).ok());
  return out;
}

// Entries are appended in the given order and repeated keys are kept, as the map is a list of
// pairs. The "repeated key" case depends on it.
cbor::CborValue token_map(std::initializer_list<std::pair<std::string, ByteVec>> entries) {
  cbor::CborMap m;
  for (const auto& [k, v] : entries) m.emplace_back(cbor::CborValue::text(k), cbor::CborValue::bytes(v));
  return cbor::CborValue::map(std::move(m));
}

// A manifest holding one c2pa.time-stamp assertion per payload.
struct StoreFixture {
  // Payloads of all manifests lie in one flat list, and sizes says how many belong to each
  // manifest. With sizes 1 and 2, the second manifest takes entries 1 and 2.
  std::vector<ByteVec> payloads;
  std::vector<jumbf::Manifest> manifests;
  void add(std::string label, std::vector<ByteVec> assertion_payloads) {
    jumbf::Manifest m;
    m.label = std::move(label);
    manifests.push_back(std::move(m));
    for (auto& p : assertion_payloads) payloads.push_back(std::move(p));
    // Still the right count after the loop above: it moves from the elements, which leaves the
    // vector's own size as it was.
    sizes.push_back(assertion_payloads.size());
  }
  // Fills the manifests from the flat list. It clears assertions and contents first, so a second
  // call rebuilds the lists and does not double them.
  std::vector<jumbf::Manifest>& store() {
    std::size_t at = 0;
    for (std::size_t i = 0; i < manifests.size(); ++i) {
      manifests[i].assertions.clear();
      manifests[i].contents.clear();
      for (std::size_t j = 0; j < sizes[i]; ++j, ++at) {
        manifests[i].assertions.push_back({std::string(validate::kTimeStampAssertionLabel), {}});
        // Assertions and contents get an entry together, so the same index refers to the same
        // assertion in both.
        manifests[i].contents.push_back({std::string(validate::kTimeStampAssertionLabel), payloads[at]});
      }
    }
    return manifests;
  }
  std::vector<std::size_t> sizes;
};

TEST(TimestampAssertion, MalformedAssertionsAddNothing) {
  cbor::CborMap too_many;
  // The bound is inclusive, so this makes 4097 entries.
  for (int i = 0; i <= 4096; ++i)
    too_many.emplace_back(cbor::CborValue::text("m" + std::to_string(i)), cbor::CborValue::bytes(ByteVec{1}));
  cbor::CborMap text_value;
  text_value.emplace_back(cbor::CborValue::text("urn:a"), cbor::CborValue::text("token"));
  struct Case {
    const char* name;
    ByteVec payload;
  } cases[] = {
      {"4097 entries", cbor_bytes(cbor::CborValue::map(too_many))},
      {"empty map", cbor_bytes(cbor::CborValue::map({}))},
      {"empty key", cbor_bytes(token_map({{"", {1}}}))},
      {"empty token", cbor_bytes(token_map({{"urn:a", {}}}))},
      {"text value", cbor_bytes(cbor::CborValue::map(text_value))},
      {"repeated key", cbor_bytes(token_map({{"urn:a", {1}}, {"urn:a", {2}}}))},
      {"not a map", cbor_bytes(cbor::CborValue::array({}))},
      {"bytes after the map", cat({cbor_bytes(token_map({{"urn:a", {1}}})), {0x00}})},
  };
  // A sound assertion for urn:b stands in the manifest before the bad one. It must survive, while
  // the bad assertion adds nothing at all, even where one of its entries would have been fine
  // alone.
  for (const auto& c : cases) {
    StoreFixture f;
    f.add("urn:other", {cbor_bytes(token_map({{"urn:b", {9}}}))});
    f.add("urn:holder", {c.payload});
    StatusLists lists;
    auto map = validate::validate_time_stamp_assertion(f.store(), {}, lists);
    EXPECT_EQ(map.size(), 1u) << c.name;
    EXPECT_FALSE(map.contains("urn:a")) << c.name;
    ASSERT_EQ(lists.failure.size(), 1u) << c.name;
    EXPECT_EQ(lists.failure[0].code, sc::kAssertionTimestampMalformed);
    // The failure names the manifest that holds the assertion, not the one its token is meant for.
    EXPECT_EQ(lists.failure[0].url, "self#jumbf=/c2pa/urn:holder/c2pa.assertions/c2pa.time-stamp");
  }
}

TEST(TimestampAssertion, TokensCollectPerLabelUpToTheBoundAndSkippedManifestsAreIgnored) {
  StoreFixture f;
  // Makes 33 manifests with one token each for the same target, numbered 1 to 33 by their single
  // byte. The first 32 are kept in order and the last, from urn:m32, is reported as a failure.
  for (int i = 0; i < 33; ++i)
    f.add("urn:m" + std::to_string(i), {cbor_bytes(token_map({{"urn:target", {static_cast<std::uint8_t>(i + 1)}}}))});
  f.add("urn:ingredient", {cbor_bytes(cbor::CborValue::map({}))});  // malformed, but skipped
  StatusLists lists;
  // The ingredient's assertion is an empty map, which would be malformed. Naming its manifest in
  // the skip set keeps it out of the failure list, so the one failure left is that of the bound.
  auto map = validate::validate_time_stamp_assertion(f.store(), {"urn:ingredient"}, lists);
  ASSERT_EQ(map.at("urn:target").size(), 32u);
  EXPECT_EQ(map.at("urn:target").front(), ByteVec{1});
  EXPECT_EQ(map.at("urn:target").back(), ByteVec{32});
  ASSERT_EQ(lists.failure.size(), 1u);
  EXPECT_EQ(lists.failure[0].url, "self#jumbf=/c2pa/urn:m32/c2pa.assertions/c2pa.time-stamp");
}

// ---- which token attests the claim signature ----

// A COSE_Sign1 whose signature byte string is the fixture's covered bytes, so
// that the fixture token fits it as a time-stamp assertion token.
ByteVec claim_signature(const ByteVec& signature, cbor::CborMap unprotected) {
  cbor::CborArray items;
  // The protected header A1 01 26 is the map {1: -7}, algorithm ES256. The null two items further
  // on marks the payload as detached.
  items.push_back(cbor::CborValue::bytes(ByteVec{0xA1, 0x01, 0x26}));
  items.push_back(cbor::CborValue::map(std::move(unprotected)));
  items.push_back(cbor::CborValue::null());
  items.push_back(cbor::CborValue::bytes(signature));
  return cbor_bytes(cbor::CborValue::tag(18, cbor::CborValue::array(std::move(items))));
}

// Nests a token as {name: {"tstTokens": [{"val": token}]}}, the shape of an unprotected time-stamp
// header. The caller picks the header name and has to supply the matching content, a response or a
// bare token.
cbor::CborMap header(const std::string& name, const ByteVec& token) {
  cbor::CborMap val;
  val.emplace_back(cbor::CborValue::text("val"), cbor::CborValue::bytes(token));
  cbor::CborMap tst;
  tst.emplace_back(cbor::CborValue::text("tstTokens"), cbor::CborValue::array({cbor::CborValue::map(std::move(val))}));
  cbor::CborMap out;
  out.emplace_back(cbor::CborValue::text(name), cbor::CborValue::map(std::move(tst)));
  return out;
}

// Joins code and explanation so that one comparison covers wording, number and order of the
// entries.
std::vector<std::string> entry_texts(const std::vector<StatusEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.code + ": " + e.explanation);
  return out;
}

TEST_F(RealToken, ClaimSignatureTimestampChoosesTheToken) {
  const std::string label = "urn:c2pa:me";
  const std::string url = "self#jumbf=/c2pa/urn:c2pa:me/c2pa.signature";
  const ByteVec claim{0xA0};
  const ByteVec garbage{0x30, 0x00};
  // The sigTst header gets a whole response and sigTst2 a bare token. Having both is reported as
  // malformed whatever the tokens are worth.
  cbor::CborMap both = header("sigTst", make_response_like(token));
  for (auto& kv : header("sigTst2", token)) both.push_back(kv);
  const std::string mismatch = "timeStamp.mismatch: the timestamp token's CMS signature or message imprint did not "
                               "match (timestamp_imprint_mismatch)";
  // The fixture token's imprint is of the covered bytes, which fits an assertion token for this
  // signature. As a sigTst2 header token it is checked against other bytes, so it serves as the
  // failing header token.
  struct Case {
    const char* name;
    cbor::CborMap unprotected;
    std::vector<ByteVec> listed;
    std::optional<validate::AttestedTimeSource> source;
    std::vector<std::string> informational;
  } cases[] = {
      {"nothing at all", {}, {}, std::nullopt, {}},
      {"an assertion token", {}, {token}, validate::AttestedTimeSource::TimeStampAssertion, {}},
      {"a failing header token, a good assertion token", header("sigTst2", token), {token},
       validate::AttestedTimeSource::TimeStampAssertion, {}},
      {"a failing header token alone", header("sigTst2", token), {}, std::nullopt, {mismatch}},
      {"the first listed failure is reported", header("sigTst2", token), {garbage, garbage}, std::nullopt,
       {"timeStamp.malformed: the RFC 3161 timestamp token is structurally malformed (timestamp_parse_error)"}},
      {"a later listed token is accepted", {}, {garbage, token}, validate::AttestedTimeSource::TimeStampAssertion, {}},
      {"both headers", both, {}, std::nullopt,
       {"timeStamp.malformed: sigTst and sigTst2 are mutually exclusive; both were present"}},
      {"both headers, a good assertion token", both, {token}, validate::AttestedTimeSource::TimeStampAssertion,
       {"timeStamp.malformed: sigTst and sigTst2 are mutually exclusive; both were present"}},
  };
  for (auto& c : cases) {
    const ByteVec cose = claim_signature(covered, c.unprotected);
    validate::TimeStampTokenMap map;
    if (!c.listed.empty()) map[label] = c.listed;
    // A good token for another manifest is present in each row. The first row, where nothing is
    // attested, shows that tokens are looked up by label.
    map["urn:c2pa:other"] = {token};
    StatusLists lists;
    std::optional<validate::AttestedTime> unanchored;
    auto attested = validate::validate_claim_signature_timestamp(cose, claim, label, map, trust::AnchorSpan(anchors),
                                                                 gen_time(), lists, url, &unanchored);
    ASSERT_EQ(attested.has_value(), c.source.has_value()) << c.name;
    EXPECT_FALSE(unanchored) << c.name;  // each token is trusted or fails for more than trust
    // An accepted token drops the failures of the tokens tried before it, but the notice about
    // both headers stays. When nothing is accepted, one failure is reported, and a listed token's
    // takes the place of the header's.
    EXPECT_EQ(entry_texts(lists.informational), c.informational) << c.name;
    // Time-stamp problems are reported as informational, so a bad time stamp alone adds nothing to
    // the failure list.
    EXPECT_TRUE(lists.failure.empty()) << c.name;
    if (!attested) {
      EXPECT_TRUE(lists.success.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(attested->source, *c.source) << c.name;
    EXPECT_EQ(attested->gen_time, gen_time()) << c.name;
    // Success comes as two entries in a fixed order: the token validated, then its authority
    // trusted.
    ASSERT_EQ(lists.success.size(), 2u) << c.name;
    EXPECT_EQ(lists.success[0].code, sc::kTimeStampValidated);
    EXPECT_EQ(lists.success[1].code, sc::kTimeStampTrusted);
    EXPECT_EQ(lists.success[1].url, url);
  }

  // No TSA list: untrusted, never validated, yet its time and authority are there to show.
  StatusLists lists;
  std::optional<validate::AttestedTime> unanchored;
  auto none =
      validate::validate_claim_signature_timestamp(claim_signature(covered, {}), claim, label, {{label, {token}}},
                                                   std::nullopt, gen_time(), lists, url, &unanchored);
  EXPECT_FALSE(none);
  EXPECT_EQ(entry_texts(lists.informational),
            std::vector<std::string>{"timeStamp.untrusted: the timestamp authority does not chain to a supplied TSA "
                                     "trust anchor, or used an algorithm outside the allowed list (no_tsa_anchors)"});
  ASSERT_TRUE(unanchored);
  EXPECT_EQ(unanchored->gen_time, gen_time());
  EXPECT_EQ(unanchored->source, validate::AttestedTimeSource::TimeStampAssertion);
  EXPECT_EQ(unanchored->tsa_common_name.value_or(""), "Quillmar Test TSA");
  // An unreadable claim signature.
  StatusLists broken;
  // A lone CBOR integer is no COSE_Sign1, so there is no header and no signature to check against.
  // The optional output for an unanchored time is left out here.
  EXPECT_FALSE(validate::validate_claim_signature_timestamp(ByteVec{0x01}, claim, label, {}, std::nullopt,
                                                            gen_time(), broken, url));
  EXPECT_EQ(entry_texts(broken.informational),
            std::vector<std::string>{
                "timeStamp.malformed: claim signature structure does not expose a readable timestamp header"});
}

// ---- NumericDate ----

TEST(TimeOfSigning, NumericDateConversion) {
  // Fractions round down to the second and nanos stay positive, so -1.5 becomes -2 seconds and
  // 500,000,000 nanos. The range runs from the start of year -9999 to the last second of 9999.
  // Values outside it, NaN and infinity must be refused before the conversion to an integer, which
  // C++ leaves undefined for them.
  struct Case {
    double x;
    bool ok;
    std::int64_t secs;
    std::uint32_t nanos;
  } cases[] = {
      {1.5, true, 1, 500'000'000},
      {-1.5, true, -2, 500'000'000},
      {0.0, true, 0, 0},
      {253402300799.0, true, 253402300799, 0},
      {253402300800.0, false, 0, 0},
      {-377705116800.0, true, -377705116800, 0},
      {-377705116800.5, false, 0, 0},
      {1e20, false, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
      {std::numeric_limits<double>::infinity(), false, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = validate::numeric_date_to_datetime(c.x);
    ASSERT_EQ(got.has_value(), c.ok) << c.x;
    if (!got) continue;
    EXPECT_EQ(got->unix_seconds, c.secs) << c.x;
    EXPECT_EQ(got->nanos, c.nanos) << c.x;
  }
}

// The two forms of the one OID table must name the same identifiers.
TEST(OidTable, ContentOctetsMatchDottedText) {
  namespace b = trust::oid_bytes;
  namespace t = trust::oids;
  // Pairs the binary form used to match DER with the dotted form used as text. Ed25519, for one,
  // is 2B 65 70 and 1.3.101.112. A new algorithm needs a row here, or a slip in one of its two
  // forms goes unnoticed.
  const std::pair<Bytes, std::string_view> rows[] = {
      {b::kSha1, t::kSha1},
      {b::kSha256, t::kSha256},
      {b::kSha384, t::kSha384},
      {b::kSha512, t::kSha512},
      {b::kEd25519, t::kEd25519},
      {b::kRsaEncryption, t::kRsaEncryption},
      {b::kSha256WithRsa, t::kSha256WithRsa},
      {b::kSha384WithRsa, t::kSha384WithRsa},
      {b::kSha512WithRsa, t::kSha512WithRsa},
      {b::kEcPublicKey, t::kEcPublicKey},
      {b::kEcdsaSha256, t::kEcdsaSha256},
      {b::kEcdsaSha384, t::kEcdsaSha384},
      {b::kEcdsaSha512, t::kEcdsaSha512},
      {b::kP256, t::kP256},
      {b::kP384, t::kP384},
      {b::kP521, t::kP521},
      {b::kMgf1, t::kMgf1},
      {b::kRsassaPss, t::kRsassaPss},
      {b::kTimeStamping, t::kTimeStamping},
  };
  for (const auto& [octets, dotted] : rows) EXPECT_EQ(der::oid_to_text(octets), std::string(dotted));
}

}  // namespace
}  // namespace quillmar
