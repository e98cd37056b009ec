/*
 * Traces the route to a host with ICMP echoes of rising TTL. TraceRoute resolves the target and,
 * if asked, first uses preCheck to see whether the target answers at all. It then sends echoes for
 * TTL 1, 2 and onward, keeping a bounded number outstanding, while the socket's completion routine
 * files each answer by TTL in a shared TraceRecord. After sending stops, it drains the outstanding
 * echoes and builds the hops in TTL order up to the first successful answer.
 */
#include "probes/route_trace.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "platform/icmp_socket.h"
#include "probes/ping_engine.h"

namespace probes {

namespace {

using std::chrono::milliseconds;

constexpr std::uint8_t kPayloadByte = 0x45;
constexpr int kRefusalLimit = 10;
constexpr int kStaleChecks = 5;

// What the completions of one trace share with it.
struct TraceRecord {
  std::uint32_t target = 0;
  bool done = false;  // the target itself answered
  // Echoes sent and not yet completed; raised before each send and lowered by its completion or by
  // a refused send.
  int in_flight = 0;
  std::map<int, TraceHop> answers;  // by TTL
};

// One echo to the target with TTL 128, waited for on this thread: its
// status, or nullopt when no socket opens.
std::optional<std::uint32_t> preCheck(std::uint32_t target, std::uint32_t timeout_ms) {
  int error = 0;
  std::unique_ptr<platform::IcmpSocket> socket = openProbeSocket(&error);
  if (!socket) return std::nullopt;
  std::optional<std::uint32_t> status;
  // The routine writes the local status, which the loop below checks after each wait.
  socket->setCompletionRoutine([&](const platform::IcmpSocket::Completion& c) { status = c.status; });
  const std::vector<std::uint8_t> payload(32, kPayloadByte);
  platform::IcmpSocket::Echo echo;
  echo.destination = target;
  echo.payload = payload;
  echo.ttl = 128;
  echo.timeout_ms = timeout_ms;
  if (socket->send(echo, nullptr) != platform::IcmpSocket::SendResult::kPending) {
    return platform::kIpGeneralFailure;
  }
  // The echo's own deadline ends the wait; the bound only guards a socket
  // that stopped working.
  const auto until = std::chrono::steady_clock::now() + milliseconds(timeout_ms) + std::chrono::seconds(2);
  while (!status && std::chrono::steady_clock::now() < until) {
    if (socket->alertableWait(milliseconds(timeout_ms)) == platform::IcmpSocket::WaitResult::kFailed) break;
  }
  return status.value_or(platform::kIpReqTimedOut);
}

}  // namespace

std::string TraceHop::text() const {
  // A timed-out hop prints "*" whatever address it holds; any other hop prints its address in
  // dotted form.
  if (status == platform::kIpReqTimedOut) return "*";
  char buffer[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  ::inet_ntop(AF_INET, &in, buffer, sizeof buffer);
  return buffer;
}

int TraceRoute(const TraceParameters& parameters, std::vector<TraceHop>& hops) {
  hops.clear();
  int resolve_error = 0;
  const std::uint32_t target = ResolveTarget(parameters.host, &resolve_error);
  if (resolve_error != 0) return kTraceUnresolved;

  if (parameters.pre_check) {
    const std::optional<std::uint32_t> status = preCheck(target, parameters.timeout_ms);
    // Having no socket for the check gives kTraceHopMissing, and any answer other than success
    // gives kTraceNoAnswer.
    if (!status) return kTraceHopMissing;
    if (*status != platform::kIpSuccess) return kTraceNoAnswer;
  }

  int open_error = 0;
  std::unique_ptr<platform::IcmpSocket> socket = openProbeSocket(&open_error);
  if (!socket) return kTraceNoSocket;
  const std::vector<std::uint8_t> payload(parameters.payload_size, kPayloadByte);
  // The record is shared with the completion routine, which keeps it alive for as long as the
  // socket holds that routine.
  auto record = std::make_shared<TraceRecord>();
  record->target = target;
  socket->setCompletionRoutine([record](const platform::IcmpSocket::Completion& c) {
    const int ttl = static_cast<int>(reinterpret_cast<std::intptr_t>(c.context));
    if (c.address == record->target && c.status == platform::kIpSuccess) record->done = true;
    --record->in_flight;
    record->answers[ttl] = TraceHop{ttl, c.address, c.round_trip_ms, c.status};
  });

  int result = kTraceDone;
  int ttl = 1;
  int refusals = 0;
  const int most_in_flight = std::max(parameters.most_in_flight, 1);
  // TTLs run from 1 while below most_hops, so a most_hops of 30 sends at most 29; the loop ends
  // early once the target itself answers.
  while (!record->done && ttl < parameters.most_hops) {
    // When the window of outstanding echoes is full, the loop waits in 10 ms steps for
    // completions.
    if (record->in_flight >= most_in_flight) {
      if (socket->alertableWait(milliseconds(10)) == platform::IcmpSocket::WaitResult::kFailed) {
        result = kTraceNoAnswer;
        break;
      }
      continue;
    }
    platform::IcmpSocket::Echo echo;
    echo.destination = target;
    echo.payload = payload;
    echo.ttl = static_cast<std::uint8_t>(std::min(ttl, 255));
    echo.timeout_ms = parameters.timeout_ms;
    // The TTL travels in the echo's context, so the completion knows which hop it is answering.
    echo.context = reinterpret_cast<void*>(static_cast<std::intptr_t>(ttl));
    ++record->in_flight;
    if (socket->send(echo, nullptr) == platform::IcmpSocket::SendResult::kPending) {
      refusals = 0;
      ++ttl;
      continue;
    }
    --record->in_flight;
    // Refusals count only in a row, and the eleventh consecutive one ends sending.
    if (++refusals > kRefusalLimit) {
      result = kTraceSendsRefused;
      break;
    }
  }

  // Drain: every echo ends by its deadline at the latest; answers that stop
  // coming for five waits in a row end the trace.
  int stale = 0;
  int last = record->in_flight;
  while (record->in_flight > 0) {
    if (socket->alertableWait(milliseconds(parameters.timeout_ms)) == platform::IcmpSocket::WaitResult::kFailed) {
      // A later failure never overwrites an earlier error result.
      result = result == kTraceDone ? kTraceNoAnswer : result;
      break;
    }
    if (record->in_flight == last) {
      if (++stale >= kStaleChecks) {
        result = result == kTraceDone ? kTraceNoAnswer : result;
        break;
      }
    } else {
      stale = 0;
      last = record->in_flight;
    }
  }

  if (result == kTraceDone) {
    // Every TTL sent needs an answer, though a timed-out answer still counts. A gap ends with
    // kTraceHopMissing and keeps the hops before it. With TTLs 1 to 4 sent and the target
    // answering at 3, hops holds 1, 2 and 3.
    for (int t = 1; t < ttl; ++t) {
      const auto found = record->answers.find(t);
      if (found == record->answers.end()) {
        result = kTraceHopMissing;
        break;
      }
      hops.push_back(found->second);
      if (found->second.status == platform::kIpSuccess) break;
    }
  }
  return result;
}

}  // namespace probes
