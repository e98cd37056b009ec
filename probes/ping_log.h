// Ping logs: while the user is accelerated the page may watch the latency
// to an address (usually the node) and have it reported to the service.
// Each ping log is a periodic statistics ping session whose document, every
// report interval, becomes a report with the user's identity, the tunnel's
// traffic and a fresh route trace, posted on a short-lived report thread.
//
// Threads: eLogPingStart/eLogPingStop on the UI thread (the registry is
// guarded by one lock, so any thread may call them); LogPingCallBack on the
// session's consumer thread; at most one report thread per ping log runs at
// a time (a report due while one still traces or posts is dropped, logged).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <json/value.h>

#include "probes/ping_log_report.h"
#include "ui/native_functions.h"

namespace probes {

// What a report needs from the rest of the program. Each function may be
// called on a report or consumer thread. Unset functions give empty facts,
// zero traffic, an empty rule mode, the system clock and no URL (no post).
struct PingLogEnvironment {
  std::function<ReporterFacts()> facts;
  std::function<TrafficFigures()> traffic;
  std::function<std::string()> rule_mode;
  std::function<std::int64_t()> now_ms;       // Unix time in ms (synchronised when possible)
  std::function<std::string()> report_url;    // where reports are posted
  // Posts one report body; default: net::PostReport(url, body).
  std::function<void(const std::string& url, const std::string& body)> post;
};
void setPingLogEnvironment(PingLogEnvironment environment);

struct PingLogStart {
  bool success = false;
  int error = 0;  // 2 not JSON, 3 country not listed, 4 the session did not start
  std::int32_t id = 0;
};

// eLogPingStart's work for a start document.
[[nodiscard]] PingLogStart startPingLog(const std::string& document);
// eLogPingStop's work: -1 stops every ping log (true, also when none runs);
// another id that one (false when unknown). Sessions stop without waiting.
bool stopPingLog(std::int32_t id);
// Running ping logs.
[[nodiscard]] std::size_t pingLogCount();
// Report threads still tracing or posting (also of stopped logs).
[[nodiscard]] int reportThreadsRunning();

// The result callback of a ping log's session (context = its log id).
void LogPingCallBack(const Json::Value& document, std::uint32_t log_id);

// eLogPingStart [2] (text) -> {success, error, id}; eLogPingStop [2] (id) -> bool.
[[nodiscard]] std::span<const ui::NativeFunction> pingLogFunctions();

}  // namespace probes
