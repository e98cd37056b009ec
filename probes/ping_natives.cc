/*
 * Lets the page run periodic ping sessions and receive their results. startPagePingSession reads
 * the start document, registers a record in the host's registry and starts a session whose
 * callback is ReportPingList; a stop closure attached to the record then owns the session. Each
 * session document is turned into a notification by pingListNotification and sent as compact JSON
 * to the record's window. stopPagePingSession takes the record out and runs that closure, and the
 * two natives map page calls onto these helpers.
 */
#include "probes/ping_natives.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/json_text.h"
#include "platform/window/window.h"
#include "ui/script_hooks.h"
#include "ui/window_host.h"

namespace probes {

Json::Value pingListNotification(const Json::Value& document, const std::string& context, std::int32_t id) {
  Json::Value note(Json::objectValue);
  note["context"] = context;
  note["type"] = "zPingList";
  note["id"] = id;
  // Any nonzero RetCode, or a StaticText other than "success", counts as a failure; the page then
  // gets the message and codes but no list.
  if (document["RetCode"].asInt() != 0 || document["StaticText"].asString() != "success") {
    note["success"] = false;
    note["Mess"] = document["Mess"];
    note["RetCode"] = document["RetCode"];
    note["error"] = document["ErrorCode"];
    return note;
  }
  note["success"] = true;
  note["Mess"] = "";
  note["RetCode"] = 0;
  note["error"] = 0;
  note["ListCount"] = document["ListCount"];
  // The list is copied, so the session's own document stays unchanged.
  Json::Value list = document["List"];
  for (Json::Value& item : list) {
    // Only an unsigned value equal to kNoRoundTrip is replaced, so the page sees -1 for an echo
    // with no round trip.
    if (item["LastRoundTripTime"].isUInt() && item["LastRoundTripTime"].asUInt() == kNoRoundTrip) {
      item["LastRoundTripTime"] = -1;
    }
  }
  note["List"] = list;
  return note;
}

void ReportPingList(MBWindowHost& host, const Json::Value& document, std::uint32_t context) {
  // The session's context is the record id. A record that is already removed, or one of another
  // kind, makes the report do nothing.
  const auto record = host.pingSessions().lookup(static_cast<std::int32_t>(context));
  if (!record || record->kind != ui::PingSessionRecord::kPingKind) return;
  const std::string text =
      base::writeCompactJson(pingListNotification(document, record->context, static_cast<std::int32_t>(context)));
  // The message carries the address of the local text, which is valid only until sendMessage
  // returns.
  platform::window::sendMessage(record->window, platform::window::UM_NET_CALLBACK,
                                reinterpret_cast<platform::window::WPARAM>(&text), 0);
}

std::int32_t startPagePingSession(MBWindowHost& host, std::int32_t window_id, const std::string& text) {
  std::optional<PageStartRequest> request = readPingStartDocument(text);
  if (!request) return 0;
  ui::PingSessionRegistry& registry = host.pingSessions();
  // The record is registered before the session starts so that its id can serve as the session
  // context.
  const std::int32_t id = registry.insert(request->context, host.handleOf(window_id), window_id);
  // Reports being delivered right now, shared by the callback and the stop.
  auto delivering = std::make_shared<std::atomic<int>>(0);
  MBWindowHost* target = &host;
  // The callback holds a raw host pointer, so the host must outlive the session.
  request->parameters.callback = [target, delivering](const Json::Value& document, std::uint32_t context) {
    delivering->fetch_add(1);
    ReportPingList(*target, document, context);
    delivering->fetch_sub(1);
  };
  request->parameters.context = static_cast<std::uint32_t>(id);
  auto session = std::make_shared<std::unique_ptr<STRUCT_PINGDATA>>();
  if (startPeriodicSession(*session, request->parameters) != kStartOk) {
    registry.remove(id);
    return 0;
  }
  // The record owns the session from here; whoever takes the record out
  // stops it. A stop from inside a zNetCallBack hook cannot wait for a
  // session thread that may be the one waiting for that hook to return: it
  // then leaves the last of the tear-down to the session's own thread.
  registry.attach(id, [session, delivering](bool wait) {
    const bool nested = ui::netCallbackDepth() > 0 && delivering->load() > 0;
    PingSessionStop(*session, kPeriodicTag, wait && !nested);
  });
  return id;
}

bool stopPagePingSession(MBWindowHost& host, std::int32_t id, bool wait) {
  std::optional<ui::PingSessionRecord> record = host.pingSessions().remove(id);
  if (!record || record->kind != ui::PingSessionRecord::kPingKind) return false;
  // Because the record is taken out first, ReportPingList calls made during the stop no longer
  // find it and send nothing.
  if (record->stop) record->stop(wait);
  return true;
}

namespace {

jsValue pingStart(ui::NativeCall& call) {
  const std::int32_t window_id = call.windowId(0);
  // An unknown window id starts nothing and returns 0.
  if (!call.host().isWindow(window_id)) return call.intValue(0);
  return call.intValue(startPagePingSession(call.host(), window_id, call.text(1)));
}

jsValue pingStop(ui::NativeCall& call) {
  return call.boolValue(stopPagePingSession(call.host(), call.integer(0), call.boolean(1)));
}

constexpr ui::NativeFunction kPingFunctions[] = {
    {"ePingStart", 3, "ns", pingStart, ui::zeroResult},
    {"ePingStop", 3, "nb", pingStop, ui::falseResult},
};

}  // namespace

std::span<const ui::NativeFunction> pingFunctions() { return kPingFunctions; }

}  // namespace probes
