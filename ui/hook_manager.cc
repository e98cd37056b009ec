/*
 * Keeps a registry of script hooks on window events, grouping each hook under the window it
 * watches and mapping each hook id back to that window so either side can be found directly. add
 * validates the event name, draws a fresh id from a wrapping counter and stores the hook; remove,
 * dropWatched and clear undo that, while hooksOf and watchedOf read it. Every method touching the
 * maps locks mu_, and removed hooks are moved into a local destroyed only after the lock is
 * released.
 */
#include "ui/hook_manager.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

std::int32_t MBHookManager::eventCode(std::string_view name) {
  static constexpr std::pair<std::string_view, std::int32_t> kNames[] = {
      {"zWindowCloseing", kEventClosing},
      {"WindowDestroy", kEventDestroyed},
      {"DocumentReady", kEventDocumentReady},
  };
  for (const auto& [known, code] : kNames) {
    // Matching ignores ASCII case, so "documentready" yields kEventDocumentReady; an unknown name
    // gives 0.
    if (base::equalsIgnoreAsciiCase(name, known)) return code;
  }
  return 0;
}

MBHookManager::Registration MBHookManager::add(std::int32_t receiver_id, std::int32_t watched_id,
                                               std::string_view event_name, std::string function_name,
                                               std::shared_ptr<ui::MyJsValue> user_value, std::int32_t stop_flag,
                                               bool windows_exist) {
  const std::int32_t code = eventCode(event_name);
  // The event is checked before the window flag, so an unknown event with no windows reports
  // kUnknownEvent.
  if (code == 0) return {kUnknownEvent, 0};
  if (!windows_exist) return {kUnknownWindow, 0};

  std::lock_guard lock(mu_);
  // Far fewer hooks than ids can live at once, so a free id is near.
  std::int32_t id = counter_;
  do {
    // Ids run from 1 to kMaxHookId and wrap: a counter at kMaxHookId or below zero restarts at 1,
    // so 0, the failure id, is never handed out. With the counter at 5 and id 6 in use, the result
    // is 7.
    id = id >= kMaxHookId || id < 0 ? 1 : id + 1;
  } while (watched_of_.contains(id));
  counter_ = id;
  MBHookObj hook;
  hook.hook_id = id;
  hook.receiver_id = receiver_id;
  hook.event_code = code;
  hook.function_name = std::move(function_name);
  hook.user_value = std::move(user_value);
  hook.stop_flag = stop_flag;
  by_watched_[watched_id].push_back(std::move(hook));
  watched_of_[id] = watched_id;
  return {kOk, id};
}

void MBHookManager::setLastHookId(std::int32_t last_hook_id) {
  std::lock_guard lock(mu_);
  // The next add tries last_hook_id + 1 first.
  counter_ = last_hook_id;
}

void MBHookManager::remove(std::int32_t hook_id) {
  std::vector<MBHookObj> gone;  // user values are released after the lock
  std::lock_guard lock(mu_);
  const auto watched = watched_of_.find(hook_id);
  if (watched == watched_of_.end()) return;
  const auto list = by_watched_.find(watched->second);
  if (list != by_watched_.end()) {
    auto& hooks = list->second;
    const auto it = std::find_if(hooks.begin(), hooks.end(), [&](const MBHookObj& h) { return h.hook_id == hook_id; });
    if (it != hooks.end()) {
      gone.push_back(std::move(*it));
      hooks.erase(it);
    }
    // An emptied window entry is erased, so by_watched_ holds only windows that have hooks.
    if (hooks.empty()) by_watched_.erase(list);
  }
  watched_of_.erase(watched);
}

void MBHookManager::dropWatched(std::int32_t watched_id) {
  std::vector<MBHookObj> gone;
  std::lock_guard lock(mu_);
  const auto list = by_watched_.find(watched_id);
  if (list == by_watched_.end()) return;
  for (const MBHookObj& hook : list->second) watched_of_.erase(hook.hook_id);
  gone = std::move(list->second);
  by_watched_.erase(list);
}

void MBHookManager::clear() {
  std::unordered_map<std::int32_t, std::vector<MBHookObj>> gone;
  std::lock_guard lock(mu_);
  // Swapping moves every hook into gone, which is declared before the lock and so released after
  // it.
  gone.swap(by_watched_);
  watched_of_.clear();
}

std::vector<MBHookObj> MBHookManager::hooksOf(std::int32_t watched_id) const {
  std::lock_guard lock(mu_);
  const auto list = by_watched_.find(watched_id);
  // Returns a copy, so callers can iterate without holding the lock while hooks change.
  return list == by_watched_.end() ? std::vector<MBHookObj>{} : list->second;
}

std::int32_t MBHookManager::watchedOf(std::int32_t hook_id) const {
  std::lock_guard lock(mu_);
  const auto watched = watched_of_.find(hook_id);
  // 0 stands for an unknown hook id.
  return watched == watched_of_.end() ? 0 : watched->second;
}
