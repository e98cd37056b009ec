#include "platform/gtk/message_box_gtk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/desktop/desktop_session.h"

namespace {

enum class Close { kReturnKey, kResponse };

// Watches the toplevels from a GLib timeout for the dialog of a box, notes
// what it shows and closes it the chosen way. Gives up on the key after a
// few seconds and closes the dialog directly so that a broken key path fails
// the test instead of hanging it.
struct Watch {
  std::string caption;
  Close close = Close::kResponse;
  int ticks = 0;
  bool found = false;
  bool modal = false;
  bool forced = false;
  std::string text;
};

// Delivers a Return key press to the window as the display would.
void pressReturn(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Return;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

gboolean watchTick(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  ++watch->ticks;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* title = gtk_window_get_title(window);
    if (!GTK_IS_MESSAGE_DIALOG(window) || title == nullptr || watch->caption != title ||
        !gtk_widget_get_mapped(GTK_WIDGET(window))) {
      continue;
    }
    watch->found = true;
    watch->modal = gtk_window_get_modal(window);
    gchar* text = nullptr;
    g_object_get(window, "text", &text, nullptr);
    watch->text = text != nullptr ? text : "";
    g_free(text);
    if (watch->close == Close::kReturnKey && watch->ticks < 300) {
      pressReturn(GTK_WIDGET(window));
    } else {
      watch->forced = watch->close == Close::kReturnKey;
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    }
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

std::string readAvailable(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(GtkMessageBox, DialogShowsTheBoxAndClosesOnReturnOrResponse) {
  VX_SHARED_DESKTOP_SESSION(session);
  std::string error;
  ASSERT_TRUE(test_support::initGtk(&error)) << error;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto previous = platform::setMessageBoxSink(std::make_shared<platform::GtkMessageBoxSink>(pipe_fds[1]));

  struct Case {
    const char* caption;
    Close close;
    bool from_worker;
  };
  const Case cases[] = {
      {"错误 Return", Close::kReturnKey, false},
      {"错误 response", Close::kResponse, false},
      // Shown from another thread while this one runs the main loop.
      {"错误 worker", Close::kResponse, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    Watch watch;
    watch.caption = c.caption;
    watch.close = c.close;
    const guint source = g_timeout_add(10, watchTick, &watch);
    int answer = 0;
    if (c.from_worker) {
      std::atomic<bool> done{false};
      std::thread worker([&] {
        answer = platform::messageBox("第一行\nsecond line", c.caption);
        done = true;
      });
      EXPECT_TRUE(test_support::iterateMainLoopUntil([&] { return done.load(); }, std::chrono::seconds(10)));
      worker.join();
    } else {
      answer = platform::messageBox("第一行\nsecond line", c.caption);
    }
    g_source_remove(source);
    EXPECT_EQ(answer, platform::IDOK);
    EXPECT_TRUE(watch.found);
    EXPECT_TRUE(watch.modal);
    EXPECT_FALSE(watch.forced) << "Return did not close the dialog";
    EXPECT_EQ(watch.text, "第一行\nsecond line");
    // The box still reaches standard error as one line.
    EXPECT_EQ(readAvailable(pipe_fds[0]), std::string(c.caption) + ": 第一行 second line\n");
  }
  platform::setMessageBoxSink(previous);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
