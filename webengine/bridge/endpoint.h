// One end of the bridge between the program (UI process) and a web process:
// synchronous, re-entrant requests in both directions over one Unix stream
// socket.
//
// The program sends EVAL (run script or call a function in a page) and
// serves CALL; the web process sends CALL (a page calls a native function)
// and serves EVAL. A side waiting in request() keeps serving the other
// side's requests, nested to any depth (up to EndpointOptions::maxDepth),
// and keeps a reply meant for an outer wait until that wait looks for it.
//
// Failure: when the peer closes or dies, sends anything that breaks the
// protocol, or (where a time-out is set) stays silent for longer than the
// time-out while a request waits, the connection is dead: the socket is
// shut down, every pending request returns the default Reply (status
// kFailed) as its wait unwinds, and every later request returns it at once.
//
// Pages: a web process announces its pages (announcePage). The program
// side accepts CALLs only for pages its own peer announced; with a shared
// PageRegistry, a page another connection already owns cannot be claimed.
// Either case is a protocol error.
//
// Threads: an Endpoint belongs to the thread that uses it (the UI thread in
// the program, the page's thread in the web process); only alive() and
// failure() may be read from other threads. Handlers and watch callbacks
// run on that thread, inside request() or serve(), and may call request()
// themselves. The Endpoint must outlive every call into it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "webengine/bridge/frame.h"
#include "webengine/bridge/socket.h"

namespace bridge {

enum class Role {
  kProgram,     // checks the peer; sends EVAL, serves CALL
  kWebProcess,  // proves itself; sends CALL, serves EVAL
};

struct EndpointOptions {
  // Longest silence of the peer while a request (or the handshake) waits;
  // negative: no limit. The program uses the default; the web process,
  // which waits while the program shows a dialog, runs without one.
  std::chrono::milliseconds timeout{10000};
  // Deepest nesting of requests served inside each other; a request past
  // it is answered kThrew without running its handler.
  int maxDepth = 256;
  // Where a wait function is set (setWait): how long a wait watches only
  // the socket and the watches before handing over to it. A quick answer
  // then costs one system call, and the wait function's own work (a GLib
  // main-context iteration) is spent only on slow ones.
  std::chrono::microseconds ownWait{2000};
};

// Which program-side connection owns which page. Shared by all connections
// of the program; any thread.
class PageRegistry {
 public:
  // Records `owner` for `page`; false when another owner has it.
  [[nodiscard]] bool claim(std::uint64_t page, const void* owner);
  // Forgets `page` when `owner` has it.
  void release(std::uint64_t page, const void* owner);
  [[nodiscard]] const void* owner(std::uint64_t page) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, const void*> owners_;
};

class Endpoint {
 public:
  enum class Failure {
    kNone,
    kClosed,     // the peer closed, died or the socket failed
    kProtocol,   // the peer sent something this protocol does not allow
    kTimedOut,   // the peer stayed silent past the time-out
    kHandshake,  // wrong token, wrong uid, or no handshake in time
  };

  // Serves one incoming request (CALL on the program side, EVAL in the
  // web process). The returned reply is sent back; a kFailed status is
  // sent as kNoResult.
  using Handler = std::function<Reply(const Frame& request)>;
  // Web process: receives the program's RELEASE frames (page, last handle).
  using ReleaseHandler = std::function<void(std::uint64_t page, Handle upTo)>;

