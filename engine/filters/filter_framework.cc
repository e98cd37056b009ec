#include "engine/filters/filter_framework.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/text.h"

namespace filter {

filter_framework::filter_framework() : filter_framework(ZunThreadPool::create()) {}

filter_framework::filter_framework(std::shared_ptr<ZunThreadPool> workers) : workers_(std::move(workers)) {}

filter_framework::~filter_framework() {
  // Queued tasks point at this object: no worker may run one after we are
  // gone.
  if (workers_) workers_->stop(true);
}

std::int32_t filter_framework::addTunnel(const std::string& name, std::shared_ptr<tunnel::ip_tunnel> tunnel) {
  if (!tunnel) return 0;
  std::lock_guard lock(tunnelLock_);
  if (tunnelsByName_.count(name) != 0) return 0;

  std::int32_t id = 0;
  if (base::equalsIgnoreAsciiCase(name, "default")) {
    id = kTargetDefault;
  } else if (base::equalsIgnoreAsciiCase(name, "local")) {
    id = kTargetLocal;
  } else {
    std::int32_t largest = tunnelsById_.empty() ? 0 : tunnelsById_.rbegin()->first;
    id = std::max(largest, kTargetBlock) + 1;
  }
  // "Local" and "local" are different names but would share id 1; the
  // second one must not replace the first in the id map.
  if (tunnelsById_.count(id) != 0) return 0;

  auto data = std::make_shared<tunnel_data>();
  data->id = id;
  data->name = name;
  data->tunnel = std::move(tunnel);
  tunnelsByName_.emplace(name, data);
  tunnelsById_.emplace(id, std::move(data));
  publishTunnels();
  return id;
}

void filter_framework::publishTunnels() {
  auto view = std::make_unique<TunnelView>();
  view->byId.assign(static_cast<std::size_t>(tunnelsById_.rbegin()->first) + 1, nullptr);
  for (const auto& [id, data] : tunnelsById_) view->byId[static_cast<std::size_t>(id)] = data.get();
  // Kept before it is published, so a failed push_back cannot leave readers
  // on a freed view. Release pairs with the acquire load in tunnelById: a
  // reader that sees the view sees it filled.
  const TunnelView* published = view.get();
  tunnelViews_.push_back(std::move(view));
  tunnelView_.store(published, std::memory_order_release);
}

filter_framework::tunnel_data* filter_framework::tunnelById(std::int32_t id) const noexcept {
  const TunnelView* view = tunnelView_.load(std::memory_order_acquire);
  if (view == nullptr || id < 0 || static_cast<std::size_t>(id) >= view->byId.size()) return nullptr;
  return view->byId[static_cast<std::size_t>(id)];
}

std::shared_ptr<filter_framework::tunnel_data> filter_framework::findTunnel(std::int32_t id) const {
  std::lock_guard lock(tunnelLock_);
  auto it = tunnelsById_.find(id);
  return it == tunnelsById_.end() ? nullptr : it->second;
}

bool filter_framework::addFilter(std::int32_t sectionId, std::int32_t priority, FilterPtr filter) {
  if (!filter) return false;
  std::unique_lock lock(filterLock_);
  if (filtersBySection_.count(sectionId) != 0) return false;

  auto position = std::find_if(chain_.begin(), chain_.end(),
                               [priority](const auto& entry) { return entry->priority > priority; });
  if (filter->kind() == kKindDns) handForwarder(filter, forwarder_);

  auto data = std::make_shared<filter_data>();
  data->sectionId = sectionId;
  data->priority = priority;
  data->filter = std::move(filter);
  chain_.insert(position, data);
  filtersBySection_.emplace(sectionId, std::move(data));
  publishChain();
  return true;
}

void filter_framework::publishChain() {
  auto view = std::make_unique<ChainView>();
  view->links.reserve(chain_.size());
  for (const auto& entry : chain_) view->links.push_back({entry->sectionId, entry->filter.get()});
  const ChainView* published = view.get();
  chainViews_.push_back(std::move(view));
  chainView_.store(published, std::memory_order_release);
}

FilterPtr filter_framework::getFilter(std::int32_t sectionId) const {
  std::shared_lock lock(filterLock_);
  auto it = filtersBySection_.find(sectionId);
  return it == filtersBySection_.end() ? nullptr : it->second->filter;
}

void filter_framework::setDnsForwarder(DnsForwarderPtr forwarder) {
  std::unique_lock lock(filterLock_);
  if (forwarder_) pastForwarders_.push_back(std::move(forwarder_));
  forwarder_ = std::move(forwarder);
  forwarderView_.store(forwarder_.get(), std::memory_order_release);
  for (const auto& entry : chain_) {
    if (entry->filter->kind() == kKindDns) handForwarder(entry->filter, forwarder_);
  }
}

void filter_framework::handForwarder(const FilterPtr& filter, const DnsForwarderPtr& forwarder) {
  if (auto* user = dynamic_cast<dns_forwarder_user*>(filter.get())) user->setForwarder(forwarder);
}

void filter_framework::processPacket(std::int32_t from, std::int32_t to, const tunnel::PacketPtr& packet) {
  if (!packet) return;
  auto fp = std::make_shared<filter_packet>();
  fp->packet = packet;
  fp->from = from;
  fp->to = to;
  // A malformed packet keeps the headers that were valid before the faulty
  // one; filters and translation work with what is there.
  (void)packet->parseHeaders();

  if (from != kTargetLocal && from != kTargetBlock && to == kTargetLocal) {
    if (tunnel_data* source = tunnelById(from)) source->nat.translateReply(*packet, source->tunnel->address());
  }

  if (packet->ipHeader != nullptr || packet->ipv6Header != nullptr) {
    dns_forwarder* forwarder = forwarderView_.load(std::memory_order_acquire);
    if (forwarder != nullptr && fp->inbound()) forwarder->onInbound(fp);
    if (runFilters(fp)) deliver(fp);
  } else {
    deliver(fp);
  }
}

bool filter_framework::runFilters(const FilterPacketPtr& packet) {
  const ChainView* chain = chainView_.load(std::memory_order_acquire);
  if (chain == nullptr) return true;
  for (const ChainLink& link : chain->links) {
    link.filter->filterPacket(packet);
    if (packet->state == kStateDecided) return true;
    if (packet->state == kStateDeferred) {
      schedule(packet, link.sectionId);
      return false;
    }
  }
  return true;
}

void filter_framework::schedule(const FilterPacketPtr& packet, std::int32_t sectionId) {
  try {
    (void)workers_->commit([this, packet, sectionId] {
      resume(packet, sectionId);
      deliver(packet);
    });
  } catch (const std::exception&) {
    // The pool is stopping or its queue is full: the packet is dropped,
    // like any packet the network loses.
  }
}

void filter_framework::resume(const FilterPacketPtr& packet, std::int32_t sectionId) {
  packet->resumed = 1;
  const ChainView* chain = chainView_.load(std::memory_order_acquire);
  if (chain == nullptr) return;
  auto it = std::find_if(chain->links.begin(), chain->links.end(),
                         [sectionId](const ChainLink& link) { return link.sectionId == sectionId; });
  for (; it != chain->links.end(); ++it) {
    it->filter->filterPacket(packet);
    if (packet->state == kStateDecided) break;
  }
}

namespace {

constexpr std::uint16_t kDnsPort = 53;

// Destination address and port of an IPv4 TCP/UDP packet (0 when none).
std::pair<std::uint32_t, std::uint16_t> destinationOf(const tunnel::ip_packet& ip) {
  if (ip.ipHeader == nullptr || ip.ipv6Header != nullptr) return {0, 0};
  const std::uint16_t port = ip.tcpHeader != nullptr ? ip.tcpHeader->dst() : ip.udpHeader != nullptr ? ip.udpHeader->dst() : 0;
  const std::uint32_t address = ip.ipHeader->dstAddr;
  return {address, port};
}

// Whether the rest of this packet's connection may skip the capture: see
// the header.
bool keepsFlowLocal(const filter_packet& packet) {
  const tunnel::ip_packet& ip = *packet.packet;
  if (packet.from != kTargetLocal || packet.to != kTargetLocal || packet.inbound()) return false;
  if (packet.state != kStateDecided) return false;
  if (ip.ipHeader == nullptr || ip.ipv6Header != nullptr) return false;
  if (ip.tcpHeader != nullptr) return ip.tcpHeader->src() != kDnsPort && ip.tcpHeader->dst() != kDnsPort;
  if (ip.udpHeader != nullptr) return ip.udpHeader->src() != kDnsPort && ip.udpHeader->dst() != kDnsPort;
  return false;
}

}  // namespace

void filter_framework::deliver(const FilterPacketPtr& packet) {
  if (!packet->packet) return;
  tunnel::ip_packet& original = *packet->packet;
  if (packet->from == kTargetLocal && packet->to != kTargetLocal) {
    // Captured and not going back: the diverted original can go at once.
    original.handedOff.store(true, std::memory_order_relaxed);
  }
  if (packet->to == kTargetBlock) return;
  dns_forwarder* forwarder = forwarderView_.load(std::memory_order_acquire);
  bool rewritten = false;
  if (forwarder != nullptr && !packet->inbound()) {
    const auto before = destinationOf(original);
    forwarder->onOutbound(packet);
    rewritten = destinationOf(original) != before;
  }

  tunnel_data* target = tunnelById(packet->to);
  if (target == nullptr) return;
  tunnel::ip_packet& bytes = *packet->packet;
  // A filter that rebuilt the packet (a resize drops the parsed headers)
  // leaves it unparsed.
  if (bytes.ipHeader == nullptr && bytes.ipv6Header == nullptr) (void)bytes.parseHeaders();
  if (packet->to != kTargetLocal && bytes.ipHeader != nullptr && bytes.ipv6Header == nullptr) {
    // An IPv4 packet that cannot be given the tunnel's address (the tunnel
    // has none yet, or no port is free) would leave with our private source
    // and its replies could never come back: drop it.
    if (!target->nat.translateOutbound(bytes, target->tunnel->address())) return;
  }
  (void)bytes.recalcChecksums();
  bytes.bypassFlow = packet->to == kTargetLocal && !rewritten && keepsFlowLocal(*packet);
  (void)target->tunnel->send(packet->packet);
}

}  // namespace filter
