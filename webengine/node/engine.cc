#include "webengine/node/engine.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "webengine/bridge/operations.h"
#include "platform/window/gtk/window_gtk.h"
#include "webengine/node/privileges.h"
#include "webengine/proxy/http_request.h"
#include "webengine/proxy/proxy_server.h"

namespace webnode {

namespace {

namespace op = bridge::op;
namespace gtkwin = platform::window::gtk;

using platform::window::HWND;
using platform::window::LPARAM;
using platform::window::LRESULT;
using platform::window::UINT;
using platform::window::WPARAM;

constexpr std::chrono::seconds kBlankAfter{60};

// The UI thread; 0 (no thread's value) until the engine starts. Checked
// on every call of the C interface: pthread_self() costs no TLS lookup in
// a loaded module, unlike a thread_local.
std::atomic<pthread_t> gUiThread{0};
std::atomic<Engine*> gEngine{nullptr};

std::chrono::milliseconds engineTimeout() {
  if (const char* v = std::getenv("VELOXA_ENGINE_TIMEOUT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(10000);
}

// The program's start-up trace (VELOXA_TRACE_STARTUP): the engine's own
// steps, once each.
void traceStartup(const char* step) {
  static const bool on = std::getenv("VELOXA_TRACE_STARTUP") != nullptr;
  static std::set<std::string> said;
  if (on && said.insert(step).second) std::fprintf(stderr, "startup: engine-%s\n", step);
}

std::string extensionDirectory() {
  if (const char* v = std::getenv("VELOXA_WEBEXT_DIR"); v && *v) return v;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&extensionDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
  return (std::filesystem::path(info.dli_fname).parent_path() / "webext").string();
}

pid_t peerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

wkeNavigationType navigationType(WebKitNavigationType t) {
  switch (t) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return WKE_NAVIGATION_TYPE_LINKCLICK;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return WKE_NAVIGATION_TYPE_FORMSUBMITTE;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return WKE_NAVIGATION_TYPE_BACKFORWARD;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return WKE_NAVIGATION_TYPE_RELOAD;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return WKE_NAVIGATION_TYPE_FORMRESUBMITT;
    default: return WKE_NAVIGATION_TYPE_OTHER;
  }
}

// UTF-8 to UTF-32; a bad sequence becomes U+FFFD and reading goes on.
std::wstring widen(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    std::uint32_t cp = extra <= 0 ? c : c & (0x3Fu >> extra);
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Waits for the bridge's descriptors while running one GLib main-context
// iteration per wake-up in the same poll: WebKit's own IPC (a web process
// asking the UI process to open a window, show an alert, ...) keeps being
// served while the UI thread waits for that web process. The endpoint
// calls it only once a quick answer did not come (EndpointOptions::
// ownWait): preparing every GLib source costs more than such an answer.
// A wait of zero never runs an iteration. Returns early (0, before the
// time-out) after dispatching anything.
int waitWithMainContext(std::span<bridge::WaitFd> fds, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (timeout.count() == 0) return bridge::waitReady(fds, std::chrono::microseconds(0));
  GMainContext* ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx)) return bridge::waitReady(fds, timeout);
  const auto deadline = Clock::now() + timeout;
  std::vector<GPollFD> glibFds(32);
  std::vector<pollfd> all;
  int result = 0;
  for (;;) {
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    gint glibTimeout = -1;
    int n = 0;
    while ((n = g_main_context_query(ctx, priority, &glibTimeout, glibFds.data(),
                                     static_cast<gint>(glibFds.size()))) > static_cast<int>(glibFds.size())) {
      glibFds.resize(static_cast<std::size_t>(n));
    }
    all.clear();
    for (const auto& f : fds) {
      all.push_back(pollfd{f.fd, static_cast<short>((f.wantRead ? POLLIN : 0) | (f.wantWrite ? POLLOUT : 0)), 0});
    }
    for (int i = 0; i < n; ++i) all.push_back(pollfd{glibFds[i].fd, static_cast<short>(glibFds[i].events), 0});
    int wait = -1;
    if (timeout.count() >= 0) {
      wait = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    }
    if (glibTimeout >= 0 && (wait < 0 || glibTimeout < wait)) wait = glibTimeout;
    const int ready = ::poll(all.data(), all.size(), wait);
    if (ready < 0 && errno != EINTR) {
      result = -1;
      break;
    }
    for (int i = 0; i < n; ++i) glibFds[i].revents = static_cast<gushort>(ready > 0 ? all[fds.size() + i].revents : 0);
    bool dispatched = false;
    if (g_main_context_check(ctx, priority, glibFds.data(), n)) {
      g_main_context_dispatch(ctx);
      dispatched = true;
    }
    int ours = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const short r = ready > 0 ? all[i].revents : 0;
      fds[i].readable = (r & (POLLIN | POLLHUP | POLLERR)) != 0;
      fds[i].writable = (r & (POLLOUT | POLLERR)) != 0;
      if (fds[i].readable || fds[i].writable) ++ours;
    }
    // What was dispatched may have been a nested request to this very web
    // process that took the answer the caller waits for off the socket:
    // the caller looks again before waiting any longer.
    if (ours > 0 || dispatched || (timeout.count() >= 0 && Clock::now() >= deadline)) {
      result = ours;
      break;
    }
  }
  g_main_context_release(ctx);
  return result;
}

// The GLib source whose prepare step is the loop point.
struct LoopSource {
  GSource base;
};

gboolean loopPrepare(GSource*, gint* timeout) {
  *timeout = -1;
  Engine* e = gEngine.load(std::memory_order_acquire);
  if (!e) return FALSE;
  e->atLoopPoint();
  return e->hasBufferedFrames();
}
gboolean loopCheck(GSource*) {
  Engine* e = gEngine.load(std::memory_order_acquire);
  return e && e->hasBufferedFrames();
}
gboolean loopDispatch(GSource*, GSourceFunc, gpointer) {
  if (Engine* e = gEngine.load(std::memory_order_acquire)) e->serveBufferedFrames();
  return G_SOURCE_CONTINUE;
}
GSourceFuncs kLoopFuncs = {loopPrepare, loopCheck, loopDispatch, nullptr, nullptr, nullptr};

GSource* addFdSource(int fd, std::function<void()> onReady) {
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  auto* fn = new std::function<void()>(std::move(onReady));
  g_source_set_callback(
      source,
      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      }),
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Nested loops (dialogs inside a native call) keep serving.
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, nullptr);
  return source;
}

