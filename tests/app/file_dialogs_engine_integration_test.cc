// The page's open and save dialogs as real GTK file choosers (node.so on
// Xvfb): a page calls eFileOpenDialog / eFileSaveDialog from a timer, and
// the test, from a GLib timeout that runs inside the dialog's own loop on
// the same UI thread, reads what the chooser shows and answers it: chosen
// files, Escape typed on the display, a save name. While a dialog is open a
// sendMessage from another thread to the main web window still returns.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/file_chooser_gtk.h"
#include "platform/process.h"
#include "platform/window/window.h"
#include "tests/app/app_page_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace win = platform::window;

constexpr char kPage[] = R"(<html><body><script>
window.answers = [];
function later(name, argument) { setTimeout(() => answers.push(window[name](argument)), 0); }
</script></body></html>)";

// What the open chooser showed when the test first saw it mapped.
struct Shown {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  bool modal = false;
  bool multiple = false;
  bool overwrite_confirmation = false;
  std::string folder;
  std::vector<std::string> filters;
  std::string selected_filter;
  std::vector<std::string> matched;  // probe names the selected filter lets through
};

std::string canonical(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(path, ignored).string();
}

bool filterPasses(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) != FALSE;
}

Shown readChooser(GtkWidget* dialog) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  Shown shown;
  shown.action = gtk_file_chooser_get_action(chooser);
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  shown.title = title != nullptr ? title : "";
  shown.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  shown.multiple = gtk_file_chooser_get_select_multiple(chooser);
  shown.overwrite_confirmation = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
  if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
    shown.folder = canonical(folder);
    g_free(folder);
  }
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* it = filters; it != nullptr; it = it->next) {
    shown.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
  }
  g_slist_free(filters);
  if (GtkFileFilter* selected = gtk_file_chooser_get_filter(chooser)) {
    shown.selected_filter = gtk_file_filter_get_name(selected);
    for (const char* probe : {"A.TXT", "b.txt", "notes.Md", "c.log", "txt"}) {
      if (filterPasses(selected, probe)) shown.matched.emplace_back(probe);
    }
  }
  return shown;
}

// Watches the toplevels from a GLib timeout (which the dialog's nested loop
// runs) for the file chooser; once it is mapped, records what it shows and
// calls `act` on every tick until `act` reports that it is done with the
// dialog. A dialog still open after `limit` is closed with
// GTK_RESPONSE_REJECT (the page then reads error 1), so a broken path fails
// the test instead of hanging it.
class ChooserWatch {
 public:
  using Act = std::function<bool(GtkWidget* dialog)>;

  ChooserWatch(Act act, std::chrono::milliseconds limit = 15s)
      : act_(std::move(act)), deadline_(std::chrono::steady_clock::now() + limit) {
    source_ = g_timeout_add(20, &ChooserWatch::tick, this);
  }
  ~ChooserWatch() { g_source_remove(source_); }
  ChooserWatch(const ChooserWatch&) = delete;
  ChooserWatch& operator=(const ChooserWatch&) = delete;

  bool found = false;
  bool forced = false;
  Shown shown;

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<ChooserWatch*>(data);
    if (self->forced) return G_SOURCE_CONTINUE;
    GtkWidget* dialog = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
        dialog = GTK_WIDGET(it->data);
      }
    }
    g_list_free(toplevels);
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    if (!self->found) {
      // The chooser settles on its folder asynchronously after it maps.
      self->shown = readChooser(dialog);
      if (self->shown.folder.empty() && ++self->settle_ticks_ < 150) return G_SOURCE_CONTINUE;
      self->found = true;
    }
    if (std::chrono::steady_clock::now() > self->deadline_) {
      self->forced = true;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    } else if (!self->acted_ && self->act_(dialog)) {
      self->acted_ = true;  // the dialog should close now; the deadline still holds
    }
    return G_SOURCE_CONTINUE;
  }

  Act act_;
  std::chrono::steady_clock::time_point deadline_;
  guint source_ = 0;
  int settle_ticks_ = 0;
  bool acted_ = false;
};

