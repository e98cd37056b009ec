/*
 * Wraps Linux eventfd and timerfd descriptors as waitable objects and waits on any set of them
 * with poll. An Event is a counter that set raises and reset drains; consume leaves a manual-reset
 * event readable but drains an automatic one, so only one waiter takes it. A Timer arms a
 * monotonic timerfd and drains stale expirations before rearming. waitAny polls every descriptor
 * until one is readable and its consume succeeds, or until the deadline passes, and reports the
 * index of that object.
 */
#include "platform/events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Drains a counter descriptor (eventfd, timerfd); true when it held a count.
bool drainCounter(int fd) {
  // Returns false on EAGAIN (an empty counter) or any other failure; a successful read resets the
  // count to zero.
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd, &count, sizeof(count));
    if (n == static_cast<ssize_t>(sizeof(count))) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// A zero poll timeout only checks readiness, so a manual-reset event can be tested without
// clearing it.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLIN) != 0;
  }
}

int pollTimeout(Clock::time_point deadline, bool unlimited) {
  if (unlimited) return -1;
  // Rounding up keeps the wait from ending just before the deadline: 1.2 ms left gives 2, not 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Very distant deadlines are clamped to INT_MAX, which fits poll's int timeout.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

timespec toTimespec(std::chrono::milliseconds ms) {
  timespec ts{};
  // Example: 1500 ms gives 1 s and 500,000,000 ns.
  ts.tv_sec = static_cast<time_t>(ms.count() / 1000);
  ts.tv_nsec = static_cast<long>((ms.count() % 1000) * 1000000);
  return ts;
}

}  // namespace

// fd_ is -1 when eventfd fails; set, reset, isSet and the destructor then do nothing. An initially
// set event starts with a count of 1.
Event::Event(Reset reset, bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), reset_(reset) {}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // EAGAIN means the counter is saturated, i.e. the event is already set.
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  if (fd_ >= 0) drainCounter(fd_);
}

bool Event::isSet() const { return fd_ >= 0 && readable(fd_); }

// Goes through waitAny so an automatic event is consumed exactly as in a multi-object wait.
bool Event::wait(std::chrono::milliseconds timeout) {
  return waitAny({this}, timeout).signalled();
}

bool Event::consume() {
  if (reset_ == Reset::kManual) return readable(fd_);
  return drainCounter(fd_);
}

Timer::Timer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

Timer::~Timer() {
  if (fd_ >= 0) ::close(fd_);
}

// Fails for a negative period or when timerfd_create failed; a zero period makes the timer fire
// once.
bool Timer::set(std::chrono::milliseconds due, std::chrono::milliseconds period) {
  if (fd_ < 0 || period.count() < 0) return false;
  itimerspec spec{};
  spec.it_interval = toTimespec(period);
  if (due.count() > 0) {
    spec.it_value = toTimespec(due);
  } else {
    // An all-zero value would disarm the timer; one nanosecond fires at once.
    spec.it_value.tv_nsec = 1;
  }
  // Expirations of the previous setting must not be reported for this one.
  drainCounter(fd_);
  return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

void Timer::cancel() {
  if (fd_ < 0) return;
  itimerspec off{};
  ::timerfd_settime(fd_, 0, &off, nullptr);
  drainCounter(fd_);
}

bool Timer::consume() { return drainCounter(fd_); }

// Objects are checked in order, so when several are ready the lowest index that consumes
// successfully wins.
WaitResult waitAny(std::span<Waitable* const> objects, std::chrono::milliseconds timeout) {
  if (objects.empty()) return {WaitResult::Kind::kFailed, 0, EINVAL};
  std::vector<pollfd> fds(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] == nullptr || !objects[i]->valid()) {
      return {WaitResult::Kind::kFailed, 0, EBADF};
    }
    fds[i] = pollfd{objects[i]->fd(), POLLIN, 0};
  }

  // A negative timeout waits without limit; zero polls once and then reports a timeout if nothing
  // was consumed.
  const bool unlimited = timeout.count() < 0;
  const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
  for (;;) {
    // The timeout is recomputed each round, so retries after EINTR or a lost consume never extend
    // the total wait.
    int ready = ::poll(fds.data(), fds.size(), pollTimeout(deadline, unlimited));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {WaitResult::Kind::kFailed, 0, errno};
    }
    if (ready > 0) {
      for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) return {WaitResult::Kind::kFailed, 0, EBADF};
        // A broken object would otherwise wake every poll without ever
        // becoming readable.
        if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLIN)) {
          return {WaitResult::Kind::kFailed, 0, EIO};
        }
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Another waiter may have taken the signal between poll and consume;
        // then the next object, or another round, decides.
        if ((fds[i].revents & POLLIN) && objects[i]->consume()) {
          return {WaitResult::Kind::kSignalled, i, 0};
        }
      }
    }
    if (!unlimited && Clock::now() >= deadline) return {WaitResult::Kind::kTimeout, 0, 0};
  }
}

WaitResult waitAny(std::initializer_list<Waitable*> objects, std::chrono::milliseconds timeout) {
  return waitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeout);
}

}  // namespace platform
