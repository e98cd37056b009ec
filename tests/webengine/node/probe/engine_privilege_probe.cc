// Starts node.so on a desktop session of its own, loads a page of the
// virtual host and runs a script in it, then prints what the privilege
// tests check, one "key value" per line:
//   result <the script's number>
//   self <CapEff> <CapAmb>            this (UI) process
//   web <pid> <CapEff> <CapPrm> <CapInh> <CapAmb> <sandboxed 0|1>
//   network <pid> <CapEff> <CapPrm> <CapInh> <CapAmb>
// "sandboxed" means the web process runs in other mount and user
// namespaces than this process (bwrap). Exits 0 when the page answered.
#include <dirent.h>
#include <dlfcn.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tests/support/desktop/desktop_session.h"
#include "webengine/include/wke.h"

namespace {

// Reads /proc/<pid>/status into a map from field name to value, with the blanks after the colon
// stripped, so "CapEff:\t0000000000003000" becomes key "CapEff" and value "0000000000003000". A
// process that is gone yields an empty map.
std::map<std::string, std::string> status(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// Returns a link's target, such as /proc/<pid>/ns/mnt, or an empty string when it cannot be read.
// Two failed reads compare equal, so they count as the same namespace.
std::string link(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Follows PPid upward for at most 16 steps and stops at pid 1. Only the parents are compared with
// ancestor, not pid itself.
bool descendsFrom(pid_t pid, pid_t ancestor) {
  for (int hops = 0; hops < 16 && pid > 1; ++hops) {
    const auto s = status(pid);
    auto it = s.find("PPid");
    if (it == s.end()) return false;
    pid = static_cast<pid_t>(std::atol(it->second.c_str()));
    if (pid == ancestor) return true;
  }
  return false;
}

// Entries under /proc that are not numbers, such as "self", parse to 0 and are skipped. Returns
// the first process, in directory order, whose comm starts with commPrefix and that descends from
// this process, or -1 if there is none.
pid_t findDescendant(const std::string& commPrefix) {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(commPrefix, 0) == 0 && descendsFrom(pid, ::getpid())) {
      found = pid;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Runs the default GLib main context without blocking, with a 1 ms sleep per turn, until done()
// holds. The check comes before the deadline, so a condition that already holds returns true at
// once.
bool iterateUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The one body served for every URL; the length passed with it is sizeof - 1, which drops the
// terminating NUL.
const char kPage[] = "<!doctype html><title>probe</title>";
// Set by the document-ready callback and polled through iterateUntil.
bool gReady = false;

}  // namespace

int main() {
  std::string error;
  // Exit code 2 marks a setup failure, 1 a page that never loaded, and 0 success.
  auto session = test_support::DesktopSession::start(&error);
  if (!session) {
    std::fprintf(stderr, "desktop: %s\n", error.c_str());
    return 2;
  }
  session->applyToProcess();
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here. RTLD_LOCAL leaves
  // dlsym as the only way into the library.
  void* lib = ::dlopen(VELOXA_BIN_DIR "/node.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return 2;
  }
// Declares a local of the same name whose type is a pointer to the header's declaration, so the
// calls below read like direct calls.
#define RESOLVE(name) auto name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name))
  RESOLVE(wkeInitializeEx);
  RESOLVE(wkeCreateWebWindow);
  RESOLVE(wkeOnLoadUrlBegin);
  RESOLVE(wkeOnDocumentReady);
  RESOLVE(wkeNetSetData);
  RESOLVE(wkeLoadURL);
  RESOLVE(wkeRunJS);
  RESOLVE(jsToInt);
  RESOLVE(wkeGetDebugConfig);
#undef RESOLVE
  wkeInitializeEx(nullptr);
  // A captureless lambda converts to a plain function pointer and cannot capture a local, but it
  // can use a static local.
  static decltype(wkeNetSetData) setData = wkeNetSetData;
  wkeWebView view = wkeCreateWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 0, 0, 200, 100);
  wkeOnLoadUrlBegin(view, [](wkeWebView, void*, const utf8*, wkeNetJob job) {
    setData(job, const_cast<char*>(kPage), sizeof kPage - 1);
    return true;
  }, nullptr);
  wkeOnDocumentReady(view, [](wkeWebView, void*) { gReady = true; }, nullptr);
  wkeLoadURL(view, "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/probe.html");
  // Waits up to 20 s for the document-ready callback.
  if (!iterateUntil([] { return gReady; }, 20000)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  // The privilege tests expect 42.
  std::printf("result %d\n", jsToInt(nullptr, wkeRunJS(view, "return 6 * 7;")));
  const auto self = status(::getpid());
  std::printf("self %s %s\n", self.at("CapEff").c_str(), self.at("CapAmb").c_str());
  // When no pid is reported, the "web" line is left out, and the tests' count check for "web" then
  // fails.
  const char* webPid = wkeGetDebugConfig(view, "web-process-pid");
  const pid_t web = webPid ? static_cast<pid_t>(std::atol(webPid)) : -1;
  if (web > 0) {
    const auto s = status(web);
    // Counted as sandboxed only when both the mount and the user namespace links differ from this
    // process's.
    const bool sandboxed = link("/proc/" + std::to_string(web) + "/ns/mnt") != link("/proc/self/ns/mnt") &&
                           link("/proc/" + std::to_string(web) + "/ns/user") != link("/proc/self/ns/user");
    std::printf("web %d %s %s %s %s %d\n", web, s.at("CapEff").c_str(), s.at("CapPrm").c_str(),
                s.at("CapInh").c_str(), s.at("CapAmb").c_str(), sandboxed ? 1 : 0);
  }
  // The network process is found by its comm prefix among this process's descendants.
  const pid_t network = findDescendant("WebKitNetwork");
  if (network > 0) {
    const auto s = status(network);
    std::printf("network %d %s %s %s %s\n", network, s.at("CapEff").c_str(), s.at("CapPrm").c_str(),
                s.at("CapInh").c_str(), s.at("CapAmb").c_str());
  }
  // _exit skips stdio's flush at exit, so the report must be flushed here.
  std::fflush(stdout);
  session->stop();
  // Leave without running WebKit's teardown against a display that is gone.
  ::_exit(0);
}
