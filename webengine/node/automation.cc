// The automated page's calls (wke.h, automation): events go straight to the
// program's callback; a snapshot is WebKit's picture of the view as
// rendered, encoded as PNG.
//
// A snapshot cannot be taken while the page waits in the call that asked
// for it: WebKit asks the page's own web process to paint it. So the call
// only starts it and returns; WebKit's answer arrives later on the UI
// thread's main loop.
#include <cairo.h>

#include <string>

#include "webengine/node/engine.h"

namespace webnode {

namespace {

struct SnapshotRequest {
  Engine* engine;
};

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool Engine::automated(wkeWebView view) const {
  if (!automation_ || !view) return false;
  auto it = view->userValues.find(WKE_AUTOMATION_VIEW_KEY);
  return it != view->userValues.end() && it->second != nullptr;
}

void Engine::automationNotice(wkeAutomationNotice notice, const char* data, std::size_t length, int width,
                              int height) {
  if (!automationCallback_) return;
  Active active(*this);
  automationCallback_(automationParam_, notice, data, length, width, height);
}

void Engine::automationEmit(const std::string& text) {
  automationNotice(WKE_AUTOMATION_EVENT, text.data(), text.size(), 0, 0);
}

void Engine::takeSnapshot(wkeWebView v) {
  // Every start is followed by exactly one SNAPSHOT or SNAPSHOT_FAILED.
  automationNotice(WKE_AUTOMATION_SNAPSHOT_STARTED, nullptr, 0, 0, 0);
  if (!v->web) {
    static constexpr char kNoPage[] = "the view shows no page";
    automationNotice(WKE_AUTOMATION_SNAPSHOT_FAILED, kNoPage, sizeof kNoPage - 1, 0, 0);
    return;
  }
  auto* request = new SnapshotRequest{this};
  webkit_web_view_get_snapshot(
      v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* req = static_cast<SnapshotRequest*>(data);
        Engine* e = req->engine;
        delete req;
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          const std::string why = error && error->message ? error->message : "no picture";
          if (error) g_error_free(error);
          e->automationNotice(WKE_AUTOMATION_SNAPSHOT_FAILED, why.data(), why.size(), 0, 0);
          return;
        }
        std::string png;
        const cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendPng, &png);
        const int width = cairo_image_surface_get_width(surface);
        const int height = cairo_image_surface_get_height(surface);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          const std::string why = cairo_status_to_string(status);
          e->automationNotice(WKE_AUTOMATION_SNAPSHOT_FAILED, why.data(), why.size(), 0, 0);
          return;
        }
        e->automationNotice(WKE_AUTOMATION_SNAPSHOT, png.data(), png.size(), width, height);
      },
      request);
}

}  // namespace webnode
