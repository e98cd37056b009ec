/*
 * Builds SNTP requests, checks answers and turns the four time stamps of an exchange into an
 * offset and a delay. Unix readings in 100-ns units become NTP stamps through ntpStamp, and stamp
 * differences come back to 100-ns units through rawToTicks, which rounds in 128-bit arithmetic.
 * askSntpServer ties these together: it stamps the request with the millisecond-truncated send
 * time, filters arriving datagrams through readSntpAnswer until the deadline, and builds the
 * sample from full-precision local readings.
 */
#include "probes/sntp.h"

#include <arpa/inet.h>

#include <array>

#include "base/span_reader.h"
#include "platform/udp_socket.h"

namespace probes {

namespace {

// Byte offsets of the originate, receive and transmit time stamps within the 48-byte packet.
constexpr std::size_t kOriginateAt = 24;
constexpr std::size_t kReceiveAt = 32;
constexpr std::size_t kTransmitAt = 40;
constexpr std::uint8_t kModeClient = 3;
constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kVersion = 4;
constexpr std::uint8_t kLeapUnsynchronised = 3;

// Floor division and remainder, so times before 1970 split the same way.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads eight bytes big-endian from `at`; it yields 0 when the slice does not fit, which
// readSntpAnswer rules out by checking the size first.
std::uint64_t be64(const base::SpanReader& in, std::size_t at) {
  const auto bytes = in.slice(at, 8);
  std::uint64_t v = 0;
  if (bytes) {
    for (const std::uint8_t b : *bytes) v = (v << 8) | b;
  }
  return v;
}

void putBe64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t ntpStamp(std::int64_t unix_ticks, std::int64_t fraction_ticks) {
  const std::int64_t seconds = floorDiv(unix_ticks, kTicksPerSecond);
  const auto ntp_seconds = static_cast<std::uint64_t>(seconds + kNtpUnixDelta) & 0xFFFFFFFFu;
  // Rounded to the nearest fraction unit, so a span of stamps converts back
  // to the exact span of readings.
  const auto ticks = static_cast<std::uint64_t>(fraction_ticks);
  const auto per_second = static_cast<std::uint64_t>(kTicksPerSecond);
  // fraction_ticks is below 10^7 < 2^24, so the shift fits in 64 bits and the fraction stays below
  // 2^32: 5,000,000 ticks give 2^31, and 9,999,999 give 4294966867, never carrying into the
  // seconds.
  const std::uint64_t fraction = ((ticks << 32) + per_second / 2) / per_second;
  return (ntp_seconds << 32) | fraction;
}

// round(raw * 10^7 / 2^shift) for a signed count of 2^-32 s units (halves
// away from minus infinity).
std::int64_t rawToTicks(__int128 raw, int shift) {
  const __int128 one = 1;
  // Adding half of 2^shift before the floored shift rounds to nearest: raw 2^31 with shift 32
  // (half a second) gives (10^7 + 1) / 2, floored to 5,000,000.
  const __int128 scaled = raw * kTicksPerSecond + (one << (shift - 1));
  const __int128 floored = scaled >= 0 ? scaled >> shift : -((-scaled + (one << shift) - 1) >> shift);
  return static_cast<std::int64_t>(floored);
}

}  // namespace

std::uint64_t ntpFromUnix(std::int64_t unix_ticks) {
  // `within` is the reading's place inside its second, from 0 to 9,999,999: -1 gives 9,999,999,
  // with floorDiv putting it in second -1.
  const std::int64_t within = unix_ticks - floorDiv(unix_ticks, kTicksPerSecond) * kTicksPerSecond;
  return ntpStamp(unix_ticks, within);
}

std::uint64_t ntpFromUnixMilliseconds(std::int64_t unix_ticks) {
  const std::int64_t within = unix_ticks - floorDiv(unix_ticks, kTicksPerSecond) * kTicksPerSecond;
  // Dropping within % 10,000 keeps whole milliseconds only (10,000 ticks each), so 1,234,567 ticks
  // become 1,230,000.
  return ntpStamp(unix_ticks, within - within % 10'000);
}

std::int64_t ntpSpan(std::uint64_t from, std::uint64_t to) {
  // Modulo 2^64 the difference is right whatever the eras; as a signed
  // value it covers +-68 years.
  return rawToTicks(static_cast<std::int64_t>(to - from), 32);
}

std::array<std::uint8_t, kSntpPacketSize> makeSntpRequest(std::uint64_t transmit) {
  std::array<std::uint8_t, kSntpPacketSize> packet{};
  // Version 4 in bits 3-5 and mode 3 in bits 0-2 make the first byte 0x23; the leap bits stay 0.
  packet[0] = static_cast<std::uint8_t>((kVersion << 3) | kModeClient);
  putBe64(packet.data() + kTransmitAt, transmit);
  return packet;
}

SntpVerdict readSntpAnswer(std::span<const std::uint8_t> datagram, std::uint64_t originate, SntpAnswer& out) {
  if (datagram.size() != kSntpPacketSize) return SntpVerdict::kNotOurs;
  const base::SpanReader in(datagram);
  // A server copies the request's transmit stamp into the originate field, so a mismatch means the
  // datagram answers some other request.
  if (be64(in, kOriginateAt) != originate) return SntpVerdict::kNotOurs;
  const std::uint8_t leap = datagram[0] >> 6;
  const std::uint8_t mode = datagram[0] & 0x07;
  const int stratum = datagram[1];
  const std::uint64_t transmit = be64(in, kTransmitAt);
  if (mode != kModeServer || stratum < 1 || stratum > 15 || leap == kLeapUnsynchronised || transmit == 0) {
    return SntpVerdict::kRefused;
  }
  out.receive = be64(in, kReceiveAt);
  out.transmit = transmit;
  out.stratum = stratum;
  return SntpVerdict::kAnswer;
}

SntpSample sntpSample(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4) {
  SntpSample s;
  // Summed in 128 bits, so neither the sum nor the halving loses anything.
  const __int128 out_and_back =
      static_cast<__int128>(static_cast<std::int64_t>(t2 - t1)) + static_cast<std::int64_t>(t3 - t4);
  // A shift of 33 divides by 2^32 to reach seconds and by 2 for the mean in one rounded step.
  s.offset = rawToTicks(out_and_back, 33);
  s.delay = ntpSpan(t1, t4) - ntpSpan(t2, t3);
  return s;
}

std::optional<SntpSample> askSntpServer(const std::string& host, const std::function<std::int64_t()>& unix_now) {
  sockaddr_in server{};
  if (!platform::resolveUdpIpv4(host.c_str(), kNtpPort, server)) return std::nullopt;
  platform::UdpSocket socket;
  if (!socket.ok()) return std::nullopt;

  const std::int64_t sent_at = unix_now();
  // The request carries the time to the millisecond; the offset is worked
  // out from the full reading, which the server's stamps are compared with.
  const std::uint64_t originate = ntpFromUnixMilliseconds(sent_at);
  const auto request = makeSntpRequest(originate);
  if (!socket.sendTo(server, request, kSntpWait)) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + kSntpWait;
  // One byte more than a packet, so a longer datagram shows up as 49 bytes (or truncated) and
  // fails the size check as kNotOurs.
  std::array<std::uint8_t, kSntpPacketSize + 1> buffer{};
  platform::UdpSocket::Received got;
  while (socket.receiveUntil(buffer, deadline, got)) {
    const std::int64_t received_at = unix_now();
    const bool from_server =
        got.from.sin_addr.s_addr == server.sin_addr.s_addr && got.from.sin_port == server.sin_port;
    if (from_server) {
      SntpAnswer answer;
      const auto bytes = std::span<const std::uint8_t>(buffer.data(), got.truncated ? buffer.size() : got.size);
      switch (readSntpAnswer(bytes, originate, answer)) {
        case SntpVerdict::kAnswer:
          // T1 and T4 come from the full-precision readings, not from the millisecond-truncated
          // originate sent on the wire.
          return sntpSample(ntpFromUnix(sent_at), answer.receive, answer.transmit, ntpFromUnix(received_at));
        case SntpVerdict::kRefused:
          return std::nullopt;
        case SntpVerdict::kNotOurs:
          break;
      }
    }
    // Ends the wait even when datagrams keep arriving past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return std::nullopt;
}

}  // namespace probes
