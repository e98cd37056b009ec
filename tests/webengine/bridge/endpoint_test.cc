/*
 * Tests the bridge Endpoint and its socket helpers, with both ends in one process on separate
 * threads or, where a peer must die or run as another user, in a forked child. Two kinds of peer
 * are used. A raw peer encodes and decodes frames by hand, so it can send frames out of order or
 * break the protocol. A pair of real endpoints is built by connect(), which takes them through the
 * handshake and the page announcement before any request is made. The tests cover token and uid
 * checks, protocol errors, releases, nesting in both directions and its depth limit, replies that
 * arrive out of order, large frames, peer death, time-outs and pages that are gone or never
 * announced.
 */
#include "webengine/bridge/endpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using namespace bridge;
using namespace std::chrono_literals;

// kPage is the page the web side announces in connect() and most tests, and kToken is the
// handshake token both sides are given unless a case changes it.
constexpr std::uint64_t kPage = 1;
const std::string kToken = "0123456789abcdef";

// ---- a scripted peer that speaks raw frames ----

void sendRaw(int fd, const Frame& frame) {
  // Encodes the whole frame, then writes it in pieces: each kDone advances by the bytes taken, and
  // each kWouldBlock waits up to 5 s for the socket to become writable. Any other result fails the
  // calling test.
  std::string wire;
  ASSERT_TRUE(encodeFrame(frame, wire));
  std::size_t done = 0;
  while (done < wire.size()) {
    std::size_t n = 0;
    const Io io = writeSome(fd, wire.data() + done, wire.size() - done, n);
    if (io == Io::kDone) {
      done += n;
      continue;
    }
    ASSERT_EQ(io, Io::kWouldBlock);
    WaitFd w{.fd = fd, .wantWrite = true};
    ASSERT_EQ(waitReady({&w, 1}, 5000ms), 1);
  }
}

// The next frame, or nullopt at end of stream (or after 5 s).
std::optional<Frame> readRaw(int fd, std::string& buffer) {
  // Bytes past the decoded frame stay in the caller's buffer, so a later call can return a frame
  // that arrived in the same read. Input is read only while the buffered bytes hold an incomplete
  // frame.
  for (;;) {
    Frame frame;
    std::size_t used = 0;
    const auto r = decodeFrame({reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()}, frame, used);
    if (r == DecodeResult::kFrame) {
      // Only the bytes of this frame are dropped, so the start of a following frame is kept for
      // the next call.
      buffer.erase(0, used);
      return frame;
    }
    // Any decode error is reported as end of stream, the same as a closed socket.
    if (r != DecodeResult::kIncomplete) return std::nullopt;
    WaitFd w{.fd = fd, .wantRead = true};
    if (waitReady({&w, 1}, 5000ms) != 1) return std::nullopt;
    char chunk[65536];
    std::size_t n = 0;
    const Io io = readSome(fd, chunk, sizeof chunk, n);
    // Readiness with nothing to read just loops back to another wait.
    if (io == Io::kWouldBlock) continue;
    // kClosed or an error gives nullopt, which the tests use as proof that the other end closed
    // the connection.
    if (io != Io::kDone) return std::nullopt;
    buffer.append(chunk, n);
  }
}

// A hello frame carries the token in its text field.
Frame hello(const std::string& token) {
  Frame f;
  f.type = FrameType::kHello;
  f.text = token;
  return f;
}

// Passing exists = false builds the frame that says the page has ended.
Frame page(std::uint64_t id, bool exists = true) {
  Frame f;
  f.type = FrameType::kPage;
  f.page = id;
  f.pageExists = exists;
  return f;
}

Frame reply(std::uint64_t request, Value v) {
  Frame f;
  f.type = FrameType::kReply;
  f.request = request;
  f.reply = Reply{ReplyStatus::kValue, std::move(v)};
  return f;
}

// A program-bound call on the given page, always to the function name "native".
Frame call(std::uint64_t request, std::uint64_t page_id) {
  Frame f;
  f.type = FrameType::kCall;
  f.request = request;
  f.page = page_id;
  f.text = "native";
  return f;
}

