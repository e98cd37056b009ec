// Tray icons of the web windows: an icon file and a tip shown by the
// desktop for a window, clicks on it sent back to that window as
// UM_TRAY_NOTIFY (see platform/desktop/desktop.h and ui/script_hooks.h).
//
// A window owns its icons (its tray-icon map); the host's owner map names
// the window of every live icon id. An icon shows its file's small image
// (the widest of at most 16 pixels, the deeper on equal widths) when made,
// and its file's deepest image after an update. Ids run from 1 to 65534.
//
// Threads: UI thread, like the windows; the owner map is guarded by the
// host's window lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/image/ico.h"
#include "platform/desktop/desktop.h"

namespace MBWindow {

// One tray icon. Shared: held in its window's tray-icon map.
class NotufyIcon {
 public:
  NotufyIcon() = default;
  // Removes the icon from the desktop when the record is filled.
  ~NotufyIcon();
  NotufyIcon(const NotufyIcon&) = delete;
  NotufyIcon& operator=(const NotufyIcon&) = delete;

  // The decoded images of the icon file.
  ZunImage::ICO icon;
  // What the desktop was given; size 0 until it was added.
  platform::desktop::NotifyIconData record;
};

}  // namespace MBWindow

namespace ui {

inline constexpr std::int32_t kMaxTrayIconId = 65534;
// Width of a small icon (the tray's).
inline constexpr std::uint32_t kSmallIconWidth = 16;
// Most UTF-16 units a tip may have.
inline constexpr std::size_t kMaxTipUnits = 120;

// The id after `counter` that `taken` does not claim: counter + 1 modulo
// 65535, 0 replaced by 1, tried at most 65535 times; 0 when every id is
// taken.
[[nodiscard]] std::int32_t nextTrayIconId(std::int32_t counter, const std::function<bool(std::int32_t)>& taken);

// Clears the record's whole tip field and copies `tip` into it (without
// terminator: the field is longer) when it has at most kMaxTipUnits units.
// False, the field left empty, for a longer tip.
bool copyTip(platform::desktop::NotifyIconData& record, std::u16string_view tip);

// The image as the desktop takes it; null for none.
[[nodiscard]] std::shared_ptr<const platform::window::Icon> trayImage(const ZunImage::Image* image);

}  // namespace ui
