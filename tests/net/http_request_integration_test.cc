// HttpRequest against real servers on loopback: nginx for bodies, headers,
// cookies and redirects; a recording https receiver for what goes out and
// for what must never go out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "net/http_request.h"
#include "net/report_payload.h"
#include "tests/support/http_fixtures.h"
#include "tests/support/netns.h"

namespace {

using test_support::CertificatePair;
using test_support::HttpsReceiver;
using test_support::NginxOptions;
using test_support::NginxServer;
using test_support::TestCertificates;

// All tests in the suite share one set of certificates; VELOXA_CA_FILE points the client at their
// CA file.
class HttpRequestTest : public ::testing::Test {
 protected:
  // The certificates are made once for the suite, and the variable is set before any test runs;
  // TearDownTestSuite unsets it and then frees them.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    ::setenv("VELOXA_CA_FILE", certs_->caFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("VELOXA_CA_FILE");
    delete certs_;
  }
  // A failed certificate set stops every test here. Each test then writes hello.txt ("hello body")
  // into its own root, which is the directory nginx serves.
  void SetUp() override {
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    std::ofstream(root_.str() + "/hello.txt") << "hello body";
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void;
  // callers check ok() again with ASSERT.
  std::unique_ptr<NginxServer> startNginx(const CertificatePair& tls, bool tls11Only = false,
                                          const std::string& extra = {}) {
    auto server = std::make_unique<NginxServer>(NginxOptions{root_.str(), tls, tls11Only, extra});
    EXPECT_TRUE(server->ok()) << server->error();
    return server;
  }

  // Owned raw pointer: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static TestCertificates* certs_;
  test_support::TempDir root_;
};

TestCertificates* HttpRequestTest::certs_ = nullptr;

TEST_F(HttpRequestTest, BodyHeadersAndCookiesFromNginx) {
  // nginx's own redirect Location is absolute, to the same server.
  const std::string extra = R"(
    location = /cookies/ { add_header Set-Cookie "sid=abc; Path=/"; add_header Set-Cookie "old=deleted; Path=/";
                           return 200 "cookies"; }
    location = /hop/ { return 302 /hello.txt; }
  )";
  auto nginx = startNginx(certs_->server(), false, extra);
  ASSERT_TRUE(nginx->ok());

