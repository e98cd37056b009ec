// The ping-session registry of the UI host: ping sessions started from
// pages, each with the window that started it, under ids the page uses.
//
// A record is registered first (insert), gets its session attached once the
// session runs (attach), and leaves either by id (remove) or with its window
// (takeWindow). The registry never stops a session itself: whoever takes a
// record out stops it after the lock is released, so a stop that waits for
// the session's threads never holds the lock those threads need to look
// their record up (lookup).
//
// Threads: every member may be called from any thread. A reader/writer
// lock guards the map: exclusive for insert, attach, remove and takeWindow,
// shared for lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/window/window.h"

namespace ui {

struct PingSessionRecord {
  static constexpr std::int32_t kPingKind = 28930;  // marks a ping record
  std::int32_t kind = kPingKind;
  std::string context;                  // the page's "Context" text
  platform::window::HWND window = 0;    // native handle of the starting window
  std::int32_t id = 0;
  std::int32_t window_id = 0;
  // Stops the attached session (argument: wait for its threads). Empty until
  // attached.
  std::function<void(bool wait)> stop;
};

class PingSessionRegistry {
 public:
  static constexpr std::int32_t kLastId = 2147483646;

  // Registers a record and returns its id: the counter plus one, wrapping
  // from kLastId to 1 and skipping ids in use.
  std::int32_t insert(std::string context, platform::window::HWND window, std::int32_t window_id);
  // Gives the record its session's stop; false when the id is not registered.
  bool attach(std::int32_t id, std::function<void(bool wait)> stop);
  // Takes the record out; nullopt when there is none.
  std::optional<PingSessionRecord> remove(std::int32_t id);
  // Takes out every record of the window, in id order.
  std::vector<PingSessionRecord> takeWindow(std::int32_t window_id);

  // What a report needs of a record: kind, context text, window.
  struct View {
    std::int32_t kind = 0;
    std::string context;
    platform::window::HWND window = 0;
  };
  [[nodiscard]] std::optional<View> lookup(std::int32_t id) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::int32_t last_id_ = 0;
  std::unordered_map<std::int32_t, PingSessionRecord> records_;
};

}  // namespace ui
