#include "platform/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A waitable whose descriptor and consume() answer the test chooses.
class FakeWaitable final : public Waitable {
 public:
  explicit FakeWaitable(int fd, bool consumes = true) : fd_(fd), consumes_(consumes) {}
  int fd() const override { return fd_; }
  bool consume() override { return consumes_; }

 private:
  int fd_;
  bool consumes_;
};

TEST(EventTest, ManualStaysSetAutoIsConsumedByOneWait) {
  struct Case {
    Event::Reset reset;
    bool set_after_first_wait;
  };
  for (Case c : {Case{Event::Reset::kManual, true}, Case{Event::Reset::kAuto, false}}) {
    SCOPED_TRACE(c.reset == Event::Reset::kManual ? "manual" : "auto");
    Event event(c.reset);
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.wait(0ms));

    // Setting twice is the same as setting once.
    event.set();
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_EQ(event.isSet(), c.set_after_first_wait);
    EXPECT_EQ(event.wait(0ms), c.set_after_first_wait);

    event.set();
    event.reset();
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.wait(10ms));
  }
}

TEST(EventTest, InitiallySet) {
  Event manual(Event::Reset::kManual, true);
  Event automatic(Event::Reset::kAuto, true);
  EXPECT_TRUE(manual.wait(0ms));
  EXPECT_TRUE(manual.wait(0ms));
  EXPECT_TRUE(automatic.wait(0ms));
  EXPECT_FALSE(automatic.wait(0ms));
}

TEST(EventTest, SetFromAnotherThreadWakesUnlimitedWait) {
  Event event(Event::Reset::kAuto);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    event.set();
  });
  EXPECT_TRUE(event.wait());
  setter.join();
  EXPECT_FALSE(event.isSet());
}

// Two threads wait on one auto-reset event: one set() must wake exactly one
// of them, even though both see the descriptor readable.
TEST(EventTest, AutoResetWakesExactlyOneOfSeveralWaiters) {
  Event event(Event::Reset::kAuto);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (event.wait(5000ms)) ++woken;
  };
  std::thread a(waiter);
  std::thread b(waiter);
  std::this_thread::sleep_for(50ms);
  event.set();
  for (int i = 0; i < 400 && woken.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(woken.load(), 1);
  event.set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

// When another waiter takes a signal first, consume() says so and the wait
// must not report that object.
TEST(WaitAnyTest, SignalTakenByAnotherWaiterIsNotReported) {
  Event automatic(Event::Reset::kAuto);
  EXPECT_FALSE(automatic.consume());
  automatic.set();
  EXPECT_TRUE(automatic.consume());
  EXPECT_FALSE(automatic.consume());

  Event readable(Event::Reset::kManual, true);
  FakeWaitable taken(readable.fd(), /*consumes=*/false);
  EXPECT_EQ(waitAny({&taken}, 50ms).kind, WaitResult::Kind::kTimeout);
  automatic.set();
  WaitResult r = waitAny({&taken, &automatic}, 1000ms);
  ASSERT_TRUE(r.signalled());
  EXPECT_EQ(r.index, 1u);
}

TEST(TimerTest, DueZeroFiresAtOnceAndZeroPeriodFiresOnce) {
  Timer timer;
  ASSERT_TRUE(timer.valid());
  ASSERT_TRUE(timer.set(0ms, 0ms));
  EXPECT_TRUE(waitAny({&timer}, 1000ms).signalled());
  EXPECT_EQ(waitAny({&timer}, 100ms).kind, WaitResult::Kind::kTimeout);
}

TEST(TimerTest, FiresAtDueTimeThenEveryPeriod) {
  Timer timer;
  ASSERT_TRUE(timer.set(10000ms, 0ms));
  EXPECT_EQ(waitAny({&timer}, 50ms).kind, WaitResult::Kind::kTimeout);

  // A new setting replaces the far one.
  ASSERT_TRUE(timer.set(30ms, 20ms));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitAny({&timer}, 2000ms).signalled()) << "expiry " << i;
  }
  timer.cancel();
  EXPECT_EQ(waitAny({&timer}, 100ms).kind, WaitResult::Kind::kTimeout);
}

TEST(TimerTest, SetDropsExpirationsOfTheEarlierSetting) {
  Timer timer;
  ASSERT_TRUE(timer.set(0ms, 0ms));
  std::this_thread::sleep_for(20ms);  // the first setting has expired
  ASSERT_TRUE(timer.set(10000ms, 0ms));
  EXPECT_EQ(waitAny({&timer}, 50ms).kind, WaitResult::Kind::kTimeout);
  EXPECT_FALSE(timer.set(0ms, -1ms));
}

TEST(WaitAnyTest, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  Event manual(Event::Reset::kManual, true);
  Event first(Event::Reset::kAuto, true);
  Event second(Event::Reset::kAuto, true);

  // Auto events ahead of a set manual event are reported one by one, each
  // consumed by its own wait; the manual event then keeps winning.
  std::vector<std::size_t> order;
  for (int i = 0; i < 4; ++i) {
    WaitResult r = waitAny({&first, &second, &manual}, 0ms);
    ASSERT_TRUE(r.signalled());
    order.push_back(r.index);
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 2}));

  // A set manual event ahead of a set auto event hides it without consuming it.
  second.set();
  EXPECT_EQ(waitAny({&manual, &second}, 0ms).index, 0u);
  EXPECT_TRUE(second.isSet());
}

TEST(WaitAnyTest, ReportsTimerAmongEvents) {
  Event idle(Event::Reset::kAuto);
  Timer timer;
  ASSERT_TRUE(timer.set(20ms, 0ms));
  Waitable* objects[] = {&idle, &timer};
  WaitResult r = waitAny(std::span<Waitable* const>(objects), 2000ms);
  ASSERT_TRUE(r.signalled());
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(waitAny(std::span<Waitable* const>(objects), 30ms).kind, WaitResult::Kind::kTimeout);
}

TEST(WaitAnyTest, FailsOnInvalidObjectsEvenWhenAnotherIsSignalled) {
  Event set(Event::Reset::kManual, true);
  FakeWaitable invalid(-1);
  int closed_fd = ::dup(set.fd());
  ASSERT_GE(closed_fd, 0);
  ::close(closed_fd);
  FakeWaitable closed(closed_fd);

  struct Case {
    const char* what;
    std::vector<Waitable*> objects;
    int error;
  };
  const Case cases[] = {
      {"invalid object", {&set, &invalid}, EBADF},
      {"null object", {&set, nullptr}, EBADF},
      {"closed descriptor", {&set, &closed}, EBADF},
      {"empty list", {}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WaitResult r = waitAny(c.objects, 1000ms);
    EXPECT_EQ(r.kind, WaitResult::Kind::kFailed);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace platform
