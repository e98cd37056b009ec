#include "platform/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string uniqueName(const std::string& what) {
  return "test." + what + "." + std::to_string(::getpid());
}

// A forked child running body; the child ends with _exit(body(ready_fd)),
// where writing to ready_fd tells the parent it is ready. The destructor
// kills and reaps a child that is still running.
class Child {
 public:
  explicit Child(const std::function<int(int ready_fd)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    ready_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }

  static void signalReady(int ready_fd) {
    char byte = 1;
    (void)!::write(ready_fd, &byte, 1);
  }

  // True when the child said it is ready within five seconds.
  bool waitReady() {
    pollfd p{ready_fd_, POLLIN, 0};
    char byte;
    return pid_ > 0 && ::poll(&p, 1, 5000) == 1 && ::read(ready_fd_, &byte, 1) == 1;
  }

  // True when the child closed its end of the pipe within five seconds,
  // which an exec does (the pipe is close-on-exec).
  bool waitExec() {
    pollfd p{ready_fd_, POLLIN, 0};
    char byte;
    return pid_ > 0 && ::poll(&p, 1, 5000) == 1 && ::read(ready_fd_, &byte, 1) == 0;
  }

  // Waits for the child to end; the raw wait status.
  int join() {
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  int killAndJoin() {
    ::kill(pid_, SIGKILL);
    return join();
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

int holdMutex(const std::string& name, int ready_fd, std::chrono::milliseconds hold) {
  NamedMutex mutex = NamedMutex::create(name);
  if (!mutex.owned()) return 1;
  Child::signalReady(ready_fd);
  if (hold.count() < 0) {
    for (;;) ::pause();
  }
  ::usleep(static_cast<useconds_t>(hold.count() * 1000));
  return 0;
}

TEST(NamedMutexTest, CreateOwnsOrReportsExistingAndReleaseFreesTheName) {
  const std::string name = uniqueName("mutex.local");
  EXPECT_FALSE(NamedMutex::exists(name));

  NamedMutex first = NamedMutex::create(name);
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(first.owned());
  EXPECT_FALSE(first.alreadyExisted());
  EXPECT_TRUE(NamedMutex::exists(name));

  NamedMutex second = NamedMutex::create(name);
  EXPECT_TRUE(second.valid());
  EXPECT_FALSE(second.owned());
  EXPECT_TRUE(second.alreadyExisted());
  second.release();  // not the owner: changes nothing
  EXPECT_TRUE(NamedMutex::exists(name));
  EXPECT_EQ(NamedMutex::waitFor(name, 20ms).kind, WaitResult::Kind::kTimeout);

  // Ownership moves with the object.
  NamedMutex moved = std::move(first);
  EXPECT_FALSE(first.owned());
  EXPECT_TRUE(NamedMutex::exists(name));
  moved.release();
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(NamedMutex::exists(name));

  // A free name is taken and given back at once.
  EXPECT_TRUE(NamedMutex::waitFor(name, 0ms).signalled());
  EXPECT_FALSE(NamedMutex::exists(name));

  {
    NamedMutex scoped = NamedMutex::create(name);
    EXPECT_TRUE(scoped.owned());
  }
  EXPECT_FALSE(NamedMutex::exists(name));
}

TEST(NamedObjectsTest, NameTooLongCannotBeUsed) {
  const std::string name(200, 'x');
  NamedMutex mutex = NamedMutex::create(name);
  EXPECT_FALSE(mutex.valid());
  EXPECT_FALSE(mutex.alreadyExisted());
  EXPECT_FALSE(NamedMutex::exists(name));
  WaitResult wait = NamedMutex::waitFor(name, 0ms);
  EXPECT_EQ(wait.kind, WaitResult::Kind::kFailed);
  EXPECT_EQ(wait.error, EINVAL);
  NamedEvent event(name);
  EXPECT_FALSE(event.valid());
  EXPECT_FALSE(event.owner());
  event.set();
}

TEST(NamedMutexTest, OwnedByAnotherProcessUntilItIsKilled) {
  const std::string name = uniqueName("mutex.killed");
  Child child([&](int ready) { return holdMutex(name, ready, -1ms); });
  ASSERT_TRUE(child.waitReady());

  EXPECT_TRUE(NamedMutex::exists(name));
  NamedMutex mine = NamedMutex::create(name);
  EXPECT_TRUE(mine.valid());
  EXPECT_TRUE(mine.alreadyExisted());
  EXPECT_FALSE(mine.owned());
  EXPECT_EQ(NamedMutex::waitFor(name, 100ms).kind, WaitResult::Kind::kTimeout);

  int status = child.killAndJoin();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(NamedMutex::exists(name));
  NamedMutex after = NamedMutex::create(name);
  EXPECT_TRUE(after.owned());
  EXPECT_FALSE(after.alreadyExisted());
}

TEST(NamedMutexTest, WaitForEndsWhenTheOwnerEnds) {
  const std::string name = uniqueName("mutex.wait");
  Child child([&](int ready) { return holdMutex(name, ready, 300ms); });
  ASSERT_TRUE(child.waitReady());
  ASSERT_TRUE(NamedMutex::exists(name));

  EXPECT_TRUE(NamedMutex::waitFor(name, 10000ms).signalled());
  EXPECT_FALSE(NamedMutex::exists(name));  // the waiter released it at once
  int status = child.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Any local user can bind an abstract name. Another unprivileged user's
// process holding one of our names must not pass for our own owner.
TEST(NamedMutexTest, NameHeldByAnotherUserDoesNotCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string name = uniqueName("mutex.stranger");
  Child stranger([&](int ready) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    return holdMutex(name, ready, -1ms);
  });
  ASSERT_TRUE(stranger.waitReady());

  EXPECT_FALSE(NamedMutex::exists(name));
  NamedMutex mine = NamedMutex::create(name);
  EXPECT_FALSE(mine.valid());
  EXPECT_FALSE(mine.alreadyExisted());
  EXPECT_FALSE(mine.owned());
  EXPECT_TRUE(NamedMutex::waitFor(name, 5000ms).signalled());
  ASSERT_EQ(::kill(stranger.pid(), 0), 0) << "the stranger should still hold the name";

  // Once it is gone the name is ours as usual.
  stranger.killAndJoin();
  EXPECT_TRUE(NamedMutex::create(name).owned());
}

// A program started by the owner (a restart script, say) must not keep the
// names alive after the owner gives them up.
TEST(NamedObjectsTest, ProgramsStartedByTheOwnerDoNotInheritNames) {
  const std::string mutex_name = uniqueName("mutex.exec");
  const std::string event_name = uniqueName("event.exec");
  NamedMutex mutex = NamedMutex::create(mutex_name);
  auto event = std::make_unique<NamedEvent>(event_name);
  ASSERT_TRUE(mutex.owned());
  ASSERT_TRUE(event->owner());

  Child program([](int) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_TRUE(program.waitExec());

  mutex.release();
  event.reset();
  ASSERT_EQ(::kill(program.pid(), 0), 0) << "the program should still run";
  EXPECT_FALSE(NamedMutex::exists(mutex_name));
  EXPECT_TRUE(NamedEvent(event_name).owner());
}

TEST(NamedEventTest, EachSetFromAnotherProcessWakesOneWait) {
  const std::string name = uniqueName("event.activate");
  NamedEvent activation(name);
  ASSERT_TRUE(activation.owner());
  Event exit_event(Event::Reset::kManual);

  constexpr int kSets = 3;
  Child second([&](int ready) {
    NamedEvent opener(name);
    if (!opener.valid() || opener.owner()) return 1;
    Child::signalReady(ready);
    for (int i = 0; i < kSets; ++i) {
      ::usleep(30 * 1000);
      opener.set();
    }
    return 0;
  });
  ASSERT_TRUE(second.waitReady());

  int wakes = 0;
  while (wakes < kSets) {
    WaitResult r = waitAny({&exit_event, &activation}, 5000ms);
    ASSERT_TRUE(r.signalled()) << "after " << wakes << " wakes";
    ASSERT_EQ(r.index, 1u);
    ++wakes;
  }
  int status = second.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(waitAny({&exit_event, &activation}, 100ms).kind, WaitResult::Kind::kTimeout);

  // The owner can set it too; the other event still wins when it is first.
  activation.set();
  exit_event.set();
  EXPECT_EQ(waitAny({&exit_event, &activation}, 0ms).index, 0u);
  EXPECT_EQ(waitAny({&activation}, 1000ms).kind, WaitResult::Kind::kSignalled);
  EXPECT_EQ(waitAny({&activation}, 50ms).kind, WaitResult::Kind::kTimeout);
}

TEST(NamedEventTest, WakesFromAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::string name = uniqueName("event.user");
  NamedEvent activation(name);
  ASSERT_TRUE(activation.owner());

  Child stranger([&](int) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    NamedEvent opener(name);
    opener.set();
    return opener.owner() ? 1 : 0;
  });
  int status = stranger.join();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(waitAny({&activation}, 200ms).kind, WaitResult::Kind::kTimeout);

  NamedEvent(name).set();
  EXPECT_TRUE(waitAny({&activation}, 1000ms).signalled());
}

TEST(NamedEventTest, OpenerClaimsTheNameOnceTheOwnerIsGone) {
  const std::string name = uniqueName("event.claim");
  auto predecessor = std::make_unique<NamedEvent>(name);
  ASSERT_TRUE(predecessor->owner());

  NamedEvent successor(name);
  ASSERT_TRUE(successor.valid());
  EXPECT_FALSE(successor.owner());
  EXPECT_FALSE(successor.claim());
  successor.set();
  EXPECT_TRUE(waitAny({predecessor.get()}, 1000ms).signalled());

  predecessor.reset();
  successor.set();  // nobody owns it: lost
  EXPECT_TRUE(successor.claim());
  EXPECT_TRUE(successor.owner());
  EXPECT_EQ(waitAny({&successor}, 50ms).kind, WaitResult::Kind::kTimeout);
  NamedEvent(name).set();
  EXPECT_TRUE(waitAny({&successor}, 1000ms).signalled());
}

TEST(NamedEventTest, OpenOnlyLeavesAFreeNameUntilClaimed) {
  const std::string name = uniqueName("event.open");
  NamedEvent opened(name, NamedEvent::Mode::kOpen);
  ASSERT_TRUE(opened.valid());
  EXPECT_FALSE(opened.owner());
  // The name stays free for whoever claims it first.
  {
    NamedEvent other(name, NamedEvent::Mode::kOpen);
    EXPECT_TRUE(other.claim());
    EXPECT_FALSE(opened.claim());
    opened.set();
    EXPECT_TRUE(waitAny({&other}, 1000ms).signalled());
  }
  EXPECT_TRUE(opened.claim());
  NamedEvent(name).set();
  EXPECT_TRUE(waitAny({&opened}, 1000ms).signalled());
}

}  // namespace
}  // namespace platform
