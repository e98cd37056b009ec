// `veloxa --automation`, the real program with the real engine, in a network
// namespace of the test's own on the binary's private X display: scripts go
// in on standard input, JSON lines come out on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "base/codec.h"
#include "tests/app/install_dir.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/netns.h"
#include "webengine/include/wke.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/app/x_windows.h"

using namespace std::chrono_literals;
using test_support::Netns;

namespace {

using namespace veloxa_test;

constexpr char kFlag[] = "--automation";
// The page says in its title whether `automation` existed before its own
// scripts ran.
constexpr char kReportingScript[] = "document.title = 'main:' + typeof automation;";

// A pipe whose ends are close-on-exec (the child gets its end by dup2).
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  [[nodiscard]] int buffered() const {
    int n = -1;
    ::ioctl(read, FIONREAD, &n);
    return n;
  }
};

// One veloxa run with its standard input and output on pipes of the test
// (standard error goes to the run's log).
class VeloxaRun {
 public:
  VeloxaRun(Netns& ns, const InstallDir& dir, const test_support::DesktopSession& desktop, bool flag,
      const std::vector<std::string>& extra = {})
      : ns_(ns) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name()};
    for (const std::string& a : dir.command(desktop, extra)) argv.push_back(a);
    if (flag) argv.push_back(kFlag);
    const int log = ::open(dir.log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(in.read, 0);
      ::dup2(out.write, 1);
      ::dup2(log, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(log);
    // Only the child writes to its standard output from now on.
    ::close(out.write);
    out.write = -1;
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(out.read, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~VeloxaRun() {
    if (pid_ > 0 && !exited_) ns_.stop(pid_, 5s);
    if (writer_.joinable()) writer_.join();
    in.closeWrite();
    if (reader_.joinable()) reader_.join();
  }
  VeloxaRun(const VeloxaRun&) = delete;
  VeloxaRun& operator=(const VeloxaRun&) = delete;

  // Writes `bytes` to the program's input on a thread of its own (the
  // program reads while it runs); closes the input afterwards when asked.
  void send(std::string bytes, bool close_after) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
      std::size_t done = 0;
      ::signal(SIGPIPE, SIG_IGN);
      while (done < bytes.size()) {
        const ssize_t n = ::write(in.write, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (close_after) in.closeWrite();
    });
  }
  // The exit code once the program ended by itself within `limit`; -1 when
  // it did not (it is stopped then) or did not exit normally.
  int waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // Every complete output line so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out_lines;
    std::istringstream in_text(output_);
    for (std::string line; std::getline(in_text, line);) out_lines.push_back(line);
    if (!output_.empty() && output_.back() != '\n') out_lines.pop_back();
    return out_lines;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool waitForLines(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Stops the program as a signal would (ns.stop); its exit code.
  int stop(std::chrono::milliseconds grace) {
    exited_ = true;
    const int code = ns_.stop(pid_, grace);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    return code;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

  Pipe in;
  Pipe out;

 private:
  Netns& ns_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::thread writer_;
  std::mutex mutex_;
  std::string output_;
};

Json::Value parse(const std::string& line) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << line.substr(0, 200) << ": " << errors;
  return v;
}

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    std::string skip, error;
    desktop_ = test_support::sharedDesktopSession(&skip, &error);
    if (desktop_ == nullptr && !skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(desktop_, nullptr) << error;
    x_ = std::make_unique<test_support::XWindows>();
    ASSERT_TRUE(x_->ok());
  }

  test_support::DesktopSession* desktop_ = nullptr;
  std::unique_ptr<test_support::XWindows> x_;
};

// One run through every kind of line: results, exceptions, events, a
// snapshot of the window, and each kind of bad input, answered in order;
// standard output holds nothing but these lines although the page logs
// (developer mode) and WebKit runs; end of input ends the program with 0.
TEST_F(AutomationTest, AnswersEveryLineInOrderAndEndsWithItsInput) {
  Netns ns("auto1");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Options options;
  options.script = kReportingScript;
  options.developer = true;
  InstallDir dir(options);
  VeloxaRun run(ns, dir, *desktop_, true);

  const std::string over_cap_line(1048576 + 10, 'a');
  struct Expect {
    const char* input;
    // The output lines it makes, as checks in order.
    std::vector<std::function<void(const Json::Value&)>> checks;
  };
  auto result = [](Json::Value value) {
    return [value](const Json::Value& line) {
      EXPECT_FALSE(line.isMember("error")) << line;
      EXPECT_EQ(line["result"], value) << line;
    };
  };
  auto error = [](const Json::Value& line) {
    EXPECT_TRUE(line["error"].isString()) << line;
    EXPECT_FALSE(line.isMember("result")) << line;
  };
  auto exception = [](const char* text) {
    return [text](const Json::Value& line) {
      EXPECT_NE(line["exception"].asString().find(text), std::string::npos) << line;
    };
  };
  auto event = [](const char* text) {
    return [text](const Json::Value& line) {
      EXPECT_EQ(line["event"].asString(), text) << line;
      EXPECT_FALSE(line.isMember("id")) << line;
    };
  };
  auto snapshot = [](const Json::Value& line) {
    const auto png = base::base64Decode(line["snapshot"].asString());
    ASSERT_TRUE(png.has_value()) << line.toStyledString().substr(0, 200);
    ASSERT_GE(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bigEndian32(*png, 16), static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(bigEndian32(*png, 20), static_cast<std::uint32_t>(kHeight));
    EXPECT_EQ(line["width"].asInt(), kWidth);
    EXPECT_EQ(line["height"].asInt(), kHeight);
  };
  Json::Value object(Json::objectValue);
  object["a"].append(1);
  object["a"].append("x");
  object["b"] = Json::Value();
  Json::Value size(Json::arrayValue);
  size.append(kWidth);
  size.append(kHeight);
  const std::vector<Expect> script = {
      {"return document.title", {result("main:object")}},
      {"return 6 * 7", {result(42)}},
      {"return {a: [1, 'x'], b: null}", {result(object)}},
      {"", {error}},
      {"throw new Error('boom')", {exception("Error: boom")}},
      {"return (", {exception("SyntaxError")}},
      {"console.log('console noise'); automation.emit('hello'); return 'emitted'",
       {event("hello"), result("emitted")}},
      {"automation.snapshot(); return [innerWidth, innerHeight]", {snapshot, result(size)}},
      {"var o = {}; o.self = o; return o", {error}},
      {"return 10n", {error}},
      {"return function () {}", {error}},
      {"return 'x'.repeat(1048577)", {error}},
      {"return '\xFF\xFE'", {error}},
      {over_cap_line.c_str(), {error}},
      {"automation.emit('y'.repeat(1048577)); return 'after'", {error, result("after")}},
      {"return undefined",
       {[](const Json::Value& line) {
         EXPECT_TRUE(line["result"].isNull()) << line;
         EXPECT_TRUE(line["undefined"].asBool()) << line;
       }}},
  };
  std::string input;
  std::size_t expected_lines = 1;  // the unfinished last line
  for (const Expect& e : script) {
    input += std::string(e.input) + "\n";
    expected_lines += e.checks.size();
  }
  input += "return 5";  // no newline: unfinished at the end of input
  run.send(input, true);

  EXPECT_EQ(run.waitForExit(90s), 0) << readFile(dir.log());
  const std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), expected_lines) << run.output().substr(0, 2000) << "\n" << readFile(dir.log());
  EXPECT_EQ(run.output().back(), '\n');
  std::size_t at = 0;
  for (std::size_t n = 0; n < script.size(); ++n) {
    SCOPED_TRACE(std::string("line ") + std::to_string(n + 1) + ": " + std::string(script[n].input).substr(0, 60));
    for (const auto& check : script[n].checks) {
      const Json::Value line = parse(lines[at++]);
      if (line.isMember("id")) {
        EXPECT_EQ(line["id"].asUInt64(), n + 1);
      }
      check(line);
    }
  }
  const Json::Value last = parse(lines[at]);
  EXPECT_EQ(last["id"].asUInt64(), script.size() + 1);
  error(last);
  // The page's console went to the developer log, not to standard output.
  EXPECT_NE(dir.developerLog().find("console noise"), std::string::npos);
  EXPECT_EQ(run.output().find("console noise"), std::string::npos);
}

