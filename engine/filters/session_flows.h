// Flows that existed before the session started keep their direct path.
//
// A connection opened before the diversion began cannot follow the rules:
// its packets would suddenly be translated and tunnelled, the server would
// not know the new source, and the program would see a reset while the
// server kept a half-open connection. This filter holds those flows and
// decides every packet of them "local" (both directions) before any rule
// section runs; only flows that begin under the session follow the rules.
//
// The set is filled from the socket table (platform::socketFlows): TCP
// sockets in any state but LISTEN with a remote address, and connected UDP
// sockets. A flow leaves the set when it ends: a TCP reset, a new SYN for
// the same addresses and ports (a new connection, which the rules decide),
// or both FINs and a few packets after them (the last acknowledgements).
// UDP flows have no end the filter can see and stay for the session. The set
// never grows beyond its bound; once it is empty the filter costs one atomic
// load per packet.
//
// The race between reading the table and the diversion starting: the
// session reads the table, then calls beginWatch() and starts the capture,
// then reads the table again and calls settle(). While watching, the filter
// records every flow it sees begin (a TCP SYN, or the first UDP packet of a
// flow not in the set): those started under the diversion. A TCP packet
// without SYN of a flow not in the set and not seen beginning belongs to a
// connection opened before the capture (between the two readings) and joins
// the set at once. settle() adds the second reading's flows that were not
// seen beginning and ends the watch. So no connection opened before the
// capture is taken for a new one, and no new connection is kept direct. (A
// connected UDP socket that sends its first datagram between the capture
// start and the second reading cannot be told from a new flow and follows
// the rules.)
//
// Threads: filterPacket runs concurrently on the receiving threads and the
// workers; the other calls come from the session thread. All are safe
// together (a reader/writer lock guards the set).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/filters/filter.h"
#include "platform/socket_owners.h"

namespace filter {

// Section id and priority of the built-in pre-session flow filter: below
// every rule section, so it decides first.
inline constexpr std::int32_t kSectionSessionFlows = 7;
inline constexpr std::int32_t kPrioritySessionFlows = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kKindSessionFlows = 6;

class filter_session_flows final : public filter {
 public:
  // One flow seen from this machine: local end, remote end, protocol.
  // Addresses and ports in network byte order.
  struct FlowKey {
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 0;
    std::uint8_t protocol = 0;  // 6 TCP, 17 UDP

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };

  static constexpr std::size_t kDefaultMaxFlows = 65536;
  // Packets of a TCP flow still decided local after both FINs were seen.
  static constexpr int kPacketsAfterClose = 4;

  explicit filter_session_flows(std::size_t maxFlows = kDefaultMaxFlows);

  // Adds the flows of a socket table reading that qualify (see above);
  // returns how many were added. Flows beyond the bound are left out.
  std::size_t addSnapshot(const std::vector<platform::SocketFlowRow>& rows);
  // Starts recording the flows that begin from now on.
  void beginWatch();
  // Adds the qualifying flows of a second reading that were not seen
  // beginning, and ends the watch. Returns how many were added.
  std::size_t settle(const std::vector<platform::SocketFlowRow>& rows);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool contains(const FlowKey& key) const;

  void filterPacket(const FilterPacketPtr& packet) override;
  [[nodiscard]] std::int32_t kind() const override { return kKindSessionFlows; }

  // The flow of a socket table row, when it qualifies.
  [[nodiscard]] static bool flowOf(const platform::SocketFlowRow& row, FlowKey& key);

 private:
  struct KeyHash {
    std::size_t operator()(const FlowKey& k) const noexcept;
  };
  struct Flow {
    std::uint8_t fins = 0;  // bit 0 outbound FIN seen, bit 1 inbound FIN seen
    int packetsLeft = kPacketsAfterClose;
  };

  // Adds under the exclusive lock, unless the set is full.
  bool addLocked(const FlowKey& key);
  void publishActiveLocked();

  const std::size_t maxFlows_;
  mutable std::shared_mutex lock_;
  std::unordered_map<FlowKey, Flow, KeyHash> flows_;
  std::unordered_set<FlowKey, KeyHash> begun_;  // flows seen beginning while watching
  bool watching_ = false;
  // False when the set is empty and nothing is watched: packets pass untouched.
  std::atomic<bool> active_{false};
};

}  // namespace filter
