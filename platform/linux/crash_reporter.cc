#include "platform/crash_reporter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kPathBufferSize = 4096;
constexpr std::size_t kMaxFrames = 64;

// Everything below is read by the signal handler. Texts are published as
// whole immutable strings through atomic pointers; a replaced text is kept
// (never freed) because a handler on another thread may still be reading it.
std::mutex g_mutex;
const CrashReporter* g_owner = nullptr;
std::vector<std::pair<std::string, std::string>> g_properties;
std::string g_application_lines;
std::vector<std::unique_ptr<const std::string>> g_published;

std::atomic<const std::string*> g_header{nullptr};
std::atomic<const std::string*> g_path_prefix{nullptr};
std::atomic<bool> g_active{false};
std::atomic<bool> g_reported{false};
struct sigaction g_previous[NSIG];

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// --- async-signal-safe helpers -------------------------------------------

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Formats value in the given base into buf (at least 24 bytes); returns the
// text's start inside buf.
char* formatNumber(char* buf, std::size_t size, unsigned long long value, unsigned base) {
  char* end = buf + size - 1;
  *end = '\0';
  char* p = end;
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0 && p > buf);
  return p;
}

void writeNumber(int fd, unsigned long long value, unsigned base = 10) {
  char buf[32];
  writeText(fd, formatNumber(buf, sizeof buf, value, base));
}

void writeReport(int sig, const siginfo_t* info) {
  const std::string* prefix = g_path_prefix.load();
  const std::string* header = g_header.load();
  if (prefix == nullptr || header == nullptr) return;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const pid_t pid = getpid();

  // The prefix was checked at install to leave room for the two numbers.
  char path[kPathBufferSize];
  std::size_t used = 0;
  auto append = [&](const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(path + used, text, n);
    used += n;
  };
  char num[32];
  append(prefix->c_str());
  append(formatNumber(num, sizeof num, static_cast<unsigned long long>(now.tv_sec), 10));
  append("_");
  append(formatNumber(num, sizeof num, static_cast<unsigned long long>(pid), 10));
  append(".txt");
  path[used] = '\0';

  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;

  writeAll(fd, header->data(), header->size());
  writeText(fd, "Process: ");
  writeNumber(fd, static_cast<unsigned long long>(pid));
  writeText(fd, "\nThread: ");
  writeNumber(fd, static_cast<unsigned long long>(syscall(SYS_gettid)));
  writeText(fd, "\nTime: ");
  writeNumber(fd, static_cast<unsigned long long>(now.tv_sec));
  writeText(fd, "\nSignal: ");
  writeNumber(fd, static_cast<unsigned long long>(sig));
  writeText(fd, " (");
  writeText(fd, signalName(sig));
  writeText(fd, ")\n");
  if (info != nullptr) {
    writeText(fd, "Signal code: ");
    if (info->si_code < 0) writeText(fd, "-");
    writeNumber(fd, static_cast<unsigned long long>(info->si_code < 0 ? -info->si_code : info->si_code));
    writeText(fd, "\n");
    if (sig != SIGABRT) {
      writeText(fd, "Fault address: 0x");
      writeNumber(fd, reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
      writeText(fd, "\n");
    }
  }
  writeText(fd, "Backtrace:\n");
  void* frames[kMaxFrames];
  const int count = backtrace(frames, static_cast<int>(kMaxFrames));
  backtrace_symbols_fd(frames, count, fd);
  writeText(fd, "End of report\n");
  ::close(fd);
}

void onSignal(int sig, siginfo_t* info, void* context);

void passOn(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[sig];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr && previous.sa_sigaction != onSignal) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // No handler before us: die by the signal as if we had never been here.
  // The raised signal stays pending until this handler returns; a hardware
  // fault would recur on return anyway.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void onSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // One report per process: a previous handler that returns after a fault
  // makes the fault recur, and that must not fill the directory.
  if (g_active.load() && !g_reported.exchange(true)) writeReport(sig, info);
  passOn(sig, info, context);
  errno = saved_errno;
}

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onSignal;
}

std::string escapeLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

const std::string* publish(std::string text) {
  g_published.push_back(std::make_unique<const std::string>(std::move(text)));
  return g_published.back().get();
}

