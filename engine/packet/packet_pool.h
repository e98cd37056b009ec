// The pool of packets used by the capture layer (65536-byte receive
// buffers) and the node client (empty packets that grow to each frame).
#pragma once

#include "engine/packet/ip_packet.h"
#include "engine/packet/object_pool.h"

extern template class ZunObjectPool::ObjectPool<tunnel::ip_packet>;

namespace tunnel {

using PacketPool = ZunObjectPool::ObjectPool<ip_packet>;

}  // namespace tunnel
