// Named objects shared between processes: a named mutex and a named event.
//
// Both live in the abstract Unix socket namespace under "\0veloxa.<name>" of
// the caller's network namespace. A name exists exactly while some process
// keeps a socket bound to it, so it vanishes when that process ends, also
// when it is killed. Sockets are close-on-exec: a program started by the
// owner never keeps a name alive (a fork() child does, until it execs or
// exits). Names longer than the socket address allows (about 100 bytes)
// cannot be created or opened.
//
// Any local user can bind an abstract name, so a name counts as held only
// when the socket bound to it was created by root or by our own user (the
// kernel's socket dump, sock_diag, tells who created it; datagram sockets
// carry no peer credentials). A name held by another unprivileged user's
// process is ignored: it cannot pose as our single instance or as a
// restarting predecessor. Such a name cannot be taken either, so it is
// treated as unusable where it would have to be owned. Wake-ups from such
// users are dropped the same way.
#pragma once

#include <chrono>
#include <string>

#include "platform/events.h"

namespace platform {

// A process-wide named mutex. Ownership belongs to the process holding the
// bound name, not to a thread. Not thread-safe: one thread uses an object at
// a time; the static functions may be called from any thread.
class NamedMutex {
 public:
  // A handle that refers to nothing (not valid).
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex owned by this object. When another owner (in any
  // process, this one included) already holds the name, the result is a
  // valid handle that does not own it and reports alreadyExisted(). When the
  // name cannot be used at all (also: another user's process holds it) the
  // result is not valid().
  [[nodiscard]] static NamedMutex create(const std::string& name);
  // True while some process of root or our own user owns the name.
  [[nodiscard]] static bool exists(const std::string& name);
  // Waits until nobody owns the name (its owner released it or died: the
  // signalled and abandoned cases), taking it and giving it up at once; or
  // until timeout passes (negative: no limit). Answers kSignalled (index 0)
  // at once when the name is free or held by another user's process (then
  // without taking it), kTimeout while it stays owned, kFailed with errno
  // (EINVAL for a name too long) when the name cannot be used.
  [[nodiscard]] static WaitResult waitFor(const std::string& name,
                                          std::chrono::milliseconds timeout);

  [[nodiscard]] bool valid() const { return valid_; }
  [[nodiscard]] bool owned() const { return fd_ >= 0; }
  [[nodiscard]] bool alreadyExisted() const { return already_existed_; }
  // Gives up ownership so the name is free for others; nothing when this
  // object does not own it. The handle stays valid.
  void release();

 private:
  int fd_ = -1;
  bool valid_ = false;
  bool already_existed_ = false;
};

// A named auto-reset event across processes. The first object built for a
// name owns it and can be waited on (waitAny); every object built while the
// name is owned elsewhere, or built with Mode::kOpen, is an opener that can
// only set it until it claims the name. Each set() from an opener queues one
// wake-up, so the owner's waits report it once per set(); set() on the owner
// itself works the same way. Wake-ups sent by processes of another user
// (other than root) are ignored.
//
// Thread use: set() from any thread; waits by one thread at a time; claim()
// by the waiting thread, never while another thread calls set().
class NamedEvent final : public Waitable {
 public:
  enum class Mode {
    kOwnWhenFree,  // owns the name when nobody holds it, else opens it
    kOpen,         // only opens it; claim() takes the name later
  };
  explicit NamedEvent(const std::string& name, Mode mode = Mode::kOwnWhenFree);
  ~NamedEvent() override;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // True when this object owns the name and receives its wake-ups.
  [[nodiscard]] bool owner() const { return owner_; }
  // An opener takes the name over when nobody holds it (its owner has gone,
  // or it was opened with Mode::kOpen). True when this object owns the name
  // afterwards.
  bool claim();
  // Queues one wake-up for the owner. Without a live owner nothing happens;
  // when the owner's queue is full the wake-ups already queued stand for it.
  void set();

  // The owner's socket; an opener's descriptor is valid but never signalled.
  [[nodiscard]] int fd() const override { return fd_; }
  // Takes one queued wake-up; false when none from an accepted sender was
  // left.
  bool consume() override;

 private:
  std::string name_;
  int fd_ = -1;
  bool owner_ = false;
};

}  // namespace platform
