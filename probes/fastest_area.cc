/*
 * Finds the fastest server area by pinging each area's speed address and picking the one whose
 * completed samples have the smallest round-trip sum. GetFastNodeArea reads the area list,
 * registers each area in a shared AreaCollector, and starts a ping session whose callback feeds
 * every reply to onReply. It then blocks in waitForAnswer until a first best area appears and
 * later replies stop improving it, reads the winner, and builds a log document. The two native
 * functions expose this to the UI: one runs it synchronously, and the other runs it on a thread
 * and sends the JSON result to a window as UM_NET_CALLBACK.
 */
#include "probes/fastest_area.h"

#include <memory>
#include <thread>

#include "base/json_text.h"
#include "base/ordered_json.h"
#include "platform/window/window.h"
#include "probes/ping_engine.h"
#include "probes/start_documents.h"
#include "ui/window_host.h"

namespace probes {

namespace {

using Clock = std::chrono::steady_clock;

void log(const std::string& line) { pingLog(base::LogLevel::kInfo, line); }

// The number of a document value as a 32-bit integer (0 when it is none).
std::int32_t int32Of(const Json::Value& value) {
  // Tries the integer kinds before double, so exact integers avoid a floating conversion; a double
  // such as 12.9 is truncated to 12.
  if (value.isInt()) return value.asInt();
  if (value.isUInt()) return static_cast<std::int32_t>(value.asUInt());
  if (value.isInt64()) return static_cast<std::int32_t>(value.asInt64());
  if (value.isUInt64()) return static_cast<std::int32_t>(value.asUInt64());
  if (value.isDouble()) return static_cast<std::int32_t>(static_cast<std::int64_t>(value.asDouble()));
  return 0;
}

}  // namespace

void AreaCollector::addArea(std::int32_t area_id, const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  // operator[] creates the record on first use; adding the same id again overwrites its name and
  // address.
  AreaRecord& record = areas_[area_id];
  record.area_id = area_id;
  record.area_name = name;
  record.speed_address = address;
}

void AreaCollector::onReply(const Json::Value& document) {
  // A failed reply only logs its message and touches no area, so it adds neither a sample nor a -1
  // to ping_list.
  if (base::jsonTextOf(document["StaticText"]) != "success") {
    log("[FastNoderAreaCallBack]" + base::jsonTextOf(document["Mess"]));
    return;
  }
  std::lock_guard lock(mutex_);
  const std::int32_t area_id = int32Of(document["DoaminContext"]);
  const auto found = areas_.find(area_id);
  if (found == areas_.end()) {
    log("[FastNoderAreaCallBack]Not Find AreaID" + std::to_string(area_id));
    return;
  }
  AreaRecord& area = found->second;
  // Once an area has its samples, later replies are ignored, so each area can raise improvements_
  // at most once.
  if (area.successes >= kSamplesNeeded) return;
  std::int32_t sample = -1;
  // A non-zero Status still records -1 in ping_list but does not count toward successes or sum.
  if (int32Of(document["Status"]) == 0) {
    sample = int32Of(document["RoundTripTime"]);
    ++area.successes;
    area.sum += static_cast<std::uint32_t>(sample);
  }
  area.ping_list.push_back(sample);
  // sample != -1 means this reply is the one that brought successes up to kSamplesNeeded. An area
  // competes only on a full set of samples, and a tie keeps the earlier area.
  if (area.successes == kSamplesNeeded && sample != -1 && area.sum < best_sum_) {
    best_sum_ = area.sum;
    best_area_id_ = area.area_id;
    ++improvements_;
    improved_.notify_all();
  }
}

bool AreaCollector::waitForAnswer(std::chrono::milliseconds limit, std::chrono::milliseconds window) {
  std::unique_lock lock(mutex_);
  // Fails only when no area completes within limit.
  if (!improved_.wait_for(lock, limit, [&] { return improvements_ > 0; })) return false;
  for (;;) {
    const std::uint64_t seen = improvements_;
    // Keeps waiting while each new best arrives within window of the last one. Since every area
    // improves at most once, this loop ends after at most one window per area.
    if (!improved_.wait_for(lock, window, [&] { return improvements_ != seen; })) return true;
  }
}

std::int32_t AreaCollector::bestAreaId() const {
  std::lock_guard lock(mutex_);
  return best_area_id_;
}

std::uint32_t AreaCollector::bestSum() const {
  std::lock_guard lock(mutex_);
  return best_sum_;
}

Json::Value AreaCollector::logDocument(std::int32_t selected_id, std::int32_t average_ping,
                                       std::uint32_t run_time_ms) const {
  std::lock_guard lock(mutex_);
  Json::Value doc(Json::objectValue);
  Json::Value infos(Json::arrayValue);
  std::string selected_name;
  for (const auto& [id, area] : areas_) {
    Json::Value info(Json::objectValue);
    info["area_id"] = area.area_id;
    info["area_name"] = area.area_name;
    // Uses integer division by kSamplesNeeded even when the area has fewer successes; for example,
    // with kSamplesNeeded 2, samples 30 and 51 give 40.
    info["round_trip_time"] = static_cast<Json::Int>(area.sum / kSamplesNeeded);
    info["speed_address"] = area.speed_address;
    Json::Value samples(Json::arrayValue);
    for (const std::int32_t sample : area.ping_list) samples.append(sample);
    info["ping_list"] = samples;
    infos.append(info);
    if (id == selected_id) selected_name = area.area_name;
  }
  doc["area_ping_info"] = infos;
  Json::Value selected(Json::objectValue);
  selected["area_id"] = selected_id;
  selected["area_name"] = selected_name;
  selected["average_ping"] = average_ping;
  selected["run_time"] = Json::UInt(run_time_ms);
  doc["selected_area_info"] = selected;
  return doc;
}

FastestAreaResult GetFastNodeArea(const std::string& input) {
  FastestAreaResult result;
  const auto started = Clock::now();
  const std::optional<std::vector<AreaInput>> areas = readAreaInput(input, &result.error);
  // readAreaInput has already set result.error.
  if (!areas) return result;
  auto collector = std::make_shared<AreaCollector>();
  PingParameters parameters;
  for (const AreaInput& area : *areas) {
    collector->addArea(area.area_id, area.area_name, area.speed_address);
    parameters.targets.push_back(PingTarget{area.speed_address, area.area_id});
  }
  parameters.SendCount = 2;
  parameters.MaxEchoCount = 2;
  parameters.SendSize = 32;
  parameters.PingTimeOut = 1000;
  parameters.targets_per_worker = 4294967295U;
  // The callback holds the collector by shared_ptr, so replies arriving after this function
  // returns still land in a live object.
  parameters.callback = [collector](const Json::Value& reply, std::uint32_t) { collector->onReply(reply); };

  std::unique_ptr<STRUCT_PINGDATA> session;
  if (const int start = Ping3_Start(session, parameters); start != kStartOk) {
    log("[GetFastNodeArea]Ping3_Start:" + std::to_string(start));
    return result;
  }
  if (!collector->waitForAnswer(kFirstAnswerLimit, kSettleWindow)) {
    // No area completed all its samples within kFirstAnswerLimit.
    result.error = 4;
  } else {
    result.area_id = collector->bestAreaId();
    // With kSamplesNeeded 2 and a best sum of 81, the reported ping is 40.
    result.ping = static_cast<std::int32_t>(collector->bestSum() / kSamplesNeeded);
    const auto run_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    result.log = collector->logDocument(result.area_id, result.ping, static_cast<std::uint32_t>(run_time));
    log("[GetFastNodeArea]log:" + base::writeCompactJson(result.log));
    log("[GetFastNodeArea][" + std::to_string(result.area_id) + "] Ret Fastest Time " + std::to_string(result.ping) +
        " ms");
    result.success = true;
  }
  // The session stops (and the collector goes) in the background: late
  // replies still land in the collector until the session's threads end.
  auto owned = std::make_shared<std::unique_ptr<STRUCT_PINGDATA>>(std::move(session));
  try {
    // The thread owns both the session and the collector, so the caller returns without waiting
    // for the session to stop.
    std::thread([owned, collector] { PingSessionStop(*owned, kPerReplyTag, true); }).detach();
  } catch (const std::system_error&) {
    // If no thread can be started, the session is stopped here with false as the last argument.
    PingSessionStop(*owned, kPerReplyTag, false);
  }
  return result;
}

std::string fastestAreaNotification(const std::string& context, const FastestAreaResult& result) {
  base::OrderedJsonObject note;
  // The OrderedJsonObject keeps the keys in this order in the text.
  note.add("context", context)
      .add("type", "zFastNodeArea2")
      .add("id", result.area_id)
      .add("success", result.success)
      .add("error", result.error)
      .add("ping", result.ping)
      .add("log", result.log);
  return note.text();
}

namespace {

jsValue fastNodeArea(ui::NativeCall& call) {
  ui::enterProgramDirectory();
  // Blocks the calling thread for the whole probe.
  const FastestAreaResult result = GetFastNodeArea(call.text(0));
  return call.object({{"success", result.success},
                      {"error", static_cast<double>(result.error)},
                      {"id", static_cast<double>(result.area_id)},
                      {"ping", static_cast<double>(result.ping)}});
}

jsValue fastNodeAreaDefault(ui::NativeCall& call) { return call.failedCheck({"id", "ping"}); }

jsValue fastNodeArea2(ui::NativeCall& call) {
  ui::enterProgramDirectory();
  const std::int32_t window_id = call.windowId(0);
  const platform::window::HWND window = call.host().handleOf(window_id);
  // An unknown window id fails at once, before any thread starts.
  if (window == 0) return call.boolValue(false);
  std::string input = call.text(1);
  try {
    std::thread([window, input = std::move(input)] {
      Json::Value document;
      std::string context;
      // The context is taken from the same input text and echoed back; it stays empty when the
      // input is not a JSON object.
      if (base::readJsonText(input, document) && document.isObject()) context = base::jsonTextOf(document["context"]);
      const std::string text = fastestAreaNotification(context, GetFastNodeArea(input));
      // wParam carries the address of text. This is safe because sendMessage returns only after
      // the window's thread has handled the message, or with 0 if the window is gone. true only
      // means the probe was started.
      platform::window::sendMessage(window, platform::window::UM_NET_CALLBACK,
                                    reinterpret_cast<platform::window::WPARAM>(&text), 0);
    }).detach();
  } catch (const std::system_error&) {
    return call.boolValue(false);
  }
  return call.boolValue(true);
}

// The type strings match what each handler reads: a text for the first, and a window number then a
// text for the second.
constexpr ui::NativeFunction kFastestAreaFunctions[] = {
    {"eGetFastNodeArea", 2, "s", fastNodeArea, fastNodeAreaDefault},
    {"eGetFastNodeArea2", 4, "ns", fastNodeArea2, ui::falseResult},
};

}  // namespace

std::span<const ui::NativeFunction> fastestAreaFunctions() { return kFastestAreaFunctions; }

}  // namespace probes
