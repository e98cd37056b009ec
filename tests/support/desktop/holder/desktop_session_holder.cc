// Starts a DesktopSession, prints "<display> <xvfb pid> <bus pid> <directory>"
// on one line and waits (at most a minute) to be killed. The cleanup test
// SIGKILLs it and checks that nothing it started stays behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/desktop/desktop_session.h"

int main() {
  std::string error;
  auto session = test_support::DesktopSession::start(&error);
  if (session == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s %d %d %s\n", session->display().c_str(), static_cast<int>(session->xvfbPid()),
              static_cast<int>(session->busPid()), session->directory().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