// A transparent view's top-level draws with an alpha channel, so the page's
// transparent pixels show what lies below (with a compositing manager).
void useRgbaVisual(GtkWidget* toplevel) {
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toplevel))) {
    gtk_widget_set_visual(toplevel, rgba);
  }
  gtk_widget_set_app_paintable(toplevel, TRUE);
}

// Our child processes that WebKit started: its web and network processes,
// and the sandbox launcher and bus proxy of a sandboxed web process.
std::vector<pid_t> webKitChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
    if (parent != self) continue;
    if (comm.starts_with("WebKit") || comm == "bwrap" || comm == "xdg-dbus-proxy") {
      out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  return out;
}

// Ends those children and reaps them (bounded: a child some other code
// reaps, or one stuck in the kernel, is not waited for past two seconds).
void endWebKitChildren() {
  std::vector<pid_t> children = webKitChildren();
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(children, [](pid_t pid) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      return r == pid || (r < 0 && errno == ECHILD);
    });
    if (!children.empty()) ::usleep(10000);
  }
}

// A process that outlives an abnormal end of this one (killed, the display
// lost) to remove the engine's directories: it waits for the end of a pipe
// whose write end only this process holds (close-on-exec, so WebKit's
// processes do not keep it), then removes them, once more a little later
// for files a dying WebKit process wrote meanwhile. In a session of its
// own, so a signal to our process group leaves it alone. The paths are
// arguments, never part of the script.
void startCleanupWatch(const std::string& socketDir, const std::string& dataDir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // Nobody reading our output waits for it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string sh = "/bin/sh", c = "-c", script = "cat >/dev/null; rm -rf -- \"$@\"; sleep 2; rm -rf -- \"$@\"";
  std::string name = "veloxa-engine-cleanup", a = socketDir, b = dataDir;
  char* argv[] = {sh.data(), c.data(), script.data(), name.data(), a.data(), b.data(), nullptr};
  pid_t pid = 0;
  // An environment of its own: it needs nothing of ours, and a tool that
  // ends the processes of a desktop session by their environment must not
  // take it for one of them.
  std::string path = "PATH=/usr/bin:/bin";
  char* env[] = {path.data(), nullptr};
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  // On success the write end stays open for the life of the process.
  if (rc != 0) ::close(fds[1]);
}

void removeSocketDirectory(const std::string& dir, const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

struct Connection {
  std::uint64_t serial = 0;
  std::unique_ptr<bridge::Endpoint> endpoint;
  pid_t pid = -1;
  GSource* source = nullptr;
  bool dead = false;
  std::vector<int> watched;
  // Per page: the newest handle received, to release at the loop point.
  std::unordered_map<std::uint64_t, bridge::Handle> newest;
};

Engine* Engine::instance() { return gEngine.load(std::memory_order_acquire); }

bool Engine::onUiThread() {
  const pthread_t ui = gUiThread.load(std::memory_order_acquire);
  return ui != 0 && ::pthread_equal(ui, ::pthread_self());
}

bool Engine::initialize(const wkeSettings* settings) {
  if (gEngine.load()) return true;
  // No remote inspector port may open: WebKit reads these when it starts.
  for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_PIPE"}) {
    ::unsetenv(name);
  }
  dropCapabilitiesForChildren();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  traceStartup("gtk");
  // The one GTK display of the process (shared with the program, which sets
  // its input filter on it).
  if (!gtkwin::initialize()) return false;
  auto* e = new Engine();
  // Only a settings object of at least our size is read: an older caller's
  // smaller one never has automation on.
  if (settings && settings->size >= sizeof(wkeSettings) && settings->automation && settings->automationCallback) {
    e->automation_ = true;
    e->automationCallback_ = settings->automationCallback;
    e->automationParam_ = settings->automationParam;
  }
  if (!e->start()) {
    delete e;
    return false;
  }
  gEngine.store(e, std::memory_order_release);
  gUiThread.store(::pthread_self(), std::memory_order_release);
  traceStartup("context");
  return true;
}

