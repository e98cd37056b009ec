#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/accelerate_session.h"
#include "app/command_channel.h"
#include "app/engine_context.h"
#include "app/json_callback.h"
#include "tests/app/ui_thread.h"

namespace app {
namespace {

using testing::UiThread;
using testing::parseJsonText;

// A session body that connects at once and stays up until stopped, or fails
// its start with a given text.
class FakeFactory : public AccelerateSessionFactory {
 public:
  std::unique_ptr<SessionBody> createBody(const SessionArguments& args) override;
  void flushResolverCache() override { ++flushes; }

  // Makes the next createBody() wait until release() (a slow start); with
  // in_body the body waits instead, inside its start-up, after the session
  // was marked running.
  void holdNextStart(bool in_body = false) {
    std::lock_guard<std::mutex> lock(mutex);
    gate_ = std::make_shared<std::promise<void>>();
    held_ = gate_->get_future().share();
    hold_in_body_ = in_body;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    gate_->set_value();
  }
  // The hold set for createBody() (in_body false) or for the body (true);
  // taken once.
  std::shared_future<void> takeHold(bool in_body) {
    std::lock_guard<std::mutex> lock(mutex);
    if (hold_in_body_ != in_body) return {};
    hold_in_body_ = false;
    return std::exchange(held_, {});
  }

  std::string fail_text;
  std::atomic<int> bodies{0};
  std::atomic<int> flushes{0};
  std::atomic<int> reconnects{0};
  std::atomic<bool> in_start_step{false};
  std::atomic<int> reported_connected{-1};  // what reportConnected() returned
  std::atomic<int> state_after_start{-1};   // the engine state the body then saw
  std::mutex mutex;
  SessionArguments last;

 private:
  std::shared_ptr<std::promise<void>> gate_;
  std::shared_future<void> held_;
  bool hold_in_body_ = false;
};

class FakeBody : public SessionBody {
 public:
  explicit FakeBody(FakeFactory& factory) : factory_(factory) {}
  std::string run(accelerate& session) override {
    if (!factory_.fail_text.empty()) return factory_.fail_text;
    if (std::shared_future<void> held = factory_.takeHold(true); held.valid()) {
      factory_.in_start_step = true;
      held.wait();
    }
    // Like a close that lands after the body's last check for one.
    const bool connected = session.reportConnected();
    factory_.reported_connected = connected ? 1 : 0;
    factory_.state_after_start = session.arguments().engine->state();
    if (connected) session.waitLoop();
    return "";
  }
  void reconnect() override { ++factory_.reconnects; }

 private:
  FakeFactory& factory_;
};

std::unique_ptr<SessionBody> FakeFactory::createBody(const SessionArguments& args) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    last = args;
  }
  const std::shared_future<void> held = takeHold(false);
  ++bodies;
  if (held.valid()) held.wait();
  return std::make_unique<FakeBody>(*this);
}

const std::string kAccelerate =
    R"({"type":"Accelerate","context":"a1","rule":{"type":"rule","RuleMode":"m"},)"
    R"("node.connect.parameter":{"type":"TCP.WINDIVERT","encrypt.key":"k","username":"u",)"
    R"("password":"p","node.ip":"192.0.2.7","node.port":65535}})";

std::string statusText(int state, const std::string& source, const std::string& context, int code,
                       const std::string& text) {
  return R"({"accelerate_status":)" + std::to_string(state) + R"(,"call_source":")" + source +
         R"(","context":")" + context + R"(","error.code":)" + std::to_string(code) + R"(,"error.message":")" +
         text + R"(","message":")" + text + R"(","status":"error","type":"accelerate.status"})";
}

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class AccelerateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.setSessionFactory(factory);
    ASSERT_TRUE(channel.start());
  }

  bool post(const std::string& text) {
    return ui.run([&] { return channel.post(ui.window(), text); });
  }

  // The n-th text the page received (0-based), waiting for it.
  Json::Value event(std::size_t n) {
    EXPECT_TRUE(ui.waitForCount(n + 1)) << "no event " << n;
    const auto texts = ui.texts();
    return n < texts.size() ? parseJsonText(texts[n]) : Json::Value();
  }

  // Everything queued so far has reached the page: returns the status words.
  std::vector<std::string> statusesAfterDrain() {
    json_callback marker(engine, ui.window(), sendQrvsCallback, json_callback::kModeQueued);
    marker.send(R"({"status":"marker"})");
    std::vector<std::string> statuses;
    EXPECT_TRUE(waitFor([&] {
      const auto texts = ui.texts();
      return !texts.empty() && texts.back() == R"({"status":"marker"})";
    }));
    const auto texts = ui.texts();
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) statuses.push_back(parseJsonText(texts[i])["status"].asString());
    return statuses;
  }

  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  EngineContext engine;
  CommandChannel channel{engine};
  UiThread ui;
};

