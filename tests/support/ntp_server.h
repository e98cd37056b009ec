// chronyd as an NTP server for tests, inside a namespace of the test's own,
// its clock shifted by faketime so that a client that follows the server
// visibly differs from the local clock.
//
// chronyd runs with -x (it never touches the system clock), in the
// foreground, as root, from a private 0700 directory holding its
// configuration, pid file, log and command socket: it serves NTP on
// `address`:123 from its local reference (stratum 8) to any client, and
// answers chronyc on the command socket only. The destructor stops it
// (through Netns::stop) and removes the directory.
//
// Threads: one thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class ChronyServer {
 public:
  // Starts chronyd in `ns` bound to `address` with its clock `shift` ahead
  // of the real one (negative: behind), and waits until its command socket
  // answers. Check ok().
  ChronyServer(Netns& ns, const std::string& address, std::chrono::seconds shift);
  ~ChronyServer();
  ChronyServer(const ChronyServer&) = delete;
  ChronyServer& operator=(const ChronyServer&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0 && error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  // chronyd's own output so far.
  [[nodiscard]] std::string log() const;

  // How many NTP packets chronyd has received ("NTP packets received" of
  // `chronyc serverstats`); -1 when chronyc does not answer.
  [[nodiscard]] long ntpPacketsReceived() const;

 private:
  Netns& ns_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string error_;
};

// What `ntpdate -q <server>` (ntpsec's ntpdig) reports: the server's
// offset from the local clock in seconds; NaN when it reported none. Runs
// in `ns`.
[[nodiscard]] double ntpdateOffset(const Netns& ns, const std::string& server);

}  // namespace test_support
