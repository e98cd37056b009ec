// A message-box sink for tests: records every box and answers with a set
// button. Install it with ScopedRecordingMessageBox, which puts the previous
// sink back when it goes out of scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_box.h"

namespace test_support {

struct RecordedMessageBox {
  std::string text;
  std::string caption;
  unsigned flags = 0;
};

class RecordingMessageBoxSink final : public platform::MessageBoxSink {
 public:
  explicit RecordingMessageBoxSink(int answer = platform::IDOK) : answer_(answer) {}

  int show(const std::string& text, const std::string& caption, unsigned flags) override;

  // A copy of the boxes shown so far, oldest first. Thread-safe.
  [[nodiscard]] std::vector<RecordedMessageBox> boxes() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedMessageBox> boxes_;
  int answer_;
};

// Installs a fresh recording sink for the lifetime of this object.
class ScopedRecordingMessageBox {
 public:
  // Defined here so that the platform library is linked by the test that
  // uses it, wherever the support library sits on the link line.
  explicit ScopedRecordingMessageBox(int answer = platform::IDOK)
      : sink_(std::make_shared<RecordingMessageBoxSink>(answer)), previous_(platform::setMessageBoxSink(sink_)) {}
  ~ScopedRecordingMessageBox() { platform::setMessageBoxSink(previous_); }
  ScopedRecordingMessageBox(const ScopedRecordingMessageBox&) = delete;
  ScopedRecordingMessageBox& operator=(const ScopedRecordingMessageBox&) = delete;

  RecordingMessageBoxSink& sink() { return *sink_; }
  [[nodiscard]] std::vector<RecordedMessageBox> boxes() const { return sink_->boxes(); }

 private:
  std::shared_ptr<RecordingMessageBoxSink> sink_;
  std::shared_ptr<platform::MessageBoxSink> previous_;
};

}  // namespace test_support
