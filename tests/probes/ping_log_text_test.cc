/*
 * Tests the texts ping logs print: byte counts scaled to B, KB, MB or GB, and report times shifted
 * by the local zone's standard whole-hour offset.
 */
#include "probes/ping_log_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

TEST(PingLogText, ReadableByteCounts) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  // Below 1024 the count prints as bytes; 1536 still gives 1.00KB while 1572864 gives 1.50MB, and
  // 4294967295 rounds up to 4.00GB.
  const Case cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.00KB"},
      {1536, "1.00KB"},        // whole kilobytes only
      {1048575, "1023.00KB"},
      {1048576, "1.00MB"},
      {1572864, "1.50MB"},
      {1610612736, "1.50GB"},
      {4294967295ull, "4.00GB"},
      {4294967297ull, "1B"},   // only the low 32 bits count
  };
  for (const Case& c : cases) EXPECT_EQ(probes::readableByteText(c.count), c.text) << c.count;
}

// The standard offset ignores daylight saving and truncates half hours.
TEST(PingLogText, TimeTextUnderTheZonesStandardOffset) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  // 2026-07-15 12:34:56.789 UTC
  const std::int64_t july = 1784118896789;
  struct Case {
    const char* zone;
    int hours;
    const char* text;
  };
  // Kolkata is 5.5 h ahead and New York keeps daylight time in July, yet the expected hours are 5
  // and -5, so 12:34 UTC becomes 17:34 and 07:34.
  const Case cases[] = {
      {"Asia/Shanghai", 8, "2026-07-15T20:34:56+08"},
      {"America/New_York", -5, "2026-07-15T07:34:56-05"},
      {"Asia/Kolkata", 5, "2026-07-15T17:34:56+05"},
      {"UTC", 0, "2026-07-15T12:34:56+00"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    EXPECT_EQ(probes::standardOffsetHours(), c.hours) << c.zone;
    EXPECT_EQ(probes::reportTimeText(july, probes::standardOffsetHours()), c.text) << c.zone;
  }
  if (saved != nullptr) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
