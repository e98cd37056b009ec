#include "platform/window/glib/message_source.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace platform::window {
namespace {

// Lives as long as the GSource, which GLib may keep after detach (a
// dispatch in progress holds a reference), so nothing here points back at
// the GlibMessageSource object.
struct State {
  int fd = -1;
  gpointer fd_tag = nullptr;
  GlibMessageSource::Options options;
  std::optional<int> quit;
};

struct QueueSource {
  GSource base;
  State* state;
};

State& stateOf(GSource* source) { return *reinterpret_cast<QueueSource*>(source)->state; }

gboolean prepare(GSource* source, gint* timeout) {
  if (stateOf(source).quit) {
    *timeout = -1;
    return FALSE;
  }
  *timeout = messageWaitTimeoutMs();
  return *timeout == 0;
}

gboolean check(GSource* source) {
  State& state = stateOf(source);
  if (state.quit) return FALSE;
  if ((g_source_query_unix_fd(source, state.fd_tag) & G_IO_IN) != 0) return TRUE;
  return messageWaitTimeoutMs() == 0;
}

gboolean dispatch(GSource* source, GSourceFunc /*callback*/, gpointer /*user_data*/) {
  State& state = stateOf(source);
  // Reset the wake-up before taking messages, so anything queued from now
  // on wakes the context again.
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(state.fd, &count, sizeof count);
  for (int i = 0; i < state.options.batch; ++i) {
    // A procedure may have detached the source or, through a nested loop,
    // taken WM_QUIT.
    if (g_source_is_destroyed(source) || state.quit) break;
    MSG msg;
    if (!peekMessage(&msg)) break;
    if (msg.message == WM_QUIT) {
      state.quit = static_cast<int>(msg.wParam);
      break;
    }
    if (msg.hwnd != 0) {
      dispatchMessage(&msg);
    } else if (state.options.on_thread_message) {
      state.options.on_thread_message(msg);
    }
  }
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) {
  State* state = reinterpret_cast<QueueSource*>(source)->state;
  if (state->fd >= 0) ::close(state->fd);
  delete state;
}

GSourceFuncs kQueueSourceFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

GlibMessageSource::GlibMessageSource(GMainContext* context) : GlibMessageSource(context, Options{}) {}

GlibMessageSource::GlibMessageSource(GMainContext* context, Options options) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  if (options.batch < 1) options.batch = 1;
  GSource* source = g_source_new(&kQueueSourceFuncs, sizeof(QueueSource));
  auto* state = new State;
  state->fd = fd;
  state->options = std::move(options);
  reinterpret_cast<QueueSource*>(source)->state = state;
  state->fd_tag = g_source_add_unix_fd(source, fd, G_IO_IN);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_name(source, "veloxa message queue");
  context_ = context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default());
  g_source_attach(source, context_);
  source_ = source;
  setThreadWakeFd(fd);
}

GlibMessageSource::~GlibMessageSource() { detach(); }

void GlibMessageSource::detach() {
  if (source_ == nullptr) return;
  // The window system stops writing to the eventfd before GLib lets go of
  // it; the last reference (maybe a dispatch in progress) closes it.
  setThreadWakeFd(-1);
  g_source_destroy(source_);
  g_source_unref(std::exchange(source_, nullptr));
  g_main_context_unref(std::exchange(context_, nullptr));
}

std::optional<int> GlibMessageSource::takeQuit() {
  if (source_ == nullptr) return std::nullopt;
  std::optional<int> code = std::exchange(stateOf(source_).quit, std::nullopt);
  // Messages may have piled up while the quit blocked delivery.
  if (code) g_main_context_wakeup(context_);
  return code;
}

int runMessageLoop(GlibMessageSource& source) {
  for (;;) {
    if (!source.attached()) return -1;
    if (std::optional<int> code = source.takeQuit()) return *code;
    g_main_context_iteration(source.context(), TRUE);
  }
}

}  // namespace platform::window
