/*
 * A mutex-guarded FIFO of texts bound for windows that keeps a shared event set exactly while
 * entries wait. push sets it, and pop resets it when it takes the last entry or finds none.
 * setEvent sets a newly installed event at once if entries are already queued.
 */
#include "app/message_list.h"

#include <utility>

namespace app {

void message_list::setEvent(std::shared_ptr<platform::Event> event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = std::move(event);
  if (event_ != nullptr && !entries_.empty()) event_->set();
}

void message_list::push(std::string text, platform::window::HWND target) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{std::move(text), target});
  if (event_ != nullptr) event_->set();
}

std::optional<message_list::Entry> message_list::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) {
    // A stale signal would make the reader spin; clear it.
    if (event_ != nullptr) event_->reset();
    return std::nullopt;
  }
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  if (entries_.empty() && event_ != nullptr) event_->reset();
  return entry;
}

std::size_t message_list::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace app
