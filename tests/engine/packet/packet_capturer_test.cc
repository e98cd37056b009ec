// packet_capturer and WinDivertLayer over a fake diversion device.
#include "engine/packet/packet_capturer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/packet_builder.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::PacketBuilder;

// Packets whose IPv4 source is this address, seen outbound, are the ones from which the capturer
// learns its interface; the same text is also put into the filter that makeCapturer sets.
constexpr const char* kLocalIp = "10.1.0.2";
constexpr const char* kPeerIp = "10.1.0.1";

// Returns the address in network byte order, as it sits in the packet header and in
// setLocalAddress; text that inet_pton rejects leaves zero.
std::uint32_t ipValue(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Only direction and interface indices are set; every other field, Impostor included, keeps
// divert::Address's defaults.
divert::Address record(std::uint8_t direction, std::uint32_t ifIdx, std::uint32_t subIfIdx = 0) {
  divert::Address a;
  a.Direction = direction;
  a.IfIdx = ifIdx;
  a.SubIfIdx = subIfIdx;
  return a;
}

// What the fake device saw and what it will hand out; the test keeps it
// after the device moved into the layer.
struct DeviceScript {
  // This one mutex guards every field below; changed is notified on push, on each packet recv
  // takes, on cancel and on close, so every waiter re-checks its condition.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Bytes, divert::Address>> incoming;
  std::vector<std::pair<Bytes, divert::Address>> sent;
  // openResult and openError set what the next open returns and what lastError then reports, which
  // lets a test make start fail with a chosen result and errno.
  int openResult = divert::kResultOk;
  int openError = 0;
  bool open = false;
  bool cancelled = false;
  int opens = 0;
  std::string filter;
  int layer = -1, priority = -1;
  // Starts at 99 rather than 0, so a test that expects flags 0 proves open was really called with
  // 0.
  std::uint64_t flags = 99;
  int error = 0;

  void push(Bytes bytes, divert::Address address) {
    std::lock_guard lock(mutex);
    incoming.emplace_back(std::move(bytes), address);
    // Wakes a recv that is waiting for a packet.
    changed.notify_all();
  }
  // Waits until every pushed packet was taken.
  bool drained() {
    std::unique_lock lock(mutex);
    // Gives up after 5 s and returns false. An empty queue means only that recv took every packet;
    // the handler of the last one may still be running, which is why tests stop the capturer
    // before checking what was delivered.
    return changed.wait_for(lock, 5s, [&] { return incoming.empty(); });
  }
};

class FakeDevice : public divert::Device {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceScript> script) : s_(std::move(script)) {}

  // Records the arguments and clears cancelled, so that after a stop a later start can receive
  // again; the device counts as open only when openResult is kResultOk.
  int open(std::string_view filter, int layer, int priority, std::uint64_t flags) override {
    std::lock_guard lock(s_->mutex);
    ++s_->opens;
    s_->filter = filter;
    s_->layer = layer;
    s_->priority = priority;
    s_->flags = flags;
    s_->cancelled = false;
    s_->error = s_->openError;
    s_->open = s_->openResult == divert::kResultOk;
    return s_->openResult;
  }
  int recv(void* packet, std::size_t capacity, divert::Address* address, std::size_t* readLength) override {
    std::unique_lock lock(s_->mutex);
    // Bounded, so a capturer that never cancels fails the test instead of
    // hanging it.
    s_->changed.wait_for(lock, 10s, [&] { return !s_->incoming.empty() || s_->cancelled || !s_->open; });
    // Closed is checked before cancelled, so a receive on a closed device reports kResultNoHandle
    // even when it was also cancelled.
    if (!s_->open) return divert::kResultNoHandle;
    // The queue is still empty here only when the 10 s wait ran out; that case reports a cancelled
    // call like a real cancel.
    if (s_->cancelled || s_->incoming.empty()) {
      s_->error = ECANCELED;
      return divert::kResultDeviceCallFailed;
    }
    auto [bytes, a] = std::move(s_->incoming.front());
    s_->incoming.pop_front();
    // Lets drained see the queue shrink.
    s_->changed.notify_all();
    // A packet longer than the caller's buffer is cut to capacity, and readLength reports the cut
    // length.
    const std::size_t n = std::min(bytes.size(), capacity);
    std::memcpy(packet, bytes.data(), n);
    *address = a;
    *readLength = n;
    return divert::kResultOk;
  }
  // Keeps a copy of the bytes and the address record, so tests can check what the capturer
  // injected, including the interface it chose.
  int send(const void* packet, std::size_t length, const divert::Address& address, std::size_t* written) override {
    std::lock_guard lock(s_->mutex);
    if (!s_->open) return divert::kResultNoHandle;
    const auto* bytes = static_cast<const std::uint8_t*>(packet);
    s_->sent.emplace_back(Bytes(bytes, bytes + length), address);
    if (written != nullptr) *written = length;
    return divert::kResultOk;
  }
  // Only ends pending and later receives; the device stays open until close.
  void cancel() override {
    std::lock_guard lock(s_->mutex);
    s_->cancelled = true;
    s_->changed.notify_all();
  }
  void close() override {
    std::lock_guard lock(s_->mutex);
    s_->open = false;
    s_->changed.notify_all();
  }
  bool isOpen() const override { return s_->open; }
  int lastError() const override { return s_->error; }
  divert::DeviceStats stats() const override { return {}; }

 private:
  std::shared_ptr<DeviceScript> s_;
};

