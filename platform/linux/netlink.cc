/*
 * Sends one netlink request and walks the answers: the header is stamped and the request sent
 * once, then each readable datagram is received into one 64 KiB buffer and split into messages.
 * Those messages are filtered by sequence number and either passed to the callback or turned into
 * a result code. A helper locates the attribute bytes that follow a family header in one message.
 */
#include "platform/linux/netlink.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::netlink {

int transact(int fd, void* request, std::size_t length, const std::function<bool(const nlmsghdr&)>& onMessage,
             int timeoutMs) {
  if (fd < 0 || request == nullptr || length < sizeof(nlmsghdr)) return EINVAL;
  // The counter is shared by every socket and thread. Relaxed ordering suffices because only
  // distinct values matter.
  static std::atomic<std::uint32_t> nextSequence{1};
  const std::uint32_t sequence = nextSequence.fetch_add(1, std::memory_order_relaxed);
  auto* header = static_cast<nlmsghdr*>(request);
  header->nlmsg_len = static_cast<std::uint32_t>(length);
  header->nlmsg_flags |= NLM_F_REQUEST;
  header->nlmsg_seq = sequence;
  header->nlmsg_pid = 0;
  const bool dump = (header->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  if (static_cast<std::size_t>(sent) != length) return EPROTO;

  // 8-byte aligned storage, so headers can be read in place.
  std::vector<std::uint64_t> storage(64 * 1024 / sizeof(std::uint64_t));
  auto* buffer = reinterpret_cast<unsigned char*>(storage.data());
  const std::size_t capacity = storage.size() * sizeof(std::uint64_t);
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    const ssize_t got = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (got == 0) return EPROTO;
    const auto total = static_cast<std::size_t>(got);
    std::size_t offset = 0;
    while (total - offset >= sizeof(nlmsghdr)) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      // A length below the header size, or one that runs past the received bytes, marks a corrupt
      // datagram. Rejecting it keeps the walk inside the buffer.
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > total - offset) return EPROTO;
      // Advancing before the checks below lets the continue skip a foreign message cleanly. For
      // example, an nlmsg_len of 21 advances the offset by 24.
      offset += NLMSG_ALIGN(message->nlmsg_len);
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type == NLMSG_DONE) return 0;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        nlmsgerr error;
        std::memcpy(&error, NLMSG_DATA(message), sizeof error);
        // The kernel stores a negative errno, so negating it yields the positive value that
        // callers expect.
        return error.error == 0 ? 0 : -error.error;
      }
      // A plain request ends with its first matching answer, whatever the callback returns.
      if (!onMessage(*message) || !dump) return 0;
      if (offset > total) break;
    }
  }
}

Attributes attributesAfter(const nlmsghdr& message, std::size_t fixed) {
  // Example: a 12-byte fixed header puts the attributes at 16 + 12 = 28 bytes from the message
  // start.
  const std::size_t start = NLMSG_LENGTH(NLMSG_ALIGN(fixed));
  if (message.nlmsg_len < start) return {};
  return {reinterpret_cast<const unsigned char*>(&message) + start, message.nlmsg_len - start};
}

}  // namespace platform::netlink
