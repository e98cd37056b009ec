// A report to a service address that swallows every packet: PostReport
// gives up after its time-out with an empty answer, after one connection
// attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

#include "net/report_payload.h"
#include "tests/support/netns.h"

namespace {

// Source ports of the TCP connections to address that conntrack saw.
std::set<std::string> connectionPorts(const test_support::Netns& ns, const std::string& address) {
  const auto table = ns.exec({"cat", "/proc/net/nf_conntrack"});
  std::set<std::string> ports;
  std::istringstream lines(table.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" tcp ") == std::string::npos || line.find("dst=" + address + " ") == std::string::npos) continue;
    const std::size_t at = line.find("sport=");
    if (at != std::string::npos) ports.insert(line.substr(at + 6, line.find(' ', at) - at - 6));
  }
  return ports;
}

TEST(ReportNetns, UnreachableServiceGivesEmptyAnswerAfterOneAttempt) {
  VX_SKIP_UNLESS_NETNS();
  test_support::Netns ns("report");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // The service's namespace drops every packet: it never answers.
  test_support::Netns sink("sink");
  ASSERT_TRUE(sink.ok()) << sink.error();
  ASSERT_TRUE(test_support::addVeth({&ns, "rp0", "10.66.0.1/24", {}}, {&sink, "rp1", "10.66.0.2/24", {}}));
  const auto drop = sink.exec({"iptables", "-A", "INPUT", "-j", "DROP"});
  ASSERT_TRUE(drop.ok()) << drop.output;
  // A conntrack match makes the namespace track its connections.
  const auto rule = ns.exec({"iptables", "-A", "OUTPUT", "-m", "conntrack", "--ctstate", "NEW", "-j", "ACCEPT"});
  ASSERT_TRUE(rule.ok()) << rule.output;

  const auto started = std::chrono::steady_clock::now();
  const auto answer = ns.runInside([] { return net::PostReport("https://10.66.0.2/report", R"({"a":1})"); });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "");
  // Bounded by the report's time-out, with room for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(net::kReportTimeoutMs * 3));
  EXPECT_EQ(connectionPorts(ns, "10.66.0.2").size(), 1u);
}

}  // namespace
