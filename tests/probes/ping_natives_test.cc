// The page's side of ping sessions: the start document with its floors and
// refusals, and the "zPingList" notification made of a session document.
#include "probes/ping_natives.h"

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace {

TEST(PingStartDocumentTest, FloorsAndIntegerReading) {
  struct Case {
    const char* numbers;  // merged into a document with one target
    std::uint32_t callback_time;
    std::uint32_t max_echo;
    std::uint32_t timeout;
    std::int32_t send_count;
    std::int32_t send_size;
    std::int32_t send_wait;
  };
  // With every number missing the first row gives CallBackTime 100, MaxEchoCount 1, PingTimeOut
  // 100, SendCount 1, SendSize 32 and SendWait 10; the second shows values below those floors
  // raised to them, while the third keeps larger ones, a PingTimeOut of 7 included. In the last
  // row 1500.9 truncates to 1500, true reads as 1 and 4294967297 still leaves MaxEchoCount at 1.
  const Case cases[] = {
      {"", 100, 1, 100, 1, 32, 10},
      {R"("SendWait":3,"CallBackTime":50,"PingTimeOut":0,"SendSize":0,)", 100, 1, 100, 1, 32, 10},
      {R"("SendWait":10,"CallBackTime":100,"MaxEchoCount":5,"PingTimeOut":7,"SendCount":2,"SendSize":64,)", 100, 5,
       7, 2, 64, 10},
      // CallBackTime compares unsigned (-1 is huge); SendWait signed (2^31 wraps negative).
      {R"("CallBackTime":-1,"SendWait":2147483648,"SendCount":-2,"SendSize":-5,)", 4294967295U, 1, 100, -2, -5, 10},
      {R"("SendWait":1500.9,"MaxEchoCount":4294967297,"PingTimeOut":true,)", 100, 1, 1, 1, 32, 1500},
  };
  for (const Case& c : cases) {
    // Each row ends in a comma because it is spliced right after the opening brace, ahead of the
    // fixed context and the two targets.
    const std::string text = std::string("{") + c.numbers +
                             R"("Context":"ctx","DomainList":[{"Domain":"a.example","Context":-3},{"Domain":"10.1.2.3"}]})";
    const auto request = probes::readPingStartDocument(text);
    ASSERT_TRUE(request) << text;
    const probes::PingParameters& p = request->parameters;
    EXPECT_EQ(p.CallBackTime, c.callback_time) << text;
    EXPECT_EQ(p.MaxEchoCount, c.max_echo) << text;
    EXPECT_EQ(p.PingTimeOut, c.timeout) << text;
    EXPECT_EQ(p.SendCount, c.send_count) << text;
    EXPECT_EQ(p.SendSize, c.send_size) << text;
    EXPECT_EQ(p.SendWait, c.send_wait) << text;
    EXPECT_EQ(request->context, "ctx");
    // A target without its own Context reads as 0, while a negative one is kept as given.
    ASSERT_EQ(p.targets.size(), 2U);
    EXPECT_EQ(p.targets[0].host, "a.example");
    EXPECT_EQ(p.targets[0].context, -3);
    EXPECT_EQ(p.targets[1].host, "10.1.2.3");
    EXPECT_EQ(p.targets[1].context, 0);
  }
}

TEST(PingStartDocumentTest, RefusedDocuments) {
  // Refused: text that is not a JSON object, a DomainList that is missing, empty or not an array,
  // a target that is not an object or lacks a text Domain, and any field of the wrong type,
  // including a number too large for an integer.
  for (const char* text : {"", "not json", "[]", "5", R"({"Context":"x"})", R"({"DomainList":[]})",
                           R"({"DomainList":{}})", R"({"DomainList":"a"})", R"({"DomainList":[1]})",
                           R"({"DomainList":[{"Domain":5}]})", R"({"DomainList":[{"Domain":"a","Context":"1"}]})",
                           R"({"DomainList":[{"Domain":"a"}],"SendWait":"10"})",
                           R"({"DomainList":[{"Domain":"a"}],"CallBackTime":[1]})",
                           R"({"DomainList":[{"Domain":"a"}],"Context":7})",
                           R"({"DomainList":[{"Domain":"a"}],"SendSize":1e300})"}) {
    EXPECT_FALSE(probes::readPingStartDocument(text)) << text;
  }
}

TEST(PingListNotificationTest, StatisticsAndErrors) {
  Json::Value statistics = probes::errorDocument(0, "");
  statistics["RetCode"] = 0;
  statistics["StaticText"] = "success";
  statistics["ListCount"] = 2;
  statistics["PingListSize"] = 9;
  Json::Value waiting(Json::objectValue);
  waiting["IPID"] = 1;
  waiting["LastRoundTripTime"] = probes::kNoRoundTrip;
  waiting["AvrgRoundTripTime"] = probes::kNoRoundTrip;
  Json::Value answered(Json::objectValue);
  answered["IPID"] = 2;
  answered["LastRoundTripTime"] = 12U;
  statistics["List"].append(waiting);
  statistics["List"].append(answered);
  // The notification drops StaticText and PingListSize, adds context, id, success and type, and
  // turns a kNoRoundTrip last round trip into -1 while the average keeps 4294967295.
  EXPECT_EQ(base::writeCompactJson(probes::pingListNotification(statistics, "page", 4)),
            R"({"List":[{"AvrgRoundTripTime":4294967295,"IPID":1,"LastRoundTripTime":-1},)"
            R"({"IPID":2,"LastRoundTripTime":12}],"ListCount":2,"Mess":"","RetCode":0,"context":"page",)"
            R"("error":0,"id":4,"success":true,"type":"zPingList"})");

  // An error document gives success false and RetCode 1, and its message passes through unchanged.
  EXPECT_EQ(base::writeCompactJson(probes::pingListNotification(probes::errorDocument(5, "发送ICMP数据失败:0|1"), "", 9)),
            R"({"Mess":"发送ICMP数据失败:0|1","RetCode":1,"context":"","error":5,"id":9,"success":false,)"
            R"("type":"zPingList"})");
}

}  // namespace
