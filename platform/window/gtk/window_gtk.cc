/*
 * Mirrors window-system windows onto GTK toplevels and carries changes both ways. The window
 * system's state observer calls apply(), which reads an HWND's style, rectangle, show state,
 * title, icons and region and pushes them into its GtkWindow. GTK signals (configure,
 * window-state, focus) write what the user did back into the window system inside Quiet scopes, so
 * the observer does not echo those changes back to GTK. Input from the content widget and the
 * toplevel is translated into MSGs, offered to the filter and sent to the window procedure; a
 * procedure that calls passInput with that same message lets GTK handle the native event, and any
 * other input message is turned into a synthetic GdkEvent. initialize() must run on the UI thread
 * before any attach(), and shutdown() destroys every attached GtkWindow.
 */
#include "platform/window/gtk/window_gtk.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::window::gtk {
namespace {

// One shown window. Lives from attach until its GtkWindow is destroyed.
struct Entry {
  HWND hwnd = 0;
  GtkWidget* window = nullptr;
  // Null until setContentWidget gives one, and again once that widget is destroyed; while null,
  // neither keys nor pointer events of this window are translated.
  GtkWidget* content = nullptr;
  // Whether the last button press went on to the content widget; the
  // triple-click event GDK adds after it follows the same way.
  bool last_press_passed = false;
  // WS_MINIMIZE/WS_MAXIMIZE as last asked of or reported by GTK; GDK's own
  // state lags behind a request until the window manager answered.
  LONG_PTR shown_state = 0;
};

// All mutable backend state. It is used between initialize() and shutdown(), and entries owns its
// Entry objects, which only forget() deletes.
struct Module {
  bool initialized = false;
  std::unordered_map<HWND, Entry*> entries;
  // Sees every translated message first; true swallows the message, so it is never sent to the
  // procedure.
  std::function<bool(HWND, const MSG&)> filter;
  GdkDisplay* display = nullptr;
  // Signal ids of "size-changed" and "monitors-changed" on the default screen; shutdown
  // disconnects them and zeroes them.
  gulong screen_handlers[2] = {0, 0};
  // Keeps at most one deactivateIfFocusLeft idle queued at a time.
  bool deactivate_pending = false;
};

// UI thread only.
Module& module() {
  static Module m;
  return m;
}

// Written once before the observer is installed, read by observer calls.
std::atomic<std::thread::id> g_ui_thread;
// The primary monitor's size, packed as width << 32 | height (0: unknown);
// the screen size provider may run on any thread, GDK only on the UI one.
std::atomic<std::uint64_t> g_screen{0};

// Keys the HWND that attach stores as qdata on each GtkWindow; windowOf reads it back through any
// widget's toplevel.
GQuark hwndQuark() {
  static const GQuark quark = g_quark_from_static_string("veloxa-hwnd");
  return quark;
}

// Null for 0, for HWNDs that were never attached, and for ones already forgotten.
Entry* find(HWND hwnd) {
  auto& entries = module().entries;
  auto it = entries.find(hwnd);
  return it == entries.end() ? nullptr : it->second;
}

GtkWindow* windowOfEntry(const Entry* e) { return GTK_WINDOW(e->window); }

// ---------------------------------------------------------------------------
// Changes made here from GTK's side are written into the window system
// while a Quiet scope names them, so the observer does not push them back.

struct QuietScope {
  HWND hwnd;
  std::vector<StateChange> changes;
};
std::vector<QuietScope*>& quietScopes() {
  static std::vector<QuietScope*> scopes;  // UI thread only
  return scopes;
}

// Scopes are kept on a stack: the destructor pops the last one pushed, which is this one only when
// Quiet objects nest, as the block-scoped uses here do.
class Quiet {
 public:
  Quiet(HWND hwnd, std::initializer_list<StateChange> changes) : scope_{hwnd, changes} {
    quietScopes().push_back(&scope_);
  }
  ~Quiet() { quietScopes().pop_back(); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  QuietScope scope_;
};

// Checks every open scope, so an outer scope still silences a change while inner ones are open.
// For example, during onWindowState the observer's kShowState for that hwnd returns from apply at
// once.
bool quieted(HWND hwnd, StateChange what) {
  for (const QuietScope* s : quietScopes()) {
    if (s->hwnd == hwnd && std::find(s->changes.begin(), s->changes.end(), what) != s->changes.end()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// State -> GTK

bool isChild(HWND hwnd) { return (getWindowLong(hwnd, GWL_STYLE) & WS_CHILD) != 0 && getParent(hwnd) != 0; }

// Where a child window's rectangle is measured from: its parent's left/top.
void childOrigin(HWND hwnd, int* x, int* y) {
  *x = 0;
  *y = 0;
  // A non-child window, or a child whose parent is 0, is measured from the screen's (0,0).
  if (!isChild(hwnd)) return;
  RECT parent;
  if (getWindowRect(getParent(hwnd), &parent)) {
    *x = parent.left;
    *y = parent.top;
  }
}

// A window without WS_THICKFRAME keeps its size: the GtkWindow stays
// resizable for GTK (a non-resizable GtkWindow takes its content's size and
// ignores gtk_window_resize) and the size hints pin it instead. A maximised
// window has no hints, or the window manager would not maximise it.
void applySizeLimits(Entry* e, const RECT& r) {
  const LONG_PTR style = getWindowLong(e->hwnd, GWL_STYLE);
  GtkWindow* w = windowOfEntry(e);
  // Resizable, maximised and child windows get no hints at all.
  if ((style & WS_THICKFRAME) != 0 || (style & WS_MAXIMIZE) != 0 || isChild(e->hwnd)) {
    gtk_window_set_geometry_hints(w, nullptr, nullptr, static_cast<GdkWindowHints>(0));
    return;
  }
  GdkGeometry geometry{};
  // A 300x200 rectangle pins min and max to 300x200; an empty one pins them to 1x1.
  geometry.min_width = geometry.max_width = std::max(1, r.width());
  geometry.min_height = geometry.max_height = std::max(1, r.height());
  gtk_window_set_geometry_hints(w, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void applyRect(Entry* e) {
  // While minimised or maximised, the window system's stored rectangle is not pushed; GTK keeps
  // its own geometry.
  if ((getWindowLong(e->hwnd, GWL_STYLE) & (WS_MINIMIZE | WS_MAXIMIZE)) != 0) return;
  RECT r;
  if (!getWindowRect(e->hwnd, &r)) return;
  applySizeLimits(e, r);
  int ox = 0;
  int oy = 0;
  childOrigin(e->hwnd, &ox, &oy);
  // GTK places toplevels in screen coordinates. With the parent at (100,50) and a child rectangle
  // at (10,20), the window moves to (110,70).
  gtk_window_move(windowOfEntry(e), ox + r.left, oy + r.top);
  gtk_window_resize(windowOfEntry(e), std::max(1, r.width()), std::max(1, r.height()));
}

// Child windows follow their parent.
void applyChildRects(HWND parent) {
  // Walks every entry for each change and moves only direct children of `parent`.
  for (auto& [hwnd, e] : module().entries) {
    if (getParent(hwnd) == parent && isChild(hwnd)) applyRect(e);
  }
}

void applyStyle(Entry* e) {
  const LONG_PTR style = getWindowLong(e->hwnd, GWL_STYLE);
  const LONG_PTR ex = getWindowLong(e->hwnd, GWL_EXSTYLE);
  const bool child = isChild(e->hwnd);
  GtkWindow* w = windowOfEntry(e);
  // Decorations need every bit of WS_CAPTION; a child window is never decorated.
  gtk_window_set_decorated(w, !child && (style & WS_CAPTION) == WS_CAPTION);
  gtk_window_set_resizable(w, TRUE);  // see applySizeLimits
  // Child and tool windows stay off the taskbar and pager.
  const bool skip = child || (ex & WS_EX_TOOLWINDOW) != 0;
  gtk_window_set_skip_taskbar_hint(w, skip);
  gtk_window_set_skip_pager_hint(w, skip);
  gtk_window_set_keep_above(w, !child && (ex & WS_EX_TOPMOST) != 0);
  // An owned or child window stays with its parent.
  const Entry* parent = find(getParent(e->hwnd));
  // A parent that is not attached yet gives no transient; attach() fixes this up once the parent
  // is attached.
  gtk_window_set_transient_for(w, parent != nullptr ? windowOfEntry(parent) : nullptr);
}

void applyTitle(Entry* e) { gtk_window_set_title(windowOfEntry(e), getWindowText(e->hwnd).c_str()); }

// Returns a new pixbuf that the caller owns, or null for an empty icon or one whose rgba is
// shorter than width*height*4. Rows are copied one at a time because the pixbuf's rowstride may
// exceed width*4; a 16-pixel-wide icon copies 64 bytes per row.
GdkPixbuf* pixbufOf(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() < static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
  if (pixbuf == nullptr) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t row = static_cast<std::size_t>(icon.width) * 4;
  for (int y = 0; y < icon.height; ++y) {
    std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * stride, icon.rgba.data() + row * static_cast<std::size_t>(y),
                row);
  }
  return pixbuf;
}

void applyIcons(Entry* e) {
  GList* list = nullptr;
  // Small icon first, then big; icons that are missing or invalid are left out, so an empty list
  // (null) is passed when neither exists.
  for (WPARAM which : {ICON_SMALL, ICON_BIG}) {
    if (auto icon = getWindowIcon(e->hwnd, which)) {
      if (GdkPixbuf* pixbuf = pixbufOf(*icon)) list = g_list_append(list, pixbuf);
    }
  }
  gtk_window_set_icon_list(windowOfEntry(e), list);
  // The list and the pixbuf references taken here are dropped, since GTK keeps its own references
  // to the icons.
  g_list_free_full(list, g_object_unref);
}

// A region as scanlines: each row of a rounded rectangle is one rectangle,
// inset by the corner ellipse at that row.
cairo_region_t* cairoRegionOf(const Region& region) {
  cairo_region_t* out = cairo_region_create();
  const RECT& rc = region.rect;
  const int width = rc.width();
  const int height = rc.height();
  // An empty rectangle gives an empty region, so nothing of the window is shown.
  if (width <= 0 || height <= 0) return out;
  const int ew = std::min(region.ellipseWidth, width);
  const int eh = std::min(region.ellipseHeight, height);
  // An ellipse narrower or shorter than 2 pixels leaves the plain rectangle.
  if (ew < 2 || eh < 2) {
    const cairo_rectangle_int_t r{rc.left, rc.top, width, height};
    cairo_region_union_rectangle(out, &r);
    return out;
  }
  const double rx = ew / 2.0;
  const double ry = eh / 2.0;
  // For a 10x10 rectangle with a 4x4 ellipse, rx = ry = 2. Row 0 has cy 0.5 and dy 1.5, so t =
  // 0.75 and the inset is lround(2 - 2*0.661) = 1. Row 1 gives dy 0.5 and inset 0. Rows 2 to 7
  // have dy 0, and row 9 mirrors row 0, so rows 0 and 9 are 8 wide starting at left+1.
  for (int y = 0; y < height; ++y) {
    const double cy = y + 0.5;
    double dy = 0;
    if (cy < ry) {
      dy = ry - cy;
    } else if (cy > height - ry) {
      dy = cy - (height - ry);
    }
    int inset = 0;
    if (dy > 0) {
      const double t = dy / ry;
      inset = static_cast<int>(std::lround(rx - rx * std::sqrt(std::max(0.0, 1.0 - t * t))));
    }
    // A row that is inset away entirely adds nothing.
    if (width - 2 * inset <= 0) continue;
    const cairo_rectangle_int_t r{rc.left + inset, rc.top + y, width - 2 * inset, 1};
    cairo_region_union_rectangle(out, &r);
  }
  return out;
}

void applyRegion(Entry* e) {
  const std::optional<Region> region = getWindowRgn(e->hwnd);
  // No region gives a null shape, which removes any shape set before.
  cairo_region_t* shape = region ? cairoRegionOf(*region) : nullptr;
  // The input shape follows the visible one, so only the region takes clicks.
  gtk_widget_shape_combine_region(e->window, shape);
  gtk_widget_input_shape_combine_region(e->window, shape);
  if (shape != nullptr) cairo_region_destroy(shape);
}

// The colour key has no counterpart: only the alpha is shown.
void applyLayered(Entry* e) {
  // Fully opaque unless the window is layered, its attributes can be read and LWA_ALPHA is set;
  // alpha 128 gives an opacity of about 0.502.
  double opacity = 1.0;
  std::uint32_t key = 0;
  std::uint8_t alpha = 255;
  UINT flags = 0;
  if ((getWindowLong(e->hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) != 0 &&
      getLayeredWindowAttributes(e->hwnd, &key, &alpha, &flags) && (flags & LWA_ALPHA) != 0) {
    opacity = alpha / 255.0;
  }
  gtk_widget_set_opacity(e->window, opacity);
}

// An unrealized window has no GdkWindow, so it reads as no state flags.
GdkWindowState gdkState(const Entry* e) {
  GdkWindow* gw = gtk_widget_get_window(e->window);
  return gw != nullptr ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// GDK's reported state and shown_state are both consulted, because GDK's state lags behind
// requests still pending with the window manager. shown_state is updated before acting, so a later
// onWindowState compares against the new request.
void applyShowState(Entry* e) {
  const LONG_PTR style = getWindowLong(e->hwnd, GWL_STYLE);
  GtkWindow* w = windowOfEntry(e);
  const GdkWindowState now = gdkState(e);
  const LONG_PTR before = e->shown_state;
  e->shown_state = style & (WS_MINIMIZE | WS_MAXIMIZE);
  if ((style & WS_MINIMIZE) != 0) {
    // Minimising ends here: the rectangle is not applied while iconified.
    gtk_window_iconify(w);
    return;
  }
  // Deiconifying a window that is not iconified would raise it.
  if ((before & WS_MINIMIZE) != 0 || (now & GDK_WINDOW_STATE_ICONIFIED) != 0) gtk_window_deiconify(w);
  if ((style & WS_MAXIMIZE) != 0) {
    // The empty RECT is never used for hints: the style already holds WS_MAXIMIZE, so
    // applySizeLimits only clears them, which the window manager needs in order to maximise.
    applySizeLimits(e, RECT{});
    gtk_window_maximize(w);
  } else {
    // Back to normal: unmaximize only when it was or is maximised, then restore the stored
    // rectangle.
    if ((before & WS_MAXIMIZE) != 0 || (now & GDK_WINDOW_STATE_MAXIMIZED) != 0) gtk_window_unmaximize(w);
    applyRect(e);
  }
}

void applyVisibility(Entry* e) {
  if (isWindowVisible(e->hwnd)) {
    gtk_widget_show(e->window);
  } else {
    gtk_widget_hide(e->window);
  }
}

// Puts the window right below the window above it in the window system's
// Z order (or on top when it is the first).
void applyZOrder(Entry* e) {
  // A window that is not realized yet has nothing to restack.
  GdkWindow* gw = gtk_widget_get_window(e->window);
  if (gw == nullptr) return;
  const std::vector<HWND> order = zOrder();
  auto it = std::find(order.begin(), order.end(), e->hwnd);
  if (it == order.end()) return;
  // Walks up to the nearest window above that is attached and mapped and restacks below it (FALSE
  // means below). With the order [A, B, C], e = C and B unattached, C goes below A; when nothing
  // above qualifies, C is raised.
  while (it != order.begin()) {
    --it;
    const Entry* above = find(*it);
    GdkWindow* other = above != nullptr ? gtk_widget_get_window(above->window) : nullptr;
    if (other != nullptr && gtk_widget_get_mapped(above->window)) {
      gdk_window_restack(gw, other, FALSE);
      return;
    }
  }
  gdk_window_raise(gw);
}

void applyActive(Entry* e) {
  // Presents only when the window system says the window is active, it is visible, and GTK does
  // not already have it active, so a present does not repeat for a window GTK already shows as
  // active.
  if (getActiveWindow() == e->hwnd && isWindowVisible(e->hwnd) && !gtk_window_is_active(windowOfEntry(e))) {
    gtk_window_present(windowOfEntry(e));
  }
}

void beginMoveDrag(Entry* e) {
  // Needs a realized window and a pointer. The drag uses button 1, the pointer's current root
  // position and the current event's time.
  if (!gtk_widget_get_realized(e->window)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e->window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(windowOfEntry(e), 1, x, y, gtk_get_current_event_time());
}

// Declared early because apply's kDestroyed case needs it.
void forget(Entry* e);

void apply(HWND hwnd, StateChange what) {
  // Ignored before initialize() and after shutdown(), for quieted changes and for HWNDs without an
  // entry.
  if (!module().initialized || quieted(hwnd, what)) return;
  Entry* e = find(hwnd);
  if (e == nullptr) return;
  switch (what) {
    case StateChange::kCreated:
      break;
    case StateChange::kDestroyed: {
      // The widget is saved because forget deletes the entry. forget also disconnects
      // onWindowDestroyed, so destroying the widget does not forget the entry a second time.
      GtkWidget* window = e->window;
      forget(e);
      gtk_widget_destroy(window);
      break;
    }
    case StateChange::kStyle:
      applyStyle(e);
      applyLayered(e);
      applyRect(e);  // a changed WS_CHILD moves the origin
      break;
    case StateChange::kRect:
      applyRect(e);
      applyChildRects(hwnd);
      break;
    case StateChange::kVisibility:
      applyVisibility(e);
      // Restacking only means something once the window is shown.
      if (isWindowVisible(hwnd)) applyZOrder(e);
      break;
    case StateChange::kShowState:
      applyShowState(e);
      break;
    case StateChange::kZOrder:
      applyZOrder(e);
      break;
    case StateChange::kParent:
      // A new parent changes decorations, taskbar hints, the transient parent and the origin of
      // the rectangle.
      applyStyle(e);
      applyRect(e);
      break;
    case StateChange::kTitle:
      applyTitle(e);
      break;
    case StateChange::kIcon:
      applyIcons(e);
      break;
    case StateChange::kRegion:
      applyRegion(e);
      break;
    case StateChange::kLayered:
      applyLayered(e);
      break;
    case StateChange::kRedraw:
      gtk_widget_queue_draw(e->window);
      break;
    case StateChange::kFlash:
      // onFocusIn clears the urgency hint again.
      gtk_window_set_urgency_hint(windowOfEntry(e), TRUE);
      break;
    case StateChange::kActive:
      applyActive(e);
      break;
    case StateChange::kEnabled:
      gtk_widget_set_sensitive(e->window, isWindowEnabled(hwnd));
      break;
    case StateChange::kBeginMoveDrag:
      beginMoveDrag(e);
      break;
    case StateChange::kCapture:
      // X11's implicit grab keeps the pointer with the window during a
      // press; no explicit grab is taken.
      break;
  }
}

// Heap copy carried by the idle source. The destroy notify frees it whether or not the source ever
// ran.
struct PendingChange {
  HWND hwnd;
  StateChange what;
};

void observe(HWND hwnd, StateChange what) {
  // On the UI thread the change is applied at once, nested inside the window-system call that
  // reported it.
  if (std::this_thread::get_id() == g_ui_thread.load()) {
    apply(hwnd, what);
    return;
  }
  // An idle source on the default context, never run on this thread (which
  // g_main_context_invoke would do when no thread owns the context).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Runs wherever the default context is iterated; apply re-checks initialized and the
        // entry, since either may be gone by then.
        const auto* change = static_cast<PendingChange*>(data);
        apply(change->hwnd, change->what);
        return G_SOURCE_REMOVE;
      },
      new PendingChange{hwnd, what}, [](gpointer data) { delete static_cast<PendingChange*>(data); });
}

// Uses the primary monitor, falls back to the first monitor, and stores 0 (unknown) when there is
// none or its size is not positive. Runs on the UI thread from initialize and from the screen
// signals.
void refreshScreenSize() {
  GdkDisplay* display = module().display;
  if (display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) {
    g_screen = 0;
    return;
  }
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  if (geometry.width <= 0 || geometry.height <= 0) {
    g_screen = 0;
    return;
  }
  // 1920x1080 packs as (0x780 << 32) | 0x438.
  g_screen = (static_cast<std::uint64_t>(geometry.width) << 32) | static_cast<std::uint32_t>(geometry.height);
}

// A single atomic load, so any thread may call it; 0 becomes nullopt.
std::optional<ScreenSize> screenProvider() {
  const std::uint64_t packed = g_screen.load();
  if (packed == 0) return std::nullopt;
  return ScreenSize{static_cast<int>(packed >> 32), static_cast<int>(packed & 0xFFFFFFFFu)};
}

// The pointer as the display's default seat sees it; GDK answers on the UI
// thread only.
std::optional<POINT> cursorProvider() {
  Module& m = module();
  // Any thread other than the UI thread, or a missing display, gets nullopt.
  if (std::this_thread::get_id() != g_ui_thread.load() || m.display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(m.display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  POINT where;
  gdk_device_get_position(pointer, nullptr, &where.x, &where.y);
  return where;
}

// ---------------------------------------------------------------------------
// GTK -> state

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  // The close button becomes WM_CLOSE. Returning TRUE keeps GTK from destroying the window, so the
  // procedure decides.
  const HWND hwnd = windowOf(widget);
  if (hwnd != 0) sendMessage(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  const HWND hwnd = windowOf(widget);
  // Minimised windows keep their stored rectangle.
  if (hwnd == 0 || (getWindowLong(hwnd, GWL_STYLE) & WS_MINIMIZE) != 0) return FALSE;
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  int ox = 0;
  int oy = 0;
  childOrigin(hwnd, &ox, &oy);
  // Screen position back to window-system coordinates: a child at GTK (110,70) with its parent at
  // (100,50) and size 300x200 reads as (10,20)-(310,220).
  const RECT seen{x - ox, y - oy, x - ox + event->width, y - oy + event->height};
  RECT current;
  if (!getWindowRect(hwnd, &current) || current == seen) return FALSE;
  {
    // kRect is quieted so the observer does not move the GtkWindow back to where it just went.
    Quiet quiet(hwnd, {StateChange::kRect});
    setWindowPos(hwnd, 0, seen.left, seen.top, seen.width(), seen.height(), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The quieted kRect skipped apply, so children are moved here.
  applyChildRects(hwnd);
  return FALSE;
}

gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  const HWND hwnd = windowOf(widget);
  constexpr int kShown = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED;
  // Only iconify and maximise changes matter here.
  if (hwnd == 0 || (event->changed_mask & kShown) == 0) return FALSE;
  // A hidden window has no say in its show state.
  if ((event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return FALSE;
  LONG_PTR want = 0;
  if ((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    want = WS_MINIMIZE;
  } else if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    want = WS_MAXIMIZE;
  }
  // Records what GTK reports, so a later applyShowState knows which undo calls to make.
  if (Entry* e = find(hwnd)) e->shown_state = want;
  // Nothing to do when the window system already agrees, as when GTK reports back a state asked of
  // it.
  if ((getWindowLong(hwnd, GWL_STYLE) & (WS_MINIMIZE | WS_MAXIMIZE)) == want) return FALSE;
  // Every change that showWindow may report is quieted, so GTK's own new state is not pushed back
  // at it.
  Quiet quiet(hwnd, {StateChange::kShowState, StateChange::kRect, StateChange::kVisibility, StateChange::kActive,
                     StateChange::kZOrder});
  // Iconified maps to SW_SHOWMINNOACTIVE, maximised to SW_SHOWMAXIMIZED, and anything else to
  // SW_SHOWNOACTIVATE.
  showWindow(hwnd, want == WS_MINIMIZE ? SW_SHOWMINNOACTIVE : want == WS_MAXIMIZE ? SW_SHOWMAXIMIZED : SW_SHOWNOACTIVATE);
  return FALSE;
}

HWND topLevelWindow(HWND hwnd) {
  // Climbs parents while the window is a child, stopping after 64 steps even when the chain is
  // longer or loops.
  for (int depth = 0; depth < 64 && isChild(hwnd); ++depth) hwnd = getParent(hwnd);
  return hwnd;
}

gboolean onFocusIn(GtkWidget* widget, GdkEventFocus*, gpointer) {
  const HWND hwnd = windowOf(widget);
  if (hwnd == 0) return FALSE;
  // Getting focus ends any kFlash urgency.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  const HWND top = topLevelWindow(hwnd);
  if (getActiveWindow() != top) {
    // Activation may be reported for either the top window or the focused child, so both are
    // quieted.
    Quiet quiet_top(top, {StateChange::kActive, StateChange::kZOrder});
    Quiet quiet(hwnd, {StateChange::kActive, StateChange::kZOrder});
    setActiveWindow(hwnd);
  }
  return FALSE;
}

struct LostFocus {
  HWND hwnd;
};

// Runs after the events already queued: when the focus went to another of
// our windows its focus-in came first.
gboolean deactivateIfFocusLeft(gpointer data) {
  const HWND lost = static_cast<LostFocus*>(data)->hwnd;
  Module& m = module();
  // Cleared first, so a later focus-out can queue a new check.
  m.deactivate_pending = false;
  // Nothing to do after shutdown, or when another window became active in the meantime.
  if (!m.initialized || getActiveWindow() != topLevelWindow(lost)) return G_SOURCE_REMOVE;
  for (auto& [hwnd, e] : m.entries) {
    // Focus moved to another of our GtkWindows, so the window system keeps its active window.
    if (gtk_window_is_active(windowOfEntry(e))) return G_SOURCE_REMOVE;
  }
  Quiet quiet(topLevelWindow(lost), {StateChange::kActive});
  setActiveWindow(0);
  return G_SOURCE_REMOVE;
}

gboolean onFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer) {
  const HWND hwnd = windowOf(widget);
  // Focus-outs that arrive while a check is queued share it; the check uses the first window's
  // hwnd.
  if (hwnd == 0 || module().deactivate_pending) return FALSE;
  module().deactivate_pending = true;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deactivateIfFocusLeft, new LostFocus{hwnd},
                  [](gpointer data) { delete static_cast<LostFocus*>(data); });
  return FALSE;
}

// ---------------------------------------------------------------------------
// Input

struct Current {
  // The message deliverNative is sending; passInput sets passed when the procedure hands it back,
  // and outer links deliveries that nest inside a procedure.
  MSG msg;
  bool passed = false;
  Current* outer = nullptr;
};
thread_local Current* t_current = nullptr;
// Set while a synthetic event is delivered: the handlers let it through.
thread_local int t_synthesizing = 0;

// The range includes every button message between WM_MOUSEMOVE and WM_MOUSEWHEEL.
bool isMouseMessage(UINT msg) { return msg >= WM_MOUSEMOVE && msg <= WM_MOUSEWHEEL; }
bool isKeyMessage(UINT msg) {
  return msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_CHAR || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP;
}

// Only three buttons and Shift/Control carry over; other modifiers are dropped. stateOfFlags maps
// the same bits back.
WPARAM mouseFlags(guint state) {
  WPARAM flags = 0;
  if (state & GDK_BUTTON1_MASK) flags |= MK_LBUTTON;
  if (state & GDK_BUTTON2_MASK) flags |= MK_MBUTTON;
  if (state & GDK_BUTTON3_MASK) flags |= MK_RBUTTON;
  if (state & GDK_SHIFT_MASK) flags |= MK_SHIFT;
  if (state & GDK_CONTROL_MASK) flags |= MK_CONTROL;
  return flags;
}

guint stateOfFlags(WPARAM flags) {
  guint state = 0;
  if (flags & MK_LBUTTON) state |= GDK_BUTTON1_MASK;
  if (flags & MK_MBUTTON) state |= GDK_BUTTON2_MASK;
  if (flags & MK_RBUTTON) state |= GDK_BUTTON3_MASK;
  if (flags & MK_SHIFT) state |= GDK_SHIFT_MASK;
  if (flags & MK_CONTROL) state |= GDK_CONTROL_MASK;
  return state;
}

// Any button above 3 gives 0, and translatePointer drops it.
WPARAM buttonFlag(guint button) {
  switch (button) {
    case 1:
      return MK_LBUTTON;
    case 2:
      return MK_MBUTTON;
    case 3:
      return MK_RBUTTON;
    default:
      return 0;
  }
}

// The event's position in the client area of the toplevel `top`.
void clientPoint(GtkWidget* top, const GdkEvent* event, int* cx, int* cy) {
  double x = 0;
  double y = 0;
  gdk_event_get_coords(event, &x, &y);
  GdkWindow* top_window = gtk_widget_get_window(top);
  GdkWindow* w = event->any.window;
  // The event window is inside this toplevel: climb to it, converting coordinates at each step.
  // Otherwise the root coordinates minus the toplevel's origin are used.
  if (w != nullptr && top_window != nullptr && gdk_window_get_toplevel(w) == top_window) {
    while (w != top_window) {
      gdk_window_coords_to_parent(w, x, y, &x, &y);
      w = gdk_window_get_parent(w);
    }
  } else if (top_window != nullptr) {
    double rx = 0;
    double ry = 0;
    gdk_event_get_root_coords(event, &rx, &ry);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(top_window, &ox, &oy);
    x = rx - ox;
    y = ry - oy;
  }
  *cx = static_cast<int>(std::floor(x));
  *cy = static_cast<int>(std::floor(y));
}

// The keyval of the key without modifiers (what the key is labelled with).
guint baseKeyval(const GdkEventKey& key) {
  guint keyval = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(key.window));
  // Translates with no modifiers but keeps the group, so Shift+1 still gives the keyval of the
  // unshifted key; falls back to the event's own keyval.
  if (gdk_keymap_translate_keyboard_state(keymap, key.hardware_keycode, static_cast<GdkModifierType>(0), key.group,
                                          &keyval, nullptr, nullptr, nullptr) &&
      keyval != 0) {
    return keyval;
  }
  return key.keyval;
}

// The character WM_CHAR carries for a key press; 0 for none.
std::uint32_t charOf(const GdkEventKey& key) {
  // Delete gives no character. With Control, only letters give one: Ctrl+C is 'c' (0x63) & 0x1F =
  // 3; any other Control key gives 0.
  switch (key.keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return '\r';
    case GDK_KEY_BackSpace:
      return '\b';
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return '\t';
    case GDK_KEY_Escape:
      return 0x1B;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return 0;
    default:
      break;
  }
  // 0 when the keyval has no Unicode character.
  std::uint32_t ch = gdk_keyval_to_unicode(key.keyval);
  if ((key.state & GDK_CONTROL_MASK) != 0) {
    // Control letters become the control characters 1-26.
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return (ch & 0x1F);
    return 0;
  }
  return ch;
}

std::vector<MSG> translateKey(HWND hwnd, const GdkEventKey& key) {
  std::vector<MSG> out;
  const bool down = key.type == GDK_KEY_PRESS;
  const WPARAM vk = virtualKeyOfKeyval(baseKeyval(key));
  // An Alt modifier, or the Alt key itself, makes the SYS messages.
  const bool alt = (key.state & GDK_MOD1_MASK) != 0 || vk == VK_MENU;
  // Keycodes below 8 give scan 0; keycode 38 gives scan 30.
  const auto scan = static_cast<LPARAM>((key.hardware_keycode >= 8 ? key.hardware_keycode - 8 : 0) & 0xFF);
  // Repeat count 1 in bits 0-15 and the scan code in bits 16-23; bit 29 marks Alt and bits 30-31
  // are set on release.
  LPARAM lParam = 1 | (scan << 16);
  if (alt) lParam |= LPARAM{1} << 29;
  if (!down) lParam |= LPARAM{3} << 30;
  // A key without a virtual key sends no key message but may still send WM_CHAR.
  if (vk != 0) {
    const UINT msg = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    out.push_back(MSG{hwnd, msg, vk, lParam});
  }
  // WM_CHAR follows only a press without Alt, with the same lParam.
  if (down && !alt) {
    if (const std::uint32_t ch = charOf(key); ch != 0) out.push_back(MSG{hwnd, WM_CHAR, ch, lParam});
  }
  return out;
}

std::vector<MSG> translatePointer(Entry* e, const GdkEvent* event) {
  std::vector<MSG> out;
  int x = 0;
  int y = 0;
  clientPoint(e->window, event, &x, &y);
  // Client position relative to the toplevel, not to the content widget.
  const LPARAM at = makeLParam(x, y);
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
      out.push_back(MSG{e->hwnd, WM_MOUSEMOVE, mouseFlags(event->motion.state), at});
      break;
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const guint button = event->button.button;
      const WPARAM flag = buttonFlag(button);
      if (flag == 0) break;
      WPARAM flags = mouseFlags(event->button.state);
      // Uses the message numbering: down is base, up base+1 and double click base+2. Button 3 is
      // the right button.
      UINT base = button == 1 ? WM_LBUTTONDOWN : button == 2 ? WM_MBUTTONDOWN : WM_RBUTTONDOWN;
      UINT msg = base;
      if (event->type == GDK_BUTTON_RELEASE) {
        // The flags describe the state after the event, so a release drops the button and a press
        // adds it.
        flags &= ~flag;
        msg = base + 1;
      } else {
        flags |= flag;
        if (event->type == GDK_2BUTTON_PRESS) msg = base + 2;
      }
      out.push_back(MSG{e->hwnd, msg, flags, at});
      break;
    }
    case GDK_SCROLL: {
      int delta = 0;
      switch (event->scroll.direction) {
        case GDK_SCROLL_UP:
          delta = 120;
          break;
        case GDK_SCROLL_DOWN:
          delta = -120;
          break;
        case GDK_SCROLL_SMOOTH:
          // A positive delta_y scrolls down: 0.5 gives -60. Motions smaller than 1/240 round to 0
          // and are dropped.
          delta = static_cast<int>(std::lround(-event->scroll.delta_y * 120));
          break;
        default:
          break;
      }
      if (delta == 0) break;
      // As on Windows the wheel carries screen coordinates.
      const WPARAM flags = mouseFlags(event->scroll.state) |
                           (static_cast<WPARAM>(static_cast<std::uint16_t>(static_cast<std::int16_t>(delta))) << 16);
      out.push_back(MSG{e->hwnd, WM_MOUSEWHEEL, flags,
                        makeLParam(static_cast<int>(std::floor(event->scroll.x_root)),
                                   static_cast<int>(std::floor(event->scroll.y_root)))});
      break;
    }
    default:
      break;
  }
  return out;
}

// Offers each message to the filter, sends the rest; the native event goes
// on when a procedure passed one of them.
gboolean deliverNative(HWND hwnd, const std::vector<MSG>& messages) {
  bool passed = false;
  for (const MSG& m : messages) {
    // Copied, so a filter that replaces module().filter does not destroy the function while it
    // runs.
    const auto filter = module().filter;  // the filter may replace itself
    if (filter && filter(hwnd, m)) continue;
    // Set around the send, so passInput can recognise this exact message; restored afterwards for
    // nested deliveries.
    Current current{m, false, t_current};
    t_current = &current;
    sendMessage(hwnd, m.message, m.wParam, m.lParam);
    t_current = current.outer;
    // One passed message is enough: a swallowed WM_KEYDOWN with a passed WM_CHAR still lets GTK
    // see the key press.
    passed = passed || current.passed;
    // The procedure destroyed the window: stop, and keep GTK from handling the event.
    if (!isWindow(hwnd)) return TRUE;
  }
  // TRUE stops GTK's handling; an empty list also returns TRUE.
  return passed ? FALSE : TRUE;
}

gboolean onToplevelEvent(GtkWidget* widget, GdkEvent* event, gpointer) {
  // Only keys, taken at the toplevel's "event" signal. The program's own synthetic events go
  // through to GTK untouched.
  if (t_synthesizing > 0 || (event->type != GDK_KEY_PRESS && event->type != GDK_KEY_RELEASE)) return FALSE;
  Entry* e = find(windowOf(widget));
  if (e == nullptr || e->content == nullptr) return FALSE;
  const HWND hwnd = e->hwnd;
  return deliverNative(hwnd, translateKey(hwnd, event->key));
}

gboolean onContentEvent(GtkWidget* widget, GdkEvent* event, gpointer) {
  if (t_synthesizing > 0) return FALSE;
  Entry* e = find(windowOf(widget));
  if (e == nullptr || e->content != widget) return FALSE;
  switch (event->type) {
    case GDK_3BUTTON_PRESS:
      // GDK's triple-click goes the same way as the press before it.
      return e->last_press_passed ? FALSE : TRUE;
    case GDK_MOTION_NOTIFY:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL:
      break;
    default:
      return FALSE;
  }
  std::vector<MSG> messages = translatePointer(e, event);
  if (messages.empty()) return FALSE;
  const HWND hwnd = e->hwnd;
  const bool press = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS;
  const gboolean stop = deliverNative(hwnd, messages);
  if (press) {
    // Looked up again because the procedure may have destroyed the window; stop == FALSE means the
    // press was passed.
    if (Entry* still = find(hwnd)) still->last_press_passed = stop == FALSE;
  }
  return stop;
}

void onContentDestroyed(GtkWidget* widget, gpointer) {
  Entry* e = find(windowOf(widget));
  // Drops the destroyed widget, so nothing dereferences it later.
  if (e != nullptr && e->content == widget) e->content = nullptr;
}

void onWindowDestroyed(GtkWidget* widget, gpointer) {
  // Checking e->window guards against an entry that names a different GtkWindow.
  if (Entry* e = find(windowOf(widget)); e != nullptr && e->window == widget) forget(e);
}

void forget(Entry* e) {
  if (e->content != nullptr) {
    g_signal_handlers_disconnect_by_func(e->content, reinterpret_cast<gpointer>(onContentEvent), nullptr);
    g_signal_handlers_disconnect_by_func(e->content, reinterpret_cast<gpointer>(onContentDestroyed), nullptr);
  }
  g_signal_handlers_disconnect_by_func(e->window, reinterpret_cast<gpointer>(onWindowDestroyed), nullptr);
  // Erased from the map before it is deleted, so find() never returns a freed entry.
  module().entries.erase(e->hwnd);
  delete e;
}

// Synthetic events: a message nobody translated from a GdkEvent (posted by
// the program, or made up) is delivered to the content widget as the event
// it stands for.
GdkEvent* pointerEvent(Entry* e, UINT msg, WPARAM wParam, LPARAM lParam) {
  GdkWindow* target = gtk_widget_get_window(e->content);
  GdkWindow* top = gtk_widget_get_window(e->window);
  if (target == nullptr || top == nullptr) return nullptr;
  int ox = 0;
  int oy = 0;
  gdk_window_get_origin(top, &ox, &oy);
  // Client coordinates (screen ones for the wheel) into the target's.
  double x = loWord(lParam);
  double y = hiWord(lParam);
  // Wheel lParams are in screen coordinates and are turned into client ones first. Root equals
  // client plus the origin: with origin (100,50), client (10,20) is root (110,70).
  if (msg == WM_MOUSEWHEEL) {
    x -= ox;
    y -= oy;
  }
  const int root_x = static_cast<int>(x) + ox;
  const int root_y = static_cast<int>(y) + oy;
  double dx = 0;
  double dy = 0;
  // Subtracts the content window's offset inside the toplevel: content at (0,30) turns client
  // (10,20) into target (10,-10).
  if (gdk_window_get_toplevel(target) == top) {
    for (GdkWindow* w = target; w != top; w = gdk_window_get_parent(w)) gdk_window_coords_to_parent(w, dx, dy, &dx, &dy);
  }
  x -= dx;
  y -= dy;
  // The low word holds the MK flags; for the wheel the high word holds the delta.
  const guint state = stateOfFlags(wParam & 0xFFFF);
  GdkEvent* event = nullptr;
  if (msg == WM_MOUSEMOVE) {
    event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = root_x;
    event->motion.y_root = root_y;
    event->motion.state = state;
    event->motion.time = GDK_CURRENT_TIME;
  } else if (msg == WM_MOUSEWHEEL) {
    event = gdk_event_new(GDK_SCROLL);
    const int delta = static_cast<std::int16_t>(static_cast<std::uint16_t>((wParam >> 16) & 0xFFFF));
    event->scroll.direction = delta >= 0 ? GDK_SCROLL_UP : GDK_SCROLL_DOWN;
    event->scroll.x = x;
    event->scroll.y = y;
    event->scroll.x_root = root_x;
    event->scroll.y_root = root_y;
    event->scroll.state = state;
    event->scroll.time = GDK_CURRENT_TIME;
  } else {
    const UINT offset = (msg - WM_LBUTTONDOWN) % 3;  // 0 down, 1 up, 2 double click
    const UINT group = (msg - WM_LBUTTONDOWN) / 3;   // 0 left, 1 right, 2 middle
    // Group 1 is the right button, GDK's button 3.
    const guint button = group == 0 ? 1 : group == 1 ? 3 : 2;
    event = gdk_event_new(offset == 1 ? GDK_BUTTON_RELEASE : offset == 2 ? GDK_2BUTTON_PRESS : GDK_BUTTON_PRESS);
    event->button.button = button;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    // GDK states hold the buttons down before the event.
    guint before = state;
    const guint mask = button == 1 ? GDK_BUTTON1_MASK : button == 2 ? GDK_BUTTON2_MASK : GDK_BUTTON3_MASK;
    // WM_LBUTTONUP with wParam 0 gives a state with BUTTON1_MASK set, because the button was down
    // before the release.
    before = offset == 1 ? (before | mask) : (before & ~mask);
    event->button.state = before;
    event->button.time = GDK_CURRENT_TIME;
  }
  // The event keeps its own reference to the window, which gdk_event_free releases.
  event->any.window = GDK_WINDOW(g_object_ref(target));
  event->any.send_event = TRUE;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
  }
  return event;
}

guint keyvalOfVirtualKey(WPARAM vk);

GdkEvent* keyEvent(Entry* e, UINT msg, WPARAM wParam) {
  // Key events go to the toplevel's window; an unrealized toplevel gives null.
  GdkWindow* target = gtk_widget_get_window(e->window);
  if (target == nullptr) return nullptr;
  const bool down = msg != WM_KEYUP && msg != WM_SYSKEYUP;
  const guint keyval =
      msg == WM_CHAR ? gdk_unicode_to_keyval(static_cast<guint32>(wParam)) : keyvalOfVirtualKey(wParam);
  // A character or virtual key with no keyval makes no event.
  if (keyval == 0) return nullptr;
  GdkEvent* event = gdk_event_new(down ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.window = GDK_WINDOW(g_object_ref(target));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  // Sys keys carry the Alt modifier, except the Alt key itself; no other modifier is set.
  event->key.state = (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) && wParam != VK_MENU ? GDK_MOD1_MASK : 0;
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The first keymap entry gives the hardware keycode and group, so GTK can match the key.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat)) {
      gdk_event_set_device(event, keyboard);
      gdk_event_set_source_device(event, keyboard);
    }
  }
  return event;
}

bool deliverSynthetic(Entry* e, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Only a content widget that exists and is realized can take a synthetic event.
  if (e->content == nullptr || !gtk_widget_get_realized(e->content)) return false;
  GdkEvent* event = isMouseMessage(msg) ? pointerEvent(e, msg, wParam, lParam) : keyEvent(e, msg, wParam);
  if (event == nullptr) return false;
  GtkWidget* content = e->content;
  // The extra reference keeps the widget alive if a handler destroys it during delivery.
  g_object_ref(content);
  // Makes our own handlers let the event through, so it is not translated into messages again.
  ++t_synthesizing;
  gtk_widget_event(content, event);
  --t_synthesizing;
  g_object_unref(content);
  gdk_event_free(event);
  // True once the event is delivered, whether or not GTK used it.
  return true;
}

struct KeyName {
  guint keyval;
  WPARAM vk;
};

// Used both ways. For a virtual key with several keyvals (VK_TAB, VK_RETURN, VK_SHIFT, VK_CONTROL,
// VK_MENU) the first entry wins, so VK_MENU gives GDK_KEY_Alt_L.
constexpr KeyName kKeys[] = {
    {GDK_KEY_BackSpace, VK_BACK},
    {GDK_KEY_Tab, VK_TAB},
    {GDK_KEY_ISO_Left_Tab, VK_TAB},
    {GDK_KEY_Return, VK_RETURN},
    {GDK_KEY_KP_Enter, VK_RETURN},
    {GDK_KEY_Shift_L, VK_SHIFT},
    {GDK_KEY_Shift_R, VK_SHIFT},
    {GDK_KEY_Control_L, VK_CONTROL},
    {GDK_KEY_Control_R, VK_CONTROL},
    {GDK_KEY_Alt_L, VK_MENU},
    {GDK_KEY_Alt_R, VK_MENU},
    {GDK_KEY_Meta_L, VK_MENU},
    {GDK_KEY_Meta_R, VK_MENU},
    {GDK_KEY_Pause, 0x13},
    {GDK_KEY_Caps_Lock, 0x14},
    {GDK_KEY_Escape, VK_ESCAPE},
    {GDK_KEY_space, VK_SPACE},
    {GDK_KEY_Page_Up, 0x21},
    {GDK_KEY_Page_Down, 0x22},
    {GDK_KEY_End, 0x23},
    {GDK_KEY_Home, 0x24},
    {GDK_KEY_Left, VK_LEFT},
    {GDK_KEY_Up, VK_UP},
    {GDK_KEY_Right, VK_RIGHT},
    {GDK_KEY_Down, VK_DOWN},
    {GDK_KEY_Print, 0x2C},
    {GDK_KEY_Insert, 0x2D},
    {GDK_KEY_Delete, VK_DELETE},
    {GDK_KEY_Super_L, 0x5B},
    {GDK_KEY_Super_R, 0x5C},
    {GDK_KEY_Menu, 0x5D},
    {GDK_KEY_KP_Multiply, 0x6A},
    {GDK_KEY_KP_Add, 0x6B},
    {GDK_KEY_KP_Subtract, 0x6D},
    {GDK_KEY_KP_Decimal, 0x6E},
    {GDK_KEY_KP_Divide, 0x6F},
    {GDK_KEY_Num_Lock, 0x90},
    {GDK_KEY_Scroll_Lock, 0x91},
    {GDK_KEY_semicolon, 0xBA},
    {GDK_KEY_equal, 0xBB},
    {GDK_KEY_comma, 0xBC},
    {GDK_KEY_minus, 0xBD},
    {GDK_KEY_period, 0xBE},
    {GDK_KEY_slash, 0xBF},
    {GDK_KEY_grave, 0xC0},
    {GDK_KEY_bracketleft, 0xDB},
    {GDK_KEY_backslash, 0xDC},
    {GDK_KEY_bracketright, 0xDD},
    {GDK_KEY_apostrophe, 0xDE},
};

guint keyvalOfVirtualKey(WPARAM vk) {
  // Letters give lowercase keyvals; the F keys run from VK_F1 through VK_F1+23.
  if (vk >= 'A' && vk <= 'Z') return GDK_KEY_a + static_cast<guint>(vk - 'A');
  if (vk >= '0' && vk <= '9') return GDK_KEY_0 + static_cast<guint>(vk - '0');
  if (vk >= VK_F1 && vk <= VK_F1 + 23) return GDK_KEY_F1 + static_cast<guint>(vk - VK_F1);
  // 0x60 to 0x69 map to GDK_KEY_KP_0 through GDK_KEY_KP_9; anything not found gives 0.
  if (vk >= 0x60 && vk <= 0x69) return GDK_KEY_KP_0 + static_cast<guint>(vk - 0x60);
  for (const KeyName& k : kKeys) {
    if (k.vk == vk) return k.keyval;
  }
  return 0;
}

}  // namespace

WPARAM virtualKeyOfKeyval(guint keyval) {
  // Both cases map to the same key: 'q' and 'Q' both give 'Q'. Unknown keyvals give 0.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + (keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + (keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return VK_F1 + (keyval - GDK_KEY_F1);
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return 0x60 + (keyval - GDK_KEY_KP_0);
  for (const KeyName& k : kKeys) {
    if (k.keyval == keyval) return k.vk;
  }
  return 0;
}

// Idempotent. Fails without a default GDK display, so GTK must already be initialised.
bool initialize() {
  Module& m = module();
  if (m.initialized) return true;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  m.display = GDK_DISPLAY(g_object_ref(display));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // The unary + turns the captureless lambda into a function pointer for G_CALLBACK.
  auto refresh = +[](GdkScreen*, gpointer) { refreshScreenSize(); };
  m.screen_handlers[0] = g_signal_connect(screen, "size-changed", G_CALLBACK(refresh), nullptr);
  m.screen_handlers[1] = g_signal_connect(screen, "monitors-changed", G_CALLBACK(refresh), nullptr);
  refreshScreenSize();
  // Recorded before the observer is installed, so observer calls see the UI thread.
  g_ui_thread = std::this_thread::get_id();
  // Set before the observer is installed, so changes reported from then on are applied.
  m.initialized = true;
  setScreenSizeProvider(screenProvider);
  setCursorPosProvider(cursorProvider);
  setStateObserver(observe);
  return true;
}

void shutdown() {
  Module& m = module();
  if (!m.initialized) return;
  // The observer is removed first; idle changes already queued still run but return early in apply
  // because initialized is false.
  setStateObserver(nullptr);
  setScreenSizeProvider(nullptr);
  setCursorPosProvider(nullptr);
  m.initialized = false;
  std::vector<GtkWidget*> windows;
  // Copied first, because each destroy erases its entry from the map through onWindowDestroyed.
  for (auto& [hwnd, e] : m.entries) windows.push_back(e->window);
  for (GtkWidget* w : windows) gtk_widget_destroy(w);  // each forgets its entry
  GdkScreen* screen = gdk_display_get_default_screen(m.display);
  for (gulong& id : m.screen_handlers) {
    if (id != 0) g_signal_handler_disconnect(screen, id);
    id = 0;
  }
  g_object_unref(std::exchange(m.display, nullptr));
  m.filter = nullptr;
}

GtkWidget* attach(HWND hwnd) {
  Module& m = module();
  // Returns the existing GtkWindow when the HWND is already attached; null before initialize() or
  // for an HWND that is not a window.
  if (!m.initialized || !isWindow(hwnd)) return nullptr;
  if (Entry* e = find(hwnd)) return e->window;
  auto* e = new Entry;
  e->hwnd = hwnd;
  e->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Registered before the apply calls, because they look entries up with find.
  m.entries[hwnd] = e;
  g_object_set_qdata(G_OBJECT(e->window), hwndQuark(), reinterpret_cast<gpointer>(hwnd));
  g_signal_connect(e->window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(e->window, "configure-event", G_CALLBACK(onConfigure), nullptr);
  g_signal_connect(e->window, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  g_signal_connect(e->window, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
  g_signal_connect(e->window, "focus-out-event", G_CALLBACK(onFocusOut), nullptr);
  g_signal_connect(e->window, "event", G_CALLBACK(onToplevelEvent), nullptr);
  g_signal_connect(e->window, "destroy", G_CALLBACK(onWindowDestroyed), nullptr);

  // Style and show state come before the rectangle, and visibility last, so the window appears
  // with its final geometry; z-order and activation only make sense once it is shown.
  applyStyle(e);
  applyTitle(e);
  applyIcons(e);
  applyRegion(e);
  applyLayered(e);
  gtk_widget_set_sensitive(e->window, isWindowEnabled(hwnd));
  applyShowState(e);
  applyRect(e);
  applyVisibility(e);
  if (isWindowVisible(hwnd)) {
    applyZOrder(e);
    applyActive(e);
  }
  // Windows attached before their parent now become its transients.
  for (auto& [other, entry] : m.entries) {
    if (other != hwnd && getParent(other) == hwnd) {
      applyStyle(entry);
      applyRect(entry);
    }
  }
  return e->window;
}

GtkWidget* toplevelOf(HWND hwnd) {
  const Entry* e = find(hwnd);
  return e != nullptr ? e->window : nullptr;
}

HWND windowOf(GtkWidget* widget) {
  // Any widget inside an attached window resolves to its HWND through its toplevel's qdata;
  // anything else gives 0.
  if (widget == nullptr) return 0;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (top == nullptr) return 0;
  return reinterpret_cast<HWND>(g_object_get_qdata(G_OBJECT(top), hwndQuark()));
}

void setContentWidget(HWND hwnd, GtkWidget* content) {
  Entry* e = find(hwnd);
  // The same widget again is a no-op; the previous content's handlers are disconnected; null only
  // clears the content.
  if (e == nullptr || e->content == content) return;
  if (e->content != nullptr) {
    g_signal_handlers_disconnect_by_func(e->content, reinterpret_cast<gpointer>(onContentEvent), nullptr);
    g_signal_handlers_disconnect_by_func(e->content, reinterpret_cast<gpointer>(onContentDestroyed), nullptr);
  }
  e->content = content;
  if (content == nullptr) return;
  // Asks GDK to deliver the pointer and key events that the handlers translate.
  gtk_widget_add_events(content, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(content, "event", G_CALLBACK(onContentEvent), nullptr);
  g_signal_connect(content, "destroy", G_CALLBACK(onContentDestroyed), nullptr);
}

// Called by a procedure for an input message it received. When it is the very message now being
// delivered from a native event (only the innermost delivery counts), GTK gets to handle that
// event; otherwise a synthetic event is made. Non-input messages and calls from other threads
// return false.
bool passInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!isMouseMessage(msg) && !isKeyMessage(msg)) return false;
  // The translated event and GTK live on the UI thread only.
  if (std::this_thread::get_id() != g_ui_thread.load()) return false;
  if (Current* c = t_current; c != nullptr && c->msg.hwnd == hwnd && c->msg.message == msg &&
                              c->msg.wParam == wParam && c->msg.lParam == lParam) {
    c->passed = true;
    return true;
  }
  Entry* e = find(hwnd);
  return e != nullptr && deliverSynthetic(e, msg, wParam, lParam);
}

// Replaces any previous filter; an empty function turns filtering off.
void setInputFilter(std::function<bool(HWND, const MSG&)> filter) { module().filter = std::move(filter); }

}  // namespace platform::window::gtk
