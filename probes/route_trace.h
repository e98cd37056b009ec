// The route to an address: ICMP echoes with growing TTL values, many in
// flight at once; each router on the way answers with a time-exceeded
// message, the target with an echo reply.
//
// Threads: TraceRoute runs entirely on the calling thread (its echo
// completions run inside its own alertable waits). Any thread may trace;
// traces share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probes {

struct TraceParameters {
  std::string host;               // IPv4 literal or name
  std::size_t payload_size = 32;  // bytes of 0x45 per echo
  std::uint32_t timeout_ms = 1000;
  int most_in_flight = 10;
  bool pre_check = true;          // one echo to the target first
  int most_hops = 128;            // TTLs below this are tried
};

struct TraceHop {
  int number = 0;                  // the TTL, from 1
  std::uint32_t address = 0;       // who answered (in_addr order); 0 for none
  std::uint32_t round_trip_ms = 0;
  std::uint32_t status = 0;        // IP_STATUS of the answer (0: the target itself)

  // The dotted address, or "*" for a hop that did not answer in time.
  [[nodiscard]] std::string text() const;
};

// Results of TraceRoute.
inline constexpr int kTraceDone = 0;
inline constexpr int kTraceHopMissing = 1;      // an answer is missing, or the pre-check could not run
inline constexpr int kTraceUnresolved = 2;      // the target does not resolve (or is IPv6)
inline constexpr int kTraceNoAnswer = 3;        // the pre-check failed, or answers stopped coming
inline constexpr int kTraceNoSocket = 4;        // no ICMP socket opens
inline constexpr int kTraceSendsRefused = 5;    // more than ten sends in a row were refused

// Traces the route; `hops` gets one entry per TTL from 1 up to and
// including the target's echo reply (on kTraceDone; partial otherwise).
[[nodiscard]] int TraceRoute(const TraceParameters& parameters, std::vector<TraceHop>& hops);

}  // namespace probes
