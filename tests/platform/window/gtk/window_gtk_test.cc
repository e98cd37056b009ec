// The GTK display on a bare X server (no window manager): positions,
// stacking, shape, properties, focus and input as the X server sees them.
#include "platform/window/gtk/window_gtk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tests/platform/window/gtk/window_gtk_fixture.h"
// clang-format off
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
// clang-format on

namespace platform::window::gtk {
namespace {

using namespace std::chrono_literals;

using WindowGtkTest = GtkWindowFixture;

// Fetches the window's bounding shape from the X server and tests the point, in window
// coordinates, against each rectangle with right and bottom edges excluded; an unshaped window
// reports its whole rectangle, which the "region removed" case relies on.
bool insideShape(Window w, int x, int y) {
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(GtkWindowFixture::xdisplay(), w, ShapeBounding, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects[i];
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) inside = true;
  }
  XFree(rects);
  return inside;
}

// Index of the window in the root's stacking order (bottom first), -1 when
// it is not a child of the root.
int stackIndex(Window w) {
  Display* d = GtkWindowFixture::xdisplay();
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int index = -1;
  // Only direct children of the root are looked at, which is enough on a server with no window
  // manager to reparent them.
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      if (children[i] == w) index = static_cast<int>(i);
    }
    XFree(children);
  }
  return index;
}