bool Engine::start() {
  token_ = bridge::randomToken();
  if (token_.empty()) return false;
  std::string tmpl = std::string(g_get_tmp_dir()) + "/veloxa-engine-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return false;  // 0700
  socketDir_ = tmpl;
  socketPath_ = socketDir_ + "/bridge";
  listener_ = bridge::listenAt(socketPath_);
  if (!listener_.valid()) {
    ::rmdir(socketDir_.c_str());
    return false;
  }
  static std::string atexitDir, atexitPath;
  atexitDir = socketDir_;
  atexitPath = socketPath_;
  std::atexit([] { removeSocketDirectory(atexitDir, atexitPath); });

  addFdSource(listener_.get(), [this] { acceptConnections(); });

  proxy_ = std::make_unique<proxy::ProxyServer>(
      [this](const std::string& url, std::string& body) { return loadVirtualUrl(url, body); });
  if (!proxy_->start()) return false;
  addFdSource(proxy_->fd(), [this] { serveProxy(); });
  traceStartup("proxy");

  // Not an ephemeral session: WebKit hands no console messages to web
  // extensions of those. The site data lives in a private directory of its
  // own, removed at exit, never in the program directory.
  std::string dataTmpl = std::string(g_get_tmp_dir()) + "/veloxa-engine-data-XXXXXX";
  if (::mkdtemp(dataTmpl.data()) == nullptr) return false;
  dataDir_ = dataTmpl;
  static std::string atexitData;
  atexitData = dataDir_;
  std::atexit([] {
    // WebKit's network process keeps writing site data until it ends: end
    // it (and the web processes) first, or files come back after removal.
    endWebKitChildren();
    std::error_code ignored;
    std::filesystem::remove_all(atexitData, ignored);
  });
  startCleanupWatch(socketDir_, dataDir_);
  traceStartup("cleanup-watch");
  const std::string dataPath = dataDir_ + "/data";
  const std::string cachePath = dataDir_ + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataPath.c_str(),
                                                                   "base-cache-directory", cachePath.c_str(),
                                                                   nullptr);
  const std::string proxyUri = "http://127.0.0.1:" + std::to_string(proxy_->port());
  WebKitNetworkProxySettings* proxySettings = webkit_network_proxy_settings_new(proxyUri.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxySettings);
  webkit_network_proxy_settings_free(proxySettings);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // No disk cache, no cached processes kept around after their views.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_automation_allowed(context_, FALSE);
  // WebKit's sandbox refuses to run as root (and must not: a root run once
  // wrote to the root file system); everyone else runs sandboxed.
  if (::geteuid() != 0) {
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_add_path_to_sandbox(context_, socketDir_.c_str(), TRUE);
  }
  webkit_web_context_set_web_extensions_directory(context_, extensionDirectory().c_str());
  g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(onInitializeExtensions), this);

  loopSource_ = g_source_new(&kLoopFuncs, sizeof(LoopSource));
  g_source_set_can_recurse(loopSource_, TRUE);
  g_source_attach(loopSource_, nullptr);
  return true;
}

void Engine::onInitializeExtensions(WebKitWebContext* context, gpointer self) {
  auto* e = static_cast<Engine*>(self);
  traceStartup("web-process");
  GVariantBuilder functions;
  g_variant_builder_init(&functions, G_VARIANT_TYPE("a(su)"));
  for (const Binding& b : e->bindings_) g_variant_builder_add(&functions, "(su)", b.name.c_str(), b.argCount);
  const std::string host(proxy::kVirtualHost);
  GVariant* data = g_variant_new("(sssa(su))", e->socketPath_.c_str(), e->token_.c_str(), host.c_str(), &functions);
  webkit_web_context_set_web_extensions_initialization_user_data(context, data);
}

// ---------------------------------------------------------------- connections

void Engine::acceptConnections() {
  for (;;) {
    bridge::UniqueFd fd = bridge::acceptFrom(listener_.get(), std::chrono::milliseconds(0));
    if (!fd.valid()) return;
    const pid_t pid = peerPid(fd.get());
    auto endpoint = std::make_unique<bridge::Endpoint>(std::move(fd), bridge::Role::kProgram,
                                                       bridge::EndpointOptions{.timeout = engineTimeout()});
    endpoint->setWait(waitWithMainContext);
    endpoint->setPageRegistry(&registry_);
    // Wrong token or another uid: the connection is closed and forgotten.
    if (!endpoint->handshake(token_)) continue;
    auto c = std::make_shared<Connection>();
    c->serial = nextConnection_++;
    c->pid = pid;
    c->endpoint = std::move(endpoint);
    std::weak_ptr<Connection> weak = c;
    c->endpoint->setHandler([this, weak](const bridge::Frame& f) -> bridge::Reply {
      auto conn = weak.lock();
      if (!conn) return {};
      return onCall(*conn, f);
    });
    c->source = addFdSource(c->endpoint->fd(), [this, weak] {
      if (auto conn = weak.lock()) serveConnection(conn);
    });
    connections_.push_back(std::move(c));
    syncWatches();
    traceStartup("bridge");
  }
}

void Engine::serveConnection(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  Active active(*this);
  c->endpoint->serve(std::chrono::milliseconds(0));
  if (!c->endpoint->alive()) connectionFailed(c);
}

bool Engine::hasBufferedFrames() const {
  for (const auto& c : connections_) {
    if (!c->dead && c->endpoint->buffered()) return true;
  }
  return false;
}

void Engine::serveBufferedFrames() {
  for (auto& c : std::vector<std::shared_ptr<Connection>>(connections_)) {
    if (!c->dead && c->endpoint->buffered()) serveConnection(c);
  }
}

void Engine::connectionFailed(const std::shared_ptr<Connection>& c) {
  if (c->dead) return;
  c->dead = true;
  // A web process that broke the protocol or stopped answering is ended, so
  // WebKit reports it gone and its views reload.
  if (c->endpoint->failure() != bridge::Endpoint::Failure::kClosed && c->pid > 0) ::kill(c->pid, SIGKILL);
  // Its pages are free for the process WebKit starts next, at once (the
  // endpoint itself lives until the loop point).
  for (const auto& v : views_) registry_.release(v->page, c->endpoint.get());
  if (c->source) {
    g_source_destroy(c->source);
    g_source_unref(c->source);
    c->source = nullptr;
  }
  std::erase(connections_, c);
  deadConnections_.push_back(c);
  syncWatches();
}

void Engine::syncWatches() {
  for (auto& c : connections_) {
    std::vector<int> want;
    for (auto& other : connections_) {
      if (other == c) continue;
      std::weak_ptr<Connection> weak = other;
      c->endpoint->addWatch(other->endpoint->fd(), [this, weak] {
        if (auto conn = weak.lock()) serveConnection(conn);
      });
      want.push_back(other->endpoint->fd());
    }
    c->endpoint->addWatch(proxy_->fd(), [this] { serveProxy(); });
    want.push_back(proxy_->fd());
    c->endpoint->addWatch(listener_.get(), [this] { acceptConnections(); });
    want.push_back(listener_.get());
    for (int fd : c->watched) {
      if (std::find(want.begin(), want.end(), fd) == want.end()) c->endpoint->removeWatch(fd);
    }
    c->watched = std::move(want);
  }
}

