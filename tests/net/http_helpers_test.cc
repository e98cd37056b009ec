// The URL, header and cookie helpers of the HTTP client.
#include <gtest/gtest.h>

#include "net/http_request.h"

namespace {

struct UrlCase {
  const char* url;
  const char* host;
  const char* hostWithPort;
  int port;
  const char* path;
};

TEST(UrlHelpers, HostPortAndPathOfTable) {
  const UrlCase cases[] = {
      // Without a scheme: http, and the path gains a trailing slash.
      {"example.com:8080/x", "example.com", "example.com:8080", 8080, "/x/"},
      {"http://example.com", "example.com", "example.com", 80, "/"},
      {"https://example.com/api/report", "example.com", "example.com", 443, "/api/report/"},
      {"HTTPS://Example.com/a/", "Example.com", "Example.com", 443, "/a/"},
      {"https://127.0.0.1:8443/q?x=1", "127.0.0.1", "127.0.0.1:8443", 8443, "/q?x=1/"},
      {"http://[::1]:81/p", "[::1]", "[::1]:81", 81, "/p/"},
      {"http://[::1]/p", "[::1]", "[::1]", 80, "/p/"},
      // Ports that are no port at all.
      {"http://example.com:65536/", "example.com", "example.com:65536", 0, "/"},
      {"http://example.com:0/", "example.com", "example.com:0", 0, "/"},
      {"http://example.com:8a/", "example.com", "example.com:8a", 0, "/"},
      {"http://example.com:/", "example.com", "example.com:", 0, "/"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::UrlHost(c.url), c.host);
    EXPECT_EQ(net::UrlHost(c.url, true), c.hostWithPort);
    EXPECT_EQ(net::UrlPort(c.url), c.port);
    EXPECT_EQ(net::UrlPath(c.url), c.path);
  }
}

TEST(HeaderHelpers, NamesMatchAtLineStartsOnly) {
  const std::string text = "X-Accept: no\r\nUser-Agent:  Agent 1 \r\nEmpty:\r\nEmpty: later\r\naccept: lower";
  EXPECT_TRUE(net::HasHeader(text, "User-Agent"));
  EXPECT_TRUE(net::HasHeader(text, "X-Accept"));
  EXPECT_FALSE(net::HasHeader(text, "Accept"));  // only inside another name, or in another case
  EXPECT_EQ(net::HeaderValue(text, "User-Agent"), "Agent 1");
  // A line without a value does not count; the next one does.
  EXPECT_EQ(net::HeaderValue(text, "Empty"), "later");
  EXPECT_EQ(net::HeaderValue(text, "Missing"), "");
  EXPECT_EQ(net::HeaderValue("", "User-Agent"), "");
  // A lone CR ends the value: nothing after it can pass as part of it.
  EXPECT_EQ(net::HeaderValue("User-Agent: a\rX-Evil: 1\r\n", "User-Agent"), "a");
  EXPECT_EQ(net::HeaderValue("User-Agent:\rX\r\nUser-Agent: b", "User-Agent"), "b");
}

TEST(CookieHelpers, ServerCookiesFromRawHeaders) {
  const std::string raw =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie: b=2\r\nSet-Cookie:\r\nSet-Cookie garbage\r\n"
      "SET-COOKIE: c=3\r\nSet-Cookie:  d=4 ;HttpOnly\r\n\r\n";
  EXPECT_EQ(net::ResponseCookies(raw), "a=1; d=4; b=2");
  EXPECT_EQ(net::ResponseCookies("HTTP/1.1 200 OK\r\n\r\n"), "");
}

TEST(CookieHelpers, MergeTable) {
  struct Case {
    const char* explicitList;
    const char* server;
    const char* merged;
  };
  const Case cases[] = {
      // A server cookie whose value is "deleted" removes the explicit one.
      {"a=1; b=2", "b=deleted", "a=1"},
      // Server cookies replace explicit ones of the same name and come first.
      {"Cookie: a=1; b=2", "b=3", "b=3; a=1"},
      {"a=1", "", "a=1"},
      {"", "x=9", "x=9"},
      // Repeats keep the first; empty items vanish.
      {"a=1;; a=1", "c=3; c=3", "c=3; a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.explicitList) + " | " + c.server);
    EXPECT_EQ(net::MergeCookies(c.explicitList, c.server), c.merged);
  }
}

TEST(EntityTag, TakesTheQuotedTextAfterTheHeaderName) {
  struct Case {
    const char* raw;
    const char* tag;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nETag: \"65a1-3e8\"\r\nContent-Length: 1000\r\n\r\n", "65a1-3e8"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nETag: W/\"weak\"\r\n\r\n", ""},       // only the strong form is kept
      {"HTTP/1.1 200 OK\r\nETag: \"unterminated\r\n\r\n", ""},    // a line end inside
      {"HTTP/1.1 200 OK\r\nETag: \"a\tb\"\r\n\r\n", ""},           // a control character
      {"HTTP/1.1 200 OK\r\nETag: \"\"\r\n\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(net::entityTagOf(c.raw), c.tag) << c.raw;
  EXPECT_TRUE(net::isSafeEntityTag("65a1-3e8"));
  EXPECT_FALSE(net::isSafeEntityTag("a\"\r\nX-Injected: 1"));
}

}  // namespace
