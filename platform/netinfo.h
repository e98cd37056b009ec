// Network facts read from the kernel: adapters, neighbours, permanent
// hardware addresses, interface classification and routing decisions.
// IPv4 addresses are std::uint32_t in network byte order unless named
// otherwise. Every function reads the namespace of the calling thread (sysfs
// facts follow the mount namespace) and may be called from any thread.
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
  std::string description;              // "<driver> <device>" from sysfs, e.g. "virtio_net virtio2";
                                        // the interface name when it has no device (veth, tun, lo)
  std::optional<Mac> mac;               // current hardware address; none when the link has none
                                        // or it is all zero (loopback)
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
// Gateways are the main table's default routes through each interface.
std::vector<Adapter> adapters();
// The IPv4 neighbour table (entries with a non-zero hardware address only;
// incomplete and failed entries are left out), in kernel order.
std::vector<Neighbour> neighbours();
// The permanent hardware address of an interface (ETHTOOL_GPERMADDR); none
// when the driver does not report one or it is all zero.
std::optional<Mac> permanentAddress(const std::string& ifname);
// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string formatMac(const Mac& mac);
// True when some interface other than loopback is up (IFF_UP and
// IFF_RUNNING) and carries a unicast IPv4 or IPv6 default route of the main
// table.
bool networkAlive();
// The local IPv4 address the kernel would use toward dst (network order);
// none when there is no route. Sends nothing.
std::optional<std::uint32_t> localAddressToward(std::uint32_t dst);
// The interface index the kernel would use toward dst; none without a route.
std::optional<int> interfaceToward(std::uint32_t dst);

}  // namespace platform::netinfo
