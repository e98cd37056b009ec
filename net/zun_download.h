// ZunDownLoad: one streaming GET connection over libcurl. Open() sends the
// request (asking for the range from the start offset) and returns once the
// response headers are in; StatusCode(), TotalLength() and RawHeaders() read
// them; DownloadTo() hands the body to a pump thread of the connection's
// own, which appends it to a file in blocks of at most kBlockSize bytes and
// reports through the progress callback.
//
// Both backend values (useWinHttp 1 and 0) take the same libcurl path.
//
// The request follows the safety rules of HttpRequest (net/http_request.h):
// TLS 1.2+ with certificate and host-name checks, http/https only, at most
// 10 redirects and never https -> http, no CR/LF inside the URL, header,
// cookie or proxy texts, an empty proxy means none.
//
// Time-out: a connect limit plus a stall limit (no byte for that long),
// never a limit on the whole transfer; -1 gives 60 s to connect and 30 s
// of stall.
//
// DownloadTo() writes only a 200 body (the file restarts at byte 0) or a 206
// body whose Content-Range starts at the requested byte (appended to a file
// that holds exactly the bytes before it: a longer file is cut back to the
// start offset, a shorter or missing one is refused with kNotWritable). Any
// other status writes nothing and DownloadTo() fails with kNotWritable,
// except a 416 whose total ("bytes */N") equals the start offset: the
// resource is already whole, TotalLength() gives N and the pump reports
// completion (code 1) at once. Byte counts are 64-bit inside; the position
// always equals the file's length (a failed write is cut back and ends the
// pump).
//
// The pump calls the callback with code 2 after every block written and
// once more at the end, with code 1 when the position reached the total,
// else 0 (also after the callback answered 0).
//
// Threads: the owner calls the members from one thread at a time. The
// progress callback runs on the pump thread. The open request is shared
// between the owner and the pump (shared ownership of OpenConnect); while
// a pump holds it, a second DownloadTo() is refused (kShared). Close() and
// the destructor release the owner's share; a running pump ends on its own
// (a callback answering 0 stops it at the next block).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace net {

class ZunDownLoad {
 public:
  // Progress codes given to the callback.
  static constexpr int kProgressStalled = 0;   // final: body ended before the total
  static constexpr int kProgressComplete = 1;  // final: position >= total
  static constexpr int kProgressBlock = 2;     // one more block written

  // Results of Open().
  static constexpr int kOpened = 0;
  static constexpr int kEmptyUrl = 1;
  static constexpr int kOpenFailed = 3;
  // Results of StatusCode(), TotalLength(), RawHeaders() and DownloadTo().
  static constexpr int kOk = 0;
  static constexpr int kNoStatus = 1;      // the status cannot be read
  static constexpr int kNotOpen = 2;
  static constexpr int kCannotOpenFile = 4;
  static constexpr int kOutOfMemory = 5;
  static constexpr int kShared = 6;        // a pump already uses the connection
  static constexpr int kNoThread = 7;      // the pump thread cannot be created
  static constexpr int kNotWritable = 8;   // a status whose body is not the asked range

  static constexpr std::size_t kBlockSize = 10240;

  // (code, bytes so far, total bytes, context) -> for kProgressBlock, 0 stops
  // the pump; ignored otherwise.
  using ProgressCallback = int (*)(int code, std::uint64_t now, std::uint64_t total, void* context);

  // The record of an open request, shared by the owner and its pump.
  struct OpenConnect;

  ZunDownLoad();
  ~ZunDownLoad();
  ZunDownLoad(const ZunDownLoad&) = delete;
  ZunDownLoad& operator=(const ZunDownLoad&) = delete;

  // --- fields, set before Open() ---
  ProgressCallback callback = nullptr;
  void* context = nullptr;
  std::string headers;          // extra request header lines, CR LF separated
  std::uint64_t startOffset = 0;
  int defaultHeaders = 1;
  std::string proxy;            // "host:port"; empty: none (the environment is ignored)
  std::string cookie;           // explicit cookie list
  int timeoutMs = -1;
  int automaticCookies = 1;
  int noRedirect = 0;
  int useWinHttp = 1;

  [[nodiscard]] int Open(const std::string& url);
  // (kOk, status) or kNoStatus / kNotOpen.
  [[nodiscard]] int StatusCode(int& status);
  // (kOk, Content-Length + position, or position alone without the header)
  // or kNotOpen. Cached after the first call.
  [[nodiscard]] int TotalLength(std::uint64_t& total);
  // (kOk, headers as received, CR LF separated) or kNotOpen. Cached.
  [[nodiscard]] int RawHeaders(std::string& text);
  // Starts the pump into `path`; kOk when it runs (it reports from then on).
  [[nodiscard]] int DownloadTo(const std::string& path);
  // Releases the owner's share of the request and clears position, cached
  // length, raw headers and url.
  void Close();

  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  std::shared_ptr<OpenConnect> connection_;
  std::uint64_t position_ = 0;
  std::uint64_t total_ = 0;
  bool totalKnown_ = false;
  std::string rawHeaders_;
  bool rawHeadersKnown_ = false;
  std::string url_;
};

}  // namespace net
