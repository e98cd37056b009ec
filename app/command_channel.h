// The page's command channel to the acceleration engine.
//
// post() takes a JSON command from the page (UI thread) and dispatches it in
// two stages: the first stage answers the queries "get.channel" and
// "get.version" at once and does the bookkeeping of "accelerate" and
// "accelerate.close"; the second stage builds a json_callback for the
// calling window and runs the command's handler. Replies delivered at once
// reach the window's page inside post().
//
// The channel thread, started by start(), delivers the engine's queued
// events one at a time (a synchronous cross-thread send to their window, so
// they arrive in order) and once a second samples the session's traffic
// totals into per-second and peak rates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <json/json.h>

#include "app/engine_context.h"
#include "app/json_callback.h"
#include "platform/events.h"
#include "platform/window/window.h"

class ZunLogger;

namespace app {

class CommandChannel {
 public:
  // engine must outlive the channel. Creates the events, the timer and the
  // "qrvs_object" logger; starts nothing.
  explicit CommandChannel(EngineContext& engine);
  // Stops the thread when it runs.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Hands the message event to the engine's message list, arms the one-
  // second tick (first tick at once) and starts the channel thread. False
  // when the thread already exists or the timer cannot be armed.
  [[nodiscard]] bool start();
  // Stops the tick and the thread and waits for it. Must not be called while
  // a queued event is being sent to a window of the calling thread (the send
  // would wait for this thread): end the message loop and destroy the
  // windows first.
  void stop();

  // Dispatches one command text (UTF-8) from the page of window target.
  // True for an answered query and when a handler ran and returned non-zero.
  // UI thread (the thread of target).
  [[nodiscard]] bool post(platform::window::HWND target, std::string_view text);

  // One sample of the traffic totals; the channel thread runs it every
  // second. Public so the sampling can be driven directly.
  void tick();

  // The last "RuleMode" received with an "accelerate" command; "" at first.
  [[nodiscard]] std::string ruleMode() const;

  // The rate counters; readable from any thread without a lock.
  [[nodiscard]] std::uint64_t previousSendTotal() const { return prev_send_total_.load(); }
  [[nodiscard]] std::uint64_t previousReadTotal() const { return prev_read_total_.load(); }
  [[nodiscard]] std::uint64_t sendPerSecond() const { return send_per_second_.load(); }
  [[nodiscard]] std::uint64_t readPerSecond() const { return read_per_second_.load(); }
  [[nodiscard]] std::uint64_t peakSendPerSecond() const { return peak_send_per_second_.load(); }
  [[nodiscard]] std::uint64_t peakReadPerSecond() const { return peak_read_per_second_.load(); }

 private:
  int secondStage(platform::window::HWND target, std::string_view text);
  // First-stage handlers; true when the second stage is to run.
  bool firstAccelerate(const Json::Value& request);
  bool firstAccelerateClose();
  bool replyQuery(platform::window::HWND target, const Json::Value& request, const char* type,
                  const std::string& value);
  void clearCounters();
  void threadMain();

  EngineContext& engine_;
  const std::shared_ptr<platform::Event> message_event_;
  platform::Event stop_event_{platform::Event::Reset::kManual};
  platform::Timer tick_timer_;
  const std::shared_ptr<ZunLogger> logger_;

  mutable std::mutex rule_mode_mutex_;
  std::string rule_mode_;

  std::atomic<std::int32_t> running_{0};
  std::thread thread_;

  // tick() and clearCounters() run on different threads; the mutex keeps a
  // clear from being undone by a sample taken at the same moment.
  std::mutex counters_mutex_;
  bool rebase_ = false;  // the next sample only records the totals...
  // ...unless the statistics are no longer these (those of the session
  // running when the counters were cleared): a new session's statistics
  // hold only what came after the clearing.
  std::weak_ptr<qel_statistics> cleared_statistics_;
  std::atomic<std::uint64_t> prev_send_total_{0};
  std::atomic<std::uint64_t> prev_read_total_{0};
  std::atomic<std::uint64_t> send_per_second_{0};
  std::atomic<std::uint64_t> read_per_second_{0};
  std::atomic<std::uint64_t> peak_send_per_second_{0};
  std::atomic<std::uint64_t> peak_read_per_second_{0};
};

// The process-wide command channel over engineContext(), created on first
// use.
CommandChannel& commandChannel();

}  // namespace app
