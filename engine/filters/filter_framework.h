// The per-session packet switch.
//
// Tunnels hand every packet they receive to processPacket with the id of the
// tunnel it came from and the id of its default destination. The framework
// runs the packet through the filter chain (ascending priority; equal
// priorities in the order added), then delivers it: destination 3 is
// dropped, others get the destination tunnel's source translation (unless
// the destination is the local tunnel), fresh checksums, and are sent
// through that tunnel. Filters that need slow work defer the packet to the
// framework's worker pool, which re-runs the chain from the deferring filter
// and delivers the packet itself.
//
// Flows kept local. A captured outbound IPv4 TCP or UDP packet that the
// chain decided (state kStateDecided; a deferred packet once its worker
// decided it, never a packet that ran through undecided) to send back to
// the local tunnel, that the DNS forwarder did not rewrite and that has
// port 53 on neither side, leaves with ip_packet::bypassFlow set: the
// capture tunnel then asks the diversion device to let the rest of its
// connection skip the capture (both directions), so later packets of the
// flow never reach the chain. That is sound because the filters that send
// such packets local decide by what stays the same for the whole
// connection: the local-network filter by fixed address ranges and the
// exempt addresses, the address lists by the destination, the process
// filter by the socket's owner, and a section's default (fall-through)
// target by nothing at all. The DNS filter's address path decides by
// addresses learned from answers: a flow it kept local stays local even
// when a later answer would send that address through the tunnel (moving
// an open connection to the tunnel's source address would break it
// anyway). DNS itself (port 53) is never bypassed: every query must be
// seen, to learn its answer and to forward it. Inbound packets never ask:
// their own decision ("inbound stays local") says nothing about the
// connection's outbound packets. Captured packets sent anywhere else (or
// dropped) are marked ip_packet::handedOff, so the device drops the
// diverted original at once. Statistics count tunnel traffic only (the
// node client counts what it sends and receives); packets that skip the
// capture were never counted.
//
// Ownership: the framework owns its worker pool, the registered filters and
// tunnels (shared with whoever else holds them) and one SnatTable per
// tunnel. Deferred tasks hold their filter_packet, not the framework: the
// destructor stops the worker pool and waits for its threads, so it must not
// run on one of them.
//
// Threads: addTunnel, addFilter and setDnsForwarder are meant for session
// set-up, before packets flow, but are safe at any time. processPacket runs
// on each tunnel's receiving thread; resume and deliver of deferred packets
// run on the workers. Changes (addTunnel under the tunnel lock, addFilter
// and setDnsForwarder under the exclusive side of the filter lock) publish
// an immutable view of the tunnels, of the chain and of the forwarder; the
// packet path reads the current view with one atomic load and takes no
// lock, so the receiving threads share no written cache line on the way
// through the framework. Filters and tunnels are never removed, and every
// view ever published stays valid until the framework is destroyed: a
// packet that started on an older view finishes on it (a filter added
// meanwhile may miss that one packet).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/filters/filter.h"
#include "engine/filters/filter_packet.h"
#include "engine/packet/ip_tunnel.h"
#include "engine/packet/nat_map.h"
#include "engine/packet/thread_pool.h"

namespace filter {

// Section ids of the filters the session and the rule sections add.
inline constexpr std::int32_t kSectionBlockIpv6 = 1;
inline constexpr std::int32_t kSectionLocalNetwork = 2;
inline constexpr std::int32_t kSectionServiceDns = 3;
inline constexpr std::int32_t kSectionDns = 4;
inline constexpr std::int32_t kSectionIpData = 5;
inline constexpr std::int32_t kSectionProcess = 6;

class filter_framework {
 public:
  // One registered filter.
  struct filter_data {
    std::int32_t sectionId = 0;
    std::int32_t priority = 0;
    FilterPtr filter;
  };

  // One registered tunnel with the source translation of the packets that
  // leave through it (and of their replies).
  struct tunnel_data {
    std::int32_t id = 0;
    std::string name;
    NetNAT::SnatTable nat;
    std::shared_ptr<tunnel::ip_tunnel> tunnel;
  };

  // Starts the worker pool (4 threads).
  filter_framework();
  // Uses the given worker pool instead (tests and benchmarks).
  explicit filter_framework(std::shared_ptr<ZunThreadPool> workers);
  // Stops the worker pool and waits for its threads; packets still queued
  // for a worker are dropped.
  virtual ~filter_framework();

  filter_framework(const filter_framework&) = delete;
  filter_framework& operator=(const filter_framework&) = delete;

