/*
 * Runs chronyd as a background process inside a test's network namespace under faketime, and reads
 * its counters and a client's view of its clock. The constructor writes a configuration into its
 * private directory, starts chronyd through Netns::start with its log there, and polls chronyc on
 * the command socket until it answers or chronyd exits. ntpPacketsReceived and ntpdateOffset parse
 * the text output of chronyc and ntpdate run through Netns::exec.
 */
#include "tests/support/ntp_server.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

// A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ChronyServer::ChronyServer(Netns& ns, const std::string& address, std::chrono::seconds shift)
    : ns_(ns), dir_("veloxa-chrony") {
  // An empty path means the directory could not be made; nothing is started and pid_ stays -1.
  if (dir_.str().empty()) {
    error_ = "no directory";
    return;
  }
  const std::string dir = dir_.str();
  // chronyd refuses a command socket in a directory others may enter; the
  // temporary directory is 0700.
  std::ofstream(dir + "/chrony.conf") << "allow all\n"
                                      << "local stratum 8\n"
                                      << "port 123\n"
                                      << "bindaddress " << address << "\n"
                                      << "cmdport 0\n"
                                      << "bindcmdaddress " << dir << "/chronyd.sock\n"
                                      << "pidfile " << dir << "/chronyd.pid\n"
                                      << "driftfile " << dir << "/drift\n";
  const long seconds = static_cast<long>(shift.count());
  // faketime -f takes a signed offset: shift 10800 s gives "+10800", -60 s gives "-60", the minus
  // coming from to_string.
  const std::string offset = (seconds >= 0 ? "+" : "") + std::to_string(seconds);
  pid_ = ns_.start({"faketime", "-f", offset, "chronyd", "-x", "-d", "-u", "root", "-f", dir + "/chrony.conf"},
                   dir + "/chronyd.log");
  if (pid_ <= 0) {
    error_ = "chronyd did not start";
    return;
  }
  // Waits up to 100 rounds of 50 ms plus the chronyc calls; it stops early once chronyd has
  // exited, and either way error_ then carries the log.
  for (int i = 0; i < 100; ++i) {
    if (ntpPacketsReceived() >= 0) return;
    if (!ns_.running(pid_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "chronyd does not answer on its command socket: " + log();
}

ChronyServer::~ChronyServer() {
  if (pid_ > 0) ns_.stop(pid_);
}

std::string ChronyServer::log() const { return readAll(dir_.str() + "/chronyd.log"); }

// The count is the number after the first colon following the key; strtol stops at the first
// non-digit, and no digits there give 0.
long ChronyServer::ntpPacketsReceived() const {
  const CommandResult r =
      ns_.exec({"chronyc", "-h", dir_.str() + "/chronyd.sock", "serverstats"}, std::chrono::milliseconds(5000));
  if (!r.ok()) return -1;
  const std::string key = "NTP packets received";
  const auto at = r.output.find(key);
  if (at == std::string::npos) return -1;
  const auto colon = r.output.find(':', at);
  if (colon == std::string::npos) return -1;
  return std::strtol(r.output.c_str() + colon + 1, nullptr, 10);
}

double ntpdateOffset(const Netns& ns, const std::string& server) {
  const CommandResult r = ns.exec({"ntpdate", "-q", server}, std::chrono::milliseconds(15000));
  // "<date> <time> (+0000) +10800.000052 +/- 0.000100 <server> s8 no-leap"
  const auto zone = r.output.find(") ");
  // NaN for a failed run or output without the ") " that closes the time zone; the offset is the
  // number right after it, e.g. "+10800.000052" gives 10800.000052.
  if (!r.ok() || zone == std::string::npos) return NAN;
  char* end = nullptr;
  const double offset = std::strtod(r.output.c_str() + zone + 2, &end);
  // end still at the start means strtod found no number there.
  return end != r.output.c_str() + zone + 2 ? offset : NAN;
}

}  // namespace test_support
