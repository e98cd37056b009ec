/*
 * Checks the ping-log report builders: pingReportData writes the data object with its keys in a
 * fixed order plus byte counts and their size strings, pingReportBody wraps it in an envelope that
 * is itself carried as a JSON string under "data", and newReportUid returns distinct time-based
 * UUIDs. Since jsoncpp objects keep their members sorted by name rather than as written, key order
 * is recovered from the serialized text.
 */
#include "probes/ping_log_report.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <regex>
#include <set>
#include <sstream>

namespace {

// Reports a parse failure as a non-fatal test failure that shows the parser's errors and the
// offending text.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << text;
  return value;
}

// The keys of an object's text, in the order written.
std::vector<std::string> keysInOrder(const std::string& object_text) {
  std::vector<std::string> keys;
  const Json::Value value = parse(object_text);
  std::size_t from = 0;
  // Top-level keys appear in the text in member order; find each once.
  std::vector<std::pair<std::size_t, std::string>> found;
  // Each top-level member is located by its first quoted-key-plus-colon occurrence; sorting the
  // (position, name) pairs then yields the names in written order.
  for (const std::string& name : value.getMemberNames()) {
    found.emplace_back(object_text.find("\"" + name + "\":", from), name);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [at, name] : found) keys.push_back(name);
  return keys;
}

TEST(PingLogReport, DataAndEnvelopeCarryTheirKeysInTheServicesOrder) {
  Json::Value entry(Json::objectValue);
  entry["LastRoundTripTime"] = 21;
  entry["EchoCount"] = 4;
  entry["Domain"] = "node.example";
  entry["AvrgRoundTripTime"] = 20;
  entry["BestRoundTripTime"] = 22;
  entry["RecvTotalCount"] = 4;
  entry["SendTotalCount"] = 4;
  entry["WorstRoundTripTime"] = 21;
  entry["StDevRoundTripTime"] = 1;
  // The first figure exceeds 32 bits, so it checks that the numeric field and the size string are
  // derived differently.
  const probes::TrafficFigures traffic{5000000000ull, 1536, 512, 1048576, 2048, 4096};
  const base::OrderedJsonObject data =
      probes::pingReportData({"10.0.0.1", "user", "sid", "CN"}, "2026-07-15T20:34:56+08", entry, "smart", traffic,
                             std::vector<probes::ReportHop>{{1, "10.0.0.254", 1}, {2, "*", 0}, {3, "10.0.0.1", 20}});
  EXPECT_EQ(keysInOrder(data.text()),
            (std::vector<std::string>{"username", "session_id", "ip", "country_code", "time", "delay", "EchoCount",
                                      "Domain", "AvrgRoundTripTime", "BestRoundTripTime", "RecvTotalCount",
                                      "SendTotalCount", "WorstRoundTripTime", "StDevRoundTripTime", "RuleMode",
                                      "qrvSendSize", "qrvSendSizeStr", "qrvReadSize", "qrvReadSizeStr",
                                      "qrvSendSecSize", "qrvSendSecSizeStr", "qrvReadSecSize", "qrvReadSecSizeStr",
                                      "qrvHighestSendSecSize", "qrvHighestSendSecSizeStr", "qrvHighestReadSecSize",
                                      "qrvHighestReadSecSizeStr", "Tracert"}));
  const Json::Value parsed = parse(data.text());
  // The numeric send size keeps all 64 bits, while the string below does not.
  EXPECT_EQ(parsed["delay"].asInt(), 21);
  EXPECT_EQ(parsed["qrvSendSize"].asUInt64(), 5000000000ull);
  // 705032704 / 1048576 is about 672.37, so the string uses MB with two decimals.
  EXPECT_EQ(parsed["qrvSendSizeStr"].asString(), "672.37MB");  // low 32 bits of 5e9: 705032704
  EXPECT_EQ(parsed["qrvReadSizeStr"].asString(), "1.00KB");
  EXPECT_NE(data.text().find(R"("Tracert":[{"Nr":1,"ip":"10.0.0.254","RoundTripTime":1},{"Nr":2,"ip":"*")"),
            std::string::npos);

  // The arguments after the reporter facts are the envelope time, the uid and the report type.
  const std::string body = probes::pingReportBody({"mid", "1.0.0.1", "ch", "Debian 12"}, "t", "u", "all.ping", data);
  const Json::Value outer = parse(body);
  ASSERT_TRUE(outer["data"].isString());
  EXPECT_EQ(keysInOrder(outer["data"].asString()),
            (std::vector<std::string>{"time", "clientType", "uid", "mac", "version", "channel", "system",
                                      "manufacturer", "deviceModel", "type", "data"}));
  const Json::Value envelope = parse(outer["data"].asString());
  EXPECT_EQ(envelope["clientType"].asString(), "pc");
  EXPECT_EQ(envelope["type"].asString(), "all.ping");
  EXPECT_EQ(envelope["data"]["username"].asString(), "user");

  // Without a route the key is left out.
  EXPECT_EQ(probes::pingReportData({}, "t", entry, "", {}, std::nullopt).text().find("Tracert"), std::string::npos);
}

TEST(PingLogReport, EachReportGetsAFreshTimeBasedUid) {
  std::set<std::string> seen;
  // Lowercase hex in 8-4-4-4-12 groups, with the third group starting with version digit 1.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    const std::string uid = probes::newReportUid();
    EXPECT_TRUE(std::regex_match(uid, form)) << uid;
    seen.insert(uid);
  }
  // All 100 consecutive calls must differ, even when made within the same clock tick.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
