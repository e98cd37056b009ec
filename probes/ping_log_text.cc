/*
 * Formats the byte counts and times that ping-log reports show; each function stands alone and
 * keeps no state.
 */
#include "probes/ping_log_text.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace probes {

std::string readableByteText(std::uint64_t count) {
  // Truncating to 32 bits means 4 GiB plus 5 bytes prints as "5B".
  const auto low = static_cast<std::uint32_t>(count);
  char text[48];
  if (low < 1024u) {
    std::snprintf(text, sizeof text, "%uB", low);
  } else if (low < 1024u * 1024u) {
    // Integer division drops the remainder first: 1536 bytes gives 1 and prints "1.00KB". The MB
    // branch keeps fractions, so 1,572,864 gives 1536 / 1024.0 and prints "1.50MB".
    std::snprintf(text, sizeof text, "%.2fKB", static_cast<double>(low / 1024u));
  } else if (low < 1024u * 1024u * 1024u) {
    std::snprintf(text, sizeof text, "%.2fMB", static_cast<double>(low / 1024u) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.2fGB", static_cast<double>(low / 1024u) / (1024.0 * 1024.0));
  }
  return text;
}

int standardOffsetHours() {
  ::tzset();
  // `timezone` holds seconds west of UTC for the zone's standard time; the
  // bias in minutes divided by -60, truncated.
  const long bias_minutes = ::timezone / 60;
  // For UTC+8, timezone is -28800, which gives -480 minutes and then 480 / 60 = 8; a +5:30 zone
  // gives 330 / 60 = 5.
  return static_cast<int>(-bias_minutes / 60);
}

std::string reportTimeText(std::int64_t unix_ms, int offset_hours) {
  // Rounds negative times down to the earlier second: -1 ms becomes (-1 - 999) / 1000 = -1 rather
  // than 0.
  const std::int64_t seconds = (unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000) +
                               static_cast<std::int64_t>(offset_hours) * 3600;
  const auto shifted = static_cast<time_t>(seconds);
  struct tm parts {};
  // A time gmtime_r cannot represent gives an empty text.
  if (::gmtime_r(&shifted, &parts) == nullptr) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, offset_hours >= 0 ? '+' : '-',
                std::abs(offset_hours));
  return text;
}

}  // namespace probes
