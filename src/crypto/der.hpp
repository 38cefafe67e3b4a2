// A minimal DER walker for the few structures this layer reads itself
// (SubjectPublicKeyInfo, RSAPublicKey); X.509 itself is OpenSSL's.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_reader.hpp"

namespace quillmar::crypto::der {

struct Tlv {
  std::uint8_t tag = 0;
  Bytes content;
  Bytes whole;  // header and content
};

// Reads one TLV with a single-byte tag and a definite length (short form or
// 1..4 length octets). False, with the reader unmoved, on anything else.
bool read_tlv(ByteReader& r, Tlv& out);

// A whole input that is exactly one TLV.
bool read_single(Bytes in, Tlv& out);

// Dotted text of an OBJECT IDENTIFIER's content octets.
std::string oid_to_dotted(Bytes oid_content);

bool bytes_equal(Bytes a, Bytes b);

inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagBitString = 0x03;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;

}  // namespace quillmar::crypto::der
