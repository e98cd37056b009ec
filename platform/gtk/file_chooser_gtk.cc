#include "platform/gtk/file_chooser_gtk.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// The patterns of one filter, case-folded once; owned by the GtkFileFilter.
struct FilterPatterns {
  std::vector<std::string> folded;
};

std::string casefold(const char* text) {
  gchar* folded = g_utf8_casefold(text, -1);
  std::string out = folded != nullptr ? folded : text;
  g_free(folded);
  return out;
}

gboolean matchesFilter(const GtkFileFilterInfo* info, gpointer data) {
  const auto* patterns = static_cast<const FilterPatterns*>(data);
  if (info->display_name == nullptr) return FALSE;
  const std::string name = casefold(info->display_name);
  for (const std::string& pattern : patterns->folded) {
    if (matchesWildcard(pattern, name)) return TRUE;
  }
  return FALSE;
}

GtkFileFilter* makeFilter(const FileChooserFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  auto* patterns = new FilterPatterns;
  for (const std::string& glob : filter.globs) patterns->folded.push_back(casefold(glob.c_str()));
  gtk_file_filter_add_custom(gtk_filter, GTK_FILE_FILTER_DISPLAY_NAME, matchesFilter, patterns,
                             [](gpointer data) { delete static_cast<FilterPatterns*>(data); });
  return gtk_filter;
}

GtkFileChooserAction actionOf(const FileChooserRequest& request) {
  if (request.action == FileChooserRequest::Action::kSave) return GTK_FILE_CHOOSER_ACTION_SAVE;
  return request.select_folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
}

const char* defaultTitle(GtkFileChooserAction action) {
  switch (action) {
    case GTK_FILE_CHOOSER_ACTION_SAVE:
      return "Save As";
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER:
      return "Select Folder";
    default:
      return "Open";
  }
}

std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it != nullptr; it = it->next) {
    paths.emplace_back(static_cast<const char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(names);
  return paths;
}

}  // namespace

FileChooserResult runGtkFileChooser(const FileChooserRequest& request) {
  const GtkFileChooserAction action = actionOf(request);
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* title = request.title.empty() ? defaultTitle(action) : request.title.c_str();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  save ? "_Save" : (request.select_folders ? "_Select" : "_Open"),
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  } else {
    gtk_file_chooser_set_select_multiple(chooser, request.select_multiple ? TRUE : FALSE);
  }
  if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
  for (std::size_t i = 0; i < request.filters.size(); ++i) {
    GtkFileFilter* filter = makeFilter(request.filters[i]);
    // The chooser takes the floating reference.
    gtk_file_chooser_add_filter(chooser, filter);
    if (i == request.selected_filter) gtk_file_chooser_set_filter(chooser, filter);
  }

  FileChooserResult result;
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    result.paths = chosenPaths(chooser);
    result.outcome = result.paths.empty() ? FileChooserResult::Outcome::kFailed
                                          : FileChooserResult::Outcome::kChosen;
  } else if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    result.outcome = FileChooserResult::Outcome::kCancelled;
  }
  gtk_widget_destroy(dialog);
  return result;
}

void useGtkFileChooser() { (void)setFileChooser(runGtkFileChooser); }

}  // namespace platform
