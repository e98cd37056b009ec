#include "app/command_channel.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/channel_identity.h"
#include "app/engine_context.h"
#include "app/json_callback.h"
#include "app/logging.h"
#include "platform/version.h"
#include "tests/app/ui_thread.h"

namespace app {
namespace {

using testing::UiThread;
using testing::parseJsonText;

// Sessions that connect at once and run until closed.
class ConnectingSessions final : public AccelerateSessionFactory {
 public:
  std::unique_ptr<SessionBody> createBody(const SessionArguments&) override { return std::make_unique<Body>(); }

 private:
  class Body final : public SessionBody {
   public:
    std::string run(accelerate& session) override {
      if (session.reportConnected()) session.waitLoop();
      return "";
    }
  };
};

bool waitForState(const EngineContext& engine, int state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (engine.state() != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each test owns its engine and channel; the UI thread is destroyed first so
// no delivery can target a window that outlives its loop.
class CommandChannelTest : public ::testing::Test {
 protected:
  bool post(const std::string& text) {
    return ui.run([&] { return channel.post(ui.window(), text); });
  }
  // Starts a session that stays accelerating and gives it fresh statistics
  // (nullptr when it did not start).
  std::shared_ptr<qel_statistics> startSession() {
    engine.setSessionFactory(std::make_shared<ConnectingSessions>());
    if (!post(R"({"type":"accelerate","node.connect.parameter":{"type":"tcp.windivert","node.ip":"10.0.0.1","node.port":1}})") ||
        !waitForState(engine, kStateAccelerating)) {
      return nullptr;
    }
    auto stats = std::make_shared<qel_statistics>();
    engine.setStatistics(stats);
    return stats;
  }

  EngineContext engine;
  CommandChannel channel{engine};
  UiThread ui;
};

TEST_F(CommandChannelTest, QueriesAreAnsweredAtOnceWithTheRequestContext) {
  struct Case {
    std::string request;
    std::string expected;
  };
  const std::string channel_text = channelIdentity().channel();
  const std::string version_text = platform::programVersionText();
  const std::vector<Case> cases = {
      {R"({"type":"GET.CHANNEL","context":7})",
       R"({"channel":")" + channel_text +
           R"(","context":7,"error.code":0,"error.message":"","type":"get.channel.response"})"},
      {R"({"type":"get.version","context":{"b":[1,"x"]}})",
       R"({"channel":")" + version_text +
           R"(","context":{"b":[1,"x"]},"error.code":0,"error.message":"","type":"get.version.response"})"},
      {R"({"type":"Get.Channel"})",
       R"({"channel":")" + channel_text +
           R"(","context":null,"error.code":0,"error.message":"","type":"get.channel.response"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ui.clear();
    EXPECT_TRUE(post(c.request));
    // The reply is delivered inside post(), on the UI thread.
    ASSERT_EQ(ui.texts(), std::vector<std::string>{c.expected});
  }
}

TEST_F(CommandChannelTest, BadRequestsGetOneErrorReply) {
  struct Case {
    std::string request;
    std::string message;
    std::string context;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", "未知的调用类型", ""},
      {R"({"type":"ping","context":"c-1"})", "未知的调用类型", "c-1"},
      {R"({"type":"get.channel.response","context":3})", "未知的调用类型", ""},
      {R"({"type":5,"context":"c-2"})", "type字段不存在或类型错误", ""},
      {R"({"type":["get.channel"]})", "type字段不存在或类型错误", ""},
      {R"({"type":{"a":1}})", "type字段不存在或类型错误", ""},
      {R"({"context":"c-3"})", "type字段不存在或类型错误", ""},
      {R"([{"type":"get.channel"}])", "损坏的Json数据", ""},
      {R"("get.channel")", "损坏的Json数据", ""},
      {R"({"type":"get.channel")", "解析json出错", ""},
      {"not json at all", "解析json出错", ""},
      {"", "解析json出错", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ui.clear();
    EXPECT_FALSE(post(c.request));
    const std::string expected =
        R"({"context":")" + c.context + R"(","message":")" + c.message + R"(","type":"error"})";
    ASSERT_EQ(ui.texts(), std::vector<std::string>{expected});
  }
}

// However deep the nesting, a request the reader gives up on is a parse
// error like any other, answered with one reply.
TEST_F(CommandChannelTest, DeeplyNestedRequestsGetTheParseErrorReply) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open arrays", std::string(100000, '[')},
      {"closed arrays", std::string(100000, '[') + std::string(100000, ']')},
      {"open objects", objects},
      {"accelerate with a deep rule", R"({"type":"accelerate","rule":)" + std::string(100000, '[')},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    ui.clear();
    EXPECT_FALSE(post(request));
    ASSERT_EQ(ui.texts(), std::vector<std::string>{R"({"context":"","message":"解析json出错","type":"error"})"});
  }
}