// Each case opens two fresh windows, raises other above self, runs its command on self and then
// polls the X server until its check holds.
TEST_F(WindowGtkTest, StateChangesReachTheXServer) {
  struct Case {
    const char* name;
    std::function<void(HWND self, HWND other)> command;
    std::function<bool(HWND self, HWND other)> shown;
  };
  // Only the icon sizes are checked, so a uniform fill is enough.
  static const Icon kSmall{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
  static const Icon kBig{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x40)};
  const Case cases[] = {
      {"move and size", [](HWND h, HWND) { moveWindow(h, 120, 140, 300, 200, true); },
       [](HWND h, HWND) { return xRect(xid(h)) == (RECT{120, 140, 420, 340}); }},
      {"moved from another thread",
       [](HWND h, HWND) {
         std::atomic<bool> done{false};
         std::thread mover([&] {
           // Keeps the 200x150 size, so the expected rectangle runs from 333,222 to 533,372.
           setWindowPos(h, 0, 333, 222, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
           done = true;
         });
         // Serves the WM_MOVE the mover sends to this thread's window.
         MSG msg;
         // Without this pumping the mover's call would never return and join would hang.
         while (!done) {
           peekMessage(&msg);
           std::this_thread::sleep_for(1ms);
         }
         mover.join();
       },
       [](HWND h, HWND) { return xRect(xid(h)) == (RECT{333, 222, 533, 372}); }},
      {"hide", [](HWND h, HWND) { showWindow(h, SW_HIDE); }, [](HWND h, HWND) { return !mapped(h); }},
      {"title", [](HWND h, HWND) { setWindowText(h, "Veloxa \xC3\xA9t\xC3\xA9"); },
       [](HWND h, HWND) { return utf8Property(xid(h), "_NET_WM_NAME") == "Veloxa \xC3\xA9t\xC3\xA9"; }},
      {"icons",
       [](HWND h, HWND) {
         sendMessage(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(&kSmall));
         sendMessage(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(&kBig));
       },
       [](HWND h, HWND) {
         // _NET_WM_ICON: width, height, pixels, for each image.
         const std::vector<unsigned long> v = cardinals(xid(h), "_NET_WM_ICON");
         std::vector<std::pair<unsigned long, unsigned long>> sizes;
         // Each image is width, height and width*height pixels, so the next one starts 2 + w*h
         // values on: 16x16 ends at 258, and 32x32 then ends at 258 + 2 + 1024 = 1284.
         for (std::size_t i = 0; i + 1 < v.size(); i += 2 + v[i] * v[i + 1]) sizes.emplace_back(v[i], v[i + 1]);
         return sizes == (std::vector<std::pair<unsigned long, unsigned long>>{{16, 16}, {32, 32}});
       }},
      {"alpha",
       [](HWND h, HWND) {
         setWindowLong(h, GWL_EXSTYLE, getWindowLong(h, GWL_EXSTYLE) | WS_EX_LAYERED);
         setLayeredWindowAttributes(h, 0x00FF00, 128, LWA_ALPHA | LWA_COLORKEY);
       },
       [](HWND h, HWND) {
         const std::vector<unsigned long> v = cardinals(xid(h), "_NET_WM_WINDOW_OPACITY");
         // The property scales opacity to the full 32-bit range; alpha 128 should give about
         // 128/255 = 0.502 of it, within 0.01.
         return v.size() == 1 && std::abs(static_cast<double>(v[0]) / 0xFFFFFFFFu - 128.0 / 255) < 0.01;
       }},
      {"rounded region",
       [](HWND h, HWND) { setWindowRgn(h, Region{RECT{0, 0, 200, 150}, 40, 40}, true); },
       [](HWND h, HWND) {
         const Window w = xid(h);
         // A 200x150 region with 40x40 rounded corners: the extreme corner pixels fall outside,
         // while the edge midpoints and the corner ellipse's centre at 20,20 fall inside.
         return !insideShape(w, 0, 0) && !insideShape(w, 199, 149) && insideShape(w, 100, 0) &&
                insideShape(w, 0, 75) && insideShape(w, 20, 20) && insideShape(w, 199, 75);
       }},
      {"region removed",
       [](HWND h, HWND) {
         setWindowRgn(h, Region{RECT{0, 0, 200, 150}, 40, 40}, true);
         // Clearing the region restores the full rectangle, so the corner pixel counts again.
         setWindowRgn(h, std::nullopt, true);
       },
       [](HWND h, HWND) { return insideShape(xid(h), 0, 0); }},
      {"flash", [](HWND h, HWND) { flashWindow(h, true); },
       [](HWND h, HWND) {
         XWMHints* hints = XGetWMHints(xdisplay(), xid(h));
         // XGetWMHints returns null when the window has no hints; otherwise the result is
         // allocated and freed here.
         const bool urgent = hints != nullptr && (hints->flags & XUrgencyHint) != 0;
         if (hints != nullptr) XFree(hints);
         return urgent;
       }},
      {"brought to top", [](HWND h, HWND) { bringWindowToTop(h); },
       [](HWND h, HWND other) { return stackIndex(xid(h)) > stackIndex(xid(other)); }},
      {"put below", [](HWND h, HWND other) { setWindowPos(other, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); 
                                              // Other is repositioned first, then self is sent to
                                              // the bottom, so self must end up below other.
                                              setWindowPos(h, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); },
       [](HWND h, HWND other) { return stackIndex(xid(h)) < stackIndex(xid(other)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r1;
    Recorder r2;
    HWND other = makeWindow(&r2, visible(RECT{400, 300, 500, 400}));
    HWND self = makeWindow(&r1, visible(RECT{40, 50, 240, 200}));
    ASSERT_TRUE(waitFor([&] { return mapped(self) && mapped(other); }));
    ASSERT_EQ(xRect(xid(self)), (RECT{40, 50, 240, 200}));
    bringWindowToTop(other);
    // Self starts below, so the "brought to top" case has an order to change.
    ASSERT_TRUE(waitFor([&] { return stackIndex(xid(other)) > stackIndex(xid(self)); }));
    c.command(self, other);
    EXPECT_TRUE(waitFor([&] { return c.shown(self, other); }));
    destroyWindow(self);
    destroyWindow(other);
    // Destroying the window releases its GTK toplevel at once.
    EXPECT_EQ(toplevelOf(self), nullptr);
  }
}

// Without WS_VISIBLE the window is not mapped until showWindow; windowOf maps both the toplevel
// and a widget put inside it back to the same window.
TEST_F(WindowGtkTest, AttachShowsTheInitialStateAndDestroyingTheWindowDestroysTheGtkWindow) {
  Recorder r;
  CreateParams p;
  p.style = WS_POPUP;
  p.rect = RECT{70, 80, 370, 280};
  p.title = "first";
  HWND h = makeWindow(&r, p);
  GtkWidget* top = toplevelOf(h);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(windowOf(top), h);
  GtkWidget* child = gtk_label_new("content");
  gtk_container_add(GTK_CONTAINER(top), child);
  EXPECT_EQ(windowOf(child), h);
  settle();
  EXPECT_FALSE(mapped(h));

  showWindow(h, SW_SHOWNORMAL);
  ASSERT_TRUE(waitFor([&] { return mapped(h); }));
  EXPECT_EQ(xRect(xid(h)), (RECT{70, 80, 370, 280}));
  EXPECT_EQ(utf8Property(xid(h), "_NET_WM_NAME"), "first");

  // GTK clears top when the widget is finalized, so the next check proves destroyWindow destroyed
  // it before returning.
  g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&top));
  destroyWindow(h);
  EXPECT_EQ(top, nullptr);
  EXPECT_EQ(toplevelOf(h), nullptr);
}

TEST_F(WindowGtkTest, ChildWindowSitsAtItsParentAndFollowsIt) {
  Recorder rp;
  Recorder rc;
  HWND parent = makeWindow(&rp, visible(RECT{100, 100, 500, 400}, WS_OVERLAPPEDWINDOW));
  CreateParams cp = visible(RECT{10, 20, 110, 80}, WS_CHILD);
  cp.parent = parent;
  HWND child = makeWindow(&rc, cp);
  ASSERT_TRUE(waitFor([&] { return mapped(parent) && mapped(child); }));
  // The child's 10,20 is relative to the parent at 100,100, so on screen it sits at 110,120.
  EXPECT_EQ(xRect(xid(child)), (RECT{110, 120, 210, 180}));
  Window owner = 0;
  EXPECT_TRUE(XGetTransientForHint(xdisplay(), xid(child), &owner));
  EXPECT_EQ(owner, xid(parent));

  moveWindow(parent, 200, 150, 400, 300, true);
  // After the parent moves to 200,150 the child must follow to 210,170.
  EXPECT_TRUE(waitFor([&] { return xRect(xid(child)) == (RECT{210, 170, 310, 230}); }));
  RECT rect;
  ASSERT_TRUE(getWindowRect(child, &rect));
  EXPECT_EQ(rect, (RECT{10, 20, 110, 80}));  // still relative to the parent
}

TEST_F(WindowGtkTest, ConfigureFromTheServerUpdatesTheState) {
  Recorder r;
  HWND h = makeWindow(&r, visible(RECT{40, 50, 240, 200}));
  ASSERT_TRUE(waitFor([&] { return mapped(h); }));
  r.seen.clear();
  // What a window manager or the user does to the window.
  XMoveResizeWindow(xdisplay(), xid(h), 300, 310, 222, 111);
  RECT rect;
  // 300,310 plus the 222x111 size gives 522,421.
  EXPECT_TRUE(waitFor([&] { return getWindowRect(h, &rect) && rect == RECT{300, 310, 522, 421}; }));
  // One server configure must produce exactly one WM_MOVE and one WM_SIZE.
  ASSERT_EQ(r.only(WM_MOVE).size(), 1u);
  EXPECT_EQ(r.only(WM_MOVE)[0].lParam, makeLParam(300, 310));
  ASSERT_EQ(r.only(WM_SIZE).size(), 1u);
  EXPECT_EQ(r.only(WM_SIZE)[0].lParam, makeLParam(222, 111));
  // After settling, the library must not have moved the X window back to its old rectangle.
  settle();
  EXPECT_EQ(xRect(xid(h)), (RECT{300, 310, 522, 421}));
}

TEST_F(WindowGtkTest, DeleteRequestAsksTheProcedureWhichMayRefuse) {
  Recorder r;
  bool allow = false;
  r.handler = [&](HWND hwnd, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    // Returning 0 without defWindowProc refuses the close.
    if (msg == WM_CLOSE && !allow) return 0;
    return defWindowProc(hwnd, msg, w, l);
  };
  HWND h = makeWindow(&r, visible(RECT{40, 50, 240, 200}, WS_OVERLAPPEDWINDOW));
  ASSERT_TRUE(waitFor([&] { return mapped(h); }));
  auto askToClose = [&] {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid(h);
    e.xclient.message_type = XInternAtom(xdisplay(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(xdisplay(), "WM_DELETE_WINDOW", False));
    // CurrentTime stands in for a real server timestamp.
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(xdisplay(), xid(h), False, NoEventMask, &e);
    XFlush(xdisplay());
  };

  askToClose();
  ASSERT_TRUE(waitFor([&] { return r.only(WM_CLOSE).size() == 1; }));
  settle();
  EXPECT_TRUE(isWindow(h));
  EXPECT_TRUE(mapped(h));

  allow = true;
  // With allow set, WM_CLOSE reaches defWindowProc, and the window then goes away.
  askToClose();
  EXPECT_TRUE(waitFor([&] { return !isWindow(h); }));
  EXPECT_EQ(toplevelOf(h), nullptr);
}

TEST_F(WindowGtkTest, FocusBecomesTheActivationPair) {
  Recorder ra;
  Recorder rb;
  HWND a = makeWindow(&ra, visible(RECT{40, 50, 240, 200}));
  HWND b = makeWindow(&rb, visible(RECT{300, 50, 500, 200}));
  ASSERT_TRUE(waitFor([&] { return mapped(a) && mapped(b); }));
  setActiveWindow(a);
  ASSERT_TRUE(waitFor([&] { return gtk_window_is_active(GTK_WINDOW(toplevelOf(a))); }));
  ra.seen.clear();
  rb.seen.clear();

  // Focus is moved at the X level, not through the library, so the activation messages must come
  // from the server's focus events.
  XSetInputFocus(xdisplay(), xid(b), RevertToParent, CurrentTime);
  ASSERT_TRUE(waitFor([&] { return getActiveWindow() == b; }));
  settle();
  ASSERT_EQ(ra.only(WM_ACTIVATE).size(), 1u);
  EXPECT_EQ(ra.only(WM_ACTIVATE)[0].wParam, WA_INACTIVE);
  EXPECT_EQ(ra.only(WM_ACTIVATE)[0].lParam, static_cast<LPARAM>(b));
  ASSERT_EQ(rb.only(WM_ACTIVATE).size(), 1u);
  // Only the low word holds the activation state.
  EXPECT_EQ(rb.only(WM_ACTIVATE)[0].wParam & 0xFFFF, WA_ACTIVE);
  EXPECT_EQ(rb.only(WM_ACTIVATE)[0].lParam, static_cast<LPARAM>(a));

  // Focus going to another program's window deactivates ours.
  Display* d = xdisplay();
  // A plain X window the library does not know, standing in for another program's window.
  const Window foreign = XCreateSimpleWindow(d, DefaultRootWindow(d), 600, 50, 50, 50, 0, 0, 0);
  XMapWindow(d, foreign);
  XWindowAttributes attrs;
  ASSERT_TRUE(waitFor([&] { return XGetWindowAttributes(d, foreign, &attrs) && attrs.map_state == IsViewable; }));
  XSetInputFocus(d, foreign, RevertToParent, CurrentTime);
  EXPECT_TRUE(waitFor([&] { return getActiveWindow() == 0; }));
  ASSERT_EQ(rb.only(WM_ACTIVATE).size(), 2u);
  EXPECT_EQ(rb.only(WM_ACTIVATE)[1].wParam, WA_INACTIVE);
  EXPECT_EQ(rb.only(WM_ACTIVATE)[1].lParam, 0);
  XDestroyWindow(d, foreign);

  // The program activating a window gives it the focus.
  setActiveWindow(a);
  EXPECT_TRUE(waitFor([&] { return gtk_window_is_active(GTK_WINDOW(toplevelOf(a))); }));
}

TEST_F(WindowGtkTest, ShutdownLetsGoOfTheGtkWindowsButKeepsTheWindows) {
  Recorder r;
  HWND h = makeWindow(&r, visible(RECT{40, 50, 240, 200}));
  ASSERT_TRUE(waitFor([&] { return mapped(h); }));
  // The window object survives while its GTK toplevel is released.
  shutdown();
  EXPECT_EQ(toplevelOf(h), nullptr);
  EXPECT_TRUE(isWindow(h));
  // Changes now reach no display and harm nothing.
  moveWindow(h, 10, 10, 100, 100, true);
  setWindowText(h, "after");
  settle();

  ASSERT_TRUE(initialize());
  ASSERT_NE(attach(h), nullptr);
  // The move made while detached is applied on attach: 10,10 with size 100x100.
  EXPECT_TRUE(waitFor([&] { return mapped(h) && xRect(xid(h)) == RECT{10, 10, 110, 110}; }));
}

TEST_F(WindowGtkTest, ScreenSizeIsTheDisplays) {
  ::unsetenv("VELOXA_SCREEN");
  Display* d = xdisplay();
  EXPECT_EQ(getSystemMetrics(SM_CXSCREEN), DisplayWidth(d, DefaultScreen(d)));
  EXPECT_EQ(getSystemMetrics(SM_CYSCREEN), DisplayHeight(d, DefaultScreen(d)));
}

TEST(WindowGtkKeys, VirtualKeysOfKeyvals) {
  // Letters map to their uppercase codes, both shift keys to VK_SHIFT, and a dead key to 0.
  const std::pair<guint, WPARAM> cases[] = {
      {GDK_KEY_a, 'A'},           {GDK_KEY_Z, 'Z'},           {GDK_KEY_7, '7'},        {GDK_KEY_F1, VK_F1},
      {GDK_KEY_F12, VK_F12},      {GDK_KEY_Left, VK_LEFT},    {GDK_KEY_Down, VK_DOWN}, {GDK_KEY_Return, VK_RETURN},
      {GDK_KEY_Escape, VK_ESCAPE}, {GDK_KEY_Tab, VK_TAB},     {GDK_KEY_BackSpace, VK_BACK},
      {GDK_KEY_Delete, VK_DELETE}, {GDK_KEY_space, VK_SPACE}, {GDK_KEY_Shift_R, VK_SHIFT},
      {GDK_KEY_Control_L, VK_CONTROL}, {GDK_KEY_Alt_L, VK_MENU}, {GDK_KEY_dead_acute, 0},
  };
  for (const auto& [keyval, vk] : cases) EXPECT_EQ(virtualKeyOfKeyval(keyval), vk) << gdk_keyval_name(keyval);
}

// ---------------------------------------------------------------------------
// Input: real X input through XTest.

class WindowGtkInputTest : public GtkWindowFixture {
 protected:
  // 300x200 at 100,100; with no window manager the client area lands exactly here on screen.
  static constexpr RECT kRect{100, 100, 400, 300};

  void SetUp() override {
    GtkWindowFixture::SetUp();
    // Stops when the base fixture failed or skipped, since there is no display to test against.
    if (HasFatalFailure() || IsSkipped()) return;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    ASSERT_TRUE(XTestQueryExtension(xdisplay(), &event, &error, &major, &minor));
    // Shorter than the 300 ms pauses between cases, so separate cases never combine into a double
    // click, while the two clicks of one case still do.
    g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 250, nullptr);
    // The wrapper swallows or hands on to the engine's procedure, which
    // lets input through to the content widget.
    recorder_.handler = [this](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      // WM_SYSCOMMAND and WM_TIMER are kept out of this range; everything else in it is either
      // dropped or handed to passInput.
      if (msg >= WM_KEYDOWN && msg <= WM_MOUSEWHEEL && msg != WM_SYSCOMMAND && msg != WM_TIMER) {
        if (swallow_) return 0;
        passInput(h, msg, w, l);
        return 0;
      }
      return defWindowProc(h, msg, w, l);
    };
    hwnd_ = makeWindow(&recorder_, visible(kRect));
    content_ = gtk_event_box_new();
    gtk_widget_set_can_focus(content_, TRUE);
    setContentWidget(hwnd_, content_);
    gtk_container_add(GTK_CONTAINER(toplevelOf(hwnd_)), content_);
    gtk_widget_show(content_);
    // Both handlers return FALSE so GTK's own handling continues; they only record what reached
    // the content.
    g_signal_connect(content_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                       static_cast<WindowGtkInputTest*>(self)->presses_.push_back(*e);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(content_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) {
                       static_cast<WindowGtkInputTest*>(self)->keys_.push_back(e->keyval);
                       return FALSE;
                     }),
                     this);
    // Waits until the content fills the 300-pixel width, so faked clicks land on it.
    ASSERT_TRUE(waitFor([&] {
      return mapped(hwnd_) && gtk_widget_get_mapped(content_) &&
             gtk_widget_get_allocated_width(content_) == kRect.width();
    }));
    setActiveWindow(hwnd_);
    // Key events go to the focused widget, so the content must hold focus in the active window.
    gtk_widget_grab_focus(content_);
    ASSERT_TRUE(waitFor([&] { return gtk_window_is_active(GTK_WINDOW(toplevelOf(hwnd_))); }));
  }

  void TearDown() override {
    // Leave no button or key down for the next test.
    XTestFakeButtonEvent(xdisplay(), 1, False, 0);
    XFlush(xdisplay());
    GtkWindowFixture::TearDown();
  }

  static void motion(int client_x, int client_y) {
    // Screen -1 means the current screen; client coordinates become root coordinates by adding
    // kRect's origin.
    XTestFakeMotionEvent(xdisplay(), -1, kRect.left + client_x, kRect.top + client_y, 0);
  }
  static void button(unsigned int b, bool press) { XTestFakeButtonEvent(xdisplay(), b, press, 0); }
  static void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(xdisplay(), XKeysymToKeycode(xdisplay(), sym), press, 0);
  }
  static void click(unsigned int b) {
    button(b, true);
    button(b, false);
  }

  // Messages other than mouse moves and activation since the last clear.
  std::vector<MSG> inputSeen() const {
    std::vector<MSG> out;
    for (const MSG& m : recorder_.seen) {
      if (m.message >= WM_KEYDOWN && m.message <= WM_MOUSEWHEEL && m.message != WM_MOUSEMOVE) out.push_back(m);
    }
    return out;
  }

  Recorder recorder_;
  HWND hwnd_ = 0;
  GtkWidget* content_ = nullptr;
  bool swallow_ = false;
  std::vector<GdkEventButton> presses_;
  std::vector<guint> keys_;
};

