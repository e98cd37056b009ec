#include "engine/packet/ip_packet.h"

namespace tunnel {

ip_packet::ip_packet(std::uint32_t size) : MemPack(size, false) {}

bool ip_packet::parseHeaders() {
  divert::ParsedPacket parsed;
  const bool ok = divert::parsePacket(data(), size(), parsed);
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

void ip_packet::dropHeadersIfMoved(const std::uint8_t* oldData, std::uint32_t oldSize) {
  if (oldData != data() || oldSize != size()) clearHeaders();
}

void ip_packet::resize(std::uint32_t n, bool zero) {
  MemPack::resize(n, zero);
  clearHeaders();
}

void ip_packet::clear() {
  MemPack::clear();
  clearHeaders();
}

std::uint32_t ip_packet::write(const void* bytes, std::uint32_t n) {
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