std::shared_ptr<Connection> Engine::ownerOf(std::uint64_t page) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto& c : connections_) {
      if (!c->dead && c->endpoint->ownsPage(page)) return c;
    }
    if (attempt == 0) {
      // The page may have been announced on a connection not served yet.
      acceptConnections();
      auto all = connections_;
      for (auto& c : all) serveConnection(c);
    }
  }
  return nullptr;
}

bridge::Reply Engine::evalIn(std::uint64_t page, bridge::Value target, std::vector<bridge::Value> args,
                             std::uint64_t* connection) {
  auto c = ownerOf(page);
  if (!c) return {};
  if (connection) *connection = c->serial;
  Active active(*this);
  bridge::Reply reply = c->endpoint->eval(page, std::move(target), std::move(args));
  if (!c->endpoint->alive()) connectionFailed(c);
  return reply;
}

bridge::Reply Engine::onCall(Connection& c, const bridge::Frame& f) {
  wkeWebView v = viewOfPage(f.page);
  bridge::Reply done{bridge::ReplyStatus::kValue, {}};
  if (f.function == op::kNoticeFunction) {
    if (!v) return done;
    Active active(*this);
    if (f.text == op::kCleared) {
      v->documentReady = false;
      if (v->onScriptContext.fn) v->onScriptContext.fn(v, v->onScriptContext.param, nullptr, nullptr, 0, 0);
      // The answer tells the web extension whether this page gets `automation`.
      if (live(v) && automated(v)) return bridge::Reply{bridge::ReplyStatus::kValue, bridge::Value(true)};
    } else if (f.text == op::kAutomationEmit && f.args.size() == 1 && f.args[0].isString()) {
      if (automated(v)) automationEmit(f.args[0].asString());
    } else if (f.text == op::kAutomationSnapshot && f.args.empty()) {
      if (automated(v)) takeSnapshot(v);
    } else if (f.text == op::kReady) {
      if (!v->documentReady) {
        v->documentReady = true;
        if (v->onDocumentReady.fn) v->onDocumentReady.fn(v, v->onDocumentReady.param);
        if (live(v) && v->onDocumentReady2.fn) v->onDocumentReady2.fn(v, v->onDocumentReady2.param, nullptr);
      }
    } else if (f.text == op::kOpen && (f.args.size() == 1 || f.args.size() == 2) && f.args[0].isString()) {
      const std::string features = f.args.size() == 2 && f.args[1].isString() ? f.args[1].asString() : std::string();
      return bridge::Reply{bridge::ReplyStatus::kValue, bridge::Value(offerPopup(v, f.args[0].asString(), features))};
    } else if (f.text == op::kConsole && f.args.size() == 4 && f.args[0].isNumber() && f.args[1].isString() &&
               f.args[2].isString() && f.args[3].isNumber()) {
      if (v->onConsole.fn) {
        wkeStringImpl message{f.args[1].asString(), {}};
        wkeStringImpl source{f.args[2].asString(), {}};
        wkeStringImpl stack;
        v->onConsole.fn(v, v->onConsole.param, static_cast<wkeConsoleLevel>(static_cast<int>(f.args[0].asNumber())),
                        &message, &source, static_cast<unsigned>(f.args[3].asNumber()), &stack);
      }
    }
    return done;
  }
  const bool foreign = (f.function & op::kForeignFrame) != 0;
  const std::uint32_t function = f.function & ~op::kForeignFrame;
  if (!v || function == 0 || function > bindings_.size()) return bridge::Reply{bridge::ReplyStatus::kNoResult, {}};
  if (bindings_[function - 1].name != f.text) return bridge::Reply{bridge::ReplyStatus::kNoResult, {}};
  // Copied: the native may bind more names (the vector may move).
  const wkeJsNativeFunction fn = bindings_[function - 1].fn;
  void* const param = bindings_[function - 1].param;
  wkeExecStateImpl* es = newExecState(v, f.page);
  es->foreign = foreign;
  es->args.reserve(f.args.size());
  for (const bridge::Value& a : f.args) es->args.push_back(fromBridge(a, f.page, c));
  Active active(*this);
  const jsValue result = fn(es, param);
  if (c.dead) return {};
  return bridge::Reply{bridge::ReplyStatus::kValue, toBridge(result, f.page, c.serial)};
}

// ---------------------------------------------------------------- values

const Entry* Engine::liveEntry(jsValue v) const {
  const Entry* e = values_.find(v);
  if (!e || e->kind == Kind::kString) return e;
  for (const auto& c : connections_) {
    if (c->serial == e->connection) return c->dead ? nullptr : e;
  }
  return nullptr;
}

bridge::Value Engine::toBridge(jsValue v, std::uint64_t page, std::uint64_t connection) const {
  switch (kindOfBits(v)) {
    case Kind::kNumber: return bridge::Value(numberOf(v));
    case Kind::kUndefined: return {};
    case Kind::kNull: return bridge::Value(bridge::Null{});
    case Kind::kFalse: return bridge::Value(false);
    case Kind::kTrue: return bridge::Value(true);
    default: break;
  }
  const Entry* e = liveEntry(v);
  if (!e) return {};
  if (e->kind == Kind::kString) return bridge::Value(e->text);
  // Another page's object (or one from a web process since gone) is not
  // this page's: it arrives as undefined.
  if (e->page != page || e->connection != connection) return {};
  return bridge::Value(e->handle);
}

jsValue Engine::fromBridge(const bridge::Value& v, std::uint64_t page, Connection& c) {
  if (v.isNumber()) return numberBits(v.asNumber());
  if (v.isNull()) return tagBits(Kind::kNull);
  if (v.isBool()) return tagBits(v.asBool() ? Kind::kTrue : Kind::kFalse);
  if (v.isString()) return values_.addString(v.asString());
  if (v.isHandle()) {
    c.newest[page] = v.asHandle();
    return values_.addHandle(handleKind(v.asHandle()), page, c.serial, v.asHandle());
  }
  return tagBits(Kind::kUndefined);
}