// An lParam of -1 means the value is not compared.
struct Expected {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

TEST_F(WindowGtkInputTest, RealInputArrivesAsMessages) {
  const LPARAM at = makeLParam(30, 40);
  // Wheel messages carry screen coordinates, here 130,140, while button messages carry client
  // ones.
  const LPARAM screen = makeLParam(kRect.left + 30, kRect.top + 40);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"left click", [] { click(1); }, {{WM_LBUTTONDOWN, MK_LBUTTON, at}, {WM_LBUTTONUP, 0, at}}},
      {"right click", [] { click(3); }, {{WM_RBUTTONDOWN, MK_RBUTTON, at}, {WM_RBUTTONUP, 0, at}}},
      {"middle click", [] { click(2); }, {{WM_MBUTTONDOWN, MK_MBUTTON, at}, {WM_MBUTTONUP, 0, at}}},
      {"double click",
       [] {
         // The second press arrives as both a button-down and a double-click message before its
         // button-up.
         click(1);
         click(1);
       },
       {{WM_LBUTTONDOWN, MK_LBUTTON, at},
        {WM_LBUTTONUP, 0, at},
        {WM_LBUTTONDOWN, MK_LBUTTON, at},
        {WM_LBUTTONDBLCLK, MK_LBUTTON, at},
        {WM_LBUTTONUP, 0, at}}},
      {"shift click",
       [] {
         // The held shift shows as MK_SHIFT on both the button-down and the button-up.
         key(XK_Shift_L, true);
         click(1);
         key(XK_Shift_L, false);
       },
       {{WM_KEYDOWN, VK_SHIFT, -1},
        {WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, at},
        {WM_LBUTTONUP, MK_SHIFT, at},
        {WM_KEYUP, VK_SHIFT, -1}}},
      {"wheel up", [] { click(4); }, {{WM_MOUSEWHEEL, WPARAM{120} << 16, screen}}},
      {"wheel down", [] { click(5); }, {{WM_MOUSEWHEEL, WPARAM{0xFF88} << 16, screen}}},
      {"letter",
       [] {
         key(XK_a, true);
         key(XK_a, false);
       },
       {{WM_KEYDOWN, 'A', -1}, {WM_CHAR, 'a', -1}, {WM_KEYUP, 'A', -1}}},
      {"shifted digit",
       [] {
         key(XK_Shift_L, true);
         // The key message names the unshifted key '1', while WM_CHAR carries the shifted
         // character.
         key(XK_1, true);
         key(XK_1, false);
         key(XK_Shift_L, false);
       },
       {{WM_KEYDOWN, VK_SHIFT, -1},
        {WM_KEYDOWN, '1', -1},
        {WM_CHAR, '!', -1},
        {WM_KEYUP, '1', -1},
        {WM_KEYUP, VK_SHIFT, -1}}},
      {"return",
       [] {
         key(XK_Return, true);
         key(XK_Return, false);
       },
       {{WM_KEYDOWN, VK_RETURN, -1}, {WM_CHAR, '\r', -1}, {WM_KEYUP, VK_RETURN, -1}}},
      {"arrow",
       [] {
         // Arrow keys produce no WM_CHAR.
         key(XK_Left, true);
         key(XK_Left, false);
       },
       {{WM_KEYDOWN, VK_LEFT, -1}, {WM_KEYUP, VK_LEFT, -1}}},
      {"alt letter",
       [] {
         // With Alt held, keys come as WM_SYSKEYDOWN and WM_SYSKEYUP, and no WM_CHAR is produced.
         key(XK_Alt_L, true);
         key(XK_x, true);
         key(XK_x, false);
         key(XK_Alt_L, false);
       },
       {{WM_SYSKEYDOWN, VK_MENU, -1}, {WM_SYSKEYDOWN, 'X', -1}, {WM_SYSKEYUP, 'X', -1}, {WM_SYSKEYUP, VK_MENU, -1}}},
  };
  // Moving to another point first forces a motion event at 30,40 even if the pointer already
  // started there.
  motion(20, 20);
  XFlush(xdisplay());
  settle();
  motion(30, 40);
  XFlush(xdisplay());
  ASSERT_TRUE(waitFor([&] { return !recorder_.only(WM_MOUSEMOVE).empty() &&
                                   recorder_.only(WM_MOUSEMOVE).back().lParam == at; }));
  // No button is down during the move.
  EXPECT_EQ(recorder_.only(WM_MOUSEMOVE).back().wParam, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle(300ms);  // past the double-click time
    recorder_.seen.clear();
    c.act();
    XFlush(xdisplay());
    // Once enough messages have arrived, the 50 ms pause lets any extra ones in, so the exact
    // count check below catches them.
    EXPECT_TRUE(waitFor([&] { return inputSeen().size() >= c.expected.size(); }, 3000ms));
    settle(50ms);
    const std::vector<MSG> seen = inputSeen();
    ASSERT_EQ(seen.size(), c.expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].hwnd, hwnd_);
      EXPECT_EQ(seen[i].message, c.expected[i].message);
      EXPECT_EQ(seen[i].wParam, c.expected[i].wParam);
      if (c.expected[i].lParam != -1) {
        EXPECT_EQ(seen[i].lParam, c.expected[i].lParam);
      }
    }
  }
}

