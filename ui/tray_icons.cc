/*
 * Manages tray icons per window. An icon's id comes from a counter scanned under window_lock_, and
 * its desktop entry is added before the icon is stored in the window's map. A separate owner map
 * leads from an icon id to its window id, and update and delete go through it first. NotufyIcon
 * owns the desktop entry and removes it when destroyed, so deleting an icon only has to drop the
 * last shared pointer.
 */
#include "ui/tray_icons.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ui/window_host.h"

namespace desktop = platform::desktop;
namespace win = platform::window;

namespace MBWindow {

NotufyIcon::~NotufyIcon() {
  // A size of 0 marks an entry that was never added to the desktop, so there is nothing to delete.
  if (record.size == 0) return;
  desktop::shellNotifyIcon(desktop::TrayOperation::kDelete, record);
  record = desktop::NotifyIconData{};
}

}  // namespace MBWindow

namespace ui {

std::int32_t nextTrayIconId(std::int32_t counter, const std::function<bool(std::int32_t)>& taken) {
  std::int32_t id = counter;
  for (std::int32_t tries = 0; tries <= kMaxTrayIconId; ++tries) {
    // Example: a counter at kMaxTrayIconId wraps to 0 and is bumped to 1, and a negative counter
    // also gives a non-positive remainder and becomes 1. After kMaxTrayIconId + 1 tries with every
    // id taken, the function returns 0.
    id = (id + 1) % (kMaxTrayIconId + 1);
    if (id <= 0) id = 1;
    if (!taken(id)) return id;
  }
  return 0;
}

bool copyTip(desktop::NotifyIconData& record, std::u16string_view tip) {
  record.tip.fill(u'\0');
  // The tip is cleared first, so a tip longer than kMaxTipUnits leaves the tip empty and returns
  // false.
  if (tip.size() > kMaxTipUnits) return false;
  std::copy(tip.begin(), tip.end(), record.tip.begin());
  return true;
}

std::shared_ptr<const win::Icon> trayImage(const ZunImage::Image* image) {
  if (image == nullptr) return nullptr;
  auto icon = std::make_shared<win::Icon>();
  icon->width = static_cast<int>(image->width);
  icon->height = static_cast<int>(image->height);
  icon->rgba = image->rgba;
  return icon;
}

}  // namespace ui

std::int32_t MBWindowHost::createTrayIcon(std::int32_t window_id, std::span<const std::uint8_t> icon_file,
                                          std::u16string_view tip) {
  const auto window = windowOf(window_id);
  if (!window) return 0;
  auto decoded = ZunImage::ICO::decode(icon_file);
  if (!decoded) return 0;

  auto icon = std::make_shared<MBWindow::NotufyIcon>();
  icon->icon = std::move(*decoded);
  std::int32_t id = 0;
  {
    std::lock_guard lock(window_lock_);
    id = ui::nextTrayIconId(tray_icon_counter_, [this](std::int32_t candidate) {
      return tray_icon_owners_.contains(candidate);
    });
    // 0 means every id is taken; the counter is left unchanged.
    if (id == 0) return 0;
    tray_icon_counter_ = id;
  }
  desktop::NotifyIconData& record = icon->record;
  record.window = window->handle;
  record.id = static_cast<std::uint32_t>(id);
  record.flags = desktop::NIF_MESSAGE | desktop::NIF_ICON | desktop::NIF_TIP;
  record.callback_message = kTrayCallbackMessage;
  // At creation the image that fits kSmallIconWidth is used, while updateTrayIcon uses the deepest
  // image.
  record.icon = ui::trayImage(icon->icon.fitting(ui::kSmallIconWidth));
  ui::copyTip(record, tip);
  record.size = desktop::kNotifyIconDataSize;
  if (!desktop::shellNotifyIcon(desktop::TrayOperation::kAdd, record)) {
    record.size = 0;  // nothing shown, nothing to remove
    return 0;
  }
  window->tray_icons[id] = std::move(icon);
  std::lock_guard lock(window_lock_);
  tray_icon_owners_[id] = window_id;
  return id;
}

bool MBWindowHost::updateTrayIcon(std::int32_t icon_id, std::span<const std::uint8_t> icon_file,
                                  std::u16string_view tip) {
  const std::int32_t owner = trayIconOwner(icon_id);
  const auto window = owner != 0 ? windowOf(owner) : nullptr;
  if (!window) return false;
  const auto found = window->tray_icons.find(icon_id);
  if (found == window->tray_icons.end() || !found->second) return false;
  MBWindow::NotufyIcon& icon = *found->second;
  auto decoded = ZunImage::ICO::decode(icon_file);
  // A file that fails to decode puts an empty ICO in place of the old image instead of failing the
  // update.
  icon.icon = decoded ? std::move(*decoded) : ZunImage::ICO();
  icon.record.icon = ui::trayImage(icon.icon.deepest());
  ui::copyTip(icon.record, tip);
  desktop::shellNotifyIcon(desktop::TrayOperation::kModify, icon.record);
  std::lock_guard lock(window_lock_);
  tray_icon_owners_[icon_id] = owner;
  return true;
}

bool MBWindowHost::deleteTrayIcon(std::int32_t icon_id) {
  std::shared_ptr<MBWindow::NotufyIcon> gone;  // removed from the desktop after the lock
  std::int32_t owner = 0;
  {
    std::lock_guard lock(window_lock_);
    const auto found = tray_icon_owners_.find(icon_id);
    if (found == tray_icon_owners_.end()) return false;
    owner = found->second;
    tray_icon_owners_.erase(found);
  }
  const auto window = windowOf(owner);
  // The owner entry is already erased at this point, so the id is freed even when the window has
  // vanished, though the call reports false.
  if (!window) return false;
  const auto icon = window->tray_icons.find(icon_id);
  if (icon != window->tray_icons.end()) {
    gone = std::move(icon->second);
    window->tray_icons.erase(icon);
  }
  return true;
}

std::int32_t MBWindowHost::trayIconOwner(std::int32_t icon_id) const {
  std::lock_guard lock(window_lock_);
  const auto found = tray_icon_owners_.find(icon_id);
  return found == tray_icon_owners_.end() ? 0 : found->second;
}