jsValue Engine::fromReply(const bridge::Reply& r, std::uint64_t page, std::uint64_t connection) {
  if (!r.ok()) return tagBits(Kind::kUndefined);
  for (auto& c : connections_) {
    if (c->serial == connection && !c->dead) return fromBridge(r.value, page, *c);
  }
  // Plain values need no connection.
  if (!r.value.isHandle()) {
    Connection none;
    return fromBridge(r.value, page, none);
  }
  return tagBits(Kind::kUndefined);
}

jsType Engine::typeOf(jsValue v) const {
  switch (kindOfBits(v)) {
    case Kind::kNumber: return JSTYPE_NUMBER;
    case Kind::kUndefined: return JSTYPE_UNDEFINED;
    case Kind::kNull: return JSTYPE_NULL;
    case Kind::kFalse:
    case Kind::kTrue: return JSTYPE_BOOLEAN;
    default: break;
  }
  const Entry* e = liveEntry(v);
  if (!e) return JSTYPE_UNDEFINED;
  switch (e->kind) {
    case Kind::kString: return JSTYPE_STRING;
    case Kind::kFunction: return JSTYPE_FUNCTION;
    case Kind::kArray: return JSTYPE_ARRAY;
    default: return JSTYPE_OBJECT;
  }
}

const char* Engine::toText(wkeExecStateImpl*, jsValue v) {
  switch (kindOfBits(v)) {
    case Kind::kNumber: return keep(numberToText(numberOf(v)));
    case Kind::kUndefined: return "undefined";
    case Kind::kNull: return "null";
    case Kind::kFalse: return "false";
    case Kind::kTrue: return "true";
    default: break;
  }
  const Entry* e = liveEntry(v);
  if (!e) return "undefined";
  if (e->kind == Kind::kString) return e->text.c_str();
  const std::uint64_t page = e->page;
  const bridge::Handle handle = e->handle;
  std::uint64_t connection = 0;
  auto c = ownerOf(page);
  if (!c || c->serial != e->connection) return "undefined";
  bridge::Reply r = evalIn(page, bridge::Value(std::string(op::kString)), {bridge::Value(handle)}, &connection);
  if (!r.ok() || !r.value.isString()) return "";
  return keep(r.value.asString());
}

const wchar_t* Engine::toWide(wkeExecStateImpl* es, jsValue v) { return keepWide(toText(es, v)); }

double Engine::toNumber(jsValue v) const {
  switch (kindOfBits(v)) {
    case Kind::kNumber: return numberOf(v);
    case Kind::kNull:
    case Kind::kFalse: return 0;
    case Kind::kTrue: return 1;
    case Kind::kUndefined: return NAN;
    default: break;
  }
  const Entry* e = liveEntry(v);
  if (e && e->kind == Kind::kString) return textToNumber(e->text);
  return NAN;
}

bool Engine::toBoolean(jsValue v) const {
  switch (kindOfBits(v)) {
    case Kind::kNumber: {
      const double d = numberOf(v);
      return d != 0 && !std::isnan(d);
    }
    case Kind::kTrue: return true;
    case Kind::kUndefined:
    case Kind::kNull:
    case Kind::kFalse: return false;
    default: break;
  }
  const Entry* e = liveEntry(v);
  if (!e) return false;
  return e->kind == Kind::kString ? !e->text.empty() : true;
}

wkeExecStateImpl* Engine::checkExec(wkeExecStateImpl* es) const {
  if (!es || !known(es->view) || es->view->closed) return nullptr;
  return es;
}

jsValue Engine::newObject(wkeExecStateImpl* es, bool array) {
  if (!checkExec(es)) return tagBits(Kind::kUndefined);
  std::uint64_t connection = 0;
  bridge::Reply r = evalIn(es->page, bridge::Value(std::string(array ? op::kArray : op::kObject)), {}, &connection);
  return fromReply(r, es->page, connection);
}

jsValue Engine::get(wkeExecStateImpl* es, jsValue object, const std::string& prop) {
  if (!checkExec(es)) return tagBits(Kind::kUndefined);
  auto c = ownerOf(es->page);
  if (!c) return tagBits(Kind::kUndefined);
  bridge::Value target = toBridge(object, es->page, c->serial);
  if (!target.isHandle()) return tagBits(Kind::kUndefined);
  std::uint64_t connection = 0;
  bridge::Reply r = evalIn(es->page, bridge::Value(std::string(op::kGet)), {target, bridge::Value(prop)}, &connection);
  return fromReply(r, es->page, connection);
}

void Engine::set(wkeExecStateImpl* es, jsValue object, jsValue key, jsValue v) {
  if (!checkExec(es)) return;
  auto c = ownerOf(es->page);
  if (!c) return;
  bridge::Value target = toBridge(object, es->page, c->serial);
  if (!target.isHandle()) return;
  (void)evalIn(es->page, bridge::Value(std::string(op::kSet)),
               {target, toBridge(key, es->page, c->serial), toBridge(v, es->page, c->serial)});
}

jsValue Engine::call(wkeExecStateImpl* es, jsValue func, jsValue thisObject, const jsValue* args, int argCount) {
  if (!checkExec(es) || typeOf(func) != JSTYPE_FUNCTION) return tagBits(Kind::kUndefined);
  auto c = ownerOf(es->page);
  if (!c) return tagBits(Kind::kUndefined);
  std::vector<bridge::Value> list;
  list.push_back(toBridge(func, es->page, c->serial));
  if (!list[0].isHandle()) return tagBits(Kind::kUndefined);
  list.push_back(toBridge(thisObject, es->page, c->serial));
  for (int i = 0; args && i < argCount; ++i) list.push_back(toBridge(args[i], es->page, c->serial));
  std::uint64_t connection = 0;
  bridge::Reply r = evalIn(es->page, bridge::Value(std::string(op::kCall)), std::move(list), &connection);
  return fromReply(r, es->page, connection);
}

