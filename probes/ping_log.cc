/*
 * Keeps a registry of ping logs, each a periodic ping session to one host under an id.
 * startPingLog parses the request and picks a free id under the registry lock. It then starts the
 * session with that id as the callback context and records the log only once the start succeeds.
 * Each statistics document reaches LogPingCallBack, which finds the log and starts a detached
 * thread that traces the route and posts a report built from the first list entry. stopPingLog
 * takes records out under the lock and stops their sessions outside it without waiting.
 */
#include "probes/ping_log.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json_text.h"
#include "base/text.h"
#include "net/report_payload.h"
#include "probes/ping_engine.h"
#include "probes/ping_log_text.h"
#include "probes/route_trace.h"
#include "probes/start_documents.h"

namespace probes {

namespace {

// session is shared, so a record moved out of the map can still be stopped after the lock is
// released.
struct PingLogRecord {
  std::int32_t id = 0;
  PingLogTexts texts;
  std::shared_ptr<std::unique_ptr<STRUCT_PINGDATA>> session;
  // Set while a report thread of this log traces or posts.
  std::shared_ptr<std::atomic<bool>> reporting = std::make_shared<std::atomic<bool>>(false);
};

struct Registry {
  std::mutex mutex;
  std::map<std::int32_t, PingLogRecord> logs;
  std::int32_t counter = 0;
  PingLogEnvironment environment;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every report thread
  return *r;
}

// Ids run from 1 to kLastId and then wrap to 1, so 0 never names a log and LogPingCallBack treats
// context 0 as none.
constexpr std::int32_t kLastId = 2147483646;

// Report threads started and not yet finished; reportThreadsRunning reads this count.
std::atomic<int>& runningReports() {
  static std::atomic<int> count{0};
  return count;
}

void log(const std::string& line) { pingLog(base::LogLevel::kInfo, line); }

PingLogEnvironment environmentCopy() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.environment;
}

std::int64_t nowMs(const PingLogEnvironment& env) {
  if (env.now_ms) return env.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The report thread: trace, add the route, post.
void reportThread(PingLogTexts texts, std::string time_text, Json::Value entry, std::string rule_mode,
                  TrafficFigures traffic, std::shared_ptr<std::atomic<bool>> reporting) {
  // The environment is copied again on this thread, so a change made after the callback affects
  // the URL and post here but not the time or traffic taken there.
  const PingLogEnvironment env = environmentCopy();
  TraceParameters trace;
  trace.host = texts.ip;
  trace.payload_size = 32;
  trace.timeout_ms = 1000;
  trace.most_in_flight = 10;
  trace.pre_check = true;
  trace.most_hops = 128;
  std::vector<TraceHop> hops;
  std::optional<std::vector<ReportHop>> route;
  // A trace that does not finish leaves route unset, so the report still goes out, without a
  // route.
  if (TraceRoute(trace, hops) == kTraceDone) {
    route.emplace();
    for (const TraceHop& hop : hops) route->push_back(ReportHop{hop.number, hop.text(), hop.round_trip_ms});
  }
  const base::OrderedJsonObject data = pingReportData(texts, time_text, entry, rule_mode, traffic, route);
  const ReporterFacts facts = env.facts ? env.facts() : ReporterFacts{};
  const std::string body = pingReportBody(facts, time_text, newReportUid(), "all.ping", data);
  const std::string url = env.report_url ? env.report_url() : std::string();
  // An empty URL skips the post. A set env.post replaces net::PostReport, whose result is ignored.
  if (!url.empty()) {
    if (env.post) {
      env.post(url, body);
    } else {
      (void)net::PostReport(url, body);
    }
  }
  // Clearing the flag lets the next statistics document of this log start a new report.
  reporting->store(false);
  --runningReports();
}

}  // namespace

void setPingLogEnvironment(PingLogEnvironment environment) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.environment = std::move(environment);
}

