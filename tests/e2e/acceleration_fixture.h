// End-to-end acceleration: a client, a veloxa-node and a server, each in a
// network namespace of its own (scripts/e2e_topology.sh). veloxa-drive
// stands in for the page inside the client namespace and posts the same
// command texts the page posts; veloxa-echo on the server answers every flow
// with the source address it saw, so each check reads which path the flow
// took: 10.77.2.1 (the node's side toward the server) when it went through
// the tunnel, 10.77.1.2 (the client's own address) when it stayed direct.
//
// The servers' addresses are private (10/8), which the built-in
// local-network filter (priority -99) keeps on the direct path; the rule
// sections here use priority -200 so they decide first, as a rule that is
// meant to tunnel private destinations must.
#pragma once

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CommandResult;
using test_support::runCommand;

inline const std::string kBinDir = VELOXA_BIN_DIR;
inline const std::string kTopologyScript = std::string(VELOXA_SOURCE_DIR) + "/scripts/e2e_topology.sh";

// Which source address the server saw.
inline const std::string kViaNode = "10.77.2.1";
inline const std::string kDirect = "10.77.1.2";

inline const std::string kListedServer = "10.77.2.2";    // in the rule's remote list (and runs the DNS server)
inline const std::string kUnlistedServer = "10.77.2.3";  // in no list
inline const std::string kOtherServer = "10.77.2.4";     // blocked, or learned from a DNS answer
inline const std::string kUdpPort = "9000";
inline const std::string kTcpPort = "9001";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string tail(const std::string& text, std::size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

inline std::optional<Json::Value> parseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

inline Json::Value json(const std::string& text) {
  auto value = parseJson(text);
  EXPECT_TRUE(value.has_value()) << "bad JSON in the test: " << text;
  return value.value_or(Json::Value());
}

inline std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Polls `ready` every 50 ms until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Forks and execs argv (PATH searched) in its own process group, with
// standard input from /dev/null and both outputs appended to logPath.
inline pid_t startBackground(const std::vector<std::string>& argv, const std::string& logPath) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// SIGTERM to the process group, SIGKILL after `grace`; reaps it.
inline void stopBackground(pid_t pid, std::chrono::milliseconds grace = 2000ms) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  const bool exited = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, grace);
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// veloxa-drive inside the client namespace, with pipes to its standard
// input and output. A reader thread collects its output lines; waits for a
// line are bounded.
class Driver {
 public:
  ~Driver() { kill(); }

  bool start(const std::string& ns, const std::string& stderrPath) {
    return startProgram({"ip", "netns", "exec", ns, kBinDir + "/veloxa-drive", "--stats-ms", "500"}, stderrPath);
  }

