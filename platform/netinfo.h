// Network facts read from the kernel: adapters, neighbours, permanent
// hardware addresses, interface classification and routing decisions.
// IPv4 addresses are std::uint32_t in network byte order unless named
// otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::netinfo {

using Mac = std::array<std::uint8_t, 6>;

struct Adapter {
  int index = 0;                        // interface index
  std::string name;                     // kernel name, e.g. "eth0"
  std::string description;              // driver and device names from sysfs (name when unknown)
  std::optional<Mac> mac;               // current hardware address; none when the link has none
  std::string ipv4;                     // first IPv4 address, dotted; "0.0.0.0" when none
  std::vector<std::string> gateways;    // default gateways through this interface, dotted, in order
  bool up = false;                      // IFF_UP and IFF_RUNNING
  bool loopback = false;
  bool wireless = false;                // has wireless/ or phy80211 in sysfs
  bool usb = false;                     // device sits on the usb bus
  bool vpn = false;                     // tun, tap, wireguard or ppp
};

struct Neighbour {
  std::string ipv4;  // dotted
  Mac mac{};
  int index = 0;     // interface index
};

// Every interface with a link, loopback included, in interface-index order.
std::vector<Adapter> adapters();
// The IPv4 neighbour table (entries with a hardware address only).
std::vector<Neighbour> neighbours();
// The permanent hardware address of an interface (ETHTOOL_GPERMADDR); none
// when the driver does not report one or it is all zero.
std::optional<Mac> permanentAddress(const std::string& ifname);
// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string formatMac(const Mac& mac);
// True when some interface is up and has a default route.
bool networkAlive();
// The local IPv4 address the kernel would use toward dst (network order);
// none when there is no route. Sends nothing.
std::optional<std::uint32_t> localAddressToward(std::uint32_t dst);
// The interface index the kernel would use toward dst; none without a route.
std::optional<int> interfaceToward(std::uint32_t dst);

}  // namespace platform::netinfo
