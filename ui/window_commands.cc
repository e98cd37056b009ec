// The window commands and positioning operations of the UI host.
#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"
#include "ui/window_host.h"

namespace win = platform::window;

namespace {

// Flags for z-order-only changes: position, size and activation stay as they are.
constexpr win::UINT kKeepPlace = win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE;

}  // namespace

void MBWindowHost::bringToFront(HWND hwnd) {
  // The desktop offers no way to take the foreground from another program
  // or to share input state between threads; activating is all there is.
  win::setActiveWindow(hwnd);
  win::setForegroundWindow(hwnd);
}

void MBWindowHost::showAsTopmostToolWindow(HWND hwnd) {
  // Adds the tool-window style and clears the app-window style, then raises the window above
  // non-topmost windows and activates it. loadUrl calls this for a window whose pop-up menu flag
  // is 1.
  win::setWindowLong(hwnd, win::GWL_EXSTYLE,
                     (win::getWindowLong(hwnd, win::GWL_EXSTYLE) | win::WS_EX_TOOLWINDOW) & ~win::WS_EX_APPWINDOW);
  win::setWindowPos(hwnd, win::HWND_TOPMOST, 0, 0, 0, 0, kKeepPlace);
  bringToFront(hwnd);
}

void MBWindowHost::windowCommand(HWND hwnd, std::string_view command) {
  enum class Command { kClose, kMax, kMin, kMaxSize, kMinSize, kHide, kShow, kTop, kUnTop, kMoveTop, kActiva,
                       kUnEnable, kEnable, kMove, kOpenDev };
  static constexpr std::array<std::pair<std::string_view, Command>, 15> kCommands = {{
      {"close", Command::kClose},     {"max", Command::kMax},         {"min", Command::kMin},
      {"MaxSize", Command::kMaxSize}, {"MinSize", Command::kMinSize}, {"Hide", Command::kHide},
      {"Show", Command::kShow},       {"Top", Command::kTop},         {"UnTop", Command::kUnTop},
      {"MoveTop", Command::kMoveTop}, {"Activa", Command::kActiva},   {"UnEnable", Command::kUnEnable},
      {"Enable", Command::kEnable},   {"move", Command::kMove},       {"OpenDev", Command::kOpenDev},
  }};
  // Command names match with ASCII case folded, so "CLOSE" and "close" act alike. An unknown name
  // does nothing.
  const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                  [&](const auto& entry) { return base::equalsIgnoreAsciiCase(entry.first, command); });
  if (found == kCommands.end()) return;

  switch (found->second) {
    case Command::kClose:
      // Posted, so the close is handled after the current call returns.
      win::postMessage(hwnd, win::WM_CLOSE, 0, 0);
      break;
    case Command::kMax:
      // Toggles the state: a zoomed window is restored, and any other is maximised.
      win::postMessage(hwnd, win::WM_SYSCOMMAND, win::isZoomed(hwnd) ? win::SC_RESTORE : win::SC_MAXIMIZE, 0);
      break;
    case Command::kMin:
      win::showWindow(hwnd, win::SW_MINIMIZE);
      break;
    case Command::kMaxSize:
      win::showWindow(hwnd, win::SW_MAXIMIZE);
      break;
    case Command::kMinSize:
      win::showWindow(hwnd, win::SW_RESTORE);
      break;
    case Command::kHide:
      win::showWindow(hwnd, win::SW_HIDE);
      break;
    case Command::kShow:
      // A visible window is only raised and activated. A hidden one is shown in its normal state.
      if (win::isWindowVisible(hwnd)) {
        bringToFront(hwnd);
      } else {
        win::showWindow(hwnd, win::SW_SHOWNORMAL);
      }
      break;
    case Command::kTop:
      win::setWindowPos(hwnd, win::HWND_TOPMOST, 0, 0, 0, 0, kKeepPlace);
      break;
    case Command::kUnTop:
      win::setWindowPos(hwnd, win::HWND_NOTOPMOST, 0, 0, 0, 0, kKeepPlace);
      break;
    case Command::kMoveTop:
      win::setWindowPos(hwnd, win::HWND_TOP, 0, 0, 0, 0, kKeepPlace);
      break;
    case Command::kActiva:
      bringToFront(hwnd);
      break;
    case Command::kUnEnable:
      // Clearing kInputEnabled makes wrapperProc drop keyboard and mouse messages. Releasing
      // capture ends a press that is already holding the mouse.
      win::setWindowLong(hwnd, win::GWL_USERDATA, win::getWindowLong(hwnd, win::GWL_USERDATA) & ~kInputEnabled);
      win::releaseCapture();
      break;
    case Command::kEnable:
      win::setWindowLong(hwnd, win::GWL_USERDATA, win::getWindowLong(hwnd, win::GWL_USERDATA) | kInputEnabled);
      break;
    case Command::kMove:
      // Capture is released first, so the posted caption press starts a window drag from the
      // current mouse position.
      win::releaseCapture();
      win::postMessage(hwnd, win::WM_NCLBUTTONDOWN, win::HTCAPTION, 0);
      break;
    case Command::kOpenDev:
      // viewOfHandle gives null for an unregistered window, and openDeveloperTools then does
      // nothing.
      openDeveloperTools(viewOfHandle(hwnd));
      break;
  }
}

