// What the user-interface tests read from, and do to, the X display the
// code under test draws on: top-level windows by process and title, their
// geometry and icon, and real input through XTest.
//
// Threads: one XDisplay per object, used from one thread.
#pragma once

// gtest before the X headers, whose macros (None, Bool, Status) clash.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace test_support {

struct XTopLevel {
  Window id = 0;        // the client window (the one the program made)
  std::string title;    // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0;     // client area in root coordinates
  int width = 0, height = 0;
};

class XWindows {
 public:
  // Opens the display named by DISPLAY (XAUTHORITY of this process).
  XWindows() : d_(XOpenDisplay(nullptr)) {}
  ~XWindows() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  [[nodiscard]] bool ok() const { return d_ != nullptr; }

  // Whether the window manager has finished starting: openbox sets the
  // root's client list only once it has taken over the windows already
  // there, right before it serves requests.
  [[nodiscard]] bool windowManagerReady() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_CLIENT_LIST", False), 0, 0,
                                          False, AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                       type != None;
    if (data != nullptr) XFree(data);
    return found;
  }
  Display* display() const { return d_; }

  // Viewable top-level client windows whose _NET_WM_PID is pid (any pid
  // when 0), in stacking order, bottom first. Under a window manager the
  // client windows inside its frames are found too.
  std::vector<XTopLevel> topLevels(pid_t pid = 0) {
    std::vector<XTopLevel> out;
    XSync(d_, False);
    Window root = DefaultRootWindow(d_), parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d_, root, &root, &parent, &children, &count) == 0) return out;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes frame{};
      if (XGetWindowAttributes(d_, children[i], &frame) == 0 || frame.map_state != IsViewable) continue;
      const Window client = clientOf(children[i]);
      if (client == 0) continue;
      if (pid != 0 && cardinal(client, "_NET_WM_PID").value_or(0) != static_cast<unsigned long>(pid)) continue;
      XTopLevel t;
      t.id = client;
      t.title = title(client);
      XWindowAttributes a{};
      XGetWindowAttributes(d_, client, &a);
      Window child = 0;
      XTranslateCoordinates(d_, client, DefaultRootWindow(d_), 0, 0, &t.x, &t.y, &child);
      t.width = a.width;
      t.height = a.height;
      out.push_back(t);
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  // Polls until a viewable top-level of pid has the title (any title when
  // empty); bounded.
  std::optional<XTopLevel> waitForTitle(pid_t pid, const std::string& wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const XTopLevel& t : topLevels(pid)) {
        if (wanted.empty() || t.title == wanted) return t;
      }
      usleep(50000);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // The first image of _NET_WM_ICON: width, height, then ARGB pixels.
  std::vector<unsigned long> icon(Window w) { return cardinals(w, "_NET_WM_ICON"); }

  // Sends WM_DELETE_WINDOW, as a window manager's close button does.
  void askToClose(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &event);
    XFlush(d_);
  }

  // The centre, in root coordinates, of the right-most button of the frame
  // a window manager put around `client` (openbox: one small X window per
  // title-bar button, the close button last); nullopt without a frame.
  std::optional<std::pair<int, int>> frameCloseButton(Window client) {
    Window frame = client;
    for (int hops = 0; hops < 4; ++hops) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d_, frame, &root, &parent, &children, &count) == 0) return std::nullopt;
      if (children != nullptr) XFree(children);
      if (parent == root) break;
      frame = parent;
    }
    if (frame == client) return std::nullopt;
    std::optional<std::pair<int, int>> best;
    collectButtons(frame, client, 0, &best);
    return best;
  }

  // Real input: the pointer goes to (x, y) in root coordinates and the
  // window gets the keyboard focus first.
  void focus(Window w) {
    XSetInputFocus(d_, w, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    XSync(d_, False);
  }
  void click(int x, int y, unsigned int button = 1) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
    usleep(30000);
    XTestFakeButtonEvent(d_, button, True, CurrentTime);
    XTestFakeButtonEvent(d_, button, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  // The window itself when it carries WM_STATE or a name, else the first
  // child that does (a window manager's frame).
  Window clientOf(Window w, int depth = 0) {
    if (hasProperty(w, "WM_STATE") || hasProperty(w, "_NET_WM_PID")) return w;
    if (depth > 2) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(d_, w, &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count && found == 0; ++i) found = clientOf(children[i], depth + 1);
      if (children != nullptr) XFree(children);
    }
    return found;
  }
  bool hasProperty(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1, False, AnyPropertyType, &type,
                                        &format, &items, &after, &data) == Success &&
                     type != 0;
    if (data != nullptr) XFree(data);
    return has;
  }
  // Small viewable windows inside the frame other than the client; keeps
  // the one furthest right.
  void collectButtons(Window w, Window client, int depth, std::optional<std::pair<int, int>>* best) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (depth > 3 || XQueryTree(d_, w, &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) {
      const Window c = children[i];
      if (c == client) continue;
      XWindowAttributes a{};
      if (XGetWindowAttributes(d_, c, &a) == 0 || a.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d_, c, DefaultRootWindow(d_), a.width / 2, a.height / 2, &x, &y, &child);
      if (a.width <= 32 && a.height <= 32 && a.width >= 6 && (!*best || x > (*best)->first)) {
        *best = std::make_pair(x, y);
      }
      collectButtons(c, client, depth + 1, best);
    }
    if (children != nullptr) XFree(children);
  }

  std::vector<unsigned long> cardinals(Window w, const char* name) {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1 << 20, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < items; ++i) out.push_back(values[i] & 0xFFFFFFFFul);
      }
      XFree(data);
    }
    return out;
  }
  std::optional<unsigned long> cardinal(Window w, const char* name) {
    const auto values = cardinals(w, name);
    if (values.empty()) return std::nullopt;
    return values[0];
  }
  std::string title(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
      return out;
    }
    char* name = nullptr;
    if (XFetchName(d_, w, &name) != 0 && name != nullptr) {
      out = name;
      XFree(name);
    }
    return out;
  }

  Display* d_;
};

}  // namespace test_support
