// veloxa-drive: stands in for the page. Posts command texts read from
// standard input through the command channel, from a UI thread with a
// window, with the real acceleration engine installed, and prints what the
// page would receive.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/command_channel.h"
#include "app/engine_context.h"
#include "app/engine_session.h"
#include "engine/packet/win_divert_layer.h"
#include "platform/window/window.h"

namespace win = platform::window;

namespace {

// Printed to standard output for --help or -h and to standard error for any other argument the
// loop in main does not know; both paths exit at once.
const char kUsage[] =
    "usage: veloxa-drive [--stats-ms N]\n"
    "\n"
    "Reads one line at a time from standard input:\n"
    "  a JSON command text as the page posts it  -> posted <0|1>\n"
    "  status                                    -> status {\"state\":S,\"threads\":T}\n"
    "  quit (or end of input)                    -> closes a running session, exits\n"
    "Prints every text delivered to the page as \"page <json>\" and every N ms\n"
    "(default 1000) \"stats {...}\" with the traffic totals and rates and the\n"
    "diversion counters (queued, taken, passed, accepted, bypassed, sent, expired,\n"
    "discarded).\n";

// Message number that carries a heap-allocated std::function from PageWindow::run to proc, which
// runs it on the UI thread.
constexpr win::UINT kRunTask = win::WM_USER + 100;
// Bounds the wait for the engine to reach idle and the wait for the page's "stopped" text, each on
// its own, so a close that never finishes can hold main for about 20 s before it gives up.
constexpr auto kQuitWait = std::chrono::seconds(10);

// Serializes printLine across the main thread, the stats thread and the UI thread, so their lines
// never interleave.
std::mutex gOutputMutex;

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  // Each line is flushed at once, so a process reading the pipe sees it without waiting for
  // buffered output.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". If the
// directory cannot be opened it returns 0, and the status line then shows threads 0.
int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The page's window on its own thread: prints every delivered text and runs
// tasks posted to it, as page calls arrive on the UI thread.
class PageWindow {
 public:
  // Blocks until the UI thread has created its window. The promise lives on this frame, which
  // works because get() waits for set_value, and it orders the write of hwnd_ before any caller
  // uses window().
  PageWindow() {
    std::promise<win::HWND> ready;
    thread_ = std::thread([this, &ready] {
      const win::HWND hwnd = win::createWindow(
          [this](win::HWND, win::UINT msg, win::WPARAM w, win::LPARAM) -> win::LRESULT { return proc(msg, w); });
      ready.set_value(hwnd);
      // On failure the thread ends at once, and main sees hwnd_ 0 and exits before posting
      // anything.
      if (hwnd == 0) return;
      win::MSG msg;
      while (win::getMessage(&msg)) win::dispatchMessage(&msg);
      win::destroyWindow(hwnd);
      win::releaseThread();
    });
    hwnd_ = ready.get_future().get();
  }

  ~PageWindow() {
    // The quit message is posted from a task running on the UI thread itself. With no window there
    // is no loop to stop, and join only waits for the thread's early return.
    if (hwnd_ != 0) run([] { win::postQuitMessage(0); });
    thread_.join();
  }

  [[nodiscard]] win::HWND window() const { return hwnd_; }

  // Runs f on the UI thread and waits for it; false when the thread is gone.
  bool run(std::function<void()> f) {
    // The packaged_task lets the caller wait for f to finish. It is shared so the posted function
    // and this frame both keep it alive.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
    std::future<void> done = task->get_future();
    // Ownership of call passes to proc, which frees it after running. It is deleted here only when
    // posting fails, because then proc never sees it.
    auto* call = new std::function<void()>([task] { (*task)(); });
    if (!win::postMessage(hwnd_, kRunTask, reinterpret_cast<win::WPARAM>(call), 0)) {
      delete call;
      return false;
    }
    // Because run waits here, f may capture the caller's locals by reference, as main's post
    // lambda does.
    done.wait();
    return true;
  }

  // Number of "stopped" status texts delivered so far.
  [[nodiscard]] int stoppedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  // Waits (bounded) until more than `seen` "stopped" texts were delivered.
  bool waitStoppedAfter(int seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns the predicate's value when it times out, so the result is
    // true only if a new "stopped" text arrived. main takes seen from stoppedCount before it sends
    // the close, so an earlier stop does not count.
    return cv_.wait_for(lock, timeout, [&] { return stopped_ > seen; });
  }

 private:
  win::LRESULT proc(win::UINT msg, win::WPARAM w) {
    if (msg == win::UM_QRVS_CALLBACK) {
      // The text is copied out of the WPARAM before use. Newlines and carriage returns become
      // spaces, so each delivery prints as a single "page" line.
      std::string text = *reinterpret_cast<const std::string*>(w);
      for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      printLine("page " + text);
      // A plain substring match: any delivered text that contains "status":"stopped", with no
      // spaces around the colon, is counted.
      if (text.find("\"status\":\"stopped\"") != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stopped_;
        cv_.notify_all();
      }
      return 1;
    }
    if (msg == kRunTask) {
      // Takes ownership of the function posted by run, so it is freed once it has run.
      std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(w));
      (*call)();
      return 0;
    }
    return 0;
  }

