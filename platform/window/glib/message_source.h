// The calling thread's window-system message queue as a GLib main-context
// source, for a UI thread whose loop is GLib's (GTK, WebKitGTK).
//
// The queue's wake-up eventfd is polled by the source, so a message posted
// or sent from any thread wakes the context. Each dispatch handles the sent
// messages, then posted messages and due timers in getMessage's order:
// window messages go to their window procedure (dispatchMessage), thread
// messages (no window) to Options::on_thread_message. The source may recurse:
// a nested g_main_context_iteration on the same context inside a window
// procedure (a modal loop, a GTK dialog) keeps delivering messages.
//
// A taken WM_QUIT ends delivery: the source records the exit code and stops
// taking messages until takeQuit collects it (runMessageLoop does that);
// whatever was queued after it stays in the queue.
//
// Threads: construct, detach, destroy and iterate the context only on the
// thread whose queue this is (the UI thread), and attach at most one source
// per thread. Other threads talk to it only through postMessage,
// postThreadMessage and sendMessage.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>

#include "platform/window/window.h"

namespace platform::window {

class GlibMessageSource {
 public:
  struct Options {
    // Receives messages without a window; they are dropped when empty.
    std::function<void(const MSG&)> on_thread_message;
    // Messages taken per dispatch before GLib runs its other sources again.
    int batch = 64;
  };

  // Attaches the calling thread's queue to `context` (nullptr: GLib's global
  // default context), which this thread must be the one to iterate. On
  // failure (no eventfd) attached() is false and nothing is attached.
  explicit GlibMessageSource(GMainContext* context = nullptr);
  GlibMessageSource(GMainContext* context, Options options);
  GlibMessageSource(const GlibMessageSource&) = delete;
  GlibMessageSource& operator=(const GlibMessageSource&) = delete;
  // Detaches.
  ~GlibMessageSource();

  // Removes the source from its context: from now on no message is
  // dispatched by it (also not the rest of a dispatch in progress, when a
  // window procedure detaches), and undelivered messages stay queued for
  // getMessage/peekMessage. Idempotent.
  void detach();
  [[nodiscard]] bool attached() const { return source_ != nullptr; }
  [[nodiscard]] GMainContext* context() const { return context_; }

  // The exit code of a WM_QUIT the source took and that nobody collected
  // yet; collecting it lets the source deliver messages again.
  std::optional<int> takeQuit();

 private:
  GMainContext* context_ = nullptr;  // referenced while attached
  GSource* source_ = nullptr;        // our reference; null once detached
};

// A getMessage-style loop on GLib: iterates source.context() until the
// source takes WM_QUIT and returns its exit code (wParam). Returns -1 when
// the source is or becomes detached. Call on the source's thread; the source
// object must outlive the call.
int runMessageLoop(GlibMessageSource& source);

}  // namespace platform::window
