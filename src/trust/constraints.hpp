// Whole-path constraints: profile of every certificate below the anchor,
// pathLenConstraint, name constraints and explicit policies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509v3.h>

namespace quillmar::trust {

// The path runs leaf first, anchor last. None when acceptable.
std::optional<std::string_view> validate_path_constraints(const std::vector<const X509*>& path);

bool match_dns_constraint(std::string_view name, std::string_view base);
bool match_name_constraints(const GENERAL_NAME* name, const GENERAL_SUBTREE* subtree);

}  // namespace quillmar::trust
