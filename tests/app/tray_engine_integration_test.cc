// Tray icons of a real page on a real desktop bus: the page's tray
// functions (node.so on Xvfb) export StatusNotifierItems that Debian's
// ayatana-indicator-application-service takes as the
// org.kde.StatusNotifierWatcher; the test plays the panel over GDBus.
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/image/ico.h"
#include "platform/desktop/gtk/desktop_gtk.h"
#include "tests/app/app_page_fixture.h"
#include "tests/support/argv_buffer.h"

namespace {

using namespace std::chrono_literals;

// The watcher service binary; tests skip when it is not executable.
constexpr char kWatcherService[] =
    "/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service";

// Each handler records its click as "L<id>,<x>,<y>" or "R<id>,<x>,<y>" in window.calls, which the
// tests read back.
constexpr char kPage[] = R"(<html><body><script>
window.calls = [];
function zNotify_LButtonUp(i, x, y) { calls.push('L' + i + ',' + x + ',' + y); }
function zNotify_RButtonUp(i, x, y) { calls.push('R' + i + ',' + x + ',' + y); }
</script></body></html>)";

// An icon file of square one-colour images, one per (side, red) pair.
std::string iconFile(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> images) {
  // Each image gets side * side pixels of (red, 0x20, 0x30, 0xFF); {16, 0x16} gives 256 pixels of
  // 16 20 30 FF, and the encoded ICO bytes are returned as a string.
  ZunImage::ICO ico;
  for (const auto& [side, red] : images) {
    ZunImage::Image image{side, side, {}};
    for (std::uint32_t i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {red, 0x20, 0x30, 0xFF});
    EXPECT_TRUE(ico.addImage(std::move(image)));
  }
  const auto bytes = ico.encode();
  return {bytes.begin(), bytes.end()};
}

// Stays null when the suite setup returns early; SetUp asserts on it.
GDBusConnection* panel = nullptr;  // the test's own connection: the panel
// -1 means no watcher process is running.
pid_t watcher_pid = -1;

// One call over `panel`, answered while the UI thread's loop runs (the
// items answer on it). Null when it failed or took too long.
GVariant* call(const std::string& dest, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type, std::string* error = nullptr) {
  // The async callback fills this stack struct, and the loop below spins until done is set.
  struct Result {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } result;
  g_dbus_connection_call(
      panel, dest.c_str(), path, interface, method, args, reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* failure = nullptr;
        // The reply is null on failure; the error message is copied before the GError is freed.
        r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &failure);
        if (failure != nullptr) {
          r->error = failure->message;
          g_error_free(failure);
        }
        r->done = true;
      },
      &result);
  // The 10s wait is longer than the 5000 ms call timeout, so a timed-out call normally still
  // reports back before the wait gives up.
  test_support::iterateMainLoopUntil([&] { return result.done; }, 10s);
  // This is an empty string when the call succeeded.
  if (error != nullptr) *error = result.error;
  return result.reply;
}

// Properties.Get answers (v); the inner variant is taken out and the outer reply is released, so
// the caller owns and must unref the value, which is null when the call failed.
GVariant* property(const std::string& dest, const char* path, const char* interface, const char* name) {
  GVariant* reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), "(v)");
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// A failed call counts as not owned.
bool nameHasOwner(const std::string& name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()), "(b)");
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// "&s" borrows each string from the value, so it is copied into the vector before the value is
// unreffed; a failed read gives an empty list.
std::vector<std::string> registeredItems() {
  std::vector<std::string> items;
  GVariant* value = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (value == nullptr) return items;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
  g_variant_unref(value);
  return items;
}

