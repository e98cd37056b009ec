/*
 * Tests how the engine shared library is bound into the EngineApi table of function pointers and
 * how engine callbacks are installed through it. Fake engine libraries built for the test stand in
 * for the engine, and each one reports the calls made into it through recordEngineCall.
 * RecordingLoader logs the binding's open and lookup requests into the same g_events vector, so a
 * single ordered trace shows both sides. Message boxes are captured rather than shown. engineApi()
 * and the console log sink are process-wide, so the fixture resets them after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/shared_library.h"
#include "tests/support/recording_message_box.h"
#include "tests/support/temp_dir.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// These asserts fail the build if an EngineApi member's type drifts from the engine header's
// declaration of the same function; wkeShutdown is pinned to an explicit signature instead.
static_assert(std::is_same_v<decltype(EngineApi::wkeGetString), decltype(&::wkeGetString)>);
static_assert(std::is_same_v<decltype(EngineApi::wkeOnConsole), decltype(&::wkeOnConsole)>);
static_assert(std::is_same_v<decltype(EngineApi::jsCall), decltype(&::jsCall)>);
static_assert(std::is_same_v<decltype(EngineApi::wkeShutdown), void* (*)()>);
static_assert(kEngineExportCount == 353);

// The variant picks which fake library to load: "complete", "lacking_two" or "lacking_initialize".
std::string fakeEngine(const std::string& variant) {
  return std::string(VELOXA_FAKE_ENGINE_DIR) + "/fake_engine_" + variant + ".so";
}

// One ordered record of what the binding asked of the loader and what the
// fake engine was called with.
std::vector<std::string> g_events;

// Called by the fake for each engine call it receives. For wkeSetWindowTitle the argument is a C
// string and is appended verbatim. For every other call only its nullness is kept, so a
// registration shows up as, for example, "call wkeOnConsole set".
void recordEngineCall(const char* event, const void* argument) {
  std::string line = std::string("call ") + event;
  if (std::string(event) == "wkeSetWindowTitle") {
    line += std::string(" ") + static_cast<const char*>(argument);
  } else {
    line += argument == nullptr ? " null" : " set";
  }
  g_events.push_back(line);
}

// Logs "open" and "lookup <name>" before forwarding to a real loader, so the order of the
// binding's requests lands in g_events between the fake's own call records.
class RecordingLoader final : public EngineLoader {
 public:
  bool open(const std::string& path) override {
    g_events.push_back("open");
    return real_.open(path);
  }
  void* lookup(const char* name) override {
    g_events.push_back(std::string("lookup ") + name);
    return real_.lookup(name);
  }

 private:
  SharedLibraryLoader real_;
};

// The fake's test controls, reached the way the binding reaches the library.
struct FakeEngineControls {
  // Loads the fake a second time to reach its test-only exports. If the load fails, the pointers
  // stay null and each test asserts on library before going on. reset hands the fake
  // recordEngineCall as its reporting hook.
  explicit FakeEngineControls(const std::string& path) : library(platform::SharedLibrary::load(path)) {
    if (!library) return;
    reset = reinterpret_cast<Reset>(library->symbol("fakeEngineReset"));
    fire_title = reinterpret_cast<FireTitle>(library->symbol("fakeEngineFireTitle"));
    fire_console = reinterpret_cast<FireConsole>(library->symbol("fakeEngineFireConsole"));
    reset(recordEngineCall);
  }
  using Reset = void (*)(void (*)(const char*, const void*));
  using FireTitle = void (*)(const char*);
  using FireConsole = void (*)(int, const char*);
  std::optional<platform::SharedLibrary> library;
  Reset reset = nullptr;
  FireTitle fire_title = nullptr;
  FireConsole fire_console = nullptr;
};

class EngineBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { g_events.clear(); }
  // engineApi() and the console sink outlive a single test, so they are emptied here; otherwise a
  // table bound in one test would still be live in the next.
  void TearDown() override {
    engineApi() = EngineApi{};
    setConsoleLog({});
  }

  // Returns the events that begin with prefix, with the prefix removed. rfind with position 0
  // works as a starts-with test, so with prefix "lookup " the event "lookup wkeGC" yields "wkeGC".
  std::vector<std::string> eventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& event : g_events) {
      if (event.rfind(prefix, 0) == 0) found.push_back(event.substr(prefix.size()));
    }
    return found;
  }

  // Captures every message box raised during the test so its text and caption can be checked.
  test_support::ScopedRecordingMessageBox boxes_;
};

std::vector<std::pair<std::string, std::string>> textAndCaption(
    const std::vector<test_support::RecordedMessageBox>& boxes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& box : boxes) out.emplace_back(box.text, box.caption);
  return out;
}

// The plain loader is used here, so no trace is kept. The X-macro expands to one check per listed
// export, comparing the bound pointer with the same symbol looked up in the separately loaded
// library.
TEST_F(EngineBindingTest, CompleteLibraryFillsEveryPointerWithItsOwnExportAndShowsNoBox) {
  const auto path = fakeEngine("complete");
  FakeEngineControls fake(path);
  ASSERT_TRUE(fake.library);
  EngineApi api;
  SharedLibraryLoader loader;
  ASSERT_EQ(bindEngine(loader, path, api), 1);
  EXPECT_TRUE(boxes_.boxes().empty());
#define WKE_EXPORT(name) \
  EXPECT_EQ(reinterpret_cast<void*>(api.name), fake.library->symbol(#name)) << #name;
#include "webengine/include/wke_exports.inc"
#undef WKE_EXPORT
  EXPECT_NE(api.wkeShutdown, nullptr);
}

// The trace must begin with open, then the lookup of wkeInitializeEx and one call to it with a
// null argument, and only then the table lookups. The one extra lookup is that initializer; once
// it is removed, the remaining lookups follow kEngineExportNames exactly, and binding makes no
// other call into the fake.
TEST_F(EngineBindingTest, InitializeIsLookedUpAndCalledWithNullBeforeAnyOtherLookup) {
  const auto path = fakeEngine("complete");
  FakeEngineControls fake(path);
  ASSERT_TRUE(fake.library);
  RecordingLoader loader;
  EngineApi api;
  ASSERT_EQ(bindEngine(loader, path, api), 1);

  ASSERT_GE(g_events.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(g_events.begin(), g_events.begin() + 4),
              ElementsAre("open", "lookup wkeInitializeEx", "call wkeInitializeEx null", "lookup wkeShutdown"));
  std::vector<std::string> lookups = eventsStartingWith("lookup ");
  ASSERT_EQ(lookups.size(), kEngineExportCount + 1);
  lookups.erase(lookups.begin());
  EXPECT_THAT(lookups, ElementsAreArray(kEngineExportNames));
  EXPECT_EQ(eventsStartingWith("call ").size(), 1u);
}

// For every missing export, binding raises one box whose caption is the export's name, in lookup
// order. It still returns 1 and still looks up every name. With the initializer missing, no
// initialize call is made, yet the other pointers are filled.
TEST_F(EngineBindingTest, EachMissingExportGetsOneBoxInLookupOrderAndBindingGoesOn) {
  struct Case {
    const char* variant;
    std::vector<std::string> missing;
    bool initialized;
  };
  const Case cases[] = {
      {"lacking_two", {"wkeGC", "jsGetCallstack"}, true},
      {"lacking_initialize", {"wkeInitializeEx"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    // The fixture's SetUp runs once per test, so each case clears the trace and the recorded boxes
    // itself.
    g_events.clear();
    boxes_.sink().clear();
    const auto path = fakeEngine(c.variant);
    FakeEngineControls fake(path);
    ASSERT_TRUE(fake.library);
    RecordingLoader loader;
    EngineApi api;
    EXPECT_EQ(bindEngine(loader, path, api), 1);

    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& name : c.missing) expected.emplace_back("wke api not found", name);
    EXPECT_EQ(textAndCaption(boxes_.boxes()), expected);
    EXPECT_EQ(eventsStartingWith("lookup ").size(), kEngineExportCount + 1);
    EXPECT_EQ(eventsStartingWith("call wkeInitializeEx").size(), c.initialized ? 1u : 0u);
    EXPECT_EQ(api.wkeGC == nullptr, c.variant == std::string("lacking_two"));
    EXPECT_EQ(api.jsGetCallstack == nullptr, c.variant == std::string("lacking_two"));
    EXPECT_NE(api.wkeShutdown, nullptr);
    EXPECT_NE(api.jsGetWebView, nullptr);
  }
}

// A text file, a missing file, an empty path and a system library name all give 0 after the single
// open request, with no lookup and no box.
TEST_F(EngineBindingTest, UnloadableLibraryGivesZeroAndDoesNothingElse) {
  test_support::TempDir dir;
  const std::string text_file = (dir.path() / "node.so").string();
  std::ofstream(text_file) << "not a library\n";
  for (const std::string& path : {text_file, (dir.path() / "missing.so").string(), std::string(),
                                  std::string("libc.so.6")}) {
    SCOPED_TRACE(path);
    g_events.clear();
    RecordingLoader loader;
    EngineApi api;
    EXPECT_EQ(bindEngine(loader, path, api), 0);
    EXPECT_THAT(g_events, ElementsAre("open"));
    EXPECT_TRUE(boxes_.boxes().empty());
  }
}

// engineLibraryPathIn appends "/node.so" to the directory. BindEngine uses whatever path was last
// set: a failed bind leaves engineApi() empty, and after a successful one it holds the fake's
// symbols, with the initializer called once with null.
TEST_F(EngineBindingTest, ProcessBindingLoadsTheLibraryAtTheSetPath) {
  EXPECT_EQ(engineLibraryPathIn("/opt/veloxa"), "/opt/veloxa/node.so");

  setEngineLibraryPath("/nonexistent/node.so");
  EXPECT_EQ(BindEngine(), 0);
  EXPECT_EQ(engineApi().wkeGetString, nullptr);

  const auto path = fakeEngine("complete");
  FakeEngineControls fake(path);
  setEngineLibraryPath(path);
  EXPECT_EQ(engineLibraryPath(), path);
  EXPECT_EQ(BindEngine(), 1);
  EXPECT_EQ(reinterpret_cast<void*>(engineApi().wkeGetString), fake.library->symbol("wkeGetString"));
  EXPECT_THAT(eventsStartingWith("call "), ElementsAre("wkeInitializeEx null"));
}

// These host callbacks do nothing; the tests only compare their addresses or register them with
// the fake.
bool hostClosing(wkeWebView, void*) { return true; }
void hostDestroyed(wkeWebView, void*) {}
void hostReady(wkeWebView, void*) {}
wkeWebView hostCreateView(wkeWebView, void*, wkeNavigationType, const wkeString, const wkeWindowFeatures*) {
  return nullptr;
}
bool hostLoadBegin(wkeWebView, void*, const utf8*, wkeNetJob) { return false; }
void loadingFinished(wkeWebView, void*, const wkeString, wkeLoadingResult, const wkeString) {}
void documentReady2(wkeWebView, void*, wkeWebFrameHandle) {}
void paintUpdated(wkeWebView, void*, const void*, int, int, int, int) {}
bool navigation(wkeWebView, void*, wkeNavigationType, wkeString) { return true; }

// Aggregate initialization fills WindowHostCallbacks in member order, so hostReady becomes the
// document_ready entry that the table test compares against.
const WindowHostCallbacks kHost{hostClosing, hostDestroyed, hostReady, hostCreateView, hostLoadBegin};

// Binds the complete fake into the process-wide engineApi() and sends console output into log_.
// fake_ is built with the fixture, before SetUp runs, so its library is already loaded when SetUp
// asserts on it. The trace is cleared after binding so that only callback activity remains.
class CallbackTest : public EngineBindingTest {
 protected:
  void SetUp() override {
    EngineBindingTest::SetUp();
    ASSERT_TRUE(fake_.library);
    SharedLibraryLoader loader;
    ASSERT_EQ(bindEngine(loader, fakeEngine("complete"), engineApi()), 1);
    g_events.clear();
    setConsoleLog([this](base::LogLevel level, std::string_view text) { log_.emplace_back(level, text); });
  }

  FakeEngineControls fake_{fakeEngine("complete")};
  std::vector<std::pair<base::LogLevel, std::string>> log_;
  int host_ = 0;  // stands for the window host passed as the user parameter
  wkeWebView view_ = reinterpret_cast<wkeWebView>(0x1234);
};

// In both modes, title_changed is copyTitle and the script-context and load-end slots come from
// the binding itself, the host entries are copied unchanged, and the four remaining slots stay
// empty. The console slot is bridgeConsole only when developer is true.
TEST_F(CallbackTest, FilledTableHoldsHostCallbacksAndConsoleOnlyInDeveloperMode) {
  for (const bool developer : {false, true}) {
    const EngineCallbackTable table = fillCallbackTable(developer, kHost);
    EXPECT_NE(table.script_context_created, nullptr);
    EXPECT_EQ(table.window_closing, kHost.window_closing);
    EXPECT_EQ(table.window_destroyed, kHost.window_destroyed);
    EXPECT_EQ(table.document_ready, kHost.document_ready);
    EXPECT_EQ(table.title_changed, &copyTitle);
    EXPECT_EQ(table.create_view, kHost.create_view);
    EXPECT_EQ(table.load_url_begin, kHost.load_url_begin);
    EXPECT_NE(table.load_url_end, nullptr);
    EXPECT_EQ(table.loading_finished, nullptr);
    EXPECT_EQ(table.document_ready2, nullptr);
    EXPECT_EQ(table.paint_updated, nullptr);
    EXPECT_EQ(table.navigation, nullptr);
    EXPECT_EQ(table.console, developer ? &bridgeConsole : nullptr);
  }
}

// Every filled slot is registered in slot order, and each registration is recorded as set because
// the fake saw a non-null argument.
TEST_F(CallbackTest, InstallRegistersNonEmptySlotsInSlotOrderWithTheUserParameter) {
  EngineCallbackTable table = fillCallbackTable(true, kHost);
  table.loading_finished = loadingFinished;
  table.document_ready2 = documentReady2;
  table.paint_updated = paintUpdated;
  table.navigation = navigation;
  installCallbacks(engineApi(), view_, table, &host_);
  const char* const all[] = {"wkeOnDidCreateScriptContext set", "wkeOnWindowClosing set", "wkeOnWindowDestroy set",
                             "wkeOnDocumentReady set", "wkeOnTitleChanged set", "wkeOnCreateView set",
                             "wkeOnLoadUrlBegin set", "wkeOnLoadUrlEnd set", "wkeOnLoadingFinish set",
                             "wkeOnDocumentReady2 set", "wkeOnPaintUpdated set", "wkeOnNavigation set",
                             "wkeOnConsole set"};
  EXPECT_THAT(eventsStartingWith("call "), ElementsAreArray(all));

  // Empty slots and missing registration exports are passed over.
  g_events.clear();
  // With the title and console registration exports removed and an empty host, only the two slots
  // the binding fills itself are left, so those are the only two registrations.
  EngineApi partial = engineApi();
  partial.wkeOnTitleChanged = nullptr;
  partial.wkeOnConsole = nullptr;
  installCallbacks(partial, view_, fillCallbackTable(false, WindowHostCallbacks{}), &host_);
  EXPECT_THAT(eventsStartingWith("call "), ElementsAre("wkeOnDidCreateScriptContext set", "wkeOnLoadUrlEnd set"));
}

// The fake fires a title change, and copyTitle passes the same text to wkeSetWindowTitle, where
// the recorder logs it verbatim.
TEST_F(CallbackTest, TitleChangeSetsTheNativeTitle) {
  installCallbacks(engineApi(), view_, fillCallbackTable(false, kHost), &host_);
  g_events.clear();
  fake_.fire_title("Veloxa 加速");
  EXPECT_THAT(eventsStartingWith("call "), ElementsAre("wkeSetWindowTitle Veloxa 加速"));
}

// Without developer mode no console handler is registered, so fired output never reaches log_.
TEST_F(CallbackTest, ConsoleOutputReachesTheLogOnlyInDeveloperMode) {
  installCallbacks(engineApi(), view_, fillCallbackTable(false, kHost), &host_);
  fake_.fire_console(wkeLevelWarning, "dropped");
  EXPECT_TRUE(log_.empty());

  fake_.reset(recordEngineCall);
  installCallbacks(engineApi(), view_, fillCallbackTable(true, kHost), &host_);
  // Engine levels 1 to 6 map to the listed log levels, with both 1 and 5 giving info. Levels 0, 7
  // and -1 log nothing. The text contains a percent sign and must arrive in the log unchanged.
  const std::pair<int, std::optional<base::LogLevel>> levels[] = {
      {1, base::LogLevel::kInfo},  {2, base::LogLevel::kWarn},  {3, base::LogLevel::kError},
      {4, base::LogLevel::kDebug}, {5, base::LogLevel::kInfo},  {6, base::LogLevel::kFatal},
      {0, std::nullopt},           {7, std::nullopt},           {-1, std::nullopt}};
  for (const auto& [engine_level, expected] : levels) {
    SCOPED_TRACE(engine_level);
    log_.clear();
    fake_.fire_console(engine_level, "disk 100% full");
    if (expected) {
      EXPECT_THAT(log_, ElementsAre(Pair(*expected, "disk 100% full")));
    } else {
      EXPECT_TRUE(log_.empty());
    }
  }
}

}  // namespace
}  // namespace ui