PingLogStart startPingLog(const std::string& text) {
  PingLogStart out;
  const std::optional<PingLogRequest> request = readPingLogStart(text, &out.error);
  if (!request) return out;

  PingLogRecord record;
  record.texts = PingLogTexts{request->ip, request->user_name, request->session_id, request->country_code};

  PingParameters parameters;
  parameters.targets.push_back(PingTarget{request->ip, 0});
  parameters.SendWait = request->send_wait;
  parameters.SendCount = request->send_count;
  parameters.CallBackTime = request->callback_time;
  parameters.callback = [](const Json::Value& doc, std::uint32_t context) { LogPingCallBack(doc, context); };

  Registry& r = registry();
  std::int32_t id = 0;
  {
    std::lock_guard lock(r.mutex);
    // Skips every id still in the map, wrapping from kLastId to 1.
    do {
      r.counter = r.counter >= kLastId ? 1 : r.counter + 1;
    } while (r.logs.count(r.counter) != 0);
    id = r.counter;
  }
  parameters.context = static_cast<std::uint32_t>(id);
  auto session = std::make_shared<std::unique_ptr<STRUCT_PINGDATA>>();
  // The callback may run before the record is inserted; LogPingCallBack then finds no id and only
  // logs it.
  if (startPeriodicSession(*session, parameters) != kStartOk) {
    out.error = 4;
    return out;
  }
  record.id = id;
  record.session = session;
  {
    std::lock_guard lock(r.mutex);
    r.logs[id] = std::move(record);
  }
  out.success = true;
  out.id = id;
  return out;
}

bool stopPingLog(std::int32_t id) {
  std::vector<PingLogRecord> stopping;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (id == -1) {
      // An id of -1 takes every log.
      for (auto& [key, record] : r.logs) stopping.push_back(std::move(record));
      r.logs.clear();
    } else {
      const auto found = r.logs.find(id);
      if (found == r.logs.end()) return false;
      stopping.push_back(std::move(found->second));
      r.logs.erase(found);
    }
  }
  bool all = true;
  for (PingLogRecord& record : stopping) {
    // Stops without waiting; one nonzero result makes the whole call false.
    if (record.session && PingSessionStop(*record.session, kPeriodicTag, false) != 0) all = false;
  }
  return all;
}

int reportThreadsRunning() { return runningReports().load(); }

std::size_t pingLogCount() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.logs.size();
}

void LogPingCallBack(const Json::Value& document, std::uint32_t log_id) {
  // Error documents are only logged, with their Mess text.
  if (base::jsonTextOf(document["StaticText"]) != "success") {
    log("[LogPingCallBack]" + base::jsonTextOf(document["Mess"]));
    return;
  }
  if (log_id == 0) {
    log("[LogPingCallBack]Context is Null");
    return;
  }
  const Json::Value& list = document["List"];
  if (base::jsonIntegerOf(document["ListCount"]) < 1 || !list.isArray() || list.empty()) {
    log("[LogPingCallBack]ListCount is Null");
    return;
  }
  PingLogTexts texts;
  std::shared_ptr<std::atomic<bool>> reporting;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.logs.find(static_cast<std::int32_t>(log_id));
    if (found == r.logs.end()) {
      log("[LogPingCallBack]Not Find PingID" + std::to_string(log_id));
      return;
    }
    texts = found->second.texts;
    reporting = found->second.reporting;
  }
  // One report thread per ping log: an unreachable service makes each post
  // take its whole time-out, and reports due meanwhile would pile up.
  if (reporting->exchange(true)) {
    log("[LogPingCallBack]report of PingID" + std::to_string(log_id) + " dropped: the previous one is still running");
    return;
  }
  const PingLogEnvironment env = environmentCopy();
  // Time, traffic and rule mode are taken on the callback thread, when the statistics arrived.
  const std::string time_text = reportTimeText(nowMs(env), standardOffsetHours());
  const TrafficFigures traffic = env.traffic ? env.traffic() : TrafficFigures{};
  const std::string rule_mode = env.rule_mode ? env.rule_mode() : std::string();
  ++runningReports();
  try {
    // Each log's session has one target, so list[0] is its entry.
    std::thread(reportThread, texts, time_text, list[0], rule_mode, traffic, reporting)
        .detach();
  } catch (const std::system_error&) {
    // Without a thread, the count and the flag are restored, so the next document can try again.
    --runningReports();
    reporting->store(false);
    log("[LogPingCallBack]no report thread");
  }
}

namespace {

jsValue logPingStart(ui::NativeCall& call) {
  const PingLogStart start = startPingLog(call.text(0));
  return call.object({{"success", start.success},
                      {"error", static_cast<double>(start.error)},
                      {"id", static_cast<double>(start.id)}});
}

jsValue logPingStartDefault(ui::NativeCall& call) { return call.failedCheck({"id"}); }

jsValue logPingStop(ui::NativeCall& call) { return call.boolValue(stopPingLog(call.integer(0))); }

constexpr ui::NativeFunction kPingLogFunctions[] = {
    {"eLogPingStart", 2, "s", logPingStart, logPingStartDefault},
    {"eLogPingStop", 2, "n", logPingStop, ui::falseResult},
};

}  // namespace

std::span<const ui::NativeFunction> pingLogFunctions() { return kPingLogFunctions; }

}  // namespace probes
