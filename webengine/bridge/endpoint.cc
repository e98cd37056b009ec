#include "webengine/bridge/endpoint.h"

#include <algorithm>
#include <span>

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Read at least this much at a time, so small frames cost one read each.
constexpr std::size_t kReadChunk = 64 * 1024;
// While a write waits for room, the peer's frames are read ahead (so two
// sides writing large frames at once cannot block each other) up to this.
constexpr std::size_t kReadAheadLimit = 2 * (kHeaderBytes + kMaxPayloadBytes);
// Receive buffer kept between frames; a larger one is freed once empty.
constexpr std::size_t kKeptBuffer = 1 << 20;
// The handshake always has a limit, even where requests have none.
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// Compares without stopping at the first difference, so the time taken
// says nothing about how much of a token was right.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool PageRegistry::claim(std::uint64_t page, const void* owner) {
  std::lock_guard lock(mutex_);
  auto [it, added] = owners_.emplace(page, owner);
  return added || it->second == owner;
}

void PageRegistry::release(std::uint64_t page, const void* owner) {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(page);
  if (it != owners_.end() && it->second == owner) owners_.erase(it);
}

const void* PageRegistry::owner(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(page);
  return it == owners_.end() ? nullptr : it->second;
}

Endpoint::Endpoint(UniqueFd socket, Role role, EndpointOptions options)
    : socket_(std::move(socket)), role_(role), options_(options) {
  if (!socket_.valid()) failure_.store(Failure::kClosed);
}

Endpoint::~Endpoint() {
  if (registry_) {
    for (std::uint64_t page : pages_) registry_->release(page, this);
  }
}

bool Endpoint::handshake(std::string_view token) {
  if (!alive() || ready_) return false;
  if (role_ == Role::kProgram) {
    // The peer's uid is fixed when it connected: check it before reading
    // anything it sent.
    const auto uid = peerUid(socket_.get());
    if (!uid || *uid != ownUid()) {
      fail(Failure::kHandshake);
      return false;
    }
    auto hello = readHandshakeFrame();
    if (!hello || !sameToken(hello->text, token)) {
      fail(Failure::kHandshake);
      return false;
    }
    Frame answer;
    answer.type = FrameType::kHello;
    if (!send(answer)) return false;
  } else {
    Frame hello;
    hello.type = FrameType::kHello;
    hello.text = std::string(token);
    if (!send(hello)) return false;
    if (!readHandshakeFrame()) {
      fail(Failure::kHandshake);
      return false;
    }
  }
  ready_ = true;
  return true;
}

std::optional<Frame> Endpoint::readHandshakeFrame() {
  const auto deadline = Clock::now() + (options_.timeout.count() >= 0
                                            ? std::min(options_.timeout, kHandshakeTimeout)
                                            : kHandshakeTimeout);
  for (;;) {
    Frame frame;
    std::size_t used = 0;
    const auto result = decodeFrame({rx_.data() + head_, tail_ - head_}, frame, used);
    if (result == DecodeResult::kFrame) {
      head_ += used;
      if (frame.type != FrameType::kHello) return std::nullopt;
      return frame;
    }
    if (result != DecodeResult::kIncomplete) return std::nullopt;
    // No watches before the handshake: only the socket is waited on.
    WaitFd wait{.fd = socket_.get(), .wantRead = true};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || waitReady({&wait, 1}, left) <= 0) return std::nullopt;
    if (!readAvailable()) return std::nullopt;
  }
}

bool Endpoint::announcePage(std::uint64_t page, bool exists) {
  if (!alive() || !ready_ || role_ != Role::kWebProcess) return false;
  if (exists) {
    pages_.insert(page);
  } else {
    pages_.erase(page);
  }
  Frame frame;
  frame.type = FrameType::kPage;
  frame.page = page;
  frame.pageExists = exists;
  return send(frame);
}

bool Endpoint::release(std::uint64_t page, Handle upTo) {
  if (!alive() || !ready_ || role_ != Role::kProgram || !pages_.contains(page)) return false;
  Frame frame;
  frame.type = FrameType::kRelease;
  frame.page = page;
  frame.released = upTo;
  return send(frame);
}

Reply Endpoint::call(std::uint64_t page, std::uint32_t function, std::string name,
                     std::vector<Value> args) {
  if (role_ != Role::kWebProcess) return {};
  Frame frame;
  frame.type = FrameType::kCall;
  frame.page = page;
  frame.function = function;
  frame.text = std::move(name);
  frame.args = std::move(args);
  return request(std::move(frame));
}