TEST_F(AccelerateSessionTest, ConnectionParametersAreChecked) {
  struct Case {
    std::string parameter;  // "" leaves "node.connect.parameter" out
    std::string reply;
  };
  auto error = [](const std::string& message) {
    return R"({"context":"a1","message":")" + message + R"(","type":"error"})";
  };
  auto invalid = [](const std::string& text) { return statusText(0, "accelerate", "a1", -2, text); };
  const std::vector<Case> cases = {
      {"", error("缺少node.connect.parameter")},
      {R"("tcp.windivert")", error("缺少node.connect.parameter")},
      {R"({"node.ip":"192.0.2.7","node.port":80})", error("缺少node.connect.parameter->type或类型不对")},
      {R"({"type":7,"node.ip":"192.0.2.7","node.port":80})", error("缺少node.connect.parameter->type或类型不对")},
      {R"({"type":"tcp","node.ip":"192.0.2.7","node.port":80})", invalid("错误的连接类型 node.connect.parameter->type")},
      {R"({"type":"tcp.windivert","node.ip":"","node.port":80})", invalid("错误的节点地址 node.ip")},
      {R"({"type":"tcp.windivert","node.port":80})", invalid("错误的节点地址 node.ip")},
      {R"({"type":"tcp.windivert","node.ip":"192.0.2.7","node.port":0})", invalid("错误的端口号")},
      {R"({"type":"tcp.windivert","node.ip":"192.0.2.7","node.port":65536})", invalid("错误的端口号")},
      {R"({"type":"tcp.windivert","node.ip":"192.0.2.7","node.port":-80})", invalid("错误的端口号")},
      {R"({"type":"tcp.windivert","node.ip":"192.0.2.7"})", invalid("错误的端口号")},
      {R"({"type":"tcp.windivert","node.ip":"192.0.2.7","node.port":"443"})", error("损坏的Json数据")},
      {R"({"type":"tcp.windivert","node.ip":"192.0.2.7","node.port":443,"username":{}})", error("损坏的Json数据")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    ui.clear();
    std::string request = R"({"type":"accelerate","context":"a1")";
    if (!c.parameter.empty()) request += R"(,"node.connect.parameter":)" + c.parameter;
    request += "}";
    EXPECT_FALSE(post(request));
    ASSERT_EQ(ui.texts(), std::vector<std::string>{c.reply});
  }
  EXPECT_EQ(factory->bodies.load(), 0);
  EXPECT_EQ(engine.state(), kStateIdle);
}

TEST_F(AccelerateSessionTest, WithoutAnEngineTheStartFailsAndReturnsToIdle) {
  engine.setSessionFactory(nullptr);
  EXPECT_TRUE(post(kAccelerate));
  const Json::Value stopped = event(0);
  EXPECT_EQ(stopped["status"].asString(), "stopped");
  EXPECT_EQ(stopped["message"].asString(), kEngineUnavailable);
  EXPECT_EQ(stopped["error.code"].asInt(), 0);
  EXPECT_EQ(stopped["accelerate_status"].asInt(), kStateIdle);
  EXPECT_EQ(stopped["call_source"].asString(), "Accelerate");
  EXPECT_EQ(engine.state(), kStateIdle);
  EXPECT_EQ(statusesAfterDrain(), std::vector<std::string>{"stopped"});
}

TEST_F(AccelerateSessionTest, ConnectedThenClosedGivesExactlyOneStopped) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ui.clear();
    factory->flushes = 0;
    EXPECT_TRUE(post(kAccelerate));

    const Json::Value connected = event(0);
    EXPECT_EQ(ui.texts()[0], R"({"accelerate_status":2,"call_source":"Accelerate","context":"a1","error.code":0,)"
                             R"("error.message":"","message":"","status":"connected","type":"accelerate.status"})");
    EXPECT_EQ(engine.state(), kStateAccelerating);
    {
      std::lock_guard<std::mutex> lock(factory->mutex);
      EXPECT_EQ(factory->last.key, "k");
      EXPECT_EQ(factory->last.username, "u");
      EXPECT_EQ(factory->last.password, "p");
      EXPECT_EQ(factory->last.nodeAddress, "192.0.2.7");
      EXPECT_EQ(factory->last.nodePort, 65535);
      EXPECT_EQ(factory->last.rule["RuleMode"].asString(), "m");
    }

    EXPECT_TRUE(post(R"({"type":"accelerate.close","context":"c9"})"));
    const Json::Value stopped = event(1);
    EXPECT_EQ(ui.texts()[1], R"({"accelerate_status":0,"call_source":"accelerate.close","context":"c9","error.code":0,)"
                             R"("error.message":"","message":"","status":"stopped","type":"accelerate.status"})");
    EXPECT_EQ(engine.state(), kStateIdle);
    EXPECT_EQ(engine.session(), nullptr);
    EXPECT_EQ(statusesAfterDrain(), (std::vector<std::string>{"connected", "stopped"}));
    // Once when connected, once when the session ended.
    EXPECT_EQ(factory->flushes.load(), 2);
  }
}