// The bus names of the items the watcher's indicator shows.
std::vector<std::string> shownApplications() {
  // Keeps the third field of each (sisossssss) tuple, the item's bus address, which shown()
  // compares with busName.
  std::vector<std::string> shown;
  GVariant* reply = call("org.ayatana.indicator.application", "/org/ayatana/indicator/application/service",
                         "org.ayatana.indicator.application.service", "GetApplications", nullptr,
                         "(a(sisossssss))");
  if (reply == nullptr) return shown;
  // Child 0 unwraps the reply's outer tuple to reach the array.
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    const gchar* address = nullptr;
    g_variant_get_child(list, i, "(&si&sossssss)", nullptr, nullptr, &address, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr);
    shown.emplace_back(address);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return shown;
}

class TrayEngineTest : public test_support::AppPageTest {
 protected:
  static void SetUpTestSuite() {
    // t.ico holds 48, 16 and 32 pixel images and u.ico holds 16 and 48, each with its own red
    // value so the pixmap tests can tell which image was used.
    test_support::startAppPage(kPage, {{"app/t.ico", iconFile({{48, 0x48}, {16, 0x16}, {32, 0x32}})},
                                       {"app/u.ico", iconFile({{16, 0x61}, {48, 0x64}})}});
    const test_support::EngineHost& started = test_support::appPageHost();
    // Returning early leaves panel null and no watcher running; SetUp then skips or fails on the
    // same conditions.
    if (!started.skip.empty() || !started.error.empty()) return;
    if (::access(kWatcherService, X_OK) != 0) return;
    // The watcher starts before the panel connects and before the desktop backend is chosen.
    startWatcher();
    test_support::DesktopSession* session = test_support::sharedDesktopSession(nullptr, nullptr);
    // A message-bus client connection to the shared session's bus, separate from the engine's own;
    // it is null if the connection fails.
    panel = g_dbus_connection_new_for_address_sync(
        session->busAddress().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    platform::desktop::useDesktopBackend();
  }
  static void TearDownTestSuite() {
    // Clears the backend before the panel closes and the watcher stops.
    platform::desktop::setDesktopBackend(nullptr);
    if (panel != nullptr) {
      g_dbus_connection_close_sync(panel, nullptr, nullptr);
      g_object_unref(panel);
      panel = nullptr;
    }
    stopWatcher();
  }

  // The child gets the session's environment plus INDICATOR_ALLOW_NO_WATCHERS=1; argv and envp are
  // built before fork, so the child only calls execve, gets SIGTERM if the test process dies, and
  // exits with 127 when exec fails.
  static void startWatcher() {
    test_support::DesktopSession* session = test_support::sharedDesktopSession(nullptr, nullptr);
    std::vector<std::string> env = session->childEnvironment();
    env.emplace_back("INDICATOR_ALLOW_NO_WATCHERS=1");
    test_support::ArgvBuffer argv({kWatcherService});
    test_support::ArgvBuffer envp(env);
    watcher_pid = ::fork();
    if (watcher_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execve(kWatcherService, argv.pointers.data(), envp.pointers.data());
      ::_exit(127);
    }
  }
  // Does nothing without a running watcher; waitpid reaps the child so a later startWatcher starts
  // clean.
  static void stopWatcher() {
    if (watcher_pid <= 0) return;
    ::kill(watcher_pid, SIGTERM);
    ::waitpid(watcher_pid, nullptr, 0);
    watcher_pid = -1;
  }

  // Each test waits up to 15s for the watcher name to be owned, which matters after a test
  // restarted the watcher, and then empties window.calls.
  void SetUp() override {
    AppPageTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (::access(kWatcherService, X_OK) != 0) GTEST_SKIP() << "ayatana-indicator-application is not installed";
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(test_support::iterateMainLoopUntil([] { return nameHasOwner("org.kde.StatusNotifierWatcher"); }, 15s));
    run("calls = []; return '';");
  }

  // Built from this process's pid and the page's icon id: pid 4242 and id "3" give
  // org.kde.StatusNotifierItem-4242-3.
  static std::string busName(const std::string& id) {
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + id;
  }
  // Waits until the watcher lists the item (by name and path) and its
  // indicator shows it (the indicator drops items it finds incomplete).
  static bool shown(const std::string& name) {
    // Both lists are fetched again on each poll; the item must show up in both within 15s.
    const bool seen = test_support::iterateMainLoopUntil(
        [&] {
          const auto items = registeredItems();
          const auto apps = shownApplications();
          return std::find(items.begin(), items.end(), name + "/StatusNotifierItem") != items.end() &&
                 std::find(apps.begin(), apps.end(), name) != apps.end();
        },
        15s);
    // On timeout the failure lists both sets as they stand, so you can see which side lacked the
    // item.
    if (!seen) {
      std::string lists = "registered:";
      for (const std::string& item : registeredItems()) lists += " " + item;
      lists += "; shown:";
      for (const std::string& app : shownApplications()) lists += " " + app;
      ADD_FAILURE() << lists;
    }
    return seen;
  }
  // Hides the free ::call; it expects an empty "()" reply from the item's path and interface and
  // records a failure with the bus error otherwise.
  static void call(const std::string& name, const char* method, GVariant* args) {
    std::string error;
    GVariant* reply = ::call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, args, "()", &error);
    EXPECT_NE(reply, nullptr) << method << ": " << error;
    if (reply != nullptr) g_variant_unref(reply);
  }
  // (width, height, first pixel as 0xAARRGGBB) of each IconPixmap entry.
  static std::vector<std::string> pixmaps(const std::string& name) {
    std::vector<std::string> out;
    GVariant* value = property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
    if (value == nullptr) return {"<none>"};
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      GVariant* entry = g_variant_get_child_value(value, i);
      gint32 width = 0, height = 0;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(ii@ay)", &width, &height, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      char text[64];
      std::snprintf(text, sizeof text, "%dx%d %02X%02X%02X%02X %s", width, height, data[0], data[1], data[2],
                    data[3], size == static_cast<gsize>(width) * height * 4 ? "full" : "short");
      out.emplace_back(text);
      g_variant_unref(bytes);
      g_variant_unref(entry);
    }
    g_variant_unref(value);
    return out;
  }
  // ToolTip is (s a(iiay) s s); the third field is the title.
  static std::string toolTipTitle(const std::string& name) {
    GVariant* value = property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    if (value == nullptr) return "<none>";
    const gchar* title = nullptr;
    g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string result = title;
    g_variant_unref(value);
    return result;
  }
};

