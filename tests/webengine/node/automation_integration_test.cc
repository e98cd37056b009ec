// The engine library started with automation on (as `veloxa --automation`
// starts it): which pages get `automation`, and what its calls hand to the
// program's callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/webengine/node/engine_fixture.h"

namespace engine_test {
namespace {

struct Notice {
  wkeAutomationNotice kind;
  std::string data;
  int width;
  int height;
};

std::vector<Notice>& notices() {
  static std::vector<Notice> n;
  return n;
}

void record(void*, wkeAutomationNotice kind, const char* data, std::size_t length, int width, int height) {
  notices().push_back({kind, std::string(data != nullptr ? data : "", data != nullptr ? length : 0), width, height});
}

const wkeSettings kSettings{sizeof(wkeSettings), true, record, nullptr};

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

class Automation : public ::testing::Test {
 protected:
  void SetUp() override {
    startSettings() = &kSettings;
    notices().clear();
    pages()["child.html"] = "<!doctype html><title>child</title>";
    pages()["main.html"] =
        "<!doctype html><title>main</title><script>window.early = typeof automation;</script>"
        "<iframe src='/child.html'></iframe>";
  }
  void TearDown() override {
    for (wkeWebView v : opened_) {
      if (api() && api()->wkeIsWebviewAlive(api()->wkeGetWebviewId(v))) closeView(v);
    }
    turnLoop();
  }

  // A shown view, marked for automation before its first load when `marked`.
  wkeWebView open(bool marked) {
    Api* a = api();
    wkeWebView v = openView();
    opened_.push_back(v);
    if (marked) a->wkeSetUserKeyValue(v, WKE_AUTOMATION_VIEW_KEY, &marker_);
    a->wkeShowWindow(v, true);
    load(v, pageUrl("main.html"));
    return v;
  }
  void load(wkeWebView v, const std::string& url) {
    const int ready = readyCount()[v];
    api()->wkeLoadURL(v, url.c_str());
    EXPECT_TRUE(waitFor([&] { return readyCount()[v] > ready; })) << url;
  }
  std::string run(wkeWebView v, const std::string& body) { return text(nullptr, api()->wkeRunJS(v, body.c_str())); }

  int marker_ = 1;
  std::vector<wkeWebView> opened_;
};

// The marked view's main frame has a frozen, fixed `automation` before its
// scripts run, in every document of the virtual host it shows; its iframe,
// another host in it, and every other view have none.
TEST_F(Automation, OnlyTheMarkedViewsMainFrameHasIt) {
  ENGINE_TEST_SETUP(a);
  wkeWebView marked = open(true);
  wkeWebView other = open(false);
  for (wkeWebView v : {marked, other}) {
    ASSERT_TRUE(waitFor([&] { return run(v, "return frames[0].document.title;") == "child"; }));
  }
  EXPECT_EQ(run(marked,
                "var before = automation;"
                "try { automation = 1; } catch (e) {}"
                "try { delete window.automation; } catch (e) {}"
                "try { automation.emit = null; } catch (e) {}"
                "return [early, typeof automation, automation === before, Object.isFrozen(automation),"
                "  typeof automation.emit, typeof automation.snapshot, typeof frames[0].automation].join();"),
            "object,object,true,true,function,function,undefined");
  EXPECT_EQ(run(other, "return [early, typeof automation, typeof frames[0].automation].join();"),
            "undefined,undefined,undefined");

  load(marked, "http://other.example/");
  EXPECT_EQ(run(marked, "return location.host + ':' + typeof automation;"), "other.example:undefined");
  load(marked, pageUrl("main.html"));
  EXPECT_EQ(run(marked, "return early;"), "object");
  EXPECT_TRUE(notices().empty());
}

// emit hands over String(text), cut one byte past the cap; snapshot hands
// over a PNG of the view's size, after the call returned.
TEST_F(Automation, EmitAndSnapshotReachTheCallback) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open(true);
  EXPECT_EQ(run(v,
                "automation.emit('h\\u00e9'); automation.emit({toString() { return 'obj'; }});"
                "automation.emit('x'.repeat(" + std::to_string(WKE_AUTOMATION_TEXT_CAP + 100) + "));"
                "automation.snapshot(); return 'done';"),
            "done");
  ASSERT_GE(notices().size(), 4u);
  EXPECT_EQ(notices()[0].kind, WKE_AUTOMATION_EVENT);
  EXPECT_EQ(notices()[0].data, "h\xC3\xA9");
  EXPECT_EQ(notices()[1].data, "obj");
  EXPECT_EQ(notices()[2].data, std::string(WKE_AUTOMATION_TEXT_CAP + 1, 'x'));
  EXPECT_EQ(notices()[3].kind, WKE_AUTOMATION_SNAPSHOT_STARTED);

  ASSERT_TRUE(waitFor([] { return notices().size() >= 5; }));
  const Notice& shot = notices()[4];
  ASSERT_EQ(shot.kind, WKE_AUTOMATION_SNAPSHOT) << shot.data;
  ASSERT_GE(shot.data.size(), 24u);
  EXPECT_EQ(shot.data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(shot.data.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian32(shot.data, 16), static_cast<std::uint32_t>(shot.width));
  EXPECT_EQ(bigEndian32(shot.data, 20), static_cast<std::uint32_t>(shot.height));
  EXPECT_EQ(run(v, "return innerWidth + 'x' + innerHeight;"),
            std::to_string(shot.width) + "x" + std::to_string(shot.height));
}

}  // namespace
}  // namespace engine_test
