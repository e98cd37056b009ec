// The UI host on the real engine library: node.so bound as the program
// binds it, its windows on the window system's GTK display, driven with real
// X input (XTest) and the window manager's close request, on the binary's
// private X display. The host's windows live for the whole suite (the host
// is the process's one instance), so the tests run in order and the last one
// closes the main window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/image/ico.h"
#include "platform/window/glib/message_source.h"
#include "platform/window/gtk/window_gtk.h"
#include "platform/window/window.h"
#include "tests/app/engine_host.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/window_host.h"
// clang-format off
#include <gdk/gdkx.h>
#include "tests/app/x_windows.h"
// clang-format on

namespace win = platform::window;
using namespace std::chrono_literals;

namespace {

constexpr char kHost[] = "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394";
constexpr int kX = 60, kY = 70, kWidth = 300, kHeight = 200;

std::string redFavicon() {
  ZunImage::ICO ico;
  ZunImage::Image image{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {255, 0, 0, 255});
  EXPECT_TRUE(ico.addImage(std::move(image)));
  const auto bytes = ico.encode();
  return std::string(bytes.begin(), bytes.end());
}

// Every mouse press on the page counts in its title.
constexpr char kCountingPage[] =
    "<html><head><title>clicks 0</title></head><body style='margin:0;width:100vw;height:100vh;background:#234'>"
    "<script>let n = 0; addEventListener('mousedown', () => { document.title = 'clicks ' + (++n); });</script>"
    "</body></html>";

Window xidOf(win::HWND hwnd) {
  GtkWidget* top = win::gtk::toplevelOf(hwnd);
  GdkWindow* gdk = top != nullptr ? gtk_widget_get_window(top) : nullptr;
  return gdk != nullptr ? gdk_x11_window_get_xid(gdk) : 0;
}

class WindowHostEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_.start({{"eindex.json", R"({"mainwindow":{"x":60,"y":70,"width":300,"height":200,"index":"app/main.html"}})"},
             {"app/main.html", kCountingPage},
             {"app/favicon.ico", redFavicon(), test_support::ZipEntry::Kind::kStored},
             {"other/second.html", "<html><head><title>second</title></head><body></body></html>"}},
                [](MBWindowHost&) {
      // The program's input filter, on the display node.so drew its windows on.
      win::gtk::setInputFilter([](win::HWND hwnd, const win::MSG& msg) {
        return MBWindowHost::instance().filterInput(hwnd, msg);
      });
    });
  }

  void SetUp() override {
    if (!host_.skip.empty()) GTEST_SKIP() << host_.skip;
    ASSERT_EQ(host_.error, "");
    ASSERT_TRUE(x_.ok());
    main_ = MBWindowHost::instance().mainWindowHandle();
    ASSERT_NE(main_, 0u);
    ASSERT_TRUE(waitFor([&] { return win::isWindowVisible(main_) && win::getWindowText(main_).starts_with("clicks"); },
                        40s))
        << "the main page never became ready";
    ASSERT_TRUE(waitFor([&] { return !x_.topLevels(getpid()).empty(); }, 5s));
  }

  // Iterates GLib's loop (GTK, WebKit, the window system's messages) until
  // done() holds; bounded.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_support::iterateMainLoopUntil(done, limit);
  }
  static void settle(std::chrono::milliseconds time) {
    test_support::iterateMainLoopUntil([] { return false; }, time);
  }
  void clickMain() { x_.click(kX + kWidth / 2, kY + kHeight / 2); }

  // Starts openbox on the display for the rest of the suite; false when it
  // is not installed.
  static bool startWindowManager() { return test_support::startOpenbox(&wm_); }
  static void TearDownTestSuite() { test_support::stopOpenbox(&wm_); }


  static inline pid_t wm_ = -1;
  static inline test_support::EngineHost host_;
  test_support::XWindows x_;
  win::HWND main_ = 0;
};

// "UnEnable" swallows the page's mouse input until "Enable": the click goes
// through the display, the host's procedure and node.so's to the page.
TEST_F(WindowHostEngineTest, UnEnableSwallowsClicksUntilEnable) {
  MBWindowHost& host = MBWindowHost::instance();
  const std::string before = win::getWindowText(main_);
  const int start = std::stoi(before.substr(before.find(' ') + 1));
  auto clicks = [&] { return "clicks " + std::to_string(start + 1); };

  clickMain();
  ASSERT_TRUE(waitFor([&] { return win::getWindowText(main_) == clicks(); }, 10s)) << win::getWindowText(main_);

  host.windowCommand(main_, "UnEnable");
  clickMain();
  settle(800ms);
  EXPECT_EQ(win::getWindowText(main_), clicks()) << "a click reached the page of a disabled window";

  host.windowCommand(main_, "Enable");
  clickMain();
  EXPECT_TRUE(waitFor([&] { return win::getWindowText(main_) == "clicks " + std::to_string(start + 2); }, 10s))
      << win::getWindowText(main_);
}

// A second window whose page has no favicon gets the main window's icon;
// closing it with the window manager's close button leaves the program
// running, closing the main window ends the message loop with 0.
TEST_F(WindowHostEngineTest, SecondWindowGetsTheDefaultIconAndOnlyTheMainWindowEndsTheLoop) {
  MBWindowHost& host = MBWindowHost::instance();
  wkeWebView second =
      host.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 420, 80, 200, 150, false, std::string(kHost) + "/other/second.html");
  ASSERT_NE(second, nullptr);
  const win::HWND hwnd = host.api().wkeGetWindowHandle(second);
  ASSERT_TRUE(waitFor([&] { return win::isWindowVisible(hwnd) && win::getWindowText(hwnd) == "second"; }, 20s));
  const auto icon = win::getWindowIcon(hwnd, win::ICON_BIG);
  ASSERT_NE(icon, nullptr);
  ASSERT_EQ(icon->rgba.size(), 16u * 16u * 4u);
  for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
    ASSERT_EQ(icon->rgba[i], 255);
    ASSERT_EQ(icon->rgba[i + 1], 0);
  }
  ASSERT_TRUE(waitFor([&] { return x_.icon(xidOf(hwnd)).size() > 2; }, 5s)) << "the display shows the icon";

  // Under a window manager the user clicks the frame's close button.
  std::optional<std::pair<int, int>> button;
  if (startWindowManager()) {
    ASSERT_TRUE(waitFor([&] { return (button = x_.frameCloseButton(xidOf(hwnd))).has_value(); }, 10s))
        << "openbox framed no window";
    settle(300ms);
    const auto [x, y] = x_.frameCloseButton(xidOf(hwnd)).value_or(*button);
    x_.click(x, y);
  } else {
    x_.askToClose(xidOf(hwnd));
  }
  ASSERT_TRUE(waitFor([&] { return !win::isWindow(hwnd); }, 10s));
  settle(300ms);
  EXPECT_TRUE(win::isWindow(main_));
  EXPECT_EQ(host.mainWindowHandle(), main_);
  EXPECT_FALSE(host_.source->takeQuit().has_value());

  x_.askToClose(xidOf(main_));
  std::optional<int> quit;
  EXPECT_TRUE(waitFor([&] { return (quit = host_.source->takeQuit()).has_value(); }, 10s));
  EXPECT_EQ(quit.value_or(-1), 0);
  EXPECT_FALSE(win::isWindow(main_));
  EXPECT_EQ(host.mainWindowHandle(), 0u);
}

}  // namespace
