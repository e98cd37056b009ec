/*
 * Implements the recording sink: show() appends each box under the mutex and returns the fixed
 * answer, and boxes() copies the list and clear() empties it under the same lock.
 */
#include "tests/support/recording_message_box.h"

namespace test_support {

int RecordingMessageBoxSink::show(const std::string& text, const std::string& caption, unsigned flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.push_back({text, caption, flags});
  return answer_;
}

std::vector<RecordedMessageBox> RecordingMessageBoxSink::boxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boxes_;
}

void RecordingMessageBoxSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.clear();
}

}  // namespace test_support
