// The acceleration engine's process-wide state: the queue of page events,
// the acceleration state, the current session and its thread, and the
// traffic statistics of the running (or last) session.
//
// The acceleration state is moved here and only here, by four transitions:
//
//   0 idle         -> 1 starting      start(): the page's "accelerate" was
//                                     accepted (UI thread)
//   1 starting     -> 2 accelerating  markAccelerating(): the session has
//                                     its node and capture up and no stop
//                                     was requested (session thread)
//   1, 2           -> 3 stopping      the first stop request of a session:
//                                     stop() (the page's close) or
//                                     requestStop() (the session itself:
//                                     lost login, end of its run)
//   any            -> 0 idle          the session thread, once the session
//                                     has ended, just before "stopped"
//
// So the page never sees 2 once a stop was requested, and never gets
// "connected" after its close was accepted. At most one session exists at a
// time.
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

class EngineContext final : public CallbackHost {
 public:
  EngineContext();
  // Stops a running session and waits for its thread.
  ~EngineContext();
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  [[nodiscard]] const std::shared_ptr<message_list>& messageList() const { return messages_; }
  // Appends to messageList(). Any thread.
  void queueForPage(std::string text, platform::window::HWND target) override;

  // The acceleration state. Any thread.
  [[nodiscard]] int state() const override { return state_.load(); }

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
  // status (-3, "当前正在加速") to callback and returns false. Otherwise moves
  // to 1, joins the thread of an earlier session and starts a session
  // thread. The session's events go to callback, switched to queued
  // delivery (mode 1): they are sent from the session thread, which the UI
  // thread may wait for. UI thread.
  bool start(std::shared_ptr<json_callback> callback, std::string key, std::string username,
             std::string password, std::string node_address, std::uint16_t node_port, Json::Value rule);

  // The page's close: a given callback replaces the session's, so "stopped"
  // reaches the caller with its call source; then the session's stop is
  // requested (see requestStop). False when there is no session. Any
  // thread.
  bool stop(std::shared_ptr<json_callback> callback);

  // A stop request of the session itself. The first request of a session
  // (from here or from stop()) clears its running flag, moves to 3 and wakes
  // its waitLoop(); later ones do nothing. True for the request that did
  // it. Any thread.
  bool requestStop(accelerate& session);

  // The session has its node and capture up. Unless a stop was requested,
  // moves 1 -> 2, sends "connected" on the session's callback and switches
  // the callback's call source to "system", so that the session's own later
  // events (a lost login) say so. False when a stop came first: nothing is
  // sent and the state stays. Checked and done under the same lock as
  // stop(), so a close either comes first (no "connected") or takes over the
  // callback afterwards (its "stopped" keeps "accelerate.close"). Session
  // thread.
  bool markAccelerating(accelerate& session);

  // The running session; empty when none. Any thread.
  [[nodiscard]] std::shared_ptr<accelerate> session() const;

 private:
  void sessionMain(std::shared_ptr<accelerate> session);
  bool requestStopLocked(accelerate& session);
  // Drops the session and moves to 0; returns the callback its "stopped"
  // goes to.
  std::shared_ptr<json_callback> finish(accelerate& session);

  const std::shared_ptr<message_list> messages_;
  // Written under mutex_, except 0 -> 1 in start(): the state is 0 only
  // while no session exists, so no other transition can race that one.
  std::atomic<int> state_{kStateIdle};

  mutable std::mutex mutex_;  // guards the members below and the transitions
  std::shared_ptr<accelerate> session_;
  std::shared_ptr<qel_statistics> statistics_;
  std::shared_ptr<AccelerateSessionFactory> factory_;

  std::thread session_thread_;  // UI thread (start, destructor) only
};

// The process-wide engine context, created on first use.
EngineContext& engineContext();

}  // namespace app
