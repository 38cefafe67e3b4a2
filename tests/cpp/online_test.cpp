// The online switch, the address policy, the guarded fetch and the executor.
// Every request goes to a server on 127.0.0.1 started here; names are
// resolved by a stub, never by the system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/base64.hpp"
#include "common/options.hpp"
#include "loopback_server.hpp"
#include "online/online.hpp"

namespace quillmar {
namespace {

using online::FetchResult;
using online::HttpRequestSpec;
using online::IpAddress;
using testing::http_response;
using testing::HttpRequest;
using testing::LoopbackServer;

// A text that does not parse is recorded as a failure with the text in the message, and the caller
// goes on with a default IpAddress. A check that fails at once could not be used here, because the
// ASSERT macros need a function returning void.
IpAddress ip(const char* text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

// Names ending in ".test" resolve to loopback through the stub; anything else
// is an error, so no test ever reaches the system's lookup.
online::OnlineAgent loopback_agent(bool allow_private = true) {
  // The flag governs more than addresses. With true, the tests below fetch http URLs without
  // setting allow_plain_http; with false, the same kind of spec is refused for its scheme before
  // any request.
  online::OnlineAgent agent = online::build_http_agent(allow_private);
  agent.lookup = [](std::string_view host) -> Result<std::vector<IpAddress>, std::string> {
    // The length test must come first: for a host shorter than five characters the unsigned
    // subtraction would wrap and substr would throw. It also turns down the bare suffix ".test".
    // For "svc.test", 8 - 5 = 3, so the tail from index 3 matches.
    if (host.size() > 5 && host.substr(host.size() - 5) == ".test") return std::vector<IpAddress>{ip("127.0.0.1")};
    return make_err("stub knows no " + std::string(host));
  };
  return agent;
}

// Only the URL and the byte limit are set, so method, headers and allow_plain_http keep the
// defaults of HttpRequestSpec until a test changes them.
HttpRequestSpec get(std::string url, std::uint64_t limit = 1024) {
  HttpRequestSpec spec;
  spec.url = std::move(url);
  spec.byte_limit = limit;
  return spec;
}

// Checks the order of precedence: an explicit option wins even over an unreadable variable, then
// the variable is trimmed and read without regard to case, and an unset variable means off. A
// variable that is set but blank is an error, not off.
TEST(OnlineSwitch, OptionThenVariableThenOff) {
  struct Case {
    std::optional<bool> option;
    const char* env;
    bool on;
    bool invalid;
  } cases[] = {
      {true, "off", true, false},   {false, "garbage", false, false},  // the option decides; the variable is not read
      {std::nullopt, nullptr, false, false},  {std::nullopt, " \tYeS \n", true, false},
      {std::nullopt, "1", true, false},       {std::nullopt, "OFF", false, false},
      {std::nullopt, "\xE3\x80\x80on\xC2\xA0", true, false},  // Unicode blanks are trimmed
      {std::nullopt, "", false, true},        {std::nullopt, "  ", false, true},
      {std::nullopt, "enable", false, true},
  };
  for (const auto& c : cases) {
    auto r = online::online_switch(c.option, c.env);
    EXPECT_EQ(!r, c.invalid) << (c.env ? c.env : "(unset)");
    // The value may be read only on success, so the "on" column carries no meaning in rows marked
    // invalid.
    if (r) {
      EXPECT_EQ(r.value(), c.on) << (c.env ? c.env : "(unset)");
    }
  }
  auto bad = online::online_switch(std::nullopt, " maybe ");
  ASSERT_FALSE(bad);
  // The message quotes the variable untrimmed, which is why there are two spaces on each side of
  // "maybe".
  EXPECT_EQ(bad.error().display(), "invalid QUILLMAR_C2PA_ONLINE value:  maybe  (expected on or off)");
}

TEST(OnlineSwitch, InvalidVariableCountsAsOffInTheStep) {
  ::setenv("QUILLMAR_C2PA_ONLINE", "sometimes", 1);
  // The online option stays unset here, so the decision falls through to the variable.
  // fetch_network_needs takes no agent, so the stub lookup cannot be passed in; the switch being
  // off is what keeps this test from making a request.
  VerifyOptions options;
  validate::NetworkNeeds needs{validate::RemoteManifestNeed{"https://a.test/m"}};
  auto out = online::fetch_network_needs(options, needs);
  ::unsetenv("QUILLMAR_C2PA_ONLINE");
  EXPECT_FALSE(out.report.enabled);
  EXPECT_TRUE(out.report.requests.empty());
  // The need is still listed although nothing was fetched, so a report shows what going online
  // would have asked for. The variable is cleared before this line because a failing ASSERT
  // returns at once and would otherwise leave it set for later tests.
  ASSERT_EQ(out.report.needed.size(), 1u);
}

TEST(AddressPolicy, Classes) {
  struct Case {
    const char* address;
    const char* cls;  // nullptr: permitted
  } cases[] = {
      {"0.1.2.3", "unspecified network"},
      {"10.1.2.3", "private network"},
      {"100.64.0.1", "carrier-grade NAT"},
      {"100.128.0.1", nullptr},
      {"127.255.0.1", "loopback"},
      {"169.254.169.254", "link-local, including the cloud metadata service"},
      {"172.15.255.255", nullptr},
      {"172.31.0.1", "private network"},
      {"172.32.0.1", nullptr},
      {"192.0.0.8", "IETF protocol assignment"},
      {"192.0.2.1", "documentation"},
      {"192.168.1.1", "private network"},
      {"198.19.255.255", "benchmarking"},
      {"198.20.0.1", nullptr},
      {"198.51.100.7", "documentation"},
      {"203.0.113.9", "documentation"},
      {"224.0.0.1", "multicast"},
      {"255.255.255.255", "reserved or broadcast"},
      {"8.8.8.8", nullptr},
      {"::", "unspecified address"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::10.0.0.1", "private network"},
      {"::ffff:8.8.8.8", nullptr},
      {"64:ff9b::a9fe:a9fe", "link-local, including the cloud metadata service"},
      {"2002:c0a8:0101::", "private network"},
      {"2002:0808:0808::", nullptr},
      {"ff02::1", "multicast"},
      {"fd00::1", "unique local"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"fec0::1", nullptr},
      {"100::1", "discard-only"},
      {"100:0:0:1::", nullptr},
      {"2001:db8::1", "documentation"},
      {"2606:4700::1111", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = online::classify_ip_address(ip(c.address));
    // A permitted address yields an empty optional. The fallback text lets a wrongly permitted row
    // fail with a readable mismatch, and the dereference in the other branch runs only when the
    // check fails, which is when a class is present.
    if (c.cls)
      EXPECT_EQ(got.value_or("(permitted)"), c.cls) << c.address;
    else
      EXPECT_FALSE(got) << c.address << " gave " << *got;
  }
}

TEST(AddressPolicy, ResolverFiltersAndNamesTheFirstRefusal) {
  std::vector<IpAddress> answer;
  // The stub captures the answer by reference, so each later assignment changes what this same
  // lookup returns.
  const online::AddressLookup stub = [&](std::string_view) -> Result<std::vector<IpAddress>, std::string> {
    return answer;
  };
  answer = {ip("10.1.2.3")};
  auto refused = online::resolve_public_addresses(false, "a.example:443", stub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a.example:443 resolves to 10.1.2.3, a private network address is not permitted");
  // The same answer passes once private addresses are allowed, and the port from the authority is
  // attached to the address.
  auto allowed = online::resolve_public_addresses(true, "a.example:443", stub);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed.value(), (std::vector<online::SocketAddress>{{ip("10.1.2.3"), 443}}));

  // Refused addresses are dropped one by one and do not spoil the whole answer: of these three
  // only the middle one survives. An error arises only when none is left.
  answer = {ip("::1"), ip("93.184.216.34"), ip("127.0.0.1")};
  auto mixed = online::resolve_public_addresses(false, "a.example:8443", stub);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed.value(), (std::vector<online::SocketAddress>{{ip("93.184.216.34"), 8443}}));

  // An empty answer has its own message, since there is no refused address to name.
  answer = {};
  auto none = online::resolve_public_addresses(false, "a.example:443", stub);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "a.example:443 resolves to no address");

  // A literal address never goes to the lookup.
  answer = {ip("8.8.8.8")};
  auto literal = online::resolve_public_addresses(false, "[::ffff:127.0.0.1]:80", stub);
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error(), "[::ffff:127.0.0.1]:80 resolves to ::ffff:127.0.0.1, a loopback address is not permitted");
}

TEST(Urls, SplitAndRedirectResolution) {
  // The scheme keeps its capitals, so callers must compare it without regard to case. The
  // authority keeps user and port, and the rest keeps its leading delimiter.
  auto p = online::split_url_scheme("HTTPS://u@h:1/p?q#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "HTTPS");
  EXPECT_EQ(p->authority, "u@h:1");
  EXPECT_EQ(p->rest, "/p?q#f");
  // These lack the "://", have an empty scheme, or have an empty authority because the text ends
  // or a "/" or "?" follows directly.
  for (const char* bad : {"no-scheme", "://h/x", "https://", "https:///path", "https://?q"})
    EXPECT_FALSE(online::split_url_scheme(bad)) << bad;
  EXPECT_EQ(online::split_url_scheme("https://h")->rest, "");

  struct Case {
    const char* current;
    const char* location;
    const char* next;
  } cases[] = {
      {"https://h/a/c?q", "../b", "https://h/a/../b"},
      {"https://h", "../b", "https://h/../b"},
      {"https://h/a/c", "//o/x", "https://o/x"},
      {"https://h/a/c", "/x?y", "https://h/x?y"},
      {"https://h/a/c#f/g", "d", "https://h/a/d"},
      {"https://h/a/c", "ftp://o/x", "ftp://o/x"},
      {"https://h/a/c", "x?u=http://o", "x?u=http://o"},  // "://" anywhere makes it absolute
  };
  for (const auto& c : cases) EXPECT_EQ(online::resolve_redirect(c.current, c.location).value_or("(none)"), c.next);
}

TEST(GuardedFetch, SchemeRuleBeforeAnyRequest) {
  LoopbackServer server([](const HttpRequest&) { return http_response(200, "ok"); });
  const auto agent = loopback_agent(false);
  FetchResult ftp = online::http_fetch(agent, get("ftp://a.test/x"));
  EXPECT_FALSE(ftp.ok);
  EXPECT_TRUE(ftp.refused);
  // The scheme is checked before an attempt is counted, so the count stays at zero.
  EXPECT_EQ(ftp.requests, 0u);
  EXPECT_EQ(ftp.message, "ftp is not allowed for this request; https is required");
  FetchResult plain = online::http_fetch(agent, get(server.base() + "/x"));
  EXPECT_EQ(plain.message, "http is not allowed for this request; https is required");
  FetchResult relative = online::http_fetch(agent, get("/x"));
  EXPECT_EQ(relative.message, "/x is not an absolute URL");
  EXPECT_TRUE(relative.refused);
  // Capitals pass the scheme rule; the address policy then refuses loopback.
  FetchResult caps = online::http_fetch(agent, get("HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/x"));
  EXPECT_TRUE(caps.refused);
  // An attempt is counted even when the address policy stops it before the server sees anything.
  // The count is therefore not the number of requests that arrived.
  EXPECT_EQ(caps.requests, 1u);
  EXPECT_NE(caps.message.find("a loopback address is not permitted"), std::string::npos) << caps.message;
  EXPECT_TRUE(server.requests().empty());
}

// allow_plain_http lifts the scheme rule alone. Both the literal address and the stubbed name
// still have to pass the address policy, and the server must see neither request.
TEST(GuardedFetch, PlainHttpAllowedStillMeetsTheAddressPolicy) {
  LoopbackServer server([](const HttpRequest&) { return http_response(200, "ok"); });
  auto spec = get(server.base() + "/x");
  spec.allow_plain_http = true;
  FetchResult r = online::http_fetch(loopback_agent(false), spec);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(r.message, "127.0.0.1:" + std::to_string(server.port()) +
                           " resolves to 127.0.0.1, a loopback address is not permitted");
  // A name resolving to loopback is refused the same way.
  spec.url = "http://svc.test:" + std::to_string(server.port()) + "/x";
  r = online::http_fetch(loopback_agent(false), spec);
  EXPECT_TRUE(r.refused);
  EXPECT_TRUE(server.requests().empty());
}

TEST(GuardedFetch, RedirectsStatusesAndLimits) {
  LoopbackServer server([](const HttpRequest& req) {
    const std::string& t = req.target;
    if (t.rfind("/hop/", 0) == 0) {
      // The digits after "/hop/" give the redirects still to come: "/hop/3" leads through 2 and 1
      // to 0, which answers 200.
      const int n = std::stoi(t.substr(5));
      if (n == 0) return http_response(200, "done");
      return http_response(302, "", "Location: /hop/" + std::to_string(n - 1) + "\r\n");
    }
    // The padding around "../b" must be trimmed before the location is resolved.
    if (t == "/a/c?q") return http_response(301, "", "Location:   ../b  \r\n");
    // The target arrives with its dot segment intact. A client that collapsed it would ask for
    // "/b" and get the 500 at the end.
    if (t == "/a/../b") return http_response(200, "relative");
    if (t == "/nolocation") return http_response(307, "");
    if (t == "/blank") return http_response(302, "", "Location:  \r\n");
    if (t == "/missing") return http_response(404, "no such thing");
    if (t == "/ten") return http_response(200, "0123456789");
    if (t == "/toftp") return http_response(302, "", "Location: ftp://svc.test/x\r\n");
    return http_response(500, "");
  });
  const auto agent = loopback_agent(true);
  const std::string base = "http://svc.test:" + std::to_string(server.port());

  FetchResult three = online::http_fetch(agent, get(base + "/hop/3"));
  EXPECT_TRUE(three.ok) << three.message;
  // Three redirects cost four requests, the first one included.
  EXPECT_EQ(three.requests, 4u);
  EXPECT_EQ(std::string(three.body.begin(), three.body.end()), "done");
  FetchResult four = online::http_fetch(agent, get(base + "/hop/4"));
  EXPECT_FALSE(four.ok);
  EXPECT_TRUE(four.refused);
  // Hops 4, 3, 2 and 1 are requested. The answer of hop 1 is the fourth redirect, which is refused
  // without being followed, so hop 0 is never asked for.
  EXPECT_EQ(four.requests, 4u);
  EXPECT_EQ(four.message, "more than 3 redirects");

  FetchResult rel = online::http_fetch(agent, get(base + "/a/c?q"));
  EXPECT_TRUE(rel.ok) << rel.message;
  EXPECT_EQ(std::string(rel.body.begin(), rel.body.end()), "relative");

  // The refused column separates a rule of the client, such as the size limit or the scheme, from
  // an ordinary failure of the exchange. "/toftp" shows that the scheme rule is applied again to a
  // redirect target, and "/blank" trims to an empty location, so its message ends after "to ".
  struct Failure {
    const char* path;
    std::uint64_t limit;
    const char* message;
    bool refused;
    std::uint32_t requests;
  } failures[] = {
      {"/nolocation", 1024, "a redirect carried no location", false, 1},
      {"/blank", 1024, "unusable redirect to ", false, 1},
      {"/missing", 1024, "the server answered HTTP 404", false, 1},
      {"/ten", 9, "the response is larger than the 9 byte limit", true, 1},
      {"/toftp", 1024, "ftp is not allowed for this request; https is required", true, 1},
  };
  for (const auto& f : failures) {
    FetchResult r = online::http_fetch(agent, get(base + f.path, f.limit));
    EXPECT_FALSE(r.ok) << f.path;
    EXPECT_EQ(r.message, f.message) << f.path;
    EXPECT_EQ(r.refused, f.refused) << f.path;
    EXPECT_EQ(r.requests, f.requests) << f.path;
  }
  // The byte limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
  FetchResult exact = online::http_fetch(agent, get(base + "/ten", 10));
  EXPECT_TRUE(exact.ok) << exact.message;
  EXPECT_EQ(exact.body.size(), 10u);
}

TEST(GuardedFetch, PostCarriesBodyAndHeadersOnEveryHop) {
  LoopbackServer server([](const HttpRequest& req) {
    // A 307 keeps method and body on the next hop, so the second request must be the same POST.
    if (req.target == "/first") return http_response(307, "", "Location: /second\r\n");
    return http_response(200, "resp");
  });
  HttpRequestSpec spec = get("http://svc.test:" + std::to_string(server.port()) + "/first");
  spec.method = online::HttpMethod::Post;
  spec.body = ByteVec{0x30, 0x03, 0x02, 0x01, 0x00};
  spec.content_type = "application/ocsp-request";
  spec.accept = "application/ocsp-response";
  FetchResult r = online::http_fetch(loopback_agent(true), spec);
  ASSERT_TRUE(r.ok) << r.message;
  const auto seen = server.requests();
  // Without both hops recorded, the loop below could pass having checked only one of them, or
  // none.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "POST");
    // The explicit length is needed because the last byte is zero; built from the bare literal,
    // the string would end after four bytes.
    EXPECT_EQ(req.body, std::string("\x30\x03\x02\x01\x00", 5));
    EXPECT_EQ(req.headers.at("content-type"), "application/ocsp-request");
    EXPECT_EQ(req.headers.at("accept"), "application/ocsp-response");
    EXPECT_EQ(req.headers.at("user-agent"), "quillmar-c2pa/1.1.0");
    EXPECT_EQ(req.headers.at("host"), "svc.test:" + std::to_string(server.port()));
  }
}

TEST(GuardedFetch, StalledServerTimesOutAsAFailure) {
  // The server answers only once the fetch has returned (or after 20 s): a
  // fetch that did not give up at its 300 ms time-out would get "late".
  std::atomic<bool> returned{false};
  // The flag is declared before the server, so it is destroyed after it, and the handler's
  // reference stays valid for as long as the server exists. It is atomic because the handler may
  // read it while the test thread writes it.
  LoopbackServer server([&returned](const HttpRequest&) {
    for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return http_response(200, "late");
  });
  auto agent = loopback_agent(true);
  agent.request_timeout_ms = 300;
  FetchResult r = online::http_fetch(agent, get(server.base() + "/slow"));
  // Lets the handler leave its wait loop now instead of running through all 2000 steps of 10 ms.
  returned = true;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body.size(), 0u);
  // A time-out is a failure, not a refusal, and the attempt still counts as one request.
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.requests, 1u);
}

