// End-to-end acceleration: the session's main paths (listed, unlisted and
// blocked addresses, remote DNS, listed programs, refused requests, a lost
// node) in the three-namespace topology of acceleration_fixture.h.
#include "tests/e2e/acceleration_fixture.h"

namespace {

using namespace e2e;

TEST_F(AccelerationTest, ListedAddressIsTunnelledUnlistedStaysDirectBlockedIsDroppedAndCloseStopsOnce) {
  const Json::Value rule = json(R"({"type":"rule","RuleMode":"e2e","rules":[
      {"type":"ip_data","priority":-200,"remote_ip_list":["10.77.2.2"],"block_ip_list":["10.77.2.4"]}]})");
  // This baseline is an ASSERT, so a broken topology stops the test before the rule is applied;
  // without it a later kDirect result would prove nothing.
  ASSERT_EQ(peerOf(send("udp", kListedServer)), kDirect) << "before acceleration every flow is direct";

  ASSERT_NO_FATAL_FAILURE(accelerate(rule));

  EXPECT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  // 2097152 bytes over TCP test a bulk stream through the tunnel rather than a single datagram,
  // and the echo must report that same count back.
  const CommandResult bulk = send("tcp", kListedServer, {"--bytes", "2097152"});
  EXPECT_EQ(peerOf(bulk), kViaNode);
  EXPECT_NE(bulk.output.find("bytes=2097152 ok"), std::string::npos) << bulk.output;  // echo byte-identical

  EXPECT_EQ(peerOf(send("udp", kUnlistedServer)), kDirect);
  EXPECT_EQ(peerOf(send("tcp", kUnlistedServer, {"--bytes", "100000"})), kDirect);

  for (const std::string proto : {"udp", "tcp"}) {
    // The 1500 ms timeout keeps the two blocked sends from stalling the test. A dropped flow gets
    // no answer, so the sender exits with 1, and rfind at position 0 checks that its output starts
    // with "error".
    const CommandResult blocked = send(proto, kOtherServer, {"--timeout-ms", "1500"});
    EXPECT_EQ(blocked.exitCode, 1) << proto << ": " << blocked.output;
    EXPECT_EQ(blocked.output.rfind("error", 0), 0u) << proto << ": " << blocked.output;
  }

  // post returns the page-event index to search from, so waitPage and pageEvents below only see
  // events that follow the close request.
  const std::size_t from = driver_.post(R"({"type":"accelerate.close","context":"c2"})");
  // The close must report "stopped" within 15 s, carrying the caller's context c2, an empty
  // message and zero codes.
  auto stopped = driver_.waitPage([](const Json::Value& e) { return isStatus(e, "stopped"); }, from, 15s);
  ASSERT_TRUE(stopped.has_value()) << driver_.transcript();
  EXPECT_EQ((*stopped)["call_source"].asString(), "accelerate.close") << compact(*stopped);
  EXPECT_EQ((*stopped)["context"].asString(), "c2") << compact(*stopped);
  EXPECT_EQ((*stopped)["message"].asString(), "") << compact(*stopped);
  EXPECT_EQ((*stopped)["error.code"].asInt(), 0) << compact(*stopped);
  EXPECT_EQ((*stopped)["accelerate_status"].asInt(), 0) << compact(*stopped);
  expectIdleWithStartThreads();
  // Counting at once could pass while a second report is still on its way.
  std::this_thread::sleep_for(500ms);  // room for a second "stopped" to show up
  EXPECT_EQ(countStatus(driver_.pageEvents(from), "stopped"), 1) << driver_.transcript();

  EXPECT_EQ(peerOf(send("udp", kListedServer)), kDirect) << "after the close every flow is direct again";
}

