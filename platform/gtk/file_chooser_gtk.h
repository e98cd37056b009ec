// File choosers shown as modal GtkFileChooserDialogs (no portal).
//
// The dialog has no parent window, shows local files only, opens in the
// request's folder and offers the request's filters (a filter shows the
// folders and the files whose names match one of its patterns, without
// case). Open: GTK_FILE_CHOOSER_ACTION_OPEN, or SELECT_FOLDER to pick
// folders, with select-multiple as asked. Save: GTK_FILE_CHOOSER_ACTION_SAVE
// asking before it overwrites an existing file. Accept gives the chosen
// paths; Cancel, Escape and the window's close button give kCancelled.
//
// Threads: the UI thread only, after gtk_init succeeded. The dialog runs a
// nested main loop on GLib's default context (gtk_dialog_run), so the
// context's other sources (the window system's messages, the engine's
// frames) keep being served while it is open.
#pragma once

#include "platform/file_chooser.h"

namespace platform {

// Shows `request` and waits for the user's choice.
[[nodiscard]] FileChooserResult runGtkFileChooser(const FileChooserRequest& request);

// Installs runGtkFileChooser as the process's chooser. Call after GTK was
// initialised on an open display.
void useGtkFileChooser();

}  // namespace platform
