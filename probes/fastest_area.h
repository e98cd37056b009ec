// Which node area answers fastest: every area's probe host is pinged at
// once by a per-reply ping session; the first six successful round trips of
// each area are kept, and the area whose six sum smallest wins. The answer
// is taken once the leader has not changed for 150 ms; without any area
// completing its six within 3500 ms the selection fails.
//
// Threads: GetFastNodeArea blocks its caller (up to 3500 ms plus the
// settling windows); the collector is fed on the ping session's consumer
// thread and read by the selecting thread under its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <json/value.h>

#include "ui/native_functions.h"

namespace probes {

inline constexpr std::uint32_t kSamplesNeeded = 6;
inline constexpr std::chrono::milliseconds kFirstAnswerLimit{3500};
inline constexpr std::chrono::milliseconds kSettleWindow{150};

struct AreaRecord {
  std::int32_t area_id = 0;
  std::string area_name;
  std::string speed_address;
  std::uint32_t successes = 0;
  std::uint32_t sum = 0;
  std::vector<std::int32_t> ping_list;  // samples in arrival order; -1 a failed echo
};

// The areas of one selection and their samples. Any thread.
class AreaCollector {
 public:
  // Adds or updates (same id: name and address from the later call) an area.
  void addArea(std::int32_t area_id, const std::string& name, const std::string& address);

  // One per-reply result document (the ping engine's): a success document
  // with "DoaminContext" naming an area adds its sample. Error documents
  // and unknown areas are logged through `log` and change nothing.
  void onReply(const Json::Value& document);

  // Waits until an area has completed its samples (false after `limit`),
  // then for as long as the leader keeps changing within each `window`.
  [[nodiscard]] bool waitForAnswer(std::chrono::milliseconds limit, std::chrono::milliseconds window);

  [[nodiscard]] std::int32_t bestAreaId() const;
  [[nodiscard]] std::uint32_t bestSum() const;
  // "area_ping_info" (every area, by id) and "selected_area_info".
  [[nodiscard]] Json::Value logDocument(std::int32_t selected_id, std::int32_t average_ping,
                                        std::uint32_t run_time_ms) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable improved_;
  std::map<std::int32_t, AreaRecord> areas_;
  std::uint64_t improvements_ = 0;
  std::int32_t best_area_id_ = 0;
  std::uint32_t best_sum_ = 4294967295U;
};

struct FastestAreaResult {
  bool success = false;
  int error = 0;             // 0, 2 (not JSON), 3 (no areas), 4 (no area completed)
  std::int32_t area_id = 0;
  std::int32_t ping = -1;    // the best sum / 6
  Json::Value log;           // the log document on success, null otherwise
};

// The whole selection for the page's input document.
[[nodiscard]] FastestAreaResult GetFastNodeArea(const std::string& input);

// The "zFastNodeArea2" notification text (compact JSON).
[[nodiscard]] std::string fastestAreaNotification(const std::string& context, const FastestAreaResult& result);

// eGetFastNodeArea [2] (text) -> {success, error, id, ping};
// eGetFastNodeArea2 [4] (window id, text) -> bool, the answer later as
// "zFastNodeArea2" through UM_NET_CALLBACK to that window.
[[nodiscard]] std::span<const ui::NativeFunction> fastestAreaFunctions();

}  // namespace probes
