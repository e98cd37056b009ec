// SNTP (client mode, UDP port 123): the 48-byte request, the checks an
// answer must pass, the clock offset it gives, and one exchange with a
// server.
//
// Times are Unix time in 100-ns units (int64) inside the program and NTP
// time stamps on the wire (64 bits: seconds since 1900 in the high half, the
// fraction of a second in the low half, big-endian). Differences of time
// stamps are taken modulo 2^64, so they stay right across an NTP era.
//
// Plain functions over values: any thread. askSntpServer blocks for up to
// the resolver's time plus kSntpWait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace probes {

inline constexpr std::size_t kSntpPacketSize = 48;
inline constexpr std::uint16_t kNtpPort = 123;
// The longest wait for the request to go out and, separately, for the answer.
inline constexpr std::chrono::milliseconds kSntpWait{1000};

// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01 (Unix's).
inline constexpr std::int64_t kNtpUnixDelta = 2208988800;
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100-ns units

// The NTP time stamp of a Unix time in 100-ns units, to the full precision
// of the fraction.
[[nodiscard]] std::uint64_t ntpFromUnix(std::int64_t unix_ticks);
// The same with the fraction taken from the whole milliseconds only: the
// form our requests carry as their transmit time.
[[nodiscard]] std::uint64_t ntpFromUnixMilliseconds(std::int64_t unix_ticks);
// The span from `from` to `to` (both NTP time stamps) in 100-ns units.
[[nodiscard]] std::int64_t ntpSpan(std::uint64_t from, std::uint64_t to);

// The request: LI 0, version 4, mode 3 (client), every other field zero but
// the transmit time stamp.
[[nodiscard]] std::array<std::uint8_t, kSntpPacketSize> makeSntpRequest(std::uint64_t transmit);

// What a datagram from the server's address and port is to the exchange.
enum class SntpVerdict {
  kAnswer,   // the answer to our request, usable
  kNotOurs,  // not an answer to this request (wrong size or originate time): ignored, keep waiting
  kRefused,  // the server's answer to this request, but unusable (mode, stratum, leap, no time)
};

struct SntpAnswer {
  std::uint64_t receive = 0;   // T2: when the server received the request
  std::uint64_t transmit = 0;  // T3: when it sent the answer
  int stratum = 0;
};

// Checks a datagram against the request whose transmit time stamp was
// `originate`. An answer counts only when it is exactly 48 bytes, carries
// `originate` as its originate time stamp, is in mode 4 (server), has a
// stratum from 1 to 15, a leap indicator other than 3 (unsynchronised) and
// a non-zero transmit time. `out` is filled for kAnswer only. Reads nothing
// outside `datagram`.
[[nodiscard]] SntpVerdict readSntpAnswer(std::span<const std::uint8_t> datagram, std::uint64_t originate,
                                         SntpAnswer& out);

// One completed exchange, in 100-ns units.
struct SntpSample {
  std::int64_t offset = 0;  // server time minus local time: ((T2 - T1) + (T3 - T4)) / 2
  std::int64_t delay = 0;   // round trip without the server's own time: (T4 - T1) - (T3 - T2)
};

// The offset and delay of an exchange from its four time stamps.
[[nodiscard]] SntpSample sntpSample(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4);

// Asks `host` (a name or an IPv4 literal, resolved to its first IPv4
// address) once: sends a request stamped from `unix_now` (the local system
// clock, Unix time in 100-ns units) and waits up to kSntpWait for its
// answer. Datagrams from any other address or port, and kNotOurs ones, are
// ignored while the wait lasts; a kRefused answer ends the exchange at
// once. nullopt when the host does not resolve, the request cannot be sent,
// the server refused or nothing usable came in time.
[[nodiscard]] std::optional<SntpSample> askSntpServer(const std::string& host,
                                                      const std::function<std::int64_t()>& unix_now);

}  // namespace probes
