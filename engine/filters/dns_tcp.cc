/*
 * Implements DNS-over-TCP tracking in three parts. DnsTcpStream reassembles one direction of a
 * connection from sequence numbers and splits it into length-prefixed messages, holding
 * out-of-order segments within fixed bounds. DnsTcpConnections keys streams and routes by flow
 * under one mutex, expires entries lazily and keeps a running byte total across all streams.
 * DnsTcpExpectations remembers client-resolver pairs with a route and an expiry time. open and
 * clientSegment return pinned routes; serverSegment feeds the answer stream.
 */
#include "engine/filters/dns_tcp.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/divert/packet_helpers.h"

namespace filter {
namespace {

// Signed distance from `from` to `to` in sequence space (RFC 1982).
std::int32_t seqDistance(std::uint32_t to, std::uint32_t from) { return static_cast<std::int32_t>(to - from); }

// A segment further ahead than this is not data this stream could have been
// sent yet: the sequence numbers are not the ones it started with.
constexpr std::int32_t kMaxGap = 1 << 20;

}  // namespace

// ---- DnsTcpStream ----

void DnsTcpStream::start(std::uint32_t isn) {
  // A stream that is not idle and sees the same ISN keeps its state, even when finished or
  // abandoned; an idle stream or a new ISN restarts it.
  if (status_ != Status::kIdle && isn == isn_) return;
  release();
  status_ = Status::kOpen;
  isn_ = isn;
  // The SYN consumes one sequence number, so data starts at isn + 1.
  next_ = isn + 1;
  consumed_ = 0;
  finAt_.reset();
}

void DnsTcpStream::segment(std::uint32_t seq, std::span<const std::uint8_t> data, bool fin,
                           std::vector<std::string>& messages) {
  // Pure ACKs carry nothing for the stream.
  if (data.empty() && !fin) return;
  if (status_ == Status::kIdle) {
    // Joined mid-stream: no way to know where a message starts.
    abandon();
    return;
  }
  if (status_ != Status::kOpen) return;
  // Example: FIN on seq 1001 with 20 bytes gives finAt_ 1021.
  if (fin && !finAt_) finAt_ = seq + static_cast<std::uint32_t>(data.size());

  if (!data.empty()) {
    const std::int32_t ahead = seqDistance(seq, next_);
    // Overlap: with next_ 1100, a 30-byte segment at 1090 has ahead -10, so the first 10 bytes are
    // skipped and 20 are consumed.
    if (ahead <= 0) {
      const auto seen = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
      if (seen < data.size()) consume(data.subspan(seen), messages);
    } else if (ahead > kMaxGap || pending_.size() >= kMaxPendingSegments ||
               pendingBytes_ + data.size() > kMaxPendingBytes) {
      abandon();
      return;
    } else {
      // For a repeated start number, only a longer payload replaces the held one, and
      // pendingBytes_ grows by the difference.
      auto [slot, added] = pending_.try_emplace(seq);
      if (added || slot->second.size() < data.size()) {
        pendingBytes_ += data.size() - slot->second.size();
        slot->second.assign(data.begin(), data.end());
      }
    }
  }
  // consume may have abandoned the stream.
  if (status_ != Status::kOpen) return;
  drainPending(messages);
  finishIfDone();
}

void DnsTcpStream::consume(std::span<const std::uint8_t> data, std::vector<std::string>& messages) {
  const auto n = static_cast<std::uint32_t>(data.size());
  next_ += n;
  // Written as a subtraction so the check itself cannot overflow.
  if (n > kMaxStreamBytes - consumed_) {
    abandon();
    return;
  }
  consumed_ += n;
  std::size_t i = 0;
  while (i < data.size()) {
    if (skip_ > 0) {
      const std::size_t take = std::min(skip_, data.size() - i);
      skip_ -= take;
      i += take;
      continue;
    }
    if (need_ == 0) {
      prefix_.push_back(static_cast<char>(data[i++]));
      if (prefix_.size() < 2) continue;
      // Big-endian length: bytes 0x01 0x2C give 300. The prefix may span segments, which is why
      // prefix_ persists.
      const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(prefix_[0])) << 8) |
                                 static_cast<std::uint8_t>(prefix_[1]);
      prefix_.clear();
      if (length == 0) {
        abandon();
        return;
      }
      if (length > kMaxMessage) {
        skip_ = length;
      } else {
        need_ = length;
      }
      continue;
    }
    const std::size_t take = std::min(need_ - body_.size(), data.size() - i);
    body_.append(reinterpret_cast<const char*>(data.data() + i), take);
    i += take;
    if (body_.size() == need_) {
      // The body is moved out and reset, so the next message starts empty.
      messages.push_back(std::move(body_));
      body_ = std::string();
      need_ = 0;
    }
  }
}

