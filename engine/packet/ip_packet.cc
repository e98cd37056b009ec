/*
 * Keeps an ip_packet's parsed header pointers consistent with its byte storage. parseHeaders fills
 * them from the divert parser's result. Each MemPack operation that can move or resize the bytes
 * is wrapped so the pointers are cleared afterwards: growing operations clear them only when the
 * data pointer or size changed, while resize, clear and swapContents always clear them. Also
 * computes an IPv4 header checksum.
 */
#include "engine/packet/ip_packet.h"

#include <cstring>

namespace tunnel {

std::uint16_t ipv4HeaderChecksum(const std::uint8_t* header, std::size_t length) {
  // Words are summed as they lie in memory, which gives the sum as it is
  // stored.
  std::uint32_t sum = 0;
  // Ones' complement addition does not depend on byte order, so summing native words without
  // swapping gives the checksum in stored order.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    std::uint16_t word = 0;
    std::memcpy(&word, header + i, sizeof(word));
    sum += word;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

ip_packet::ip_packet(std::uint32_t size) : MemPack(size, false) {}

bool ip_packet::parseHeaders() {
  divert::ParsedPacket parsed;
  const bool ok = divert::parsePacket(data(), size(), parsed);
  // Copied even when ok is false, so the headers that parsed before the faulty one remain set.
  ipHeader = parsed.ipHeader;
  ipv6Header = parsed.ipv6Header;
  icmpHeader = parsed.icmpHeader;
  icmpv6Header = parsed.icmpv6Header;
  tcpHeader = parsed.tcpHeader;
  udpHeader = parsed.udpHeader;
  payload = parsed.payload;
  payloadLength = parsed.payloadLength;
  return ok;
}

void ip_packet::clearHeaders() {
  ipHeader = nullptr;
  ipv6Header = nullptr;
  icmpHeader = nullptr;
  icmpv6Header = nullptr;
  tcpHeader = nullptr;
  udpHeader = nullptr;
  payload = nullptr;
  payloadLength = 0;
}

unsigned ip_packet::recalcChecksums() { return divert::calcChecksums(data(), size(), nullptr, 0); }

// Comparing both pointer and size catches reallocation as well as growth in place; an overwrite
// within the old size keeps the headers.
void ip_packet::dropHeadersIfMoved(const std::uint8_t* oldData, std::uint32_t oldSize) {
  if (oldData != data() || oldSize != size()) clearHeaders();
}

void ip_packet::resize(std::uint32_t n, bool zero) {
  // Headers are cleared even when n equals the old size.
  MemPack::resize(n, zero);
  clearHeaders();
}

void ip_packet::clear() {
  MemPack::clear();
  clearHeaders();
}

std::uint32_t ip_packet::write(const void* bytes, std::uint32_t n) {
  // The old pointer and size are captured before the base call, since they cannot be recovered
  // afterwards.
  const std::uint8_t* oldData = data();
  const std::uint32_t oldSize = size();
  const std::uint32_t written = MemPack::write(bytes, n);
  dropHeadersIfMoved(oldData, oldSize);
  return written;
}

void ip_packet::swapContents(std::string& bytes) {
  MemPack::swapContents(bytes);
  clearHeaders();
}

std::uint32_t ip_packet::append(const void* bytes, std::uint32_t n) {
  const std::uint8_t* oldData = data();
  const std::uint32_t oldSize = size();
  const std::uint32_t cursor = MemPack::append(bytes, n);
  dropHeadersIfMoved(oldData, oldSize);
  return cursor;
}

std::uint32_t ip_packet::appendString(std::string_view text) {
  const std::uint8_t* oldData = data();
  const std::uint32_t oldSize = size();
  const std::uint32_t cursor = MemPack::appendString(text);
  dropHeadersIfMoved(oldData, oldSize);
  return cursor;
}

std::uint32_t ip_packet::appendRandom(std::uint32_t n) {
  const std::uint8_t* oldData = data();
  const std::uint32_t oldSize = size();
  const std::uint32_t cursor = MemPack::appendRandom(n);
  dropHeadersIfMoved(oldData, oldSize);
  return cursor;
}

void ip_packet::insert(const void* bytes, std::uint32_t n) {
  const std::uint8_t* oldData = data();
  const std::uint32_t oldSize = size();
  MemPack::insert(bytes, n);
  dropHeadersIfMoved(oldData, oldSize);
}

}  // namespace tunnel
