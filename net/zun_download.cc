#include "net/zun_download.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/curl_connection.h"
#include "net/http_request.h"

namespace net {

struct ZunDownLoad::OpenConnect {
  detail::CurlConnection connection;
};

namespace {

constexpr const char* kDownloadAgent =
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

// The trimmed value of the first header line called name (any case).
std::optional<std::string_view> responseHeader(std::string_view raw, std::string_view name) {
  for (std::string_view line : detail::splitLines(raw)) {
    if (line.size() > name.size() && line[name.size()] == ':' && startsWithIgnoreCase(line, name)) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseCount(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Content-Range "bytes S-E/T" -> S; "bytes */T" -> nullopt start, total T.
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> total;
};

ContentRange parseContentRange(std::string_view raw) {
  ContentRange range;
  const std::optional<std::string_view> value = responseHeader(raw, "Content-Range");
  if (!value || !startsWithIgnoreCase(*value, "bytes ")) return range;
  std::string_view rest = value->substr(6);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return range;
  range.total = parseCount(rest.substr(slash + 1));
  const std::string_view span = rest.substr(0, slash);
  const std::size_t dash = span.find('-');
  if (dash != std::string_view::npos) range.start = parseCount(span.substr(0, dash));
  return range;
}

struct PumpJob {
  std::shared_ptr<ZunDownLoad::OpenConnect> connection;
  std::FILE* file = nullptr;
  std::string path;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  bool alreadyWhole = false;
  ZunDownLoad::ProgressCallback callback = nullptr;
  void* context = nullptr;
};

void pump(PumpJob job) {
  if (!job.alreadyWhole) {
    std::vector<char> block(ZunDownLoad::kBlockSize);
    while (const std::size_t n = job.connection->connection.read(block.data(), block.size())) {
      if (std::fwrite(block.data(), 1, n, job.file) != n) {
        // Keep the file holding whole blocks only, as counted.
        std::error_code ignored;
        std::filesystem::resize_file(job.path, job.position, ignored);
        break;
      }
      job.position += n;
      if (job.callback != nullptr &&
          job.callback(ZunDownLoad::kProgressBlock, job.position, job.total, job.context) == 0) {
        break;
      }
    }
  }
  std::fclose(job.file);
  job.connection.reset();
  if (job.callback != nullptr) {
    const int code = job.position >= job.total ? ZunDownLoad::kProgressComplete : ZunDownLoad::kProgressStalled;
    job.callback(code, job.position, job.total, job.context);
  }
}

}  // namespace

ZunDownLoad::ZunDownLoad() = default;

ZunDownLoad::~ZunDownLoad() { Close(); }

int ZunDownLoad::Open(const std::string& url) {
  if (url.empty()) return kEmptyUrl;
  Close();
  std::string target = url;
  if (!startsWithIgnoreCase(target, "http://") && !startsWithIgnoreCase(target, "https://")) {
    target.insert(0, "http://");
  }
  if (detail::hasLineBreak(target) || detail::hasLineBreak(cookie) || detail::hasLineBreak(proxy)) {
    return kOpenFailed;
  }

  detail::RequestPlan plan;
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  plan.userAgent = "Agent" + std::to_string(static_cast<std::uint32_t>(ticks));

  std::string text = detail::stripTrailingLineEnds(headers);
  if (defaultHeaders != 0) {
    if (!HasHeader(text, "Accept")) detail::addHeaderLine(text, "Accept: */*");
    if (!HasHeader(text, "Accept-Language")) detail::addHeaderLine(text, "Accept-Language: zh-cn");
    if (!HasHeader(text, "Accept-Encoding")) detail::addHeaderLine(text, "Accept-Encoding: no-gzip, deflate");
    if (!HasHeader(text, "User-Agent")) detail::addHeaderLine(text, kDownloadAgent);
    if (!HasHeader(text, "Range")) detail::addHeaderLine(text, "Range: bytes=" + std::to_string(startOffset) + "-");
  }
  if (!cookie.empty()) detail::addCookieLine(text, cookie);
  if (!detail::toHeaderLines(text, plan.headerLines)) return kOpenFailed;

  plan.url = target;
  plan.proxy = proxy;
  plan.followRedirects = noRedirect == 0;
  plan.cookieEngine = cookie.empty() && automaticCookies != 0;
  plan.timeoutMs = timeoutMs;

  auto record = std::make_shared<OpenConnect>();
  if (!record->connection.open(std::move(plan))) return kOpenFailed;
  connection_ = std::move(record);
  position_ = startOffset;
  url_ = target;
  return kOpened;
}

int ZunDownLoad::StatusCode(int& status) {
  if (!connection_) return kNotOpen;
  const long code = connection_->connection.status();
  if (code <= 0) return kNoStatus;
  status = static_cast<int>(code);
  return kOk;
}

int ZunDownLoad::TotalLength(std::uint64_t& total) {
  if (!connection_) return kNotOpen;
  if (!totalKnown_) {
    const std::string& raw = connection_->connection.rawHeaders();
    const ContentRange range = parseContentRange(raw);
    if (connection_->connection.status() == 416 && !range.start && range.total) {
      total_ = *range.total;
    } else {
      const std::optional<std::string_view> length = responseHeader(raw, "Content-Length");
      const std::optional<std::uint64_t> count = length ? parseCount(*length) : std::nullopt;
      total_ = position_ + count.value_or(0);
    }
    totalKnown_ = true;
  }
  total = total_;
  return kOk;
}

int ZunDownLoad::RawHeaders(std::string& text) {
  if (!connection_) return kNotOpen;
  if (!rawHeadersKnown_) {
    try {
      rawHeaders_ = connection_->connection.rawHeaders();
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    rawHeadersKnown_ = true;
  }
  text = rawHeaders_;
  return kOk;
}

int ZunDownLoad::DownloadTo(const std::string& path) {
  if (!connection_) return kNotOpen;
  if (connection_.use_count() > 1) return kShared;
  int status = 0;
  if (const int result = StatusCode(status); result != kOk) return result;

  const ContentRange range = parseContentRange(connection_->connection.rawHeaders());
  bool fresh = false;
  bool alreadyWhole = false;
  if (status == 200) {
    position_ = 0;
    totalKnown_ = false;  // Content-Length now counts from byte 0
    fresh = true;
  } else if (status == 206 && range.start && *range.start == startOffset) {
    fresh = startOffset == 0;
  } else if (status == 416 && !range.start && range.total && *range.total == startOffset) {
    alreadyWhole = true;
  } else {
    return kNotWritable;
  }

  if (!fresh) {
    // The body continues the file: it must hold exactly the bytes before
    // the start offset.
    std::error_code error;
    const std::uintmax_t length = std::filesystem::file_size(path, error);
    if (error || length < position_) return kNotWritable;
    if (length > position_) {
      std::filesystem::resize_file(path, position_, error);
      if (error) return kCannotOpenFile;
    }
  }
  std::FILE* file = std::fopen(path.c_str(), fresh ? "wb" : "ab");
  if (file == nullptr) return kCannotOpenFile;
  // Every block goes straight to the file, so the position always matches
  // its length.
  std::setvbuf(file, nullptr, _IONBF, 0);

  std::uint64_t total = 0;
  if (const int result = TotalLength(total); result != kOk) {
    std::fclose(file);
    return result;
  }
  PumpJob job{connection_, file, path, position_, total, alreadyWhole, callback, context};
  try {
    std::thread(pump, std::move(job)).detach();
  } catch (const std::system_error&) {
    std::fclose(file);
    return kNoThread;
  }
  return kOk;
}

void ZunDownLoad::Close() {
  connection_.reset();
  position_ = 0;
  total_ = 0;
  totalKnown_ = false;
  rawHeaders_.clear();
  rawHeadersKnown_ = false;
  url_.clear();
}

}  // namespace net