TEST_F(WindowGtkInputTest, SwallowingWrapperStopsInputAndPassInputLetsItThrough) {
  motion(30, 40);
  XFlush(xdisplay());
  settle(300ms);

  click(1);
  key(XK_b, true);
  key(XK_b, false);
  XFlush(xdisplay());
  ASSERT_TRUE(waitFor([&] { return !recorder_.only(WM_KEYUP).empty(); }));
  // Through passInput the content gets the real press at client 30,40 and the key.
  ASSERT_EQ(presses_.size(), 1u);
  EXPECT_EQ(presses_[0].x, 30);
  EXPECT_EQ(presses_[0].y, 40);
  EXPECT_EQ(keys_, std::vector<guint>{GDK_KEY_b});

  swallow_ = true;
  // Keeps the next click from pairing with the first into a double click.
  settle(300ms);
  recorder_.seen.clear();
  click(1);
  key(XK_b, true);
  key(XK_b, false);
  XFlush(xdisplay());
  ASSERT_TRUE(waitFor([&] { return !recorder_.only(WM_KEYUP).empty(); }));
  // The procedure still sees the click, but nothing new reaches the content.
  EXPECT_EQ(recorder_.only(WM_LBUTTONDOWN).size(), 1u);
  EXPECT_EQ(presses_.size(), 1u);
  EXPECT_EQ(keys_.size(), 1u);
}