  std::thread thread_;
  win::HWND hwnd_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int stopped_ = 0;
};

// Prints the engine state and traffic every period until stopped.
class StatsPrinter {
 public:
  // The worker thread starts in the member initializer and holds mutex_ except while it waits. On
  // each period's timeout the predicate is false, so a line is printed; once the destructor sets
  // stop_, the predicate is true and the loop ends.
  StatsPrinter(app::EngineContext& engine, app::CommandChannel& channel, std::chrono::milliseconds period)
      : thread_([this, &engine, &channel, period] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
            const app::TrafficTotals totals = engine.readTotals();
            // State and totals come from engine, the per-second rates from channel, and the
            // diversion counters from the layer of the session factory.
            const divert::DeviceStats d = app::engineSessionFactory()->layer()->stats();
            auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
            char line[512];
            // If the text exceeds 512 bytes, snprintf truncates it instead of writing past line.
            std::snprintf(line, sizeof(line),
                          "stats {\"state\":%d,\"send_total\":%llu,\"read_total\":%llu,"
                          "\"send_per_second\":%llu,\"read_per_second\":%llu,\"queued\":%llu,\"taken\":%llu,"
                          "\"passed\":%llu,\"accepted\":%llu,\"bypassed\":%llu,\"sent\":%llu,\"expired\":%llu,"
                          "\"discarded\":%llu}",
                          engine.state(), u(totals.sent), u(totals.received), u(channel.sendPerSecond()),
                          u(channel.readPerSecond()), u(d.queued), u(d.taken), u(d.passed), u(d.accepted),
                          u(d.flowsBypassed), u(d.sent), u(d.expired), u(d.discarded));
            printLine(line);
          }
        }) {}

  ~StatsPrinter() {
    {
      // stop_ is set under the lock, so the worker cannot miss it between checking the predicate
      // and going back to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Polls every 20 ms because only the engine's state is read here. It returns false once the
// deadline passes while the state is still not idle.
bool waitForIdle(app::EngineContext& engine, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (engine.state() != app::kStateIdle) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long stats_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --stats-ms needs a following value. Given as the last argument, it falls into the usage
    // branch and exits with 2.
    if (arg == "--stats-ms" && i + 1 < argc) {
      char* end = nullptr;
      stats_ms = std::strtol(argv[++i], &end, 10);
      // Rejects input with no digits, trailing text or a value that is not positive: "250" passes,
      // while "250ms" and "0" exit with status 2.
      if (end == argv[i] || *end != '\0' || stats_ms <= 0) {
        std::fprintf(stderr, "veloxa-drive: --stats-ms wants a positive number\n");
        return 2;
      }
    } else {
      std::fputs(kUsage, arg == "--help" || arg == "-h" ? stdout : stderr);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  // With SIGPIPE ignored, writes to a closed reader fail with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  app::EngineContext& engine = app::engineContext();
  // Installs the session factory; StatsPrinter later reads its layer's counters.
  engine.setSessionFactory(app::engineSessionFactory());
  app::CommandChannel& channel = app::commandChannel();

  // The window must exist before any post, since channel.post receives page.window() and texts for
  // the page arrive as UM_QRVS_CALLBACK messages on that window.
  PageWindow page;
  if (page.window() == 0) {
    std::fprintf(stderr, "veloxa-drive: cannot create the page window\n");
    return 1;
  }
  if (!channel.start()) {
    std::fprintf(stderr, "veloxa-drive: cannot start the command channel\n");
    return 1;
  }

  // Runs channel.post on the UI thread, as a page call would arrive. If run fails, posted stays
  // false and the line prints "posted 0".
  auto post = [&](const std::string& text) {
    bool posted = false;
    page.run([&] { posted = channel.post(page.window(), text); });
    return posted;
  };

  int status = 0;
  {
    // Scoped so the stats thread is joined before channel.stop below and before any early _Exit.
    StatsPrinter stats(engine, channel, std::chrono::milliseconds(stats_ms));
    printLine("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (line.empty()) continue;
      if (line == "quit") break;
      if (line == "status") {
        printLine("status {\"state\":" + std::to_string(engine.state()) +
                  ",\"threads\":" + std::to_string(threadCount()) + "}");
        continue;
      }
      printLine(std::string("posted ") + (post(line) ? "1" : "0"));
    }

    // Reached on quit and on end of input; only a session that is not idle is closed.
    if (engine.state() != app::kStateIdle) {
      // The "stopped" of this close must reach the page before the channel
      // that delivers it goes away.
      const int seen = page.stoppedCount();
      post(R"({"type":"accelerate.close"})");
      const bool idle = waitForIdle(engine, kQuitWait);
      if (!idle || !page.waitStoppedAfter(seen, kQuitWait)) {
        std::fprintf(stderr, "veloxa-drive: the session did not stop within %lld s\n",
                     static_cast<long long>(kQuitWait.count()));
        status = 1;
      }
    }
  }
  if (status != 0) {
    // A session that does not stop would also hold up the engine's
    // destructor; leave without running it.
    std::fflush(stdout);
    // _Exit runs no destructors and does not flush stdio, hence the explicit flush above.
    std::_Exit(status);
  }
  // On the normal path the channel stops here, before page is destroyed when main returns.
  channel.stop();
  return 0;
}
