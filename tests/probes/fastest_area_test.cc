/*
 * Tests the fastest node area selection at two levels. AreaCollector is fed hand-built reply
 * documents to check sample counting, ties and a leader overtaken before waitForAnswer returns.
 * GetFastNodeArea runs end to end over a FakeIcmpNetwork installed as the ICMP opener, covering
 * the winning area, input error codes 2 and 3, no answer with error 4, and a failed socket open
 * with error 0. The fixture installs the opener in SetUp and clears it in TearDown, so each test
 * gets its own network.
 */
#include "probes/fastest_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probes/ping_engine.h"
#include "tests/probes/fake_icmp_socket.h"

namespace {

using namespace std::chrono_literals;
using test_support::FakeIcmpNetwork;
using test_support::ScriptedAnswer;

// Builds a reply in the shape the collector reads; the key names are used as they stand.
Json::Value reply(std::int32_t area, std::uint32_t status, std::int32_t rtt) {
  Json::Value doc(Json::objectValue);
  doc["StaticText"] = "success";
  doc["DoaminContext"] = area;
  doc["Status"] = status;
  doc["RoundTripTime"] = rtt;
  return doc;
}

void feed(probes::AreaCollector& collector, std::int32_t area, std::vector<std::int32_t> samples) {
  // A negative sample becomes a non-zero status with time 0; any other becomes status 0 with that
  // round-trip time.
  for (const std::int32_t s : samples) collector.onReply(reply(area, s < 0 ? 11010 : 0, s < 0 ? 0 : s));
}

// Samples: failed echoes count as -1 and never toward the six; replies past
// the sixth success, error documents and unknown areas change nothing.
TEST(AreaCollector, SamplesAndWhatIsIgnored) {
  probes::AreaCollector collector;
  collector.addArea(7, "old", "10.0.0.1");
  collector.addArea(7, "seven", "10.0.0.7");  // a repeated id takes the later name and address
  // The successes 10, 12, 11, 13, 9 and 10 make six and sum to 65; 99 comes after the sixth and is
  // dropped, so the list holds those six plus the two -1 entries, 8 in all.
  feed(collector, 7, {10, -1, 12, -1, 11, 13, 9, 10, 99});
  Json::Value error_document(Json::objectValue);
  error_document["StaticText"] = "error";
  error_document["Mess"] = "x";
  collector.onReply(error_document);
  collector.onReply(reply(8, 0, 1));
  EXPECT_EQ(collector.bestAreaId(), 7);
  EXPECT_EQ(collector.bestSum(), 65u);
  // The expected log repeats 10 as the area's round_trip_time and 123 as the selected run_time.
  const Json::Value log = collector.logDocument(7, 10, 123);
  ASSERT_EQ(log["area_ping_info"].size(), 1u);
  const Json::Value& area = log["area_ping_info"][0];
  EXPECT_EQ(area["area_name"].asString(), "seven");
  EXPECT_EQ(area["speed_address"].asString(), "10.0.0.7");
  EXPECT_EQ(area["round_trip_time"].asInt(), 10);
  EXPECT_EQ(area["ping_list"].size(), 8u);
  EXPECT_EQ(area["ping_list"][1].asInt(), -1);
  EXPECT_EQ(log["selected_area_info"]["area_name"].asString(), "seven");
  EXPECT_EQ(log["selected_area_info"]["run_time"].asUInt(), 123u);
}

// Equal sums: the area that completed first stays the leader.
TEST(AreaCollector, TieKeepsTheFirstToComplete) {
  probes::AreaCollector collector;
  collector.addArea(1, "a", "x");
  collector.addArea(2, "b", "y");
  // Both sums are 30; area 2 completed first and must stay the leader.
  feed(collector, 2, {5, 5, 5, 5, 5, 5});
  feed(collector, 1, {5, 5, 5, 5, 5, 5});
  EXPECT_EQ(collector.bestAreaId(), 2);
}

// A leader overtaken 100 ms after the first completion is replaced; the
// answer waits for a quiet settling window. No area at all: false.
TEST(AreaCollector, OvertakenLeaderIsReplacedBeforeTheAnswer) {
  probes::AreaCollector collector;
  collector.addArea(1, "slow", "x");
  collector.addArea(2, "fast", "y");
  // Area 1 completes with sum 60, and 100 ms later area 2 completes with 30; waitForAnswer must
  // return only after the new leader is in.
  std::thread feeder([&] {
    feed(collector, 1, {10, 10, 10, 10, 10, 10});
    std::this_thread::sleep_for(100ms);
    feed(collector, 2, {5, 5, 5, 5, 5, 5});
  });
  EXPECT_TRUE(collector.waitForAnswer(probes::kFirstAnswerLimit, probes::kSettleWindow));
  feeder.join();
  EXPECT_EQ(collector.bestAreaId(), 2);
  EXPECT_EQ(collector.bestSum(), 30u);

  probes::AreaCollector empty;
  empty.addArea(1, "a", "x");
  // With no replies at all, the wait gives false after 50 ms.
  EXPECT_FALSE(empty.waitForAnswer(50ms, probes::kSettleWindow));
}

class FastestAreaTest : public ::testing::Test {
 protected:
  void SetUp() override { probes::setIcmpOpener(network_->opener()); }
  void TearDown() override { probes::setIcmpOpener({}); }
  std::shared_ptr<FakeIcmpNetwork> network_ = std::make_shared<FakeIcmpNetwork>();
};

TEST_F(FastestAreaTest, SmallestSumWinsAndDroppingAreasNever) {
  network_->script("10.0.0.1", std::vector<ScriptedAnswer>(8, ScriptedAnswer{40}));
  network_->script("10.0.0.2", std::vector<ScriptedAnswer>(8, ScriptedAnswer{5}));
  network_->script("10.0.0.3", std::vector<ScriptedAnswer>(8, ScriptedAnswer{20}));
  network_->script("10.0.0.4", std::vector<ScriptedAnswer>(8, ScriptedAnswer{0, platform::kIpReqTimedOut}));
  const std::string input = R"({"lines":{"node_area":[
      {"area_id":11,"area_name":"far","speed_address":"10.0.0.1"},
      {"area_id":12,"area_name":"near","speed_address":"10.0.0.2"},
      {"area_id":13,"area_name":"middle","speed_address":"10.0.0.3"},
      {"area_id":14,"area_name":"dropping","speed_address":"10.0.0.4"},
      {"area_id":15,"area_name":"no address"},
      {"area_id":16,"area_name":"null address","speed_address":null}]}})";
  const probes::FastestAreaResult result = probes::GetFastNodeArea(input);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.area_id, 12);
  EXPECT_EQ(result.ping, 5);
  const Json::Value& infos = result.log["area_ping_info"];
  ASSERT_EQ(infos.size(), 4u);  // the two without an address are left out
  for (const Json::Value& info : infos) {
    if (info["area_id"].asInt() != 14) continue;
    ASSERT_GE(info["ping_list"].size(), 1u);
    for (const Json::Value& sample : info["ping_list"]) EXPECT_EQ(sample.asInt(), -1);
  }
  EXPECT_EQ(result.log["selected_area_info"]["area_name"].asString(), "near");

  const std::string note = probes::fastestAreaNotification("ctx-1", result);
  EXPECT_EQ(note.rfind(R"({"context":"ctx-1","type":"zFastNodeArea2","id":12,"success":true,"error":0,"ping":5,"log":)", 0),
            0u)
      << note;
}

