// The GTK top-level window that shows one web view. Every GtkWindow call of
// the engine library lives here, behind this small interface, so the window
// can later be driven from the window system's own GTK mirror instead.
//
// Types: 0 popup (a decorated top-level), 1 transparent (undecorated, with
// an RGBA visual so the page's transparent pixels show through), 2 control
// (a child window; shown as an undecorated top-level for now).
//
// Threads: the UI thread only (GTK).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace webnode {

class ViewWindow {
 public:
  // Creates the hidden, empty window. `onCloseRequest` runs when the user
  // asks to close it (the title bar's close button); the window itself
  // stays until destroyed.
  static std::unique_ptr<ViewWindow> create(int type, int x, int y, int width, int height,
                                            std::function<void()> onCloseRequest);
  // Puts `content` into the window (which takes it); once.
  void setContent(GtkWidget* content);
  ~ViewWindow();  // destroys the window (and the content with it)
  ViewWindow(const ViewWindow&) = delete;
  ViewWindow& operator=(const ViewWindow&) = delete;

  void show(bool visible);
  void setTitle(const std::string& utf8);
  [[nodiscard]] bool visible() const;
  [[nodiscard]] GtkWidget* widget() const { return window_; }

 private:
  ViewWindow() = default;
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);

  GtkWidget* window_ = nullptr;
  std::function<void()> onCloseRequest_;
};

}  // namespace webnode