class PacketCapturerTest : public ::testing::Test {
 protected:
  PacketCapturerTest()
      : script(std::make_shared<DeviceScript>()),
        layer(std::make_shared<WinDivertLayer>(std::make_unique<FakeDevice>(script))) {}

  // An empty factory leaves the packet pool to its default; a factory that returns null makes
  // start fail.
  std::unique_ptr<packet_capturer> makeCapturer(tunnel::PacketPool::Factory factory = {}) {
    auto c = std::make_unique<packet_capturer>(layer, std::move(factory));
    c->setLocalAddress(ipValue(kLocalIp));
    c->setFilterText("outbound and ip.SrcAddr==" + std::string(kLocalIp));
    return c;
  }

  // With needsInterface true the capturer puts its learned interface into the record before
  // sending; with false the record is sent as given, as the checks on sent below show.
  static tunnel::PacketPtr injectable(const Bytes& bytes, divert::Address address, bool needsInterface) {
    auto p = std::make_shared<tunnel::ip_packet>(0);
    p->append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    p->addressRecord = address;
    p->needsInterface = needsInterface;
    return p;
  }

  std::shared_ptr<DeviceScript> script;
  std::shared_ptr<WinDivertLayer> layer;
};

TEST_F(PacketCapturerTest, StartFailuresEndStoppedWithTheirTexts) {
  struct Case {
    int openResult, openError;
    bool poolFails;
    const char* text;
  };
  // The last case lets the device open fine but makes the pool factory hand out no packet, so
  // start fails before it touches the device.
  const Case cases[] = {
      {divert::kResultInvalidParameter, EINVAL, false, "加载过滤驱动失败,返回码[5] 错误代码:22"},
      {divert::kResultDeviceOpen, EBUSY, false, "加载过滤驱动失败,返回码[8] 错误代码:16"},
      {divert::kResultServiceCreate, 1, false, "加载过滤驱动失败,返回码[6] 错误代码:1"},
      {divert::kResultOk, 0, true, "InitPacketPool Fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    script->openResult = c.openResult;
    script->openError = c.openError;
    // Reset on each case so the count below belongs to this capturer's start alone.
    script->opens = 0;
    tunnel::PacketPool::Factory factory;
    if (c.poolFails) factory = [](std::uint32_t) { return std::unique_ptr<tunnel::ip_packet>(); };
    auto capturer = makeCapturer(factory);
    EXPECT_FALSE(capturer->start());
    EXPECT_EQ(capturer->lastError(), c.text);
    EXPECT_EQ(capturer->state(), packet_capturer::kStopped);
    EXPECT_FALSE(layer->isOpen());
    EXPECT_EQ(script->opens, c.poolFails ? 0 : 1);  // a pool failure never reaches the device
    // A capturer that never started refuses to send.
    EXPECT_FALSE(capturer->send(injectable(PacketBuilder::ipv4(kLocalIp, kPeerIp).udp(1, 2).build(), {}, false)));
    capturer->stop();  // harmless after a failed start
    EXPECT_EQ(capturer->state(), packet_capturer::kStopped);
  }
  // No service was ever installed, so none is removed.
}

TEST_F(PacketCapturerTest, DeliversByDirectionOnTheCaptureThreadAndInjectsWithTheLearnedInterface) {
  auto capturer = makeCapturer();
  // Both set to 0, which the fake's recorded priority and flags must then show.
  capturer->setPriority(0);
  capturer->setFlags(0);
  std::mutex mutex;
  std::vector<std::pair<char, Bytes>> delivered;
  std::set<std::thread::id> threads;
  auto handler = [&](char which) {
    return [&, which](const tunnel::PacketPtr& p) {
      std::lock_guard lock(mutex);
      delivered.emplace_back(which, Bytes(p->data(), p->data() + p->size()));
      threads.insert(std::this_thread::get_id());
    };
  };
  capturer->setOutboundHandler(handler('o'));
  capturer->setInboundHandler(handler('i'));
  ASSERT_TRUE(capturer->start()) << capturer->lastError();
  EXPECT_EQ(capturer->state(), packet_capturer::kRunning);
  EXPECT_EQ(script->filter, "outbound and ip.SrcAddr==10.1.0.2");
  EXPECT_EQ(script->layer, divert::kLayerNetwork);
  EXPECT_EQ(script->priority, 0);
  EXPECT_EQ(script->flags, 0u);
  EXPECT_EQ(capturer->address(), ipValue(kLocalIp));

  const Bytes fromOther = PacketBuilder::ipv4("10.1.0.7", kPeerIp).udp(1000, 53).build();
  const Bytes toLocal = PacketBuilder::ipv4(kPeerIp, kLocalIp).tcp(443, 5000).build();
  // Three bytes are too short for an IPv4 header, yet the packet still reaches the outbound
  // handler.
  const Bytes notIp = {0x00, 0x01, 0x02};
  // Neither an inbound packet to the local address, a packet of another
  // source nor a non-IP packet teaches the interface.
  script->push(fromOther, record(divert::kDirectionOutbound, 7, 7));
  script->push(toLocal, record(divert::kDirectionInbound, 5, 5));
  script->push(notIp, record(divert::kDirectionOutbound, 6, 6));
  ASSERT_TRUE(script->drained());

  const Bytes fromNode = PacketBuilder::ipv4("1.2.3.4", kLocalIp).udp(53, 1000).payload({1, 2, 3}).build();
  // Interface 0 here is what is sent when nothing has been learned; Impostor must reach the device
  // unchanged.
  divert::Address impostor = record(divert::kDirectionInbound, 0);
  impostor.Impostor = 1;
  ASSERT_TRUE(capturer->send(injectable(fromNode, impostor, true)));

  const Bytes fromLocal = PacketBuilder::ipv4(kLocalIp, kPeerIp).udp(5000, 9).payload({9}).build();
  // The first outbound packet from the local address teaches interface 3, sub-interface 1.
  script->push(fromLocal, record(divert::kDirectionOutbound, 3, 1));
  ASSERT_TRUE(script->drained());
  // The later packets of the local address do not overwrite it.
  script->push(fromLocal, record(divert::kDirectionOutbound, 8, 8));
  ASSERT_TRUE(script->drained());
  ASSERT_TRUE(capturer->send(injectable(fromNode, impostor, true)));
  ASSERT_TRUE(capturer->send(injectable(fromLocal, record(divert::kDirectionOutbound, 9, 2), false)));
  capturer->stop();

  // Each pushed packet reaches exactly one handler, chosen by the record's direction rather than
  // by its addresses, in the order pushed.
  const std::vector<std::pair<char, Bytes>> expected = {
      {'o', fromOther}, {'i', toLocal}, {'o', notIp}, {'o', fromLocal}, {'o', fromLocal}};
  EXPECT_EQ(delivered, expected);
  ASSERT_EQ(threads.size(), 1u);
  // Handlers run on the capture thread, never on the thread that started the capturer.
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());

  // One entry per successful send: the impostor before learning, the impostor after learning, and
  // the packet that keeps its own record.
  ASSERT_EQ(script->sent.size(), 3u);
  EXPECT_EQ(script->sent[0].first, fromNode);
  EXPECT_EQ(script->sent[0].second.IfIdx, 0u);  // nothing learned yet
  EXPECT_EQ(script->sent[0].second.Direction, divert::kDirectionInbound);
  EXPECT_EQ(script->sent[0].second.Impostor, 1);
  EXPECT_EQ(script->sent[1].second.IfIdx, 3u);
  EXPECT_EQ(script->sent[1].second.SubIfIdx, 1u);
  EXPECT_EQ(script->sent[2].second.IfIdx, 9u);  // its own record is kept
  EXPECT_EQ(script->sent[2].second.SubIfIdx, 2u);
}

