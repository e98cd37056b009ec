// Window-event hooks: a page asks to have one of its global functions called
// when another window (or its own) is closing, destroyed or has its document
// ready.
//
// The manager only keeps the hooks; the window host runs them (it owns the
// engine). Threads: any thread; every operation takes the manager's lock for
// the map operation only, so a hook list handed out is a copy and running it
// may register or delete hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/my_js_value.h"

// One window-event hook.
struct MBHookObj {
  std::int32_t hook_id = 0;      // 1 .. 0x7FFFFFFE, unique among live hooks
  std::int32_t receiver_id = 0;  // the window whose page function is called
  std::int32_t event_code = 0;   // kEventClosing, kEventDestroyed or kEventDocumentReady
  std::string function_name;     // UTF-8; a property path of the receiver page's global object
  std::shared_ptr<ui::MyJsValue> user_value;  // the call's single argument
  std::int32_t stop_flag = 0;    // 1: this hook's result decides and the list stops here
};

class MBHookManager {
 public:
  static constexpr std::int32_t kEventClosing = 1;
  static constexpr std::int32_t kEventDestroyed = 2;
  static constexpr std::int32_t kEventDocumentReady = 3;

  // Registration results.
  static constexpr int kOk = 0;
  static constexpr int kUnknownEvent = 2;
  static constexpr int kUnknownWindow = 3;

  static constexpr std::int32_t kMaxHookId = 0x7FFFFFFE;

  // `last_hook_id` is where the id counter starts (the next id is one more).
  explicit MBHookManager(std::int32_t last_hook_id = 0) : counter_(last_hook_id) {}
  // Moves the id counter (the next id is one more, ids in use skipped).
  void setLastHookId(std::int32_t last_hook_id);

  // "zWindowCloseing" 1, "WindowDestroy" 2, "DocumentReady" 3, compared
  // without regard to ASCII case; 0 for any other name.
  [[nodiscard]] static std::int32_t eventCode(std::string_view name);

  struct Registration {
    int error = kOk;
    std::int32_t hook_id = 0;  // valid when error is kOk
  };
  // Appends a hook to the watched window's list. The caller has checked
  // that both windows exist (else kUnknownWindow: pass windows_exist false);
  // an unknown event name gives kUnknownEvent, checked first. The new id is
  // the counter plus one, wrapping from above kMaxHookId back to 1 and
  // skipping ids still in use.
  [[nodiscard]] Registration add(std::int32_t receiver_id, std::int32_t watched_id, std::string_view event_name,
                                 std::string function_name, std::shared_ptr<ui::MyJsValue> user_value,
                                 std::int32_t stop_flag, bool windows_exist);

  // Removes one hook; a list left empty goes. Unknown ids are ignored.
  void remove(std::int32_t hook_id);
  // Removes every hook watched on the window.
  void dropWatched(std::int32_t watched_id);
  void clear();

  // A copy of the hooks watched on the window, in registration order.
  [[nodiscard]] std::vector<MBHookObj> hooksOf(std::int32_t watched_id) const;
  // The watched window of a hook, 0 when the id is unknown.
  [[nodiscard]] std::int32_t watchedOf(std::int32_t hook_id) const;

 private:
  mutable std::mutex mu_;
  std::int32_t counter_;
  std::unordered_map<std::int32_t, std::vector<MBHookObj>> by_watched_;
  std::unordered_map<std::int32_t, std::int32_t> watched_of_;
};
