// One HTTP transfer over libcurl's multi interface, driven on the caller's
// thread: open() sends the request and returns once the final response's
// headers are in; read() then hands out the body as it arrives. Shared by
// HttpRequest and ZunDownLoad, which build the request plan (URL, header
// lines, agent) from their own rules.
//
// Enforced here for every transfer: http/https only; TLS 1.2 or later with
// certificate and host-name checks (system CAs plus VELOXA_CA_FILE when
// set); the pinned leaf certificate compared before any request byte is
// sent; redirects (when followed) at most kMaxRedirects, http/https only,
// never from https to http; raw headers up to kMaxHeaderBytes; an empty
// proxy means none; a connect limit plus a stall limit, no overall limit.
//
// Threads: one thread at a time may call the members (the owner may hand
// the object to another thread between calls). Not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_library.h"

namespace net::detail {

inline constexpr int kMaxRedirects = 10;

struct RequestPlan {
  std::string url;                       // absolute http(s) URL, no CR/LF
  std::string method = "GET";            // GET and HEAD send no body
  std::string body;
  std::vector<std::string> headerLines;  // "Name: value" each, no CR/LF
  std::string userAgent;
  std::string proxy;                     // "host:port"; empty: none
  std::string pinnedCertificate;         // leaf DER; empty: no pin
  bool followRedirects = true;
  bool cookieEngine = true;
  int timeoutMs = -1;                    // connect and stall limit; <= 0: 60 s connect, 30 s stall
  std::size_t maxBodyBytes = 0;          // 0: no limit
};

class CurlConnection {
 public:
  CurlConnection() = default;
  ~CurlConnection();
  CurlConnection(const CurlConnection&) = delete;
  CurlConnection& operator=(const CurlConnection&) = delete;

  // Sends the request; true once the final response's headers are in.
  // Call once per object.
  [[nodiscard]] bool open(RequestPlan plan);
  [[nodiscard]] long status() const { return status_; }
  // Status line and header lines of the final response, CR LF separated,
  // ending with the empty line.
  [[nodiscard]] const std::string& rawHeaders() const { return rawHeaders_; }
  // Copies up to max body bytes into out, waiting for at least one; 0 when
  // the body has ended (complete, cut, stalled or failed).
  [[nodiscard]] std::size_t read(char* out, std::size_t max);
  // After read() gave 0: whether the body ended as the server framed it.
  [[nodiscard]] bool completed() const { return done_ && result_ == CURLE_OK && !failed_; }
  // The body went past the plan's maxBodyBytes (the transfer was ended).
  [[nodiscard]] bool tooLarge() const {
    return (plan_.maxBodyBytes != 0 && bodyBytes_ > plan_.maxBodyBytes) || result_ == CURLE_FILESIZE_EXCEEDED;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static int onPrerequest(void* self, char* ip, char* localIp, int port, int localPort);
  static int onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);

  bool configure();
  bool followRedirect();
  // Runs the transfer once and waits up to waitMs for more to do; false
  // when it has ended (done_ or failed_).
  bool drive(int waitMs);
  bool stalled() const;
  bool pinMatches();
  // The absolute URL of the Location line of rawHeaders_, "" when none.
  std::string locationTarget() const;

  const platform::CurlLibrary* curl_ = nullptr;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  RequestPlan plan_;
  std::chrono::milliseconds stallLimit_{30000};

  std::string rawHeaders_;
  long status_ = 0;
  bool headersDone_ = false;
  bool redirectPending_ = false;
  std::string redirectTarget_;
  int redirects_ = 0;
  bool connected_ = false;
  Clock::time_point lastActivity_{};
  curl_off_t lastUploaded_ = 0;

  std::string pending_;           // body bytes not yet read
  std::size_t pendingOffset_ = 0;
  std::uint64_t bodyBytes_ = 0;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool failed_ = false;
};

// --- Request header text (CR LF separated lines), as both clients build it.

// text without its trailing CR LF pairs.
[[nodiscard]] std::string stripTrailingLineEnds(std::string text);
// Adds line on a new line of text (the whole text when it is empty).
void addHeaderLine(std::string& text, std::string_view line);
// Adds the explicit cookie list as a line, with "Cookie: " in front unless
// it already holds "Cookie:".
void addCookieLine(std::string& text, const std::string& cookie);
// The non-blank lines of text (CR LF or LF separated) into lines; false
// when a line holds a CR or NUL of its own.
[[nodiscard]] bool toHeaderLines(std::string_view text, std::vector<std::string>& lines);
// Lines of CR LF (or LF) separated text, each without its line end.
[[nodiscard]] std::vector<std::string_view> splitLines(std::string_view text);

// True when text holds a CR, LF or NUL (it cannot go into a request line
// or a header line).
[[nodiscard]] bool hasLineBreak(std::string_view text);

}  // namespace net::detail