TEST_F(AccelerationTest, RemoteDnsNameIsAskedThroughTheNodeAndItsAddressIsLearned) {
  if (!haveDnsServer_) GTEST_SKIP() << "dnsmasq is not installed";
  if (!runCommand({"sh", "-c", "command -v dig"}).ok()) GTEST_SKIP() << "dig is not installed";
  const Json::Value rule = json(R"({"type":"rule","rules":[
      {"type":"dns","priority":-200,"remote_dns_list":["svc\\.e2e\\.test"],"remote_dns_server":"10.77.2.2"}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));
  // This is checked before the query because kOtherServer is only tunnelled once a DNS answer
  // teaches the engine its address.
  EXPECT_EQ(peerOf(send("udp", kOtherServer)), kDirect) << "nothing has been learned about 10.77.2.4 yet";

  // dig runs in the client namespace and asks kListedServer for the A record; two tries of 2 s
  // each fit inside the 20 s command limit.
  const CommandResult dig = runCommand(
      {"ip", "netns", "exec", client_, "dig", "@" + kListedServer, "svc.e2e.test", "A", "+short", "+time=2", "+tries=2"},
      20s);
  ASSERT_TRUE(dig.ok()) << dig.output;
  EXPECT_EQ(dig.output, kOtherServer + "\n");
  const std::string asked = "query[A] svc.e2e.test from ";
  // The query line may not be in the server's log yet, so the test polls for up to 5 s before
  // reading the sender address from it.
  ASSERT_TRUE(waitUntil([&] { return readFile(dnsLog()).find(asked) != std::string::npos; }, 5s))
      << readFile(dnsLog());
  const std::string log = readFile(dnsLog());
  // The query must come from the node's address and never from the client's direct one, which
  // shows the lookup itself went through the tunnel.
  EXPECT_NE(log.find(asked + kViaNode), std::string::npos) << log;
  EXPECT_EQ(log.find(asked + kDirect), std::string::npos) << log;

  EXPECT_EQ(peerOf(send("udp", kOtherServer)), kViaNode) << "the answer's address is now routed remotely";
  EXPECT_EQ(peerOf(send("tcp", kOtherServer, {"--bytes", "100000"})), kViaNode);
  EXPECT_EQ(peerOf(send("udp", kUnlistedServer)), kDirect);
}

// Matching by program name: the sends that the listed vxlaunch shell starts as its children must
// go via the node, while the same sends run outside it stay direct.
TEST_F(AccelerationTest, ListedProgramAndTheProgramsItStartsAreTunnelled) {
  // The listed program: a shell under a name of the test's own, which
  // starts veloxa-echo as its child.
  const std::string launcher = dir_ + "/vxlaunch";
  // The copy is a real executable under the name vxlaunch, so its process carries that name rather
  // than the shell's.
  fs::copy_file("/bin/sh", launcher);  // follows the link to the real shell
  ::chmod(launcher.c_str(), 0755);
  const Json::Value rule = json(R"({"type":"rule","rules":[
      {"type":"process","priority":-200,"process_name_list":["vxlaunch"],"match_target":"remote"}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));

  EXPECT_EQ(peerOf(send("udp", kUnlistedServer)), kDirect) << "an unlisted program stays direct";

  const std::string echo = kBinDir + "/veloxa-echo send ";
  // "; exit" keeps each send a child of the shell rather than an exec of it.
  const CommandResult children =
      runCommand({"ip", "netns", "exec", client_, launcher, "-c",
                  echo + "udp " + kUnlistedServer + " " + kUdpPort + " && " + echo + "tcp " + kUnlistedServer + " " +
                      kTcpPort + " --bytes 100000; exit $?"},
                 30s);
  ASSERT_TRUE(children.ok()) << children.output;
  // "&&" fixes the order: the UDP line comes first, and the TCP send only runs if the UDP one
  // succeeded.
  std::istringstream lines(children.output);
  std::string udpLine, tcpLine;
  std::getline(lines, udpLine);
  std::getline(lines, tcpLine);
  EXPECT_EQ(udpLine, "peer=" + kViaNode + " bytes=64 ok") << children.output;
  EXPECT_EQ(tcpLine, "peer=" + kViaNode + " bytes=100000 ok") << children.output;

  // The same TCP send outside the launcher stays direct, so the tunnelling above came from the
  // process rule and not from the address.
  EXPECT_EQ(peerOf(send("tcp", kUnlistedServer, {"--bytes", "100000"})), kDirect);
}

// Requests the engine refuses at once, without a session: the page gets an
// "error" status carrying the request's context.
TEST_F(AccelerationTest, InvalidConnectionParametersAreRefusedAtOnce) {
  // Each case overrides one connection parameter with an out-of-range or empty value and names the
  // exact message the engine must return for it.
  struct Case {
    const char* key;
    Json::Value value;
    const char* message;
  };
  const Case cases[] = {
      {"node.port", 0, "错误的端口号"},
      {"node.port", 65536, "错误的端口号"},
      {"node.ip", "", "错误的节点地址 node.ip"},
  };
  const Json::Value rule = json(R"({"type":"rule","rules":[]})");
  // n gives every request its own context (bad0, bad1, bad2), so waitPage picks this case's reply
  // and not an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    // On any failure inside this iteration, the trace prints the key and its value.
    SCOPED_TRACE(std::string(c.key) + "=" + compact(c.value));
    Json::Value parameters = connectParameters();
    parameters[c.key] = c.value;
    const std::string context = "bad" + std::to_string(n++);
    const std::size_t from = driver_.post(accelerateText(context, rule, parameters));
    auto reply = driver_.waitPage([&](const Json::Value& e) { return e["context"].asString() == context; }, from, 5s);
    ASSERT_TRUE(reply.has_value()) << driver_.transcript();
    EXPECT_TRUE(isStatus(*reply, "error")) << compact(*reply);
    EXPECT_EQ((*reply)["error.code"].asInt(), -2) << compact(*reply);
    EXPECT_EQ((*reply)["message"].asString(), c.message) << compact(*reply);
    EXPECT_EQ((*reply)["error.message"].asString(), c.message) << compact(*reply);
    // After each refusal, status() must still read state 0.
    auto status = driver_.status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["state"].asInt(), 0);
  }
  // Counted from event 0: no refused request may ever have produced a connected or stopped event.
  EXPECT_EQ(countStatus(driver_.pageEvents(0), "connected") + countStatus(driver_.pageEvents(0), "stopped"), 0)
      << driver_.transcript();
}

