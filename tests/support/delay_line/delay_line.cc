// veloxa-delay-line QUEUE DELAY_MS MAX_SECONDS READY_FILE
//
// A fixed delay for packets an iptables rule sends to NFQUEUE number QUEUE:
// each packet is held DELAY_MS milliseconds and then accepted, in arrival
// order. Writes READY_FILE once the queue is bound (rules with
// --queue-bypass let packets through undelayed before that). Ends after
// MAX_SECONDS or on SIGTERM/SIGINT, accepting whatever it still holds.
// Started by tests inside a router namespace of their own.
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopping = 0;

struct Held {
  std::uint32_t id;
  Clock::time_point due;
};

struct Line {
  std::chrono::microseconds delay;
  std::deque<Held> held;
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* user) {
  auto* line = static_cast<Line*>(user);
  if (const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data)) {
    line->held.push_back({ntohl(header->packet_id), Clock::now() + line->delay});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s QUEUE DELAY_MS MAX_SECONDS READY_FILE\n", argv[0]);
    return 2;
  }
  const auto queue = static_cast<std::uint16_t>(std::atoi(argv[1]));
  Line line{std::chrono::milliseconds(std::atoi(argv[2])), {}};
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  struct sigaction action{};
  action.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  nfq_handle* handle = nfq_open();
  if (handle == nullptr || nfq_bind_pf(handle, AF_INET) < 0) {
    std::perror("nfq_open");
    return 1;
  }
  nfq_q_handle* q = nfq_create_queue(handle, queue, onPacket, &line);
  if (q == nullptr || nfq_set_mode(q, NFQNL_COPY_META, 0) < 0) {
    std::perror("nfq_create_queue");
    return 1;
  }
  nfq_set_queue_maxlen(q, 20000);
  const int fd = nfq_fd(handle);
  std::ofstream(argv[4]) << "ready\n";

  alignas(8) static char buffer[1 << 16];
  while (stopping == 0 && Clock::now() < end) {
    timespec wait{0, 50'000'000};
    if (!line.held.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(line.held.front().due - Clock::now());
      const long long ns = left.count() > 0 ? left.count() : 0;
      wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, &wait, nullptr) > 0) {
      for (int i = 0; i < 256; ++i) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) break;
        nfq_handle_packet(handle, buffer, static_cast<int>(got));
      }
    }
    const auto now = Clock::now();
    while (!line.held.empty() && line.held.front().due <= now) {
      nfq_set_verdict(q, line.held.front().id, NF_ACCEPT, 0, nullptr);
      line.held.pop_front();
    }
  }
  for (const Held& h : line.held) nfq_set_verdict(q, h.id, NF_ACCEPT, 0, nullptr);
  // Closing the socket unbinds the queue; nfq_destroy_queue can hang after overruns.
  nfq_close(handle);
  return 0;
}
