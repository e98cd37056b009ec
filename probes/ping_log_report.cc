/*
 * Builds the two documents of a ping-log report. pingReportData gathers the watched address's
 * texts, the latest statistics entry, the rule mode, the tunnel's traffic and, when a trace
 * succeeded, the route. pingReportBody wraps that data in the envelope and then in the outer body
 * that is posted. Keys are added in the order they should appear, so reordering the add calls
 * changes the posted text. newReportUid supplies the uid each envelope carries.
 */
#include "probes/ping_log_report.h"

#include <uuid/uuid.h>

#include "probes/ping_log_text.h"

namespace probes {

base::OrderedJsonObject pingReportData(const PingLogTexts& log, const std::string& time_text,
                                       const Json::Value& entry, const std::string& rule_mode,
                                       const TrafficFigures& traffic,
                                       const std::optional<std::vector<ReportHop>>& hops) {
  base::OrderedJsonObject data;
  data.add("username", log.user_name)
      .add("session_id", log.session_id)
      .add("ip", log.ip)
      .add("country_code", log.country_code)
      .add("time", time_text)
      .add("delay", entry["LastRoundTripTime"]);
  // Each statistics value is copied with its JSON type unchanged; a key the entry lacks reads as
  // null from the const lookup and is sent as null.
  for (const char* key : {"EchoCount", "Domain", "AvrgRoundTripTime", "BestRoundTripTime", "RecvTotalCount",
                          "SendTotalCount", "WorstRoundTripTime", "StDevRoundTripTime"}) {
    data.add(key, entry[key]);
  }
  // Each counter goes out twice, as the raw number and as its readableByteText form, and that form
  // looks only at the low 32 bits.
  data.add("RuleMode", rule_mode)
      .add("qrvSendSize", traffic.sent)
      .add("qrvSendSizeStr", readableByteText(traffic.sent))
      .add("qrvReadSize", traffic.received)
      .add("qrvReadSizeStr", readableByteText(traffic.received))
      .add("qrvSendSecSize", traffic.send_per_second)
      .add("qrvSendSecSizeStr", readableByteText(traffic.send_per_second))
      .add("qrvReadSecSize", traffic.read_per_second)
      .add("qrvReadSecSizeStr", readableByteText(traffic.read_per_second))
      .add("qrvHighestSendSecSize", traffic.highest_send_per_second)
      .add("qrvHighestSendSecSizeStr", readableByteText(traffic.highest_send_per_second))
      .add("qrvHighestReadSecSize", traffic.highest_read_per_second)
      .add("qrvHighestReadSecSizeStr", readableByteText(traffic.highest_read_per_second));
  // With nullopt no "Tracert" key appears at all, while an empty vector still adds an empty list.
  if (hops) {
    std::vector<base::OrderedJsonObject> list;
    for (const ReportHop& hop : *hops) {
      base::OrderedJsonObject item;
      item.add("Nr", hop.number).add("ip", hop.ip).add("RoundTripTime", hop.round_trip_ms);
      list.push_back(std::move(item));
    }
    data.add("Tracert", list);
  }
  return data;
}

std::string pingReportBody(const ReporterFacts& facts, const std::string& time_text, const std::string& uid,
                           const std::string& type, const base::OrderedJsonObject& data) {
  base::OrderedJsonObject envelope;
  envelope.add("time", time_text)
      .add("clientType", "pc")
      .add("uid", uid)
      .add("mac", facts.machine_id)
      .add("version", facts.version)
      .add("channel", facts.channel)
      .add("system", facts.system)
      .add("manufacturer", "")
      .add("deviceModel", "")
      .add("type", type)
      .add("data", data);
  base::OrderedJsonObject body;
  // The envelope is serialised first and stored as a string value, so the receiver gets JSON text
  // inside a JSON string.
  body.add("data", envelope.text());
  return body.text();
}

std::string newReportUid() {
  uuid_t id;
  ::uuid_generate_time(id);
  // 36 characters plus the terminator that uuid_unparse_lower writes.
  char text[37];
  ::uuid_unparse_lower(id, text);
  return text;
}

}  // namespace probes