  // Any program with the same pipes (argv[0] searched on PATH).
  bool startProgram(const std::vector<std::string>& argv, const std::string& stderrPath) {
    // A driver that died must fail the wait that follows, not the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { readLines(); });
    return true;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Closes the program's input and waits for its exit; kills it when that
  // takes longer than `limit`. True when it exited by itself with status 0.
  bool endInput(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    int status = 0;
    const bool exited = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!exited) {
      kill();
      return false;
    }
    pid_ = -1;
    joinReader();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  [[nodiscard]] bool running() const { return pid_ > 0; }

  void send(const std::string& line) {
    if (stdin_ < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(stdin_, text.data(), text.size());
  }

  // The number of lines seen so far; a position for the waits below.
  [[nodiscard]] std::size_t mark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  // The first line at or after `from` that satisfies pred; waits at most
  // `limit` for it.
  std::optional<std::string> waitLine(const std::function<bool(const std::string&)>& pred, std::size_t from,
                                      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    std::size_t next = from;
    cv_.wait_for(lock, limit, [&] {
      for (; next < lines_.size(); ++next) {
        if (pred(lines_[next])) {
          found = lines_[next];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Texts delivered to the page at or after `from`, parsed.
  std::vector<Json::Value> pageEvents(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> events;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].rfind("page ", 0) != 0) continue;
      if (auto value = parseJson(lines_[i].substr(5))) events.push_back(*value);
    }
    return events;
  }

  // The first page text at or after `from` that satisfies pred.
  std::optional<Json::Value> waitPage(const std::function<bool(const Json::Value&)>& pred, std::size_t from,
                                      std::chrono::milliseconds limit) {
    auto line = waitLine(
        [&](const std::string& l) {
          if (l.rfind("page ", 0) != 0) return false;
          auto value = parseJson(l.substr(5));
          return value && pred(*value);
        },
        from, limit);
    if (!line) return std::nullopt;
    return parseJson(line->substr(5));
  }

  // Posts a command text; the page texts it causes come after the mark
  // returned.
  std::size_t post(const std::string& text) {
    const std::size_t from = mark();
    send(text);
    return from;
  }

  // {"state":S,"threads":T}, or nothing when the driver does not answer.
  std::optional<Json::Value> status() {
    const std::size_t from = mark();
    send("status");
    auto line = waitLine([](const std::string& l) { return l.rfind("status ", 0) == 0; }, from, 5s);
    if (!line) return std::nullopt;
    return parseJson(line->substr(7));
  }

  // "quit", then waits for the exit; kills the driver when it takes longer
  // than `limit`. True when it exited by itself with status 0.
  bool quit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return false;
    send("quit");
    return endInput(limit);
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    joinReader();
  }

  [[nodiscard]] std::string transcript() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& l : lines_) {
      if (l.rfind("stats ", 0) != 0) text += l + "\n";
    }
    return text;
  }

 private:
  void readLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(pending.substr(0, newline));
        pending.erase(0, newline + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  void joinReader() {
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) {
      ::close(stdout_);
      stdout_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The "peer=" address of a veloxa-echo send, or the whole output when the
// send failed (so a failed expectation shows why).
inline std::string peerOf(const CommandResult& r) {
  const auto at = r.output.find("peer=");
  if (!r.ok() || at == std::string::npos) return "failed: " + r.output;
  const auto end = r.output.find(' ', at);
  return r.output.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

inline Json::Value connectParameters() {
  return json(R"({"type":"tcp.windivert","encrypt.key":"e2e-key","username":"demo","password":"demo-pass",
                  "node.ip":"10.77.1.1","node.port":7000})");
}

inline std::string accelerateText(const std::string& context, const Json::Value& rule,
                           const Json::Value& parameters = connectParameters()) {
  Json::Value request(Json::objectValue);
  request["type"] = "accelerate";
  request["context"] = context;
  request["node.connect.parameter"] = parameters;
  request["rule"] = rule;
  return compact(request);
}

inline bool isStatus(const Json::Value& e, const std::string& status) {
  return e.isObject() && e["type"].asString() == "accelerate.status" && e["status"].asString() == status;
}

inline int countStatus(const std::vector<Json::Value>& events, const std::string& status) {
  int n = 0;
  for (const auto& e : events) n += isStatus(e, status) ? 1 : 0;
  return n;
}

class AccelerationTest : public ::testing::Test {
 protected:
  // False in fixtures that put another program in the page's place.
  [[nodiscard]] virtual bool startsDriver() const { return true; }

  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    for (const char* program : {"veloxa-drive", "veloxa-node", "veloxa-echo"}) {
      ASSERT_TRUE(fs::exists(kBinDir + "/" + program)) << program << " is not built in " << kBinDir;
    }
    removeLeftovers();
    static std::atomic<int> counter{0};
    prefix_ = "ve" + std::to_string(::getpid()) + static_cast<char>('a' + counter++ % 26);
    client_ = prefix_ + "-c";
    char pattern[] = "/tmp/vxe2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);

    topologyUp_ = true;  // from here on TearDown takes it down, even half built
    const CommandResult up = topology({"up", prefix_});
    ASSERT_TRUE(up.ok()) << up.output;
    const CommandResult node = topology({"node", prefix_, dir_});
    ASSERT_TRUE(node.ok()) << node.output << tail(readFile(dir_ + "/node.log"));
    nodePid_ = std::atoi(node.output.substr(node.output.find_last_of("\n", node.output.size() - 2) + 1).c_str());
    ASSERT_GT(nodePid_, 0) << node.output;

    const std::string server = prefix_ + "-s";
    echoServer_ = startBackground({"ip", "netns", "exec", server, kBinDir + "/veloxa-echo", "serve", "--udp",
                                   kUdpPort, "--tcp", kTcpPort},
                                  dir_ + "/echo.log");
    ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/echo.log").find("ready") != std::string::npos; }, 10s))
        << readFile(dir_ + "/echo.log");

    haveDnsServer_ = runCommand({"sh", "-c", "command -v dnsmasq"}).ok();
    if (haveDnsServer_) {
      dnsServer_ = startBackground(
          {"ip", "netns", "exec", server, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
           "--no-hosts", "--pid-file=", "--user=root", "--listen-address=" + kListedServer, "--bind-interfaces",
           "--host-record=svc.e2e.test," + kOtherServer, "--log-queries", "--log-facility=" + dnsLog()},
          dir_ + "/dnsmasq.out");
      ASSERT_TRUE(waitUntil([&] { return readFile(dnsLog()).find("started") != std::string::npos; }, 10s))
          << readFile(dir_ + "/dnsmasq.out") << readFile(dnsLog());
    }

    if (!startsDriver()) return;
    ASSERT_TRUE(driver_.start(client_, dir_ + "/drive.err"));
    ASSERT_TRUE(driver_.waitLine([](const std::string& l) { return l == "ready"; }, 0, 10s))
        << driver_.transcript() << readFile(dir_ + "/drive.err");
    const auto status = driver_.status();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ((*status)["state"].asInt(), 0);
    idleThreads_ = (*status)["threads"].asInt();
  }

  void TearDown() override {
    if (driver_.running()) {
      // Every test leaves the engine idle with the threads it had before
      // the first "accelerate".
      auto status = driver_.status();
      if (status && (*status)["state"].asInt() != 0) {
        const std::size_t from = driver_.post(R"({"type":"accelerate.close","context":"teardown"})");
        driver_.waitPage([](const Json::Value& e) { return isStatus(e, "stopped"); }, from, 15s);
      }
      expectIdleWithStartThreads();
      EXPECT_TRUE(driver_.quit(10s)) << "veloxa-drive did not quit cleanly";
    }
    if (topologyUp_) {
      // The capture rules of the client must all be gone.
      for (const char* table : {"mangle", "raw"}) {
        const CommandResult rules = runCommand({"ip", "netns", "exec", client_, "iptables", "-w", "5", "-t", table, "-S"});
        std::string left;
        std::istringstream lines(rules.output);
        for (std::string line; std::getline(lines, line);) {
          if (!line.empty() && line.rfind("-P ", 0) != 0) left += line + "\n";
        }
        EXPECT_TRUE(rules.ok() && left.empty()) << "left in the client's " << table << " table:\n" << rules.output;
      }
    }
    if (HasFailure()) dumpLogs();
    driver_.kill();
    if (topologyUp_) {
      const CommandResult down = topology({"down", prefix_});
      EXPECT_TRUE(down.ok()) << down.output;
    }
    // Already killed with their namespace; this reaps them.
    stopBackground(echoServer_);
    stopBackground(dnsServer_);
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // Topologies of test programs that died before their TearDown ("ve"
  // + pid + letter, the pid gone) are taken down, so they do not pile up.
  void removeLeftovers() {
    const CommandResult list = runCommand({"ip", "netns", "list"});
    std::istringstream lines(list.output);
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find(' '));
      std::size_t digits = 2;
      while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])) != 0) ++digits;
      if (name.rfind("ve", 0) != 0 || digits == 2 || name.size() != digits + 3 || name[digits + 1] != '-' ||
          name.back() != 'c' || !std::islower(static_cast<unsigned char>(name[digits]))) {
        continue;
      }
      if (::kill(std::stoi(name.substr(2, digits - 2)), 0) == 0 || errno != ESRCH) continue;
      topology({"down", name.substr(0, digits + 1)});
    }
  }

  CommandResult topology(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "VELOXA_BIN_DIR=" + kBinDir, "bash", kTopologyScript});
    return runCommand(args, 30s);
  }

  std::string dnsLog() const { return dir_ + "/dnsmasq.log"; }

  // veloxa-echo send from the client namespace.
  CommandResult send(const std::string& proto, const std::string& host, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", client_, kBinDir + "/veloxa-echo", "send", proto, host,
                                     proto == "udp" ? kUdpPort : kTcpPort};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runCommand(argv, 30s);
  }

  // Posts "accelerate" and waits for "connected".
  void accelerate(const Json::Value& rule) {
    const std::size_t from = driver_.post(accelerateText("c1", rule));
    auto connected = driver_.waitPage(
        [](const Json::Value& e) { return isStatus(e, "connected") || isStatus(e, "stopped"); }, from, 20s);
    ASSERT_TRUE(connected.has_value()) << driver_.transcript();
    ASSERT_TRUE(isStatus(*connected, "connected")) << compact(*connected);
    EXPECT_EQ((*connected)["accelerate_status"].asInt(), 2) << compact(*connected);
    EXPECT_EQ((*connected)["error.code"].asInt(), 0) << compact(*connected);
    EXPECT_EQ((*connected)["context"].asString(), "c1") << compact(*connected);
  }

  void expectIdleWithStartThreads() {
    std::optional<Json::Value> last;
    const bool back = waitUntil(
        [&] {
          last = driver_.status();
          return last && (*last)["state"].asInt() == 0 && (*last)["threads"].asInt() == idleThreads_;
        },
        5s);
    EXPECT_TRUE(back) << "expected state 0 and " << idleThreads_
                      << " threads, last status: " << (last ? compact(*last) : "none");
  }

  void dumpLogs() {
    std::cerr << "---- veloxa-drive output\n"
              << tail(driver_.transcript()) << "---- veloxa-drive stderr\n"
              << tail(readFile(dir_ + "/drive.err")) << "---- node.log\n"
              << tail(readFile(dir_ + "/node.log")) << "---- echo.log\n"
              << tail(readFile(dir_ + "/echo.log"), 1000) << "---- dnsmasq.log\n"
              << tail(readFile(dnsLog()), 2000) << "----\n";
  }

  std::string prefix_;
  std::string client_;
  std::string dir_;
  bool topologyUp_ = false;
  pid_t nodePid_ = -1;
  pid_t echoServer_ = -1;
  pid_t dnsServer_ = -1;
  bool haveDnsServer_ = false;
  Driver driver_;
  int idleThreads_ = 0;
};

}  // namespace e2e