TEST_F(WindowGtkInputTest, PostedInputReachesTheContentAsSyntheticEvents) {
  ASSERT_TRUE(postMessage(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, makeLParam(12, 34)));
  ASSERT_TRUE(postMessage(hwnd_, WM_LBUTTONUP, 0, makeLParam(12, 34)));
  ASSERT_TRUE(postMessage(hwnd_, WM_KEYDOWN, 'Q', 0));
  // The test thread runs its queue by hand: no GLib message source here.
  MSG msg;
  // At most three messages, one per posting above.
  for (int i = 0; i < 3 && peekMessage(&msg); ++i) dispatchMessage(&msg);
  ASSERT_EQ(presses_.size(), 1u);
  EXPECT_EQ(presses_[0].type, GDK_BUTTON_PRESS);
  EXPECT_EQ(presses_[0].button, 1u);
  EXPECT_EQ(presses_[0].x, 12);
  EXPECT_EQ(presses_[0].y, 34);
  // The posted virtual key 'Q' reaches the content as the lowercase keyval.
  EXPECT_EQ(keys_, std::vector<guint>{GDK_KEY_q});
  // Not translated back into messages.
  EXPECT_EQ(inputSeen().size(), 3u);

  // A message sent by hand is delivered the same way.
  sendMessage(hwnd_, WM_RBUTTONDOWN, MK_RBUTTON, makeLParam(5, 6));
  // sendMessage delivers before it returns, so the second press is already recorded.
  ASSERT_EQ(presses_.size(), 2u);
  EXPECT_EQ(presses_[1].button, 3u);
  EXPECT_EQ(presses_[1].x, 5);
}

