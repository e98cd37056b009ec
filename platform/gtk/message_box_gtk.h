// Message boxes shown as modal GTK message dialogs.
//
// GtkMessageBoxSink shows each box as a modal dialog with the caption as its
// title, the text as its message and an OK button, and also writes the box to
// standard error as the standard-error sink does, so that logs keep it. It
// answers IDOK once the dialog is closed (OK, Return, Escape or the window's
// close button).
//
// Threads: show() may be called from any thread. When GLib's default main
// context is free (no other thread is iterating it) the calling thread takes
// it and runs the dialog itself; while another thread iterates it, the dialog
// runs on that thread and the caller waits for the answer. Either way boxes
// never run GTK on two threads at once.
#pragma once

#include <memory>
#include <string>

#include "platform/message_box.h"

namespace platform {

class GtkMessageBoxSink final : public MessageBoxSink {
 public:
  // GTK must have been initialised on an open display (see
  // useGtkMessageBoxes()). Standard-error lines go to `fd` (not owned).
  explicit GtkMessageBoxSink(int fd = 2) : stderr_(fd) {}
  int show(const std::string& text, const std::string& caption, unsigned flags) override;

 private:
  StderrMessageBoxSink stderr_;
};

// Initialises GTK (gtk_init_check) and, when a display could be opened,
// installs a GtkMessageBoxSink for later boxes and returns true. Without a
// display it changes nothing (boxes stay one line on standard error) and
// returns false. Call it once, early, on the thread that will run the
// program's GTK main loop, if any.
bool useGtkMessageBoxes();

}  // namespace platform
