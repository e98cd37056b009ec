// The fastest node area over real delay lines: three areas 5, 20 and 40 ms
// away through a chain of routers, and one whose echoes are dropped.
#include "probes/fastest_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/chain_topology.h"

namespace {

using test_support::ChainOptions;
using test_support::ChainRouter;
using test_support::ChainTopology;

TEST(FastestAreaNetns, NearestAreaWinsAndTheDroppingOneNever) {
  VX_SKIP_UNLESS_NETNS();
  ChainOptions options{std::vector<ChainRouter>(3)};
  options.routers[0].delay_ms = 5;
  options.routers[1].delay_ms = 15;
  options.routers[2].delay_ms = 20;
  options.routers[2].drop_echoes_to = {"10.62.0.9"};
  ChainTopology chain(options);
  ASSERT_TRUE(chain.ok()) << chain.error();

  const std::string near = ChainTopology::routerAddress(2);   // behind router 1: 5 ms
  const std::string middle = ChainTopology::routerAddress(3); // behind routers 1 and 2: 20 ms
  const std::string far = chain.targetAddress();              // behind all three: 40 ms
  const std::string input = R"({"lines":{"node_area":[)"
                            R"({"area_id":1,"area_name":"far","speed_address":")" + far + R"("},)"
                            R"({"area_id":2,"area_name":"dropping","speed_address":"10.62.0.9"},)"
                            R"({"area_id":3,"area_name":"middle","speed_address":")" + middle + R"("},)"
                            R"({"area_id":4,"area_name":"near","speed_address":")" + near + R"("}]}})";
  // runInside runs the selection inside the client's network; its optional result is checked
  // before use.
  const auto result = chain.client().runInside([&] { return probes::GetFastNodeArea(input); });
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->success) << result->error;
  EXPECT_EQ(result->area_id, 4);
  EXPECT_GE(result->ping, 5);
  // The winner's ping must be at least the near area's 5 ms path and below the middle area's 20
  // ms.
  EXPECT_LT(result->ping, 20);
  for (const Json::Value& area : result->log["area_ping_info"]) {
    const int id = area["area_id"].asInt();
    // The dropping area may hold only -1 samples; for the others -1 losses are tolerated, but each
    // real sample must be at least its path delay.
    if (id == 2) {
      for (const Json::Value& sample : area["ping_list"]) EXPECT_EQ(sample.asInt(), -1);
    } else {
      for (const Json::Value& sample : area["ping_list"]) {
        if (sample.asInt() >= 0) {
          EXPECT_GE(sample.asInt(), id == 4 ? 5 : id == 3 ? 20 : 40) << id;
        }
      }
    }
  }

  // Every area dropping: error 4, ping -1.
  const auto none = chain.client().runInside([&] {
    return probes::GetFastNodeArea(R"({"lines":{"node_area":[{"area_id":9,"speed_address":"10.62.0.9"}]}})");
  });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->success);
  EXPECT_EQ(none->error, 4);
  EXPECT_EQ(none->ping, -1);
}

}  // namespace