Reply Endpoint::eval(std::uint64_t page, Value target, std::vector<Value> args) {
  if (role_ != Role::kProgram) return {};
  Frame frame;
  frame.type = FrameType::kEval;
  frame.page = page;
  frame.target = std::move(target);
  frame.args = std::move(args);
  return request(std::move(frame));
}

Reply Endpoint::request(Frame frame) {
  if (!alive() || !ready_) return {};
  if (!pages_.contains(frame.page)) return Reply{ReplyStatus::kNoResult, {}};
  const std::uint64_t id = ++nextRequest_;
  frame.request = id;
  tx_.clear();
  // A frame too large to send leaves the connection as it was.
  if (!encodeFrame(frame, tx_)) return {};
  pending_.emplace_back(id, std::nullopt);
  if (!sendBytes(tx_)) return {};

  // The silence allowed runs from the peer's last sign of life; the clock
  // is read only when a wait is about to start after one.
  std::optional<Clock::time_point> deadline;
  bool heard = true;
  for (;;) {
    if (!alive()) return {};
    std::optional<Reply>* slot = pendingSlot(id);
    if (*slot) {
      Reply reply = std::move(**slot);
      std::erase_if(pending_, [id](const auto& p) { return p.first == id; });
      return reply;
    }
    if (dispatchOne()) {
      heard = true;
      continue;
    }
    std::chrono::microseconds left(-1);
    if (heard) {
      deadline = deadlineFromNow();
      if (deadline) left = options_.timeout;
      heard = false;
    } else if (deadline) {
      left = std::max(std::chrono::microseconds(0),
                      std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()));
    }
    switch (waitInput(left)) {
      case Input::kData: heard = true; break;
      case Input::kWatch: break;
      case Input::kTimedOut: fail(Failure::kTimedOut); break;
      case Input::kClosed: fail(Failure::kClosed); break;
    }
  }
}

std::optional<Reply>* Endpoint::pendingSlot(std::uint64_t id) {
  // Nested waits are answered innermost first: search from the back.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->first == id) return &it->second;
  }
  return nullptr;
}

bool Endpoint::serve(std::chrono::microseconds wait) {
  if (!alive() || !ready_) return false;
  if (!dispatchOne()) {
    if (wait.count() <= 0) {
      // Called when the socket is readable: read at once, no wait first.
      if (!readAvailable()) fail(Failure::kClosed);
    } else {
      const auto input = waitInput(wait);
      if (input == Input::kClosed) fail(Failure::kClosed);
    }
  }
  while (alive() && dispatchOne()) {
  }
  return alive();
}

void Endpoint::addWatch(int fd, std::function<void()> onReadable) {
  std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
  watches_.push_back(Watch{fd, std::move(onReadable)});
  if (waitSet_.valid()) waitSet_.add(fd);
}

void Endpoint::removeWatch(int fd) {
  if (std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; }) > 0 && waitSet_.valid()) {
    waitSet_.remove(fd);
  }
}

std::optional<Clock::time_point> Endpoint::deadlineFromNow() const {
  if (options_.timeout.count() < 0) return std::nullopt;
  return Clock::now() + options_.timeout;
}

bool Endpoint::send(const Frame& frame) {
  tx_.clear();
  if (!encodeFrame(frame, tx_)) return false;
  return sendBytes(tx_);
}

bool Endpoint::sendBytes(const std::string& bytes) {
  std::size_t done = 0;
  // Set when a write first has to wait, and again after progress.
  std::optional<Clock::time_point> deadline;
  bool progressed = true;
  while (done < bytes.size()) {
    if (!alive()) return false;
    std::size_t count = 0;
    switch (writeSome(socket_.get(), bytes.data() + done, bytes.size() - done, count)) {
      case Io::kDone:
        done += count;
        progressed = true;
        continue;
      case Io::kWouldBlock: break;
      case Io::kClosed:
      case Io::kError: fail(Failure::kClosed); return false;
    }
    if (progressed) {
      deadline = deadlineFromNow();
      progressed = false;
    }
    const bool read_ahead = tail_ - head_ < kReadAheadLimit;
    WaitFd wait{.fd = socket_.get(), .wantRead = read_ahead, .wantWrite = true};
    std::chrono::microseconds left(-1);
    if (deadline) {
      left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        fail(Failure::kTimedOut);
        return false;
      }
    }
    const int ready = waitReady({&wait, 1}, left);
    if (ready < 0) {
      fail(Failure::kClosed);
      return false;
    }
    if (wait.readable && !readAvailable()) {
      // End of stream while writing: what was read stays buffered, but the
      // peer will take nothing more.
      fail(Failure::kClosed);
      return false;
    }
  }
  return true;
}

