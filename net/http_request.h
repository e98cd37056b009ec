// One-shot HTTP requests over libcurl, and the helpers for the URL, header
// and cookie texts they use.
//
// HttpRequest() sends one request and returns the whole response body, the
// raw response headers and the cookies the server set. It never throws for
// network errors: any failure (bad URL, no connection, TLS check, pinned
// certificate mismatch, stalled transfer, refused redirect, oversized answer)
// gives an empty body with whatever metadata was gathered.
//
// What goes out: the request line built from UrlHost/UrlPort/UrlPath over
// HTTP/1.1, Host, User-Agent, Content-Length for a body, and exactly the
// header lines of the options (plus the default lines, see
// HttpRequestOptions::defaultHeaders); libcurl's own Accept, Expect and
// Content-Type lines are suppressed.
//
// Safety rules that no option changes:
// - https verifies the certificate chain (system CAs, plus the PEM file named
//   by the environment variable VELOXA_CA_FILE when set) and the host name,
//   and accepts TLS 1.2 or later only. A pinned certificate is compared
//   (whole leaf certificate, DER) before any request byte is sent, on top of
//   those checks.
// - Only http and https; redirects are followed at most 10 times, never from
//   https to http.
// - An empty proxy means no proxy at all (proxy environment variables are
//   ignored).
// - URL, proxy, cookie and header texts holding CR or LF inside a line are
//   refused (no header injection); so is a port outside 1..65535.
// - Time-out: a connect limit plus a stall limit (no byte moved for that
//   long); never a limit on the whole transfer. -1 gives 60 s to connect
//   and 30 s of stall.
// - The body is limited to kMaxBodyBytes and the raw headers to
//   kMaxHeaderBytes; more ends the request as a failure.
//
// Threads: every function here may be called from any thread; HttpRequest
// runs on the caller's thread and blocks until done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

inline constexpr std::size_t kMaxBodyBytes = 64u << 20;
inline constexpr std::size_t kMaxHeaderBytes = 256u << 10;

struct HttpRequestOptions {
  std::string method = "GET";     // "POST" adds the form content type (default headers)
  std::string body;               // sent for every method except GET (and HEAD)
  std::string cookie;             // "a=1; b=2", with or without a leading "Cookie:"
  std::string headers;            // extra request header lines, CR LF separated
  std::string proxy;              // "host:port"; empty: none
  std::string pinnedCertificate;  // DER of the only leaf certificate accepted; empty: any valid one
  int noRedirect = 0;             // non-zero: redirects are not followed
  int mergeCookies = 1;           // merge the explicit cookie list with the server's
  int automaticCookies = 1;       // zero: no cookie engine (cookies across redirects)
  int defaultHeaders = 1;         // exactly 1: add Accept, Referer, Accept-Language (+ Content-Type for POST)
  int timeoutMs = -1;             // connect and stall limit in ms; -1: 60 s / 30 s
};

struct HttpResponseMeta {
  std::string rawHeaders;  // status line and header lines of the final response, CR LF separated
  std::string cookies;     // "name=value; name=value"
};

// The response body ("" on any failure). meta is filled as far as the
// request got.
[[nodiscard]] std::string HttpRequest(const std::string& url, const HttpRequestOptions& options,
                                      HttpResponseMeta& meta);
[[nodiscard]] std::string HttpRequest(const std::string& url, const HttpRequestOptions& options = {});

// --- URL helpers. A URL is first normalised: "/" is appended unless it ends
// with one, and "http://" is put in front unless it starts with "http://"
// or "https://" (letters of the scheme in any case).

// The host (with ":port" when keepPort and the URL has one). An IPv6
// literal keeps its brackets.
[[nodiscard]] std::string UrlHost(const std::string& url, bool keepPort = false);
// The port after the host, else 443 for https and 80 otherwise; 0 when the
// port text is not a number in 1..65535.
[[nodiscard]] int UrlPort(const std::string& url);
// Everything from the first "/" after the host ("/" at least).
[[nodiscard]] std::string UrlPath(const std::string& url);

// --- Header helpers over CR LF separated header text. Names match case-
// sensitively at the start of a line.

// A line starts with name + ":".
[[nodiscard]] bool HasHeader(std::string_view headers, std::string_view name);
// The trimmed value of the first line "name: value" with a non-empty rest;
// "" when there is none.
[[nodiscard]] std::string HeaderValue(std::string_view headers, std::string_view name);

// The entity tag of raw response headers: the text after `ETag: "` up to
// the next double quote; empty when absent, unterminated, or holding a
// control character (a tag goes back to the server in a header line).
[[nodiscard]] std::string entityTagOf(std::string_view rawHeaders);
// Whether an entity tag may go into a request header as is: no double
// quote, no control character.
[[nodiscard]] bool isSafeEntityTag(std::string_view etag);

// --- Cookies.

// "name=value" items set by the Set-Cookie lines of raw response headers,
// joined by "; " (attributes dropped, empty items skipped).
[[nodiscard]] std::string ResponseCookies(std::string_view rawHeaders);
// Server items first, then explicit items whose name the server did not
// set; items whose value is "deleted" are dropped, repeats keep the first.
[[nodiscard]] std::string MergeCookies(std::string_view explicitList, std::string_view serverList);

}  // namespace net