  // Takes the connected socket. Nothing is read or written before
  // handshake().
  Endpoint(UniqueFd socket, Role role, EndpointOptions options = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void setHandler(Handler handler) { handler_ = std::move(handler); }
  void setReleaseHandler(ReleaseHandler handler) { releaseHandler_ = std::move(handler); }
  // Waits for the socket and the watches while a request or serve() waits,
  // once EndpointOptions::ownWait has passed without input (same contract
  // as waitReady, except that it may return 0 before the time-out after
  // running other work, which may have answered the wait; it is given one
  // descriptor, readable when the socket or a watch is). The program plugs in a wait that also runs its GLib main
  // context, so the browser engine's own IPC is served while the UI thread
  // waits for a web process.
  using WaitFunction = std::function<int(std::span<WaitFd>, std::chrono::milliseconds)>;
  void setWait(WaitFunction wait) { wait_ = std::move(wait); }
  // Program side: the registry shared with the other connections (not
  // owned; must outlive this Endpoint). Without one only this
  // connection's own announcements count.
  void setPageRegistry(PageRegistry* registry) { registry_ = registry; }

  // Program side: the peer must run as our uid and send `token` first;
  // it is then answered. Web process: sends `token` and waits for the
  // answer. False (and the connection dead) otherwise.
  [[nodiscard]] bool handshake(std::string_view token);

  // Web process: announces that `page` exists (or has gone). False when the
  // connection is dead.
  bool announcePage(std::uint64_t page, bool exists);

  // Web process: calls native function `function`/`name` for `page`.
  [[nodiscard]] Reply call(std::uint64_t page, std::uint32_t function, std::string name,
                           std::vector<Value> args);
  // Program: runs `target` in `page`: a string is script text (run as a
  // function body, `args` unused), a handle is a function called with
  // `args`. kNoResult at once for a page this connection does not own.
  [[nodiscard]] Reply eval(std::uint64_t page, Value target, std::vector<Value> args = {});

  // Program: tells the web process it may drop `page`'s handles up to and
  // including `upTo` (one-way). False when the connection is dead or the
  // page is not this connection's.
  bool release(std::uint64_t page, Handle upTo);

  // Waits up to `wait` for the peer's frames and handles all that arrived
  // (serving requests, recording pages); for an idle loop that watches
  // fd(). With no wait it only reads what is there. Returns alive().
  bool serve(std::chrono::microseconds wait = std::chrono::microseconds(0));
  // How many frames this end has handled so far: tells an outer loop
  // whether a serve() found any.
  [[nodiscard]] std::uint64_t handledFrames() const { return handled_; }

  // While a request waits, `fd` is watched too and `onReadable` runs (on
  // this thread, nested) whenever it is readable. One callback per fd; a
  // second add replaces the first.
  void addWatch(int fd, std::function<void()> onReadable);
  void removeWatch(int fd);

  [[nodiscard]] bool alive() const { return failure_.load(std::memory_order_acquire) == Failure::kNone; }
  [[nodiscard]] Failure failure() const { return failure_.load(std::memory_order_acquire); }
  // Whether `page` was announced on this connection (and has not gone).
  [[nodiscard]] bool ownsPage(std::uint64_t page) const { return pages_.contains(page); }
  // Whether received frames wait unhandled: a request that got its reply
  // leaves the frames after it in the buffer, where the socket no longer
  // signals them. An outer loop calls serve() then, without waiting.
  [[nodiscard]] bool buffered() const { return head_ != tail_; }
  // The socket, for an outer loop to watch (readable: call serve()).
  [[nodiscard]] int fd() const { return socket_.get(); }

 private:
  enum class Input { kData, kWatch, kTimedOut, kClosed };
  struct Watch {
    int fd;
    std::function<void()> onReadable;
  };

  Reply request(Frame frame);
  bool send(const Frame& frame);
  bool sendBytes(const std::string& bytes);
  // Decodes and handles one buffered frame: true when there was one.
  bool dispatchOne();
  void handle(Frame& frame);
  void serveRequest(const Frame& frame);
  // Waits up to `left` (negative: no limit) for socket input or a watch.
  Input waitInput(std::chrono::microseconds left);
  Input waitInputInSet(std::chrono::microseconds left);
  enum class Read {
    kNow,     // what the socket holds, without waiting
    kWait,    // waits without limit until something comes
    kWithin,  // waits up to the socket's receive time-out (receiveTimeout_)
  };
  // Reads into the buffer; false when the stream ended or failed.
  bool readAvailable(Read how = Read::kNow);
  std::optional<Reply>* pendingSlot(std::uint64_t id);
  std::optional<Frame> readHandshakeFrame();
  void fail(Failure why);
  std::optional<std::chrono::steady_clock::time_point> deadlineFromNow() const;

  UniqueFd socket_;
  const Role role_;
  const EndpointOptions options_;
  Handler handler_;
  ReleaseHandler releaseHandler_;
  WaitFunction wait_;
  PageRegistry* registry_ = nullptr;
  std::atomic<Failure> failure_{Failure::kNone};
  bool ready_ = false;  // the handshake succeeded

  std::uint64_t nextRequest_ = 0;
  // Requests of ours waiting for a reply, with the reply once it came;
  // nested waits push and pop, so the newest is at the back.
  std::vector<std::pair<std::uint64_t, std::optional<Reply>>> pending_;
  std::uint64_t handled_ = 0;
  std::unordered_set<std::uint64_t> pages_;
  int depth_ = 0;
  std::vector<Watch> watches_;
  // The socket and the watches, kept while there are watches or a wait
  // function (made on the first such wait).
  WaitSet waitSet_{WaitSet::kNone};

  // Received bytes not yet handled: [head_, tail_) of rx_.
  std::vector<std::uint8_t> rx_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::string tx_;  // scratch for encoding
  // The socket's receive time-out as last set (zero: never set): short
  // waits of an endpoint without watches sleep in the read itself.
  std::chrono::microseconds receiveTimeout_{0};
  // Set by a read that found nothing (Read::kWithin timed out).
  bool readNothing_ = false;
};

}  // namespace bridge
