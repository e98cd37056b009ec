/*
 * Tests how a ping-log start document becomes a send period, send count and report period, and how
 * area input keeps only entries that name a probe host.
 */
#include "probes/start_documents.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Numbers are spliced in raw, so a row may pass a non-integer, a quoted text or a boolean.
std::string logStart(const std::string& interval, const std::string& count, const std::string& log_seconds) {
  return R"({"data":{"countryCode.list":["ALL"],"interval.in.seconds":)" + interval + R"(,"sendCount":)" + count +
         R"(,"log.seconds":)" + log_seconds + R"(},"NowCountryCode":"CN","ip":"10.0.0.1"})";
}

// The rhythm of a ping log from numbers of every range: floors, no
// overflow, the report period never below the send period.
TEST(StartDocuments, PingLogRhythmFromAnyNumbers) {
  struct Case {
    std::string interval, count, log_seconds;
    std::int32_t send_wait, send_count;
    std::uint32_t callback_time;
  };
  // interval and log.seconds are seconds turned into milliseconds: 2 gives 2000, and 2147483648
  // stops at 2147483000 and 4294967000, the largest thousands that fit in int32 and uint32.
  const Case cases[] = {
      {"0", "0", "0", 100, 1, 100},
      {"2", "3", "10", 2000, 3, 10000},
      {"5", "1", "1", 5000, 1, 5000},           // reports never faster than sends
      {"-4", "-1", "-7", 100, 1, 100},
      {"2147483648", "2147483648", "2147483648", 2147483000, 2147483647, 4294967000u},
      {"1e300", "\"7\"", "true", 100, 1, 100},  // not an integer, a text, a boolean: 0
  };
  for (const Case& c : cases) {
    int error = -1;
    const auto request = probes::readPingLogStart(logStart(c.interval, c.count, c.log_seconds), &error);
    ASSERT_TRUE(request) << c.interval << " " << error;
    EXPECT_EQ(request->send_wait, c.send_wait) << c.interval;
    EXPECT_EQ(request->send_count, c.send_count) << c.count;
    EXPECT_EQ(request->callback_time, c.callback_time) << c.log_seconds;
  }
}

TEST(StartDocuments, AreasLeaveOutWhatHasNoProbeHost) {
  int error = -1;
  const auto areas = probes::readAreaInput(
      R"({"lines":{"node_area":[7,{"area_id":1},{"area_id":2,"speed_address":null},)"
      R"({"area_id":3,"area_name":"x","speed_address":"::1"},{"area_id":2147483648,"speed_address":"h"}]}})",
      &error);
  ASSERT_TRUE(areas);
  EXPECT_EQ(error, 0);
  // Dropped: the bare 7, area 1 without speed_address and area 2 with a null one; area 3 is kept
  // with its IPv6 literal.
  ASSERT_EQ(areas->size(), 2u);
  EXPECT_EQ((*areas)[0].area_id, 3);
  EXPECT_EQ((*areas)[0].speed_address, "::1");
  EXPECT_EQ((*areas)[1].area_id, static_cast<std::int32_t>(2147483648u));  // low 32 bits
}

}  // namespace
