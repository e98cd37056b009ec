// Ping sessions for the page: ePingStart and ePingStop, the ping-session
// registry records of the UI host, and ReportPingList, which turns each
// session document into a "zPingList" notification for the page's
// zNetCallBack (UM_NET_CALLBACK, sent to the window that started it).
//
// Threads: the natives and the start/stop helpers on the UI thread;
// ReportPingList on a session's threads (it only looks its record up and
// sends a message, so a stop on the UI thread never waits on it for long:
// the stop handles the messages sent meanwhile).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <json/json.h>

#include "probes/ping_engine.h"
#include "probes/ping_start_document.h"
#include "ui/native_functions.h"

class MBWindowHost;

namespace probes {

// The "zPingList" notification of a session document for record `id`.
[[nodiscard]] Json::Value pingListNotification(const Json::Value& document, const std::string& context,
                                               std::int32_t id);

// A session callback (context = record id): looks the record up in the
// host's registry and, for a ping record, sends the notification text to
// its window with UM_NET_CALLBACK.
void ReportPingList(MBWindowHost& host, const Json::Value& document, std::uint32_t context);

// ePingStart's work: registers a record, starts a periodic session whose
// callback is ReportPingList and attaches it. The record id, or 0 (nothing
// left registered) when the document is refused or the session does not
// start.
[[nodiscard]] std::int32_t startPagePingSession(MBWindowHost& host, std::int32_t window_id, const std::string& text);
// ePingStop's work: false when the id names no ping record; else the
// record is taken out, its session stopped (with `wait`: until its threads
// ended) and true.
bool stopPagePingSession(MBWindowHost& host, std::int32_t id, bool wait);

// ePingStart [3] (window id, text) -> id, 0 on failure; ePingStop [3]
// (id, wait) -> bool.
[[nodiscard]] std::span<const ui::NativeFunction> pingFunctions();

}  // namespace probes
