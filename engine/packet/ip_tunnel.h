// The tunnel contract: a place packets come from and go to.
//
// Two tunnels exist during an acceleration session: the capture tunnel
// (the local machine) and the node tunnel (the acceleration node). Each
// hands the packets it receives to its inbound or outbound handler; the
// filter framework sits behind those handlers and calls the target tunnel's
// send.
//
// Threads: deliverInbound/deliverOutbound run on the tunnel's receiving
// thread, one packet at a time, in arrival order. send may be called from
// any thread and must not block for long. Handlers are set before start and
// not changed while packets flow, so the handler fields are not locked.
#pragma once

#include <cstdint>

#include "engine/packet/ip_packet.h"

namespace tunnel {

class ip_tunnel {
 public:
  virtual ~ip_tunnel() = default;

  // Starts receiving. False when the tunnel could not start.
  [[nodiscard]] virtual bool start() = 0;
  // Stops receiving; a stopped tunnel's send fails.
  virtual void stop() = 0;
  // Takes the packet out of the system through this tunnel. The tunnel may
  // keep the packet. False when it was not accepted (the caller drops it).
  virtual bool send(const PacketPtr& packet) = 0;
  // IPv4 address (network byte order) that packets leaving through this
  // tunnel carry as source.
  [[nodiscard]] virtual std::uint32_t address() = 0;

  // Store the handler for received inbound/outbound packets (empty: drop).
  virtual void setInboundHandler(PacketHandler handler);
  virtual void setOutboundHandler(PacketHandler handler);
  // Pass a received packet to its handler, or drop it when there is none
  // (it returns to its pool once no one else holds it).
  virtual void deliverInbound(const PacketPtr& packet);
  virtual void deliverOutbound(const PacketPtr& packet);

 protected:
  PacketHandler inboundHandler_;
  PacketHandler outboundHandler_;
};

}  // namespace tunnel
