// DNS over TCP for the DNS filters: the per-connection state that lets a
// TCP connection to port 53 take the path a UDP query took, and that turns
// the answer side of such a connection back into DNS messages.
//
// A resolver asks over UDP first and reconnects over TCP (RFC 7766) when
// the UDP answer came back truncated. The name is only in the stream after
// the handshake, and the handshake already fixes the server, so the path of
// a TCP connection is chosen at its SYN from what the filter saw just
// before: DnsTcpExpectations remembers, for a few seconds, that a client
// got a truncated answer from a resolver and which way the query went;
// DnsTcpConnections pins that way on the connections the client opens to
// that resolver in the window and follows every connection to port 53 so
// that the answers it carries can be learned.
//
// All classes take the current time from the caller (steady clock), so the
// windows can be driven without waiting. Addresses and ports are in network
// byte order, as they stand in the packet; sequence numbers in host order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/filters/filter_packet.h"

namespace filter {

using DnsTcpClock = std::chrono::steady_clock;

// The way a DNS query goes: the target applied to its packets, and whether
// they are sent to the remote DNS server instead of the server asked.
struct DnsRoute {
  Target target;
  bool redirect = false;

  // False for the route that changes nothing (no target, no redirect).
  [[nodiscard]] bool decides() const { return redirect || target != Target{}; }
  friend bool operator==(const DnsRoute&, const DnsRoute&) = default;
};

// Reassembles one direction of a DNS-over-TCP stream (each message behind a
// 2-byte big-endian length) into whole messages.
//
// The stream must be started with the sender's SYN; data seen before that
// abandons it, since message boundaries cannot be found mid-stream.
// Retransmitted and overlapping bytes are taken once. Segments ahead of the
// next expected byte are held (at most kMaxPendingBytes in kMaxPendingSegments
// segments) until the gap is filled; more abandons the stream. A message
// longer than kMaxMessage is skipped without being kept; the messages after
// it are still delivered. A zero length prefix, or a stream longer than
// kMaxStreamBytes, abandons the stream. An abandoned or finished stream holds
// no buffer and ignores everything that follows.
//
// Threads: none; the owner serialises calls.
class DnsTcpStream {
 public:
  static constexpr std::size_t kMaxMessage = 16 * 1024;
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024;
  static constexpr std::size_t kMaxPendingSegments = 16;
  static constexpr std::uint32_t kMaxStreamBytes = 1u << 30;

  enum class Status { kIdle, kOpen, kFinished, kAbandoned };

  // The sender's SYN with its initial sequence number: data starts at
  // isn + 1. A repeated SYN with the same number changes nothing; another
  // number (the tuple reused) starts the stream afresh.
  void start(std::uint32_t isn);
  // One segment of the sender: its sequence number, its payload and
  // whether it carries FIN. Whole messages are appended to `messages`.
  void segment(std::uint32_t seq, std::span<const std::uint8_t> data, bool fin, std::vector<std::string>& messages);
  // Gives up on the stream and frees its buffers.
  void abandon();

  [[nodiscard]] Status status() const { return status_; }
  // Bytes held: the unfinished message and the segments waiting for a gap.
  [[nodiscard]] std::size_t bufferedBytes() const { return prefix_.size() + body_.size() + pendingBytes_; }

 private:
  // Takes in-order stream bytes.
  void consume(std::span<const std::uint8_t> data, std::vector<std::string>& messages);
  // Consumes the held segments that the stream has now reached.
  void drainPending(std::vector<std::string>& messages);
  void finishIfDone();
  void release();

  Status status_ = Status::kIdle;
  std::uint32_t isn_ = 0;
  std::uint32_t next_ = 0;      // sequence number of the next byte to consume
  std::uint32_t consumed_ = 0;  // stream bytes consumed so far
  std::optional<std::uint32_t> finAt_;  // sequence number just past the last byte
  std::string prefix_;          // length prefix bytes read so far (0..1)
  std::size_t need_ = 0;        // length of the message being read
  std::string body_;
  std::size_t skip_ = 0;        // bytes of an oversized message still to skip
  // Held segments by sequence offset from next_ at the time they arrive
  // (kept as absolute sequence numbers; offsets are recomputed on drain).
  std::map<std::uint32_t, std::string> pending_;
  std::size_t pendingBytes_ = 0;
};

// A TCP connection to port 53 as the client opened it: client address and
// port, server address and port (the server first asked, before any
// redirection).
struct DnsTcpFlow {
  std::uint32_t client = 0;
  std::uint16_t clientPort = 0;
  std::uint32_t server = 0;
  std::uint16_t serverPort = 0;