bool Endpoint::readAvailable(Read how) {
  // Room for the rest of a frame whose header is in, at least one chunk.
  std::size_t want = kReadChunk;
  if (tail_ - head_ >= kHeaderBytes) {
    const std::uint8_t* h = rx_.data() + head_;
    const std::size_t length = static_cast<std::size_t>(h[4]) | static_cast<std::size_t>(h[5]) << 8 |
                               static_cast<std::size_t>(h[6]) << 16 | static_cast<std::size_t>(h[7]) << 24;
    if (length <= kMaxPayloadBytes) {
      want = std::max(want, kHeaderBytes + length - std::min(kHeaderBytes + length, tail_ - head_));
    }
  }
  if (rx_.size() - tail_ < want) {
    if (head_ > 0) {
      std::copy(rx_.begin() + static_cast<std::ptrdiff_t>(head_),
                rx_.begin() + static_cast<std::ptrdiff_t>(tail_), rx_.begin());
      tail_ -= head_;
      head_ = 0;
    }
    if (rx_.size() - tail_ < want) rx_.resize(tail_ + want);
  }
  std::size_t count = 0;
  std::uint8_t* into = rx_.data() + tail_;
  const std::size_t room = rx_.size() - tail_;
  const Io io = how == Read::kWait     ? readWaiting(socket_.get(), into, room, count)
                : how == Read::kWithin ? readWithin(socket_.get(), into, room, count)
                                       : readSome(socket_.get(), into, room, count);
  readNothing_ = io == Io::kWouldBlock;
  switch (io) {
    case Io::kDone: tail_ += count; return true;
    case Io::kWouldBlock: return true;
    case Io::kClosed:
    case Io::kError: break;
  }
  return false;
}

Endpoint::Input Endpoint::waitInput(std::chrono::microseconds left) {
  if (wait_ || !watches_.empty()) return waitInputInSet(left);
  // Nothing else to watch (the web process waiting for the program): sleep
  // in the read itself, one system call per answer; a limited wait through
  // the socket's receive time-out.
  if (left.count() < 0) return readAvailable(Read::kWait) ? Input::kData : Input::kClosed;
  if (left.count() > 0 && (left == receiveTimeout_ || setReceiveTimeout(socket_.get(), left))) {
    receiveTimeout_ = left;
    if (!readAvailable(Read::kWithin)) return Input::kClosed;
    return readNothing_ ? Input::kTimedOut : Input::kData;
  }
  WaitFd wait{.fd = socket_.get(), .wantRead = true};
  const int ready = waitReady({&wait, 1}, left);
  if (ready < 0) return Input::kClosed;
  if (ready == 0) return Input::kTimedOut;
  return readAvailable() ? Input::kData : Input::kClosed;
}

Endpoint::Input Endpoint::waitInputInSet(std::chrono::microseconds left) {
  if (!waitSet_.valid()) {
    WaitSet set;
    if (!set.valid() || !set.add(socket_.get())) return Input::kClosed;
    for (const Watch& w : watches_) set.add(w.fd);
    waitSet_ = std::move(set);
  }
  int ready[8];
  const bool limited = left.count() >= 0;
  const auto own = wait_ ? (limited ? std::min(left, options_.ownWait) : options_.ownWait) : left;
  int count = waitSet_.wait(ready, own);
  if (count == 0 && wait_ && (!limited || left > own)) {
    // A slow answer: the wait function takes over, watching the set.
    WaitFd set{.fd = waitSet_.fd(), .wantRead = true};
    const auto rest = limited ? std::chrono::ceil<std::chrono::milliseconds>(left - own) : std::chrono::milliseconds(-1);
    const auto began = Clock::now();
    const int woke = wait_({&set, 1}, rest);
    if (woke < 0) return Input::kClosed;
    // Back before its time: what the wait function ran (a nested request
    // of this thread) may have taken this wait's answer off the socket, so
    // the caller checks again.
    if (woke == 0) return limited && Clock::now() - began >= rest ? Input::kTimedOut : Input::kWatch;
    count = waitSet_.wait(ready, std::chrono::microseconds(0));
    // Readiness the wait function saw may have been taken meanwhile (by
    // what it ran): the caller simply waits again.
    if (count == 0) return Input::kWatch;
  }
  if (count < 0) return Input::kClosed;
  if (count == 0) return Input::kTimedOut;
  const std::span<const int> fds(ready, static_cast<std::size_t>(count));
  if (std::find(fds.begin(), fds.end(), socket_.get()) != fds.end()) {
    return readAvailable() ? Input::kData : Input::kClosed;
  }
  // Callbacks may add or remove watches: run those found ready, by fd.
  for (int fd : fds) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; });
    if (it == watches_.end()) continue;
    auto callback = it->onReadable;
    callback();
  }
  return Input::kWatch;
}

