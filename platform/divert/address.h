// The diversion address record and the constants of the diversion API.
//
// Address has the byte layout of the WinDivert 1.4 address record (24
// bytes): the capture layer fills one per received packet and the packet
// carries it until it is re-injected. Plain data: copy it freely, any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace divert {

struct Address {
  std::int64_t Timestamp = 0;  // when the packet was captured
  std::uint32_t IfIdx = 0;     // interface index
  std::uint32_t SubIfIdx = 0;  // sub-interface index (always 0 on Linux)
  // Flag byte, bit 0 first.
  std::uint8_t Direction : 1 = 0;          // kDirectionOutbound / kDirectionInbound
  std::uint8_t Loopback : 1 = 0;           // seen on a loopback interface
  std::uint8_t Impostor : 1 = 0;           // injected by us, not by the stack
  std::uint8_t PseudoIPChecksum : 1 = 0;   // IPv4 header checksum left to the NIC
  std::uint8_t PseudoTCPChecksum : 1 = 0;  // TCP checksum holds only the pseudo-header sum
  std::uint8_t PseudoUDPChecksum : 1 = 0;  // UDP checksum holds only the pseudo-header sum
  std::uint8_t Reserved : 2 = 0;
  std::uint8_t Padding[7] = {};
};

static_assert(sizeof(Address) == 24);
static_assert(offsetof(Address, Timestamp) == 0);
static_assert(offsetof(Address, IfIdx) == 8);
static_assert(offsetof(Address, SubIfIdx) == 12);
static_assert(offsetof(Address, Padding) == 17);  // the flag byte is byte 16

inline constexpr std::uint8_t kDirectionOutbound = 0;
inline constexpr std::uint8_t kDirectionInbound = 1;

// Layers.
inline constexpr int kLayerNetwork = 0;
inline constexpr int kLayerNetworkForward = 1;

// Open flags. Only the three low bits are defined, and kFlagSniff and
// kFlagDrop exclude each other.
inline constexpr std::uint64_t kFlagSniff = 1;
inline constexpr std::uint64_t kFlagDrop = 2;
inline constexpr std::uint64_t kFlagDebug = 4;
inline constexpr std::uint64_t kFlagsAll = kFlagSniff | kFlagDrop | kFlagDebug;

// Priorities.
inline constexpr int kPriorityHighest = 1000;
inline constexpr int kPriorityLowest = -1000;
inline constexpr int kPriorityMin = kPriorityLowest;
inline constexpr int kPriorityMax = kPriorityHighest;

// Flags of calcChecksums: skip the named checksum.
inline constexpr std::uint64_t kHelperNoIpChecksum = 1;
inline constexpr std::uint64_t kHelperNoIcmpChecksum = 2;
inline constexpr std::uint64_t kHelperNoIcmpv6Checksum = 4;
inline constexpr std::uint64_t kHelperNoTcpChecksum = 8;
inline constexpr std::uint64_t kHelperNoUdpChecksum = 16;

// Result codes of open, recv and send.
inline constexpr int kResultOk = 0;
inline constexpr int kResultNoThreadEvent = 2;    // per-thread wait object could not be made
inline constexpr int kResultNoHandle = 3;         // the handle is not open
inline constexpr int kResultDeviceCallFailed = 4; // the queue operation failed
inline constexpr int kResultInvalidParameter = 5; // bad flags, priority or filter
inline constexpr int kResultServiceCreate = 6;    // the service could not be installed
inline constexpr int kResultServiceStart = 7;     // the service could not be started
inline constexpr int kResultDeviceOpen = 8;       // the queue could not be opened

// The last-error value that goes with kResultInvalidParameter.
inline constexpr int kErrorInvalidParameter = EINVAL;

// Largest packet the layer hands over or accepts.
inline constexpr std::size_t kMaxPacketSize = 0xFFFF;

}  // namespace divert
