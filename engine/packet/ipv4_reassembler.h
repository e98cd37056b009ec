// Reassembly of IPv4 fragments into whole datagrams.
//
// A router on the way may hand over a datagram in fragments (a node's
// kernel reassembles what it translates and cuts it again to the MTU of its
// tunnel device). Fragments carry no transport header after the first one,
// so nothing that looks at ports can act on them: they are collected here
// and the datagram goes on only when it is whole.
//
// Datagrams are told apart by (source, destination, protocol,
// identification). A fragment is held until every byte of its datagram has
// arrived; the packet that completes it is rewritten in place into the
// whole datagram (the first fragment's header, fragment fields cleared,
// length and header checksum set). What is kept is bounded: at most
// `maxDatagrams` datagrams in progress and `maxBytes` buffered bytes (the
// oldest datagrams make room for newer ones), and a datagram still
// incomplete `timeoutMs` after its first fragment is discarded.
//
// Malformed or hostile fragments never produce a datagram: a fragment that
// is not the last one and whose data is not a multiple of 8 bytes, or an
// empty one, is dropped; a fragment that overlaps part of one already held,
// that reaches past the end a last fragment announced, or that would make
// the datagram longer than 65535 bytes discards the whole datagram. An exact
// repeat of a fragment already held is dropped and the rest kept.
//
// Threads: not thread-safe; one receiving thread owns an instance.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "engine/packet/ip_packet.h"

namespace tunnel {

struct ReassemblyLimits {
  std::size_t maxDatagrams = 64;
  std::size_t maxBytes = std::size_t{4} << 20;
  std::uint64_t timeoutMs = 30000;
};

class Ipv4Reassembler {
 public:
  enum class Result {
    kWhole,      // not an IPv4 fragment (or no sound IPv4 header): the packet goes on unchanged
    kHeld,       // a fragment, kept until its datagram is complete
    kCompleted,  // the packet now holds the whole datagram
    kDropped,    // a fragment that was refused (see above)
  };

  struct Counts {
    std::uint64_t completed = 0;
    std::uint64_t dropped = 0;  // fragments refused, and fragments of discarded datagrams
    std::uint64_t expired = 0;  // datagrams discarded for time or room
  };

  explicit Ipv4Reassembler(ReassemblyLimits limits = {});

  // Takes one packet; `nowMs` is a monotonic time in milliseconds. On
  // kCompleted the packet's bytes were replaced (its parsed headers are
  // cleared); otherwise the packet is left as it was and, for kHeld and
  // kDropped, should not go on.
  Result add(ip_packet& packet, std::uint64_t nowMs);

  // Forgets every datagram in progress.
  void clear();

  [[nodiscard]] std::size_t pendingDatagrams() const { return pending_.size(); }
  [[nodiscard]] std::size_t bufferedBytes() const { return bytes_; }
  [[nodiscard]] const Counts& counts() const { return counts_; }

 private:
  struct Key {
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint16_t id = 0;
    std::uint8_t protocol = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  struct Datagram {
    std::uint64_t startedMs = 0;
    std::vector<std::uint8_t> header;  // the first fragment's IP header, once it came
    std::vector<std::uint8_t> data;    // the data bytes by offset
    // Received data ranges [start, end), sorted and disjoint.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::uint32_t received = 0;
    std::uint32_t end = 0;  // the data length, known once the last fragment came
    bool haveLast = false;
    [[nodiscard]] std::size_t charge() const { return header.size() + data.size(); }
  };

  using Pending = std::map<Key, Datagram>;

  void expire(std::uint64_t nowMs);
  // Discards the oldest datagram other than `keep`; false when there is none.
  bool evictOldest(Pending::iterator keep);
  void discard(Pending::iterator it);
  // Refuses the fragment in hand, discarding its datagram when given.
  Result refuse(Pending::iterator it);

  ReassemblyLimits limits_;
  Pending pending_;
  std::size_t bytes_ = 0;
  Counts counts_;
};

}  // namespace tunnel