bool Endpoint::dispatchOne() {
  if (head_ == tail_) return false;
  Frame frame;
  std::size_t used = 0;
  switch (decodeFrame({rx_.data() + head_, tail_ - head_}, frame, used)) {
    case DecodeResult::kFrame: break;
    case DecodeResult::kIncomplete: return false;
    case DecodeResult::kTooLarge:
    case DecodeResult::kMalformed: fail(Failure::kProtocol); return true;
  }
  // Taken off the buffer before handling: a handler's nested requests read
  // the frames after it.
  head_ += used;
  if (head_ == tail_) {
    head_ = tail_ = 0;
    // A large frame's buffer is not kept for the small ones that follow.
    if (rx_.size() > kKeptBuffer) std::vector<std::uint8_t>().swap(rx_);
  }
  ++handled_;
  handle(frame);
  return true;
}

void Endpoint::handle(Frame& frame) {
  switch (frame.type) {
    case FrameType::kReply: {
      std::optional<Reply>* slot = pendingSlot(frame.request);
      if (!slot || *slot) {
        fail(Failure::kProtocol);
        return;
      }
      *slot = std::move(frame.reply);
      return;
    }
    case FrameType::kPage: {
      if (role_ != Role::kProgram) break;
      if (frame.pageExists) {
        if (registry_ && !registry_->claim(frame.page, this)) break;
        pages_.insert(frame.page);
      } else {
        if (pages_.erase(frame.page) == 0) break;
        if (registry_) registry_->release(frame.page, this);
      }
      return;
    }
    case FrameType::kCall:
      if (role_ != Role::kProgram || !pages_.contains(frame.page)) break;
      serveRequest(frame);
      return;
    case FrameType::kEval:
      if (role_ != Role::kWebProcess) break;
      serveRequest(frame);
      return;
    case FrameType::kRelease:
      if (role_ != Role::kWebProcess) break;
      // A page that went meanwhile has nothing left to drop.
      if (pages_.contains(frame.page) && releaseHandler_) releaseHandler_(frame.page, frame.released);
      return;
    case FrameType::kHello: break;
  }
  fail(Failure::kProtocol);
}

void Endpoint::serveRequest(const Frame& frame) {
  Reply reply;
  if (role_ == Role::kWebProcess && !pages_.contains(frame.page)) {
    // The page may have gone while the program's request was on its way.
    reply.status = ReplyStatus::kNoResult;
  } else if (depth_ >= options_.maxDepth || !handler_) {
    reply = Reply{ReplyStatus::kThrew, Value(depth_ >= options_.maxDepth ? "calls nested too deeply"
                                                                          : "no handler")};
  } else {
    ++depth_;
    reply = handler_(frame);
    --depth_;
  }
  if (!alive()) return;
  if (reply.status == ReplyStatus::kFailed) reply = Reply{ReplyStatus::kNoResult, {}};
  Frame answer;
  answer.type = FrameType::kReply;
  answer.request = frame.request;
  answer.reply = std::move(reply);
  if (!send(answer) && alive()) {
    // Too large to send: the caller still gets an answer.
    answer.reply = Reply{ReplyStatus::kThrew, Value("result too large")};
    (void)send(answer);
  }
}

void Endpoint::fail(Failure why) {
  Failure expected = Failure::kNone;
  if (!failure_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
  shutdownSocket(socket_.get());
  pending_.clear();
  if (registry_) {
    for (std::uint64_t page : pages_) registry_->release(page, this);
  }
  pages_.clear();
}

}  // namespace bridge
