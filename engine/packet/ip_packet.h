// The packet object of the packet path.
//
// An ip_packet is the packet bytes (a MemPack with its cursor) plus the
// headers parsed from them, the diversion address record it was captured
// with and the needsInterface flag. Packets come from a packet pool
// (packet_pool.h) and are always held by shared pointer; they are handed
// between threads only through that pointer and are never changed by two
// threads at once, so the object itself has no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/packet/mem_pack.h"
#include "platform/divert/address.h"
#include "platform/divert/packet_helpers.h"

namespace tunnel {

class ip_packet : public ZunMemStream::MemPack {
 public:
  // A packet of `size` bytes (zero on first use; a pooled packet keeps
  // whatever its previous user left) with no parsed headers.
  explicit ip_packet(std::uint32_t size = 0);
  ~ip_packet() override = default;

  // The header pointers point into this object's own bytes: a copy would
  // point into the wrong buffer.
  ip_packet(const ip_packet&) = delete;
  ip_packet& operator=(const ip_packet&) = delete;

  // Parses the bytes in place and fills the header pointers and the
  // payload. Returns the parser's verdict: false for a packet that is not
  // IPv4/IPv6 or whose headers are truncated or inconsistent; the headers
  // that were valid before the faulty one stay set.
  bool parseHeaders();
  // Forgets the parsed headers (all pointers none, payloadLength 0).
  void clearHeaders();
  // Recomputes the IPv4, ICMP, ICMPv6, TCP and UDP checksums of the parsed
  // layout with no address record and no flags. Returns how many were
  // written.
  unsigned recalcChecksums();

  // Any resize drops the parsed headers: they may point at moved or cut-off
  // bytes afterwards. Operations that grow the buffer (write past the end,
  // append*, insert, clear, swapContents) drop them when the size changes.
  void resize(std::uint32_t n, bool zero) override;
  void clear() override;
  std::uint32_t write(const void* bytes, std::uint32_t n) override;
  void swapContents(std::string& bytes) override;
  std::uint32_t append(const void* bytes, std::uint32_t n) override;
  std::uint32_t appendString(std::string_view text) override;
  std::uint32_t appendRandom(std::uint32_t n) override;
  void insert(const void* bytes, std::uint32_t n) override;

  // Parsed headers: pointers into this packet's bytes, or none. Valid until
  // the buffer is resized (which clears them).
  divert::IpHeader* ipHeader = nullptr;
  divert::Ipv6Header* ipv6Header = nullptr;
  divert::IcmpHeader* icmpHeader = nullptr;
  divert::Icmpv6Header* icmpv6Header = nullptr;
  divert::TcpHeader* tcpHeader = nullptr;
  divert::UdpHeader* udpHeader = nullptr;
  std::uint8_t* payload = nullptr;
  std::uint32_t payloadLength = 0;
  // When set, the capture tunnel injects the packet with the interface it
  // learned from the local address's own traffic.
  bool needsInterface = false;
  // When set, the capture tunnel asks the diversion device to let the rest
  // of this packet's connection skip the capture, should the packet go
  // back unchanged (filter_framework sets it for flows it keeps local).
  bool bypassFlow = false;
  // Set by whoever sends a captured packet somewhere else than back to the
  // local stack (another tunnel) or drops it on purpose: the capture tunnel
  // then gives the diverted original up at once. Any thread may set it.
  std::atomic<bool> handedOff{false};
  // Address record the packet was captured with, or the one it is to be
  // injected with.
  divert::Address addressRecord{};

 private:
  // Drops the parsed headers when the byte storage moved or changed size.
  void dropHeadersIfMoved(const std::uint8_t* oldData, std::uint32_t oldSize);
};

using PacketPtr = std::shared_ptr<ip_packet>;

// The checksum of an IPv4 header of `length` bytes (its checksum field
// zeroed), as it is stored in the header.
[[nodiscard]] std::uint16_t ipv4HeaderChecksum(const std::uint8_t* header, std::size_t length);

// A receiver of packets. It may keep the packet (copy the pointer); the
// packet returns to its pool when the last holder drops it.
using PacketHandler = std::function<void(const PacketPtr&)>;

}  // namespace tunnel
