/*
 * Turns a page's JSON dialog argument into a platform file chooser request, runs the chooser, and
 * renders its result back as compact JSON. runDialog chains the steps: parseDialogRequest fills a
 * DialogRequest, then chooserRequest maps it onto platform::FileChooserRequest, splitting filter
 * specs and picking the preselected filter. openDialogAnswer or saveDialogAnswer then encodes the
 * outcome, and each failure they see becomes a dialogError document.
 */
#include "ui/file_dialogs.h"

#include <json/json.h>

#include "base/json_text.h"
#include "platform/shell_files.h"

namespace ui {
namespace {

using platform::FileChooserRequest;
using platform::FileChooserResult;

std::string stringMember(const Json::Value& object, const char* name) {
  // On a const Json::Value a missing member reads as a null value, so absent and wrongly typed
  // members both yield an empty string.
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : std::string();
}

bool boolMember(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  // A non-bool member, such as the string "true", counts as false.
  return value.isBool() && value.asBool();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string runDialog(std::string_view argument, const std::string& program_directory,
                      FileChooserRequest::Action action) {
  DialogRequest request;
  // A bad argument returns {"error":2} without showing any chooser.
  if (!parseDialogRequest(argument, &request)) return dialogError(kDialogBadRequest);
  const FileChooserResult result = platform::runFileChooser(chooserRequest(request, action, program_directory));
  // The action both shapes the request and picks the answer format: save answers carry one
  // FilePath, open answers a FileList.
  return action == FileChooserRequest::Action::kSave ? saveDialogAnswer(result) : openDialogAnswer(result);
}

}  // namespace

bool parseDialogRequest(std::string_view text, DialogRequest* request) {
  Json::Value root;
  if (!base::readJsonText(text, root)) return false;
  *request = DialogRequest{};
  if (!root.isObject()) return true;
  request->title = stringMember(root, "Title");
  request->select_dir = boolMember(root, "SelectDir");
  request->multi_select = boolMember(root, "MultiSelect");
  request->def_folder = stringMember(root, "DefFolder");
  const Json::Value& filters = root["SetFilter"];
  if (!filters.isArray()) return true;
  for (const Json::Value& item : filters) {
    if (!item.isObject()) continue;
    DialogFilter filter{stringMember(item, "Name"), stringMember(item, "Spec"), boolMember(item, "Default")};
    // Dropped filters leave no gap, so the index preselectedFilter returns counts used filters
    // only.
    if (filter.name.empty() || filter.spec.empty()) continue;
    request->filters.push_back(std::move(filter));
  }
  return true;
}

std::vector<std::string> splitFilterSpec(std::string_view spec) {
  std::vector<std::string> globs;
  std::size_t start = 0;
  // The <= lets the piece after the last ";" be read: for "*.txt; *.md;;" the pieces are "*.txt",
  // " *.md", "" and "", giving {"*.txt", "*.md"}, while an empty spec yields an empty list.
  while (start <= spec.size()) {
    std::size_t end = spec.find(';', start);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view glob = spec.substr(start, end - start);
    while (!glob.empty() && isBlank(glob.front())) glob.remove_prefix(1);
    while (!glob.empty() && isBlank(glob.back())) glob.remove_suffix(1);
    if (!glob.empty()) globs.emplace_back(glob);
    start = end + 1;
  }
  return globs;
}

std::size_t preselectedFilter(const std::vector<DialogFilter>& filters) {
  // Scanning from the back makes the last default win: with defaults at indices 1 and 3 the result
  // is 3, and an empty list gives 0.
  for (std::size_t i = filters.size(); i > 0; --i) {
    if (filters[i - 1].is_default) return i - 1;
  }
  return 0;
}

FileChooserRequest chooserRequest(const DialogRequest& request, FileChooserRequest::Action action,
                                  const std::string& program_directory) {
  FileChooserRequest out;
  out.action = action;
  out.title = request.title;
  const bool open = action == FileChooserRequest::Action::kOpen;
  // Folder and multiple selection are forced off for save, whatever the page asked.
  out.select_folders = open && request.select_dir;
  out.select_multiple = open && request.multi_select;
  out.folder = program_directory;
  if (!request.def_folder.empty()) {
    // A leading "/" marks an absolute folder; otherwise "docs" under "/opt/app" becomes
    // "/opt/app/docs".
    const std::string folder =
        request.def_folder.front() == '/' ? request.def_folder : program_directory + "/" + request.def_folder;
    // A folder that does not exist keeps the program directory as the start folder.
    if (platform::directoryExists(folder)) out.folder = folder;
  }
  for (const DialogFilter& filter : request.filters) out.filters.push_back({filter.name, splitFilterSpec(filter.spec)});
  out.selected_filter = preselectedFilter(request.filters);
  return out;
}

std::string dialogError(int code) {
  Json::Value answer(Json::objectValue);
  answer["error"] = code;
  return base::writeCompactJson(answer);
}

std::string openDialogAnswer(const FileChooserResult& result) {
  if (result.outcome == FileChooserResult::Outcome::kCancelled) return dialogError(kDialogCancelled);
  // A chosen outcome with no paths is still answered as a failure.
  if (result.outcome != FileChooserResult::Outcome::kChosen || result.paths.empty()) {
    return dialogError(kDialogFailed);
  }
  Json::Value answer(Json::objectValue);
  Json::Value& list = answer["FileList"] = Json::Value(Json::arrayValue);
  for (const std::string& path : result.paths) list.append(path);
  answer["ListCount"] = static_cast<Json::UInt64>(result.paths.size());
  answer["error"] = 0;
  return base::writeCompactJson(answer);
}

std::string saveDialogAnswer(const FileChooserResult& result) {
  if (result.outcome == FileChooserResult::Outcome::kCancelled) return dialogError(kDialogCancelled);
  if (result.outcome != FileChooserResult::Outcome::kChosen || result.paths.empty()) {
    return dialogError(kDialogFailed);
  }
  Json::Value answer(Json::objectValue);
  // Only the first path is reported, even if the chooser returned more.
  answer["FilePath"] = result.paths.front();
  answer["error"] = 0;
  return base::writeCompactJson(answer);
}

std::string runOpenDialog(std::string_view argument, const std::string& program_directory) {
  return runDialog(argument, program_directory, FileChooserRequest::Action::kOpen);
}

std::string runSaveDialog(std::string_view argument, const std::string& program_directory) {
  return runDialog(argument, program_directory, FileChooserRequest::Action::kSave);
}

}  // namespace ui
