#include "platform/gtk/message_box_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

int runDialog(const std::string& text, const std::string& caption) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // An OK box answers OK however it was closed.
  return IDOK;
}

// A box handed to the thread that iterates the main context.
struct Request {
  const std::string* text;
  const std::string* caption;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int answer = IDOK;
};

gboolean runRequest(gpointer data) {
  auto* request = static_cast<Request*>(data);
  const int answer = runDialog(*request->text, *request->caption);
  // Notified under the lock: the waiter owns the request and may free it as
  // soon as it sees `done`.
  std::lock_guard<std::mutex> lock(request->mutex);
  request->answer = answer;
  request->done = true;
  request->done_cv.notify_one();
  return G_SOURCE_REMOVE;
}

}  // namespace

int GtkMessageBoxSink::show(const std::string& text, const std::string& caption, unsigned flags) {
  stderr_.show(text, caption, flags);
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    const int answer = runDialog(text, caption);
    g_main_context_release(context);
    return answer;
  }
  // Another thread runs the loop: the dialog runs there, and this thread
  // waits, as a modal box blocks its caller.
  Request request;
  request.text = &text;
  request.caption = &caption;
  g_main_context_invoke(context, runRequest, &request);
  std::unique_lock<std::mutex> lock(request.mutex);
  request.done_cv.wait(lock, [&] { return request.done; });
  return request.answer;
}

bool useGtkMessageBoxes() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  setMessageBoxSink(std::make_shared<GtkMessageBoxSink>());
  return true;
}

}  // namespace platform