// A raw peer that has passed the handshake against `program`.
UniqueFd rawPeerOf(std::unique_ptr<Endpoint>& program, PageRegistry* registry = nullptr,
                   EndpointOptions options = {}) {
  // The peer's hello is written before the Endpoint exists, so the program's handshake finds it
  // waiting and can run on this thread. The program's own hello is then read back, which leaves
  // the returned socket positioned after the handshake.
  auto [ours, theirs] = makeSocketPair();
  sendRaw(theirs.get(), hello(kToken));
  program = std::make_unique<Endpoint>(std::move(ours), Role::kProgram, options);
  program->setPageRegistry(registry);
  EXPECT_TRUE(program->handshake(kToken));
  std::string buffer;
  auto answer = readRaw(theirs.get(), buffer);
  EXPECT_TRUE(answer && answer->type == FrameType::kHello);
  return std::move(theirs);
}

// ---- two real endpoints ----

struct Connected {
  std::unique_ptr<Endpoint> program;
  std::unique_ptr<Endpoint> web;
};

// Both ends past the handshake, with page kPage announced and known to the
// program.
Connected connect(EndpointOptions program_options = {}) {
  auto [a, b] = makeSocketPair();
  Connected c;
  c.program = std::make_unique<Endpoint>(std::move(a), Role::kProgram, program_options);
  // The web end is given a timeout of -1ms; the program end uses whatever options the test passes
  // in.
  c.web = std::make_unique<Endpoint>(std::move(b), Role::kWebProcess, EndpointOptions{.timeout = -1ms});
  bool program_ok = false;
  // Each handshake waits for the other side's hello, so the two run on different threads.
  std::thread t([&] { program_ok = c.program->handshake(kToken); });
  const bool web_ok = c.web->handshake(kToken);
  t.join();
  EXPECT_TRUE(program_ok && web_ok);
  EXPECT_TRUE(c.web->announcePage(kPage, true));
  // The program learns of the page only by serving the announcement frame, and gets up to 50
  // rounds of 100 ms to do so.
  for (int i = 0; i < 50 && !c.program->ownsPage(kPage); ++i) c.program->serve(100ms);
  EXPECT_TRUE(c.program->ownsPage(kPage));
  return c;
}

TEST(BridgeEndpoint, HandshakeChecksTheToken) {
  struct Case {
    std::string sent;
    bool accepted;
  };
  // The cases are the exact token, the token with its last letter in another case, an empty token,
  // and the token with one extra character. Only an exact match passes.
  for (const Case& c : {Case{kToken, true}, Case{"0123456789abcdeF", false}, Case{"", false},
                        Case{kToken + "0", false}}) {
    auto [a, b] = makeSocketPair();
    Endpoint program(std::move(a), Role::kProgram);
    Endpoint web(std::move(b), Role::kWebProcess);
    bool program_ok = false;
    std::thread t([&] { program_ok = program.handshake(kToken); });
    const bool web_ok = web.handshake(c.sent);
    t.join();
    EXPECT_EQ(program_ok, c.accepted) << c.sent;
    EXPECT_EQ(web_ok, c.accepted) << c.sent;
    if (!c.accepted) {
      // After a refused handshake the program reports kHandshake, and the web side no longer
      // counts as alive.
      EXPECT_EQ(program.failure(), Endpoint::Failure::kHandshake);
      EXPECT_FALSE(web.alive());
    }
  }
}

TEST(BridgeEndpoint, HandshakeRefusesAnotherUid) {
  // Only root can move the forked child to another uid and gid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  test_support::TempDir dir;
  // The directory and the socket are made world-accessible so the child can still connect after it
  // gives up root.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0777), 0);
  const std::string path = dir.str() + "/bridge.sock";
  UniqueFd listener = listenAt(path);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 means privileges could not be dropped. This keeps that case apart from exit code
    // 1, a refused handshake, which the parent checks below.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Endpoint web(connectTo(path), Role::kWebProcess);
    ::_exit(web.handshake(kToken) ? 0 : 1);
  }
  Endpoint program(acceptFrom(listener.get(), 5000ms), Role::kProgram);
  EXPECT_FALSE(program.handshake(kToken));
  EXPECT_EQ(program.failure(), Endpoint::Failure::kHandshake);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the peer saw its handshake refused";
}

