// Facts about the computer: the machine id, the operating system's version
// and name, the network adapters, the default gateways' hardware addresses
// and whether the computer is connected to the internet.
//
// Every operation reads the system afresh (nothing is cached) and never
// throws; failures give empty lists, empty text or a false success flag.
// All functions may be called from any thread.
//
// The network facts come through a SystemFacts object of function objects so
// that the rules can be exercised with a fake machine; the default-constructed
// SystemFacts reads the real system.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/netinfo.h"

namespace sysinfo {

struct SystemFacts {
  // Every interface, loopback included, in interface-index order.
  std::function<std::vector<platform::netinfo::Adapter>()> adapters;
  // The permanent hardware address of an interface; none when not reported.
  std::function<std::optional<platform::netinfo::Mac>(const std::string& ifname)> permanentAddress;
  // The IPv4 neighbour (ARP) table.
  std::function<std::vector<platform::netinfo::Neighbour>()> neighbours;
  // A new time-based (sequential) UUID, 16 bytes in RFC 4122 byte order.
  std::function<std::array<std::uint8_t, 16>()> sequentialUuid;
  // Some interface is up and has a default route.
  std::function<bool()> networkAlive;
  // A TCP connection to the URL's host and port can be made.
  std::function<bool(const std::string& url)> canConnect;

  // All members bound to the real system.
  SystemFacts();
};

// One adapter as the page sees it.
struct AdapterRecord {
  std::string desc;                   // the adapter's description
  std::string mac;                    // "%02X-%02X-%02X-%02X-%02X-%02X"; empty when none
  std::string ip;                     // first IPv4 address, dotted; "0.0.0.0" when none
  std::vector<std::string> gateways;  // default gateways, dotted, in order
};

struct SystemVersion {
  bool success = false;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;  // the kernel's patch level, upper 16 bits cleared
  int error = 0;            // errno when success is false
};

// The bytes the machine id is derived from; the first rule that yields a
// value wins:
//   1. the permanent address of the first non-loopback adapter, in index
//      order, that is neither wireless, USB nor VPN and reports one;
//   2. the same over every non-loopback adapter;
//   3. the same over every non-loopback adapter that has an IPv4 address;
//   4. the node part (last six bytes) of a sequential UUID, as raw bytes.
// Rules 1-3 give the address as twelve upper-case hexadecimal digits.
[[nodiscard]] std::string hardwareIdentifier(const SystemFacts& facts);

// SHA-256 of hardwareIdentifier(): 64 lower-case hexadecimal digits (the
// digest's eight big-endian 32-bit words, eight digits each).
[[nodiscard]] std::string machineId(const SystemFacts& facts);
[[nodiscard]] std::string machineId();

// The kernel release numbers (uname): major, minor, and the patch level as
// the build number.
[[nodiscard]] SystemVersion systemVersion();
// Parses a kernel release text such as "6.1.0-18-amd64"; a missing patch
// level reads as 0. Fails with EINVAL when major and minor are not there.
[[nodiscard]] SystemVersion parseKernelRelease(const std::string& release);

// PRETTY_NAME of the os-release file (shell-style quoting undone); empty when
// the file or the value is missing.
[[nodiscard]] std::string osPrettyName(const std::string& os_release_path = "/etc/os-release");
// The name, followed by " Build " and the build number when the version was
// read; the bare name otherwise.
[[nodiscard]] std::string systemName(const std::string& pretty_name, const SystemVersion& version);
[[nodiscard]] std::string systemName();

// The adapters in interface-index order. Loopback interfaces are left out:
// they are not network adapters to the page.
[[nodiscard]] std::vector<AdapterRecord> adapterList(const SystemFacts& facts);
[[nodiscard]] std::vector<AdapterRecord> adapterList();

// For every adapter in order and every gateway of it in order, the
// gateway's hardware address from the neighbour table, formatted
// "%02X-%02X-%02X-%02X-%02X-%02X". Duplicates are kept; gateways without a
// neighbour entry add nothing.
[[nodiscard]] std::vector<std::string> gatewayMacAddresses(const SystemFacts& facts);
[[nodiscard]] std::vector<std::string> gatewayMacAddresses();

// False when no interface is up with a default route; with a non-empty URL,
// also false when no TCP connection to the URL's host and port can be made
// within a few seconds; true otherwise. Blocks for the connect check.
[[nodiscard]] bool internetConnection(const SystemFacts& facts, const std::string& url = {});
[[nodiscard]] bool internetConnection(const std::string& url = {});

// The connect check behind SystemFacts::canConnect: resolves the URL's host,
// connects to its port (the scheme's default when none is given) and closes
// again; nothing is sent. Time-out: timeout_ms for the connection.
[[nodiscard]] bool canConnectTo(const std::string& url, long timeout_ms = 5000);

}  // namespace sysinfo