  // Entry for every packet a tunnel receives: `from` is the receiving
  // tunnel's id, `to` the default destination. Parses the packet's headers
  // in place, restores the destination of replies that come back from a
  // remote tunnel towards the local side, runs the chain and delivers the
  // packet (now, or later from a worker). A packet without an IPv4 or IPv6
  // header skips the filters.
  virtual void processPacket(std::int32_t from, std::int32_t to, const tunnel::PacketPtr& packet);

  // Registers a filter under a section id. False when the filter is empty or
  // the section id is taken (the filter is then discarded). A filter of kind
  // kKindDns that implements dns_forwarder_user gets the forwarder.
  bool addFilter(std::int32_t sectionId, std::int32_t priority, FilterPtr filter);
  // The filter registered under the section id, or empty.
  [[nodiscard]] FilterPtr getFilter(std::int32_t sectionId) const;

  // Registers a tunnel and returns its id: "local" gets 1 and "default" 2
  // (names compared case-insensitively), any other name the next id above
  // the largest in use, from 4 on. Returns 0 when the name is already
  // registered, when the tunnel is empty, or when "local"/"default" is asked
  // for a second time under another spelling (the id is taken).
  [[nodiscard]] std::int32_t addTunnel(const std::string& name, std::shared_ptr<tunnel::ip_tunnel> tunnel);
  // The tunnel registered under the id, or empty.
  [[nodiscard]] std::shared_ptr<tunnel_data> findTunnel(std::int32_t id) const;

  // Stores the session's DNS forwarder (may be empty) and hands it to the
  // DNS filters already added. Meant for set-up; packets that are already
  // on their way may still see the previous forwarder, which the framework
  // keeps alive until it is destroyed.
  void setDnsForwarder(DnsForwarderPtr forwarder);

  // The worker pool; the session stops it on tear-down.
  [[nodiscard]] const std::shared_ptr<ZunThreadPool>& workers() const { return workers_; }

 protected:
  // Runs the chain from the start. True when the packet is to be delivered
  // now; false when a filter deferred it (a worker delivers it).
  virtual bool runFilters(const FilterPacketPtr& packet);
  // On a worker: re-runs the chain from the filter registered under the
  // section id (included), with resumed = 1, until a filter decides.
  virtual void resume(const FilterPacketPtr& packet, std::int32_t sectionId);
  // Drops, or translates, re-checksums and sends the packet through the
  // tunnel of its destination.
  virtual void deliver(const FilterPacketPtr& packet);

 private:
  // Hands the packet to a worker that resumes and delivers it; a refused
  // task drops the packet.
  void schedule(const FilterPacketPtr& packet, std::int32_t sectionId);
  static void handForwarder(const FilterPtr& filter, const DnsForwarderPtr& forwarder);

  // The registered tunnels by id (index = id; null where none), as of the
  // last addTunnel. The tunnel_data stay owned by the maps below.
  struct TunnelView {
    std::vector<tunnel_data*> byId;
  };
  // One chain entry as the packet path needs it; the filter stays owned by
  // chain_.
  struct ChainLink {
    std::int32_t sectionId;
    ::filter::filter* filter;
  };
  struct ChainView {
    std::vector<ChainLink> links;  // chain order
  };

  // The tunnel registered under the id in the current view, or null. Valid
  // while the framework lives.
  [[nodiscard]] tunnel_data* tunnelById(std::int32_t id) const noexcept;
  // Both with the lock of what they publish held.
  void publishTunnels();
  void publishChain();

  // Guards the tunnel maps and tunnelViews_.
  mutable std::recursive_mutex tunnelLock_;
  std::map<std::string, std::shared_ptr<tunnel_data>> tunnelsByName_;
  std::map<std::int32_t, std::shared_ptr<tunnel_data>> tunnelsById_;
  std::vector<std::unique_ptr<const TunnelView>> tunnelViews_;  // every view published; the last is current
  std::atomic<const TunnelView*> tunnelView_{nullptr};

  // Guards the chain, the section map, forwarder_ and the retained views
  // and forwarders.
  mutable std::shared_mutex filterLock_;
  std::list<std::shared_ptr<filter_data>> chain_;
  std::map<std::int32_t, std::shared_ptr<filter_data>> filtersBySection_;
  std::vector<std::unique_ptr<const ChainView>> chainViews_;
  std::atomic<const ChainView*> chainView_{nullptr};

  DnsForwarderPtr forwarder_;
  std::vector<DnsForwarderPtr> pastForwarders_;  // replaced ones, for packets still using them
  std::atomic<dns_forwarder*> forwarderView_{nullptr};

  std::shared_ptr<ZunThreadPool> workers_;
};

}  // namespace filter
