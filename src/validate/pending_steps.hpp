// Stand-ins for steps of the manifest validation that are not built yet.
// Each pushes nothing, and never a success code: an unchecked aspect must not
// look checked.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "formats/formats.hpp"
#include "validate/claim_refs.hpp"
#include "validate/network_needs.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
enum class ContentKind : std::uint8_t;
}

namespace quillmar::validate {

struct IdentityHandOver;

// CAWG assertions.
void validate_cawg_identities(const IdentityHandOver& in, StatusLists& lists);
void validate_cawg_metadata(jumbf::ContentKind kind, Bytes superbox, const cbor::CborValue* value,
                            std::string_view url, StatusLists& lists);
void validate_training_mining(jumbf::ContentKind kind, const cbor::CborValue* value, std::string_view url,
                              StatusLists& lists);

}  // namespace quillmar::validate