TEST_F(WindowGtkInputTest, InputFilterSeesF12AndConsumesIt) {
  std::vector<MSG> filtered;
  // Returning true consumes the message, here only the F12 key-up.
  setInputFilter([&](HWND, const MSG& m) {
    filtered.push_back(m);
    return m.message == WM_KEYUP && m.wParam == VK_F12;
  });
  key(XK_F12, true);
  key(XK_F12, false);
  XFlush(xdisplay());
  ASSERT_TRUE(waitFor([&] { return filtered.size() >= 2; }));
  settle(50ms);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].message, WM_KEYDOWN);
  EXPECT_EQ(filtered[1].message, WM_KEYUP);
  EXPECT_EQ(filtered[1].wParam, VK_F12);
  EXPECT_EQ(filtered[1].hwnd, hwnd_);
  // The key-down went on to the procedure, the consumed key-up did not.
  const std::vector<MSG> seen = inputSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, WM_KEYDOWN);
  EXPECT_EQ(seen[0].wParam, VK_F12);
}

TEST_F(WindowGtkInputTest, DisabledWindowGetsNoInput) {
  motion(30, 40);
  XFlush(xdisplay());
  settle(300ms);
  enableWindow(hwnd_, false);
  settle();
  recorder_.seen.clear();
  click(1);
  XFlush(xdisplay());
  settle(300ms);
  // The disabled window's procedure and content get neither the press nor the release.
  EXPECT_TRUE(inputSeen().empty());
  EXPECT_TRUE(presses_.empty());
  enableWindow(hwnd_, true);
  settle();
  click(1);
  XFlush(xdisplay());
  // Re-enabled, a click gives exactly a button-down and a button-up.
  EXPECT_TRUE(waitFor([&] { return inputSeen().size() == 2; }));
}

}  // namespace
}  // namespace platform::window::gtk