// Without the flag nothing turns automation on: not WebKit's or our own
// environment variables, not the developer file (developer mode, its tools
// key naming the engine's automation key, F12 pressed). The page has no
// `automation`, standard input is never read and standard output stays
// empty.
TEST_F(AutomationTest, WithoutTheFlagNothingTurnsItOnAndInputIsNeverRead) {
  Netns ns("auto2");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Options options;
  options.script = kReportingScript;
  options.developer = true;
  options.tools_key = WKE_AUTOMATION_VIEW_KEY;
  InstallDir dir(options);
  VeloxaRun run(ns, dir, *desktop_, false,
          {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9223",
           "WEBKIT_AUTOMATION=1", "VELOXA_AUTOMATION=1", "AUTOMATION=1"});
  const std::string waiting = "automation.emit('read'); return 1\n";
  ASSERT_EQ(::write(run.in.write, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));

  const auto window = x_->waitForTitle(run.pid(), "main:undefined", 40s);
  ASSERT_TRUE(window.has_value()) << readFile(dir.log());
  x_->focus(window->id);
  x_->key(XK_F12);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(run.in.buffered(), static_cast<int>(waiting.size())) << "standard input was read";
  const std::string listening = ns.exec({"ss", "-ltnH"}).output;
  EXPECT_EQ(listening.find(":9222"), std::string::npos) << listening;
  EXPECT_EQ(listening.find(":9223"), std::string::npos) << listening;

  EXPECT_EQ(run.stop(15s), 0) << readFile(dir.log());
  EXPECT_EQ(run.in.buffered(), static_cast<int>(waiting.size()));
  EXPECT_EQ(run.output(), "");
}

