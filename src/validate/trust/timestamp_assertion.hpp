// The time stamps of a claim signature (the sigTst / sigTst2 header token and
// the tokens of c2pa.time-stamp assertions), the statuses they produce, and
// the time of signing judged against the signer's certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/trust_list.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

inline constexpr std::string_view kTimeStampAssertionLabel = "c2pa.time-stamp";

// Bounds of the time-stamp assertions of one store.
inline constexpr std::size_t kMaxTimeStampAssertionEntries = 4096;
inline constexpr std::size_t kMaxTimeStampTokensPerLabel = 32;

// Manifest label to its tokens, in the order they were added.
using TimeStampTokenMap = std::map<std::string, std::vector<ByteVec>>;

enum class AttestedTimeSource : std::uint8_t { SigTst = 0, SigTst2 = 1, TimeStampAssertion = 2 };

struct AttestedTime {
  DateTime gen_time;  // UTC, whole seconds
  AttestedTimeSource source = AttestedTimeSource::SigTst2;
  std::optional<std::string> tsa_common_name;
};

// Reads the c2pa.time-stamp assertions of the store (manifests in `skip`
// ignored); a malformed assertion adds nothing and pushes its failure.
TimeStampTokenMap validate_time_stamp_assertion(std::span<const jumbf::Manifest> store,
                                                const std::set<std::string>& skip, StatusLists& lists);

// Decides which token attests the claim signature's time and reports it.
// When none does, `unanchored` (if given) receives the first token, header
// first, whose only fault is an authority on no list in use: a time of
// signing to show, never one to judge by.
std::optional<AttestedTime> validate_claim_signature_timestamp(
    Bytes claim_signature, Bytes claim, std::string_view manifest_label, const TimeStampTokenMap& tokens,
    std::optional<trust::AnchorSpan> tsa_anchors, const DateTime& validation_time, StatusLists& lists,
    std::string_view url, std::optional<AttestedTime>* unanchored = nullptr);

void time_stamp_success_statuses(StatusLists& lists, std::string_view url);

// Judges the protected iat against the chain (x5chain order) and the attested time.
void check_time_of_signing(Bytes claim_signature, const std::vector<ByteVec>& certificates,
                           std::optional<DateTime> attested, StatusLists& lists, std::string_view url);

using quillmar::numeric_date_to_datetime;

}  // namespace quillmar::validate
