/*
 * Exercises the platform window layer with no display: stacking with a topmost band, move and size
 * messages, show commands and activation, the default procedure, layered attributes, regions, user
 * data, text, and the screen-size lookup. Each test builds Recorder windows whose procedures log
 * every message. The fixture installs a state observer that collects (window, change) pairs, which
 * sawChange searches. SetUp clears the active window so tests do not see each other's activation,
 * and TearDown removes the observer before releasing the thread.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/window/window.h"

namespace platform::window {
namespace {

// A window whose procedure records what it was sent and leaves the rest to
// defWindowProc.
struct Recorder {
  std::vector<MSG> messages;
  HWND hwnd = 0;

  // The procedure captures this, so a Recorder must stay at the same address for as long as its
  // window lives.
  explicit Recorder(CreateParams params = {}) {
    hwnd = createWindowEx(
        [this](HWND h, UINT msg, WPARAM wp, LPARAM lp) {
          messages.push_back(MSG{h, msg, wp, lp});
          return defWindowProc(h, msg, wp, lp);
        },
        params);
  }
  // Recorders are destroyed in reverse order of declaration, each taking its window with it.
  ~Recorder() { destroyWindow(hwnd); }
  // Returns copies of the matching messages in arrival order and leaves the log intact, so a later
  // call also sees the earlier ones.
  std::vector<MSG> take(UINT msg) {
    std::vector<MSG> out;
    for (const MSG& m : messages)
      if (m.message == msg) out.push_back(m);
    return out;
  }
};

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setStateObserver([this](HWND h, StateChange what) { changes_.emplace_back(h, what); });
    setActiveWindow(0);
  }
  void TearDown() override {
    // Cleared first, so destructions during thread release reach no observer that refers to this
    // fixture.
    setStateObserver({});
    releaseThread();
  }
  bool sawChange(HWND h, StateChange what) const {
    for (const auto& c : changes_)
      if (c.first == h && c.second == what) return true;
    return false;
  }
  std::vector<std::pair<HWND, StateChange>> changes_;
};

CreateParams at(RECT rect) {
  CreateParams p;
  p.rect = rect;
  return p;
}

CreateParams childOf(HWND parent) {
  CreateParams p;
  p.style = WS_CHILD;
  p.parent = parent;
  return p;
}

// Keeps position, size and activation, so only the z-order changes.
constexpr UINT kKeep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;

TEST_F(WindowStateTest, ZOrderKeepsTheTopmostBandAboveTheOthers) {
  Recorder a, b, c;
  // A new window goes on top, so the creation order a, b, c reads back as c, b, a.
  EXPECT_EQ(zOrder(), (std::vector<HWND>{c.hwnd, b.hwnd, a.hwnd}));

  ASSERT_TRUE(setWindowPos(a.hwnd, HWND_TOPMOST, 0, 0, 0, 0, kKeep));
  EXPECT_EQ(zOrder(), (std::vector<HWND>{a.hwnd, c.hwnd, b.hwnd}));
  EXPECT_TRUE(getWindowLong(a.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);

  // Raising a normal window keeps it below the band; a new window too.
  ASSERT_TRUE(setWindowPos(b.hwnd, HWND_TOP, 0, 0, 0, 0, kKeep));
  // HWND_TOP on a normal window places b right under the topmost a, not above it.
  EXPECT_EQ(zOrder(), (std::vector<HWND>{a.hwnd, b.hwnd, c.hwnd}));
  Recorder d;
  // A new window also lands just below the band.
  EXPECT_EQ(zOrder(), (std::vector<HWND>{a.hwnd, d.hwnd, b.hwnd, c.hwnd}));

  // Placed after a normal window, a topmost window leaves the band.
  ASSERT_TRUE(setWindowPos(a.hwnd, b.hwnd, 0, 0, 0, 0, kKeep));
  EXPECT_FALSE(getWindowLong(a.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_EQ(zOrder(), (std::vector<HWND>{d.hwnd, b.hwnd, a.hwnd, c.hwnd}));

  ASSERT_TRUE(setWindowPos(c.hwnd, HWND_TOPMOST, 0, 0, 0, 0, kKeep));
  ASSERT_TRUE(setWindowPos(c.hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, kKeep));
  // Leaving the band puts c at the top of the normal windows.
  EXPECT_EQ(zOrder(), (std::vector<HWND>{c.hwnd, d.hwnd, b.hwnd, a.hwnd}));
  ASSERT_TRUE(setWindowPos(c.hwnd, HWND_BOTTOM, 0, 0, 0, 0, kKeep));
  EXPECT_EQ(zOrder().back(), c.hwnd);
  EXPECT_TRUE(sawChange(c.hwnd, StateChange::kZOrder));

  // Child windows are not in the order; a destroyed window leaves it.
  Recorder child(childOf(a.hwnd));
  // Still a, b, c and d; the child is not counted.
  EXPECT_EQ(zOrder().size(), 4u);
  EXPECT_EQ(getParent(child.hwnd), a.hwnd);
  destroyWindow(d.hwnd);
  EXPECT_EQ(zOrder(), (std::vector<HWND>{b.hwnd, a.hwnd, c.hwnd}));
}

TEST_F(WindowStateTest, MovingAndSizingTellTheProcedureWhatChanged) {
  Recorder w(at({10, 20, 110, 220}));
  // Only a move, so the 100 × 200 size carries over: {30, 40, 130, 240}.
  ASSERT_TRUE(setWindowPos(w.hwnd, 0, 30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  RECT r;
  ASSERT_TRUE(getWindowRect(w.hwnd, &r));
  EXPECT_EQ(r, (RECT{30, 40, 130, 240}));
  // Same position as before, so no second WM_MOVE is sent, only a WM_SIZE.
  ASSERT_TRUE(moveWindow(w.hwnd, 30, 40, 300, 200, true));
  ASSERT_TRUE(getClientRect(w.hwnd, &r));
  EXPECT_EQ(r, (RECT{0, 0, 300, 200}));

  auto moves = w.take(WM_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(loWord(moves[0].lParam), 30);
  EXPECT_EQ(hiWord(moves[0].lParam), 40);
  auto sizes = w.take(WM_SIZE);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].wParam, SIZE_RESTORED);
  EXPECT_EQ(loWord(sizes[0].lParam), 300);
  EXPECT_EQ(hiWord(sizes[0].lParam), 200);

  // Negative coordinates survive the packing.
  ASSERT_TRUE(setWindowPos(w.hwnd, 0, -5, -7, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  // The low word is read as signed, so -5 comes back unchanged.
  EXPECT_EQ(loWord(w.take(WM_MOVE).back().lParam), -5);
}

TEST_F(WindowStateTest, ShowCommandsChangeVisibilityShowStateAndActivation) {
  ::setenv("VELOXA_SCREEN", "1280x720", 1);
  Recorder a(at({100, 100, 500, 400}));
  Recorder b;
  // Returns whether the window was visible before the call.
  EXPECT_FALSE(showWindow(a.hwnd, SW_SHOW));  // was hidden
  EXPECT_TRUE(isWindowVisible(a.hwnd));
  EXPECT_EQ(getActiveWindow(), a.hwnd);
  ASSERT_EQ(a.take(WM_SHOWWINDOW).size(), 1u);

  // Activating b tells both windows about the other one.
  showWindow(b.hwnd, SW_SHOWNORMAL);
  EXPECT_EQ(getActiveWindow(), b.hwnd);
  auto a_act = a.take(WM_ACTIVATE);
  // The first entry is a's own activation by SW_SHOW; the second is its deactivation in favour of
  // b.
  ASSERT_EQ(a_act.size(), 2u);
  EXPECT_EQ(a_act[1].wParam, WA_INACTIVE);
  EXPECT_EQ(static_cast<HWND>(a_act[1].lParam), b.hwnd);
  auto b_act = b.take(WM_ACTIVATE);
  ASSERT_EQ(b_act.size(), 1u);
  EXPECT_EQ(b_act[0].wParam, WA_ACTIVE);
  EXPECT_EQ(static_cast<HWND>(b_act[0].lParam), a.hwnd);

  // Maximise fills the screen; restore brings the old rectangle back.
  ASSERT_EQ(sendMessage(a.hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0), 0);
  EXPECT_TRUE(isZoomed(a.hwnd));
  RECT r;
  getWindowRect(a.hwnd, &r);
  EXPECT_EQ(r, (RECT{0, 0, 1280, 720}));
  EXPECT_EQ(a.take(WM_SIZE).back().wParam, SIZE_MAXIMIZED);
  showWindow(a.hwnd, SW_RESTORE);
  getWindowRect(a.hwnd, &r);
  EXPECT_EQ(r, (RECT{100, 100, 500, 400}));
  EXPECT_FALSE(isZoomed(a.hwnd));

  // Minimising the active window deactivates it; hiding too.
  showWindow(a.hwnd, SW_MINIMIZE);
  EXPECT_TRUE(isIconic(a.hwnd));
  EXPECT_EQ(getActiveWindow(), 0u);
  showWindow(b.hwnd, SW_SHOW);
  // True because b was visible before it was hidden.
  EXPECT_TRUE(showWindow(b.hwnd, SW_HIDE));
  EXPECT_FALSE(isWindowVisible(b.hwnd));
  EXPECT_EQ(getActiveWindow(), 0u);
  EXPECT_EQ(static_cast<HWND>(b.take(WM_ACTIVATE).back().lParam), 0u);
  ::unsetenv("VELOXA_SCREEN");
}

TEST_F(WindowStateTest, DefaultProcedureStoresIconsAndStartsCaptionDrags) {
  Recorder w;
  // 2 × 1 pixels at four bytes each make the eight RGBA bytes.
  Icon icon{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  sendMessage(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(&icon));
  icon.rgba[0] = 99;  // the window keeps its own copy
  auto small = getWindowIcon(w.hwnd, ICON_SMALL);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->rgba[0], 1);
  EXPECT_EQ(getWindowIcon(w.hwnd, ICON_BIG), nullptr);
  EXPECT_TRUE(sawChange(w.hwnd, StateChange::kIcon));

  // Posted, so the default procedure only sees it once the queue is pumped below.
  postMessage(w.hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  MSG msg;
  while (peekMessage(&msg)) dispatchMessage(&msg);
  EXPECT_TRUE(sawChange(w.hwnd, StateChange::kBeginMoveDrag));

  // The default handling of SC_CLOSE destroys the window.
  sendMessage(w.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(isWindow(w.hwnd));
  EXPECT_TRUE(sawChange(w.hwnd, StateChange::kDestroyed));
}

TEST_F(WindowStateTest, LayeredAttributesRegionsAndUserData) {
  Recorder plain;
  // Fails because the window does not have WS_EX_LAYERED yet.
  EXPECT_FALSE(setLayeredWindowAttributes(plain.hwnd, 0, 128, LWA_ALPHA));
  setWindowLong(plain.hwnd, GWL_EXSTYLE, getWindowLong(plain.hwnd, GWL_EXSTYLE) | WS_EX_LAYERED);
  ASSERT_TRUE(setLayeredWindowAttributes(plain.hwnd, 0x00FF00, 128, LWA_ALPHA));
  // Starts non-zero, so a read-back of 0 is visible.
  std::uint32_t key = 1;
  std::uint8_t alpha = 0;
  UINT flags = 0;
  ASSERT_TRUE(getLayeredWindowAttributes(plain.hwnd, &key, &alpha, &flags));
  EXPECT_EQ(alpha, 128);
  EXPECT_EQ(key, 0u);  // the key was not given
  EXPECT_EQ(flags, LWA_ALPHA);

  Region round{RECT{0, 0, 200, 100}, 12, 12};
  ASSERT_TRUE(setWindowRgn(plain.hwnd, round, true));
  EXPECT_EQ(getWindowRgn(plain.hwnd), round);
  EXPECT_TRUE(sawChange(plain.hwnd, StateChange::kRedraw));
  // std::nullopt removes the region.
  ASSERT_TRUE(setWindowRgn(plain.hwnd, std::nullopt, false));
  EXPECT_FALSE(getWindowRgn(plain.hwnd).has_value());

  // Returns the previous value, 0 for a new window.
  EXPECT_EQ(setWindowLong(plain.hwnd, GWL_USERDATA, 5), 0);
  EXPECT_EQ(getWindowLong(plain.hwnd, GWL_USERDATA), 5);
  // UTF-8 text must round-trip byte for byte.
  EXPECT_TRUE(setWindowText(plain.hwnd, "标题"));
  EXPECT_EQ(getWindowText(plain.hwnd), "标题");

  // Unknown handles change nothing and answer empty values.
  const HWND gone = 0x7FFFFFF0;
  EXPECT_FALSE(setWindowPos(gone, 0, 0, 0, 1, 1, 0));
  EXPECT_EQ(setWindowLong(gone, GWL_USERDATA, 1), 0);
  EXPECT_FALSE(showWindow(gone, SW_SHOW));
  EXPECT_EQ(setActiveWindow(gone), 0u);
}

// Order of precedence: a well-formed VELOXA_SCREEN wins, otherwise the provider, otherwise 1920 ×
// 1080. "800x", a zero dimension and a trailing "x" are treated as unset, so "800x" falls to the
// provider and the others to the default.
TEST_F(WindowStateTest, ScreenSizeComesFromTheVariableThenTheDisplayThenTheDefault) {
  struct Case {
    const char* variable;
    std::optional<ScreenSize> display;
    int width, height;
  } cases[] = {
      {nullptr, std::nullopt, 1920, 1080},
      {nullptr, ScreenSize{1366, 768}, 1366, 768},
      {"800x600", ScreenSize{1366, 768}, 800, 600},
      {"800x", ScreenSize{1366, 768}, 1366, 768},
      {"0x600", std::nullopt, 1920, 1080},
      {"800x600x", std::nullopt, 1920, 1080},
  };
  for (const Case& c : cases) {
    if (c.variable) {
      ::setenv("VELOXA_SCREEN", c.variable, 1);
    } else {
      ::unsetenv("VELOXA_SCREEN");
    }
    // The lambda holds a reference to c, so it is replaced on each iteration and cleared after the
    // loop.
    setScreenSizeProvider([&c] { return c.display; });
    EXPECT_EQ(getSystemMetrics(SM_CXSCREEN), c.width) << (c.variable ? c.variable : "(unset)");
    EXPECT_EQ(getSystemMetrics(SM_CYSCREEN), c.height);
  }
  setScreenSizeProvider({});
  ::unsetenv("VELOXA_SCREEN");
}

TEST_F(WindowStateTest, MaximiseFillsTheScreenTheDisplayReports) {
  // Without the variable the size comes from the provider, which must not
  // run under the window system's lock.
  ::unsetenv("VELOXA_SCREEN");
  // Supplies 1366 × 768, which the maximised rectangle must then match.
  setScreenSizeProvider([] { return std::optional<ScreenSize>(ScreenSize{1366, 768}); });
  Recorder a(at({100, 100, 500, 400}));
  showWindow(a.hwnd, SW_SHOWMAXIMIZED);
  RECT r;
  getWindowRect(a.hwnd, &r);
  EXPECT_EQ(r, (RECT{0, 0, 1366, 768}));
  setScreenSizeProvider({});
}

}  // namespace
}  // namespace platform::window
