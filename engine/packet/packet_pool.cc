/*
 * Instantiates the packet pool template once here, matching the header's extern declaration.
 */
#include "engine/packet/packet_pool.h"

template class ZunObjectPool::ObjectPool<tunnel::ip_packet>;
