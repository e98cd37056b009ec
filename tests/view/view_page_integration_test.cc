// The packaged page (the built view.gip) in the real engine: node.so bound
// in-process as the program binds it, the main window made by the UI host
// from the package's eindex.json, on the binary's private X display.
//
// The page's program functions are bound here under their own names and do
// what the program's do, thinly: eQrvsJsonCall posts to the real command
// channel, the state and totals come from the real engine context (whose
// sessions run a body of this test instead of reaching a node), and
// replies reach zQrvsCallBack the way the program delivers them (the UI
// message to the window, the hook fetched from the page and called). Store
// and file functions only record what they get.
//
// The host's windows live for the whole suite, so the tests run in order
// and the last one closes the main window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/accelerate_session.h"
#include "app/channel_identity.h"
#include "app/command_channel.h"
#include "app/engine_context.h"
#include "platform/version.h"
#include "platform/window/glib/message_source.h"
#include "platform/window/window.h"
#include "tests/support/desktop/desktop_session.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/window_host.h"

namespace win = platform::window;
using namespace std::chrono_literals;

namespace {

constexpr char kMachineId[] = "test-machine-0042";

// The command veloxa-drive posts in the acceleration demo, its context
// written as CONTEXT.
constexpr char kDemoRule[] =
    R"({"type":"rule","RuleMode":"demo","nat_dns":false,"rules":[{"type":"ip_data","priority":10,)"
    R"("default_target":"continue","remote_ip_list":["198.18.2.2"],"local_ip_list":["10.77.2.3"]}]})";
const std::string kDemoAccelerate =
    R"({"type":"accelerate","context":"CONTEXT","node.connect.parameter":{"type":"tcp.windivert",)"
    R"("encrypt.key":"e2e-key","username":"demo","password":"demo-pass","node.ip":"10.77.1.1","node.port":7000},)"
    R"("rule":)" + std::string(kDemoRule) + "}";

// What the bound functions saw.
struct Seen {
  std::vector<std::string> commands;         // eQrvsJsonCall texts
  std::vector<std::string> window_commands;  // eWindowMsg commands
  std::vector<std::string> stored;           // every argument of a store or file function
  std::vector<std::string> console;          // console messages of the pages
};
Seen& seen() {
  static Seen s;
  return s;
}

// Session bodies of the engine: connect at once and stay up until closed,
// or fail the start with fail_text. The running session's statistics are
// kept so the test can count traffic into them.
class Sessions final : public app::AccelerateSessionFactory {
 public:
  std::unique_ptr<app::SessionBody> createBody(const app::SessionArguments& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = args;
    return std::make_unique<Body>(*this);
  }
  void failNextWith(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_text_ = std::move(text);
  }
  app::SessionArguments last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::shared_ptr<qel_statistics> statistics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_;
  }

 private:
  class Body final : public app::SessionBody {
   public:
    explicit Body(Sessions& owner) : owner_(owner) {}
    std::string run(app::accelerate& session) override {
      std::string fail;
      {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        fail = std::exchange(owner_.fail_text_, {});
        owner_.statistics_ = session.statistics();
      }
      if (!fail.empty()) return fail;
      if (session.reportConnected()) session.waitLoop();
      return "";
    }

   private:
    Sessions& owner_;
  };

  std::mutex mutex_;
  app::SessionArguments last_;
  std::string fail_text_;
  std::shared_ptr<qel_statistics> statistics_;
};

std::shared_ptr<Sessions>& sessions() {
  static auto s = std::make_shared<Sessions>();
  return s;
}

const ui::EngineApi& api() { return MBWindowHost::instance().api(); }

std::string textOf(jsExecState es, jsValue value) {
  const char* text = api().jsToString(es, value);
  return text != nullptr ? text : "";
}

// The window of the page that called a bound function.
win::HWND callerWindow(jsExecState es) { return api().wkeGetWindowHandle(api().jsGetWebView(es)); }

// Delivers one reply text to the page's zQrvsCallBack, as the program does.
void deliverToPage(wkeWebView view, const std::string& text) {
  const ui::EngineApi& a = api();
  const jsValue hook =
      a.wkeRunJS(view, "try{if(typeof zQrvsCallBack === 'function'){return zQrvsCallBack;}}catch(e){return 0}");
  if (a.jsTypeOf(hook) != JSTYPE_FUNCTION) return;
  jsExecState es = a.wkeGlobalExec(view);
  jsValue argument = a.jsString(es, text.c_str());
  a.jsCall(es, hook, a.jsUndefined(), &argument, 1);
}

