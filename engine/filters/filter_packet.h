// A packet under classification and the numbers the filter chain speaks.
//
// A filter_packet wraps one captured or received packet while it runs
// through the filter chain: where it came from, where it goes now, and how
// far the chain has got with it. It is held by shared pointer between the
// framework, the filters and a deferred worker task; only one thread works
// on it at a time (the receiving thread, then at most one worker after the
// hand-over through the worker queue), so it has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/packet/ip_packet.h"

namespace filter {

// Destination ids. They are also the ids of the framework's tunnels:
// 1 and 2 are the tunnels named "local" and "default", 3 is never a tunnel,
// further named tunnels get 4 and up.
inline constexpr std::int32_t kTargetNone = 0;     // keep the current destination
inline constexpr std::int32_t kTargetLocal = 1;    // re-inject into the local stack
inline constexpr std::int32_t kTargetDefault = 2;  // the default (remote) tunnel
inline constexpr std::int32_t kTargetBlock = 3;    // drop

// filter_packet::state values.
inline constexpr std::int32_t kStateUndecided = 0;  // later filters run
inline constexpr std::int32_t kStateDecided = 1;    // the chain ends; deliver now
inline constexpr std::int32_t kStateDeferred = 2;   // continue on a worker (resumed = 1)

// List kinds stored with rule list entries. applyListKind maps them to a
// destination: block -> 3, local -> 1, remote -> 2.
inline constexpr std::int32_t kListNone = 0;
inline constexpr std::int32_t kListBlock = 1;
inline constexpr std::int32_t kListLocal = 2;
inline constexpr std::int32_t kListRemote = 3;

// filter::kind() values.
inline constexpr std::int32_t kKindBlockIpv6 = 1;
inline constexpr std::int32_t kKindLocalNetwork = 2;
inline constexpr std::int32_t kKindDns = 3;
inline constexpr std::int32_t kKindIpData = 4;
inline constexpr std::int32_t kKindProcess = 5;

// A target word's meaning: the destination to set (kTargetNone keeps the
// current one) and whether the evaluation ends (final 1) or goes on (0).
struct Target {
  std::int32_t destination = kTargetNone;
  std::int32_t final = 0;

  friend bool operator==(const Target&, const Target&) = default;
};

struct filter_packet {
  tunnel::PacketPtr packet;      // the packet with its parsed headers and address record
  std::int32_t from = 0;         // id of the tunnel the packet came from
  std::int32_t to = 0;           // destination id; starts as the caller's default
  std::int32_t state = kStateUndecided;
  std::int32_t resumed = 0;      // 0 on the first pass, 1 when re-run on a worker

  // Sets to = destination unless it is kTargetNone, then state = final.
  void applyTarget(const Target& target) {
    if (target.destination != kTargetNone) to = target.destination;
    state = target.final;
  }

  // A list match: the kind's destination with final 1. Kind kListNone (or
  // any unknown kind) applies `fallback` instead.
  void applyListKind(std::int32_t kind, const Target& fallback) {
    switch (kind) {
      case kListBlock: applyTarget({kTargetBlock, 1}); break;
      case kListLocal: applyTarget({kTargetLocal, 1}); break;
      case kListRemote: applyTarget({kTargetDefault, 1}); break;
      default: applyTarget(fallback); break;
    }
  }

  // Direction bit of the packet's address record.
  [[nodiscard]] bool inbound() const {
    return packet && packet->addressRecord.Direction == divert::kDirectionInbound;
  }
};

using FilterPacketPtr = std::shared_ptr<filter_packet>;

}  // namespace filter
