// Pieces shared by the CAWG validators of this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cawg/cawg.hpp"
#include "common/json.hpp"
#include "jumbf/uri.hpp"

namespace quillmar::cawg {

using jumbf::assertion_label_from_uri;
using jumbf::assertion_uri;
using jumbf::manifest_label_from_uri;
using jumbf::rooted_form;
using jumbf::rooted_path;
using jumbf::same_jumbf_uri;
using jumbf::split_assertion_uri;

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