// Text echoed from a request reaches the page as valid UTF-8: ill-formed
// bytes become U+FFFD.
TEST_F(CommandChannelTest, EchoedTextWithInvalidUtf8IsRepaired) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"ping\",\"context\":\"c\xFF\xFE-\xE4\xB8\"}",
       R"({"context":"c)" + fffd + fffd + "-" + fffd + R"(","message":"未知的调用类型","type":"error"})"},
      // A lone low surrogate escape decodes to bytes of no valid sequence.
      {"{\"type\":\"get.version\",\"context\":{\"k\xC0\xAF\":[\"\\udc00\",\"\xE4\xB8\xAD\"]}}",
       R"({"channel":")" + platform::programVersionText() + R"(","context":{"k)" + fffd + fffd + R"(":[")" + fffd +
           fffd + fffd + R"(","中"]},"error.code":0,"error.message":"","type":"get.version.response"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ui.clear();
    post(c.request);
    ASSERT_EQ(ui.texts(), std::vector<std::string>{c.expected});
  }
}

// A session whose first traffic comes before the first tick after its
// start: that traffic is its first second's, not lost to the rebasing that
// keeps an earlier session's totals out of the rates.
TEST_F(CommandChannelTest, TrafficBeforeTheFirstTickOfANewSessionCounts) {
  auto earlier = std::make_shared<qel_statistics>();
  earlier->addSent(9000);
  earlier->addReceived(7000);
  engine.setStatistics(earlier);
  channel.tick();
  const auto stats = startSession();
  ASSERT_NE(stats, nullptr);
  stats->addSent(5000);
  stats->addReceived(3000);
  channel.tick();
  EXPECT_EQ(channel.sendPerSecond(), 5000u);
  EXPECT_EQ(channel.readPerSecond(), 3000u);
  EXPECT_EQ(channel.peakSendPerSecond(), 5000u);
  EXPECT_EQ(channel.peakReadPerSecond(), 3000u);
}

// The tick runs directly here (the channel thread is not started, so the
// session's queued events stay queued), over statistics whose totals the
// test sets once a session runs.
TEST_F(CommandChannelTest, RatesPeaksAndTheirClearing) {
  const auto stats = startSession();
  ASSERT_NE(stats, nullptr);
  // The start cleared the counters, so this first sample only records.
  channel.tick();

  stats->addSent(1000);
  stats->addReceived(400);
  channel.tick();
  EXPECT_EQ(channel.sendPerSecond(), 1000u);
  EXPECT_EQ(channel.readPerSecond(), 400u);

  // A quieter second keeps the peak.
  stats->addSent(100);
  stats->addReceived(50);
  channel.tick();
  EXPECT_EQ(channel.sendPerSecond(), 100u);
  EXPECT_EQ(channel.readPerSecond(), 50u);
  EXPECT_EQ(channel.peakSendPerSecond(), 1000u);
  EXPECT_EQ(channel.peakReadPerSecond(), 400u);
  EXPECT_EQ(channel.previousSendTotal(), 1100u);
  EXPECT_EQ(channel.previousReadTotal(), 450u);

  // "accelerate" while a session is not idle stores the rule mode but keeps
  // the counters (the start itself is refused with -3).
  EXPECT_FALSE(post(R"({"type":"accelerate","rule":{"RuleMode":"game"},"node.connect.parameter":{"type":"tcp.windivert","node.ip":"10.0.0.1","node.port":1}})"));
  EXPECT_EQ(channel.ruleMode(), "game");
  EXPECT_EQ(channel.peakSendPerSecond(), 1000u);
  EXPECT_EQ(channel.sendPerSecond(), 100u);
  EXPECT_EQ(channel.previousSendTotal(), 1100u);
  ASSERT_EQ(ui.count(), 1u);
  EXPECT_EQ(parseJsonText(ui.texts()[0])["error.code"].asInt(), -3);

  // "accelerate.close" clears all six, whatever the state.
  EXPECT_TRUE(post(R"({"type":"accelerate.close"})"));
  EXPECT_EQ(channel.sendPerSecond(), 0u);
  EXPECT_EQ(channel.readPerSecond(), 0u);
  EXPECT_EQ(channel.peakSendPerSecond(), 0u);
  EXPECT_EQ(channel.peakReadPerSecond(), 0u);
  EXPECT_EQ(channel.previousSendTotal(), 0u);
  EXPECT_EQ(channel.previousReadTotal(), 0u);

  // The totals kept by the statistics are not one second's traffic.
  channel.tick();
  EXPECT_EQ(channel.sendPerSecond(), 0u);
  EXPECT_EQ(channel.peakSendPerSecond(), 0u);
  stats->addSent(300);
  channel.tick();
  EXPECT_EQ(channel.sendPerSecond(), 300u);
  EXPECT_EQ(channel.peakSendPerSecond(), 300u);

  // New statistics with smaller totals (a new session) do not wrap around.
  auto fresh = std::make_shared<qel_statistics>();
  fresh->addSent(20);
  engine.setStatistics(fresh);
  channel.tick();
  EXPECT_EQ(channel.sendPerSecond(), 20u);
  EXPECT_EQ(channel.peakSendPerSecond(), 300u);

  // "accelerate" while idle clears them as well; an absent rule empties the
  // rule mode.
  ASSERT_TRUE(waitForState(engine, kStateIdle));
  EXPECT_FALSE(post(R"({"type":"accelerate"})"));
  EXPECT_EQ(channel.ruleMode(), "");
  EXPECT_EQ(channel.peakSendPerSecond(), 0u);
  EXPECT_EQ(channel.sendPerSecond(), 0u);
}

