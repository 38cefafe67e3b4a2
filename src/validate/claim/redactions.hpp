// The claim's redacted_assertions: what may be redacted and whether it is gone.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

inline constexpr std::size_t MAX_REDACTED_ASSERTIONS = 4096;

enum class AssertionUriKind { Invalid, OwnManifest, OtherManifest };

struct AssertionUriClass {
  AssertionUriKind kind = AssertionUriKind::Invalid;
  std::string_view manifest_label;   // OtherManifest only; views into the URI
  std::string_view assertion_label;  // OtherManifest only
};

AssertionUriClass classify_assertion_uri(std::string_view uri, std::string_view manifest_label);

void check_redacted_assertions(std::string_view manifest_label, const cbor::CborValue& claim,
                               std::span<const jumbf::Manifest> store, StatusLists& lists);

// Whether the claim's redacted_assertions hold exactly this URI.
bool claim_lists_redaction(const cbor::CborValue& claim, std::string_view uri);

bool claim_redacts_assertion_of(const cbor::CborValue& claim, std::string_view manifest_label);

// The assertions, of manifests the store holds, whose redaction the claim
// lists and check_redacted_assertions accepts without a finding: each as
// assertion_uri(manifest label, assertion label).
std::set<std::string> lawful_redactions(std::string_view manifest_label, const cbor::CborValue& claim,
                                        std::span<const jumbf::Manifest> store);

}  // namespace quillmar::validate