// Binds the program functions the page uses (see the file comment).
void bindProgramFunctions() {
  const ui::EngineApi& a = api();
  a.wkeJsBindFunction(
      "eQrvsJsonCall",
      [](jsExecState es, void*) -> jsValue {
        const ui::EngineApi& x = api();
        if (x.jsArgCount(es) < 3 || x.jsArgType(es, 0) != JSTYPE_NUMBER || x.jsArgType(es, 1) != JSTYPE_NUMBER ||
            x.jsArgType(es, 2) != JSTYPE_STRING) {
          return x.jsBoolean(false);
        }
        const int id = x.jsToInt(es, x.jsArg(es, 0));
        const win::HWND target = id == 0 ? callerWindow(es) : MBWindowHost::instance().handleOf(id);
        const std::string text = textOf(es, x.jsArg(es, 2));
        seen().commands.push_back(text);
        return x.jsBoolean(target != 0 && app::commandChannel().post(target, text));
      },
      nullptr, 4);
  a.wkeJsBindFunction(
      "eQrvsGetAccelerateStatus", [](jsExecState, void*) { return api().jsInt(app::engineContext().state()); },
      nullptr, 1);
  a.wkeJsBindFunction(
      "eQrvsGetSendReadSize",
      [](jsExecState es, void*) {
        const ui::EngineApi& x = api();
        const app::TrafficTotals totals = app::engineContext().readTotals();
        const jsValue result = x.jsEmptyObject(es);
        x.jsSet(es, result, "sendsize", x.jsString(es, std::to_string(totals.sent).c_str()));
        x.jsSet(es, result, "readsize", x.jsString(es, std::to_string(totals.received).c_str()));
        return result;
      },
      nullptr, 1);
  a.wkeJsBindFunction(
      "eGetMachineID", [](jsExecState es, void*) { return api().jsString(es, kMachineId); }, nullptr, 1);
  a.wkeJsBindFunction(
      "eWindowMsg",
      [](jsExecState es, void*) {
        const ui::EngineApi& x = api();
        if (x.jsArgCount(es) < 1 || x.jsArgType(es, 0) != JSTYPE_STRING) return x.jsUndefined();
        const std::string command = textOf(es, x.jsArg(es, 0));
        seen().window_commands.push_back(command);
        // A move drag follows the pointer's button; no button is held here.
        if (command != "move") MBWindowHost::instance().windowCommand(callerWindow(es), command);
        return x.jsUndefined();
      },
      nullptr, 2);
  a.wkeJsBindFunction(
      "eIsWindowMinimize",
      [](jsExecState es, void*) {
        const ui::EngineApi& x = api();
        if (x.jsArgCount(es) < 1 || x.jsArgType(es, 0) != JSTYPE_NUMBER) return x.jsInt(0);
        const int id = x.jsToInt(es, x.jsArg(es, 0));
        const win::HWND hwnd = id == 0 ? callerWindow(es) : MBWindowHost::instance().handleOf(id);
        return x.jsInt(hwnd == 0 ? 0 : win::isIconic(hwnd) ? 2 : 1);
      },
      nullptr, 2);
  for (const auto& [name, count] : {std::pair{"eSetGlobalKV", 3u}, std::pair{"eSetWindowKV", 4u},
                                    std::pair{"eWriteToFile", 3u}, std::pair{"eWriteToFileEnd", 3u}}) {
    a.wkeJsBindFunction(
        name,
        [](jsExecState es, void*) {
          const ui::EngineApi& x = api();
          for (int i = 0; i < x.jsArgCount(es); ++i) seen().stored.push_back(textOf(es, x.jsArg(es, i)));
          return x.jsBoolean(true);
        },
        nullptr, count);
  }
}

void recordConsole(wkeWebView view) {
  api().wkeOnConsole(
      view,
      [](wkeWebView, void*, wkeConsoleLevel level, const wkeString message, const wkeString, unsigned,
         const wkeString) {
        const char* text = api().wkeGetString(message);
        seen().console.push_back(std::to_string(level) + " " + (text != nullptr ? text : ""));
      },
      nullptr);
}

