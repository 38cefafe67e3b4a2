// The certificate profile accepted for signers and the issuers of their paths.
#pragma once

#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include <openssl/x509.h>

namespace quillmar::trust {

// None when the certificate conforms, else the message of the first broken rule.
std::optional<std::string_view> check_certificate_profile(const X509* cert, bool is_issuer);
std::optional<std::string_view> check_eku_profile(const X509* cert);
std::optional<std::string_view> check_critical_extensions(const X509* cert);

bool has_extension(const X509* cert, std::string_view oid);
// True only when the first such extension is present, decodes and asserts it.
bool asserts_ca_constraint(const X509* cert);
bool asserts_key_cert_sign(const X509* cert);
bool asserts_digital_signature(const X509* cert);

// The first extKeyUsage as dotted OIDs in order; none when absent or undecodable.
std::optional<std::vector<std::string>> certificate_ekus(const X509* cert);

}  // namespace quillmar::trust