TEST(GuardedFetch, TlsToAPlainTextServerIsATransportFailure) {
  // The handshake fails as a transport error, never as success.
  LoopbackServer server([](const HttpRequest&) { return http_response(200, "x"); });
  // Private addresses are allowed here so that the address policy does not stop the request before
  // the handshake is tried. The URL has no path, which is also accepted.
  FetchResult r = online::http_fetch(loopback_agent(true), get("https://svc.test:" + std::to_string(server.port())));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.refused);
}

// ---- the executor ----

validate::DidDocumentNeed did_need(const std::string& base, int i, const std::string& path = "/did") {
  // The index goes into both the DID and the query, so no two needs in a list share a DID or a
  // URL.
  return {"did:web:svc.test:" + std::to_string(i), base + path + "?n=" + std::to_string(i)};
}

TEST(Executor, BudgetOfSixteenAndRedirectCosts) {
  LoopbackServer server([](const HttpRequest& req) {
    // Only the start of the target is compared, because the first request of a chain carries
    // "?n=". The redirects lead from "/r3" down to "/r0", which matches none of these and gets the
    // 200.
    if (req.target.rfind("/r3", 0) == 0 || req.target.rfind("/r2", 0) == 0 || req.target.rfind("/r1", 0) == 0) {
      const int n = req.target[2] - '0';
      return http_response(302, "", "Location: /r" + std::to_string(n - 1) + "\r\n");
    }
    return http_response(200, "{\"id\":1}");
  });
  const std::string base = "http://svc.test:" + std::to_string(server.port());
  const auto agent = loopback_agent(true);

  validate::NetworkNeeds seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(did_need(base, i));
  auto out = online::execute_network_needs(agent, seventeen);
  // A skipped need still gets its own record, so records and needs keep matching by index.
  ASSERT_EQ(out.report.requests.size(), 17u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out.report.requests[i].outcome, "fetched") << i;
  EXPECT_EQ(out.report.requests[16].outcome, "skipped");
  EXPECT_EQ(out.report.requests[16].detail, "the 16 request budget for one verification is spent");
  // The detail gives the size of the body: {"id":1} is eight bytes long.
  EXPECT_EQ(out.report.requests[0].detail, "8 bytes");
  EXPECT_EQ(out.fetched.did_documents.size(), 16u);

  // 13 plain needs and one redirected twice (3 requests) spend the budget
  // exactly; then one with three redirects, started with 1 left, is skipped.
  // Started with 1 left instead, it completes with four requests.
  validate::NetworkNeeds mixed;
  for (int i = 0; i < 13; ++i) mixed.push_back(did_need(base, i));
  // Thirteen plain needs and the three requests of "/r2" make 16, so nothing is left when the need
  // at index 14 comes up.
  mixed.push_back(did_need(base, 13, "/r2"));
  mixed.push_back(did_need(base, 14, "/r3"));
  // The server's list still holds the requests of the first run, so only the difference belongs to
  // this one.
  const std::size_t before = server.requests().size();
  out = online::execute_network_needs(agent, mixed);
  EXPECT_EQ(out.report.requests[13].outcome, "fetched");
  EXPECT_EQ(out.report.requests[14].outcome, "skipped");
  EXPECT_EQ(server.requests().size() - before, 16u);

  // The budget is checked before a need starts, not between its hops. After 12 + 3 = 15 requests
  // one is left, so "/r3" may start and then uses four, 19 in all. One verification can thus go
  // over 16 by up to three requests.
  mixed.erase(mixed.begin());  // now 12 + 3 leaves one request of budget
  const std::size_t before2 = server.requests().size();
  out = online::execute_network_needs(agent, mixed);
  EXPECT_EQ(out.report.requests[13].outcome, "fetched") << out.report.requests[13].detail;
  EXPECT_EQ(server.requests().size() - before2, 19u);
}

