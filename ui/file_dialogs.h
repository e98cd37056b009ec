// The page's open and save dialogs: the JSON request a page passes, the
// chooser request made from it and the JSON answer the page gets back.
//
// Request (a JSON object; every member optional, a member of the wrong type
// is ignored): Title (string), SelectDir (bool, open only: pick folders),
// MultiSelect (bool, open only), DefFolder (string), SetFilter (array of
// {Name, Spec, Default}). A filter is used only when Name and Spec are both
// non-empty strings; its Spec is a ";"-separated list of wildcard patterns.
// The filter shown selected is the last used one marked Default, else the
// first.
//
// Answers (compact JSON text): open {"FileList":[paths],"ListCount":n,
// "error":0}; save {"FilePath":path,"error":0}; otherwise only "error":
// 1 when the dialog failed (also: no chooser, as without a display), 4 when
// the user cancelled, 2 when the argument was not JSON.
//
// Threads: the dialog functions run the process's file chooser
// (platform::runFileChooser) and block until the user closed it; call them
// on the UI thread. The rest is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_chooser.h"

namespace ui {

inline constexpr int kDialogFailed = 1;
inline constexpr int kDialogBadRequest = 2;
inline constexpr int kDialogCancelled = 4;

struct DialogFilter {
  std::string name;
  std::string spec;
  bool is_default = false;
};

struct DialogRequest {
  std::string title;
  bool select_dir = false;
  bool multi_select = false;
  std::string def_folder;
  std::vector<DialogFilter> filters;  // the used filters only, in order
};

// Reads a request; false when `text` is not JSON. A JSON text that is not an
// object is a request without members.
[[nodiscard]] bool parseDialogRequest(std::string_view text, DialogRequest* request);

// The patterns of a Spec: split at ";", blanks around each trimmed, empty
// ones dropped.
[[nodiscard]] std::vector<std::string> splitFilterSpec(std::string_view spec);

// Index of the filter shown selected: the last one marked Default, else 0.
[[nodiscard]] std::size_t preselectedFilter(const std::vector<DialogFilter>& filters);

// The chooser request for `request`. The folder is DefFolder when it names
// an existing directory (a relative one taken from `program_directory`),
// else `program_directory`. SelectDir and MultiSelect apply to open only.
[[nodiscard]] platform::FileChooserRequest chooserRequest(const DialogRequest& request,
                                                          platform::FileChooserRequest::Action action,
                                                          const std::string& program_directory);

// The answer documents for a chooser's result.
[[nodiscard]] std::string openDialogAnswer(const platform::FileChooserResult& result);
[[nodiscard]] std::string saveDialogAnswer(const platform::FileChooserResult& result);
// {"error":code}
[[nodiscard]] std::string dialogError(int code);

// Parses `argument`, shows the dialog and answers, as eFileOpenDialog and
// eFileSaveDialog do.
[[nodiscard]] std::string runOpenDialog(std::string_view argument, const std::string& program_directory);
[[nodiscard]] std::string runSaveDialog(std::string_view argument, const std::string& program_directory);

}  // namespace ui