jsValue Engine::runScript(wkeWebView view, const std::string& body) {
  wkeWebView v = live(view);
  // A body starting with \x01 cannot compile; on the bridge it would name
  // one of the fixed operations.
  if (!v || (!body.empty() && body[0] == op::kMarker)) return tagBits(Kind::kUndefined);
  std::uint64_t connection = 0;
  const std::uint64_t page = v->page;
  bridge::Reply r = evalIn(page, bridge::Value(body), {}, &connection);
  return fromReply(r, page, connection);
}

const char* Engine::keep(std::string text) {
  kept_.push_back(std::move(text));
  return kept_.back().c_str();
}

const wchar_t* Engine::keepWide(const std::string& utf8) {
  keptWide_.push_back(widen(utf8));
  return keptWide_.back().c_str();
}

std::string Engine::narrow(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    auto cp = static_cast<std::uint32_t>(*text);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

wkeExecStateImpl* Engine::newExecState(wkeWebView view, std::uint64_t page) {
  auto es = std::make_unique<wkeExecStateImpl>();
  es->view = view;
  es->page = page;
  return execStates_.emplace_back(std::move(es)).get();
}

void Engine::serveProxy() {
  // The load-URL callback runs inside; a nested wait must not re-enter it.
  if (inProxy_) return;
  inProxy_ = true;
  proxy_->serve();
  inProxy_ = false;
}

void Engine::atLoopPoint() {
  if (depth_ > 0) return;
  for (auto& c : connections_) {
    if (c->newest.empty()) continue;
    auto newest = std::move(c->newest);
    c->newest.clear();
    for (const auto& [page, handle] : newest) c->endpoint->release(page, handle);
  }
  for (auto& c : std::vector<std::shared_ptr<Connection>>(connections_)) {
    if (!c->endpoint->alive()) connectionFailed(c);
  }
  values_.clear();
  execStates_.clear();
  kept_.clear();
  keptWide_.clear();
  deadConnections_.clear();
  for (std::size_t i = 0; i < views_.size();) {
    if (views_[i]->closed) {
      freeView(views_[i].get());
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------- views

wkeWebView Engine::live(wkeWebView view) const {
  return known(view) && !view->closed ? view : nullptr;
}

bool Engine::known(wkeWebView view) const {
  if (!view) return false;
  for (const auto& v : views_) {
    if (v.get() == view) return true;
  }
  return false;
}

bool Engine::viewIdAlive(int id) const {
  for (const auto& v : views_) {
    if (v->id == id && !v->closed) return true;
  }
  return false;
}

wkeWebView Engine::viewOfPage(std::uint64_t page) const {
  for (const auto& v : views_) {
    if (v->web && v->page == page && !v->closed) return v.get();
  }
  return nullptr;
}

wkeWebView Engine::viewOfHwnd(HWND hwnd) const {
  for (const auto& v : views_) {
    if (v->hwnd == hwnd) return v.get();
  }
  return nullptr;
}

wkeWebView Engine::createView(int type, HWND parent, int x, int y, int width, int height) {
  if (type < 0 || type > 2) return nullptr;
  auto v = std::make_unique<wkeWebViewImpl>();
  v->type = type;
  v->id = nextViewId_++;
  v->globalExec.view = v.get();
  wkeWebViewImpl* raw = v.get();
  platform::window::CreateParams params;
  params.rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
  switch (type) {
    case 0:  // popup: a captioned, resizable top-level
      params.style = platform::window::WS_OVERLAPPEDWINDOW;
      break;
    case 1:  // transparent: undecorated, the page's alpha shows through
      params.style = platform::window::WS_POPUP;
      params.exStyle = platform::window::WS_EX_LAYERED;
      break;
    default:  // control: a child of the given window
      params.style = platform::window::WS_CHILD;
      params.parent = parent;
      break;
  }
  v->hwnd = platform::window::createWindowEx(
      [this](HWND h, UINT m, WPARAM w, LPARAM l) { return engineProc(h, m, w, l); }, params);
  v->toplevel = gtkwin::attach(v->hwnd);
  if (type == 1 && v->toplevel) useRgbaVisual(v->toplevel);
  // Made for an opener's window.open: its page is made when WebKit asks for
  // it, related to the opener's (WebKit insists on that moment).
  if (relatedTo_) {
    v->opener = static_cast<WebKitWebView*>(g_object_ref(relatedTo_));
  } else {
    attachPage(raw, nullptr);
  }
  views_.push_back(std::move(v));
  traceStartup("view");
  return raw;
}

void Engine::attachPage(wkeWebView v, WebKitWebView* related) {
  WebKitWebView* web = related ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related))
                               : WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  g_object_ref_sink(web);
  if (v->opener) {
    g_object_unref(v->opener);
    v->opener = nullptr;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (v->type == 1) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web, &clear);
  }
  v->web = web;
  v->page = webkit_web_view_get_page_id(web);
  v->globalExec.page = v->page;
  if (v->toplevel) {
    gtk_container_add(GTK_CONTAINER(v->toplevel), GTK_WIDGET(web));
    gtk_widget_show(GTK_WIDGET(web));
    gtkwin::setContentWidget(v->hwnd, GTK_WIDGET(web));
  }
  g_signal_connect(web, "notify::title", G_CALLBACK(onTitle), this);
  g_signal_connect(web, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(web, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(web, "load-changed", G_CALLBACK(onLoadChanged), this);
}

LRESULT Engine::engineProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  wkeWebView v = viewOfHwnd(hwnd);
  if (v && !v->closed) {
    if (msg == platform::window::WM_CLOSE) {
      if (v->onClosing.fn) {
        Active active(*this);
        if (!v->onClosing.fn(v, v->onClosing.param)) return 0;
      }
      platform::window::destroyWindow(hwnd);
      return 0;
    }
    if (msg == platform::window::WM_DESTROY) {
      if (v->onDestroy.fn) {
        Active active(*this);
        v->onDestroy.fn(v, v->onDestroy.param);
      }
      closeView(v);
      return 0;
    }
    // Input that got this far goes on to the page: the native event the
    // display is translating, or an equivalent one for a posted message.
    if (gtkwin::passInput(hwnd, msg, wParam, lParam)) return 0;
  }
  // Icons, system commands, the caption drag: the window system's defaults.
  return platform::window::defWindowProc(hwnd, msg, wParam, lParam);
}

void Engine::closeView(wkeWebView v) {
  if (v->closed) return;
  v->closed = true;
  if (v->web) g_signal_handlers_disconnect_by_data(v->web, this);
  // The display destroys the GtkWindow (and the page's widget in it) with
  // the window; our reference keeps the WebKitWebView until the loop point.
  v->toplevel = nullptr;
}

void Engine::freeView(wkeWebView v) {
  if (platform::window::isWindow(v->hwnd)) platform::window::destroyWindow(v->hwnd);
  if (v->web) g_object_unref(v->web);
  if (v->opener) g_object_unref(v->opener);
  std::erase_if(views_, [v](const auto& p) { return p.get() == v; });
}

void Engine::loadUrl(wkeWebView view, const std::string& url) {
  if (wkeWebView v = live(view)) {
    v->documentReady = false;
    if (!v->web) attachPage(v, nullptr);  // an opener's window that never got its page
    webkit_web_view_load_uri(v->web, url.c_str());
    traceStartup("load");
  }
}

void Engine::show(wkeWebView view, bool visible) {
  if (wkeWebView v = live(view)) {
    platform::window::showWindow(v->hwnd, visible ? platform::window::SW_SHOW : platform::window::SW_HIDE);
  }
}

void Engine::setTitle(wkeWebView view, const std::string& title) {
  if (wkeWebView v = live(view)) platform::window::setWindowText(v->hwnd, title);
}

void Engine::setDebugConfig(wkeWebView view, const std::string& key, const std::string& value) {
  wkeWebView v = live(view);
  if (!v) return;
  v->debugConfig[key] = value;
  if (!v->web) attachPage(v, nullptr);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(v->web), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(v->web));
}

const char* Engine::debugConfig(wkeWebView view, const std::string& key) {
  if (!view) {
    if (key == "engine-socket") return keep(socketPath_);
    if (key == "values") return keep(std::to_string(values_.size()));
    if (key == "views") return keep(std::to_string(views_.size()));
    if (key == "connections") return keep(std::to_string(connections_.size()));
    return nullptr;
  }
  wkeWebView v = live(view);
  if (!v) return nullptr;
  if (key == "web-process-pid") {
    auto c = ownerOf(v->page);
    return c ? keep(std::to_string(c->pid)) : nullptr;
  }
  if (key == "handles") {
    std::uint64_t connection = 0;
    bridge::Reply r = evalIn(v->page, bridge::Value(std::string(op::kHandles)), {}, &connection);
    return r.ok() && r.value.isNumber() ? keep(numberToText(r.value.asNumber())) : nullptr;
  }
  if (key == "developer-extras") {
    if (!v->web) return "0";
    return webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(v->web)) ? "1" : "0";
  }
  auto it = v->debugConfig.find(key);
  return it == v->debugConfig.end() ? nullptr : it->second.c_str();
}