// A second `veloxa --automation` only wakes the first: it reads nothing,
// writes nothing, and the first never runs its lines.
TEST_F(AutomationTest, ASecondStartHandsNothingOver) {
  Netns ns("auto3");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Options options;
  options.script = kReportingScript;
  InstallDir dir(options);
  VeloxaRun first(ns, dir, *desktop_, true);
  // The wake-up reaches the first page as zNewSelfRun.
  first.send("window.zNewSelfRun = function () { automation.emit('woken'); }; return 1\n", false);
  ASSERT_TRUE(first.waitForLines(1, 60s)) << readFile(dir.log());

  VeloxaRun second(ns, dir, *desktop_, true);
  const std::string handed = "automation.emit('second'); return 2\n";
  ASSERT_EQ(::write(second.in.write, handed.data(), handed.size()), static_cast<ssize_t>(handed.size()));
  second.in.closeWrite();
  EXPECT_EQ(second.waitForExit(30s), 0) << readFile(dir.log());
  EXPECT_EQ(second.output(), "");
  EXPECT_EQ(second.in.buffered(), static_cast<int>(handed.size()));

  first.send("return 3\n", true);
  EXPECT_EQ(first.waitForExit(30s), 0) << readFile(dir.log());
  std::vector<std::string> lines = first.lines();
  ASSERT_EQ(lines.size(), 3u) << first.output();
  EXPECT_EQ(lines[0], "{\"id\":1,\"result\":1}");
  // The wake-up may be handled before or after the last line ran.
  if (lines[1] != "{\"event\":\"woken\"}") std::swap(lines[1], lines[2]);
  EXPECT_EQ(lines[1], "{\"event\":\"woken\"}");
  EXPECT_EQ(lines[2], "{\"id\":2,\"result\":3}");
}

}  // namespace
