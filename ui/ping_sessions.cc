/*
 * Keeps page ping sessions in a map keyed by id under one reader/writer lock, with a running
 * counter that picks the next free id. Writers take the lock exclusively and hand records back by
 * value, so a record's stop function leaves the registry with it. lookup copies out only the
 * fields a report needs, under a shared lock.
 */
#include "ui/ping_sessions.h"

#include <algorithm>
#include <mutex>

namespace ui {

std::int32_t PingSessionRegistry::insert(std::string context, platform::window::HWND window,
                                         std::int32_t window_id) {
  std::unique_lock lock(lock_);
  std::int32_t id = last_id_;
  do {
    // Example: with last_id_ at kLastId the next id is 1, and if 1 is still registered the loop
    // moves on to 2.
    id = id >= kLastId ? 1 : id + 1;
  } while (records_.contains(id));
  last_id_ = id;
  PingSessionRecord& record = records_[id];
  record.context = std::move(context);
  record.window = window;
  record.id = id;
  record.window_id = window_id;
  return id;
}

bool PingSessionRegistry::attach(std::int32_t id, std::function<void(bool wait)> stop) {
  std::unique_lock lock(lock_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  it->second.stop = std::move(stop);
  return true;
}

std::optional<PingSessionRecord> PingSessionRegistry::remove(std::int32_t id) {
  std::unique_lock lock(lock_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // The record is moved out before the erase so its stop function reaches the caller.
  PingSessionRecord record = std::move(it->second);
  records_.erase(it);
  return record;
}

std::vector<PingSessionRecord> PingSessionRegistry::takeWindow(std::int32_t window_id) {
  std::vector<PingSessionRecord> taken;
  {
    std::unique_lock lock(lock_);
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second.window_id == window_id) {
        taken.push_back(std::move(it->second));
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sorted after the lock is released, because the map's own order is arbitrary.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return taken;
}

std::optional<PingSessionRegistry::View> PingSessionRegistry::lookup(std::int32_t id) const {
  std::shared_lock lock(lock_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return View{it->second.kind, it->second.context, it->second.window};
}

std::size_t PingSessionRegistry::size() const {
  std::shared_lock lock(lock_);
  return records_.size();
}

}  // namespace ui