// In each case a first raw connection owns page 5 in a shared registry. A second raw connection
// then sends one bad frame. The second endpoint must fail with kProtocol without running its
// handler, and the first must keep its connection and its page.
TEST(BridgeEndpoint, ProtocolErrorsCloseTheConnection) {
  struct Case {
    const char* what;
    std::vector<Frame> frames;  // sent by the second connection's peer
  };
  const Case cases[] = {
      {"a reply to no request", {reply(77, Value(1.0))}},
      {"a second hello", {hello(kToken)}},
      {"an EVAL sent to the program", {[] {
         Frame f;
         f.type = FrameType::kEval;
         f.request = 1;
         f.page = 9;
         f.target = Value("1");
         return f;
       }()}},
      {"a RELEASE sent to the program", {[] {
         Frame f;
         f.type = FrameType::kRelease;
         f.page = 5;
         return f;
       }()}},
      {"a call for a page never announced", {call(1, 6)}},
      {"a call for another connection's page", {call(1, 5)}},
      {"claiming another connection's page", {page(5)}},
      {"ending a page it does not have", {page(8, false)}},
  };
  for (const Case& c : cases) {
    PageRegistry registry;
    std::unique_ptr<Endpoint> first;
    // Page 5 belongs to the first connection. This is what makes the cases "another connection's
    // page" refer to a page owned elsewhere, while pages 6 and 8 were never announced.
    UniqueFd first_peer = rawPeerOf(first, &registry);
    sendRaw(first_peer.get(), page(5));
    ASSERT_TRUE(first->serve(1000ms));
    ASSERT_TRUE(first->ownsPage(5));

    std::unique_ptr<Endpoint> second;
    bool handled = false;
    UniqueFd second_peer = rawPeerOf(second, &registry);
    // The flag shows whether a bad frame got through to the handler.
    second->setHandler([&](const Frame&) {
      handled = true;
      return Reply{ReplyStatus::kValue, Value()};
    });
    for (const Frame& f : c.frames) sendRaw(second_peer.get(), f);
    // Serves until serve() reports the connection gone, or for 20 rounds of 100 ms.
    for (int i = 0; i < 20 && second->serve(100ms); ++i) {
    }
    EXPECT_EQ(second->failure(), Endpoint::Failure::kProtocol) << c.what;
    EXPECT_FALSE(handled) << c.what;
    std::string buffer;
    EXPECT_FALSE(readRaw(second_peer.get(), buffer)) << c.what << ": the peer reads end of stream";
    // The other connection is untouched and keeps its page.
    EXPECT_TRUE(first->alive()) << c.what;
    EXPECT_EQ(registry.owner(5), first.get()) << c.what;
  }
}

TEST(BridgeEndpoint, ReleaseReachesTheWebProcessForItsOwnPagesOnly) {
  Connected c = connect();
  std::vector<std::pair<std::uint64_t, Handle>> seen;
  c.web->setReleaseHandler([&](std::uint64_t p, Handle h) { seen.emplace_back(p, h); });
  // Nothing sent yet: serve() without a wait returns with nothing handled.
  const std::uint64_t before = c.web->handledFrames();
  EXPECT_TRUE(c.web->serve());
  EXPECT_EQ(c.web->handledFrames(), before);
  EXPECT_TRUE(c.program->release(kPage, Handle{7, 2}));
  // The peer announced only kPage, so a release for kPage + 1 is refused.
  EXPECT_FALSE(c.program->release(kPage + 1, Handle{1, 1})) << "a page the peer never announced";
  for (int i = 0; i < 20 && seen.empty(); ++i) c.web->serve(100ms);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(c.web->handledFrames(), before + 1);
  EXPECT_EQ(seen[0].first, kPage);
  EXPECT_EQ(seen[0].second, (Handle{7, 2}));
  EXPECT_FALSE(c.web->release(kPage, Handle{1, 1})) << "only the program releases";
  EXPECT_TRUE(c.program->alive());
  EXPECT_TRUE(c.web->alive());
}

