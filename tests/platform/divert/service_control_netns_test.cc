// The diversion service's rule set in a network namespace of the test's own:
// stale chains of an earlier run are unhooked and deleted, and removing a
// service that does not exist is harmless.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/divert/chain_listing.h"
#include "platform/divert/ipv6_block.h"
#include "platform/divert/service_control.h"
#include "platform/spawn.h"

namespace {

int ipt(std::vector<std::string> args) {
  args.insert(args.begin(), {"iptables", "-w", "5"});
  return platform::runProgram(args).exitCode;
}

class ServiceControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // iptables state is per network namespace: a private one keeps the
    // host's rules out of reach, and it vanishes with the process.
    if (geteuid() != 0) return;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, iptables)";
  }

  // What a run that died would leave: chains with rules, hooked twice.
  static void leaveStaleService(const std::string& s) {
    for (const auto& c : divert::serviceChains(s)) {
      ASSERT_EQ(ipt({"-t", c.table, "-N", c.name}), 0);
      ASSERT_EQ(ipt({"-t", c.table, "-A", c.name, "-j", "RETURN"}), 0);
      ASSERT_EQ(ipt({"-t", c.table, "-I", c.builtin, "-j", c.name}), 0);
      ASSERT_EQ(ipt({"-t", c.table, "-I", c.builtin, "-j", c.name}), 0);
    }
  }
};

TEST_F(ServiceControlTest, StopUnhooksAndRemoveDeletesStaleChains) {
  divert::ServiceControl control;
  leaveStaleService("WinDivert1.4");
  leaveStaleService("WinDivert");
  ASSERT_TRUE(control.exists("WinDivert1.4"));

  EXPECT_TRUE(control.stop("WinDivert1.4"));
  for (const auto& c : divert::serviceChains("WinDivert1.4")) {
    EXPECT_NE(ipt({"-t", c.table, "-C", c.builtin, "-j", c.name}), 0) << c.name;
    EXPECT_EQ(ipt({"-t", c.table, "-S", c.name}), 0) << c.name << " must survive a stop";
  }

  EXPECT_TRUE(control.remove("WinDivert1.4"));
  EXPECT_FALSE(control.exists("WinDivert1.4"));
  // The other service is untouched.
  EXPECT_TRUE(control.exists("WinDivert"));
  EXPECT_TRUE(control.remove("WinDivert"));
  EXPECT_FALSE(control.exists("WinDivert"));
}

// The IPv6 block belongs to the service: installing it twice leaves one set
// of rules, and the service's removal at start-up deletes a stale block
// with the IPv4 chains.
TEST_F(ServiceControlTest, Ipv6BlockIsInstalledOnceAndRemovedWithTheService) {
  auto ip6Rules = [] {
    return platform::runProgram({"ip6tables", "-w", "5", "-S"}).output;
  };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(divert::installIpv6Block("WinDivert"));
  ASSERT_TRUE(divert::installIpv6Block("WinDivert"));
  const std::string rules = ip6Rules();
  EXPECT_EQ(count(rules, "-A OUTPUT -j WinDivert-v6out"), 1u) << rules;
  EXPECT_EQ(count(rules, "-A INPUT -j WinDivert-v6in"), 1u) << rules;
  EXPECT_NE(rules.find("-A WinDivert-v6out -p tcp -j REJECT --reject-with tcp-reset"), std::string::npos) << rules;

  leaveStaleService("WinDivert");
  divert::ServiceControl control;
  EXPECT_TRUE(control.remove("WinDivert"));
  EXPECT_FALSE(control.exists("WinDivert"));
  EXPECT_EQ(ip6Rules().find("WinDivert"), std::string::npos) << ip6Rules();
  EXPECT_TRUE(divert::removeIpv6Block("WinDivert")) << "nothing left to remove is fine";
  EXPECT_FALSE(divert::installIpv6Block("x;reboot"));
}

// One listing per table answers for every chain of that table: a chain is
// found in its own table only, a name that merely starts like it is not, and
// a chain the caller deleted is gone without listing again.
TEST_F(ServiceControlTest, ChainListingAnswersPerTable) {
  ASSERT_EQ(ipt({"-t", "mangle", "-N", "listed-out"}), 0);
  ASSERT_EQ(ipt({"-t", "mangle", "-N", "listed-out2"}), 0);
  ASSERT_EQ(ipt({"-t", "mangle", "-A", "OUTPUT", "-j", "listed-out"}), 0);
  divert::ChainListing listing("iptables");
  const divert::ServiceChain out{"mangle", "OUTPUT", "listed-out"};
  EXPECT_TRUE(listing.exists(out));
  EXPECT_FALSE(listing.exists({"raw", "OUTPUT", "listed-out"}));
  EXPECT_FALSE(listing.exists({"mangle", "OUTPUT", "listed"}));
  EXPECT_FALSE(listing.exists({"mangle", "OUTPUT", "OUTPUT"})) << "built-in chains are not the caller's";
  EXPECT_FALSE(listing.exists({"no-such-table", "OUTPUT", "listed-out"}));

  ASSERT_EQ(ipt({"-t", "mangle", "-D", "OUTPUT", "-j", "listed-out"}), 0);
  ASSERT_EQ(ipt({"-t", "mangle", "-X", "listed-out"}), 0);
  listing.deleted(out);
  EXPECT_FALSE(listing.exists(out));
  EXPECT_TRUE(listing.exists({"mangle", "OUTPUT", "listed-out2"}));
  EXPECT_TRUE(divert::ChainListing("iptables").exists({"mangle", "OUTPUT", "listed-out2"}));
  EXPECT_EQ(ipt({"-t", "mangle", "-X", "listed-out2"}), 0);
}

TEST_F(ServiceControlTest, MissingServiceAndBadNames) {
  divert::ServiceControl control;
  EXPECT_TRUE(control.stop("WinDivert1.3"));
  EXPECT_TRUE(control.remove("WinDivert1.3"));
  for (const char* bad : {"", "a b", "x;reboot", "-j", "averyveryverylongservicename"}) {
    EXPECT_FALSE(control.stop(bad)) << bad;
    EXPECT_FALSE(control.remove(bad)) << bad;
  }
}

}  // namespace