TEST_F(FastestAreaTest, ErrorsOfTheInputAndOfNoAnswer) {
  struct Case {
    const char* input;
    int error;
  };
  // Unparsable or non-object input gives 2; a missing, empty or non-array node_area, or a
  // non-object lines, gives 3.
  const Case cases[] = {
      {"not json", 2},
      {"[1,2]", 2},
      {R"({"lines":{}})", 3},
      {R"({"lines":{"node_area":[]}})", 3},
      {R"({"lines":{"node_area":{"a":1}}})", 3},
      {R"({"lines":7})", 3},
  };
  for (const Case& c : cases) {
    const probes::FastestAreaResult result = probes::GetFastNodeArea(c.input);
    EXPECT_FALSE(result.success) << c.input;
    EXPECT_EQ(result.error, c.error) << c.input;
    EXPECT_EQ(result.ping, -1) << c.input;
  }
  // Only timeouts for the single area, so none completes: error 4 and area 0.
  network_->script("10.0.0.9", std::vector<ScriptedAnswer>(40, ScriptedAnswer{0, platform::kIpReqTimedOut}));
  const probes::FastestAreaResult none =
      probes::GetFastNodeArea(R"({"lines":{"node_area":[{"area_id":1,"speed_address":"10.0.0.9"}]}})");
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.error, 4);
  EXPECT_EQ(none.ping, -1);
  EXPECT_EQ(none.area_id, 0);
}

// No ICMP socket opens (no CAP_NET_RAW, ping_group_range refusing): the
// session does not start, which is logged; success false, error 0.
TEST_F(FastestAreaTest, NoSocketMeansNoSelection) {
  // Every socket open fails with EACCES; the mutex guards lines in case the log callback runs on
  // another thread.
  network_->failOpening(EACCES);
  std::vector<std::string> lines;
  std::mutex mutex;
  probes::setPingLog([&](base::LogLevel, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const probes::FastestAreaResult result =
      probes::GetFastNodeArea(R"({"lines":{"node_area":[{"area_id":1,"speed_address":"10.0.0.1"}]}})");
  probes::setPingLog({});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.ping, -1);
  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[GetFastNodeArea]Ping3_Start:4"), lines.end());
}

}  // namespace
