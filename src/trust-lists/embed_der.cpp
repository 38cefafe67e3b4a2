// Build step: turns the built-in PEM lists into DER embedded in a generated
// source, so no process pays for reading PEM or checking certificates.
//   embed_der OUT.cpp FUNCTION FILE [FUNCTION FILE ...]
// Every block must be one certificate that OpenSSL reads exactly, as a
// caller's list must be; any fault, or a list without certificates, fails
// the build with the file and the fault named.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "common/openssl.hpp"
#include "trust-lists/pem_blocks.hpp"

namespace {

constexpr std::size_t kMaxCertificateBytes = 65536;
constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

std::optional<std::string> certificate_fault(const std::vector<std::uint8_t>& der) {
  if (der.empty()) return "empty certificate";
  if (der.size() > kMaxCertificateBytes) return "certificate exceeds 65536 bytes";
  const unsigned char* p = der.data();
  const quillmar::UniquePtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x) return "malformed certificate";
  if (p != der.data() + der.size()) return "trailing bytes after certificate";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: embed_der OUT.cpp FUNCTION FILE [FUNCTION FILE ...]\n");
    return 2;
  }
  std::ostringstream out;
  out << "// Generated from the built-in PEM lists; do not edit.\n"
         "#include \"trust-lists/builtin_der.hpp\"\n\n"
         "namespace quillmar::trust_lists {\n";
  for (int i = 2; i < argc; i += 2) {
    const std::string fn = argv[i];
    const std::string path = argv[i + 1];
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      std::fprintf(stderr, "embed_der: cannot read %s\n", path.c_str());
      return 1;
    }
    std::vector<std::vector<std::uint8_t>> certs;
    std::vector<std::uint8_t> decoded;
    auto fault = quillmar::trust_lists::for_each_pem_certificate(
        text, kMaxTextBytes, decoded, [&](std::span<const std::uint8_t> der) -> std::optional<std::string> {
          std::vector<std::uint8_t> own(der.begin(), der.end());
          if (auto f = certificate_fault(own)) return "failed to decode certificate: " + *f;
          certs.push_back(std::move(own));
          return std::nullopt;
        });
    if (fault) {
      const std::string why = fault->no_certificates ? "no certificates found in PEM input" : fault->message;
      std::fprintf(stderr, "embed_der: %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
    out << "\nnamespace {\nconstexpr std::uint8_t k_" << fn << "_bytes[] = {";
    std::size_t n = 0;
    for (const auto& c : certs)
      for (std::uint8_t b : c) out << (n++ % 24 == 0 ? "\n" : "") << static_cast<unsigned>(b) << ',';
    out << "\n};\nconstexpr CertificateDer k_" << fn << "[] = {\n";
    std::size_t at = 0;
    for (const auto& c : certs) {
      out << "    {k_" << fn << "_bytes + " << at << ", " << c.size() << "},\n";
      at += c.size();
    }
    out << "};\n}  // namespace\n"
        << "std::span<const CertificateDer> " << fn << "() { return k_" << fn << "; }\n";
  }
  out << "\n}  // namespace quillmar::trust_lists\n";

  // Written only when changed, so an unchanged list rebuilds nothing.
  const std::string target = argv[1];
  const std::string body = out.str();
  std::ifstream old(target, std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (old && previous == body) return 0;
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << body;
  return file ? 0 : 1;
}
