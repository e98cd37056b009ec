// The address filters of the classification chain: the IPv6 blocker, the
// local-network keeper and the destination-address list filter.
//
// Addresses are IPv4 values in network byte order, as they appear in the
// packet; ports likewise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/scalable_shared_mutex.h"
#include "engine/filters/filter.h"
#include "engine/filters/filter_packet.h"

namespace filter {

// Blocks (to = 3, decided) every packet that carries an IPv6 header,
// whatever its origin; leaves everything else untouched. Stateless.
class filter_block_ipv6 final : public ::filter::filter {
 public:
  void filterPacket(const FilterPacketPtr& packet) override;
  [[nodiscard]] std::int32_t kind() const override { return kKindBlockIpv6; }
};

// Keeps on the local side (to = 1, decided) captured traffic that must not
// leave through the tunnel: non-IP/non-TCP/UDP packets, traffic not from
// the local address or to it, DHCP, packets to themselves, inbound packets,
// private/loopback/link-local/multicast destinations and the exempt
// destinations. DNS (UDP port 53 either way) is left undecided for the DNS
// filters. Only packets with from = 1 are looked at.
//
// Threads: filterPacket may run concurrently; the setters may be called at
// any time (the session calls them before packets flow). The exempt set is
// read on every packet under a lock whose shared side scales with the
// number of receiving threads.
class filter_local_netword final : public ::filter::filter {
 public:
  void filterPacket(const FilterPacketPtr& packet) override;
  [[nodiscard]] std::int32_t kind() const override { return kKindLocalNetwork; }

  // Destinations that always stay local (the node's address, ...).
  void addExemptAddress(std::uint32_t address);
  // The address of the interface that reaches the node; 0 = not set.
  void setLocalAddress(std::uint32_t address) { localAddress_.store(address, std::memory_order_relaxed); }
  [[nodiscard]] std::uint32_t localAddress() const { return localAddress_.load(std::memory_order_relaxed); }

  // 10/8, 127/8, 192.168/16, 169.254/16, 172.16/12 and every address whose
  // first octet is 224 or more.
  [[nodiscard]] static bool isLocalNetworkAddress(std::uint32_t address);

 private:
  mutable base::ScalableSharedMutex lock_;  // not recursive
  std::unordered_set<std::uint32_t> exempt_;
  std::atomic<std::uint32_t> localAddress_{0};
};

// Decides outbound TCP/UDP packets (from = 1, destination != source, not
// UDP to port 53) by destination address lists. Single addresses and every
// destination already looked up sit in a hash map read on the receiving
// thread; a destination the map does not know is deferred and matched
// against the masked entries once on a worker, which caches the result
// (kind 0 when nothing matched: the default target then applies).
//
// Threads: addEntry and filterPacket may run concurrently. The map is read
// on every packet under a lock whose shared side scales with the number of
// receiving threads; only new entries take it exclusively.
class filter_ip_data final : public ::filter::filter {
 public:
  struct MaskData {
    std::uint32_t address = 0;  // already masked
    std::uint32_t mask = 0;
    std::int32_t kind = kListNone;
  };

  explicit filter_ip_data(Target defaultTarget = {}) : defaultTarget_(defaultTarget) {}

  void filterPacket(const FilterPacketPtr& packet) override;
  [[nodiscard]] std::int32_t kind() const override { return kKindIpData; }

  // Adds one entry: "a.b.c.d", "a.b.c.d/n" (n read as a leading decimal
  // number; 0, a missing number, or anything outside 1..31 gives the full
  // mask) or "a.b.c.d:m.m.m.m". Text that is not of these IPv4 forms is
  // ignored. A full-mask entry replaces the kind of an earlier entry for
  // the same address; other masks are matched in the order added.
  void addEntry(std::string_view text, std::int32_t kind);

  // The kind cached for a destination, or none when it was never decided.
  [[nodiscard]] bool decidedKind(std::uint32_t address, std::int32_t& kind) const;

 private:
  [[nodiscard]] bool fastPath(filter_packet& packet, std::uint32_t destination) const;

  const Target defaultTarget_;
  mutable base::ScalableSharedMutex lock_;  // not recursive
  std::vector<std::shared_ptr<MaskData>> masked_;
  std::unordered_map<std::uint32_t, std::int32_t> decided_;
};

// Parses dotted-quad IPv4 text into a network-order value; false for any
// other text.
[[nodiscard]] bool parseIpv4(std::string_view text, std::uint32_t& address);

}  // namespace filter