// Selects every file the chooser shows (as Ctrl+A does) and accepts once
// the selection holds `count` files (the folder loads asynchronously).
ChooserWatch::Act chooseAllShown(std::size_t count) {
  return [count](GtkWidget* dialog) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_select_all(chooser);
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    const std::size_t selected = g_slist_length(names);
    g_slist_free_full(names, g_free);
    if (selected != count) return false;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
  };
}

// Focuses the mapped window titled `title` and then runs each xdotool
// step (typing, keys) from another thread, once: input from the display as
// a user gives it. The dialog closes on the input, so the act never reports
// done.
ChooserWatch::Act typeOnDisplay(std::thread* typist, std::string title, std::vector<std::string> steps) {
  return [typist, title, steps, started = false](GtkWidget*) mutable {
    if (!started) {
      started = true;
      *typist = std::thread([title, steps] {
        std::string command = "xdotool search --sync --onlyvisible --name '^" + title + "$' windowfocus --sync";
        for (const std::string& step : steps) command += " && xdotool " + step;
        command = "(" + command + ") >/dev/null 2>&1";
        (void)std::system(command.c_str());
      });
    }
    return false;
  };
}

bool haveXdotool() { return ::access("/usr/bin/xdotool", X_OK) == 0; }

class FileDialogsEngineTest : public test_support::AppPageTest {
 protected:
  static void SetUpTestSuite() {
    // The chooser keeps its own settings (window size, sort order): in
    // memory here, not in the user's dconf database.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    test_support::startAppPage(kPage);
    // As the program does when it has a display.
    platform::useGtkFileChooser();
    // The chooser talks to the session bus (settings, recent files), which
    // goes away after the last test: it must not end the process then.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  }
  static void TearDownTestSuite() { (void)platform::setFileChooser({}); }

  void SetUp() override {
    AppPageTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_FALSE(files_.path().empty());
  }

  // Calls `function` with the argument (a script expression) from a timer
  // in the page while `watch` runs; the page's answer.
  std::string callDialog(const std::string& function, const std::string& argument, ChooserWatch::Act act) {
    run("answers = []; later('" + function + "', " + argument + "); return '';");
    ChooserWatch watch(std::move(act));
    const bool answered = waitFor([&] { return run("return String(answers.length);") == "1"; }, 40s);
    found_ = watch.found;
    forced_ = watch.forced;
    shown_ = watch.shown;
    return answered ? run("return answers[0];") : "<no answer>";
  }

  // What every test checks of the chooser it saw: opened (and closed by
  // the test's own input, not the watch's time limit), modal, and showing
  // the request.
  void expectShown(GtkFileChooserAction action, const std::string& title, bool multiple, const std::string& folder,
                   const std::vector<std::string>& filters, const std::string& selected_filter) {
    ASSERT_TRUE(found_);
    EXPECT_FALSE(forced_) << "the chooser stayed open";
    EXPECT_EQ(shown_.action, action);
    EXPECT_EQ(shown_.title, title);
    EXPECT_TRUE(shown_.modal);
    EXPECT_EQ(shown_.multiple, multiple);
    EXPECT_EQ(shown_.folder, canonical(folder));
    EXPECT_EQ(shown_.filters, filters);
    EXPECT_EQ(shown_.selected_filter, selected_filter);
  }

  std::string touch(const std::string& name) {
    const std::string path = canonical(files_.str()) + "/" + name;
    std::ofstream(path) << "x";
    return path;
  }

  test_support::TempDir files_;
  bool found_ = false;
  bool forced_ = false;
  Shown shown_;
};

TEST_F(FileDialogsEngineTest, OpenShowsTheRequestAndAnswersTheChosenFiles) {
  const std::string a = touch("a.TXT");
  const std::string b = touch("b.txt");
  touch("c.log");
  const std::string request = R"({"Title":"Pick two","MultiSelect":true,"DefFolder":")" + files_.str() +
                              R"(","SetFilter":[{"Name":"Logs","Spec":"*.log"},)"
                              R"({"Name":"Text","Spec":"*.txt; *.md","Default":true},{"Name":"Unused"}]})";
  // The selected filter shows a.TXT and b.txt, not c.log.
  const std::string answer = callDialog("eFileOpenDialog", "'" + request + "'", chooseAllShown(2));
  // The Default filter itself is selected.
  expectShown(GTK_FILE_CHOOSER_ACTION_OPEN, "Pick two", true, files_.str(), {"Logs", "Text"}, "Text");
  EXPECT_EQ(shown_.matched, (std::vector<std::string>{"A.TXT", "b.txt", "notes.Md"}));
  EXPECT_EQ(answer, R"({"FileList":[")" + a + R"(",")" + b + R"("],"ListCount":2,"error":0})");
}