void publishHeader() {
  std::string header = g_application_lines;
  header += "Properties:\n";
  for (const auto& [name, value] : g_properties) header += "  " + name + ": " + value + "\n";
  g_header.store(publish(std::move(header)));
}

// Alternate stack of one thread, released when the thread ends.
struct AlternateStack {
  std::unique_ptr<char[]> memory;
  ~AlternateStack() {
    if (!memory) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory.get()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  }
};
thread_local AlternateStack t_alternate_stack;

}  // namespace

bool CrashReporter::useAlternateSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
  std::size_t size = 64 * 1024;
#ifdef _SC_SIGSTKSZ
  const long minimum = sysconf(_SC_SIGSTKSZ);
  if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > size) size = static_cast<std::size_t>(minimum) * 4;
#endif
  auto memory = std::make_unique<char[]>(size);
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) return false;
  t_alternate_stack.memory = std::move(memory);
  return true;
}

CrashReporter::~CrashReporter() {
  if (installed()) uninstall();
}

int CrashReporter::install(const CrashReporterInfo& info) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_owner != nullptr) {
    last_error_ = "crash reporter already installed";
    return 1;
  }

  std::string directory = info.report_directory;
  if (directory.empty()) directory = programDirectory() + "/CrashReports";
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (!std::filesystem::is_directory(directory, ec)) {
    last_error_ = "cannot create the crash report directory " + directory;
    if (ec) last_error_ += ": " + ec.message();
    return 2;
  }
  std::string prefix = directory + "/crash_";
  if (prefix.size() + 64 > kPathBufferSize) {
    last_error_ = "crash report directory path too long: " + directory;
    return 3;
  }

  // The first backtrace() loads the unwinder; that must not happen inside
  // a signal handler.
  void* warm_up[2];
  backtrace(warm_up, 2);
  useAlternateSignalStack();

  struct sigaction ours {};
  ours.sa_sigaction = onSignal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int sig : kSignals) sigaddset(&ours.sa_mask, sig);

  std::size_t done = 0;
  for (int sig : kSignals) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0) break;
    // Already ours (left in place by an earlier uninstall because someone
    // had replaced it): keep the handler we chained to then.
    if (!isOurs(previous)) g_previous[sig] = previous;
    if (sigaction(sig, &ours, nullptr) != 0) break;
    ++done;
  }
  if (done != std::size(kSignals)) {
    const int error = errno;
    for (std::size_t i = 0; i < done; ++i) sigaction(kSignals[i], &g_previous[kSignals[i]], nullptr);
    last_error_ = std::string("cannot install the crash signal handlers: ") + std::strerror(error);
    return 4;
  }

  g_properties.clear();
  g_application_lines = "Crash report\nApplication: " + escapeLineBreaks(info.application_name) +
                        "\nVersion: " + escapeLineBreaks(info.application_version) +
                        "\nUpload URL: " + escapeLineBreaks(info.upload_url) + "\n";
  g_path_prefix.store(publish(std::move(prefix)));
  publishHeader();
  g_reported.store(false);
  g_active.store(true);
  g_owner = this;
  installed_ = true;
  report_directory_ = directory;
  last_error_.clear();
  return 0;
}

int CrashReporter::addProperty(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_owner != this) {
    last_error_ = "crash reporter not installed";
    return 1;
  }
  if (name.empty()) {
    last_error_ = "empty property name";
    return 2;
  }
  const std::string key = escapeLineBreaks(name);
  std::string text = escapeLineBreaks(value);
  bool replaced = false;
  for (auto& property : g_properties) {
    if (property.first == key) {
      property.second = std::move(text);
      replaced = true;
      break;
    }
  }
  if (!replaced) g_properties.emplace_back(key, std::move(text));
  publishHeader();
  last_error_.clear();
  return 0;
}

int CrashReporter::uninstall() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_owner != this) {
    last_error_ = "crash reporter not installed";
    return 1;
  }
  g_active.store(false);
  for (int sig : kSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && isOurs(current)) sigaction(sig, &g_previous[sig], nullptr);
  }
  g_owner = nullptr;
  installed_ = false;
  last_error_.clear();
  return 0;
}

bool CrashReporter::installed() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return installed_;
}

std::string CrashReporter::lastErrorMessage() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return last_error_;
}

std::string CrashReporter::reportDirectory() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return report_directory_;
}

}  // namespace platform