TEST_F(PacketCapturerTest, StopEndsAPendingReceiveClosesTheDeviceAndIsHarmlessTwice) {
  auto capturer = makeCapturer();
  ASSERT_TRUE(capturer->start());
  // Without this pause stop might come before the thread is waiting and would not test ending a
  // pending receive.
  std::this_thread::sleep_for(20ms);  // let the capture thread wait in recv
  const auto before = std::chrono::steady_clock::now();
  capturer->stop();
  // The fake receive would wait 10 s on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(capturer->state(), packet_capturer::kStopped);
  EXPECT_FALSE(layer->isOpen());

  // A second stop on a stopped capturer changes nothing.
  capturer->stop();
  EXPECT_EQ(capturer->state(), packet_capturer::kStopped);

  // A stopped capturer starts again and captures.
  std::atomic<int> seen{0};
  capturer->setOutboundHandler([&](const tunnel::PacketPtr&) { ++seen; });
  ASSERT_TRUE(capturer->start());
  script->push(PacketBuilder::ipv4(kLocalIp, kPeerIp).udp(1, 2).build(), record(divert::kDirectionOutbound, 4));
  ASSERT_TRUE(script->drained());
  capturer.reset();  // the destructor stops
  // The packet was taken before reset, and the destructor's stop has ended the capture thread, so
  // the count is final here.
  EXPECT_EQ(seen.load(), 1);
  EXPECT_FALSE(layer->isOpen());
}

