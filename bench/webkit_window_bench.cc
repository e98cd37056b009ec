// The floor veloxa's start-up is measured against: a bare WebKitGTK window
// (one GtkWindow holding one WebKitWebView on the default web context) that
// loads the page given as a file URL. When the page's DOMContentLoaded
// fires, a user script posts to a script message handler and the program
// prints "webkit-window: document-ready" on standard error; it then stays
// up (so its idle memory can be read) until SIGTERM/SIGINT or the window is
// closed. bench/ui_startup.sh starts it and times exec to that line.
//
// Usage: webkit_window_bench <file URL>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// Injected before any page script runs, in the main frame only.
constexpr const char* kReadyScript =
    "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.ready.postMessage(0));";

void onReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(stderr, "webkit-window: document-ready\n");
  std::fflush(stderr);
}

gboolean onQuitSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file URL>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(onReady), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  WebKitUserScript* script = webkit_user_script_new(kReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
  g_unix_signal_add(SIGINT, onQuitSignal, nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
