// A did:web issuer through the online step: the offline check records the
// DID-document need, the executor fetches the document from a TLS server on
// 127.0.0.1, and the second check resolves the key from the fetched document
// and accepts the credential.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "common/base64.hpp"
#include "common/openssl.hpp"
#include "common/options.hpp"
#include "loopback_tls.hpp"
#include "online/online.hpp"
#include "trust/context.hpp"

using namespace quillmar;
using cbor::CborValue;

namespace {

// Answers each connection with one fixed body until stopped.
class TlsServer {
 public:
  // Binds port 0, so the kernel picks a free port and getsockname reads back which one. The socket
  // is already listening before the thread starts, so a client may connect as soon as the
  // constructor returns, even if serve() has not reached accept yet.
  TlsServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(qmtest::kLoopbackServerCertPem, -1);
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(qmtest::kLoopbackServerKeyPem, -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A 200 ms receive timeout on the listening socket makes accept return -1 when nobody
    // connects, which lets serve() look at stop_ again. Without it, the destructor's join would
    // wait for a connection that never comes.
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before fd_ and ctx_ are released, because serve() uses both until
  // its loop ends. An early return from an ASSERT in the test also ends here.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // The body is set after the server is running, because the document contains the port and the
  // port is known only after construction. The lock keeps the write apart from the copy made in
  // serve().
  void set_body(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
  }
  int requests() const { return requests_; }
  std::string last_request() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  void serve() {
    // The round limit ends the loop even if stop_ is never set: 300 idle rounds of 200 ms come to
    // about 60 seconds.
    for (int rounds = 0; !stop_ && rounds < 300; ++rounds) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The accepted socket gets its own 5 second timeout, so a client that connects and goes
      // silent cannot block a read, and with it the destructor, forever.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A failed handshake goes straight to the cleanup below and does not count as a request.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // One read may return only part of the header, so reading goes on to the blank line that
        // ends it. A timeout or a closed connection leaves the loop with whatever has arrived.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        ++requests_;
        // The body is copied under the lock and sent after it is released, so a slow client does
        // not hold up set_body() or last_request().
        std::string body;
        {
          std::lock_guard<std::mutex> lock(mu_);
          last_ = req;
          body = body_;
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/did+json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }

  std::mutex mu_;
  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // stop_ and requests_ are shared between the threads without mu_, hence atomic; body_ and last_
  // are strings and need the mutex.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::string last_;
  std::thread thread_;
};

std::string b64url(const ByteVec& b) { return base64::encode_url(b); }

// Pads on the left to 32 bytes, the P-256 coordinate size. A coordinate with a leading zero byte
// would otherwise come out shorter, and a JWK needs the full width.
ByteVec bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  ByteVec out(32);
  BN_bn2binpad(bn, out.data(), 32);
  BN_free(bn);
  return out;
}

// ES256 over the bytes, as r || s.
ByteVec sign_es256(EVP_PKEY* key, const ByteVec& tbs) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  std::size_t len = 0;
  // The first call only asks for the maximum DER length. The second one writes the signature and
  // lowers len to the real size, which is why the parse below uses len and not der.size().
  EVP_DigestSign(md, nullptr, &len, tbs.data(), tbs.size());
  ByteVec der(len);
  EVP_DigestSign(md, der.data(), &len, tbs.data(), tbs.size());
  EVP_MD_CTX_free(md);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  ByteVec raw(64);
  // DER integers vary in length, while COSE wants two fixed halves, so r fills bytes 0 to 31 and s
  // fills bytes 32 to 63, each padded on the left.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

}  // namespace

TEST(CawgOnline, DidWebDocumentIsFetchedFromLoopbackAndUsed) {
  UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  const Json jwk = {{"kty", "EC"},
                    {"crv", "P-256"},
                    {"x", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_X))},
                    {"y", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y))}};

  TlsServer server;
  const std::string did = "did:web:127.0.0.1%3A" + std::to_string(server.port());
  const Json method = {{"id", did + "#key-1"}, {"type", "JsonWebKey2020"}, {"controller", did}, {"publicKeyJwk", jwk}};
  const Json document = {{"id", did},
                         {"verificationMethod", Json::array({method})},
                         {"assertionMethod", Json::array({did + "#key-1"})}};
  server.set_body(document.dump());

  // This map is used twice: as the payload handed to the check, and as JSON under c2paAsset inside
  // the signed credential, which ties the credential to this assertion.
  const CborValue payload = CborValue::map(
      {{CborValue::text("referenced_assertions"),
        CborValue::array({CborValue::map({{CborValue::text("url"), CborValue::text("self#jumbf=c2pa.assertions/c2pa.hash.data")},
                                          {CborValue::text("hash"), CborValue::bytes(ByteVec(32, 7))}})})},
       {CborValue::text("sig_type"), CborValue::text("cawg.identity_claims_aggregation")}});
  const Json vc = {
      {"@context", Json::array({"https://www.w3.org/ns/credentials/v2", "https://cawg.io/identity/1.1/ica/context/"})},
      {"type", Json::array({"VerifiableCredential", "IdentityClaimsAggregationCredential"})},
      {"issuer", did},
      {"validFrom", "2024-01-01T00:00:00Z"},
      {"credentialSubject",
       {{"verifiedIdentities",
         Json::array({{{"type", "cawg.social_media"},
                       {"username", "quillmar"},
                       {"uri", "https://social.example/quillmar"},
                       {"verifiedAt", "2025-01-01T00:00:00Z"},
                       {"provider", {{"id", "https://social.example"}, {"name", "Social"}}}}})},
        {"c2paAsset", cbor::cbor_value_to_json(payload)}}}};
  const std::string vc_text = vc.dump();
  const ByteVec vc_bytes(vc_text.begin(), vc_text.end());
  // Header 1 is the algorithm, with -7 for ES256, and header 3 is the content type. The same
  // encoded bytes go into the signed structure and the message, since any difference would break
  // the signature.
  const ByteVec prot = *cbor::cbor_to_vec(
      CborValue::map({{CborValue::integer(1), CborValue::integer(-7)},
                      {CborValue::integer(3), CborValue::text("application/vc")}}),
      cbor::EncodeMode::Definite);
  // This is the COSE Sig_structure for a single signer: context string, protected header, external
  // data (empty here) and payload, in that order.
  const ByteVec tbs = *cbor::cbor_to_vec(CborValue::array({CborValue::text("Signature1"), CborValue::bytes(prot),
                                                           CborValue::bytes(ByteVec{}), CborValue::bytes(vc_bytes)}),
                                         cbor::EncodeMode::Definite);
  // Tag 18 marks a COSE_Sign1 message. Its unprotected header is an empty map.
  const ByteVec cose = *cbor::cbor_to_vec(
      CborValue::tag(18, CborValue::array({CborValue::bytes(prot), CborValue::map({}), CborValue::bytes(vc_bytes),
                                           CborValue::bytes(sign_es256(key.get(), tbs))})),
      cbor::EncodeMode::Definite);

  // The ICA options reach the check as the verification context read them.
  VerifyOptions first_options;
  first_options.cawg_ica_trusted_issuers = std::vector<std::string>{did};
  const auto first_context = trust::build_verification_context(first_options);
  ASSERT_TRUE(first_context);
  validate::NetworkNeeds needs;
  cawg::IdentityCheckContext ctx;
  ctx.reference_time = utc_now();
  ctx.validation_time = ctx.reference_time;
  // ctx holds a pointer into first_context, so that object must stay alive while the check runs.
  ctx.ica = &first_context.value().cawg_ica;
  ctx.record_did_need = [&](const std::string& d, const std::string& url) {
    validate::record_network_need(needs, validate::DidDocumentNeed{d, url});
  };

  // First pass: no store, so a need.
  StatusLists first;
  cawg::validate_identity_claims_aggregation(ctx, payload, cose, "cawg.identity", first);
  ASSERT_EQ(first.failure.size(), 1u);
  // The issuer is trusted and the credential is signed, yet the pass ends in a single failure
  // because the key cannot be looked up; the need recorded through the callback is what the online
  // step works from.
  EXPECT_EQ(first.failure[0].code, "cawg.identity.network_traffic_blocked");
  ASSERT_EQ(needs.size(), 1u);
  const auto& need = std::get<validate::DidDocumentNeed>(needs[0]);
  EXPECT_EQ(need.did, did);
  EXPECT_EQ(need.url, "https://127.0.0.1:" + std::to_string(server.port()) + "/.well-known/did.json");

  // The online step, trusting the test CA in place of the web roots.
  online::OnlineAgent agent = online::build_http_agent(true);
  agent.web_roots_pem = qmtest::kLoopbackCaPem;
  const online::FetchOutcome out = online::execute_network_needs(agent, needs);
  ASSERT_EQ(out.report.requests.size(), 1u);
  EXPECT_EQ(out.report.requests[0].purpose, "did_document");
  EXPECT_EQ(out.report.requests[0].outcome, "fetched") << out.report.requests[0].detail;
  // One request in total shows that the first pass recorded the need without contacting the
  // server.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_NE(server.last_request().find("GET /.well-known/did.json"), std::string::npos);
  EXPECT_NE(server.last_request().find("application/did+json, application/json"), std::string::npos);

  // Second pass over the options the fetched document was folded into.
  const VerifyOptions options = online::apply_fetched_resources(first_options, out.fetched);
  const auto second_context = trust::build_verification_context(options);
  ASSERT_TRUE(second_context);
  ASSERT_TRUE(second_context.value().cawg_ica.did_documents);
  // The same ctx is used again with only this pointer changed, so a different result comes from
  // the fetched document and not from the times or the credential. The status lists are new, which
  // keeps the first pass's failure out.
  ctx.ica = &second_context.value().cawg_ica;
  StatusLists second;
  cawg::validate_identity_claims_aggregation(ctx, payload, cose, "cawg.identity", second);
  // The streamed message is evaluated only when the expectation fails, so failure[0] is not read
  // from an empty list.
  EXPECT_TRUE(second.failure.empty()) << second.failure[0].code << ": " << second.failure[0].explanation;
  ASSERT_EQ(second.success.size(), 1u);
  EXPECT_EQ(second.success[0].code, "cawg.ica.credential_valid");
  EXPECT_EQ(second.success[0].details->at("issuer_metadata").at("did_method"), "web");
  EXPECT_EQ(second.success[0].details->at("issuer_metadata").at("did_document"), document);
}