TEST_F(CommandChannelTest, TheChannelThreadSamplesEverySecond) {
  auto stats = std::make_shared<qel_statistics>();
  stats->addSent(5000);
  stats->addReceived(7000);
  engine.setStatistics(stats);
  ASSERT_TRUE(channel.start());
  EXPECT_FALSE(channel.start());  // one thread only

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (channel.peakReadPerSecond() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(channel.peakSendPerSecond(), 5000u);
  EXPECT_EQ(channel.peakReadPerSecond(), 7000u);

  stats->addSent(123);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (channel.previousSendTotal() != 5123 && std::chrono::steady_clock::now() < later) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(channel.previousSendTotal(), 5123u);
  EXPECT_EQ(channel.peakSendPerSecond(), 5000u);
  channel.stop();
}

TEST_F(CommandChannelTest, QueuedEventsReachThePageOneAtATimeInOrder) {
  ASSERT_TRUE(channel.start());
  auto callback = std::make_shared<json_callback>(engine, ui.window(), sendQrvsCallback, json_callback::kModeQueued);

  // Hold the UI thread so the channel thread's synchronous send has to wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread holder([&] {
    ui.run([&] {
      holding.set_value();
      released.wait();
      return 0;
    });
  });
  holding.get_future().wait();

  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(callback->send("event-" + std::to_string(i)), 1);
  });
  producer.join();

  // The channel thread takes one entry and blocks in its send; the rest wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine.messageList()->size() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(engine.messageList()->size(), 2u);
  EXPECT_EQ(ui.count(), 0u);

  release.set_value();
  holder.join();
  ASSERT_TRUE(ui.waitForCount(3));
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{"event-0", "event-1", "event-2"}));
  EXPECT_EQ(engine.messageList()->size(), 0u);
  channel.stop();
}

TEST_F(CommandChannelTest, CallbackDeliveryModes) {
  // Mode 1 queues for the channel thread; other modes send nothing and
  // answer mode - 1.
  auto callback = std::make_shared<json_callback>(engine, ui.window(), sendQrvsCallback, 5);
  EXPECT_EQ(callback->send("x"), 4);
  callback->setMode(json_callback::kModeQueued);
  EXPECT_EQ(callback->send("queued"), 1);
  EXPECT_EQ(engine.messageList()->size(), 1u);

  // Without a delivery routine, or without a window, mode 0 sends nothing.
  EXPECT_EQ(json_callback(engine, ui.window(), nullptr).send("x"), 0);
  EXPECT_EQ(json_callback(engine, 0).send("x"), 0);
  EXPECT_EQ(ui.count(), 0u);
}

// In developer mode the channel logs a command that is not JSON, without
// the secrets it carries.
TEST(CommandChannelLogTest, UnparsableCommandsAreLoggedWithoutSecrets) {
  char pattern[] = "/tmp/veloxa-cc-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  logWriter().setBaseDirectory(dir);
  setDeveloperLevel(100);
  {
    EngineContext engine;
    CommandChannel channel(engine);
    UiThread ui;
    const std::string text = R"({"type":"accelerate","node.connect.parameter":{"password":"hunter2","encrypt.key":"k3y")";
    EXPECT_FALSE(ui.run([&] { return channel.post(ui.window(), text); }));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{R"({"context":"","message":"解析json出错","type":"error"})"});
  }
  setDeveloperLevel(0);

  std::ifstream file(logWriter().path());
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Json Parse Error:"), std::string::npos) << log;
  EXPECT_NE(log.find("***"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("k3y"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