TEST_F(AccelerateSessionTest, CloseWhileIdleIsRefusedAtOnce) {
  EXPECT_TRUE(post(R"({"type":"accelerate.close","context":"c"})"));
  EXPECT_EQ(ui.texts(), std::vector<std::string>{statusText(0, "accelerate.close", "c", -4, "当前未加速")});
}

TEST_F(AccelerateSessionTest, SecondAccelerateIsRefusedWithoutDisturbingTheFirst) {
  factory->holdNextStart();
  EXPECT_TRUE(post(kAccelerate));
  EXPECT_EQ(engine.state(), kStateStarting);
  EXPECT_FALSE(post(R"({"type":"accelerate","context":"a2","node.connect.parameter":{"type":"tcp.windivert","node.ip":"x","node.port":1}})"));
  EXPECT_EQ(ui.texts(), std::vector<std::string>{statusText(1, "accelerate", "a2", -3, "当前正在加速")});

  factory->release();
  EXPECT_EQ(event(1)["status"].asString(), "connected");
  EXPECT_FALSE(post(R"({"type":"accelerate","context":"a3","node.connect.parameter":{"type":"tcp.windivert","node.ip":"x","node.port":1}})"));
  EXPECT_EQ(ui.texts()[2], statusText(2, "accelerate", "a3", -3, "当前正在加速"));
  EXPECT_EQ(engine.state(), kStateAccelerating);
  EXPECT_EQ(factory->bodies.load(), 1);

  EXPECT_TRUE(post(R"({"type":"accelerate.close"})"));
  EXPECT_EQ(event(3)["status"].asString(), "stopped");
  EXPECT_EQ(statusesAfterDrain(), (std::vector<std::string>{"error", "connected", "error", "stopped"}));
}

TEST_F(AccelerateSessionTest, CloseDuringAStartIsNotLost) {
  factory->holdNextStart();
  EXPECT_TRUE(post(kAccelerate));
  EXPECT_TRUE(post(R"({"type":"accelerate.close","context":"c1"})"));
  EXPECT_EQ(engine.state(), kStateStopping);
  EXPECT_EQ(ui.count(), 0u);

  factory->release();
  ASSERT_TRUE(waitFor([&] { return engine.state() == kStateIdle && engine.session() == nullptr; }));
  const std::vector<std::string> statuses = statusesAfterDrain();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "stopped"), 1);
  const Json::Value last = parseJsonText(ui.texts()[statuses.size() - 1]);
  EXPECT_EQ(last["status"].asString(), "stopped");
  EXPECT_EQ(last["call_source"].asString(), "accelerate.close");
  EXPECT_EQ(last["context"].asString(), "c1");
}

