// File choosers: the desktop's modal dialogs in which the user picks files
// or folders to open, or a file to save to.
//
// A request goes through one process-wide chooser. With a display the
// program installs the GTK chooser (platform/gtk/file_chooser_gtk.h);
// without one, or until one is installed, every request fails at once
// (FileChooserResult::kFailed). Tests install a driver of their own.
//
// Threads: setFileChooser() from any thread; runFileChooser() on the thread
// the installed chooser needs (the GTK one: the UI thread, the thread that
// iterates GLib's default main context).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FileChooserFilter {
  std::string name;                // the text shown
  std::vector<std::string> globs;  // wildcard patterns ('*', '?'), matched without case
};

struct FileChooserRequest {
  enum class Action { kOpen, kSave };
  Action action = Action::kOpen;
  std::string title;                       // empty: the chooser's own title
  std::string folder;                      // the folder shown first (an existing directory)
  std::vector<FileChooserFilter> filters;  // in order; none: every file is shown
  std::size_t selected_filter = 0;         // index into filters, shown selected
  bool select_folders = false;             // open: pick folders instead of files
  bool select_multiple = false;            // open: allow several picks
};

struct FileChooserResult {
  enum class Outcome { kChosen, kCancelled, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::vector<std::string> paths;  // kChosen: the chosen local paths, in order (one when saving)
};

using FileChooser = std::function<FileChooserResult(const FileChooserRequest&)>;

// Installs the chooser for later requests and returns the one it replaces.
// An empty function restores the failing default.
FileChooser setFileChooser(FileChooser chooser);

// Shows the request through the installed chooser; blocks until the user
// closed it. Without a chooser: kFailed.
[[nodiscard]] FileChooserResult runFileChooser(const FileChooserRequest& request);

// Whether a file name matches one wildcard pattern: '*' stands for any run
// of characters, '?' for one character, everything else for itself, ASCII
// letters without case. A pattern ending in ".*" also matches names with
// no extension ("*.*" matches every name; "a.*" matches "a").
[[nodiscard]] bool matchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace platform