  net::HttpResponseMeta meta;
  // The request path gains a trailing slash: nginx maps "/hello.txt/" to
  // nothing, so the plain file is read through the redirect location.
  EXPECT_EQ(net::HttpRequest(nginx->httpsUrl("/hop"), {}, meta), "hello body");
  // rfind(x, 0) == 0 is a prefix test. After the redirect, rawHeaders must begin with the final
  // 200 response, not the 302, and must end with the blank line.
  EXPECT_EQ(meta.rawHeaders.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << meta.rawHeaders;
  EXPECT_NE(meta.rawHeaders.find("\r\nETag: \""), std::string::npos);
  EXPECT_EQ(meta.rawHeaders.substr(meta.rawHeaders.size() - 4), "\r\n\r\n");

  // old=deleted from the server removes the explicit old=1, and the server's sid=abc comes before
  // keep=2. With mergeCookies 0, only the server's cookies come back, the deleted one included.
  net::HttpRequestOptions options;
  options.cookie = "old=1; keep=2";
  EXPECT_EQ(net::HttpRequest(nginx->httpUrl("/cookies"), options, meta), "cookies");
  EXPECT_EQ(meta.cookies, "sid=abc; keep=2");
  options.mergeCookies = 0;
  EXPECT_EQ(net::HttpRequest(nginx->httpUrl("/cookies"), options, meta), "cookies");
  EXPECT_EQ(meta.cookies, "sid=abc; old=deleted");

  // Not followed when asked not to: the redirect itself comes back.
  net::HttpRequestOptions noRedirect;
  // With noRedirect set, meta holds the 302 response's head instead of the target's.
  noRedirect.noRedirect = 1;
  EXPECT_NE(net::HttpRequest(nginx->httpUrl("/hop"), noRedirect, meta), "hello body");
  EXPECT_EQ(meta.rawHeaders.rfind("HTTP/1.1 302", 0), 0u) << meta.rawHeaders;
}

// The receiver records the method, path, headers and body of each request. The expected blocks fix
// the exact order of the lines, and the recorded headers carry no trailing CRLF.
TEST_F(HttpRequestTest, SendsExactlyTheHeaderLinesItShould) {
  HttpsReceiver receiver(certs_->server());
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const std::string url = receiver.url("/report");

  net::HttpRequestOptions post;
  post.method = "POST";
  post.body = "data=x";
  EXPECT_EQ(net::HttpRequest(url, post), "ok");

  net::HttpRequestOptions agent;
  // The extra blank lines must not end the head early or add empty lines; only one User-Agent line
  // is sent, and it replaces the default.
  agent.headers = "User-Agent: Tester/1\r\n\r\n\r\n";
  agent.cookie = "a=1; b=2";
  EXPECT_EQ(net::HttpRequest(url, agent), "ok");

  net::HttpRequestOptions bare;
  bare.defaultHeaders = 0;
  bare.method = "POST";
  bare.body = "raw";
  EXPECT_EQ(net::HttpRequest(url, bare), "ok");

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(receiver.port()) + "\r\n";
  EXPECT_EQ(requests[0].method, "POST");
  // The path gains a trailing slash, as UrlPath does.
  EXPECT_EQ(requests[0].path, "/report/");
  // Default headers on a POST: Referer is the full request URL, the form Content-Type is added,
  // and Content-Length 6 is the length of "data=x".
  EXPECT_EQ(requests[0].headers, host + "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
                                        "Accept: */*\r\nReferer: " + url +
                                        "\r\nAccept-Language: zh-cn\r\n"
                                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6");
  EXPECT_EQ(requests[0].body, "data=x");
  EXPECT_EQ(requests[1].method, "GET");
  // A GET gets no Content-Type or Content-Length, and the Cookie line comes last.
  EXPECT_EQ(requests[1].headers, host + "User-Agent: Tester/1\r\nAccept: */*\r\nReferer: " + url +
                                        "\r\nAccept-Language: zh-cn\r\nCookie: a=1; b=2");
  // With defaultHeaders 0, only Host, the User-Agent and Content-Length 3 (for "raw") remain.
  EXPECT_EQ(requests[2].headers, host + "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
                                        "Content-Length: 3");
}

// Every case must fail before a single request byte reaches the server:
// an empty body comes back and the receiver records nothing.
TEST_F(HttpRequestTest, RefusedPeersAndInputsSendNothing) {
  // Each case changes one thing: the certificate the receiver presents, the pinned certificate, or
  // header, cookie or URL text that carries a bare CR or CRLF.
  struct Case {
    const char* name;
    const CertificatePair* tls;
    std::string urlSuffix;
    std::string pinned;
    std::string headers;
    std::string cookie;
  };
  // Pins are given as a certificate's DER bytes; the wrong pin uses the untrusted certificate's
  // bytes.
  const std::string rightPin = certs_->server().der;
  const std::string wrongPin = certs_->untrusted().der;
  const Case cases[] = {
      {"untrusted certificate", &certs_->untrusted(), "/r", {}, {}, {}},
      {"wrong host name", &certs_->wrongHost(), "/r", {}, {}, {}},
      {"pin mismatch", &certs_->server(), "/r", wrongPin, {}, {}},
      {"header injection", &certs_->server(), "/r", {}, "X-A: 1\rX-B: 2", {}},
      {"cookie injection", &certs_->server(), "/r", {}, {}, "a=1\r\nX-Evil: 1"},
      {"url injection", &certs_->server(), "/r\r\nX-Evil: 1", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsReceiver receiver(*c.tls);
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    net::HttpRequestOptions options;
    options.method = "POST";
    options.body = "secret";
    options.pinnedCertificate = c.pinned;
    options.headers = c.headers;
    options.cookie = c.cookie;
    options.timeoutMs = 5000;
    // The POST body "secret" would show up in the receiver's records if anything were sent; an
    // empty list proves the request stopped before any byte was written.
    EXPECT_EQ(net::HttpRequest(receiver.url(c.urlSuffix), options), "");
    EXPECT_TRUE(receiver.requests().empty());
  }

  // The matching pin passes.
  HttpsReceiver receiver(certs_->server());
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  net::HttpRequestOptions pinned;
  pinned.pinnedCertificate = rightPin;
  EXPECT_EQ(net::HttpRequest(receiver.url("/r"), pinned), "ok");
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// The TLS 1.1 server is used twice: curl first proves it answers, so the empty result from
// HttpRequest comes from the client's refusal and not from a broken server.
TEST_F(HttpRequestTest, WeakTlsAndDowngradingRedirectsGiveEmptyBodies) {
  auto tls11 = startNginx(certs_->server(), true);
  ASSERT_TRUE(tls11->ok());
  auto plain = startNginx(certs_->server());
  ASSERT_TRUE(plain->ok());
  // Proof that the TLS 1.1 server does answer TLS 1.1 clients.
  const auto probe = test_support::runCommand({"curl", "-sS", "--cacert", certs_->caFile(), "--tlsv1.1",
                                               "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0",
                                               tls11->httpsUrl("/hello.txt")});
  EXPECT_EQ(probe.output, "hello body");
  EXPECT_EQ(net::HttpRequest(tls11->httpsUrl("/hello.txt")), "");

  // /down redirects from https to plain http, /up from http to https, and /loop to itself. Only
  // the upgrade may be followed; the downgrade and the loop both end with an empty body.
  const std::string extra = "location = /down/ { return 302 " + plain->httpUrl("/hello.txt") + "; }\n" +
                            "location = /up/ { return 302 " + plain->httpsUrl("/hello.txt") + "; }\n" +
                            "location = /loop/ { return 302 /loop/; }\n";
  auto redirects = startNginx(certs_->server(), false, extra);
  ASSERT_TRUE(redirects->ok());
  EXPECT_EQ(net::HttpRequest(redirects->httpsUrl("/down")), "");
  EXPECT_EQ(net::HttpRequest(redirects->httpUrl("/up")), "hello body");
  EXPECT_EQ(net::HttpRequest(redirects->httpUrl("/loop")), "");
}

}  // namespace
