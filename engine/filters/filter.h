// The filter interface of the classification chain, and the DNS forwarder
// interface the framework calls on the way in and out.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/filters/filter_packet.h"

namespace filter {

// One link of the chain. A filter inspects a packet and may change its
// destination (to) and its state: kStateDecided ends the chain,
// kStateDeferred hands the packet to a worker, which re-runs this filter
// with resumed = 1 and then the rest of the chain.
//
// Threads: filterPacket is called concurrently from the receiving threads
// and the framework's workers, for different packets; implementations must
// be safe for that. The first pass (resumed = 0) runs on a receiving thread
// and must not block: a filter that needs a system query or a slow lookup
// defers instead.
//
// Inside a class derived from filter, the bare name `filter` means this
// class, not the namespace: qualify namespace members as ::filter::name.
class filter {
 public:
  virtual ~filter() = default;
  // Inspects the packet; may change to and state.
  virtual void filterPacket(const FilterPacketPtr& packet) = 0;
  // One of the kKind* values.
  [[nodiscard]] virtual std::int32_t kind() const = 0;
};

using FilterPtr = std::shared_ptr<filter>;

// The session's DNS forwarder as the framework sees it. onInbound runs on a
// receiving thread for every inbound IP packet before the filters;
// onOutbound runs for every outbound packet that is about to be delivered
// (it may rewrite the packet's destination). Both may run concurrently.
class dns_forwarder {
 public:
  virtual ~dns_forwarder() = default;
  virtual void onInbound(const FilterPacketPtr& packet) = 0;
  virtual void onOutbound(const FilterPacketPtr& packet) = 0;
};

using DnsForwarderPtr = std::shared_ptr<dns_forwarder>;

// Implemented by the DNS filters besides filter: the framework hands every
// filter of kind kKindDns that implements it the session's forwarder (which
// may be empty) when the filter is added, and again when the forwarder is
// set later. Called during session set-up, before packets flow.
class dns_forwarder_user {
 public:
  virtual ~dns_forwarder_user() = default;
  virtual void setForwarder(DnsForwarderPtr forwarder) = 0;
};

}  // namespace filter