TEST_F(TrayEngineTest, ThePanelSeesTheIconAndItsClicksReachThePage) {
  // String() turns a refused icon into "undefined"; the title mixes a CJK character and a
  // surrogate-pair emoji.
  const std::string id = run("return String(eCreateNotifyIcon(0, 't.ico', 'Veloxa \\u4e2d \\ud83d\\ude00'));");
  ASSERT_NE(id, "undefined");
  const std::string name = busName(id);
  ASSERT_TRUE(shown(name)) << name;
  // Only one entry, 16x16, is expected from t.ico's three images; FF162030 reads as alpha FF, red
  // 0x16, green 0x20, blue 0x30.
  EXPECT_EQ(pixmaps(name), (std::vector<std::string>{"16x16 FF162030 full"}));
  // The UTF-8 bytes of the title's JS escapes.
  EXPECT_EQ(toolTipTitle(name), "Veloxa \xE4\xB8\xAD \xF0\x9F\x98\x80");

  // Activate at (10, 20) should reach the page as a left click.
  call(name, "Activate", g_variant_new("(ii)", 10, 20));
  ASSERT_TRUE(test_support::iterateMainLoopUntil([&] { return run("return calls.join(';');") != ""; }, 10s));
  // SecondaryActivate and Scroll must add nothing; only ContextMenu adds a right click, so calls
  // reaches two entries.
  call(name, "SecondaryActivate", g_variant_new("(ii)", 1, 2));
  call(name, "Scroll", g_variant_new("(is)", 1, "vertical"));
  call(name, "ContextMenu", g_variant_new("(ii)", 30, 40));
  ASSERT_TRUE(test_support::iterateMainLoopUntil([&] { return run("return String(calls.length);") == "2"; }, 10s));
  // A further 300ms lets any late or duplicate clicks arrive before the exact list is checked.
  test_support::iterateMainLoopUntil([] { return false; }, 300ms);
  EXPECT_EQ(run("return calls.join(';');"), "L" + id + ",10,20;R" + id + ",30,40");

  // An update announces the new icon: the file's deepest image.
  bool new_icon = false;
  // Listens for NewIcon from any sender on the item path; the callback only sets the flag.
  const guint subscription = g_dbus_connection_signal_subscribe(
      panel, nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
      },
      &new_icon, nullptr);
  EXPECT_EQ(run("return String(eUpNotifyIcon(" + id + ", 'u.ico', 'second'));"), "true");
  EXPECT_TRUE(test_support::iterateMainLoopUntil([&] { return new_icon; }, 10s));
  g_dbus_connection_signal_unsubscribe(panel, subscription);
  // After the update the single entry is u.ico's 48x48 image, red 0x64.
  EXPECT_EQ(pixmaps(name), (std::vector<std::string>{"48x48 FF642030 full"}));
  EXPECT_EQ(toolTipTitle(name), "second");

  // Deleting releases the bus name, and a second delete of the same id returns false.
  EXPECT_EQ(run("return String(eDelNotifyIcon(" + id + "));"), "true");
  EXPECT_TRUE(test_support::iterateMainLoopUntil([&] { return !nameHasOwner(name); }, 10s));
  EXPECT_EQ(run("return String(eDelNotifyIcon(" + id + "));"), "false");
}