void DnsTcpStream::drainPending(std::vector<std::string>& messages) {
  // At most kMaxPendingSegments entries: a rescan after each use is cheap,
  // and sequence order is not the map's order once the numbers wrap.
  bool progress = true;
  while (progress && status_ == Status::kOpen && !pending_.empty()) {
    progress = false;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      const std::int32_t ahead = seqDistance(it->first, next_);
      if (ahead > 0) continue;
      const std::string bytes = std::move(it->second);
      pendingBytes_ -= bytes.size();
      // Erased before consuming because consume changes next_. The scan restarts since the
      // iterator is now invalid.
      pending_.erase(it);
      const auto seen = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
      if (seen < bytes.size()) {
        consume(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + seen, bytes.size() - seen),
                messages);
      }
      progress = true;
      break;
    }
  }
}

void DnsTcpStream::finishIfDone() {
  if (status_ == Status::kOpen && finAt_ && seqDistance(*finAt_, next_) <= 0) {
    status_ = Status::kFinished;
    release();
  }
}

void DnsTcpStream::abandon() {
  status_ = Status::kAbandoned;
  release();
}

// Frees buffers only; status_, next_ and finAt_ are left as they are.
void DnsTcpStream::release() {
  prefix_.clear();
  body_ = std::string();
  need_ = 0;
  skip_ = 0;
  pending_.clear();
  pendingBytes_ = 0;
}

// ---- DnsTcpConnections ----

std::size_t DnsTcpFlowHash::operator()(const DnsTcpFlow& flow) const noexcept {
  const std::uint64_t a = (static_cast<std::uint64_t>(flow.client) << 16) | flow.clientPort;
  const std::uint64_t b = (static_cast<std::uint64_t>(flow.server) << 16) | flow.serverPort;
  return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
}

bool DnsTcpConnections::expired(const Connection& connection, DnsTcpClock::time_point now) const {
  // The short linger time applies only after both sides have sent FIN; otherwise the idle time
  // applies.
  const auto keep = connection.clientFin && connection.serverFin ? limits_.linger : limits_.idle;
  return now - connection.lastSeen >= keep;
}

DnsTcpConnections::Connection* DnsTcpConnections::find(const DnsTcpFlow& flow, DnsTcpClock::time_point now) {
  auto it = table_.find(flow);
  if (it == table_.end()) return nullptr;
  if (expired(it->second, now)) {
    erase(it);
    return nullptr;
  }
  return &it->second;
}

DnsTcpConnections::Connection* DnsTcpConnections::insert(const DnsTcpFlow& flow, DnsTcpClock::time_point now) {
  // Expired entries are swept only when the table is full. next is taken first because erase
  // invalidates it.
  if (table_.size() >= limits_.maxConnections) {
    for (auto it = table_.begin(); it != table_.end();) {
      auto next = std::next(it);
      if (expired(it->second, now)) erase(it);
      it = next;
    }
    if (table_.size() >= limits_.maxConnections) return nullptr;
  }
  Connection& connection = table_[flow];
  connection.lastSeen = now;
  return &connection;
}

// Keeps buffered_ equal to the sum over the remaining streams.
void DnsTcpConnections::erase(Table::iterator it) {
  buffered_ -= it->second.answers.bufferedBytes();
  table_.erase(it);
}