// The connection form's values; by default those of the demo.
struct Form {
  std::string address = "10.77.1.1";
  std::string port = "7000";
  std::string user = "demo";
  std::string password = "demo-pass";
  std::string key = "e2e-key";
  std::string rules = kDemoRule;
};

class ViewPageTest : public ::testing::Test {
 protected:
  // Binds the engine and the program functions, starts the command channel
  // and opens the main window from the built package, once for the suite.
  // "" when all is up, else what failed.
  static const std::string& startOnce() {
    static const std::string error = start();
    return error;
  }
  static std::string start() {
    MBWindowHost& host = MBWindowHost::instance();
    ui::setEngineLibraryPath(VELOXA_BIN_DIR "/node.so");
    if (ui::BindEngine() == 0 || host.package().open(VELOXA_BIN_DIR "/view.gip") != 0) {
      return "cannot bind node.so or open the built view.gip";
    }
    host.setEngineApi(&ui::engineApi());
    bindProgramFunctions();
    host.installMessageHook();
    host.setUiMessageHandler(win::UM_QRVS_CALLBACK, [](const win::CWPSTRUCT& message) {
      if (message.wParam == 0 || message.lParam == 0) return;
      if (wkeWebView view = MBWindowHost::instance().viewOfHandle(message.hwnd)) {
        deliverToPage(view, *reinterpret_cast<const std::string*>(message.wParam));
      }
    });
    host.setCallbackTable(ui::fillCallbackTable(false, MBWindowHost::windowHostCallbacks()));
    app::engineContext().setSessionFactory(sessions());
    if (!app::commandChannel().start()) return "cannot start the command channel";
    channel_started_ = true;
    source_ = std::make_unique<win::GlibMessageSource>();
    if (!host.createMainWindow()) return "no main window";
    main_view_ = host.viewOf(host.mainWindowId());
    recordConsole(main_view_);
    return "";
  }

  static void TearDownTestSuite() {
    if (!channel_started_) return;
    // A session still running ends before the channel that reports it.
    app::engineContext().stop(nullptr);
    waitFor([] { return app::engineContext().state() == app::kStateIdle; }, 10s);
    settle(300ms);
    app::commandChannel().stop();
  }

  void SetUp() override {
    VX_SHARED_DESKTOP_SESSION(desktop);
    ASSERT_EQ(startOnce(), "");
    ASSERT_TRUE(win::isWindow(MBWindowHost::instance().mainWindowHandle())) << "the main window is gone";
    ASSERT_TRUE(waitFor([] { return text("state") == "Idle" && text("version") != "\u2014"; }, 40s))
        << "the page never became ready; state " << text("state");
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_support::iterateMainLoopUntil(done, limit);
  }
  static void settle(std::chrono::milliseconds time) {
    test_support::iterateMainLoopUntil([] { return false; }, time);
  }

  // Runs a function body in a page and returns its result as text.
  static std::string js(const std::string& body, wkeWebView view = nullptr) {
    view = view != nullptr ? view : main_view_;
    return textOf(api().wkeGlobalExec(view), api().wkeRunJS(view, body.c_str()));
  }
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  static std::string text(const std::string& id, wkeWebView view = nullptr) {
    return js("var e = document.getElementById(" + quoted(id) + "); return e ? e.textContent : '<none>';", view);
  }
  static std::string bytesOf(const std::string& id) {
    return js("return document.getElementById(" + quoted(id) + ").getAttribute('data-bytes');");
  }
  // The error texts the page shows, newest first, joined by newlines.
  static std::string errors(wkeWebView view = nullptr) {
    return js("return Array.from(document.querySelectorAll('#errors .text')).map(e => e.textContent).join('\\n');",
              view);
  }
  static std::string notices(wkeWebView view = nullptr) {
    return js("return Array.from(document.querySelectorAll('#notices li')).map(e => e.textContent).join('\\n');",
              view);
  }

