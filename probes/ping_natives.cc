#include "probes/ping_natives.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "base/json_text.h"
#include "platform/window/window.h"
#include "ui/window_host.h"

namespace probes {

namespace {

struct WrongType {};

// A number of the document as a 32-bit integer; see readPingStartDocument.
std::int32_t readInteger(const Json::Value& value) {
  if (value.isNull()) return 0;
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isInt64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.asInt64()));
  if (value.isUInt64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.asUInt64()));
  if (value.isDouble()) {
    const double number = value.asDouble();
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e18) throw WrongType{};
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(number)));
  }
  throw WrongType{};
}

std::uint32_t readUnsigned(const Json::Value& value) { return static_cast<std::uint32_t>(readInteger(value)); }

std::string readText(const Json::Value& value) {
  if (value.isNull()) return "";
  if (!value.isString()) throw WrongType{};
  return value.asString();
}

}  // namespace

std::optional<PageStartRequest> readPingStartDocument(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    return std::nullopt;
  }
  const Json::Value& list = root["DomainList"];
  if (!list.isArray() || list.empty()) return std::nullopt;
  try {
    PageStartRequest request;
    request.context = readText(root["Context"]);
    PingParameters& p = request.parameters;
    p.CallBackTime = readUnsigned(root["CallBackTime"]);
    if (p.CallBackTime < 100) p.CallBackTime = 100;
    p.MaxEchoCount = readUnsigned(root["MaxEchoCount"]);
    if (p.MaxEchoCount == 0) p.MaxEchoCount = 1;
    p.PingTimeOut = readUnsigned(root["PingTimeOut"]);
    if (p.PingTimeOut == 0) p.PingTimeOut = 100;
    p.SendCount = readInteger(root["SendCount"]);
    if (p.SendCount == 0) p.SendCount = 1;
    p.SendSize = readInteger(root["SendSize"]);
    if (p.SendSize == 0) p.SendSize = 32;
    p.SendWait = readInteger(root["SendWait"]);
    if (p.SendWait < 10) p.SendWait = 10;
    for (const Json::Value& entry : list) {
      if (!entry.isObject()) return std::nullopt;
      p.targets.push_back({readText(entry["Domain"]), readInteger(entry["Context"])});
    }
    return request;
  } catch (const WrongType&) {
    return std::nullopt;
  }
}

Json::Value pingListNotification(const Json::Value& document, const std::string& context, std::int32_t id) {
  Json::Value note(Json::objectValue);
  note["context"] = context;
  note["type"] = "zPingList";
  note["id"] = id;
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
  Json::Value list = document["List"];
  for (Json::Value& item : list) {
    if (item["LastRoundTripTime"].isUInt() && item["LastRoundTripTime"].asUInt() == kNoRoundTrip) {
      item["LastRoundTripTime"] = -1;
    }
  }
  note["List"] = list;
  return note;
}

void ReportPingList(MBWindowHost& host, const Json::Value& document, std::uint32_t context) {
  const auto record = host.pingSessions().lookup(static_cast<std::int32_t>(context));
  if (!record || record->kind != ui::PingSessionRecord::kPingKind) return;
  const std::string text =
      base::writeCompactJson(pingListNotification(document, record->context, static_cast<std::int32_t>(context)));
  platform::window::sendMessage(record->window, platform::window::UM_NET_CALLBACK,
                                reinterpret_cast<platform::window::WPARAM>(&text), 0);
}

std::int32_t startPagePingSession(MBWindowHost& host, std::int32_t window_id, const std::string& text) {
  std::optional<PageStartRequest> request = readPingStartDocument(text);
  if (!request) return 0;
  ui::PingSessionRegistry& registry = host.pingSessions();
  const std::int32_t id = registry.insert(request->context, host.handleOf(window_id), window_id);
  MBWindowHost* target = &host;
  request->parameters.callback = [target](const Json::Value& document, std::uint32_t context) {
    ReportPingList(*target, document, context);
  };
  request->parameters.context = static_cast<std::uint32_t>(id);
  std::unique_ptr<STRUCT_PINGDATA> handle;
  if (startPeriodicSession(handle, request->parameters) != kStartOk) {
    registry.remove(id);
    return 0;
  }
  // The record owns the session from here; whoever takes the record out
  // stops it.
  auto session = std::make_shared<std::unique_ptr<STRUCT_PINGDATA>>(std::move(handle));
  registry.attach(id, [session](bool wait) { PingSessionStop(*session, kPeriodicTag, wait); });
  return id;
}

bool stopPagePingSession(MBWindowHost& host, std::int32_t id, bool wait) {
  std::optional<ui::PingSessionRecord> record = host.pingSessions().remove(id);
  if (!record || record->kind != ui::PingSessionRecord::kPingKind) return false;
  if (record->stop) record->stop(wait);
  return true;
}

namespace {

jsValue pingStart(ui::NativeCall& call) {
  const std::int32_t window_id = call.windowId(0);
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