// handleOf gives 0 for an unknown id, and getWindowRect refuses it. The false result then leaves
// both outputs untouched.
bool MBWindowHost::sizeOf(std::int32_t id, int* width, int* height) const {
  win::RECT rect;
  if (!win::getWindowRect(handleOf(id), &rect)) return false;
  *width = rect.width();
  *height = rect.height();
  return true;
}

bool MBWindowHost::positionOf(std::int32_t id, int* left, int* top) const {
  win::RECT rect;
  if (!win::getWindowRect(handleOf(id), &rect)) return false;
  *left = rect.left;
  *top = rect.top;
  return true;
}

// The shared step of the geometry setters. It reads the current rectangle, lets `place` compute
// the target from it, then moves and repaints the window. False when the window is unknown or
// either call fails.
bool MBWindowHost::placeWindow(std::int32_t id, const std::function<win::RECT(const win::RECT&)>& place) {
  const HWND hwnd = handleOf(id);
  win::RECT rect;
  if (!win::getWindowRect(hwnd, &rect)) return false;
  const win::RECT target = place(rect);
  return win::moveWindow(hwnd, target.left, target.top, target.width(), target.height(), true);
}

bool MBWindowHost::setSize(std::int32_t id, int width, int height) {
  // Keeps the top-left corner and sets the size.
  return placeWindow(id, [&](const win::RECT& r) { return win::RECT{r.left, r.top, r.left + width, r.top + height}; });
}

bool MBWindowHost::move(std::int32_t id, int dx, int dy) {
  return placeWindow(
      id, [&](const win::RECT& r) { return win::RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; });
}

// Keeps the size and moves the top-left corner to (x, y).
bool MBWindowHost::setPosition(std::int32_t id, int x, int y) {
  return placeWindow(id, [&](const win::RECT& r) { return win::RECT{x, y, x + r.width(), y + r.height()}; });
}

// Places the window at x unless it would reach the right screen edge; then it ends at x instead.
// It goes above y when that stays below the screen's top, else at y. Example: screen 1920 wide,
// window 300x200, x=1800, y=500: 2100 is not below 1920, so left=1500. 300 is above 0, so top=300.
bool MBWindowHost::reversePosition(std::int32_t id, int x, int y) {
  const int screen_width = screenSize().width;
  return placeWindow(id, [&](const win::RECT& r) {
    const int left = x + r.width() < screen_width ? x : x - r.width();
    const int top = y - r.height() > 0 ? y - r.height() : y;
    return win::RECT{left, top, left + r.width(), top + r.height()};
  });
}

