// Starts a DesktopSession with one bus-activated service running and prints
// "<display> <xvfb pid> <bus pid> <service pid> <directory>" on one line.
// With "stop" it then stops the session and exits; otherwise it waits (at
// most a minute) to be killed. The cleanup tests check that nothing it
// started stays behind either way.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/desktop/desktop_session.h"
#include "tests/support/netns.h"

namespace {

constexpr char kServiceName[] = "org.veloxa.test.Lingering";

// Asks the bus to activate a service that never claims its name, and waits
// until its process runs.
pid_t startLingeringService(const test_support::DesktopSession& session, std::string* error) {
  if (!session.addService(kServiceName, "/bin/sleep 300", error)) return -1;
  const test_support::CommandResult sent = test_support::runCommand(
      {"dbus-send", "--bus=" + session.busAddress(), "--dest=org.freedesktop.DBus", "--type=method_call",
       "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName", std::string("string:") + kServiceName,
       "uint32:0"});
  if (!sent.ok()) {
    *error = "dbus-send: " + sent.output;
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : test_support::sessionProcesses(session.directory())) {
      // The bus forks a helper that execs the service; wait for the exec.
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string command;
      if (std::getline(comm, command) && command == "sleep") return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "the activated service did not start";
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stop = argc > 1 && std::strcmp(argv[1], "stop") == 0;
  std::string error;
  auto session = test_support::DesktopSession::start(&error);
  if (session == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const pid_t service = startLingeringService(*session, &error);
  if (service < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s %d %d %d %s\n", session->display().c_str(), static_cast<int>(session->xvfbPid()),
              static_cast<int>(session->busPid()), static_cast<int>(service), session->directory().c_str());
  std::fflush(stdout);
  if (stop) {
    session->stop();
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
