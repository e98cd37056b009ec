/*
 * Answers questions about this program and other processes through the proc file system: the
 * program's own path and its directory and file name, whether it runs as root or with both network
 * capabilities, and which processes run an executable with a given base name. Executable paths
 * come from exe symbolic links, read with a growing buffer and stripped of the kernel's deletion
 * marker. Lookup by name builds on the full scan, and killing builds on that lookup.
 */
#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.h"

namespace platform {

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

std::string readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    // readlink neither null-terminates nor reports truncation. A result that fills the whole
    // buffer may have been cut off, so the buffer doubles (256, 512, ...) until the link fits with
    // room to spare.
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The kernel marks an executable replaced or removed since it was started
// (as an update does) with a suffix that is not part of its path.
std::string executablePath(const std::string& exe_link) {
  std::string path = readLink(exe_link);
  const std::size_t suffix = sizeof(kDeletedSuffix) - 1;
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0) {
    struct stat st;
    // The suffix is kept when a file really exists under that name, so only a path that no longer
    // resolves loses it.
    if (::stat(path.c_str(), &st) != 0) path.resize(path.size() - suffix);
  }
  return path;
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool capabilityEffective(cap_t caps, cap_value_t value) {
  cap_flag_value_t flag = CAP_CLEAR;
  return cap_get_flag(caps, value, CAP_EFFECTIVE, &flag) == 0 && flag == CAP_SET;
}

}  // namespace

std::string programPath() { return executablePath("/proc/self/exe"); }

std::string programDirectory() {
  std::string path = programPath();
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string programFileName() {
  std::string path = programPath();
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is returned.
  return path.substr(path.rfind('/') + 1);
}

bool isElevated() {
  if (::geteuid() == 0) return true;
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  bool elevated = capabilityEffective(caps, CAP_NET_ADMIN) && capabilityEffective(caps, CAP_NET_RAW);
  cap_free(caps);
  return elevated;
}

std::vector<RunningExecutable> runningExecutables(const std::string& process_table) {
  std::vector<RunningExecutable> found;
  DIR* dir = ::opendir(process_table.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are wholly a positive decimal number are process directories. Entries such
    // as "." or "self" give 0 or leave trailing text, and are skipped.
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    // Kernel threads, zombies and processes we may not inspect have no
    // readable link and are skipped.
    std::string path = executablePath(process_table + "/" + entry->d_name + "/exe");
    if (!path.empty()) found.push_back({static_cast<pid_t>(pid), std::move(path)});
  }
  ::closedir(dir);
  return found;
}

std::vector<pid_t> findProcesses(const std::string& base_name) {
  std::vector<pid_t> pids;
  if (base_name.empty()) return pids;
  for (const RunningExecutable& process : runningExecutables()) {
    if (base::equalsIgnoreAsciiCase(baseName(process.path), base_name)) pids.push_back(process.pid);
  }
  return pids;
}

int killProcesses(const std::string& base_name) {
  const pid_t self = ::getpid();
  int signalled = 0;
  for (pid_t pid : findProcesses(base_name)) {
    // The calling process is never signalled, even when it matches, and the count includes only
    // kill calls that succeeded.
    if (pid != self && ::kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

}  // namespace platform