TEST_F(AccelerationTest, SecondAccelerateWhileRunningIsRefusedAndTheFirstKeepsWorking) {
  const Json::Value rule =
      json(R"({"type":"rule","rules":[{"type":"ip_data","priority":-200,"remote_ip_list":["10.77.2.2"]}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));

  // from is taken before the second request, so the stopped count at the end covers only what
  // followed it. The refusal must not end the first session.
  const std::size_t from = driver_.post(accelerateText("again", rule));
  auto reply = driver_.waitPage([](const Json::Value& e) { return e["context"].asString() == "again"; }, from, 5s);
  ASSERT_TRUE(reply.has_value()) << driver_.transcript();
  EXPECT_TRUE(isStatus(*reply, "error")) << compact(*reply);
  EXPECT_EQ((*reply)["error.code"].asInt(), -3) << compact(*reply);
  EXPECT_EQ((*reply)["message"].asString(), "当前正在加速") << compact(*reply);

  EXPECT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  EXPECT_EQ(peerOf(send("tcp", kListedServer, {"--bytes", "100000"})), kViaNode);
  auto status = driver_.status();
  ASSERT_TRUE(status.has_value());
  // While the first session keeps running, status reads state 2.
  EXPECT_EQ((*status)["state"].asInt(), 2);
  EXPECT_EQ(countStatus(driver_.pageEvents(from), "stopped"), 0) << driver_.transcript();
}

// A wrong password reaches the node but fails at login. The session stops with the node error
// message and error.code 0, and never reports connected.
TEST_F(AccelerationTest, RejectedLoginStopsWithTheNodeErrorAndReturnsToIdle) {
  Json::Value parameters = connectParameters();
  parameters["password"] = "not-the-password";
  const std::size_t from =
      driver_.post(accelerateText("c1", json(R"({"type":"rule","rules":[]})"), parameters));
  auto stopped = driver_.waitPage([](const Json::Value& e) { return isStatus(e, "stopped"); }, from, 20s);
  ASSERT_TRUE(stopped.has_value()) << driver_.transcript();
  EXPECT_EQ((*stopped)["message"].asString(), "连接节点出错") << compact(*stopped);
  EXPECT_EQ((*stopped)["error.code"].asInt(), 0) << compact(*stopped);
  EXPECT_EQ((*stopped)["accelerate_status"].asInt(), 0) << compact(*stopped);
  EXPECT_EQ(countStatus(driver_.pageEvents(from), "connected"), 0) << driver_.transcript();
  expectIdleWithStartThreads();
  EXPECT_EQ(peerOf(send("udp", kListedServer)), kDirect);
}

// Killing the node process with SIGKILL leaves the engine to notice the loss itself. The resulting
// stopped event names "system" as its call source.
TEST_F(AccelerationTest, LosingTheNodeStopsTheSessionOnTheSystemsBehalf) {
  const Json::Value rule =
      json(R"({"type":"rule","rules":[{"type":"ip_data","priority":-200,"remote_ip_list":["10.77.2.2"]}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));
  ASSERT_EQ(peerOf(send("udp", kListedServer)), kViaNode);

  // mark() records the current page position without posting anything, so the search for stopped
  // starts just before the kill.
  const std::size_t from = driver_.mark();
  ASSERT_EQ(::kill(nodePid_, SIGKILL), 0);
  // The 30 s limit leaves room for the engine to notice that the node is gone.
  auto stopped = driver_.waitPage([](const Json::Value& e) { return isStatus(e, "stopped"); }, from, 30s);
  ASSERT_TRUE(stopped.has_value()) << driver_.transcript();
  EXPECT_EQ((*stopped)["message"].asString(), "") << compact(*stopped);
  EXPECT_EQ((*stopped)["call_source"].asString(), "system") << compact(*stopped);
  EXPECT_EQ((*stopped)["accelerate_status"].asInt(), 0) << compact(*stopped);
  expectIdleWithStartThreads();
  EXPECT_EQ(peerOf(send("udp", kListedServer)), kDirect) << "without a session the flow goes direct again";
}

}  // namespace
