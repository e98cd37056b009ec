// The diversion device: takes IPv4 packets that match a filter out of the
// network stack, hands them to the program and puts packets back.
//
// Device is the interface the capture layer talks to (tests use a fake of
// it); makeDevice() returns the Linux implementation, which diverts through
// an NFQUEUE queue fed by the iptables rule set of a "service" (see
// service_control.h). A packet handed out keeps its place in the kernel's
// queue until the program sends it back: sent back unchanged it is let go
// with the kernel's own verdict, changed (or new) it is injected through a
// raw socket.
//
// Result codes are those of address.h (kResultOk, kResultInvalidParameter,
// ...). After a failure lastError() holds the reason: an errno value, or the
// exit status of iptables when the rule set could not be installed.
//
// Threads: open() and close() from any one thread at a time; recv() from one
// thread at a time (the capture thread); send() from any number of threads at
// once, also while recv() waits. cancel() and close() may be called while
// another thread waits in recv(): the wait ends promptly.
//
// Network namespaces: open() binds the device to the network namespace of
// the calling thread (the queue, the raw socket and the rule set live there).
// Every later call may come from any thread; close() removes the rule set in
// that same namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/divert/address.h"

namespace divert {

// Packets carrying this mark bit skip the diversion: the device's own
// re-injected packets and any socket of the program that sets it (SO_MARK).
inline constexpr std::uint32_t kBypassMark = 0x00400000;

// The connection-tracking mark bit of flows that skip the diversion for
// the rest of their life (see Device::sendAndBypassFlow).
inline constexpr std::uint32_t kFlowMark = 0x00200000;

inline constexpr std::uint16_t kDefaultQueueNumber = 1014;

// The longest packet the kernel's queue hands over whole (0xFFFF less an
// attribute header).
inline constexpr std::size_t kMaxQueuedPacket = 65531;

struct DeviceOptions {
  std::string service = "WinDivert";  // names the iptables chains
  std::uint16_t queueNumber = kDefaultQueueNumber;
  std::uint32_t bypassMark = kBypassMark;  // a single bit is best; never 0
  // A single bit other than bypassMark; 0 turns flow bypass off (a bypass
  // request is then an ordinary send).
  std::uint32_t flowMark = kFlowMark;
  // Receive buffer of the queue socket; ENOBUFS (buffer overrun, packets
  // lost) is counted and survived.
  int receiveBufferBytes = 32 << 20;
  std::uint32_t queueMaxLength = 8192;  // packets waiting for a verdict
  // Bounds of the packets handed out whose verdict is still open (see
  // recv): at most this many (0: a quarter of queueMaxLength, since they
  // count against the kernel's queue, which drops new packets when full),
  // each for at most this long. Past either bound the oldest are dropped.
  std::uint32_t heldMaxCount = 0;
  std::uint32_t heldMaxAgeMs = 100;
  unsigned batchSize = 64;              // queue messages read per system call
  // Packets the receiving thread re-injects are sent by a thread of the
  // device's own, so that sending one batch overlaps reading the next (see
  // Device::send). Off: the receiving thread sends them itself. Off by
  // default: on two cores the extra thread competes with the sender and the
  // kernel's packet work and lowered re-injection throughput by about a
  // tenth; it pays only where a spare core is free.
  bool injectionThread = false;
};

struct DeviceStats {
  std::uint64_t queued = 0;         // packets read from the queue
  std::uint64_t taken = 0;          // matched the filter (handed to recv or dropped)
  std::uint64_t passed = 0;         // did not match: accepted at once
  std::uint64_t overruns = 0;       // ENOBUFS reports of the queue socket
  std::uint64_t verdictErrors = 0;  // verdict messages the kernel refused
  std::uint64_t sent = 0;           // packets injected by send through the raw socket
  std::uint64_t accepted = 0;       // packets sent back unchanged: let go with the kernel's verdict
  std::uint64_t flowsBypassed = 0;  // of those, the ones whose flow now skips the queue
  std::uint64_t expired = 0;        // handed-out packets dropped by the count or age bound
  std::uint64_t discarded = 0;      // handed-out packets dropped on discardLast()
  std::uint64_t injectErrors = 0;   // collected packets the kernel refused (see send)
  std::uint64_t foreignInbound = 0;  // inbound packets for a foreign address, dropped by send
};

class Device {
 public:
  virtual ~Device() = default;

  // Closes a device that is open, then validates the parameters: `layer`
  // must be kLayerNetwork; `priority` within kPriorityMin..kPriorityMax;
  // `flags` within kFlagsAll and not kFlagSniff and kFlagDrop together; the
  // filter must compile. Any fault gives kResultInvalidParameter (lastError
  // EINVAL) and nothing is installed. Then opens the queue
  // (kResultDeviceOpen when that fails, e.g. another process holds the queue
  // number) and installs the rule set, replacing a stale one of the same
  // service (kResultServiceCreate / kResultServiceStart). Every failure
  // after validation leaves the device closed and the rule set removed.
  //
  // kFlagSniff hands over copies and lets the packets go on; kFlagDrop
  // drops matching packets without handing them over. The priority is only
  // validated: one device per service is supported.
  [[nodiscard]] virtual int open(std::string_view filter, int layer, int priority, std::uint64_t flags) = 0;