// The close arrives while the session is inside its start-up: the start
// ends without "connected", the state goes 1 -> 3 -> 0 and never shows 2,
// and "stopped" answers the close.
TEST_F(AccelerateSessionTest, CloseInsideTheStartUpEndsItWithoutConnected) {
  factory->holdNextStart(true);
  EXPECT_TRUE(post(kAccelerate));
  ASSERT_TRUE(waitFor([&] { return factory->in_start_step.load(); }));
  EXPECT_EQ(engine.state(), kStateStarting);
  EXPECT_TRUE(post(R"({"type":"accelerate.close","context":"c2"})"));
  EXPECT_EQ(engine.state(), kStateStopping);

  factory->release();
  ASSERT_TRUE(waitFor([&] { return engine.state() == kStateIdle && engine.session() == nullptr; }));
  EXPECT_EQ(factory->reported_connected.load(), 0);
  EXPECT_EQ(factory->state_after_start.load(), kStateStopping);
  EXPECT_EQ(statusesAfterDrain(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(ui.texts()[0], R"({"accelerate_status":0,"call_source":"accelerate.close","context":"c2","error.code":0,)"
                           R"("error.message":"","message":"","status":"stopped","type":"accelerate.status"})");
  // Only the stop flushed the resolver cache.
  EXPECT_EQ(factory->flushes.load(), 1);
}

TEST_F(AccelerateSessionTest, ConcurrentStopRequestsActOnce) {
  EXPECT_TRUE(post(kAccelerate));
  ASSERT_EQ(event(0)["status"].asString(), "connected");
  std::shared_ptr<accelerate> session = engine.session();
  ASSERT_NE(session, nullptr);

  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (i % 3 == 0) {
        auto cb = std::make_shared<json_callback>(engine, ui.window(), sendQrvsCallback, json_callback::kModeQueued);
        cb->setCallSource("accelerate.close");
        engine.stop(cb);
      } else if (i % 3 == 1) {
        session->requestStop();
      } else {
        session->loginLostEvent().set();
      }
    });
  }
  go = true;
  // The page's close races the others; when it comes last it finds the
  // engine idle and is answered with -4 instead.
  EXPECT_TRUE(post(R"({"type":"accelerate.close"})"));
  for (auto& t : threads) t.join();

  ASSERT_TRUE(waitFor([&] { return engine.state() == kStateIdle && engine.session() == nullptr; }));
  const std::vector<std::string> statuses = statusesAfterDrain();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "connected"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "stopped"), 1);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == "error") {
      EXPECT_EQ(parseJsonText(ui.texts()[i])["error.code"].asInt(), -4);
    }
  }
}

TEST_F(AccelerateSessionTest, LostConnectionIsRepairedAndLostLoginEndsTheSession) {
  EXPECT_TRUE(post(kAccelerate));
  ASSERT_EQ(event(0)["status"].asString(), "connected");
  std::shared_ptr<accelerate> session = engine.session();
  ASSERT_NE(session, nullptr);

  session->connectionLostEvent().set();
  ASSERT_TRUE(waitFor([&] { return factory->reconnects.load() == 1; }));
  EXPECT_EQ(engine.state(), kStateAccelerating);
  EXPECT_EQ(ui.count(), 1u);

  session->loginLostEvent().set();
  const Json::Value stopped = event(1);
  EXPECT_EQ(stopped["status"].asString(), "stopped");
  EXPECT_EQ(stopped["message"].asString(), "");
  EXPECT_EQ(stopped["call_source"].asString(), "system");
  EXPECT_EQ(engine.state(), kStateIdle);
}

TEST_F(AccelerateSessionTest, AFailedStartReportsItsReason) {
  factory->fail_text = "连接节点出错";
  EXPECT_TRUE(post(kAccelerate));
  const Json::Value stopped = event(0);
  EXPECT_EQ(stopped["status"].asString(), "stopped");
  EXPECT_EQ(stopped["message"].asString(), "连接节点出错");
  EXPECT_EQ(stopped["accelerate_status"].asInt(), kStateIdle);
  EXPECT_EQ(engine.state(), kStateIdle);
  EXPECT_EQ(statusesAfterDrain(), std::vector<std::string>{"stopped"});
}

}  // namespace
}  // namespace app
