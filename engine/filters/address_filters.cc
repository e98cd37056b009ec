/*
 * Three filters of the classification chain and an IPv4 text parser. filter_block_ipv6 blocks any
 * packet with an IPv6 header. filter_local_netword runs packets from kTargetLocal through a fixed
 * series of checks that keep traffic local, and reads the exempt set under a shared lock last.
 * filter_ip_data holds full-mask entries and every destination it has looked up in decided_. It
 * answers known destinations at once, defers unknown ones, and on the resumed pass scans masked_
 * in the order entries were added, then caches the result.
 */
#include "engine/filters/address_filters.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace filter {

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kDhcpServerPort = 67;
constexpr std::uint16_t kDhcpClientPort = 68;

// Applies kTargetLocal with 1 as the second field; every keep-local exit of filter_local_netword
// goes through here.
void keepLocal(filter_packet& packet) { packet.applyTarget({kTargetLocal, 1}); }

// Leading decimal number of the text the way strtol reads it (leading
// blanks, an optional sign); 0 when there is none. Saturates instead of
// overflowing: any value outside 1..31 means the full mask anyway.
long leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Stops growing at four digits so the long never overflows: "99999" yields 9999, which
    // prefixMask turns into the full mask.
    if (value < 1000) value = value * 10 + (text[i] - '0');
    ++i;
  }
  return negative ? -value : value;
}

std::uint32_t prefixMask(long bits) {
  // Example: 24 bits gives 0xFFFFFF00 in host order, converted to network order so it can be ANDed
  // with addresses as they are stored. Zero, negative values and 32 or more all give the full
  // mask.
  if (bits <= 0 || bits >= 32) return 0xFFFFFFFFu;
  return htonl(~((1u << (32 - bits)) - 1u));
}

}  // namespace

bool parseIpv4(std::string_view text, std::uint32_t& address) {
  // A dotted quad has at most 15 characters; the copy gives inet_pton the NUL-terminated string it
  // requires.
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

// ---- filter_block_ipv6 ----

void filter_block_ipv6::filterPacket(const FilterPacketPtr& packet) {
  if (packet->packet && packet->packet->ipv6Header != nullptr) packet->applyTarget({kTargetBlock, 1});
}

// ---- filter_local_netword ----

void filter_local_netword::addExemptAddress(std::uint32_t address) {
  std::unique_lock lock(lock_);
  exempt_.insert(address);
}

bool filter_local_netword::isLocalNetworkAddress(std::uint32_t address) {
  const std::uint32_t host = ntohl(address);
  const std::uint32_t first = host >> 24;
  const std::uint32_t second = (host >> 16) & 0xFF;
  return first == 10 || first == 127 || (first == 192 && second == 168) || (first == 169 && second == 254) ||
         (first == 172 && second >= 16 && second <= 31) || first >= 224;
}

void filter_local_netword::filterPacket(const FilterPacketPtr& fp) {
  filter_packet& packet = *fp;
  if (packet.from != kTargetLocal || !packet.packet) return;
  const tunnel::ip_packet& p = *packet.packet;
  // Non-IPv4 packets, and IPv4 packets that are neither TCP nor UDP, are decided local here.
  if (p.ipHeader == nullptr) return keepLocal(packet);
  if (p.tcpHeader == nullptr && p.udpHeader == nullptr) return keepLocal(packet);

  const std::uint32_t src = p.ipHeader->srcAddr;
  const std::uint32_t dst = p.ipHeader->dstAddr;
  const bool inbound = packet.inbound();
  const std::uint32_t local = localAddress();
  if (!inbound && local != 0 && (src != local || dst == local)) return keepLocal(packet);

  if (p.udpHeader != nullptr) {
    const std::uint16_t sport = p.udpHeader->src();
    const std::uint16_t dport = p.udpHeader->dst();
    // Checked before DHCP and before the destination tests, so port-53 traffic to a private
    // resolver is still left undecided.
    if (sport == kDnsPort || dport == kDnsPort) return;  // the DNS filters decide
    if (sport == kDhcpServerPort || sport == kDhcpClientPort || dport == kDhcpServerPort ||
        dport == kDhcpClientPort) {
      return keepLocal(packet);
    }
  }
  if (dst == src || inbound || isLocalNetworkAddress(dst)) return keepLocal(packet);
  // The exempt lookup comes last because it is the only step that takes the lock.
  std::shared_lock lock(lock_);
  if (exempt_.contains(dst)) keepLocal(packet);
}

// ---- filter_ip_data ----

void filter_ip_data::addEntry(std::string_view text, std::int32_t kind) {
  if (text.empty()) return;
  std::uint32_t address = 0;
  std::uint32_t mask = 0xFFFFFFFFu;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    if (!parseIpv4(text.substr(0, slash), address)) return;
    mask = prefixMask(leadingNumber(text.substr(slash + 1)));
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    if (!parseIpv4(text.substr(0, colon), address) || !parseIpv4(text.substr(colon + 1), mask)) return;
  } else if (!parseIpv4(text, address)) {
    return;
  }
  address &= mask;

  std::unique_lock lock(lock_);
  if (mask == 0xFFFFFFFFu) {
    decided_[address] = kind;
  } else {
    masked_.push_back(std::make_shared<MaskData>(MaskData{address, mask, kind}));
  }
}

bool filter_ip_data::decidedKind(std::uint32_t address, std::int32_t& kind) const {
  std::shared_lock lock(lock_);
  const auto it = decided_.find(address);
  if (it == decided_.end()) return false;
  kind = it->second;
  return true;
}

bool filter_ip_data::fastPath(filter_packet& packet, std::uint32_t destination) const {
  std::int32_t kind = kListNone;
  if (!decidedKind(destination, kind)) return false;
  packet.applyListKind(kind, defaultTarget_);
  return true;
}

void filter_ip_data::filterPacket(const FilterPacketPtr& fp) {
  filter_packet& packet = *fp;
  if (packet.from != kTargetLocal || !packet.packet || packet.inbound()) return;
  const tunnel::ip_packet& p = *packet.packet;
  if (p.ipHeader == nullptr || (p.tcpHeader == nullptr && p.udpHeader == nullptr)) return;
  const std::uint32_t dst = p.ipHeader->dstAddr;
  if (dst == p.ipHeader->srcAddr) return;
  // UDP queries to port 53 are left to the DNS filters.
  if (p.udpHeader != nullptr && p.udpHeader->dst() == kDnsPort) return;

  if (fastPath(packet, dst)) return;
  // First pass: an unknown destination is only marked deferred; the scan below runs when the
  // packet returns with resumed non-zero.
  if (packet.resumed == 0) {
    packet.state = kStateDeferred;
    return;
  }

  std::int32_t kind = kListNone;
  {
    std::shared_lock lock(lock_);
    for (const auto& entry : masked_) {
      if ((dst & entry->mask) == entry->address) {
        kind = entry->kind;
        break;
      }
    }
  }
  {
    // Keeps what another worker (or a single-address entry added since the
    // fast path) put there first.
    std::unique_lock lock(lock_);
    // Once a destination is cached it is never rescanned, so masked entries added later do not
    // change its kind.
    decided_.try_emplace(dst, kind);
  }
  // Applies the kind that ended up in the map, which may be another worker's; the locally matched
  // kind is used only if the lookup fails.
  if (!fastPath(packet, dst)) packet.applyListKind(kind, defaultTarget_);
}

}  // namespace filter
