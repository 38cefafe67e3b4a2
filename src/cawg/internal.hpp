// Pieces shared by the CAWG validators of this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cawg/cawg.hpp"
#include "common/json.hpp"

namespace quillmar::cawg {

inline constexpr std::string_view kAbsolutePrefix = "self#jumbf=/c2pa/";
inline constexpr std::string_view kRelativeAssertionPrefix = "self#jumbf=c2pa.assertions/";
inline constexpr std::string_view kAssertionsSegment = "/c2pa.assertions/";

// The assertion label a url names in the manifest (relative or absolute form).
std::optional<std::string_view> assertion_label_from_uri(std::string_view url, std::string_view manifest_label);
// The manifest label of an absolute url.
std::optional<std::string_view> manifest_label_from_uri(std::string_view url);

bool is_nonempty_metadata_value(const CborValue& v);

// Text of the first entry with that key, when it is text.
const std::string* map_text(const CborValue& map, std::string_view key);
const ByteVec* map_bytes(const CborValue& map, std::string_view key);

// The X.509 route of one identity assertion.
void validate_x509_identity(const IdentityCheckContext& ctx, const CborValue& signer_payload, Bytes signature,
                            const std::string& label, StatusLists& lists);

// The identity claims aggregation route of one identity assertion.
void validate_identity_claims_aggregation(const IdentityCheckContext& ctx, const CborValue& signer_payload,
                                          Bytes credential, const std::string& label, StatusLists& lists);

}  // namespace quillmar::cawg