  static void fill(const Form& form, wkeWebView view = nullptr) {
    std::string script;
    for (const auto& [id, value] : {std::pair{"node-address", form.address}, std::pair{"node-port", form.port},
                                    std::pair{"user", form.user}, std::pair{"password", form.password},
                                    std::pair{"key", form.key}, std::pair{"rules", form.rules}}) {
      script += "document.getElementById('" + std::string(id) + "').value = " + quoted(value) + ";";
    }
    js(script + "document.getElementById('rule-preset').value = 'custom'; return 1;", view);
  }
  static void click(const std::string& id, wkeWebView view = nullptr) {
    js("document.getElementById(" + quoted(id) + ").click(); return 1;", view);
  }
  static bool waitForState(const std::string& state) {
    return waitFor([&] { return js("return document.getElementById('state').getAttribute('data-state');") == state; },
                   10s);
  }
  // Connects with the form and waits until the page shows the session up.
  static void connect(const Form& form = {}) {
    fill(form);
    click("connect");
    ASSERT_TRUE(waitFor([] { return text("last-status") == "connected"; }, 10s))
        << "state " << text("state") << ", errors: " << errors();
    ASSERT_EQ(text("state"), "Accelerating");
  }
  static void disconnect() {
    click("disconnect");
    ASSERT_TRUE(waitForState("0")) << "state " << text("state");
    ASSERT_TRUE(waitFor([] { return text("last-status") == "stopped"; }, 10s));
  }

  static inline bool channel_started_ = false;
  static inline std::unique_ptr<win::GlibMessageSource> source_;
  static inline wkeWebView main_view_ = nullptr;
};

// At start the page asks the program for its version and channel (answered
// inside the call) and shows them with the machine id, each request with a
// context of its own.
TEST_F(ViewPageTest, ShowsTheProgramsVersionChannelAndMachineId) {
  EXPECT_EQ(text("version"), platform::programVersionText());
  EXPECT_EQ(text("channel"), app::channelIdentity().channel());
  EXPECT_EQ(text("machine-id"), kMachineId);
  EXPECT_EQ(notices(), "");

  std::vector<std::string> types, contexts;
  for (const std::string& command : seen().commands) {
    const std::smatch m = [&] {
      std::smatch match;
      std::regex_match(command, match, std::regex(R"re(\{"type":"([^"]+)","context":"([^"]+)"\})re"));
      return match;
    }();
    ASSERT_FALSE(m.empty()) << command;
    types.push_back(m[1]);
    contexts.push_back(m[2]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"get.version", "get.channel"}));
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_NE(contexts[0], contexts[1]);
}

