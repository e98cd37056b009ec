// The acceleration engine's process-wide state: the queue of page events,
// the acceleration state, the current session and its thread, and the
// traffic statistics of the running (or last) session.
//
// States: 0 idle, 1 starting, 2 accelerating, 3 stopping. At most one
// session exists at a time. start() and stop() are called by the command
// handlers on the UI thread; the session thread moves the state on and
// returns it to 0 when the session ends, before it sends "stopped".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

#include "app/accelerate_session.h"
#include "app/json_callback.h"
#include "app/message_list.h"
#include "engine/packet/qel_statistics.h"

namespace app {

inline constexpr int kStateIdle = 0;
inline constexpr int kStateStarting = 1;
inline constexpr int kStateAccelerating = 2;
inline constexpr int kStateStopping = 3;

struct TrafficTotals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

class EngineContext {
 public:
  EngineContext();
  // Stops a running session and waits for its thread.
  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  [[nodiscard]] const std::shared_ptr<message_list>& messageList() const { return messages_; }

  // The acceleration state. Any thread.
  [[nodiscard]] int state() const { return state_.load(); }
  // Sets the state; returns the previous one. Any thread.
  int exchangeState(int state) { return state_.exchange(state); }

  // The statistics of the running session, or of the last one after it
  // ended; empty before the first session. Any thread.
  [[nodiscard]] std::shared_ptr<qel_statistics> statistics() const;
  void setStatistics(std::shared_ptr<qel_statistics> statistics);
  // Both totals of statistics(), each read atomically; zero without one.
  [[nodiscard]] TrafficTotals readTotals() const;

  // Installs what makes session bodies; empty restores the default, whose
  // sessions fail at once with kEngineUnavailable. Takes effect for the
  // next session. Any thread.
  void setSessionFactory(std::shared_ptr<AccelerateSessionFactory> factory);

  // Starts a session unless one exists: when the state is not 0 sends the
  // status (-3, "当前正在加速") to callback and returns false. Otherwise sets
  // the state to 1, joins the thread of an earlier session and starts a
  // session thread. The session's events go to callback, which should queue
  // (mode 1): the caller may later wait for the session thread. UI thread.
  bool start(std::shared_ptr<json_callback> callback, std::string key, std::string username,
             std::string password, std::string node_address, std::uint16_t node_port, Json::Value rule);

  // Asks the current session to stop. A given callback replaces the
  // session's, so "stopped" reaches the caller. The first request clears the
  // running flag, sets the state to 3 and wakes the session; concurrent and
  // later ones only replace the callback. False when there is no session.
  // Any thread.
  bool stop(std::shared_ptr<json_callback> callback);

  // The running session; empty when none. Any thread.
  [[nodiscard]] std::shared_ptr<accelerate> session() const;

 private:
  void sessionMain(std::shared_ptr<accelerate> session);

  const std::shared_ptr<message_list> messages_;
  std::atomic<int> state_{kStateIdle};

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<accelerate> session_;
  std::shared_ptr<qel_statistics> statistics_;
  std::shared_ptr<AccelerateSessionFactory> factory_;

  std::thread session_thread_;  // UI thread (start, destructor) only
};

// The process-wide engine context, created on first use.
EngineContext& engineContext();

}  // namespace app
