// The documents of a ping-log report: the data document (the watched
// address, the latest statistics, the tunnel's traffic, the route) and the
// envelope the service receives, both with their keys in the service's
// order. Pure builders; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/ordered_json.h"

namespace probes {

// The texts a ping log keeps for its reports.
struct PingLogTexts {
  std::string ip;
  std::string user_name;
  std::string session_id;
  std::string country_code;
};

// The tunnel's figures at report time: totals (traffic statistics) and the
// command channel's per-second counters.
struct TrafficFigures {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t send_per_second = 0;
  std::uint64_t read_per_second = 0;
  std::uint64_t highest_send_per_second = 0;
  std::uint64_t highest_read_per_second = 0;
};

// One hop of the route to the watched address.
struct ReportHop {
  int number = 0;
  std::string ip;  // "*" for a hop that did not answer
  std::uint32_t round_trip_ms = 0;
};

// The data document. `entry` is the first entry of the statistics
// document's "List" (its values are copied as they are); `hops` is the
// route when the trace succeeded (nullopt leaves "Tracert" out).
[[nodiscard]] base::OrderedJsonObject pingReportData(const PingLogTexts& log, const std::string& time_text,
                                                     const Json::Value& entry, const std::string& rule_mode,
                                                     const TrafficFigures& traffic,
                                                     const std::optional<std::vector<ReportHop>>& hops);

// Who reports: the facts of the envelope that do not change per report.
struct ReporterFacts {
  std::string machine_id;
  std::string version;
  std::string channel;
  std::string system;
};

// The text posted for a report: {"data": envelope-as-text} where the
// envelope is {"time", "clientType": "pc", "uid", "mac", "version",
// "channel", "system", "manufacturer": "", "deviceModel": "", "type",
// "data"}.
[[nodiscard]] std::string pingReportBody(const ReporterFacts& facts, const std::string& time_text,
                                         const std::string& uid, const std::string& type,
                                         const base::OrderedJsonObject& data);

// A new time-based UUID: 36 characters, lower-case hexadecimal with hyphens.
[[nodiscard]] std::string newReportUid();

}  // namespace probes