TEST_F(PacketCapturerTest, AHandlerMayStopTheCapturer) {
  auto capturer = makeCapturer();
  std::atomic<bool> stopped{false};
  capturer->setInboundHandler([&](const tunnel::PacketPtr&) {
    // Stop is called from the capture thread itself, so it must not wait for that thread to end.
    capturer->stop();
    stopped = true;
  });
  ASSERT_TRUE(capturer->start());
  script->push(PacketBuilder::ipv4(kPeerIp, kLocalIp).udp(1, 2).build(), record(divert::kDirectionInbound, 4));
  // Polls for up to about 5 s (500 rounds of 10 ms).
  for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(capturer->state(), packet_capturer::kStopped);
  EXPECT_FALSE(layer->isOpen());
  std::this_thread::sleep_for(20ms);  // the detached capture thread leaves its loop
}

TEST_F(PacketCapturerTest, APacketAHandlerKeepsIsNeverOverwrittenByLaterOnes) {
  auto capturer = makeCapturer();
  std::mutex mutex;
  std::vector<tunnel::PacketPtr> kept;
  std::vector<Bytes> seen;
  // Every other packet is kept beyond the handler call; the rest are not.
  capturer->setOutboundHandler([&](const tunnel::PacketPtr& p) {
    std::lock_guard lock(mutex);
    seen.emplace_back(p->data(), p->data() + p->size());
    // Keeps the 1st, 3rd and 5th packets, which were sent at indices 0, 2 and 4.
    if (seen.size() % 2 == 1) kept.push_back(p);
  });
  ASSERT_TRUE(capturer->start());
  std::vector<Bytes> sent;
  for (int i = 0; i < 6; ++i) {
    // Sizes go up and down, so a reused packet must shrink and grow.
    const Bytes payload(static_cast<std::size_t>(i % 2 == 0 ? 300 - i : 10 + i),
                                            static_cast<std::uint8_t>(i));
    sent.push_back(PacketBuilder::ipv4(kLocalIp, kPeerIp).udp(1000, 2000).payload(payload).build());
    script->push(sent.back(), record(divert::kDirectionOutbound, 4));
  }
  ASSERT_TRUE(script->drained());
  capturer->stop();

  EXPECT_EQ(seen, sent);
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Kept packet i must still hold sent[2 * i], proving later packets were written into other
    // packets, not into one a handler still holds.
    EXPECT_EQ(Bytes(kept[i]->data(), kept[i]->data() + kept[i]->size()), sent[2 * i]) << i;
  }
}

}  // namespace
