// Entry point of the veloxa client.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/application.h"
#include "app/automation.h"
#include "app/ui_start.h"
#include "platform/desktop/gtk/desktop_gtk.h"
#include "platform/gtk/file_chooser_gtk.h"
#include "platform/gtk/message_box_gtk.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/std_streams.h"
#include "platform/version_note.h"
#include "platform/window/gtk/window_gtk.h"
#include "platform/window/window.h"
#include "ui/window_host.h"

VELOXA_VERSION_NOTE(VELOXA_VERSION_MAJOR, VELOXA_VERSION_MINOR, VELOXA_VERSION_PATCH, VELOXA_VERSION_TWEAK);

namespace win = platform::window;

namespace {

sigset_t quitSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// SIGINT and SIGTERM are blocked before any library's initializers run:
// WebKit is loaded with the program, and its allocator starts a thread from
// its initializers. That thread, like every later one, must inherit the
// blocked mask, or a signal meant for the watcher below would take the
// default action there and end the process on the spot.
void blockQuitSignals(int, char**, char**) {
  const sigset_t signals = quitSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockQuitSignalsFirst)(int, char**, char**) =
    blockQuitSignals;

}  // namespace

int main(int argc, char** argv) {
  // The command line is read for one flag only. With it, standard input and
  // output belong to automation from here on, before GTK or any thread or
  // process starts: descriptor 1 then points at standard error. Never
  // destroyed: the engine may report to it until the process ends.
  app::Automation* automation = nullptr;
  if (app::automationRequested(argc, argv)) {
    const platform::TakenStreams streams = platform::takeStandardStreams();
    automation = new app::Automation(streams.input, streams.output);
  }

  // SIGINT and SIGTERM end the message loop in order: they are blocked in
  // every thread from the process's start (blockQuitSignals) and only the
  // watcher takes them.
  const sigset_t quit_signals = quitSignals();

  // The engine library later takes from the UI thread the privileges that
  // WebKit's processes must not get; the programs the client runs itself
  // (iptables) keep the ones it started with.
  platform::keepSpawnPrivileges();

  // Message boxes become dialogs when a display can be opened; without one
  // the user interface cannot start (it says so after the checks that need
  // no display). The page's file dialogs are GTK choosers there too.
  const bool has_display = platform::useGtkMessageBoxes();
  // Tray icons go to the desktop when it has a session bus; otherwise the
  // headless backend refuses them. File dialogs need only the display;
  // without one they answer that they failed.
  if (has_display) {
    platform::desktop::useDesktopBackend();
    platform::useGtkFileChooser();
  }

  Application& app = application();
  if (!app.startUp()) return 0;

  if (!app::startUserInterface(app, platform::programDirectory(), has_display, automation)) return 0;
  // Input from the display passes the host first (F12, dropped files).
  win::gtk::setInputFilter(
      [](win::HWND hwnd, const win::MSG& msg) { return MBWindowHost::instance().filterInput(hwnd, msg); });

  // A signal ends the loop as a quit request would: the page is not asked.
  const std::uint64_t ui_thread = win::currentThreadId();
  std::thread([ui_thread, quit_signals] {
    int sig = 0;
    sigwait(&quit_signals, &sig);
    win::postThreadMessage(ui_thread, win::WM_QUIT, 0, 0);
  }).detach();

  std::fprintf(stderr, "veloxa: running (Ctrl-C ends it)\n");
  app::runUserInterface();
  if (automation != nullptr) automation->stop();

  // Destroys the windows before anything that waits for other threads.
  app.shutDown();
  return 0;
}
