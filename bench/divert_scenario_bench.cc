// Throughput of the diversion path on a real client/server namespace pair.
//
// A client namespace floods UDP datagrams (64-byte payloads by default) over
// a veth to a server namespace, and the server counts what arrives. The
// server namespace is also the client's router: by default the flood goes to
// an address behind it, as a client's traffic to the Internet does; with
// --on-link it goes to the router's own address on the link (the kernel then
// builds a fresh route for every re-injected packet, which costs more). Three
// cases run one after the other in the same process, N rounds of each:
//   (a) no diversion at all;
//   (b) the diversion device with the session's capture filter, accept-only:
//       every queued packet gets its verdict ACCEPT and a copy is read and
//       thrown away (sniff mode), nothing is re-injected;
//   (c) packet_capturer with the same filter whose handlers re-inject every
//       packet unchanged through the capturer's send (take and re-inject).
// For each case it prints the packets per second received at the server,
// the CPU time of this process and of the diversion threads (the thread
// that reads the device plus the device's own injection thread) per received
// packet, and the softirq share of all CPU time (from /proc/stat, so it
// includes the rest of the machine). Then the ratios (c)/(a) and (c)/(b)
// (of the medians when there are several rounds). The CPU columns are the
// steadier figures on a shared machine: packets per second also depend on
// how the flood, the server and the diversion thread share the cores.
//
// Needs root (namespaces, iptables, NFQUEUE). Everything it creates lives in
// two namespaces named "vx<pid>-..." that are deleted on exit, also after
// SIGINT/SIGTERM; the test support's sweeper removes them if this process
// was killed outright.
//
//   divert_scenario_bench [--seconds S] [--payload BYTES] [--rounds N] [--on-link]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/packet/packet_capturer.h"
#include "platform/divert/device.h"
#include "platform/spawn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server namespace is the client's router (kGatewayIp) and holds the
// server address behind it, as a client reaches an Internet server. With
// --on-link the flood goes to the router's own address on the shared link
// instead.
constexpr const char* kGatewayIp = "10.79.0.1";
constexpr const char* kRemoteServerIp = "198.18.0.1";
constexpr const char* kClientIp = "10.79.0.2";
constexpr const char* kNodeIp = "10.79.0.9";
const char* gServerIp = kRemoteServerIp;
constexpr std::uint16_t kServerPort = 9000;
constexpr unsigned kBatch = 64;
constexpr auto kWarmUp = 500ms;

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

