// Entry point of the veloxa client.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/application.h"
#include "platform/gtk/message_box_gtk.h"
#include "platform/version_note.h"
#include "platform/window/window.h"

VELOXA_VERSION_NOTE(VELOXA_VERSION_MAJOR, VELOXA_VERSION_MINOR, VELOXA_VERSION_PATCH, VELOXA_VERSION_TWEAK);

namespace win = platform::window;

namespace {

// Until the web UI host exists, a plain window of the window system stands in
// for the main window: it receives the wake-ups of second starts and ends the
// message loop when closed.
win::LRESULT standInMainWindowProc(win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) {
  switch (msg) {
    case win::UM_NEW_SELF_RUN:
      std::fprintf(stderr, "veloxa: activated by a second start\n");
      return 0;
    case win::WM_CLOSE:
      win::postQuitMessage(0);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int main() {
  // SIGINT and SIGTERM end the message loop in order; every thread started
  // from here on inherits the blocked mask and only the watcher takes them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // Message boxes become dialogs when a display can be opened.
  platform::useGtkMessageBoxes();

  Application& app = application();
  if (!app.startUp()) return 0;

  // The UI package, engine binding, native functions and message hook are
  // set up here once the UI host exists; the developer file is read then.
  const win::HWND main_window = win::createWindow(standInMainWindowProc);
  if (main_window == 0) {
    win::postQuitMessage(0);
    return 0;
  }
  app.setMainWindow(main_window, 1);

  std::thread([main_window, quit_signals] {
    int sig = 0;
    sigwait(&quit_signals, &sig);
    win::postMessage(main_window, win::WM_CLOSE, 0, 0);
  }).detach();

  std::fprintf(stderr, "veloxa: running (Ctrl-C ends it)\n");
  win::MSG msg;
  while (win::getMessage(&msg)) win::dispatchMessage(&msg);

  // Destroys the main window before anything that waits for other threads.
  app.shutDown();
  return 0;
}