// The bridge's sockets are in blocking mode so that a waiting read needs
// no separate wait; the non-waiting calls must still never block on them.
TEST(BridgeSocket, OnlyReadWaitingWaitsWhateverTheSocketsMode) {
  // A fresh socket pair has nothing to read, so readSome must answer kWouldBlock instead of
  // waiting.
  auto [a, b] = makeSocketPair();
  ASSERT_TRUE(a.valid() && b.valid());
  char byte = 0;
  std::size_t n = 0;
  EXPECT_EQ(readSome(a.get(), &byte, 1, n), Io::kWouldBlock);
  const std::string chunk(64 * 1024, 'x');
  Io io = Io::kDone;
  // Writes 64 KiB chunks until the socket is full, giving up after 10000 chunks.
  for (int i = 0; i < 10000 && io == Io::kDone; ++i) io = writeSome(b.get(), chunk.data(), chunk.size(), n);
  EXPECT_EQ(io, Io::kWouldBlock) << "a full socket";
  // Drain what filled b -> a, then check readWaiting waits for what comes
  // later, in blocking and in non-blocking mode.
  std::vector<char> sink(1 << 20);
  // Drains the pipe until readSome stops returning kDone, so the next read has to wait for new
  // data.
  while (readSome(a.get(), sink.data(), sink.size(), n) == Io::kDone) {
  }
  // The second round adds O_NONBLOCK to a. The writer's 20 ms delay means readWaiting must really
  // wait in both modes.
  for (const bool nonBlocking : {false, true}) {
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(a.get(), F_SETFL, ::fcntl(a.get(), F_GETFL) | O_NONBLOCK), 0);
    }
    std::thread writer([fd = b.get()] {
      std::this_thread::sleep_for(20ms);
      std::size_t sent = 0;
      (void)writeSome(fd, "ok", 2, sent);
    });
    char got[8] = {};
    n = 0;
    EXPECT_EQ(readWaiting(a.get(), got, sizeof got, n), Io::kDone) << nonBlocking;
    EXPECT_EQ(std::string(got, n), "ok") << nonBlocking;
    writer.join();
  }
  // Shuts the socket down from another thread while readWaiting is blocked on it.
  std::thread closer([fd = b.get()] {
    std::this_thread::sleep_for(20ms);
    shutdownSocket(fd);
  });
  EXPECT_EQ(readWaiting(a.get(), &byte, 1, n), Io::kClosed) << "the end of the stream ends the wait";
  closer.join();
}

TEST(BridgeEndpoint, ReentrantCallsEightDeepBothWays) {
  Connected c = connect();
  // Each side answers "down n" by asking the other side for n-1 and
  // prefixing its own mark: the result spells out the whole nesting.
  c.program->setHandler([&](const Frame& f) {
    const int n = static_cast<int>(f.args.at(0).asNumber());
    if (n == 0) return Reply{ReplyStatus::kValue, Value("p0")};
    Reply inner = c.program->eval(kPage, Value("down"), {Value(n - 1)});
    if (!inner.ok()) return inner;
    return Reply{ReplyStatus::kValue, Value("p" + std::to_string(n) + " " + inner.value.asString())};
  });
  c.web->setHandler([&](const Frame& f) {
    EXPECT_EQ(f.target, Value("down"));
    const int n = static_cast<int>(f.args.at(0).asNumber());
    if (n == 0) return Reply{ReplyStatus::kValue, Value("w0")};
    Reply inner = c.web->call(kPage, 1, "down", {Value(n - 1)});
    if (!inner.ok()) return inner;
    return Reply{ReplyStatus::kValue, Value("w" + std::to_string(n) + " " + inner.value.asString())};
  });
  // Builds the expected chain with alternating sides counting down. For example, expected(2, 'w')
  // gives "w2 p1 w0". The program's eval is answered by the web first, so its result starts with
  // 'w'.
  auto expected = [](int depth, char first) {
    std::string s;
    char side = first;
    for (int n = depth; n >= 0; --n) {
      s += side + std::to_string(n) + (n ? " " : "");
      side = side == 'w' ? 'p' : 'w';
    }
    return s;
  };

  // Program first: its evaluation goes 16 levels deep, eight on each side.
  std::atomic<bool> program_done{false};
  std::atomic<bool> web_done{false};
  Reply from_web;
  // The web thread serves only until the program's eval has returned, then makes its own call. The
  // main thread then serves for that call, so the two chains run one after the other.
  std::thread web_thread([&] {
    while (!program_done && c.web->serve(20ms)) {
    }
    from_web = c.web->call(kPage, 1, "down", {Value(16)});
    web_done = true;
  });
  const Reply from_program = c.program->eval(kPage, Value("down"), {Value(16)});
  program_done = true;
  // Serves the web's call until it is answered or serve() reports the connection gone.
  while (!web_done && c.program->serve(20ms)) {
  }
  web_thread.join();
  ASSERT_TRUE(from_program.ok());
  EXPECT_EQ(from_program.value.asString(), expected(16, 'w'));
  ASSERT_TRUE(from_web.ok());
  EXPECT_EQ(from_web.value.asString(), expected(16, 'p'));
  EXPECT_TRUE(c.program->alive() && c.web->alive());
}

