#include "probes/route_trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "probes/ping_engine.h"
#include "tests/probes/fake_icmp_socket.h"

namespace {

// Without an ICMP socket: the pre-check cannot run (1), or, without the
// pre-check, the trace cannot (4). Unresolvable targets come first (2).
TEST(RouteTraceNoSocket, PreCheckGivesOneTraceGivesFour) {
  auto network = std::make_shared<test_support::FakeIcmpNetwork>();
  network->failOpening(EPERM);
  probes::setIcmpOpener(network->opener());
  std::vector<probes::TraceHop> hops;
  probes::TraceParameters parameters;
  parameters.host = "10.0.0.1";
  EXPECT_EQ(probes::TraceRoute(parameters, hops), probes::kTraceHopMissing);
  parameters.pre_check = false;
  EXPECT_EQ(probes::TraceRoute(parameters, hops), probes::kTraceNoSocket);
  parameters.host = "::1";
  EXPECT_EQ(probes::TraceRoute(parameters, hops), probes::kTraceUnresolved);
  EXPECT_TRUE(hops.empty());
  probes::setIcmpOpener({});
}

}  // namespace
