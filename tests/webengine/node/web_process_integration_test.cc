// Web processes that die, stop answering or break the protocol, and
// strangers at the bridge socket, against node.so on a real WebKit. The
// engine runs with a short time-out and the test build of the extension.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/webengine/node/engine_fixture.h"
#include "webengine/bridge/frame.h"
#include "webengine/bridge/socket.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 1500ms;

class WebProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read when the engine starts and when a web process connects.
    ::setenv("VELOXA_ENGINE_TIMEOUT_MS", std::to_string(kTimeout.count()).c_str(), 1);
    ::setenv("VELOXA_WEBEXT_DIR", VELOXA_BIN_DIR "/../tests/webext-faults", 1);
  }
  void SetUp() override {
    pages()["plain.html"] = "<!doctype html><title>plain</title><p>plain</p>";
    for (int i = 0; i < 4; ++i) native(i) = nullptr;
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) native(i) = nullptr;
    for (wkeWebView v : opened_) {
      if (api() && api()->wkeIsWebviewAlive(api()->wkeGetWebviewId(v))) closeView(v);
    }
    turnLoop();
  }
  wkeWebView open() {
    wkeWebView v = openView("plain.html");
    opened_.push_back(v);
    return v;
  }
  std::vector<wkeWebView> opened_;
};

// After its web process ended: same view, same window, reloaded once.
void expectReloaded(Api* a, wkeWebView v, int id, wkeWindowHandle hwnd, int readyBefore) {
  EXPECT_TRUE(waitFor([&] { return readyCount()[v] > readyBefore; }, 15000ms)) << "no reload";
  EXPECT_EQ(a->wkeGetWebviewId(v), id);
  EXPECT_EQ(a->wkeGetWindowHandle(v), hwnd);
  EXPECT_EQ(a->jsToInt(nullptr, a->wkeRunJS(v, "return 6 * 7;")), 42);
}

// A second end within a minute: the view stays, blank, no more reloads.
void expectBlank(Api* a, wkeWebView v, int id) {
  EXPECT_TRUE(waitFor([&] { return std::string(a->wkeGetURL(v)) == "about:blank"; }, 15000ms))
      << a->wkeGetURL(v);
  EXPECT_EQ(a->wkeGetWebviewId(v), id);
}

TEST_F(WebProcess, KilledDuringACallThenDuringAnEval) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  const int id = a->wkeGetWebviewId(v);
  const wkeWindowHandle hwnd = a->wkeGetWindowHandle(v);
  int ready = readyCount()[v];
  const pid_t first = webProcessPid(v);
  ASSERT_GT(first, 0);
  // The web process dies while the program serves its call.
  native(1) = [&](jsExecState es) {
    ::kill(first, SIGKILL);
    waitFor([] { return false; }, 200ms);
    return a->jsString(es, "late");
  };
  EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(v, "return n1();")));
  expectReloaded(a, v, id, hwnd, ready);
  const pid_t second = webProcessPid(v);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  // The next one dies while the program waits for a script.
  ready = readyCount()[v];
  std::thread killer([second] {
    std::this_thread::sleep_for(300ms);
    ::kill(second, SIGKILL);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(v, "for (;;) {}")));
  killer.join();
  EXPECT_LT(Clock::now() - start, kTimeout) << "the end was noticed, not waited out";
  expectBlank(a, v, id);
}

TEST_F(WebProcess, StoppedPastTheTimeOutIsEndedThenReloadsOnceThenBlanks) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  const int id = a->wkeGetWebviewId(v);
  const wkeWindowHandle hwnd = a->wkeGetWindowHandle(v);
  for (int round = 0; round < 2; ++round) {
    const int ready = readyCount()[v];
    const pid_t pid = webProcessPid(v);
    ASSERT_GT(pid, 0) << round;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto start = Clock::now();
    EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(v, "return 1;"))) << round;
    EXPECT_GE(Clock::now() - start, kTimeout - 100ms) << round;
    // Ended by the program, not left stopped.
    EXPECT_TRUE(waitFor([pid] { return ::kill(pid, 0) != 0; }, 5000ms)) << round;
    if (round == 0) {
      expectReloaded(a, v, id, hwnd, ready);
    } else {
      expectBlank(a, v, id);
    }
  }
}

TEST_F(WebProcess, AReplyToNoRequestEndsTheWebProcess) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  const int ready = readyCount()[v];
  const pid_t pid = webProcessPid(v);
  EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(v, "__veloxaFault(); return 1;")));
  EXPECT_TRUE(waitFor([pid] { return ::kill(pid, 0) != 0; }, 5000ms));
  expectReloaded(a, v, a->wkeGetWebviewId(v), a->wkeGetWindowHandle(v), ready);
}

TEST_F(WebProcess, StrangersAtTheBridgeSocketAreClosed) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  const char* socketPath = a->wkeGetDebugConfig(nullptr, "engine-socket");
  ASSERT_NE(socketPath, nullptr);
  const std::string path = socketPath;
  const long connections = engineCounter("connections");
  // Our own uid with a wrong token: answered by closing.
  bridge::UniqueFd fd = bridge::connectTo(path);
  ASSERT_TRUE(fd.valid());
  bridge::Frame hello;
  hello.type = bridge::FrameType::kHello;
  hello.text = std::string(64, '0');
  std::string wire;
  ASSERT_TRUE(bridge::encodeFrame(hello, wire));
  ASSERT_EQ(::send(fd.get(), wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  bool closed = false;
  ASSERT_TRUE(waitFor([&] {
    char byte;
    const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
    closed = n == 0;
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }));
  EXPECT_TRUE(closed) << "the engine answered a wrong token";
  // Another uid does not even reach the socket.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    bridge::UniqueFd other = bridge::connectTo(path);
    ::_exit(other.valid() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another uid connected";
  // Nothing changed for the real web processes.
  EXPECT_EQ(engineCounter("connections"), connections);
  EXPECT_EQ(a->jsToInt(nullptr, a->wkeRunJS(v, "return 5;")), 5);
}

}  // namespace
}  // namespace engine_test
