/*
 * Keeps every live download in a process-wide registry keyed by id, and drives each one through
 * worker threads and one shared event callback. startDownload registers the task before it starts
 * ThreadDownload. The worker opens the connection with the id packed into the callback context,
 * and every later event looks the task up again by that id. DownLoadExCallBackFun updates the
 * task's byte counts under its mutex, restarts stalled transfers and asks the page's sink what to
 * do. It removes the task from the registry once the transfer is over.
 */
#include "net/downloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "net/http_request.h"
#include "net/zun_download.h"

namespace net {
namespace {

// Live tasks by id. next_id starts at 1 and only grows, so a late event for a released id finds
// nothing rather than a newer task.
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<DownloadTask>> tasks;
  std::uint64_t next_id = 1;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every detached worker
  return *r;
}

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

base::LogSink& logSink() {
  static base::LogSink* sink = new base::LogSink();
  return *sink;
}

// Copies the sink under the lock and calls it outside the lock, so a slow sink does not hold up
// setDownloadLog or logging on other threads.
void log(const std::string& line) {
  base::LogSink sink;
  {
    std::lock_guard lock(logMutex());
    sink = logSink();
  }
  if (sink) sink(base::LogLevel::kInfo, line);
}

std::shared_ptr<DownloadTask> find(std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.tasks.find(id);
  return it == r.tasks.end() ? nullptr : it->second;
}

// The last registry reference is moved into gone, which is declared before the lock and so is
// destroyed after the registry mutex is released. An unknown id is ignored, so releasing twice
// does no harm.
void release(std::uint64_t id) {
  std::shared_ptr<DownloadTask> gone;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.tasks.find(id);
  if (it == r.tasks.end()) return;
  gone = std::move(it->second);
  r.tasks.erase(it);
}

// Packs the id into the connection's void* context. DownLoadExCallBackFun casts it back, so no
// pointer to the task itself crosses threads.
void* contextOf(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

// Starts a worker for the task: 0, or the error when no thread can be
// created.
int startWorker(std::uint64_t id) {
  try {
    std::thread(ThreadDownload, id).detach();
    return 0;
  } catch (const std::system_error& e) {
    // A system_error with a zero code is still reported as a failure, as EAGAIN, because callers
    // read 0 as success.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

// Strips spaces and tabs only: " a b\t" gives "a b", and text made only of blanks gives "".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::uint64_t fileLength(const std::string& path) {
  struct stat st {};
  // A missing path, or anything that is not a regular file, counts as length 0, so resuming from
  // the file's end then starts at byte 0.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Builds the document the sink receives. The byte counts are 64-bit unsigned, so sizes above 4 GiB
// survive.
Json::Value reportDocument(int code, std::uint64_t now_bytes, std::uint64_t all_bytes, const DownloadTask& task,
                           const std::string& etag) {
  Json::Value doc(Json::objectValue);
  doc["Type"] = "DownLoadEx";
  doc["Code"] = code;
  doc["NowBytes"] = Json::UInt64(now_bytes);
  doc["AllBytes"] = Json::UInt64(all_bytes);
  doc["ETag"] = etag;
  doc["Param"] = Json::UInt(task.param);
  return doc;
}

// Bound on how often an event is reported again while the page keeps asking
// for a restart that cannot start (no thread can be created).
constexpr int kRestartReportLimit = 3;

}  // namespace

// Only a whole decimal text in 1..3600000 is taken: "5000" gives 5000, while "5s", "0" and
// "4000000" all give 10000.
int downloadTimeoutMs() {
  if (const char* text = std::getenv("VELOXA_DOWNLOAD_TIMEOUT_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 3'600'000) return static_cast<int>(value);
  }
  return 10000;
}

void setDownloadLog(base::LogSink sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

std::size_t liveDownloadCount() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tasks.size();
}

// The task is in the registry before its thread starts, so ThreadDownload's lookup can find it. If
// the thread cannot start, release undoes the registration and the caller sees false.
bool startDownload(DownloadRequest request) {
  auto task = std::make_shared<DownloadTask>();
  task->window = request.window;
  task->window_id = request.window_id;
  task->param = request.param;
  task->url = trimmed(request.url);
  task->file_path = std::move(request.file_path);
  task->sink = std::move(request.sink);
  task->start_offset = request.start_offset;
  // An unsafe tag is dropped rather than kept, because it would be copied into an If-Range header
  // line.
  task->etag = isSafeEntityTag(request.etag) ? std::move(request.etag) : std::string();
  std::uint64_t id = 0;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    id = r.next_id++;
    task->id = id;
    r.tasks.emplace(id, task);
  }
  if (startWorker(id) == 0) return true;
  release(id);
  return false;
}

void ThreadDownload(std::uint64_t task_id) {
  const std::shared_ptr<DownloadTask> task = find(task_id);
  // A task the page has already released ends the worker without any report.
  if (!task) return;

  ZunDownLoad connection;
  connection.callback = &DownLoadExCallBackFun;
  connection.context = contextOf(task_id);
  connection.timeoutMs = downloadTimeoutMs();
  connection.useWinHttp = 1;
  connection.defaultHeaders = 1;

  std::int64_t start = 0;
  std::string etag;
  {
    std::lock_guard lock(task->mutex);
    start = task->start_offset;
    etag = task->etag;
  }
  log("[ThreadDownload]:" + task->url + "," + task->file_path + ",Context:" + std::to_string(task->param) +
      ",StartPos:" + std::to_string(start));
  // A start offset of -1 resumes from the file's current length. Any other negative value is
  // clamped to 0.
  const std::uint64_t from = start == -1 ? fileLength(task->file_path) : static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
  {
    std::lock_guard lock(task->mutex);
    // Byte counts are seeded only while now_bytes is 0. On a restart the callback has already set
    // now_bytes and start_offset to the same value.
    if (task->now_bytes == 0) {
      task->now_bytes = from;
      task->bytes_at_last_retry = from;
    }
  }
  connection.startOffset = from;

  int outcome = ZunDownLoad::kOpenFailed;
  // Up to three connection attempts, 500 ms apart. The first one that opens goes on to the
  // transfer and ends the loop, whatever DownloadTo returns.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // With a known tag, If-Range makes the server send only the rest of the resource, and only
    // when that resource is unchanged.
    connection.headers = etag.empty() ? std::string() : "If-Range: \"" + etag + "\"\r\n";
    const int opened = connection.Open(task->url);
    if (opened == ZunDownLoad::kOpenFailed) {
      log("[ThreadDownload]:Can't connect to server");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    std::string raw;
    (void)connection.RawHeaders(raw);
    // The response's tag replaces the stored one even when it is empty, so the next restart asks
    // about what this server sent.
    etag = entityTagOf(raw);
    {
      std::lock_guard lock(task->mutex);
      task->etag = etag;
    }
    outcome = connection.DownloadTo(task->file_path);
    break;
  }

  // Any outcome not listed below is reported as a start failure.
  int code = kDownloadStartFailed;
  switch (outcome) {
    case ZunDownLoad::kOk:
      return;  // the pump reports from now on
    // The outcome is still kOpenFailed only when all three attempts failed to open.
    case ZunDownLoad::kOpenFailed:
      code = kDownloadUnreachable;
      break;
    case ZunDownLoad::kCannotOpenFile:
      code = kDownloadFileFailed;
      break;
    default:
      break;
  }
  std::uint64_t now_bytes = 0;
  std::uint64_t all_bytes = 0;
  {
    std::lock_guard lock(task->mutex);
    now_bytes = task->now_bytes;
    all_bytes = task->all_bytes;
  }
  connection.Close();
  (void)DownLoadExCallBackFun(code, now_bytes, all_bytes, contextOf(task_id));
}

// The loop runs at most kRestartReportLimit + 1 = 4 times. Each pass looks the task up again, so
// an event for a released task returns 0 without a report.
int DownLoadExCallBackFun(int code, std::uint64_t now_bytes, std::uint64_t all_bytes, void* context) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
  for (int repeat = 0; repeat <= kRestartReportLimit; ++repeat) {
    const std::shared_ptr<DownloadTask> task = find(id);
    if (!task) return 0;

    std::string etag;
    bool retry = false;
    int retries_left = 0;
    {
      std::lock_guard lock(task->mutex);
      task->now_bytes = now_bytes;
      task->all_bytes = all_bytes;
      etag = task->etag;
      // A stall is retried without asking the page while the automatic budget lasts. Example: with
      // budget 3 and the last retry at 0, a stall at 1000 keeps 3 and records 1000; a second stall
      // at 1000 leaves 2.
      if (code == kDownloadStalled && task->retries_left > 0) {
        // Only a retry that made no progress uses up the budget.
        if (now_bytes == task->bytes_at_last_retry) --task->retries_left;
        task->bytes_at_last_retry = now_bytes;
        task->start_offset = static_cast<std::int64_t>(now_bytes);
        retries_left = task->retries_left;
        retry = true;
      }
    }
    if (retry) {
      log("[DownLoadExCallBackFun]:DownLoad Fild NowBytes:" + std::to_string(now_bytes) +
          " ReCount:" + std::to_string(retries_left));
      // A started worker sends its own events, so this call ends quietly. If no thread starts, the
      // stall is reported to the page instead.
      if (const int error = startWorker(id); error == 0) {
        return 0;
      } else {
        log("[DownLoadExCallBackFun]:CreateThread Error :" + std::to_string(error));
      }
    }

    // A task without a sink reads as answer 0, which releases it.
    const int answer = task->sink ? task->sink(*task, reportDocument(code, now_bytes, all_bytes, *task, etag)) : 0;
    if (answer == 0) {
      release(id);
      return 0;
    }
    // Answers other than 0 and 2 go back to the pump. The task stays registered only for a
    // progress event.
    if (answer != 2) {
      if (code != kDownloadProgress) release(id);
      return answer;
    }
    // Answer 2 means go on. A completed download is released, a progress event keeps the pump
    // running, and any failure event becomes a restart from now_bytes with a fresh automatic
    // budget.
    if (code == kDownloadComplete) {
      release(id);
      return 2;
    }
    if (code == kDownloadProgress) return 2;
    {
      std::lock_guard lock(task->mutex);
      task->retries_left = task->restart_budget;
      task->start_offset = static_cast<std::int64_t>(now_bytes);
    }
    log("[DownLoadExCallBackFun]:ReDownLoad NowBytes:" + std::to_string(now_bytes));
    // If this thread start fails, the loop reports the same event to the page again.
    if (const int error = startWorker(id); error == 0) {
      return 0;
    } else {
      log("[DownLoadExCallBackFun]:ReCreateThread Error :" + std::to_string(error));
    }
    // The page is asked again about the same event, a bounded number of times.
  }
  // After four failed restarts the task is dropped, so it cannot stay in the registry with no
  // worker serving it.
  log("[DownLoadExCallBackFun]:giving up the download after " + std::to_string(kRestartReportLimit + 1) +
      " failed restarts");
  release(id);
  return 2;
}

}  // namespace net
