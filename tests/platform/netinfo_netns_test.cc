#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "platform/netinfo.h"
#include "tests/support/netns.h"

namespace {

using namespace platform::netinfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The topology: a client namespace with a veth toward a gateway namespace,
// a default route through the gateway, a permanent neighbour entry for it,
// a second address in another subnet, a second veth without an address and
// a tun.
constexpr const char* kClientIf = "vxc0";
constexpr const char* kClientMac = "02:5a:00:00:00:01";
constexpr const char* kClientIp = "10.213.7.2";
constexpr const char* kSecondIp = "10.213.8.5";
constexpr const char* kGatewayIp = "10.213.7.1";
constexpr const char* kGatewayNeighbourMac = "02:5a:00:00:00:99";
constexpr const char* kBareIf = "vxb0";
constexpr const char* kTunIf = "vxt0";
constexpr const char* kInsideEnv = "VX_NETINFO_INSIDE_NAMESPACE";

const Adapter* findAdapter(const std::vector<Adapter>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Adapter& a) { return a.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// What `ethtool -P` reports, in our text form; empty when none or zero.
std::string ethtoolPermanentAddress(const std::string& ifname) {
  const test_support::CommandResult r = test_support::runCommand({"ethtool", "-P", ifname});
  std::smatch m;
  static const std::regex kLine("Permanent address: ([0-9a-fA-F:]{17})");
  if (!r.ok() || !std::regex_search(r.output, m, kLine)) return {};
  std::string text = m[1];
  if (text == "00:00:00:00:00:00") return {};
  std::replace(text.begin(), text.end(), ':', '-');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Runs only when re-executed inside the client namespace by the test below
// (through `ip netns exec`, so that /sys and getifaddrs see the namespace).
TEST(NetinfoInsideNamespace, ReportsTheTopology) {
  if (std::getenv(kInsideEnv) == nullptr) GTEST_SKIP() << "runs only inside the namespace of NetinfoNetns";

  const std::vector<Adapter> list = adapters();
  std::vector<std::string> names;
  for (const Adapter& a : list) names.push_back(a.name);
  EXPECT_THAT(names, ElementsAre("lo", kClientIf, kBareIf, kTunIf));

  const Adapter* veth = findAdapter(list, kClientIf);
  ASSERT_NE(veth, nullptr);
  EXPECT_EQ(veth->index, static_cast<int>(if_nametoindex(kClientIf)));
  ASSERT_TRUE(veth->mac.has_value());
  EXPECT_EQ(formatMac(*veth->mac), "02-5A-00-00-00-01");
  EXPECT_EQ(veth->ipv4, kClientIp);
  EXPECT_THAT(veth->gateways, ElementsAre(kGatewayIp));
  EXPECT_TRUE(veth->up);
  EXPECT_FALSE(veth->loopback || veth->wireless || veth->usb || veth->vpn);
  EXPECT_EQ(veth->description, kClientIf);  // a veth has no device in sysfs

  const Adapter* bare = findAdapter(list, kBareIf);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->ipv4, "0.0.0.0");
  EXPECT_TRUE(bare->gateways.empty());
  EXPECT_FALSE(bare->vpn);

  const Adapter* tun = findAdapter(list, kTunIf);
  ASSERT_NE(tun, nullptr);
  EXPECT_TRUE(tun->vpn);
  EXPECT_FALSE(tun->mac.has_value());

  // The gateway's hardware address through the neighbour table.
  std::string gatewayMac;
  for (const Neighbour& n : neighbours()) {
    EXPECT_NE(formatMac(n.mac), "00-00-00-00-00-00") << n.ipv4;
    if (n.ipv4 == veth->gateways.at(0) && n.index == veth->index) gatewayMac = formatMac(n.mac);
  }
  EXPECT_EQ(gatewayMac, "02-5A-00-00-00-99");

  EXPECT_TRUE(networkAlive());
  EXPECT_EQ(localAddressToward(inet_addr("192.0.2.77")), inet_addr(kClientIp));  // via the default route
  EXPECT_EQ(interfaceToward(inet_addr("192.0.2.77")), veth->index);
  EXPECT_EQ(localAddressToward(inet_addr("10.213.8.40")), inet_addr(kSecondIp));

  for (const char* ifname : {kClientIf, kBareIf, kTunIf, "lo"}) {
    SCOPED_TRACE(ifname);
    const std::optional<Mac> perm = permanentAddress(ifname);
    EXPECT_EQ(perm ? formatMac(*perm) : std::string(), ethtoolPermanentAddress(ifname));
  }
}

TEST(NetinfoNetns, AdaptersNeighboursAndRoutesInsideANamespace) {
  VX_SKIP_UNLESS_NETNS();
  test_support::Netns client("netinfo-client");
  test_support::Netns gateway("netinfo-gw");
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  ASSERT_TRUE(test_support::addVeth({&client, kClientIf, std::string(kClientIp) + "/24", kClientMac},
                                    {&gateway, "vxg0", std::string(kGatewayIp) + "/24", "02:5a:00:00:00:fe"}));
  ASSERT_TRUE(client.addAddress(kClientIf, std::string(kSecondIp) + "/24"));
  ASSERT_TRUE(client.addRoute({"default", "via", kGatewayIp}));
  ASSERT_TRUE(client.addNeighbour(kClientIf, kGatewayIp, kGatewayNeighbourMac));
  ASSERT_TRUE(test_support::addVeth({&client, kBareIf, "", ""}, {&gateway, "vxh0", "", ""}));
  ASSERT_TRUE(client.ip({"tuntap", "add", "dev", kTunIf, "mode", "tun"}));

  const std::string self = test_support::currentExecutable();
  ASSERT_FALSE(self.empty());
  const test_support::CommandResult inside =
      client.exec({"env", std::string(kInsideEnv) + "=1", self, "--gtest_filter=NetinfoInsideNamespace.*"},
                  std::chrono::seconds(60));
  EXPECT_EQ(inside.exitCode, 0) << inside.output;
  EXPECT_THAT(inside.output, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(inside.output, ::testing::Not(HasSubstr("SKIPPED")));

  // Routing questions go through netlink, so a thread that joined the
  // namespace sees it too: the gateway side has no default route.
  const auto gatewayFacts = gateway.runInside([] {
    return std::make_tuple(networkAlive(), localAddressToward(inet_addr("192.0.2.77")),
                           interfaceToward(inet_addr("192.0.2.77")), localAddressToward(inet_addr("10.213.7.2")),
                           interfaceToward(inet_addr("10.213.7.2")), static_cast<int>(if_nametoindex("vxg0")));
  });
  ASSERT_TRUE(gatewayFacts.has_value());
  const auto& [alive, srcFar, ifFar, srcNear, ifNear, vethIndex] = *gatewayFacts;
  EXPECT_FALSE(alive);
  EXPECT_FALSE(srcFar.has_value());
  EXPECT_FALSE(ifFar.has_value());
  EXPECT_EQ(srcNear, inet_addr(kGatewayIp));
  ASSERT_NE(vethIndex, 0);
  EXPECT_EQ(ifNear, vethIndex);

  const auto clientAlive = client.runInside([] { return networkAlive(); });
  EXPECT_EQ(clientAlive, std::optional<bool>(true));
  // With the link down the default route no longer counts.
  ASSERT_TRUE(client.ip({"link", "set", kClientIf, "down"}));
  EXPECT_EQ(client.runInside([] { return networkAlive(); }), std::optional<bool>(false));
}

}  // namespace
