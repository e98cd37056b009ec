#include "platform/desktop/desktop.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "base/utf8_text.h"

namespace platform::desktop {

namespace {

std::mutex backend_lock;

std::shared_ptr<DesktopBackend>& installed() {
  static auto* backend = new std::shared_ptr<DesktopBackend>(std::make_shared<HeadlessDesktop>());
  return *backend;
}

}  // namespace

std::string tipText(const NotifyIconData& data) {
  std::u16string_view tip(data.tip.data(), data.tip.size());
  tip = tip.substr(0, tip.find(u'\0'));
  return base::utf16ToUtf8(tip);
}

window::LRESULT sendTrayClick(const NotifyIconData& data, window::UINT mouse_message, int x, int y) {
  const window::ScopedCursorPos cursor({x, y});
  return window::sendMessage(data.window, data.callback_message, data.id, static_cast<window::LPARAM>(mouse_message));
}

bool HeadlessDesktop::notifyIcon(TrayOperation operation, const NotifyIconData& data) {
  return driver_ != nullptr && driver_->notifyIcon(operation, data);
}

std::shared_ptr<DesktopBackend> setDesktopBackend(std::shared_ptr<DesktopBackend> backend) {
  if (!backend) backend = std::make_shared<HeadlessDesktop>();
  std::lock_guard lock(backend_lock);
  return std::exchange(installed(), std::move(backend));
}

std::shared_ptr<DesktopBackend> desktopBackend() {
  std::lock_guard lock(backend_lock);
  return installed();
}

bool shellNotifyIcon(TrayOperation operation, const NotifyIconData& data) {
  return desktopBackend()->notifyIcon(operation, data);
}

}  // namespace platform::desktop
