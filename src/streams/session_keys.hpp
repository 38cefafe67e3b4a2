// The session keys that an initialisation segment's manifest delivers for a
// verifiable-segment-info stream, and the failure pusher of the stream checks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct AssertionBox;
struct Manifest;
}

namespace quillmar::streams {

inline constexpr std::string_view kSessionKeysLabel = "c2pa.session-keys";
inline constexpr std::size_t kMaxSessionKeys = 64;

struct SessionKey {
  ByteVec key;  // the COSE_Key, canonical CBOR
  ByteVec kid;
  DateTime created_at;
  DateTime expiry;
  std::uint64_t min_sequence_number = 0;
};

void push_stream_status(StatusLists& lists, FailureCode code, std::string_view url, std::string_view explanation);

std::vector<const jumbf::AssertionBox*> session_key_assertions(const jumbf::Manifest& manifest);

// The accepted keys in delivery order; every refusal is a failure entry.
std::vector<SessionKey> validate_session_keys(Bytes delivery, const std::vector<ByteVec>& signer_chain,
                                              StatusLists& lists, std::string_view url);

}  // namespace quillmar::streams
