// Waitable kernel objects: events, timers and a wait over several of them.
//
// Event is an eventfd, Timer a timerfd; waitAny polls a list of them and
// answers like WaitForMultipleObjects: the index of the object that became
// signalled, a time-out, or a failure. Consuming follows the Windows rules:
// an auto-reset event or a timer is consumed by the wait that reports it, a
// manual-reset event stays signalled until reset().
//
// Every operation may be called from any thread; several threads may wait
// on one object at once (an auto-reset signal then wakes exactly one).
// Descriptors are close-on-exec and non-blocking. An object whose descriptor
// could not be created is not valid() and makes waitAny fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace platform {

// Anything waitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // The pollable descriptor, -1 when the object is not valid.
  [[nodiscard]] virtual int fd() const = 0;
  [[nodiscard]] bool valid() const { return fd() >= 0; }
  // Called by waitAny on the object it reports; consumes the signal where the
  // object's kind says so. Returns false when another waiter took it first.
  virtual bool consume() = 0;
};

// An eventfd with Windows event semantics: set() makes it signalled (setting
// a signalled event changes nothing), an auto-reset event returns to clear
// when a wait reports it.
class Event final : public Waitable {
 public:
  enum class Reset { kManual, kAuto };
  explicit Event(Reset reset, bool initially_set = false);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  [[nodiscard]] bool isSet() const;
  // Waits for the event alone; false on time-out. A negative timeout waits
  // without limit.
  bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  [[nodiscard]] int fd() const override { return fd_; }
  bool consume() override;

 private:
  int fd_ = -1;
  Reset reset_;
};

// A waitable timer: signalled at the due time and then every period (a zero
// period fires once). Each wait that reports it consumes the expirations.
class Timer final : public Waitable {
 public:
  Timer();
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer, replacing any earlier setting and dropping expirations
  // not yet consumed. A due time of 0 (or less) fires at once. Returns false
  // for a negative period or when the kernel refuses.
  bool set(std::chrono::milliseconds due, std::chrono::milliseconds period);
  void cancel();

  [[nodiscard]] int fd() const override { return fd_; }
  bool consume() override;

 private:
  int fd_ = -1;
};

struct WaitResult {
  enum class Kind { kSignalled, kTimeout, kFailed };
  Kind kind;
  std::size_t index = 0;  // valid when kind == kSignalled
  int error = 0;          // errno when kind == kFailed
  [[nodiscard]] bool signalled() const { return kind == Kind::kSignalled; }
};

// Waits until one of the objects is signalled (the lowest index wins when
// several are), the timeout passes (negative: no limit) or the wait fails
// (an invalid object in the list fails at once, with EBADF; an empty list
// with EINVAL). Only the reported object is consumed.
WaitResult waitAny(std::span<Waitable* const> objects,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
WaitResult waitAny(std::initializer_list<Waitable*> objects,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

}  // namespace platform
