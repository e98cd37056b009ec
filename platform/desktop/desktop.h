// The desktop layer: what the program asks of the user's desktop shell
// (tray icons for now), behind one small interface with two
// implementations:
// - the desktop backend (platform/desktop/gtk): the real desktop of a
//   display and a session bus;
// - the headless backend (here): no desktop at all; a test driver, when
//   one is installed, answers in the desktop's place. Without a driver
//   every request is refused.
// A process uses one backend at a time, the headless one without a driver
// until another is installed.
//
// Threads: requests are made on the UI thread (the thread that runs GLib's
// default main context), which keeps serving window-system messages while
// a backend works. Installing or reading the backend is safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/window/window.h"

namespace platform::desktop {

// Size of a filled record (the shell's notify-icon record); 0 marks an
// empty one.
inline constexpr std::uint32_t kNotifyIconDataSize = 956;
// Record flags: the callback message, the icon and the tip are valid.
inline constexpr std::uint32_t NIF_MESSAGE = 0x1;
inline constexpr std::uint32_t NIF_ICON = 0x2;
inline constexpr std::uint32_t NIF_TIP = 0x4;
// Tip field in UTF-16 units, terminator included.
inline constexpr std::size_t kTipUnits = 128;

// One tray icon as the program describes it to the shell.
struct NotifyIconData {
  std::uint32_t size = 0;
  window::HWND window = 0;        // the owning window: clicks are sent there
  std::uint32_t id = 0;           // the icon's id within the program
  std::uint32_t flags = 0;
  window::UINT callback_message = 0;
  // The image shown; null shows none.
  std::shared_ptr<const window::Icon> icon;
  // Zero-terminated UTF-16.
  std::array<char16_t, kTipUnits> tip{};
};

// The tip as UTF-8 (up to its terminator).
[[nodiscard]] std::string tipText(const NotifyIconData& data);

enum class TrayOperation { kAdd, kModify, kDelete };

// What a click on a tray icon becomes, for every backend alike: the
// record's callback message sent (synchronously) to its window with the
// icon id in wParam and the mouse message (WM_LBUTTONUP or WM_RBUTTONUP)
// in lParam, while getCursorPos on this thread reports (x, y), the point
// the desktop gave for the click. Returns the window's answer (0 when the
// window is gone).
window::LRESULT sendTrayClick(const NotifyIconData& data, window::UINT mouse_message, int x, int y);

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // Adds, changes or removes a tray icon (the record's window and id name
  // it). False when the desktop refused: no tray to show it in, an id
  // already shown (add) or not shown (modify, delete). UI thread.
  virtual bool notifyIcon(TrayOperation operation, const NotifyIconData& data) = 0;
};

// Plays the desktop for the headless backend (tests). Each answer is what
// the desktop would have answered; a driver clicks an icon with
// sendTrayClick.
class HeadlessDriver {
 public:
  virtual ~HeadlessDriver() = default;
  virtual bool notifyIcon(TrayOperation operation, const NotifyIconData& data) = 0;
};

class HeadlessDesktop final : public DesktopBackend {
 public:
  explicit HeadlessDesktop(std::shared_ptr<HeadlessDriver> driver = nullptr) : driver_(std::move(driver)) {}
  bool notifyIcon(TrayOperation operation, const NotifyIconData& data) override;

 private:
  std::shared_ptr<HeadlessDriver> driver_;
};

// Installs the backend later requests use and returns the one it replaces;
// nullptr installs a headless backend without a driver. A request already
// running finishes on the backend it started with.
std::shared_ptr<DesktopBackend> setDesktopBackend(std::shared_ptr<DesktopBackend> backend);
[[nodiscard]] std::shared_ptr<DesktopBackend> desktopBackend();

// The shell's notify-icon call: the request made on the installed backend.
bool shellNotifyIcon(TrayOperation operation, const NotifyIconData& data);

}  // namespace platform::desktop
