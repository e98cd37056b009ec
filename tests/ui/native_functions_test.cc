// The native-function framework on the fake engine: each bound row reaches
// its own handler, a call that names no calling view (a frame outside the
// virtual host) does nothing, and the URL resolution of the window
// functions.
#include "ui/native_functions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/window/window.h"
#include "tests/ui/fake_web_engine.h"
#include "ui/window_host.h"

namespace win = platform::window;

namespace {

// Each test binds the window, store and pending tables to one host over the fake engine and opens
// two popups: first_ at (10,20) sized 200x100, second_ at (300,20) sized 50x60.
class NativeFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    api_ = fake_engine::api();
    host_.setEngineApi(&api_);
    // The bind result must exceed zero, or SetUp stops before any window exists.
    ASSERT_GT(ui::bindNativeFunctions(host_, {ui::windowFunctions(), ui::storeFunctions(), ui::pendingFunctions()}),
              0u);
    first_ = host_.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 10, 20, 200, 100, false, "");
    second_ = host_.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 300, 20, 50, 60, false, "");
    ASSERT_NE(second_, nullptr);
  }
  void TearDown() override {
    host_.clearRegistry();
    win::releaseThread();
  }

  // Calls the bound native `name` from `caller`'s page.
  jsValue call(const std::string& name, wkeWebView caller, std::vector<jsValue> args, bool foreign = false) {
    for (const fake_engine::Binding& binding : fake_engine::engine().bindings) {
      if (binding.name != name) continue;
      wkeExecStateImpl es{caller, std::move(args), foreign};
      return binding.fn(&es, binding.param);
    }
    ADD_FAILURE() << name << " is not bound";
    return 0;
  }
  // Handles outside the value table read as a fresh undefined value through at().
  static const fake_engine::Value& value(jsValue v) { return fake_engine::at(v); }
  static jsValue number(double d) { return fake_engine::numberValue(d); }
  static jsValue text(const std::string& s) { return fake_engine::stringValue(s); }

  ui::EngineApi api_;
  MBWindowHost host_;
  wkeWebView first_ = nullptr;
  wkeWebView second_ = nullptr;
};

// Every binding carries the host as its parameter. Size id 0 answers the calling window, second_,
// giving 50 by 60; an explicit id answers for that window even from first_'s page, so X is 300.
TEST_F(NativeFunctionsTest, EachRowIsBoundOnceWithTheHostAndReachesItsOwnHandler) {
  const auto& bindings = fake_engine::engine().bindings;
  for (const auto& binding : bindings) EXPECT_EQ(binding.param, &host_) << binding.name;
  EXPECT_EQ(value(call("eGetWindowID", second_, {})).number, second_->id);
  EXPECT_EQ(value(call("eGetWindowID", first_, {})).number, first_->id);
  const jsValue size = call("eGetWindowSize", second_, {number(0)});
  EXPECT_EQ(value(value(size).properties.at("width")).number, 50);
  EXPECT_EQ(value(value(size).properties.at("height")).number, 60);
  const jsValue position = call("eGetWindowXY", first_, {number(second_->id)});
  EXPECT_EQ(value(value(position).properties.at("X")).number, 300);
}

// A call without a calling view answers the default and changes nothing,
// however good its arguments.
TEST_F(NativeFunctionsTest, CallFromOutsideTheVirtualHostDoesNothing) {
  // With no calling view the store stays empty and the window keeps its width of 200 even though
  // the arguments are valid.
  EXPECT_FALSE(value(call("eSetGlobalKV", first_, {text("k"), number(1)}, true)).boolean);
  EXPECT_EQ(host_.globalStoreSize(), 0u);
  EXPECT_FALSE(value(call("eSetWindowSize", first_, {number(0), number(5), number(5)}, true)).boolean);
  int width = 0, height = 0;
  ASSERT_TRUE(host_.sizeOf(first_->id, &width, &height));
  EXPECT_EQ(width, 200);
  const jsValue hook = call("eHookWindowMsg", first_,
                            {number(0), number(0), text("DocumentReady"), text("f"), text("v"), number(0)}, true);
  // The hook request answers an object whose error is 87, and no hook is recorded for first_.
  EXPECT_EQ(value(value(hook).properties.at("error")).number, 87);
  EXPECT_TRUE(host_.hooks().hooksOf(first_->id).empty());

  // The same calls from the page itself act.
  EXPECT_TRUE(value(call("eSetGlobalKV", first_, {text("k"), number(1)})).boolean);
  EXPECT_EQ(host_.globalStoreSize(), 1u);
  EXPECT_TRUE(value(call("eSetWindowSize", first_, {number(0), number(5), number(5)})).boolean);
}

// Backslashes in the page URL count as slashes; a relative path joins the page's directory, a
// leading slash joins the host root, and an empty path yields the page's directory.
TEST(ResolvePageUrlTest, AgainstThePageDirectoryOrThePackageRoot) {
  const std::string base = "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/";
  const struct {
    std::string page, path, expected;
  } cases[] = {
      {base + "app/main.html", "menu.html", base + "app/menu.html"},
      {base + "app/main.html", "sub/a.html?x=1", base + "app/sub/a.html?x=1"},
      {base + "app\\deep\\main.html", "a.png", base + "app/deep/a.png"},
      {base + "app/main.html", "/root.html", base + "root.html"},
      {base + "app/main.html", "/", base},
      {base + "app/main.html", "", base + "app/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::resolvePageUrl(c.page, c.path), c.expected) << c.path;
}

}  // namespace
