/*
 * Finds programs, opens targets the way the desktop does, and manages the autostart entry. launch
 * sorts a target into web addresses, shortcut files, directories and programs. openWithDesktop
 * runs xdg-open as the desktop user, with a browser fallback, and startIn starts a program with
 * our own identity. Shortcut files go through readShortcutFile. setStartWithSession and
 * startsWithSession share autostartEntryPath. The Exec value is written with quoteExecArgument and
 * escapeValue, so that the path parsed back can be compared exactly.
 */
#include "sysinfo/shell_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "platform/process.h"
#include "platform/shell_files.h"
#include "platform/spawn.h"
#include "sysinfo/desktop_entry.h"

namespace sysinfo {

namespace {

// The one file name used both for writing the entry and for checking it.
constexpr char kAutostartName[] = "Veloxa.desktop";
// The program name is appended directly to this key path.
constexpr char kAppPathsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// How long the desktop's opener may take to hand a target over.
constexpr std::chrono::milliseconds kOpenerWait{1000};

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower on a negative char is undefined behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An absolute directory from the environment; "" when unset or relative.
std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value gives "", so the caller uses its fallback.
  return value != nullptr && value[0] == '/' ? value : "";
}

std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // When the current directory cannot be read, the path comes back unchanged; the result is never
  // normalised.
  return ec ? path : (cwd / path).string();
}

// The first executable regular file `name` in a directory of $PATH.
std::string searchPath(const std::string& name) {
  // Names containing a slash are never looked up in the directory list.
  if (name.empty() || name.find('/') != std::string::npos) return "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Empty entries are skipped, not read as the current directory. With PATH "/usr/bin::bin",
    // "ls" tries /usr/bin/ls and then <cwd>/bin/ls.
    if (!dir.empty()) {
      const std::string candidate = absolute(std::string(dir) + "/" + name);
      if (platform::isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// "prog" gives ".", "/prog" gives "/", and "/a/b" gives "/a".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Hands `target` to the desktop's opener, running as the desktop user.
pid_t openWithDesktop(const std::string& target, bool browserFallback) {
  const platform::DesktopUser user = platform::desktopUser();
  platform::StartOptions options;
  // Points at the local `user`, which stays alive for both startProgram calls below.
  options.user = &user;
  // Not detached, so that the opener can be waited for.
  options.detached = false;
  const std::string opener = searchPath("xdg-open");
  if (!opener.empty()) {
    const pid_t pid = platform::startProgram({opener, target}, options);
    if (pid > 0) {
      const platform::ChildWait wait = platform::waitForChild(pid, kOpenerWait);
      if (wait.running) return pid;
      // Ended with 0 means the target was handed over; any other exit, or a failed start, falls
      // through.
      if (wait.exitCode == 0) return kOpenedWithoutProcess;
    }
  }
  // substr(0, 4) also works on shorter targets; the test matches "http", "https" and anything else
  // that starts with those four letters.
  if (browserFallback && lowerCase(target.substr(0, 4)) == "http") {
    const std::string browser = searchPath("x-www-browser");
    if (browser.empty()) return 0;
    // The browser is detached and never waited for.
    options.detached = true;
    const pid_t pid = platform::startProgram({browser, target}, options);
    return pid > 0 ? pid : 0;
  }
  return 0;
}

// Starts a found program with our identity in its own directory.
pid_t startIn(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::StartOptions options;
  // No user is set, so the program runs as we do.
  options.directory = directoryOf(program);
  const pid_t pid = platform::startProgram(argv, options);
  return pid > 0 ? pid : 0;
}

}  // namespace

std::string autostartEntryPath() {
  std::string base;
  // Tests the effective uid, so a setuid or sudo run counts as root.
  if (::geteuid() == 0) {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = dirs != nullptr ? dirs : "";
    const std::string_view first = list.substr(0, list.find(':'));
    // Only the first entry counts, and a relative one falls back to /etc/xdg.
    base = !first.empty() && first.front() == '/' ? std::string(first) : "/etc/xdg";
  } else {
    base = absoluteVariable("XDG_CONFIG_HOME");
    if (base.empty()) {
      const std::string home = platform::desktopUser().home;
      if (home.empty()) return "";
      base = home + "/.config";
    }
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/autostart/" + kAutostartName;
}

bool setStartWithSession(bool on) {
  const std::string path = autostartEntryPath();
  if (path.empty()) return false;
  if (!on) return platform::deleteFile(path).success;
  const std::string program = platform::programPath();
  if (program.empty() || !platform::createDirectories(directoryOf(path))) return false;
  // Quoting comes before escaping, the order splitExec undoes when the entry is read. This is what
  // lets startsWithSession compare the path exactly.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Veloxa\nExec=" +
                            escapeValue(quoteExecArgument(program)) + "\n";
  return base::writeFileAtomic(path, entry, 0644);
}

bool startsWithSession() {
  const std::string path = autostartEntryPath();
  if (path.empty()) return false;
  const Shortcut entry = readShortcutFile(path);
  const std::string program = platform::programPath();
  // An exact string comparison with no path normalisation; any extra argument counts as not
  // starting with the session.
  return entry.kind == Shortcut::Kind::kApplication && !program.empty() && entry.target == program &&
         entry.arguments.empty();
}

std::string findExecutable(const std::string& name, const platform::Registry& registry) {
  if (name.empty()) return "";
  // Any existing entry is accepted, even a directory or a file that is not executable.
  if (platform::pathExists(name)) return absolute(name);
  if (std::string found = searchPath(name); !found.empty()) return found;
  if (name.size() >= 2) {
    // The empty value name selects the key's default value.
    if (auto registered = registry.getString(platform::Hive::kLocalMachine, kAppPathsKey + name, "")) {
      if (!registered->empty() && platform::pathExists(*registered)) return absolute(*registered);
    }
  }
  return "";
}

std::string findExecutable(const std::string& name) { return findExecutable(name, platform::Registry()); }

pid_t launch(const std::string& target, Documents documents) {
  if (target.empty()) return 0;
  if (target.find("://") != std::string::npos) return openWithDesktop(target, true);

  const std::string lower = lowerCase(target);
  if (endsWith(lower, ".url") || endsWith(lower, ".desktop")) {
    const Shortcut shortcut = readShortcutFile(target);
    if (shortcut.kind == Shortcut::Kind::kLink) return shortcut.url.empty() ? 0 : openWithDesktop(shortcut.url, true);
    if (shortcut.kind == Shortcut::Kind::kApplication) {
      const std::string program = findExecutable(shortcut.target);
      // A missing or badly quoted Exec leaves an empty target, which findExecutable turns into "",
      // giving 0.
      return program.empty() ? 0 : startIn(program, shortcut.arguments);
    }
    return 0;
  }
  if (platform::directoryExists(target)) return openWithDesktop(target, false);

  const std::string program = findExecutable(target);
  if (program.empty()) return 0;
  // Only with kOpenWithDesktop; with kFail a non-executable file still goes to startIn.
  if (documents == Documents::kOpenWithDesktop && !platform::directoryExists(program) &&
      !platform::isExecutableFile(program)) {
    return openWithDesktop(program, false);
  }
  return startIn(program, {});
}

}  // namespace sysinfo
