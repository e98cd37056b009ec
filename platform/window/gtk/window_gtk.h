// The GTK 3 display of the window system: every attached window-system
// window is shown as a GtkWindow that follows the window's state, and what
// the user does to that GtkWindow comes back as state changes and WM_*
// messages.
//
// The window system's state is the truth. initialize() installs the state
// observer; each change is mirrored to GTK:
//   style        WS_CAPTION (both bits) -> decorated, WS_THICKFRAME ->
//                resizable (without it the size hints pin the window at its
//                rectangle's size; the GtkWindow itself stays resizable, as
//                a non-resizable one takes its content's size),
//                WS_EX_TOOLWINDOW -> skip taskbar and pager, WS_EX_TOPMOST
//                -> keep above
//   rect         left/top: the position of the outer window (frame included,
//                gtk_window_move with north-west gravity); width/height: the
//                client area (gtk_window_resize). The window system keeps no
//                non-client area, so with server-side decorations the frame
//                comes on top of the rectangle. A child window's rectangle is
//                relative to its parent's left/top. While minimised or
//                maximised the window manager owns the geometry and the
//                rectangle is not pushed to GTK.
//   visibility   gtk_widget_show / gtk_widget_hide (the caller shows its
//                content widget itself)
//   show state   iconify / deiconify / maximize / unmaximize
//   Z order      raise to the top, or restack just below the window above
//   title, icons (both images go into gtk_window_set_icon_list)
//   region       the input and the shape region (a rounded rectangle becomes
//                one rectangle per scanline)
//   layered      alpha -> gtk_widget_set_opacity
//   redraw       gtk_widget_queue_draw
//   flash        the urgency hint, cleared when the window gets the focus
//   active       gtk_window_present
//   enabled      gtk_widget_set_sensitive
//   move drag    gtk_window_begin_move_drag at the pointer with button 1
// GTK 3 cannot embed a top-level window in another, so a WS_CHILD window
// with a parent is an undecorated window transient for its parent's
// GtkWindow, placed at the parent's position plus its own rectangle and
// moved along when the parent moves.
//
// From GTK back into the window system:
//   delete-event         sendMessage(WM_CLOSE); GTK never destroys the
//                        window by itself (the procedure decides, e.g. with
//                        defWindowProc)
//   configure-event      the rectangle (setWindowPos, NOZORDER|NOACTIVATE)
//   window-state-event   minimised, maximised, restored
//   focus-in             setActiveWindow(hwnd); focus leaving all our
//                        windows: setActiveWindow(0)
// These updates are not echoed back to GTK.
//
// Input: the events of the content widget (pointer) and of the toplevel
// (keys) become WM_MOUSEMOVE, WM_[LMR]BUTTON{DOWN,UP,DBLCLK},
// WM_MOUSEWHEEL, WM_KEYDOWN/UP (WM_SYSKEYDOWN/UP with Alt) and WM_CHAR. Each
// is offered to the input filter, then sent to the window while it is the
// "current native event"; the GdkEvent goes on to the content widget only
// when the last procedure of the chain calls passInput for it. Mouse
// lParam: client coordinates (makeLParam), except WM_MOUSEWHEEL which, as
// on Windows, carries screen coordinates; wParam: MK_* flags (the wheel
// delta, +-120 per notch, in the high word). Differences from Windows: the
// second press of a double click gives WM_xBUTTONDOWN and then
// WM_xBUTTONDBLCLK (GDK reports both), the pointer entering the window
// gives no WM_MOUSEMOVE until it moves, and keys repeat without the
// previous-state bit in lParam. Input is translated for windows of the UI
// thread only.
//
// Without counterpart: the layered colour key, positions under Wayland (the
// compositor places windows), and the mouse capture (X11's implicit grab
// during a button press already keeps the pointer with the window; an
// explicit grab is not taken).
//
// Without a window manager (a bare X server) positions, sizes, stacking,
// shape, focus and input all work; decorations, keep-above, maximise and
// minimise are only requested and take effect once a window manager runs.
//
// Threads: everything on the UI thread (the thread that initialised GTK).
// State changes made on other threads are carried to the UI thread and read
// the state afresh there.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/window/window.h"

namespace platform::window::gtk {

inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;

inline constexpr WPARAM VK_BACK = 0x08;
inline constexpr WPARAM VK_TAB = 0x09;
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_SHIFT = 0x10;
inline constexpr WPARAM VK_CONTROL = 0x11;
inline constexpr WPARAM VK_MENU = 0x12;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_SPACE = 0x20;
inline constexpr WPARAM VK_LEFT = 0x25;
inline constexpr WPARAM VK_UP = 0x26;
inline constexpr WPARAM VK_RIGHT = 0x27;
inline constexpr WPARAM VK_DOWN = 0x28;
inline constexpr WPARAM VK_DELETE = 0x2E;
inline constexpr WPARAM VK_F1 = 0x70;
inline constexpr WPARAM VK_F12 = 0x7B;

// Call once on the UI thread after gtk_init succeeded: installs the state
// observer and the screen size provider (the primary monitor, else monitor
// 0). Returns false when there is no default display. Calling it again
// does nothing and returns true.
bool initialize();
// Removes the observer and the provider and destroys every GtkWindow this
// module made (the window-system windows stay). UI thread.
void shutdown();

// Creates the GtkWindow that shows `hwnd` (a window of the window system,
// usually of the UI thread) in its current state and returns it: a
// GtkContainer for the caller's content. Returns the existing one when the
// window is attached already, null for an unknown handle or before
// initialize(). The GtkWindow belongs to this module: destroying the window
// destroys it.
GtkWidget* attach(HWND hwnd);
// The GtkWindow of an attached window, or null.
GtkWidget* toplevelOf(HWND hwnd);
// The window whose GtkWindow is `widget` or holds it; 0 when none.
HWND windowOf(GtkWidget* widget);

// Names the widget inside the window that receives input (e.g. the web
// view); its pointer events and the toplevel's key events become WM_*
// messages from now on. null stops the translation.
void setContentWidget(HWND hwnd, GtkWidget* content);

// For the last procedure of the chain (the engine's), for an input message:
// when it is the native event being translated right now, lets that event
// go on to the content widget; otherwise (a posted or made-up message)
// delivers an equivalent synthetic GdkEvent to the content widget (a key
// message becomes a key press or release, so a made-up WM_KEYDOWN of a
// character key already types it, and a made-up WM_CHAR types its
// character). True
// when the message went (or will go) to the content widget; false for a
// message that is no input message or a window without content widget.
bool passInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Runs for every input message made from a GdkEvent, before it is sent;
// true consumes it (it is not sent and the GdkEvent stops). Empty removes
// the filter.
void setInputFilter(std::function<bool(HWND, const MSG&)> filter);

// The Windows virtual-key code of a GDK keyval (letters upper-case, the
// unshifted key's keyval expected); 0 when there is none.
WPARAM virtualKeyOfKeyval(guint keyval);

}  // namespace platform::window::gtk
