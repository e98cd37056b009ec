// Message boxes: a text, a caption and a button set shown to the user, with
// the pressed button as the result.
//
// Boxes go through one process-wide sink. Until a desktop backend exists the
// default sink writes each box to standard error as one line; tests install a
// recording sink. Any thread may show a box or swap the sink.
#pragma once

#include <memory>
#include <string>

namespace platform {

// Button sets and results keep their Windows numbers.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr int IDOK = 1;

// Where boxes are shown. show() may be called from several threads at once;
// it returns the pressed button (IDOK for an OK box).
class MessageBoxSink {
 public:
  virtual ~MessageBoxSink() = default;
  virtual int show(const std::string& text, const std::string& caption, unsigned flags) = 0;
};

// Writes "caption: text" (just the text when the caption is empty) as one
// line to a file descriptor (standard error by default), line breaks inside
// the text replaced by spaces. Answers IDOK at once. The descriptor is not
// owned.
class StderrMessageBoxSink final : public MessageBoxSink {
 public:
  explicit StderrMessageBoxSink(int fd = 2) : fd_(fd) {}
  int show(const std::string& text, const std::string& caption, unsigned flags) override;

  // The line written for a box, with its trailing "\n".
  [[nodiscard]] static std::string formatLine(const std::string& text, const std::string& caption);

 private:
  int fd_;
};

// Installs the sink used by later boxes and returns the one it replaces.
// nullptr restores the standard-error sink. A box already being shown keeps
// the sink it started with until it returns.
std::shared_ptr<MessageBoxSink> setMessageBoxSink(std::shared_ptr<MessageBoxSink> sink);

// Shows a box through the installed sink and returns the pressed button.
// Blocks for as long as the sink does.
int messageBox(const std::string& text, const std::string& caption, unsigned flags = MB_OK);

}  // namespace platform