TEST(Executor, OutcomesByKindAndTheSecondPassOptions) {
  LoopbackServer server([](const HttpRequest& req) {
    if (req.target == "/manifest") return http_response(404, "");
    // The length is given because the third byte is zero and would otherwise end the string.
    if (req.target == "/ocsp") return http_response(200, std::string("\x30\x82\x00\x01\xff", 5));
    if (req.target == "/did-bad") return http_response(200, "not json");
    if (req.target == "/data") return http_response(200, "abc");
    return http_response(503, "");
  });
  const std::string base = "http://svc.test:" + std::to_string(server.port());
  // The last field of an OcspNeed selects the purpose in the report: empty gives
  // "ocsp.claim_signer", while "cawg.identity" gives "ocsp.cawg_identity". The order here must
  // match the expected rows below, which are compared by index.
  validate::NetworkNeeds needs{
      validate::RemoteManifestNeed{base + "/manifest"},
      validate::OcspNeed{base + "/ocsp", ByteVec{1, 2}, "aa11", std::nullopt},
      validate::OcspNeed{base + "/down", ByteVec{3}, "bb22", std::string("cawg.identity")},
      validate::OcspNeed{"ftp://svc.test/x", ByteVec{4}, "cc33", std::nullopt},
      validate::DidDocumentNeed{"did:web:svc.test", base + "/did-bad"},
      validate::ExternalDataNeed{base + "/data", "c2pa.external"},
  };
  auto out = online::execute_network_needs(loopback_agent(true), needs);
  struct Row {
    const char* purpose;
    const char* outcome;
    const char* detail_prefix;
  } rows[] = {
      {"remote_manifest", "failed", "the server answered HTTP 404"},
      {"ocsp.claim_signer", "fetched", "5 bytes"},
      {"ocsp.cawg_identity", "failed", "the server answered HTTP 503"},
      {"ocsp.claim_signer", "blocked", "ftp is not allowed"},
      {"did_document", "failed", "the DID document is not JSON: "},
      {"external_data", "fetched", "3 bytes"},
  };
  // This has to stop the test on a mismatch, since the loop indexes the records by row.
  ASSERT_EQ(out.report.requests.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& rec = out.report.requests[i];
    EXPECT_EQ(rec.purpose, rows[i].purpose) << i;
    EXPECT_EQ(rec.outcome, rows[i].outcome) << i;
    // Only the start is compared, because the JSON error ends in text that the test does not fix.
    EXPECT_EQ(rec.detail.rfind(rows[i].detail_prefix, 0), 0u) << i << ": " << rec.detail;
    EXPECT_EQ(rec.url, online::need_url(needs[i]));
  }
  EXPECT_FALSE(out.fetched.remote_manifest_store);
  // The server answered the DID request with 200, but a body that is not JSON is reported as
  // failed and is not stored.
  EXPECT_TRUE(out.fetched.did_documents.empty());
  // Both the failed and the blocked OCSP needs appear here, by their keys and in the order of the
  // needs. The manifest and DID failures add nothing to this list.
  EXPECT_EQ(out.fetched.unreachable, (std::vector<std::string>{"bb22", "cc33"}));

  VerifyOptions caller;
  // "aa11" is also fetched above, so it shows a fresh response replacing the caller's, while
  // "keep" shows that unrelated entries survive the merge.
  caller.ocsp_responses = TextMap{{"aa11", "old"}, {"keep", "k"}};
  caller.ocsp_unreachable = std::vector<std::string>{"bb22"};
  const VerifyOptions next = online::apply_fetched_resources(caller, out.fetched);
  EXPECT_EQ(next.ocsp_responses->at("aa11"), base64::encode(as_bytes(std::string_view("\x30\x82\x00\x01\xff", 5))));
  EXPECT_EQ(next.ocsp_responses->at("keep"), "k");
  // Fetched entries are appended to the caller's list without removing duplicates, so "bb22"
  // appears twice.
  EXPECT_EQ(*next.ocsp_unreachable, (std::vector<std::string>{"bb22", "bb22", "cc33"}));
  // External data is keyed by its URL and stored as base64: "abc" becomes "YWJj".
  EXPECT_EQ(next.external_data->at(base + "/data"), "YWJj");
  // With no DID document fetched, the option stays unset and does not become an empty map.
  EXPECT_FALSE(next.cawg_did_documents);
  // Failures beside them do not matter: one OCSP response and one data item were fetched.
  EXPECT_FALSE(out.fetched.nothing_fetched());
}

TEST(Executor, OnlineOnWithoutNeedsMakesNoRequest) {
  VerifyOptions options;
  // The explicit option settles the switch, so the result does not depend on the environment of
  // the test run.
  options.online = true;
  auto out = online::fetch_network_needs(options, {});
  EXPECT_TRUE(out.report.enabled);
  EXPECT_TRUE(out.report.needed.empty());
  EXPECT_TRUE(out.report.requests.empty());
  auto text = online::serialize_network_report(out.report);
  ASSERT_TRUE(text);
  // Empty lists are written out as [] and not left away. The comparison is on the exact text, so
  // key order and the lack of spaces are part of what is checked.
  EXPECT_EQ(text.value(), R"({"enabled":true,"needed":[],"requests":[]})");
}

}  // namespace
}  // namespace quillmar