  friend bool operator==(const DnsTcpFlow&, const DnsTcpFlow&) = default;
};

struct DnsTcpFlowHash {
  std::size_t operator()(const DnsTcpFlow& flow) const noexcept;
};

// The TCP connections to port 53 the filter is following: the route each
// one was given at its SYN, and the reassembly of its answer side.
//
// Bounded: at most maxConnections connections and maxBufferedBytes bytes
// held by all answer streams together. A connection that would go over the
// byte bound has its answer stream abandoned. A connection is forgotten on
// RST, linger after both sides sent FIN, or idle after its last packet;
// forgotten connections are swept when a new one finds the table full, and
// an expired entry is never used. A new connection that still finds the
// table full is not followed: open() then refuses its route, so that its
// packets go one way throughout.
//
// Threads: every member may be called from any thread (one mutex). The
// calls copy whole messages out; nothing is decoded under the lock.
class DnsTcpConnections {
 public:
  struct Limits {
    std::size_t maxConnections = 1024;
    std::size_t maxBufferedBytes = 2 * 1024 * 1024;
    DnsTcpClock::duration idle = std::chrono::seconds(120);
    DnsTcpClock::duration linger = std::chrono::seconds(10);
  };

  DnsTcpConnections() : DnsTcpConnections(Limits{}) {}
  explicit DnsTcpConnections(Limits limits) : limits_(limits) {}

  // The client's SYN (SYN without ACK) with its initial sequence number and
  // the route chosen for a new connection. A repeated SYN of a followed
  // connection (same number) keeps the connection and its route; another
  // number starts a new connection on the tuple. Returns the connection's
  // route, or none when it has none or the table is full.
  std::optional<DnsRoute> open(const DnsTcpFlow& flow, std::uint32_t isn, std::optional<DnsRoute> route,
                               DnsTcpClock::time_point now);
  // Any other segment of the client (its TCP flags): the connection's
  // route, or none when it has none or is not followed. FIN and RST count
  // towards closing; the route is still returned for them.
  std::optional<DnsRoute> clientSegment(const DnsTcpFlow& flow, std::uint8_t flags, DnsTcpClock::time_point now);
  // A segment of the server (its sequence number, TCP flags and payload);
  // its SYN starts the answer stream and follows the connection when its
  // client's SYN was not seen. Returns the whole answer messages the
  // segment completes.
  std::vector<std::string> serverSegment(const DnsTcpFlow& flow, std::uint32_t seq, std::uint8_t flags,
                                         std::span<const std::uint8_t> data, DnsTcpClock::time_point now);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t bufferedBytes() const;

 private:
  struct Connection {
    std::optional<DnsRoute> route;
    std::optional<std::uint32_t> clientIsn;
    DnsTcpStream answers;
    bool clientFin = false;
    bool serverFin = false;
    DnsTcpClock::time_point lastSeen;
  };
  using Table = std::unordered_map<DnsTcpFlow, Connection, DnsTcpFlowHash>;

  [[nodiscard]] bool expired(const Connection& connection, DnsTcpClock::time_point now) const;
  // The live connection of the flow, or null (an expired one is erased).
  Connection* find(const DnsTcpFlow& flow, DnsTcpClock::time_point now);
  // A fresh entry for the flow, or null when the table stays full.
  Connection* insert(const DnsTcpFlow& flow, DnsTcpClock::time_point now);
  void erase(Table::iterator it);

  const Limits limits_;
  mutable std::mutex lock_;
  Table table_;
  std::size_t buffered_ = 0;
};

// Clients that just got a truncated UDP answer from a resolver, with the
// route the query took, for `window` after the answer. Bounded: when full,
// expired entries are swept and then the one closest to expiry gives way.
//
// Threads: every member may be called from any thread (one mutex).
class DnsTcpExpectations {
 public:
  struct Limits {
    std::size_t maxEntries = 256;
    DnsTcpClock::duration window = std::chrono::seconds(5);
  };

  DnsTcpExpectations() : DnsTcpExpectations(Limits{}) {}
  explicit DnsTcpExpectations(Limits limits) : limits_(limits) {}

  // Client `client` got a truncated answer from `server` for a query that
  // took `route`; a later answer for the same pair replaces the route and
  // restarts the window.
  void expect(std::uint32_t client, std::uint32_t server, const DnsRoute& route, DnsTcpClock::time_point now);
  // The route for a TCP connection from `client` to `server` opened now,
  // or none. The entry stays for further connections within its window.
  [[nodiscard]] std::optional<DnsRoute> match(std::uint32_t client, std::uint32_t server,
                                              DnsTcpClock::time_point now) const;

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    DnsRoute route;
    DnsTcpClock::time_point until;
  };

  const Limits limits_;
  mutable std::mutex lock_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> entries_;
};

}  // namespace filter