// Puts the window right of `other`, or left of it when the right side would pass the screen width.
// Its top is `offset` below other's top, lifted by its own height when it would pass the bottom.
// Example: screen 1920x1080, other at (1700,900) 200 wide, window 300x250, offset 10. 2200>1920
// gives left=1400; 1160>1080 gives top=900-250+10=660.
bool MBWindowHost::reversePositionBeside(std::int32_t id, std::int32_t other_id, int offset) {
  win::RECT other;
  if (!win::getWindowRect(handleOf(other_id), &other)) return false;
  const win::ScreenSize screen = screenSize();
  return placeWindow(id, [&](const win::RECT& r) {
    const int w = r.width();
    const int h = r.height();
    const int left = other.left + other.width() + w > screen.width ? other.left - w : other.left + other.width();
    int other_top = other.top;
    if (other_top + h + offset > screen.height) other_top -= h;
    const int top = other_top + offset;
    return win::RECT{left, top, left + w, top + h};
  });
}

bool MBWindowHost::center(std::int32_t id) {
  const HWND hwnd = handleOf(id);
  // The handle is checked here because centerWindow reports no failure.
  if (!win::isWindow(hwnd)) return false;
  centerWindow(hwnd);
  return true;
}

bool MBWindowHost::roundCorners(std::int32_t id, int ellipse_width, int ellipse_height) {
  const HWND hwnd = handleOf(id);
  win::RECT rect;
  if (!win::getWindowRect(hwnd, &rect)) return false;
  win::Region region;
  // The region is in window coordinates, hence the origin at 0,0. The two ellipse sizes round its
  // corners.
  region.rect = win::RECT{0, 0, rect.width(), rect.height()};
  region.ellipseWidth = ellipse_width;
  region.ellipseHeight = ellipse_height;
  return win::setWindowRgn(hwnd, region, true);
}

bool MBWindowHost::setAlpha(std::int32_t id, std::optional<std::uint8_t> alpha,
                            std::optional<std::uint32_t> color_key) {
  const HWND hwnd = handleOf(id);
  if (!win::isWindow(hwnd)) return false;
  win::setWindowLong(hwnd, win::GWL_EXSTYLE, win::getWindowLong(hwnd, win::GWL_EXSTYLE) | win::WS_EX_LAYERED);
  // Each flag is set only for a value that is present. An absent value passes 0, which its missing
  // flag leaves unused.
  const win::UINT flags = (alpha ? win::LWA_ALPHA : 0) | (color_key ? win::LWA_COLORKEY : 0);
  win::setLayeredWindowAttributes(hwnd, color_key.value_or(0), alpha.value_or(0), flags);
  return win::redrawWindow(hwnd);
}

bool MBWindowHost::clearBorder(std::int32_t id) {
  const HWND hwnd = handleOf(id);
  if (!win::isWindow(hwnd)) return false;
  // Keeps only visibility, clipping, the system menu and the minimise and maximise boxes, so other
  // style bits such as caption and frame go. Every extended style is cleared too, including a
  // layered style set by setAlpha.
  constexpr win::LONG_PTR kKept = win::WS_VISIBLE | win::WS_CLIPSIBLINGS | win::WS_CLIPCHILDREN | win::WS_SYSMENU |
                                  win::WS_MINIMIZEBOX | win::WS_MAXIMIZEBOX;
  win::setWindowLong(hwnd, win::GWL_STYLE, win::getWindowLong(hwnd, win::GWL_STYLE) & kKept);
  win::setWindowLong(hwnd, win::GWL_EXSTYLE, 0);
  return true;
}

bool MBWindowHost::flash(std::int32_t id, bool invert) { return win::flashWindow(handleOf(id), invert); }

// Used by both reverse placements to test the right and bottom edges.
win::ScreenSize MBWindowHost::screenSize() { return win::screenSize(); }