  // Waits for the next packet that matches the filter and copies it into
  // `packet` (at most `capacity` bytes; a longer packet is cut, as the
  // diversion API does), fills `address` (direction from the hook, IfIdx
  // from the out/in interface, Loopback, timestamp in nanoseconds of the
  // monotonic clock) and sets `*readLength`. Packets that do not match are
  // let through without being reported, and so are packets longer than
  // kMaxQueuedPacket, which the queue cannot copy whole. Returns kResultNoHandle when not
  // open, kResultDeviceCallFailed with lastError ECANCELED after cancel()
  // or close(), or with the errno of a failed read.
  //
  // The packet handed out is taken from the network but not yet dropped:
  // the kernel holds it, its verdict open, until send() gets it back
  // unchanged (see there), discardLast() gives it up, or a bound of
  // DeviceOptions (heldMaxCount, heldMaxAgeMs) drops it, oldest first
  // (stats().expired). Exception: once discardLast() gave up a packet of a
  // connection (same protocol, addresses and ports), the next packets of
  // that connection are dropped as soon as they are read and handed out as
  // copies, until one of them is sent back (it is then injected through
  // the raw socket, and the connection's packets are held again from then
  // on). A held packet keeps its sender's socket memory, and a bulk TCP
  // sender whose packets go to the tunnel would otherwise stall until the
  // program finished each batch. With kFlagSniff the packet goes on at once
  // and a copy is handed out; with kFlagDrop it is dropped at once.
  [[nodiscard]] virtual int recv(void* packet, std::size_t capacity, Address* address, std::size_t* readLength) = 0;

  // Puts one IPv4 packet on its way. A packet byte for byte equal to one
  // that recv() handed out (same direction; an outbound one with the same
  // IfIdx or 0; no pseudo checksum marks) whose verdict is still open is
  // let go by the kernel itself (NF_ACCEPT, stats().accepted): it leaves as
  // it came, whatever its size, and connection tracking sees it as any
  // other packet. Every other packet (changed, made by the program, sent
  // twice, or sent after its verdict was given) is injected through the
  // raw socket: outbound packets leave through address.IfIdx (the routing
  // table decides when it is 0), longer than the interface's MTU they are
  // refused (EMSGSIZE); inbound packets are delivered to this host.
  // Checksums the address marks as pseudo are computed first; other
  // checksums are sent as they are (the IPv4 header checksum is always
  // filled in by the kernel). An injected packet carries the bypass mark,
  // so it is never diverted again, and is not tracked by conntrack.
  // Returns kResultNoHandle when not open and kResultDeviceCallFailed
  // (lastError set) for a packet that is not IPv4, shorter than its header
  // or longer than kMaxPacketSize, or that the kernel refused. An inbound
  // packet whose destination is not an address of this host (in the
  // namespace the device was opened in) would be routed out with a foreign
  // source: it is dropped with EADDRNOTAVAIL and counted in
  // stats().foreignInbound. `writeLength` may be null.
  //
  // A packet sent by the thread in recv() while more packets it received
  // are still waiting to be returned is copied (or its verdict noted) and
  // sent later, together with the others, before recv() next waits for the
  // queue (or on cancel and close), which saves a system call per packet.
  // With the injection thread (DeviceOptions::injectionThread) that holds
  // for every packet the thread that last called recv() injects: the last
  // one of a batch sets the whole lot off at once, and the device's own
  // thread sends it while the receiving thread goes on; packets of that
  // thread leave in the order it sent them. Such a send returns kResultOk
  // once the packet passed the checks above; if the kernel then refuses
  // it, stats().injectErrors counts it. close() returns only after every
  // packet accepted this way has been handed to the kernel. Verdicts from
  // any other thread go to the kernel before send returns.
  [[nodiscard]] virtual int send(const void* packet, std::size_t length, const Address& address,
                                 std::size_t* writeLength) = 0;

  // As send(); when the packet is let go by the kernel's verdict (see
  // send), the rest of its connection skips the diversion from then on, in
  // both directions: the verdict re-runs the packet through the service's
  // chain with DeviceOptions::flowMark added to its mark, where the mark
  // passes to the connection's conntrack mark and is taken off the packet
  // again (so it leaves with its own mark and route), and packets of
  // connections carrying that mark are never queued
  // (stats().flowsBypassed). A packet that already carries the flow bit,
  // a packet that takes the raw socket, and flowMark 0 get no bypass. The
  // bypass lasts as long as the conntrack entry, also past close().
  // Devices without it send as send() does.
  [[nodiscard]] virtual int sendAndBypassFlow(const void* packet, std::size_t length, const Address& address,
                                              std::size_t* writeLength) {
    return send(packet, length, address, writeLength);
  }

  // From the thread that calls recv(): the packet its last recv() handed
  // out will not be sent back; it is dropped now instead of at its bound,
  // and its connection's next packets are dropped when read (see recv).
  // Nothing happens when it was sent back already or another thread calls.
  virtual void discardLast() {}

  // Makes a waiting recv() and every later one return at once with
  // ECANCELED, until the device is closed or opened again.
  virtual void cancel() = 0;

  // Removes the rule set and closes the queue and the raw socket. Packets
  // handed out and not sent back are dropped; packets still waiting in the
  // queue are let through. Safe when not open.
  virtual void close() = 0;

  [[nodiscard]] virtual bool isOpen() const = 0;
  [[nodiscard]] virtual int lastError() const = 0;
  [[nodiscard]] virtual DeviceStats stats() const = 0;
};

// The Linux device (NFQUEUE + iptables + raw socket). Not open yet.
[[nodiscard]] std::unique_ptr<Device> makeDevice(DeviceOptions options = {});

}  // namespace divert
