// The engine's queue of replies and events waiting for the page.
//
// Session threads append entries; the command channel thread takes them one
// at a time and delivers each text to its window. The list signals an event
// while it holds entries, so the channel thread can wait for it together with
// its other wake-ups.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/events.h"
#include "platform/window/window.h"

namespace app {

class message_list {
 public:
  struct Entry {
    std::string text;  // UTF-8
    platform::window::HWND target = 0;
  };

  message_list() = default;
  message_list(const message_list&) = delete;
  message_list& operator=(const message_list&) = delete;

  // Installs the event to set while the list is non-empty (a manual-reset
  // event owned by the caller and shared with the list). When entries are
  // already waiting it is set at once. Any thread.
  void setEvent(std::shared_ptr<platform::Event> event);

  // Appends an entry and sets the event. Any thread.
  void push(std::string text, platform::window::HWND target);

  // Takes the oldest entry; resets the event when it was the last one.
  // Empty when the list is empty. Any thread.
  [[nodiscard]] std::optional<Entry> pop();

  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::shared_ptr<platform::Event> event_;
};

}  // namespace app