TEST(BridgeEndpoint, NestingPastTheLimitIsRefusedNotFollowed) {
  auto [a, b] = makeSocketPair();
  Endpoint program(std::move(a), Role::kProgram);
  // The web end is limited to a nesting depth of 3.
  Endpoint web(std::move(b), Role::kWebProcess, EndpointOptions{.timeout = -1ms, .maxDepth = 3});
  bool program_ok = false;
  std::thread t([&] { program_ok = program.handshake(kToken); });
  ASSERT_TRUE(web.handshake(kToken));
  t.join();
  ASSERT_TRUE(program_ok);
  ASSERT_TRUE(web.announcePage(kPage, true));
  // One round of serving lets the program receive the page announcement.
  ASSERT_TRUE(program.serve(1000ms));
  // Both sides bounce the request back at once, as a runaway page would.
  int web_runs = 0;
  // Both handlers return the inner reply unchanged. Whatever ends the bounce is therefore passed
  // up to the outer eval, which is expected to throw with "calls nested too deeply" after the web
  // handler has run exactly 3 times.
  program.setHandler([&](const Frame&) { return program.eval(kPage, Value("again")); });
  web.setHandler([&](const Frame&) {
    ++web_runs;
    return web.call(kPage, 1, "again", {});
  });
  std::atomic<bool> done{false};
  std::thread web_thread([&] {
    while (!done && web.serve(20ms)) {
    }
  });
  const Reply r = program.eval(kPage, Value("again"));
  done = true;
  web_thread.join();
  EXPECT_EQ(r.status, ReplyStatus::kThrew);
  EXPECT_EQ(r.value, Value("calls nested too deeply"));
  EXPECT_EQ(web_runs, 3);
  EXPECT_TRUE(program.alive() && web.alive());
}

TEST(BridgeEndpoint, ReplyForAnOuterWaitIsKept) {
  std::unique_ptr<Endpoint> program;
  UniqueFd peer = rawPeerOf(program);
  sendRaw(peer.get(), page(kPage));
  ASSERT_TRUE(program->serve(1000ms));

  std::string inner_result;
  program->setHandler([&](const Frame&) {
    Reply inner = program->eval(kPage, Value("inner"));
    inner_result = inner.ok() ? inner.value.asString() : "failed";
    return Reply{ReplyStatus::kValue, Value("handled")};
  });
  std::string peer_saw;
  // The script reads the outer eval, then sends call 100 so that the program's handler makes an
  // inner eval while the outer one is still waiting. It then answers outer before inner.
  std::thread script([&, fd = peer.get()] {
    std::string buffer;
    auto outer = readRaw(fd, buffer);
    if (!outer) return;
    sendRaw(fd, call(100, kPage));
    auto inner = readRaw(fd, buffer);
    if (!inner) return;
    // The outer answer first, while the program waits for the inner one.
    sendRaw(fd, reply(outer->request, Value("outer")));
    sendRaw(fd, reply(inner->request, Value("inner")));
    auto answer = readRaw(fd, buffer);
    // The answer to call 100 must carry the handler's result.
    if (answer && answer->request == 100) peer_saw = answer->reply.value.asString();
  });
  const Reply outer = program->eval(kPage, Value("outer"));
  script.join();
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer.value.asString(), "outer");
  EXPECT_EQ(inner_result, "inner");
  EXPECT_EQ(peer_saw, "handled");
}

