// One acceleration session and the seam to the work it does.
//
// An `accelerate` object is the session's state machine: the running flag,
// the stop / login-lost / connection-lost events, the callback its status
// events go to and the statistics it counts into. What the session actually
// does between "running" and "stopped" (reach the node, divert traffic,
// classify packets) is a SessionBody made by the AccelerateSessionFactory
// installed on the EngineContext.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <json/json.h>

#include "app/json_callback.h"
#include "engine/packet/qel_statistics.h"
#include "platform/events.h"

namespace app {

class EngineContext;
class accelerate;

// What a session starts with.
struct SessionArguments {
  std::shared_ptr<json_callback> callback;  // where status events go
  EngineContext* engine = nullptr;
  std::uint16_t nodePort = 0;
  std::string key;
  std::string username;
  std::string password;
  std::string nodeAddress;  // the node address text as the page sent it
  Json::Value rule;         // copy of the request's "rule" (null when absent)
};

// The work of one session. Made on the session thread and used only there.
class SessionBody {
 public:
  virtual ~SessionBody() = default;

  // Called after the session was marked running and its statistics cleared.
  // Sets up everything the session needs, checking session.stopRequested()
  // before each step so that a close during the start skips the rest; once
  // it is up, calls session.reportConnected() and, when that succeeds,
  // session.waitLoop(), which returns when the session is to end; then
  // tears everything down. Returns the result text carried by "stopped":
  // "" after a normal end or a close, the reason after a failed start. The
  // session requests its own stop after run() returns, so run() need not.
  virtual std::string run(accelerate& session) = 0;

  // Called from waitLoop() when the connection-lost event fires: repair the
  // node's data connection without telling the page.
  virtual void reconnect() {}
};

// Makes session bodies; installed on the EngineContext. Shared by the UI
// thread (installation) and the session threads.
class AccelerateSessionFactory {
 public:
  virtual ~AccelerateSessionFactory() = default;

  // Called on the session thread at the start of every session; an empty
  // result ends the start at once with the text of kEngineUnavailable.
  [[nodiscard]] virtual std::unique_ptr<SessionBody> createBody(const SessionArguments& args) = 0;

  // Flushes the system's DNS resolver cache. Called when a session connects
  // and on every stop request of a session, on the session thread.
  virtual void flushResolverCache() {}
};

// Result text of a session when no working body is available.
inline constexpr const char* kEngineUnavailable = "acceleration engine unavailable";

// The factory used until another one is installed: every body fails the
// start at once with kEngineUnavailable.
[[nodiscard]] std::shared_ptr<AccelerateSessionFactory> unavailableSessionFactory();

class accelerate {
 public:
  // Creates the session's statistics and its three auto-reset events.
  // Made by EngineContext::start; the engine must outlive the session. The
  // engine moves the acceleration state; the session asks it to.
  accelerate(EngineContext& engine, SessionArguments args, std::shared_ptr<AccelerateSessionFactory> factory);
  virtual ~accelerate() = default;
  accelerate(const accelerate&) = delete;
  accelerate& operator=(const accelerate&) = delete;

  // A stop request of the session (lost login, end of its run): the first
  // one from any source clears the running flag, moves the engine to 3 and
  // wakes waitLoop(); later ones do nothing more (EngineContext::
  // requestStop). Every request flushes the DNS resolver cache. Any thread.
  virtual void requestStop();
  // Marks the session running; returns whether it already was. A stop that
  // was requested before the session ran stays in force: the flag is then
  // left clear. Session thread.
  virtual bool markRunning();
  // Returns at once unless the session is running. Otherwise waits for the
  // stop event (returns), the login-lost event (requests a stop, waits on)
  // or the connection-lost event (asks the body to reconnect, waits on).
  // A failing wait ends the session too. Session thread.
  virtual void waitLoop();

  // The body has the node and the capture up: unless a stop was requested,
  // flushes the DNS resolver cache, moves the engine to 2, sends
  // "connected" and from then on reports the session's own events with the
  // call source "system" (EngineContext::markAccelerating). False when a
  // stop came first: nothing was sent and the body goes on to its tear-down.
  // Session thread.
  [[nodiscard]] bool reportConnected();

  [[nodiscard]] const SessionArguments& arguments() const { return args_; }
  [[nodiscard]] const std::shared_ptr<qel_statistics>& statistics() const { return statistics_; }

  // Handed to the node client, which sets them when its login is lost or
  // its data connection breaks.
  [[nodiscard]] platform::Event& loginLostEvent() { return login_lost_; }
  [[nodiscard]] platform::Event& connectionLostEvent() { return connection_lost_; }

  [[nodiscard]] bool running() const { return run_flag_.load() == kRunning; }
  // True once any stop request reached the session.
  [[nodiscard]] bool stopRequested() const { return run_flag_.load() == kStopped; }

  [[nodiscard]] std::shared_ptr<json_callback> callback() const;
  void setCallback(std::shared_ptr<json_callback> callback);

 private:
  friend class EngineContext;

  enum RunFlag : int { kNotStarted = 0, kRunning = 1, kStopped = 2 };

  // The session's whole life on its thread; returns the result text.
  std::string run();
  // Clears the running flag once; true for the request that did it.
  bool clearRunning();
  // Wakes waitLoop() for good.
  void wake() { stop_.set(); }
  [[nodiscard]] bool eventsValid() const;
  void flushResolverCache();

  EngineContext& engine_;
  const SessionArguments args_;
  const std::shared_ptr<AccelerateSessionFactory> factory_;
  const std::shared_ptr<qel_statistics> statistics_;
  std::atomic<int> run_flag_{kNotStarted};
  platform::Event stop_{platform::Event::Reset::kAuto};
  platform::Event login_lost_{platform::Event::Reset::kAuto};
  platform::Event connection_lost_{platform::Event::Reset::kAuto};
  SessionBody* body_ = nullptr;  // while run() runs; session thread only

  mutable std::mutex callback_mutex_;
  std::shared_ptr<json_callback> callback_;
};

}  // namespace app
