// The desktop backend of a real desktop: a display (GTK) and a session
// bus (GDBus).
//
// Tray icons are StatusNotifierItems exported by this code: each icon gets
// its own connection to the session bus, owns the name
// "org.kde.StatusNotifierItem-<pid>-<id>", serves the item at
// /StatusNotifierItem and is registered with the
// org.kde.StatusNotifierWatcher (again whenever a new watcher takes that
// name). The item shows the record's image as IconPixmap (ARGB32 in network
// byte order) and its tip as the ToolTip's title; it carries Id, Category
// "ApplicationStatus", Status "Active", an empty IconName and Menu "/"
// (no menu: the page shows its own on a right click), which watchers
// expect. Activate(x, y) and ContextMenu(x, y) become the record's callback
// message with WM_LBUTTONUP and WM_RBUTTONUP and the cursor at (x, y)
// (sendTrayClick); SecondaryActivate and Scroll do nothing. A change emits
// NewIcon, NewToolTip and NewTitle; removing the icon closes its
// connection, so its name leaves the bus.
//
// Adding an icon fails when no watcher owns its name (no tray to show it
// in), when the window already shows an icon of that id, or when the bus
// refuses the name.
//
// Threads: the item's calls are served on the thread that added it (the
// UI thread, iterating GLib's default main context); notifyIcon from the
// UI thread. Removal is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/desktop.h"

namespace platform::desktop {

class GtkDesktop final : public DesktopBackend {
 public:
  // Needs DBUS_SESSION_BUS_ADDRESS (never starts a bus); null with *error
  // set when the bus cannot be reached.
  static std::shared_ptr<GtkDesktop> create(std::string* error = nullptr);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  bool notifyIcon(TrayOperation operation, const NotifyIconData& data) override;

  struct State;

 private:
  explicit GtkDesktop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Installs a GtkDesktop when GTK has a default display and the session bus
// can be reached; true when it did. Otherwise the backend stays as it was
// (headless). UI thread, after GTK was initialised.
bool useDesktopBackend();

}  // namespace platform::desktop
