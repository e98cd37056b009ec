/*
 * Wraps one GTK top-level window. create builds it hidden, chooses its style by type and routes
 * delete-event to the owner's callback. setContent fills it once, and the destructor disconnects
 * that callback before destroying and releasing the window.
 */
#include "webengine/node/view_window.h"

namespace webnode {

std::unique_ptr<ViewWindow> ViewWindow::create(int type, int x, int y, int width, int height,
                                               std::function<void()> onCloseRequest) {
  std::unique_ptr<ViewWindow> w(new ViewWindow());
  w->onCloseRequest_ = std::move(onCloseRequest);
  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Owned by us: destroyed only in the destructor.
  g_object_ref_sink(w->window_);
  GtkWindow* window = GTK_WINDOW(w->window_);
  // Types 1 and 2 both lose decorations; only type 1 also gets the RGBA visual, and only when the
  // screen offers one.
  if (type != 0) gtk_window_set_decorated(window, FALSE);
  if (type == 1) {
    GdkScreen* screen = gtk_widget_get_screen(w->window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window_, rgba);
    gtk_widget_set_app_paintable(w->window_, TRUE);
  }
  // A zero or negative size leaves GTK's own default size.
  if (width > 0 && height > 0) gtk_window_set_default_size(window, width, height);
  gtk_window_move(window, x, y);
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(onDelete), w.get());
  return w;
}

ViewWindow::~ViewWindow() {
  // Disconnecting first keeps onDelete from running on this object while it is being torn down.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

gboolean ViewWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ViewWindow*>(self);
  if (w->onCloseRequest_) w->onCloseRequest_();
  return TRUE;  // the owner decides and destroys
}

void ViewWindow::setContent(GtkWidget* content) {
  gtk_container_add(GTK_CONTAINER(window_), content);
  gtk_widget_show(content);
}

void ViewWindow::show(bool visible) {
  if (visible) {
    gtk_widget_show(window_);
  } else {
    gtk_widget_hide(window_);
  }
}

void ViewWindow::setTitle(const std::string& utf8) { gtk_window_set_title(GTK_WINDOW(window_), utf8.c_str()); }

bool ViewWindow::visible() const { return gtk_widget_get_visible(window_); }

}  // namespace webnode
