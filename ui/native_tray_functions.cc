// The page's tray icon functions.
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8_text.h"
#include "ui/native_functions.h"
#include "ui/window_host.h"

namespace ui {

namespace {

// The icon file a path argument names, read from the package with the
// path resolved against the calling page; empty when the argument is no
// string or names nothing.
std::vector<std::uint8_t> iconFileArgument(const NativeCall& call, int index) {
  if (call.type(index) != JSTYPE_STRING) return {};
  const char* page = call.api().wkeGetURL(call.view());
  const std::string url = resolvePageUrl(page != nullptr ? page : "", call.text(index));
  const std::string file = call.host().package().readPageFile(url);
  return {file.begin(), file.end()};
}

jsValue createNotifyIcon(NativeCall& call) {
  std::vector<std::uint8_t> icon_file = iconFileArgument(call, 1);
  if (icon_file.empty()) icon_file = call.host().defaultIcon();
  if (icon_file.empty()) return call.undefined();
  const std::int32_t id =
      call.host().createTrayIcon(call.windowId(0), icon_file, base::utf8ToUtf16(call.text(2)));
  return id != 0 ? call.intValue(id) : call.undefined();
}

jsValue upNotifyIcon(NativeCall& call) {
  return call.boolValue(
      call.host().updateTrayIcon(call.integer(0), iconFileArgument(call, 1), base::utf8ToUtf16(call.text(2))));
}

jsValue delNotifyIcon(NativeCall& call) { return call.boolValue(call.host().deleteTrayIcon(call.integer(0))); }

constexpr NativeFunction kTrayFunctions[] = {
    {"eCreateNotifyIcon", 4, "nas", createNotifyIcon, undefinedResult},
    {"eUpNotifyIcon", 4, "nas", upNotifyIcon, falseResult},
    {"eDelNotifyIcon", 2, "n", delNotifyIcon, falseResult},
};

}  // namespace

std::span<const NativeFunction> trayFunctions() { return kTrayFunctions; }

}  // namespace ui