TEST_F(TrayEngineTest, ClosingTheWindowTakesItsIconOffTheBus) {
  // A second window whose icon should go with it.
  const std::string window = run("return String(eCreateWindow(1, 0, 'main.html', 0, 0, 100, 80, false));");
  ASSERT_NE(window, "undefined");
  const std::string id = run("return String(eCreateNotifyIcon(" + window + ", 't.ico', 'second window'));");
  ASSERT_NE(id, "undefined");
  const std::string name = busName(id);
  ASSERT_TRUE(shown(name)) << name;
  // Closing the window removes its icon's bus name, and updating the gone id returns false.
  run("eWindowMsg_other(" + window + ", 'close'); return '';");
  EXPECT_TRUE(test_support::iterateMainLoopUntil([&] { return !nameHasOwner(name); }, 15s));
  EXPECT_EQ(run("return String(eUpNotifyIcon(" + id + ", 't.ico', 'x'));"), "false");
}

// No watcher, no tray: the icon is refused. Icons already shown are
// registered again with the next watcher.
TEST_F(TrayEngineTest, WithoutAWatcherIconsAreRefusedAndShownOnesReturnWithTheNext) {
  const std::string id = run("return String(eCreateNotifyIcon(0, 't.ico', 'stays'));");
  ASSERT_NE(id, "undefined");
  const std::string name = busName(id);
  ASSERT_TRUE(shown(name)) << name;

  // With the watcher stopped and its name gone, creating another icon must be refused.
  stopWatcher();
  ASSERT_TRUE(test_support::iterateMainLoopUntil([] { return !nameHasOwner("org.kde.StatusNotifierWatcher"); }, 10s));
  EXPECT_EQ(run("return String(eCreateNotifyIcon(0, 't.ico', 'nobody'));"), "undefined");

  // The restarted watcher must list the earlier icon again without any page call, and it can still
  // be deleted afterwards.
  startWatcher();
  EXPECT_TRUE(shown(name)) << name;
  EXPECT_EQ(run("return String(eDelNotifyIcon(" + id + "));"), "true");
}

}  // namespace