std::uint32_t ipValue(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

bool run(const std::vector<std::string>& argv) {
  const platform::SpawnResult r = platform::runProgram(argv, 20s);
  if (r.exitCode == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  std::fprintf(stderr, "`%s` failed (exit %d): %s\n", line.c_str(), r.exitCode, r.output.c_str());
  return false;
}

// The client and server namespaces joined by a veth; deleted on destruction.
class Topology {
 public:
  Topology() {
    const std::string prefix = "vx" + std::to_string(::getpid()) + "-";
    client_ = prefix + "benchc";
    server_ = prefix + "benchs";
  }
  ~Topology() {
    if (clientMade_) run({"ip", "netns", "del", client_});
    if (serverMade_) run({"ip", "netns", "del", server_});
  }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  bool build() {
    clientMade_ = run({"ip", "netns", "add", client_});
    serverMade_ = clientMade_ && run({"ip", "netns", "add", server_});
    if (!serverMade_) return false;
    const std::string c = client_, s = server_;
    return run({"ip", "-n", c, "link", "set", "lo", "up"}) && run({"ip", "-n", s, "link", "set", "lo", "up"}) &&
           run({"ip", "-n", c, "link", "add", "c0", "type", "veth", "peer", "name", "s0", "netns", s}) &&
           run({"ip", "-n", c, "addr", "add", std::string(kClientIp) + "/24", "dev", "c0"}) &&
           run({"ip", "-n", s, "addr", "add", std::string(kGatewayIp) + "/24", "dev", "s0"}) &&
           run({"ip", "-n", s, "addr", "add", std::string(kNodeIp) + "/24", "dev", "s0"}) &&
           run({"ip", "-n", s, "addr", "add", std::string(kRemoteServerIp) + "/32", "dev", "s0"}) &&
           run({"ip", "-n", c, "link", "set", "c0", "up"}) && run({"ip", "-n", s, "link", "set", "s0", "up"}) &&
           run({"ip", "-n", c, "route", "add", "default", "via", kGatewayIp});
  }

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

 private:
  std::string client_, server_;
  bool clientMade_ = false, serverMade_ = false;
};

// Moves the calling thread into the named namespace.
bool enterNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Runs f on a short-lived thread inside the namespace and returns its result.
template <typename F>
auto inNamespace(const std::string& name, F f) -> std::optional<decltype(f())> {
  std::optional<decltype(f())> result;
  std::thread t([&] {
    if (enterNamespace(name)) result.emplace(f());
  });
  t.join();
  return result;
}

double threadCpuSeconds(pthread_t thread) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the threads of this process named `name` (the device's
// injection thread is "vx-inject").
double namedThreadsCpuSeconds(const char* name) {
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* e = ::readdir(tasks)) {
    const long tid = std::strtol(e->d_name, nullptr, 10);
    if (tid <= 0) continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    // The clock id of a thread's CPU time, as pthread_getcpuclockid makes it.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  ::closedir(tasks);
  return total;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Jiffies of the machine: softirq and the total of all columns.
struct SystemCpu {
  unsigned long long softirq = 0, total = 0;
};

SystemCpu systemCpu() {
  std::ifstream stat("/proc/stat");
  std::string line;
  SystemCpu s;
  if (!std::getline(stat, line) || line.compare(0, 4, "cpu ") != 0) return s;
  std::istringstream fields(line.substr(4));
  unsigned long long v = 0;
  // user nice system idle iowait irq softirq steal ...; guest columns are
  // already counted in user and nice.
  for (int column = 0; column < 8 && fields >> v; ++column) {
    s.total += v;
    if (column == 6) s.softirq = v;
  }
  return s;
}

// Counts the datagrams that reach the server.
class Receiver {
 public:
  explicit Receiver(const std::string& ns) {
    thread_ = std::thread([this, ns] {
      pthread_setname_np(pthread_self(), "vx-receive");
      if (!enterNamespace(ns)) return fail("cannot enter the server namespace");
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kServerPort);
      at.sin_addr.s_addr = ipValue(gServerIp);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0) ::close(fd);
        return fail("cannot bind the server socket");
      }
      const int buffer = 8 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<std::uint8_t> slots(kBatch * 2048);
      std::vector<iovec> iovs(kBatch);
      std::vector<mmsghdr> msgs(kBatch);
      ready_.store(true);
      while (!stop_.load(std::memory_order_relaxed)) {
        for (unsigned i = 0; i < kBatch; ++i) {
          iovs[i] = {slots.data() + i * 2048, 2048};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (n > 0) received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      }
      ::close(fd);
    });
    while (!ready_.load() && failure_.empty()) std::this_thread::sleep_for(1ms);
  }
  ~Receiver() {
    stop_.store(true);
    thread_.join();
  }

  bool ok() const { return ready_.load(); }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void fail(const char* why) {
    std::fprintf(stderr, "receiver: %s\n", why);
    failure_ = why;
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::string failure_;
};

// Sends datagrams from the client to the server as fast as it can.
class Sender {
 public:
  Sender(const std::string& ns, std::size_t payload) {
    thread_ = std::thread([this, ns, payload] {
      pthread_setname_np(pthread_self(), "vx-send");
      if (!enterNamespace(ns)) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kServerPort);
      to.sin_addr.s_addr = ipValue(gServerIp);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::vector<std::uint8_t> data(payload, 0x5A);
      iovec iov{data.data(), data.size()};
      std::vector<mmsghdr> msgs(kBatch);
      for (auto& m : msgs) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
      }
      while (!stop_.load(std::memory_order_relaxed)) {
        const int n = sendmmsg(fd, msgs.data(), kBatch, 0);
        // A full queue drops packets and reports it here; the flood goes on.
        if (n > 0) sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      }
      ::close(fd);
    });
  }
  ~Sender() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
};

std::string sessionFilter() {
  char text[512];
  std::snprintf(text, sizeof text,
                "!loopback and ((outbound and ip.DstAddr!=%s and ip.SrcAddr==%s) or "
                "(inbound and ip.DstAddr==%s and ip.SrcAddr!=%s))",
                kNodeIp, kClientIp, kClientIp, kNodeIp);
  return text;
}

divert::DeviceOptions deviceOptions(const char* tag) {
  divert::DeviceOptions o;
  o.service = "vx" + std::to_string(::getpid()) + tag;
  o.queueNumber = static_cast<std::uint16_t>(2000 + ::getpid() % 30000);
  return o;
}

struct Result {
  double pps = 0;           // received at the server
  double sentPps = 0;       // handed to the client's socket
  double processUs = 0;     // CPU of this process per received packet
  double divertUs = 0;      // CPU of the diversion thread per received packet
  double softirqShare = 0;  // of all CPU time of the machine
  divert::DeviceStats stats;
};

// The diversion of one case: set up before the flood, torn down after it.
class Diversion {
 public:
  virtual ~Diversion() = default;
  // The thread that does the diversion work (0 for none yet).
  virtual pthread_t worker() const { return 0; }
  virtual divert::DeviceStats stats() const { return {}; }
};

// (b): the device in sniff mode; one thread reads copies and drops them.
class AcceptOnly final : public Diversion {
 public:
  AcceptOnly(const Topology& topo, std::string& error) : device_(divert::makeDevice(deviceOptions("ba"))) {
    const int r = inNamespace(topo.client(), [&] {
                    return device_->open(sessionFilter(), divert::kLayerNetwork, 0, divert::kFlagSniff);
                  }).value_or(-1);
    if (r != divert::kResultOk) {
      error = "device open failed: result " + std::to_string(r) + ", error " + std::to_string(device_->lastError());
      return;
    }
    thread_ = std::thread([this] {
      worker_.store(pthread_self());
      pthread_setname_np(pthread_self(), "vx-accept");
      std::vector<std::uint8_t> buffer(divert::kMaxPacketSize);
      while (!stop_.load(std::memory_order_relaxed)) {
        divert::Address a;
        std::size_t n = 0;
        if (device_->recv(buffer.data(), buffer.size(), &a, &n) != divert::kResultOk) break;
      }
    });
  }
  ~AcceptOnly() override {
    stop_.store(true);
    device_->cancel();
    if (thread_.joinable()) thread_.join();
    device_->close();
  }
  pthread_t worker() const override { return worker_.load(); }
  divert::DeviceStats stats() const override { return device_->stats(); }

 private:
  std::unique_ptr<divert::Device> device_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<pthread_t> worker_{0};
};

// (c): the capturer; both handlers put every packet back unchanged.
class TakeAndReinject final : public Diversion {
 public:
  TakeAndReinject(const Topology& topo, std::string& error)
      : topo_(topo) {
    const divert::DeviceOptions options = deviceOptions("bc");
    auto device = divert::makeDevice(options);
    device_ = device.get();
    layer_ = std::make_shared<WinDivertLayer>(std::move(device));
    capturer_ = std::make_shared<packet_capturer>(layer_);
    capturer_->setLocalAddress(ipValue(kClientIp));
    capturer_->setFilterText(sessionFilter());
    auto reinject = [this](const tunnel::PacketPtr& p) {
      if (worker_.load(std::memory_order_relaxed) == 0) {
        worker_.store(pthread_self());
        pthread_setname_np(pthread_self(), "vx-capture");
      }
      if (!capturer_->send(p)) sendFailures_.fetch_add(1, std::memory_order_relaxed);
    };
    capturer_->setOutboundHandler(reinject);
    capturer_->setInboundHandler(reinject);
    if (!inNamespace(topo.client(), [&] { return capturer_->start(); }).value_or(false)) {
      error = "capturer start failed: " + capturer_->lastError();
    }
  }
  ~TakeAndReinject() override {
    inNamespace(topo_.client(), [&] {
      capturer_->stop();
      return true;
    });
    if (sendFailures_.load() != 0) std::fprintf(stderr, "re-injection failures: %llu\n",
                                                static_cast<unsigned long long>(sendFailures_.load()));
  }
  pthread_t worker() const override { return worker_.load(); }
  divert::DeviceStats stats() const override { return device_->stats(); }

 private:
  const Topology& topo_;
  divert::Device* device_ = nullptr;  // owned by layer_
  std::shared_ptr<WinDivertLayer> layer_;
  std::shared_ptr<packet_capturer> capturer_;
  std::atomic<pthread_t> worker_{0};
  std::atomic<std::uint64_t> sendFailures_{0};
};

std::optional<Result> measure(const Topology& topo, const Diversion& diversion, std::chrono::duration<double> window,
                              std::size_t payload) {
  Receiver receiver(topo.server());
  if (!receiver.ok()) return std::nullopt;
  Sender sender(topo.client(), payload);
  std::this_thread::sleep_for(kWarmUp);
  if (receiver.received() == 0) {
    std::fprintf(stderr, "nothing reached the server during the warm-up\n");
    return std::nullopt;
  }

  const pthread_t worker = diversion.worker();
  const auto t0 = Clock::now();
  const std::uint64_t received0 = receiver.received(), sent0 = sender.sent();
  const double process0 = processCpuSeconds();
  const double worker0 = worker != 0 ? threadCpuSeconds(worker) + namedThreadsCpuSeconds("vx-inject") : 0;
  const SystemCpu system0 = systemCpu();

  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(window);
  while (Clock::now() < end && !gInterrupted.load()) std::this_thread::sleep_for(10ms);

  const auto t1 = Clock::now();
  const std::uint64_t received1 = receiver.received(), sent1 = sender.sent();
  const double process1 = processCpuSeconds();
  const double worker1 = worker != 0 ? threadCpuSeconds(worker) + namedThreadsCpuSeconds("vx-inject") : 0;
  const SystemCpu system1 = systemCpu();

  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double packets = static_cast<double>(received1 - received0);
  Result r;
  r.pps = packets / seconds;
  r.sentPps = static_cast<double>(sent1 - sent0) / seconds;
  if (packets > 0) {
    r.processUs = (process1 - process0) * 1e6 / packets;
    r.divertUs = (worker1 - worker0) * 1e6 / packets;
  }
  const auto total = static_cast<double>(system1.total - system0.total);
  if (total > 0) r.softirqShare = static_cast<double>(system1.softirq - system0.softirq) / total;
  r.stats = diversion.stats();
  return r;
}

void printRow(const char* name, const Result& r, bool hasWorker) {
  char divertCpu[32] = "-";
  if (hasWorker) std::snprintf(divertCpu, sizeof divertCpu, "%.2f", r.divertUs);
  std::printf("%-26s %12.0f %12.0f %14.2f %14s %9.1f%%", name, r.pps, r.sentPps, r.processUs, divertCpu,
              r.softirqShare * 100);
  if (r.stats.queued != 0) {
    std::printf("   queued %llu, overruns %llu, verdict errors %llu",
                static_cast<unsigned long long>(r.stats.queued), static_cast<unsigned long long>(r.stats.overruns),
                static_cast<unsigned long long>(r.stats.verdictErrors));
  }
  std::printf("\n");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int usage() {
  std::fprintf(stderr, "usage: divert_scenario_bench [--seconds S] [--payload BYTES] [--rounds N] [--on-link]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long payload = 64;
  long rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--on-link") {
      gServerIp = kGatewayIp;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    char* endp = nullptr;
    if (arg == "--seconds") {
      seconds = std::strtod(value, &endp);
      if (*endp != 0 || !(seconds > 0 && seconds <= 60)) return usage();
    } else if (arg == "--payload") {
      payload = std::strtol(value, &endp, 10);
      if (*endp != 0 || payload < 1 || payload > 1400) return usage();
    } else if (arg == "--rounds") {
      rounds = std::strtol(value, &endp, 10);
      if (*endp != 0 || rounds < 1 || rounds > 20) return usage();
    } else {
      return usage();
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "divert_scenario_bench needs root (namespaces, iptables, NFQUEUE)\n");
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  Topology topo;
  if (!topo.build()) return 1;

  std::printf("UDP flood, %ld-byte payloads, %.1f s per case, client %s -> server %s, %ld round(s)\n", payload,
              seconds, kClientIp, gServerIp, rounds);
  std::printf("%-26s %12s %12s %14s %14s %10s\n", "case", "received/s", "sent/s", "us CPU/pkt", "us divert/pkt",
              "softirq");

  const auto window = std::chrono::duration<double>(seconds);
  std::vector<double> a, b, c;
  // Runs one case; false when it could not be measured or was interrupted.
  auto runCase = [&](const char* name, const Diversion& diversion, const std::string& error, bool hasWorker,
                     std::vector<double>& pps) {
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    const auto r = measure(topo, diversion, window, static_cast<std::size_t>(payload));
    if (!r || gInterrupted.load()) return false;
    printRow(name, *r, hasWorker);
    pps.push_back(r->pps);
    return true;
  };
  bool ok = true;
  for (long round = 0; round < rounds && ok; ++round) {
    std::string error;
    {
      const Diversion none;
      ok = runCase("(a) no diversion", none, error, false, a);
    }
    if (ok) {
      const AcceptOnly accept(topo, error);
      ok = runCase("(b) accept-only", accept, error, true, b);
    }
    if (ok) {
      const TakeAndReinject reinject(topo, error);
      ok = runCase("(c) take-and-re-inject", reinject, error, true, c);
    }
  }
  if (gInterrupted.load()) std::fprintf(stderr, "interrupted\n");
  if (!ok) return 1;
  const double ma = median(a), mb = median(b), mc = median(c);
  if (rounds > 1) std::printf("medians: (a) %.0f  (b) %.0f  (c) %.0f packets/s\n", ma, mb, mc);
  std::printf("(c)/(a) = %.2f   (c)/(b) = %.2f (goal >= 0.80)\n", ma > 0 ? mc / ma : 0, mb > 0 ? mc / mb : 0);
  return 0;
}
