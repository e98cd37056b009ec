// Downloads the page starts: each is a DownloadTask that lives in the
// download registry until the page lets it go. A worker thread
// (ThreadDownload) opens a ranged GET with ZunDownLoad, records the
// server's entity tag and hands the body to the connection's pump, which
// appends it to the file. Every event (progress, completion, failure) goes
// through DownLoadExCallBackFun, which retries a stalled transfer on its own
// and otherwise asks the page (through the task's report sink) what to do.
//
// Ownership: the registry holds every live task (shared ownership); worker
// threads and pumps know a task by its id only and look it up for each
// event, so an event for a task the page already let go is ignored.
//
// Threads: startDownload() on any thread (the UI thread in the program).
// ThreadDownload runs on a thread of its own per attempt, the pump on the
// connection's thread; both call DownLoadExCallBackFun, which calls the
// task's report sink on that thread and waits for its answer. At most one
// worker or pump serves a task at a time: a new worker starts only from the
// final event of the previous one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "base/log_sink.h"

namespace net {

struct DownloadTask;

// Hands a report document to the page of the task's window and returns the
// page's answer (0 when there is no page or no answer). Called on worker
// and pump threads; must be safe to call from several at once.
using DownloadReportSink = std::function<int(const DownloadTask& task, const Json::Value& document)>;

// Event codes of a report.
inline constexpr int kDownloadStalled = 0;       // body ended early, no automatic retry left
inline constexpr int kDownloadComplete = 1;      // the file holds the whole resource
inline constexpr int kDownloadProgress = 2;      // one more block written
inline constexpr int kDownloadStartFailed = 3;   // any other failure to start
inline constexpr int kDownloadUnreachable = 4;   // three attempts to connect failed
inline constexpr int kDownloadFileFailed = 5;    // the target file cannot be opened for writing

inline constexpr int kDownloadRetryBudget = 3;

struct DownloadTask {
  std::uint64_t id = 0;           // the registry's key
  std::uintptr_t window = 0;      // handle of the page window that started it
  std::int32_t window_id = 0;
  std::uint32_t param = 0;        // the page's number, returned in every report
  std::string url;                // trimmed of spaces and tabs
  std::string file_path;          // relative: against the current directory
  DownloadReportSink sink;

  // Mutable state, guarded by mutex.
  mutable std::mutex mutex;
  int retries_left = kDownloadRetryBudget;
  int restart_budget = kDownloadRetryBudget;
  std::int64_t start_offset = 0;  // -1: the file's current length
  std::uint64_t bytes_at_last_retry = 0;
  std::uint64_t now_bytes = 0;
  std::uint64_t all_bytes = 0;
  std::string etag;               // without quotes; empty when unknown
};

// What a new download starts from.
struct DownloadRequest {
  std::string url;
  std::string file_path;
  std::uint32_t param = 0;
  std::int64_t start_offset = 0;
  std::string etag;
  std::uintptr_t window = 0;
  std::int32_t window_id = 0;
  DownloadReportSink sink;
};

// Registers a task for the request and starts its first ThreadDownload.
// True when the thread started; otherwise the task is gone again. The url
// is trimmed of leading and trailing spaces and tabs; an entity tag holding
// a double quote or a control character counts as empty.
[[nodiscard]] bool startDownload(DownloadRequest request);

// The worker of one attempt (see the class comment); runs on its own thread.
void ThreadDownload(std::uint64_t task_id);

// The progress callback of every download connection; `context` carries
// the task id. Returns what the pump needs for code 2 (0 stops it).
int DownLoadExCallBackFun(int code, std::uint64_t now_bytes, std::uint64_t all_bytes, void* context);

// Number of tasks the page has not let go yet.
[[nodiscard]] std::size_t liveDownloadCount();

// The sink for the log lines of downloads; empty: silent.
void setDownloadLog(base::LogSink sink);

// The connection time-out of download attempts in milliseconds: the
// setting VELOXA_DOWNLOAD_TIMEOUT_MS when it holds a positive number, else
// 10000. Read on each attempt.
[[nodiscard]] int downloadTimeoutMs();

}  // namespace net
