// The GTK display under a window manager (openbox, started by this test on
// the binary's private display): what only takes effect with a window
// manager -- keep-above, maximise, minimise, decorations, taskbar hints,
// the window manager's own changes and the move drag.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/window/gtk/window_gtk.h"
#include "tests/platform/window/gtk/window_gtk_fixture.h"
// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace platform::window::gtk {
namespace {

using namespace std::chrono_literals;

// Fixture that starts one window manager for the whole suite and keeps its pid in the static wm_,
// so every test after the first reuses the same process. Tests are skipped when the base display
// fixture skips or when the binary is not installed.
class WindowGtkWmTest : public GtkWindowFixture {
 protected:
  void SetUp() override {
    GtkWindowFixture::SetUp();
    // Return before starting anything when the base fixture has no usable display, since the
    // window manager needs it.
    if (HasFatalFailure() || IsSkipped()) return;
    if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    // Started lazily by the first test to run; wm_ stays positive afterwards, so later tests skip
    // the start.
    if (wm_ == -1) startWindowManager();
    // Catches a failed fork: startWindowManager leaves wm_ at -1 when its own assertion returns
    // early.
    ASSERT_GT(wm_, 0);
  }

  // Sends SIGTERM, then polls for up to 200 × 10 ms (two seconds) before falling back to SIGKILL
  // and a blocking reap, so no child outlives the suite.
  static void TearDownTestSuite() {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      int status = 0;
      // waitpid with WNOHANG returns 0 while the child is still running, so the loop ends early
      // once it has exited and been reaped.
      for (int i = 0; i < 200 && ::waitpid(wm_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      // If the loop already reaped the child, this call fails with -1 rather than 0, so SIGKILL
      // goes only to a child that is still alive.
      if (::waitpid(wm_, &status, WNOHANG) == 0) {
        ::kill(wm_, SIGKILL);
        ::waitpid(wm_, &status, 0);
      }
    }
    wm_ = -1;
  }

  static void startWindowManager() {
    VX_SHARED_DESKTOP_SESSION(session);
    // Keep openbox's configuration and cache lookups out of the user's home.
    const std::string dir = session->directory().string();
    // The child becomes the window manager; the parent records its pid and then waits for it to
    // announce itself on the root window.
    const pid_t pid = ::fork();
    // PR_SET_PDEATHSIG makes the kernel send SIGTERM if the test binary dies without tearing down.
    // _exit after a failed exec keeps the child from running the parent's test code.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
      ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
      ::execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Recorded before the waits below, so TearDownTestSuite still stops the process even if it
    // never finishes starting.
    wm_ = pid;
    Display* d = xdisplay();
    ASSERT_TRUE(waitFor([&] { return !cardinals(DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK").empty(); }, 10s))
        << "openbox did not start";
    // The check window comes early in openbox's start; the client list
    // only once it has taken over the windows already there, right before
    // it serves requests. A window mapped before that may be left alone.
    ASSERT_TRUE(waitFor([&] { return hasProperty(DefaultRootWindow(d), "_NET_CLIENT_LIST"); }, 10s))
        << "openbox did not finish starting";
  }

  static bool hasProperty(Window w, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A requested length of 0 reads no data, only the type, and a type of None means the property
    // is absent.
    const bool found = XGetWindowProperty(xdisplay(), w, XInternAtom(xdisplay(), property, False), 0, 0, False,
                                          AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                       type != None;
    // Freed even for a zero-length read, because Xlib may still hand back an allocation.
    if (data != nullptr) XFree(data);
    return found;
  }

  // True when the window's _NET_WM_STATE atom list contains the named state atom.
  static bool netState(HWND h, const char* state) { return hasAtom(xid(h), "_NET_WM_STATE", state); }

  // Reads the ICCCM WM_STATE property, whose first field is the state the window manager has given
  // the window.
  static bool iconic(HWND h) {
    const std::vector<unsigned long> v = cardinals(xid(h), "WM_STATE");
    return !v.empty() && v[0] == IconicState;
  }

  // Sends a client message to the root as a pager or taskbar would.
  static void askWindowManager(HWND h, const char* type, long a, long b, long c) {
    Display* d = xdisplay();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid(h);
    e.xclient.message_type = XInternAtom(d, type, False);
    e.xclient.format = 32;
    // The meaning of a, b and c depends on the message. For _NET_WM_STATE they are the action and
    // two state atoms. For _NET_ACTIVE_WINDOW the first is the source. For _NET_CLOSE_WINDOW the
    // first two are timestamp and source.
    e.xclient.data.l[0] = a;
    e.xclient.data.l[1] = b;
    e.xclient.data.l[2] = c;
    e.xclient.data.l[3] = 2;  // from a pager: always honoured
    // EWMH requests go to the root with both substructure masks, which the window manager selects
    // on the root, so the server delivers the event to it.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
  }

  // Returned as long so the atom fits directly into the 32-bit-format data.l slots.
  static long atom(const char* name) { return static_cast<long>(XInternAtom(xdisplay(), name, False)); }

  // -1 means not started; shared by every test in the suite.
  static inline pid_t wm_ = -1;
};

// Each case gets a fresh decorated window, issues a command through the platform API, and waits
// until the X properties the window manager maintains reflect it.
TEST_F(WindowGtkWmTest, StateReachesTheWindowManager) {
  struct Case {
    const char* name;
    std::function<void(HWND)> command;
    std::function<bool(HWND)> shown;
  };
  // Leaves position, size and activation alone, so only the z-order or style part of each call
  // takes effect.
  constexpr UINT kKeep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  const Case cases[] = {
      {"topmost", [](HWND h) { setWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, kKeep); },
       [](HWND h) { return netState(h, "_NET_WM_STATE_ABOVE"); }},
      {"topmost and back",
       [](HWND h) {
         setWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, kKeep);
         // Waits for the above state to arrive before reverting, so the final check sees a removal
         // by the window manager, not a request that never landed.
         waitFor([&] { return netState(h, "_NET_WM_STATE_ABOVE"); });
         setWindowPos(h, HWND_NOTOPMOST, 0, 0, 0, 0, kKeep);
       },
       [](HWND h) { return !netState(h, "_NET_WM_STATE_ABOVE"); }},
      {"maximised", [](HWND h) { showWindow(h, SW_SHOWMAXIMIZED); },
       [](HWND h) { return netState(h, "_NET_WM_STATE_MAXIMIZED_VERT") && netState(h, "_NET_WM_STATE_MAXIMIZED_HORZ"); }},
      {"maximised and restored",
       [](HWND h) {
         showWindow(h, SW_SHOWMAXIMIZED);
         waitFor([&] {
           return netState(h, "_NET_WM_STATE_MAXIMIZED_VERT") && netState(h, "_NET_WM_STATE_MAXIMIZED_HORZ");
         });
         showWindow(h, SW_RESTORE);
       },
       [](HWND h) {
         const RECT r = xRect(xid(h));
         // 300 × 200 is the client size of the created rectangle {60, 70, 360, 270}.
         return !netState(h, "_NET_WM_STATE_MAXIMIZED_VERT") && r.width() == 300 && r.height() == 200;
       }},
      {"minimised", [](HWND h) { showWindow(h, SW_MINIMIZE); }, [](HWND h) { return iconic(h); }},
      {"tool window",
       [](HWND h) { setWindowLong(h, GWL_EXSTYLE, getWindowLong(h, GWL_EXSTYLE) | WS_EX_TOOLWINDOW); },
       [](HWND h) { return netState(h, "_NET_WM_STATE_SKIP_TASKBAR"); }},
      {"border cleared",
       [](HWND h) {
         // The mask keeps only the visible, system-menu and minimise-box bits, which drops the
         // caption and sizing frame.
         setWindowLong(h, GWL_STYLE, getWindowLong(h, GWL_STYLE) & (WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX));
         // SWP_FRAMECHANGED makes the style change take effect on the frame.
         setWindowPos(h, 0, 0, 0, 0, 0, kKeep | SWP_NOZORDER | SWP_FRAMECHANGED);
       },
       [](HWND h) {
         const std::vector<unsigned long> extents = cardinals(xid(h), "_NET_FRAME_EXTENTS");
         // The extents are left, right, top, bottom; a top of 0 means the title bar is gone.
         return extents.size() == 4 && extents[2] == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and window per case, so no state carries over from a previous case.
    Recorder r;
    HWND h = makeWindow(&r, visible(RECT{60, 70, 360, 270}, WS_OVERLAPPEDWINDOW));
    ASSERT_TRUE(waitFor([&] { return mapped(h); }));
    // Decorated to begin with: the frame has a title bar.
    ASSERT_TRUE(waitFor([&] {
      const std::vector<unsigned long> extents = cardinals(xid(h), "_NET_FRAME_EXTENTS");
      return extents.size() == 4 && extents[2] > 0;
    }));
    c.command(h);
    EXPECT_TRUE(waitFor([&] { return c.shown(h); }));
    destroyWindow(h);
  }
}

// The opposite direction: changes requested of the window manager, as a pager would ask, must show
// up in the platform's own state and messages.
TEST_F(WindowGtkWmTest, WindowManagerChangesComeBackAsState) {
  Recorder r;
  HWND h = makeWindow(&r, visible(RECT{60, 70, 360, 270}, WS_OVERLAPPEDWINDOW));
  ASSERT_TRUE(waitFor([&] { return mapped(h); }));

  // _NET_WM_STATE_ADD (1) of both maximised states.
  askWindowManager(h, "_NET_WM_STATE", 1, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
  ASSERT_TRUE(waitFor([&] { return isZoomed(h); }));
  bool maximised_size = false;
  // Several WM_SIZE messages may arrive on the way, so any one of them carrying SIZE_MAXIMIZED is
  // accepted.
  for (const MSG& m : r.only(WM_SIZE)) maximised_size = maximised_size || m.wParam == SIZE_MAXIMIZED;
  EXPECT_TRUE(maximised_size);

  // Action 0 removes both maximised states again.
  askWindowManager(h, "_NET_WM_STATE", 0, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
  ASSERT_TRUE(waitFor([&] { return !isZoomed(h); }));
  RECT rect;
  // The restored size must be the created client size again: 360 − 60 by 270 − 70.
  EXPECT_TRUE(waitFor([&] { return getWindowRect(h, &rect) && rect.width() == 300 && rect.height() == 200; }));

  // XIconifyWindow asks the window manager through a WM_CHANGE_STATE message to the root.
  XIconifyWindow(xdisplay(), xid(h), DefaultScreen(xdisplay()));
  EXPECT_TRUE(waitFor([&] { return isIconic(h); }));
  // Source 2 with CurrentTime, so the window manager is not held back by focus-stealing rules.
  askWindowManager(h, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  EXPECT_TRUE(waitFor([&] { return !isIconic(h) && getActiveWindow() == h; }));

  // The close button, as a taskbar asks for it: WM_CLOSE, which destroys.
  r.seen.clear();
  askWindowManager(h, "_NET_CLOSE_WINDOW", CurrentTime, 2, 0);
  EXPECT_TRUE(waitFor([&] { return !isWindow(h); }));
  EXPECT_EQ(r.only(WM_CLOSE).size(), 1u);
}

// A press held on the client followed by a posted caption hit should hand the drag to the window
// manager, which then moves the window with the pointer.
TEST_F(WindowGtkWmTest, CaptionPressStartsAMoveDrag) {
  Recorder r;
  HWND h = makeWindow(&r, visible(RECT{60, 70, 360, 270}, WS_OVERLAPPEDWINDOW));
  ASSERT_TRUE(waitFor([&] { return mapped(h); }));
  // Gives the window manager time to finish placing the window before its position is read.
  settle(200ms);
  RECT before;
  ASSERT_TRUE(getWindowRect(h, &before));
  // The press lands 50,50 inside the client area, in root coordinates.
  const RECT client = xRect(xid(h));
  Display* d = xdisplay();
  // Screen -1 means the pointer's current screen.
  XTestFakeMotionEvent(d, -1, client.left + 50, client.top + 50, 0);
  // The button must be physically down for the window manager to take over the drag.
  XTestFakeButtonEvent(d, 1, True, 0);
  XFlush(d);
  settle(100ms);
  // What the page's "move" command does.
  releaseCapture();
  ASSERT_TRUE(postMessage(h, WM_NCLBUTTONDOWN, HTCAPTION, 0));
  MSG msg;
  while (peekMessage(&msg)) dispatchMessage(&msg);
  // Drag until the window manager follows (it may take its grab late on a
  // busy machine), ending 80,40 from the press.
  RECT moved;
  for (int step = 0; step < 60; ++step) {
    // Alternates 0 and 1, so each motion goes to a point different from the previous one.
    const int wiggle = step % 2;
    XTestFakeMotionEvent(d, -1, client.left + 50 + 80 - wiggle, client.top + 50 + 40 - wiggle, 0);
    XFlush(d);
    settle(50ms);
    // Stops as soon as the window manager has moved the window.
    if (getWindowRect(h, &moved) && moved.left != before.left) break;
  }
  // Ends exactly 80,40 from the press, whichever wiggle the loop stopped on.
  XTestFakeMotionEvent(d, -1, client.left + 50 + 80, client.top + 50 + 40, 0);
  XFlush(d);
  settle(50ms);
  XTestFakeButtonEvent(d, 1, False, 0);
  XFlush(d);
  RECT after;
  EXPECT_TRUE(waitFor([&] {
    return getWindowRect(h, &after) && after.left == before.left + 80 && after.top == before.top + 40;
  })) << after.left << "," << after.top << " from " << before.left << "," << before.top;
}

}  // namespace
}  // namespace platform::window::gtk
