// Route traces through a chain of real routers (network namespaces):
// client -> routers -> target, every router answering expired TTLs.
#include "probes/route_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/icmp_socket.h"
#include "tests/support/chain_topology.h"

namespace {

using test_support::ChainOptions;
using test_support::ChainRouter;
using test_support::ChainTopology;

// result starts at -1, so a namespace run that returns nothing shows as -1 with no hops.
struct Traced {
  int result = -1;
  std::vector<std::string> hops;
};

// The trace runs inside the client namespace, and the hops are turned into text there, so only
// strings leave it.
Traced traceFromClient(ChainTopology& chain, probes::TraceParameters parameters) {
  const auto ran = chain.client().runInside([&] {
    Traced out;
    std::vector<probes::TraceHop> hops;
    out.result = probes::TraceRoute(parameters, hops);
    for (const probes::TraceHop& hop : hops) out.hops.push_back(hop.text());
    return out;
  });
  return ran.value_or(Traced{});
}

// Only the host is set; every other parameter keeps its default.
probes::TraceParameters to(const std::string& host) {
  probes::TraceParameters p;
  p.host = host;
  return p;
}

TEST(RouteTrace, FourRoutersThenTheTargetAndNothingAfter) {
  VX_SKIP_UNLESS_NETNS();
  ChainTopology chain(ChainOptions{std::vector<ChainRouter>(4)});
  ASSERT_TRUE(chain.ok()) << chain.error();
  const Traced traced = traceFromClient(chain, to(chain.targetAddress()));
  EXPECT_EQ(traced.result, probes::kTraceDone);
  // Each router appears once in chain order, followed by the target, and no hop comes after it.
  EXPECT_EQ(traced.hops, (std::vector<std::string>{ChainTopology::routerAddress(1), ChainTopology::routerAddress(2),
                                                   ChainTopology::routerAddress(3), ChainTopology::routerAddress(4),
                                                   chain.targetAddress()}));

  // Names that do not resolve and IPv6 literals: 2, no hops.
  for (const char* host : {"no-such-host.invalid", "::1", ""}) {
    // The empty host is refused the same way: kTraceUnresolved and no hops.
    const Traced bad = traceFromClient(chain, to(host));
    EXPECT_EQ(bad.result, probes::kTraceUnresolved) << host;
    EXPECT_TRUE(bad.hops.empty()) << host;
  }

  // Echoes rejected on the way out (pre-check off): every send is refused.
  ASSERT_TRUE(chain.client()
                  .exec({"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "REJECT"})
                  .ok());
  // The REJECT rule stays in the client namespace for good, which is why this is the test's last
  // trace.
  probes::TraceParameters rejected = to(chain.targetAddress());
  rejected.pre_check = false;
  EXPECT_EQ(traceFromClient(chain, rejected).result, probes::kTraceSendsRefused);
}

TEST(RouteTrace, SilentRouterAndSilentTarget) {
  VX_SKIP_UNLESS_NETNS();
  ChainOptions options{std::vector<ChainRouter>(4)};
  // routers counts from 0 while routerAddress counts from 1, so routers[1] is router 2, the hop
  // expected as "*".
  options.routers[1].drop_time_exceeded = true;           // router 2 never says "expired"
  options.routers[3].drop_echoes_to = {"10.62.0.7"};      // router 4 drops echoes to one target address
  ChainTopology chain(options);
  ASSERT_TRUE(chain.ok()) << chain.error();

  const Traced traced = traceFromClient(chain, to(chain.targetAddress()));
  EXPECT_EQ(traced.result, probes::kTraceDone);
  // A silent router becomes "*" and the trace goes on past it to the target.
  EXPECT_EQ(traced.hops, (std::vector<std::string>{ChainTopology::routerAddress(1), "*",
                                                   ChainTopology::routerAddress(3), ChainTopology::routerAddress(4),
                                                   chain.targetAddress()}));

  const Traced silent = traceFromClient(chain, to("10.62.0.7"));
  // When the target stays silent the result is kTraceNoAnswer and no hops are kept, not even those
  // of the routers that answered.
  EXPECT_EQ(silent.result, probes::kTraceNoAnswer);
  EXPECT_TRUE(silent.hops.empty());
}

}  // namespace