std::optional<DnsRoute> DnsTcpConnections::open(const DnsTcpFlow& flow, std::uint32_t isn,
                                                std::optional<DnsRoute> route, DnsTcpClock::time_point now) {
  std::lock_guard lock(lock_);
  if (Connection* known = find(flow, now)) {
    if (known->clientIsn == isn) {
      known->lastSeen = now;
      return known->route;
    }
    // The tuple carries a new connection: nothing of the old one applies.
    erase(table_.find(flow));
  }
  Connection* connection = insert(flow, now);
  if (connection == nullptr) return std::nullopt;
  // A route that decides nothing is not stored, so the connection returns none.
  if (route && route->decides()) connection->route = route;
  connection->clientIsn = isn;
  return connection->route;
}

std::optional<DnsRoute> DnsTcpConnections::clientSegment(const DnsTcpFlow& flow, std::uint8_t flags,
                                                         DnsTcpClock::time_point now) {
  std::lock_guard lock(lock_);
  Connection* connection = find(flow, now);
  if (connection == nullptr) return std::nullopt;
  connection->lastSeen = now;
  // Copied before a RST erases the connection, so the route is still returned.
  const std::optional<DnsRoute> route = connection->route;
  if ((flags & divert::TcpHeader::kRst) != 0) {
    erase(table_.find(flow));
  } else if ((flags & divert::TcpHeader::kFin) != 0) {
    connection->clientFin = true;
  }
  return route;
}

std::vector<std::string> DnsTcpConnections::serverSegment(const DnsTcpFlow& flow, std::uint32_t seq,
                                                          std::uint8_t flags, std::span<const std::uint8_t> data,
                                                          DnsTcpClock::time_point now) {
  std::vector<std::string> messages;
  std::lock_guard lock(lock_);
  const bool syn = (flags & divert::TcpHeader::kSyn) != 0;
  const bool fin = (flags & divert::TcpHeader::kFin) != 0;
  Connection* connection = find(flow, now);
  if (connection == nullptr) {
    // A server SYN on an unknown flow starts following it (its client SYN was missed); a RST or a
    // non-SYN segment on an unknown flow is ignored.
    if (!syn || (flags & divert::TcpHeader::kRst) != 0) return messages;
    connection = insert(flow, now);
    if (connection == nullptr) return messages;
  }
  connection->lastSeen = now;
  if ((flags & divert::TcpHeader::kRst) != 0) {
    erase(table_.find(flow));
    return messages;
  }
  DnsTcpStream& stream = connection->answers;
  const std::size_t before = stream.bufferedBytes();
  if (syn) {
    stream.start(seq);
    stream.segment(seq + 1, data, fin, messages);
  } else {
    stream.segment(seq, data, fin, messages);
  }
  if (fin) connection->serverFin = true;
  const std::size_t after = stream.bufferedBytes();
  // Applies only this stream's change to the total.
  buffered_ = buffered_ - before + after;
  if (buffered_ > limits_.maxBufferedBytes) {
    // Subtracted first, since abandon releases the stream's buffers.
    buffered_ -= after;
    stream.abandon();
  }
  return messages;
}

std::size_t DnsTcpConnections::size() const {
  std::lock_guard lock(lock_);
  return table_.size();
}

std::size_t DnsTcpConnections::bufferedBytes() const {
  std::lock_guard lock(lock_);
  return buffered_;
}

// ---- DnsTcpExpectations ----

void DnsTcpExpectations::expect(std::uint32_t client, std::uint32_t server, const DnsRoute& route,
                                DnsTcpClock::time_point now) {
  std::lock_guard lock(lock_);
  const auto key = std::make_pair(client, server);
  // Eviction runs only for a new key when the map is full. It sweeps expired entries, then evicts
  // the entry with the earliest until.
  if (entries_.count(key) == 0 && entries_.size() >= limits_.maxEntries) {
    std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.until; });
    if (entries_.size() >= limits_.maxEntries) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      }));
    }
  }
  entries_[key] = Entry{route, now + limits_.window};
}

std::optional<DnsRoute> DnsTcpExpectations::match(std::uint32_t client, std::uint32_t server,
                                                  DnsTcpClock::time_point now) const {
  std::lock_guard lock(lock_);
  auto it = entries_.find(std::make_pair(client, server));
  // Expired entries are not returned, but they stay in the map until a sweep.
  if (it == entries_.end() || now >= it->second.until) return std::nullopt;
  return it->second.route;
}

std::size_t DnsTcpExpectations::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

}  // namespace filter
