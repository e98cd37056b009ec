/*
 * Stores the handlers a tunnel passes received packets to, and delivers each packet to the
 * matching one, dropping it when that handler is empty.
 */
#include "engine/packet/ip_tunnel.h"

#include <utility>

namespace tunnel {

void ip_tunnel::setInboundHandler(PacketHandler handler) { inboundHandler_ = std::move(handler); }

void ip_tunnel::setOutboundHandler(PacketHandler handler) { outboundHandler_ = std::move(handler); }

void ip_tunnel::deliverInbound(const PacketPtr& packet) {
  if (inboundHandler_) inboundHandler_(packet);
}

void ip_tunnel::deliverOutbound(const PacketPtr& packet) {
  if (outboundHandler_) outboundHandler_(packet);
}

}  // namespace tunnel