void Engine::setUserValue(wkeWebView view, const std::string& key, void* value) {
  wkeWebView v = live(view);
  if (!v) return;
  if (value) {
    v->userValues[key] = value;
  } else {
    v->userValues.erase(key);
  }
}

void* Engine::userValue(wkeWebView view, const std::string& key) const {
  wkeWebView v = live(view);
  if (!v) return nullptr;
  auto it = v->userValues.find(key);
  return it == v->userValues.end() ? nullptr : it->second;
}

void Engine::bind(const char* name, wkeJsNativeFunction fn, void* param, unsigned argCount) {
  if (!name || !*name || !fn) return;
  for (Binding& b : bindings_) {
    if (b.name == name) {
      b.fn = fn;
      b.param = param;
      b.argCount = argCount;
      return;
    }
  }
  bindings_.push_back(Binding{name, fn, param, argCount});
}

void Engine::setNetData(wkeNetJob job, const void* buf, int len) {
  if (!job || len < 0 || (len > 0 && !buf)) return;
  auto* body = static_cast<std::string*>(job);
  body->assign(static_cast<const char*>(buf), static_cast<std::size_t>(len));
}

bool Engine::loadVirtualUrl(const std::string& url, std::string& body) {
  traceStartup("first-request");
  // The proxy cannot tell which view asks: the view that set its load-URL
  // callback last answers (the program sets the same one on every view).
  wkeWebView chosen = nullptr;
  for (const auto& v : views_) {
    if (!v->closed && v->onLoadUrlBegin.fn && (!chosen || v->loadUrlOrder > chosen->loadUrlOrder)) chosen = v.get();
  }
  if (!chosen) return false;
  Active active(*this);
  body.clear();
  if (!chosen->onLoadUrlBegin.fn(chosen, chosen->onLoadUrlBegin.param, url.c_str(), &body)) return false;
  if (live(chosen) && chosen->onLoadUrlEnd.fn) {
    chosen->onLoadUrlEnd.fn(chosen, chosen->onLoadUrlEnd.param, url.c_str(), &body, body.data(),
                            static_cast<int>(body.size()));
  }
  return true;
}

// ---------------------------------------------------------------- WebKit signals

