// The COSE layer's reading rules for the few structures it walks itself
// (SubjectPublicKeyInfo, RSAPublicKey); X.509 itself is OpenSSL's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/der.hpp"

namespace quillmar::crypto::der {

using quillmar::der::kTagBitString;
using quillmar::der::kTagInteger;
using quillmar::der::kTagNull;
using quillmar::der::kTagOid;
using quillmar::der::kTagSequence;
using quillmar::der::oid_to_dotted;
using quillmar::der::Tlv;

// One-octet tags, definite lengths of 1..4 length octets in any form.
inline bool read_tlv(ByteReader& r, Tlv& out) { return quillmar::der::read_tlv(r, out, quillmar::der::kLenient); }

// A whole input that is exactly one TLV.
inline bool read_single(Bytes in, Tlv& out) { return quillmar::der::read_single(in, out, quillmar::der::kLenient); }

using quillmar::bytes_equal;

}  // namespace quillmar::crypto::der