// The program's wait function runs other work of the UI thread (a GLib
// dispatch) that makes a request of its own to the same web process; that
// nested wait reads the outer answer too. The wait function then comes back
// early with nothing ready, and the outer wait must find its answer instead
// of waiting for more input until it times out.
TEST(BridgeEndpoint, AnswerTakenByWorkTheWaitFunctionRanEndsTheOuterWait) {
  std::unique_ptr<Endpoint> program;
  // The 5000 ms timeout together with the 4000 ms bound below means the outer eval must end on its
  // answer and not on the clock.
  UniqueFd peer = rawPeerOf(program, nullptr, EndpointOptions{.timeout = 5000ms});
  sendRaw(peer.get(), page(kPage));
  ASSERT_TRUE(program->serve(1000ms));

  std::string inner_result;
  int waits = 0;
  // On its first use the wait function makes a nested eval, which reads both replies, and then
  // returns 0 as if nothing were ready. Later uses are real waits. Expecting waits == 1 shows the
  // outer eval found its stored answer without waiting again.
  program->setWait([&](std::span<WaitFd> fds, std::chrono::milliseconds timeout) {
    if (++waits > 1) return waitReady(fds, timeout);
    Reply inner = program->eval(kPage, Value("inner"));
    inner_result = inner.ok() ? inner.value.asString() : "failed";
    return 0;
  });
  std::thread script([fd = peer.get()] {
    std::string buffer;
    auto outer = readRaw(fd, buffer);
    if (!outer) return;
    auto inner = readRaw(fd, buffer);
    if (!inner) return;
    sendRaw(fd, reply(outer->request, Value("outer")));
    sendRaw(fd, reply(inner->request, Value("inner")));
  });
  const auto start = std::chrono::steady_clock::now();
  const Reply outer = program->eval(kPage, Value("outer"));
  const auto waited = std::chrono::steady_clock::now() - start;
  script.join();
  ASSERT_TRUE(outer.ok()) << "failure " << static_cast<int>(program->failure());
  EXPECT_EQ(outer.value.asString(), "outer");
  EXPECT_EQ(inner_result, "inner");
  EXPECT_EQ(waits, 1);
  EXPECT_LT(waited, 4000ms);
}

TEST(BridgeEndpoint, LargeFramesBothWaysAtOnce) {
  Connected c = connect();
  // Each request is 16u << 20 = 16,777,216 bytes. Both sides start writing before either reads,
  // and both calls must still complete.
  const std::string to_web(16u << 20, 'w');
  const std::string to_program(16u << 20, 'p');
  // The program answers with the length of what it got, and the web echoes its argument back, so
  // each side can check the data arrived whole.
  c.program->setHandler([&](const Frame& f) {
    return Reply{ReplyStatus::kValue, Value(static_cast<double>(f.args.at(0).asString().size()))};
  });
  c.web->setHandler([&](const Frame& f) { return Reply{ReplyStatus::kValue, f.args.at(0)}; });
  // Both sides start writing a 16 MiB request before either reads.
  Reply web_reply;
  std::atomic<bool> web_done{false};
  std::thread web_thread([&] {
    web_reply = c.web->call(kPage, 1, "big", {Value(to_program)});
    web_done = true;
  });
  const Reply program_reply = c.program->eval(kPage, Value(Handle{1, 1}), {Value(to_web)});
  // The web side may still wait for its answer: serve until it has it.
  for (int i = 0; i < 100 && !web_done && c.program->serve(50ms); ++i) {
  }
  web_thread.join();
  ASSERT_TRUE(program_reply.ok());
  EXPECT_EQ(program_reply.value, Value(to_web));
  ASSERT_TRUE(web_reply.ok());
  EXPECT_EQ(web_reply.value.asNumber(), static_cast<double>(to_program.size()));
}

