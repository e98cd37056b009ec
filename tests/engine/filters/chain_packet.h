// Test helpers of the filter tests: an address from its dotted text, and a
// packet wrapped for the chain as a tunnel hands it over.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/filters/filter_packet.h"
#include "tests/support/packet_builder.h"

namespace test_support {

inline std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// The bytes parsed into a packet with its direction; to starts as the
// default (remote) tunnel.
inline ::filter::FilterPacketPtr wrapForChain(const Bytes& bytes, bool inbound,
                                              std::int32_t from = ::filter::kTargetLocal, std::int32_t resumed = 0) {
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(packet->data(), bytes.data(), bytes.size());
  packet->parseHeaders();
  packet->addressRecord.Direction = inbound ? divert::kDirectionInbound : divert::kDirectionOutbound;
  auto fp = std::make_shared<::filter::filter_packet>();
  fp->packet = packet;
  fp->from = from;
  fp->to = ::filter::kTargetDefault;
  fp->resumed = resumed;
  return fp;
}

}  // namespace test_support
