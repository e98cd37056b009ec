// Texts of the ping-log reports the service reads: readable byte counts
// and the report time. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace probes {

// A byte count as the reports show it; only its low 32 bits count: below
// 1024 "<n>B"; below 1 MiB the whole kilobytes with two decimals "1.00KB";
// below 1 GiB those kilobytes / 1024 "%.2fMB"; else / (1024 * 1024) "%.2fGB".
[[nodiscard]] std::string readableByteText(std::uint64_t count);

// The local zone's standard offset from UTC in whole hours (daylight saving
// ignored; a half-hour zone rounds toward zero), from the TZ rules in force.
[[nodiscard]] int standardOffsetHours();

// "yyyy-MM-ddThh:mm:ss" of the Unix time in ms shifted by `offset_hours`,
// followed by "+hh" (offset >= 0) or "-hh".
[[nodiscard]] std::string reportTimeText(std::int64_t unix_ms, int offset_hours);

}  // namespace probes
