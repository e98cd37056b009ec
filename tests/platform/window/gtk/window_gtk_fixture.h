// Shared by the GTK window tests: a fixture that makes window-system
// windows shown through GTK on the binary's private X display, and what the
// tests read back from the X server itself.
#pragma once

// gtest before the X headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/gtk/window_gtk.h"
#include "tests/support/desktop/desktop_session.h"

namespace platform::window::gtk {

// Messages a window's procedure saw, and how it answers.
struct Recorder {
  std::vector<MSG> seen;
  // Runs after recording; defWindowProc when empty.
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> handler;

  std::vector<MSG> only(UINT msg) const {
    std::vector<MSG> out;
    for (const MSG& m : seen) {
      if (m.message == msg) out.push_back(m);
    }
    return out;
  }
};

class GtkWindowFixture : public ::testing::Test {
 public:
  static Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

 protected:
  void SetUp() override {
    VX_SHARED_DESKTOP_SESSION(session);
    std::string error;
    ASSERT_TRUE(test_support::initGtk(&error)) << error;
    ASSERT_TRUE(initialize());
  }

  void TearDown() override {
    for (HWND h : windows_) destroyWindow(h);
    setInputFilter(nullptr);
    settle();
  }

  // A window of this thread shown through GTK; WM_DESTROY is not recorded.
  HWND makeWindow(Recorder* recorder, CreateParams params) {
    HWND h = createWindowEx(
        [recorder](HWND hwnd, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
          if (msg == WM_DESTROY) return 0;
          recorder->seen.push_back(MSG{hwnd, msg, w, l});
          return recorder->handler ? recorder->handler(hwnd, msg, w, l) : defWindowProc(hwnd, msg, w, l);
        },
        params);
    windows_.push_back(h);
    EXPECT_NE(attach(h), nullptr);
    return h;
  }

  static CreateParams visible(RECT rect, LONG_PTR style = WS_POPUP) {
    CreateParams p;
    p.style = style | WS_VISIBLE;
    p.rect = rect;
    return p;
  }

  static Window xid(HWND h) {
    GtkWidget* w = toplevelOf(h);
    GdkWindow* gw = w != nullptr ? gtk_widget_get_window(w) : nullptr;
    return gw != nullptr ? gdk_x11_window_get_xid(gw) : 0;
  }

  // Runs the main loop until done() holds (bounded; generous, because the
  // window manager answers slowly on a loaded machine).
  static bool waitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    return test_support::iterateMainLoopUntil(
        [&] {
          XSync(xdisplay(), False);
          return done();
        },
        limit);
  }

  // Lets pending events run for a while.
  static void settle(std::chrono::milliseconds time = std::chrono::milliseconds(100)) {
    test_support::iterateMainLoopUntil([] { return false; }, time);
  }

  static bool mapped(HWND h) {
    XWindowAttributes a;
    const Window w = xid(h);
    return w != 0 && XGetWindowAttributes(xdisplay(), w, &a) != 0 && a.map_state == IsViewable;
  }

  // The X window's client area in root coordinates.
  static RECT xRect(Window w) {
    Display* d = xdisplay();
    XWindowAttributes a;
    if (w == 0 || XGetWindowAttributes(d, w, &a) == 0) return RECT{};
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return RECT{x, y, x + a.width, y + a.height};
  }

  static std::vector<unsigned long> cardinals(Window w, const char* property) {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), property, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        // Xlib hands 32-bit items over as (sign-extended) longs.
        for (unsigned long i = 0; i < count; ++i) out.push_back(values[i] & 0xFFFFFFFFul);
      }
      XFree(data);
    }
    return out;
  }

  static std::string utf8Property(Window w, const char* property) {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), property, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  }

  static bool hasAtom(Window w, const char* property, const char* value) {
    const Atom wanted = XInternAtom(xdisplay(), value, False);
    for (unsigned long a : cardinals(w, property)) {
      if (a == wanted) return true;
    }
    return false;
  }

  std::vector<HWND> windows_;
};

}  // namespace platform::window::gtk