// Connect sends what veloxa-drive sends for the demo (context aside); the
// session gets the form's values; "connected" and "stopped" come back
// through the command channel and the page follows them, and the traffic
// counted by the session shows up as totals and rates.
TEST_F(ViewPageTest, ConnectSendsTheDemoCommandAndTheSessionRunsUntilDisconnect) {
  seen().commands.clear();
  fill({});
  click("connect");
  ASSERT_EQ(seen().commands.size(), 1u);
  const std::string sent = seen().commands.front();
  const std::smatch context = [&] {
    std::smatch m;
    std::regex_search(sent, m, std::regex(R"re("context":"([^"]+)")re"));
    return m;
  }();
  ASSERT_FALSE(context.empty()) << sent;
  std::string expected = kDemoAccelerate;
  expected.replace(expected.find("CONTEXT"), 7, context[1].str());
  EXPECT_EQ(sent, expected);

  ASSERT_TRUE(waitFor([] { return text("last-status") == "connected"; }, 10s)) << "errors: " << errors();
  EXPECT_EQ(text("state"), "Accelerating");
  EXPECT_EQ(js("return String(document.getElementById('connect').disabled);"), "true");
  const app::SessionArguments args = sessions()->last();
  EXPECT_EQ(args.key, "e2e-key");
  EXPECT_EQ(args.username, "demo");
  EXPECT_EQ(args.password, "demo-pass");
  EXPECT_EQ(args.nodeAddress, "10.77.1.1");
  EXPECT_EQ(args.nodePort, 7000);
  EXPECT_EQ(args.rule["rules"][0]["remote_ip_list"][0].asString(), "198.18.2.2");

  const std::shared_ptr<qel_statistics> stats = sessions()->statistics();
  ASSERT_NE(stats, nullptr);
  stats->addSent(5000);
  stats->addReceived(7000);
  EXPECT_TRUE(waitFor([] { return bytesOf("total-up") == "5000" && bytesOf("total-down") == "7000"; }, 5s));
  EXPECT_TRUE(waitFor([] { return bytesOf("rate-up") != "0" && bytesOf("rate-down") != "0"; }, 5s))
      << bytesOf("rate-up") << " " << bytesOf("rate-down");
  // Quiet seconds bring the rates back to zero.
  EXPECT_TRUE(waitFor([] { return bytesOf("rate-up") == "0" && bytesOf("rate-down") == "0"; }, 5s));

  disconnect();
  EXPECT_EQ(text("state"), "Idle");
  EXPECT_EQ(text("call-source"), "accelerate.close");
  EXPECT_EQ(text("last-message"), "");
  EXPECT_EQ(errors(), "");
}

// The totals are 64-bit counters: shown exactly beyond 2^53, and a new
// session's smaller totals never make a negative rate.
TEST_F(ViewPageTest, TotalsStayExactAndRatesNeverGoNegative) {
  connect();
  sessions()->statistics()->addSent(9007199254740993ull);
  EXPECT_TRUE(waitFor([] { return bytesOf("total-up") == "9007199254740993"; }, 5s)) << bytesOf("total-up");
  disconnect();

  connect();
  sessions()->statistics()->addSent(10);
  const std::regex whole("[0-9]+");
  bool all_whole = true;
  EXPECT_TRUE(waitFor(
      [&] {
        for (const char* id : {"rate-up", "rate-down", "total-up", "total-down"}) {
          all_whole = all_whole && std::regex_match(bytesOf(id), whole);
        }
        return bytesOf("total-up") == "10";
      },
      5s));
  EXPECT_TRUE(all_whole) << "rate-up " << bytesOf("rate-up");
  disconnect();
}

// The texts of the program's refusals and failures are shown as they came.
TEST_F(ViewPageTest, ErrorTextsAreShownAsReceived) {
  struct Case {
    std::string address, port, fail_text;
    std::string error, status, code;
  };
  const Case cases[] = {
      {"10.77.1.1", "0", "", "错误的端口号", "error", "-2"},
      {"10.77.1.1", "65536", "", "错误的端口号", "error", "-2"},
      {"", "7000", "", "错误的节点地址 node.ip", "error", "-2"},
      {"10.77.1.1", "7000", "连接节点出错", "连接节点出错", "stopped", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " for " + c.address + ":" + c.port);
    click("clear-errors");
    sessions()->failNextWith(c.fail_text);
    Form form;
    form.address = c.address;
    form.port = c.port;
    fill(form);
    click("connect");
    EXPECT_TRUE(waitFor([&] { return errors() == c.error; }, 10s)) << errors();
    EXPECT_EQ(text("last-status"), c.status);
    EXPECT_EQ(text("last-code"), c.code);
    EXPECT_TRUE(waitForState("0"));
  }

  // Replies the form cannot provoke, delivered as the program would.
  click("clear-errors");
  deliverToPage(main_view_, R"({"context":"","message":"未知的调用类型","type":"error"})");
  deliverToPage(main_view_,
                R"({"accelerate_status":2,"call_source":"accelerate","context":"x","error.code":-3,)"
                R"("error.message":"当前正在加速","message":"当前正在加速","status":"error","type":"accelerate.status"})");
  EXPECT_EQ(errors(), "当前正在加速\n未知的调用类型");
  deliverToPage(main_view_, "not json");
  EXPECT_NE(notices().find("not json"), std::string::npos) << notices();

  // A port that is no number is the page's own complaint; nothing is sent.
  ASSERT_TRUE(waitForState("0"));
  seen().commands.clear();
  Form form;
  form.port = "70o0";
  fill(form);
  click("connect");
  EXPECT_TRUE(seen().commands.empty());
  EXPECT_NE(text("form-message"), "");
}

// The password and the key go to the program in the command and nowhere
// else: no store or file function, no console message, no web storage,
// nothing in the document's markup.
TEST_F(ViewPageTest, PasswordAndKeyReachOnlyTheCommand) {
  Form form;
  form.password = "pw-Sekr3t-7";
  form.key = "key-Sekr3t-9";
  seen().commands.clear();
  seen().console.clear();
  js("console.log('console probe'); return 1;");
  sessions()->failNextWith("连接节点出错");
  fill(form);
  click("connect");
  ASSERT_TRUE(waitFor([] { return text("last-status") == "stopped"; }, 10s));
  ASSERT_EQ(seen().commands.size(), 1u);
  EXPECT_NE(seen().commands.front().find(form.password), std::string::npos);
  EXPECT_NE(seen().commands.front().find(form.key), std::string::npos);
  ASSERT_TRUE(waitFor([] { return !seen().console.empty(); }, 5s)) << "console messages are not heard";

  // Console messages arrive in order: once this one is heard, all are.
  js("console.log('console probe 2'); return 1;");
  ASSERT_TRUE(waitFor([] { return seen().console.back().ends_with("console probe 2"); }, 5s));

  const std::string storage = js(
      "var out = [document.cookie, document.documentElement.outerHTML];"
      "for (const s of [localStorage, sessionStorage])"
      "  for (let i = 0; i < s.length; ++i) out.push(s.key(i) + '=' + s.getItem(s.key(i)));"
      "return out.join('\\n');");
  for (const std::string& secret : {form.password, form.key}) {
    for (const std::string& value : seen().stored) EXPECT_EQ(value.find(secret), std::string::npos) << value;
    for (const std::string& line : seen().console) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(storage.find(secret), std::string::npos);
  }
}

// A second start brings a minimised window back and is counted.
TEST_F(ViewPageTest, SecondStartRestoresTheWindowAndCounts) {
  const win::HWND main = MBWindowHost::instance().mainWindowHandle();
  click("win-min");
  ASSERT_TRUE(waitFor([&] { return win::isIconic(main); }, 5s));
  seen().window_commands.clear();
  const char kSelfRun[] = "try{if(typeof zNewSelfRun === 'function'){return zNewSelfRun();}}catch(e){}";
  api().wkeRunJS(main_view_, kSelfRun);
  EXPECT_FALSE(win::isIconic(main));
  api().wkeRunJS(main_view_, kSelfRun);
  EXPECT_EQ(text("activations"), "2");
  EXPECT_EQ(seen().window_commands, (std::vector<std::string>{"MinSize", "Activa", "Activa"}));
}

// Outside the virtual host the program's functions are not there: the page
// says so and keeps working instead of throwing.
TEST_F(ViewPageTest, WorksWithoutTheProgramsFunctions) {
  MBWindowHost& host = MBWindowHost::instance();
  wkeWebView bare = host.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 40, 40, 880, 600, false,
                                         "file://" VELOXA_VIEW_DIR "/index.html");
  ASSERT_NE(bare, nullptr);
  recordConsole(bare);
  seen().console.clear();
  ASSERT_TRUE(waitFor([&] { return text("version", bare) == "unavailable"; }, 20s)) << text("version", bare);
  EXPECT_EQ(js("return typeof eQrvsJsonCall;", bare), "undefined");
  EXPECT_EQ(text("machine-id", bare), "unavailable");
  EXPECT_NE(notices(bare).find("eQrvsJsonCall"), std::string::npos) << notices(bare);

  fill({}, bare);
  click("connect", bare);
  click("win-min", bare);
  deliverToPage(bare, R"({"context":"","message":"未知的调用类型","type":"error"})");
  EXPECT_EQ(errors(bare), "未知的调用类型");
  settle(1500ms);  // a tick or two without the traffic functions
  for (const std::string& line : seen().console) {
    EXPECT_FALSE(line.starts_with(std::to_string(wkeLevelError))) << line;
  }
  const win::HWND hwnd = api().wkeGetWindowHandle(bare);
  host.windowCommand(hwnd, "close");
  EXPECT_TRUE(waitFor([&] { return !win::isWindow(hwnd); }, 10s));
}

// Closing the window while a session runs asks first; "Close anyway"
// closes it. Last: it ends the main window.
TEST_F(ViewPageTest, ClosingWhileAcceleratingAsksFirst) {
  const win::HWND main = MBWindowHost::instance().mainWindowHandle();
  connect();
  click("win-close");
  settle(500ms);
  EXPECT_TRUE(win::isWindow(main));
  EXPECT_EQ(js("return String(document.getElementById('close-confirm').hidden);"), "false");

  click("close-anyway");
  EXPECT_TRUE(waitFor([&] { return !win::isWindow(main); }, 10s));
  std::optional<int> quit;
  EXPECT_TRUE(waitFor([&] { return (quit = source_->takeQuit()).has_value(); }, 10s));
}

}  // namespace
