// Where the replies and events of one page request go.
//
// A json_callback is made for every request that reaches the second dispatch
// stage. It is shared by the dispatcher, the command handler and, while an
// acceleration runs, by the session, which switches it to queued delivery so
// that its later events reach the page through the command channel thread.
//
// Every document is written as one line of UTF-8 JSON with sorted keys.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <json/json.h>

#include "base/json_text.h"
#include "platform/window/window.h"

namespace app {

// What a callback needs from the engine it reports for: the queue its
// queued texts go to and the acceleration state its status events carry.
class CallbackHost {
 public:
  // Appends one text for the page of target to the queue the command
  // channel thread delivers from. Any thread.
  virtual void queueForPage(std::string text, platform::window::HWND target) = 0;
  // The acceleration state (0 idle, 1 starting, 2 accelerating, 3 stopping).
  // Any thread.
  [[nodiscard]] virtual int state() const = 0;

 protected:
  ~CallbackHost() = default;
};

using base::writeCompactJson;

// Delivers one text to the page of a window: copies it and sends
// UM_QRVS_CALLBACK synchronously (wParam = address of a std::string holding
// the text, lParam = target), so the call returns after the window's thread
// handled it. Returns 1, or 0 without sending when target is 0. Any thread;
// must not be called with a target owned by a thread that is blocked waiting
// for the caller.
int sendQrvsCallback(platform::window::HWND target, const char* text, std::size_t length);

class json_callback {
 public:
  using Deliver = int (*)(platform::window::HWND target, const char* text, std::size_t length);

  static constexpr int kModeDirect = 0;  // deliver at once through deliver()
  static constexpr int kModeQueued = 1;  // append to the engine's message list

  // deliver_fn is the routine of mode 0. host takes the texts of queued
  // delivery and supplies the state reported in status events; it must
  // outlive the callback.
  json_callback(CallbackHost& host, platform::window::HWND target, Deliver deliver_fn = sendQrvsCallback,
                int mode = kModeDirect);
  virtual ~json_callback() = default;
  json_callback(const json_callback&) = delete;
  json_callback& operator=(const json_callback&) = delete;

  // Sends one UTF-8 text. Mode 0: deliver(target, text) (0 when deliver is
  // unset); mode 1: queued for target, returns 1; any other mode sends
  // nothing and returns mode - 1. Any thread.
  virtual int send(const std::string& text);

  // {"context", "message", "type": "error"}.
  int sendError(const std::string& message);
  // {"accelerate_status", "call_source", "context", "error.code",
  //  "error.message", "message", "status", "type": "accelerate.status"}.
  int sendStatus(int code, const std::string& error_message, const std::string& status,
                 const std::string& message);

  [[nodiscard]] platform::window::HWND target() const { return target_; }
  [[nodiscard]] Deliver deliver() const { return deliver_; }

  [[nodiscard]] int mode() const { return mode_.load(); }
  void setMode(int mode) { mode_.store(mode); }

  // The request's "context" when it was a string, else empty.
  [[nodiscard]] std::string context() const;
  void setContext(std::string context);

  // The request type as received, or "system" once a session runs on its own.
  [[nodiscard]] std::string callSource() const;
  void setCallSource(std::string source);

 private:
  CallbackHost& host_;
  const platform::window::HWND target_;
  const Deliver deliver_;
  std::atomic<int> mode_;
  mutable std::mutex mutex_;  // context_ and call_source_
  std::string context_;
  std::string call_source_;
};

}  // namespace app
