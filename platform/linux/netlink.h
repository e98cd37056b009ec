// One request/answer exchange over a netlink socket, shared by the route,
// address, socket-diagnostics and unix-socket dumps of the Linux backend.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <functional>

namespace platform::netlink {

// Sends `request` (`length` bytes that begin with its nlmsghdr) to the kernel
// over `fd` and hands every answer message of this request to `onMessage`.
// The header's length, sequence number (a new one per call, so messages left
// over from an earlier exchange on a shared socket are skipped) and
// NLM_F_REQUEST are filled in here; NLM_F_DUMP in the caller's flags asks for
// a dump, which ends with NLMSG_DONE, while a plain request ends with its
// first answer. `onMessage` returns false to stop early (the rest of the
// answer is then left unread on the socket, where the sequence number keeps
// it away from the next exchange). Each receive waits at most `timeoutMs`.
//
// Returns 0 on success, else a positive errno value: that of a failed send
// or receive, ETIMEDOUT, EPROTO for a malformed answer, or the kernel's own
// error from an NLMSG_ERROR answer (an acknowledgement with error 0 counts
// as success).
[[nodiscard]] int transact(int fd, void* request, std::size_t length,
                           const std::function<bool(const nlmsghdr&)>& onMessage, int timeoutMs = 2000);

// The payload of `message` after a fixed header of `fixed` bytes: where its
// attributes start and how many bytes they take (0 when the message is too
// short for the header).
struct Attributes {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};
[[nodiscard]] Attributes attributesAfter(const nlmsghdr& message, std::size_t fixed);

}  // namespace platform::netlink
