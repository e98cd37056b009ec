/*
 * Checks the network queries against the host itself: the MAC text format on fixed byte patterns,
 * the adapter list and its loopback entry, and the route lookups toward a loopback address. It
 * also compares the permanent hardware address of every adapter with what ethtool prints. Every
 * query only reads host state.
 */
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>

#include "tests/support/netns.h"  // runCommand

namespace {

using namespace platform::netinfo;

TEST(NetinfoTest, FormatsMacsAsUpperCaseHexWithDashes) {
  const struct {
    Mac mac;
    const char* text;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "00-00-00-00-00-00"},
      {{0x02, 0x5a, 0x0b, 0xc0, 0xff, 0x01}, "02-5A-0B-C0-FF-01"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "FF-FF-FF-FF-FF-FF"},
  };
  // Each byte becomes two upper-case hex digits, so 0x5a gives "5A" and 0x0b keeps its leading
  // zero as "0B".
  for (const auto& c : cases) EXPECT_EQ(formatMac(c.mac), c.text);
}

// Read-only facts every Linux host has: the loopback interface and routes
// to loopback addresses.
TEST(NetinfoTest, ReportsLoopbackAndRoutesTowardIt) {
  const std::vector<Adapter> list = adapters();
  ASSERT_FALSE(list.empty());
  // The list must come ordered by interface index, not by name.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const Adapter& a, const Adapter& b) { return a.index < b.index; }));
  const auto lo = std::find_if(list.begin(), list.end(), [](const Adapter& a) { return a.loopback; });
  ASSERT_NE(lo, list.end());
  EXPECT_EQ(lo->index, static_cast<int>(if_nametoindex(lo->name.c_str())));
  EXPECT_EQ(lo->ipv4, "127.0.0.1");
  EXPECT_FALSE(lo->mac.has_value());
  EXPECT_TRUE(lo->gateways.empty());
  EXPECT_FALSE(lo->vpn || lo->wireless || lo->usb);
  EXPECT_EQ(lo->description, lo->name);

  // inet_addr yields network byte order, the form the two lookups below are compared in.
  const std::uint32_t target = inet_addr("127.0.0.9");
  // Any 127.x address routes over loopback, and the source address chosen toward it is expected to
  // be 127.0.0.1.
  EXPECT_EQ(localAddressToward(target), inet_addr("127.0.0.1"));
  EXPECT_EQ(interfaceToward(target), lo->index);

  EXPECT_FALSE(permanentAddress(lo->name).has_value());
  EXPECT_FALSE(permanentAddress("vx-no-such-if").has_value());
  EXPECT_FALSE(permanentAddress("").has_value());
}

// Compared with what ethtool reports for every interface of this host (a
// read-only query; a virtio or real NIC gives a non-zero address here).
TEST(NetinfoTest, PermanentAddressAgreesWithEthtool) {
  if (!test_support::runCommand({"ethtool", "--version"}).ok()) GTEST_SKIP() << "ethtool is not installed";
  for (const Adapter& a : adapters()) {
    SCOPED_TRACE(a.name);
    const test_support::CommandResult r = test_support::runCommand({"ethtool", "-P", a.name});
    std::string expected;
    if (const auto pos = r.output.find("Permanent address: "); r.ok() && pos != std::string::npos) {
      // 19 is the length of the searched label; the next 17 characters are six two-digit bytes
      // with five separators, as in aa:bb:cc:dd:ee:ff.
      expected = r.output.substr(pos + 19, 17);
      std::replace(expected.begin(), expected.end(), ':', '-');
      std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::toupper(c); });
      // An all-zero or short address counts as none, so permanentAddress must then return an empty
      // optional.
      if (expected == "00-00-00-00-00-00" || expected.size() != 17) expected.clear();
    }
    const std::optional<Mac> perm = permanentAddress(a.name);
    EXPECT_EQ(perm ? formatMac(*perm) : std::string(), expected);
  }
}

}  // namespace