namespace {

// The place and size a window.open features text asks for ("left=10,
// top=20,width=300,height=200"; screenX/screenY and innerWidth/innerHeight
// too), read the way browsers tokenize it: names and values separated by
// white space, "," and "=", names without case, values as leading integers.
// What is not named stays 0.
void placeFromFeatures(const std::string& text, wkeWindowFeatures& features) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  auto separator = [&](char c) { return space(c) || c == ',' || c == '='; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    std::string name;
    while (i < text.size() && !separator(text[i])) name += static_cast<char>(g_ascii_tolower(text[i++]));
    while (i < text.size() && space(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      while (i < text.size() && separator(text[i])) ++i;
      while (i < text.size() && !separator(text[i])) value += text[i++];
    }
    if (name.empty()) continue;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str()) continue;
    const int n = static_cast<int>(std::clamp<long>(number, -100000, 100000));
    if (name == "left" || name == "screenx") features.x = n;
    if (name == "top" || name == "screeny") features.y = n;
    if (name == "width" || name == "innerwidth") features.width = n;
    if (name == "height" || name == "innerheight") features.height = n;
  }
}

wkeWebView viewOfWeb(const std::vector<std::unique_ptr<wkeWebViewImpl>>& views, WebKitWebView* web) {
  for (const auto& v : views) {
    if (v->web == web && !v->closed) return v.get();
  }
  return nullptr;
}
}  // namespace

void Engine::onTitle(WebKitWebView* web, GParamSpec*, gpointer self) {
  auto* e = static_cast<Engine*>(self);
  wkeWebView v = viewOfWeb(e->views_, web);
  if (!v || !v->onTitleChanged.fn) return;
  const char* title = webkit_web_view_get_title(web);
  wkeStringImpl text{title ? title : "", {}};
  Active active(*e);
  v->onTitleChanged.fn(v, v->onTitleChanged.param, &text);
}

bool Engine::offerPopup(wkeWebView v, const std::string& url, const std::string& featureText) {
  if (!v->newWindows || !v->onCreateView.fn) return false;
  wkeStringImpl text{url, {}};
  wkeWindowFeatures features{};
  placeFromFeatures(featureText, features);
  features.menuBarVisible = features.statusBarVisible = features.toolBarVisible = true;
  features.locationBarVisible = features.scrollbarsVisible = features.resizable = true;
  WebKitWebView* previous = relatedTo_;
  relatedTo_ = v->web;
  const std::size_t before = views_.size();
  wkeWebView created = nullptr;
  {
    Active active(*this);
    created = v->onCreateView.fn(v, v->onCreateView.param, WKE_NAVIGATION_TYPE_OTHER, &text, &features);
  }
  relatedTo_ = previous;
  created = live(created);
  // Only a view made for this opener inside the callback can take the page.
  bool fresh = false;
  for (std::size_t i = before; i < views_.size(); ++i) fresh = fresh || views_[i].get() == created;
  if (!live(v) || !created || created->opener != v->web || !fresh) return false;
  v->pendingPopup = created;
  return true;
}

GtkWidget* Engine::onCreate(WebKitWebView* web, WebKitNavigationAction* action, gpointer self) {
  auto* e = static_cast<Engine*>(self);
  wkeWebView v = viewOfWeb(e->views_, web);
  if (!v) return nullptr;
  // window.open: the program already chose (or refused) the view.
  wkeWebView popup = e->live(std::exchange(v->pendingPopup, nullptr));
  if (popup && !popup->web && popup->opener == web) {
    e->attachPage(popup, web);
    // WebKit may take a reference of its own: ours stays balanced either way.
    g_object_ref(popup->web);
    return GTK_WIDGET(popup->web);
  }
  // Anything else (a link with a target): the opening page waits inside
  // WebKit right now and could not answer the program, so the program is
  // asked once the loop is back, and the URL loads into its view.
  if (!v->newWindows || !v->onCreateView.fn) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  struct Later {
    Engine* engine;
    int viewId;
    std::string url;
    wkeNavigationType type;
  };
  auto* later = new Later{e, v->id, uri ? uri : "", navigationType(webkit_navigation_action_get_navigation_type(action))};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        for (const auto& view : l->engine->views_) {
          if (view->id != l->viewId || view->closed || !view->onCreateView.fn) continue;
          wkeStringImpl text{l->url, {}};
          wkeWindowFeatures features{};
          Active active(*l->engine);
          wkeWebView made = view->onCreateView.fn(view.get(), view->onCreateView.param, l->type, &text, &features);
          if (l->engine->live(made)) l->engine->loadUrl(made, l->url);
          break;
        }
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer data) { delete static_cast<Later*>(data); });
  return nullptr;
}

void Engine::onTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason, gpointer self) {
  auto* e = static_cast<Engine*>(self);
  wkeWebView v = viewOfWeb(e->views_, web);
  if (!v || v->blanked) return;
  v->documentReady = false;
  const auto now = std::chrono::steady_clock::now();
  if (v->lastTermination && now - *v->lastTermination < kBlankAfter) {
    v->blanked = true;
    webkit_web_view_load_uri(web, "about:blank");
    return;
  }
  v->lastTermination = now;
  webkit_web_view_reload(web);
}

void Engine::onLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer self) {
  auto* e = static_cast<Engine*>(self);
  wkeWebView v = viewOfWeb(e->views_, web);
  if (!v) return;
  if (event == WEBKIT_LOAD_COMMITTED) traceStartup("committed");
  if (event == WEBKIT_LOAD_FINISHED && v->onLoadingFinish.fn) {
    const char* uri = webkit_web_view_get_uri(web);
    wkeStringImpl url{uri ? uri : "", {}};
    wkeStringImpl reason;
    Active active(*e);
    v->onLoadingFinish.fn(v, v->onLoadingFinish.param, &url, WKE_LOADING_SUCCEEDED, &reason);
  }
}

}  // namespace webnode
