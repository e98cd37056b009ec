// SNTP requests, the checks on answers and the offset arithmetic.
#include "probes/sntp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace probes {
namespace {

constexpr std::int64_t kSecond = kTicksPerSecond;
// kMs is a thousandth of a second in ticks; the cases below treat one tick as 100 ns.
constexpr std::int64_t kMs = kTicksPerSecond / 1000;
constexpr std::int64_t kHour = 3600 * kSecond;

TEST(SntpTest, TimeStampsFromUnixTime) {
  // 1970-01-01 is 2208988800 s (0x83AA7E80) after NTP's epoch.
  EXPECT_EQ(ntpFromUnix(0), 0x83AA7E80'00000000u);
  // The upper 32 bits are whole seconds and the lower 32 a binary fraction: 1.5 s gives seconds
  // 0x83AA7E81 and fraction 0x80000000.
  EXPECT_EQ(ntpFromUnix(kSecond + kSecond / 2), 0x83AA7E81'80000000u);
  // A quarter of a second and 100 ns past it: the full reading keeps the
  // 100 ns, the request's form drops everything below the millisecond.
  EXPECT_EQ(ntpFromUnix(kSecond / 4 + 1), 0x83AA7E80'400001ADu);
  // 9999 ticks is 999.9 microseconds, under a millisecond, so the fraction stays at exactly a
  // quarter.
  EXPECT_EQ(ntpFromUnixMilliseconds(kSecond / 4 + 9999), 0x83AA7E80'40000000u);
  // ntpSpan returns the second time minus the first, in ticks, negative when the second is
  // earlier.
  EXPECT_EQ(ntpSpan(ntpFromUnix(5 * kSecond), ntpFromUnix(5 * kSecond + 1234 * kMs)), 1234 * kMs);
  EXPECT_EQ(ntpSpan(ntpFromUnix(5 * kSecond + 1234 * kMs), ntpFromUnix(5 * kSecond)), -1234 * kMs);
}

TEST(SntpTest, RequestIsAClientPacketCarryingOnlyItsTransmitTime) {
  const auto packet = makeSntpRequest(0x0102030405060708u);
  EXPECT_EQ(packet[0], 0x23);  // leap 0, version 4, mode 3
  // Bytes 1 to 39 stay zero, and bytes 40 to 47 hold the transmit time, most significant byte
  // first.
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(packet[i], 0) << "byte " << i;
  const std::array<std::uint8_t, 8> transmit = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(transmit.begin(), transmit.end(), packet.begin() + 40));
}

constexpr std::uint64_t kOriginate = 0xE1234567'89ABCDEFu;

// A server answer: leap 0, version 4, mode 4, stratum 2, our originate time,
// receive and transmit times.
std::vector<std::uint8_t> answer(std::uint8_t first = 0x24, std::uint8_t stratum = 2,
                                 std::uint64_t originate = kOriginate, std::uint64_t transmit = 0xE1234568'00000000u) {
  // Answers are 48 bytes: originate at 24, a fixed receive time at 32 and transmit at 40, each
  // written big-endian by put, which fills from byte 7 down while shifting the value right.
  std::vector<std::uint8_t> bytes(48, 0);
  bytes[0] = first;
  bytes[1] = stratum;
  auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  };
  put(24, originate);
  put(32, 0xE1234567'F0000000u);
  put(40, transmit);
  return bytes;
}

TEST(SntpTest, AnswersCountOnlyWhenEveryCheckPasses) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    SntpVerdict verdict;
  };
  auto sized = [](std::size_t n) {
    auto bytes = answer();
    bytes.resize(n, 0);
    return bytes;
  };
  // The first byte packs leap into its top two bits, version into the next three and mode into the
  // low three, so 0x64 is leap 1, 0x1C version 3 and 0xE4 leap 3. Anything but exactly 48 bytes,
  // or an originate that does not match, is kNotOurs; the rest are kRefused.
  const Case cases[] = {
      {"good", answer(), SntpVerdict::kAnswer},
      {"leap 1 (a second added today), stratum 15", answer(0x64, 15), SntpVerdict::kAnswer},
      {"version 3", answer(0x1C), SntpVerdict::kAnswer},
      {"47 bytes", sized(47), SntpVerdict::kNotOurs},
      {"49 bytes", sized(49), SntpVerdict::kNotOurs},
      {"empty", {}, SntpVerdict::kNotOurs},
      {"wrong originate", answer(0x24, 2, kOriginate + 1), SntpVerdict::kNotOurs},
      {"mode 3 (a request)", answer(0x23), SntpVerdict::kRefused},
      {"mode 5 (broadcast)", answer(0x25), SntpVerdict::kRefused},
      {"stratum 0 (kiss-o'-death)", answer(0x24, 0), SntpVerdict::kRefused},
      {"stratum 16 (unsynchronised)", answer(0x24, 16), SntpVerdict::kRefused},
      {"leap 3 (clock not synchronised)", answer(0xE4), SntpVerdict::kRefused},
      {"no transmit time", answer(0x24, 2, kOriginate, 0), SntpVerdict::kRefused},
  };
  for (const Case& c : cases) {
    SntpAnswer out;
    EXPECT_EQ(readSntpAnswer(c.bytes, kOriginate, out), c.verdict) << c.what;
    if (c.verdict == SntpVerdict::kAnswer) {
      EXPECT_EQ(out.receive, 0xE1234567'F0000000u) << c.what;
      EXPECT_EQ(out.transmit, 0xE1234568'00000000u) << c.what;
    }
  }
}

TEST(SntpTest, OffsetAndDelayFromTheFourTimes) {
  struct Case {
    const char* what;
    std::int64_t t1;  // local send (Unix ticks)
    std::int64_t t4;  // local receive
    std::int64_t server_ahead;
    std::int64_t there;   // one-way time out
    std::int64_t back;    // one-way time back
    std::int64_t hold;    // time inside the server
  };
  const std::int64_t base = 1'780'000'000 * kSecond;
  // 2036-02-07 06:28:16 UTC: NTP's seconds wrap to era 1.
  const std::int64_t era_end = (0x1'00000000LL - kNtpUnixDelta) * kSecond;
  const Case cases[] = {
      {"symmetric path, server 3 h ahead", base, 0, 3 * kHour, 10 * kMs, 10 * kMs, 1 * kMs},
      {"asymmetric path: error half the difference", base, 0, -2 * kHour, 30 * kMs, 10 * kMs, 0},
      {"server already in the next era", era_end - kSecond, 0, 3 * kHour, 5 * kMs, 5 * kMs, 0},
  };
  for (const Case& c : cases) {
    // The server's receive and send times are its local ones shifted by server_ahead.
    const std::int64_t t2_local = c.t1 + c.there;
    const std::int64_t t3_local = t2_local + c.hold;
    const std::int64_t t4 = t3_local + c.back;
    const SntpSample s = sntpSample(ntpFromUnix(c.t1), ntpFromUnix(t2_local + c.server_ahead),
                                    ntpFromUnix(t3_local + c.server_ahead), ntpFromUnix(t4));
    // The expected values follow the SNTP formulas: the second row gives -2 h + (30 - 10)/2 ms =
    // -2 h + 10 ms, and the first row's delay is 20 ms, with the 1 ms inside the server left out.
    EXPECT_EQ(s.offset, c.server_ahead + (c.there - c.back) / 2) << c.what;
    EXPECT_EQ(s.delay, c.there + c.back) << c.what;
  }
}

}  // namespace
}  // namespace probes