// A peer in a child process that is SIGKILLed while it serves a request.
TEST(BridgeEndpoint, PeerKilledMidRequestFailsEveryPendingRequest) {
  struct Case {
    const char* what;
    Role parent;
  };
  // With the parent as program, the pending work is an outer EVAL, a CALL back from the web child,
  // and an EVAL nested inside that call. With the parent as web process, only one CALL is pending.
  for (const Case& c : {Case{"EVAL, with a CALL and an EVAL nested", Role::kProgram},
                        Case{"CALL", Role::kWebProcess}}) {
    SCOPED_TRACE(c.what);
    auto [mine, theirs] = makeSocketPair();
    int ready[2];
    // The child writes one byte to this pipe once it is stuck in a handler. The killer thread
    // waits for that byte before it sends SIGKILL, so the death always comes mid-request.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child drops the parent's end, and the parent drops the child's end below, so the
      // child's death closes the parent's only peer.
      mine.reset();
      ::close(ready[0]);
      const Role role = c.parent == Role::kProgram ? Role::kWebProcess : Role::kProgram;
      Endpoint peer(std::move(theirs), role, EndpointOptions{.timeout = -1ms});
      int evals = 0;
      peer.setHandler([&](const Frame&) {
        // The web child calls back once, then hangs in the nested
        // evaluation; the program child hangs in the call at once.
        if (role == Role::kWebProcess && evals++ == 0) return peer.call(kPage, 1, "back", {});
        (void)!::write(ready[1], "x", 1);
        // The child waits here forever until it is killed, and never returns a reply.
        for (;;) ::pause();
        return Reply{};
      });
      if (!peer.handshake(kToken)) ::_exit(1);
      if (role == Role::kWebProcess) peer.announcePage(kPage, true);
      while (peer.serve(1000ms)) {
      }
      ::_exit(0);
    }
    theirs.reset();
    ::close(ready[1]);
    // A time-out far beyond the test's length: the failure must come from
    // the death, not from the clock.
    Endpoint self(std::move(mine), c.parent, EndpointOptions{.timeout = 600000ms});
    Reply inner{ReplyStatus::kValue, Value("not run")};
    self.setHandler([&](const Frame&) {
      inner = self.eval(kPage, Value("nested"));
      return inner;
    });
    ASSERT_TRUE(self.handshake(kToken));
    if (c.parent == Role::kProgram) {
      // The parent as program serves until the child's page announcement arrives, for at most 50
      // rounds of 100 ms.
      for (int i = 0; i < 50 && !self.ownsPage(kPage); ++i) self.serve(100ms);
    } else {
      ASSERT_TRUE(self.announcePage(kPage, true));
    }
    std::thread killer([&] {
      char x;
      if (::read(ready[0], &x, 1) == 1) ::kill(child, SIGKILL);
    });
    const Reply outer = c.parent == Role::kProgram ? self.eval(kPage, Value("outer"))
                                                   : self.call(kPage, 1, "hang", {});
    killer.join();
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Both the outer request and, for the program case, the nested eval must fail. The failure
    // reason must be kClosed, not a timeout.
    EXPECT_EQ(outer.status, ReplyStatus::kFailed);
    if (c.parent == Role::kProgram) {
      EXPECT_EQ(inner.status, ReplyStatus::kFailed);
    }
    EXPECT_EQ(self.failure(), Endpoint::Failure::kClosed);
    // Later requests get the default at once.
    EXPECT_EQ(self.eval(kPage, Value("1")).status, ReplyStatus::kFailed);
  }
}

TEST(BridgeEndpoint, SilentPeerTimesOutWhileWatchesAreServed) {
  // The program times out after 300 ms. The pipe holds two bytes, and its watch reads one byte per
  // callback.
  Connected c = connect(EndpointOptions{.timeout = 300ms});
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "ab", 2), 2);
  int served = 0;
  c.program->addWatch(pipe_fds[0], [&] {
    char b;
    if (::read(pipe_fds[0], &b, 1) == 1) ++served;
  });
  // The web side never serves: the evaluation waits in silence.
  const auto start = std::chrono::steady_clock::now();
  const Reply r = c.program->eval(kPage, Value("1"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, ReplyStatus::kFailed);
  EXPECT_EQ(c.program->failure(), Endpoint::Failure::kTimedOut);
  EXPECT_GE(waited, 300ms);
  // Both bytes being read shows the watch ran at least twice while the eval was waiting.
  EXPECT_EQ(served, 2) << "the watched descriptor was served during the wait";
  // The web side sees the connection end.
  EXPECT_FALSE(c.web->serve(1000ms));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(BridgeEndpoint, GoneAndUnknownPagesAnswerNoResult) {
  Connected c = connect();
  c.web->setHandler([](const Frame&) { return Reply{ReplyStatus::kValue, Value(1.0)}; });
  // Page 2 was never announced. Requests for it return kNoResult in both directions and do not
  // count as protocol errors.
  EXPECT_EQ(c.program->eval(2, Value("1")).status, ReplyStatus::kNoResult);
  EXPECT_EQ(c.web->call(2, 1, "f", {}).status, ReplyStatus::kNoResult);
  // The page goes while the program's evaluation is already on its way.
  ASSERT_TRUE(c.web->announcePage(kPage, false));
  std::atomic<bool> done{false};
  std::thread web_thread([&] {
    while (!done && c.web->serve(20ms)) {
    }
  });
  const Reply r = c.program->eval(kPage, Value("1"));
  done = true;
  web_thread.join();
  EXPECT_EQ(r.status, ReplyStatus::kNoResult);
  EXPECT_FALSE(c.program->ownsPage(kPage));
  EXPECT_TRUE(c.program->alive() && c.web->alive());
}

}  // namespace
