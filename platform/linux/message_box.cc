#include "platform/message_box.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<MessageBoxSink>& installedSink() {
  static std::shared_ptr<MessageBoxSink> sink;
  return sink;
}

std::shared_ptr<MessageBoxSink> currentSink() {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (!installedSink()) installedSink() = std::make_shared<StderrMessageBoxSink>();
  return installedSink();
}

}  // namespace

std::string StderrMessageBoxSink::formatLine(const std::string& text, const std::string& caption) {
  std::string line;
  line.reserve(caption.size() + text.size() + 3);
  if (!caption.empty()) {
    line += caption;
    line += ": ";
  }
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

int StderrMessageBoxSink::show(const std::string& text, const std::string& caption, unsigned /*flags*/) {
  // One write per line so boxes from several threads never mix; a short
  // write (pipe full, signal) continues where it stopped.
  const std::string line = formatLine(text, caption);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return IDOK;
}

std::shared_ptr<MessageBoxSink> setMessageBoxSink(std::shared_ptr<MessageBoxSink> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  std::shared_ptr<MessageBoxSink> previous = std::move(installedSink());
  installedSink() = std::move(sink);
  return previous;
}

int messageBox(const std::string& text, const std::string& caption, unsigned flags) {
  // The sink is called outside the lock: a box may block for long, and a
  // sink may itself show or swap boxes.
  return currentSink()->show(text, caption, flags);
}

}  // namespace platform