TEST_F(FileDialogsEngineTest, EscapeOnTheFolderPickerAnswersCancelled) {
  if (!haveXdotool()) GTEST_SKIP() << "xdotool is not installed";
  std::thread typist;
  const std::string answer = callDialog("eFileOpenDialog", R"('{"SelectDir":true,"DefFolder":"/no/such/folder"}')",
                                        typeOnDisplay(&typist, "Select Folder", {"key Escape"}));
  if (typist.joinable()) typist.join();
  expectShown(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select Folder", false, platform::programDirectory(), {}, "");
  EXPECT_EQ(answer, R"({"error":4})");
}

TEST_F(FileDialogsEngineTest, SaveAnswersThePathTyped) {
  if (!haveXdotool()) GTEST_SKIP() << "xdotool is not installed";
  const std::string request = R"({"Title":"Save it","MultiSelect":true,"DefFolder":")" + files_.str() +
                              R"(","SetFilter":[{"Name":"Text","Spec":"*.txt"},{"Name":"All","Spec":"*.*"}]})";
  // The name typed on the display, then the Save button pressed.
  std::thread typist;
  ChooserWatch::Act type = typeOnDisplay(&typist, "Save it", {"type --delay 10 'out put.txt'"});
  const std::string answer = callDialog("eFileSaveDialog", "'" + request + "'", [type](GtkWidget* dialog) mutable {
    (void)type(dialog);
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    const bool typed = name != nullptr && std::string(name) == "out put.txt";
    g_free(name);
    GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (!typed || !gtk_widget_is_sensitive(save)) return false;
    gtk_button_clicked(GTK_BUTTON(save));
    return true;
  });
  if (typist.joinable()) typist.join();
  // None Default: the first filter is selected.
  expectShown(GTK_FILE_CHOOSER_ACTION_SAVE, "Save it", false, files_.str(), {"Text", "All"}, "Text");
  EXPECT_TRUE(shown_.overwrite_confirmation);
  EXPECT_EQ(answer, R"({"FilePath":")" + canonical(files_.str()) + R"(/out put.txt","error":0})");
}

TEST_F(FileDialogsEngineTest, WindowMessagesAreServedWhileTheDialogIsOpen) {
  const win::HWND main_window = host().mainWindowHandle();
  ASSERT_NE(main_window, 0u);
  std::atomic<bool> returned{false};
  std::thread sender;
  bool returned_while_open = false;
  const std::string answer =
      callDialog("eFileOpenDialog", "'{}'", [&, started = false, waited = 0](GtkWidget* dialog) mutable {
        if (!started) {
          started = true;
          sender = std::thread([&] {
            (void)win::sendMessage(main_window, win::WM_NULL, 0, 0);
            returned = true;
          });
        }
        // Up to five seconds of ticks for the send to come back.
        if (!returned && ++waited < 250) return false;
        returned_while_open = returned;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return true;
      });
  // A send still pending is served once the dialog is gone.
  ASSERT_TRUE(waitFor([&] { return returned.load(); }, 10s));
  sender.join();
  ASSERT_TRUE(found_);
  EXPECT_TRUE(returned_while_open);
  EXPECT_EQ(answer, R"({"error":4})");
}

TEST_F(FileDialogsEngineTest, ArgumentsThatAreNoJsonTextAreRefused) {
  struct Case {
    const char* call;
    const char* answer;
  };
  const Case cases[] = {
      {"eFileOpenDialog()", R"({"error":87})"},        {"eFileOpenDialog(5)", R"({"error":87})"},
      {"eFileSaveDialog({})", R"({"error":87})"},      {"eFileOpenDialog('not json')", R"({"error":2})"},
      {"eFileSaveDialog('{\"Title\":')", R"({"error":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(std::string("return ") + c.call + ";"), c.answer) << c.call;
}

}  // namespace
