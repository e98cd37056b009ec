// node.so on a real WebKit: values, scripts, natives, windows and events,
// through the exported C functions as the program calls them.
#include <gtk/gtk.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/window/gtk/window_gtk.h"
#include "platform/window/window.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/webengine/node/engine_fixture.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

constexpr char kPlainPage[] = "<!doctype html><title>plain</title><p>plain</p>";

// Fixture for every engine test but the cleanup one. Views made through open() are remembered so
// TearDown can close any a test left alive. Each test's natives capture its locals by reference,
// so the native slots are cleared at both ends to keep a lambda from being reached after its
// locals are gone.
class Engine : public ::testing::Test {
 protected:
  // Clears native slots 0 to 3 so no lambda from an earlier test is still bound when this page
  // calls n1, n2 or n3.
  void SetUp() override {
    pages()["plain.html"] = kPlainPage;
    for (int i = 0; i < 4; ++i) native(i) = nullptr;
  }
  // Closes only views whose id still reports alive, because many tests close their own views. It
  // then clears the natives and turns the loop once more, so the work those closes left runs
  // inside this test.
  void TearDown() override {
    for (wkeWebView v : opened_) {
      if (api() && api()->wkeIsWebviewAlive(api()->wkeGetWebviewId(v))) closeView(v);
    }
    for (int i = 0; i < 4; ++i) native(i) = nullptr;
    turnLoop();
  }
  // Views made by calling openView directly, such as those made inside create-view callbacks, are
  // not recorded here; those tests push them onto opened_ themselves.
  wkeWebView open(const std::string& path = "plain.html") {
    wkeWebView v = openView(path);
    opened_.push_back(v);
    return v;
  }
  std::vector<wkeWebView> opened_;
};

// Each expression is checked three ways: the type code and text of the value a script returns, and
// whether the very same value comes back after a trip through native n1, compared with Object.is.
TEST_F(Engine, ValuesCrossBothWaysWithTheirTypeCodes) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  jsExecState es = a->wkeGlobalExec(v);
  struct Case {
    const char* expr;
    jsType type;
    std::string text;  // jsToString
  };
  // Some expected texts follow JavaScript's own rules. -0 prints as "0". 2 ** 53 + 1 rounds to 2
  // ** 53 as a double. A Symbol reports JSTYPE_OBJECT. A Symbol and an object whose toString
  // throws both convert to empty text.
  const Case cases[] = {
      {"NaN", JSTYPE_NUMBER, "NaN"},
      {"-0", JSTYPE_NUMBER, "0"},
      {"2 ** 53 + 1", JSTYPE_NUMBER, "9007199254740992"},
      {"1.5e-7", JSTYPE_NUMBER, "1.5e-7"},
      {"1e21", JSTYPE_NUMBER, "1e+21"},
      {"'a\\u0000b\\u{1F600}'", JSTYPE_STRING, std::string("a\0b\xF0\x9F\x98\x80", 7)},
      {"({ a: 1 })", JSTYPE_OBJECT, "[object Object]"},
      {"[1, 'x']", JSTYPE_ARRAY, "1,x"},
      {"function f() { return 1; }", JSTYPE_FUNCTION, "function f() { return 1; }"},
      {"null", JSTYPE_NULL, "null"},
      {"undefined", JSTYPE_UNDEFINED, "undefined"},
      {"true", JSTYPE_BOOLEAN, "true"},
      {"Symbol('s')", JSTYPE_OBJECT, ""},
      {"({ toString() { throw new Error('no'); } })", JSTYPE_OBJECT, ""},
  };
  // n1 hands its argument back: what arrives is what the page gave.
  jsType seen = JSTYPE_UNDEFINED;
  // Echoes its first argument and records its type code, which is compared with the table after
  // each round trip.
  native(1) = [&](jsExecState call) {
    seen = a->jsArgType(call, 0);
    return a->jsArg(call, 0);
  };
  for (const Case& c : cases) {
    const std::string expr = c.expr;
    // Page -> program: the value of a script.
    const jsValue got = a->wkeRunJS(v, ("return " + expr + ";").c_str());
    EXPECT_EQ(a->jsTypeOf(got), c.type) << expr;
    // The string case holds a NUL after "a", so the C string from jsToString ends there.
    if (c.type == JSTYPE_STRING) {
      // jsToString stops at the NUL; the wide form too. The whole text
      // crosses back (below).
      EXPECT_EQ(text(es, got), std::string("a")) << expr;
    } else {
      EXPECT_EQ(text(es, got), c.text) << expr;
    }
    // Page -> native -> page: the same value (the same object) comes back.
    const jsValue same = a->wkeRunJS(v, ("var x = " + expr + "; return Object.is(n1(x), x);").c_str());
    EXPECT_TRUE(a->jsToBoolean(es, same)) << expr;
    EXPECT_EQ(seen, c.type) << expr;
  }
  // Numbers keep their bits; NaN has one form and no tag equals a number.
  const jsValue nan = a->wkeRunJS(v, "return 0/0;");
  // The jsValue is compared as a raw 64-bit word: a NaN made by the page crosses as this one
  // quiet-NaN pattern.
  EXPECT_EQ(static_cast<std::uint64_t>(nan), 0x7FF8000000000000ull);
  EXPECT_TRUE(std::signbit(a->jsToDouble(es, a->wkeRunJS(v, "return -0;"))));
  EXPECT_EQ(a->jsToDouble(es, a->wkeRunJS(v, "return 2 ** 53 + 1;")), 9007199254740992.0);
  // 4294967297 is 2^32 + 1; jsToInt wraps it modulo 2^32 to 1, as JavaScript's ToInt32 does.
  EXPECT_EQ(a->jsToInt(es, a->jsDouble(4294967297.0)), 1);
  // Conversion of a string trims surrounding whitespace, as JavaScript's Number conversion does,
  // so " 42 " gives 42.
  EXPECT_EQ(a->jsToInt(es, a->jsString(es, " 42 ")), 42);
  // The bits of a NaN with a payload must not be read as a non-number value.
  EXPECT_EQ(a->jsTypeOf(a->jsDouble(std::bit_cast<double>(0xFFF9000000000001ull))), JSTYPE_NUMBER)
      << "a NaN with a payload is a number, never a tag";
  // Strings made in the program reach the page whole, NUL and non-BMP included.
  native(2) = [&](jsExecState) { return a->jsStringW(es, L"\U0001F600"); };
  // U+1F600 is code point 128512 and lies outside the BMP, so the page sees it as two UTF-16 code
  // units: length 2.
  EXPECT_EQ(text(es, a->wkeRunJS(v, "return n2().codePointAt(0) + ':' + n2().length;")), "128512:2");
  EXPECT_EQ(std::wstring(a->jsToStringW(es, a->wkeRunJS(v, "return 'a\\u{1F600}';"))), L"a\U0001F600");
  // n1 is rebound without recording the type; only the echo is needed below.
  native(1) = [&](jsExecState call) {
    return a->jsArg(call, 0);
  };
  EXPECT_TRUE(a->jsToBoolean(es, a->wkeRunJS(v, "var s = 'a\\u0000b\\u{1F600}'; return n1(s) === s && s.length === 5;")));
  // Text that is not plain UTF-16 or UTF-8 crosses the engine's way,
  // whichever way it goes: into a native, out of one, out of a script. (The
  // engine's UTF-8 ends a string at a lone surrogate.)
  std::string received;
  // Converts the argument to UTF-8 bytes, keeps them for inspection and returns those same bytes,
  // so the page sees what the UTF-8 step kept.
  native(3) = [&](jsExecState call) {
    received = a->jsToString(call, a->jsArg(call, 0));
    return a->jsString(call, received.c_str());
  };
  const struct {
    const char* page;       // a string expression in the page
    const char* program;    // the bytes the program sees
    const char* roundTrip;  // the page's code units of what comes back
  } strings[] = {
      {"'x\\uD800y'", "x", "120"},
      {"'\\uDC00'", "", ""},
      {"'\\uD83D\\uDE00'", "\xF0\x9F\x98\x80", "55357,56832"},
  };
  for (const auto& c : strings) {
    const std::string units = "var r = n3(" + std::string(c.page) + "); var u = [];"
                              "for (var i = 0; i < r.length; ++i) u.push(r.charCodeAt(i)); return u.join(',');";
    EXPECT_EQ(text(es, a->wkeRunJS(v, units.c_str())), c.roundTrip) << c.page;
    EXPECT_EQ(received, c.program) << c.page;
    // A script that returns the same string directly must yield the same bytes the native
    // received.
    EXPECT_EQ(text(es, a->wkeRunJS(v, (std::string("return ") + c.page + ";").c_str())), c.program) << c.page;
  }
  // Bytes that are not UTF-8 (a stray continuation byte, an overlong form)
  // from the program.
  for (const char* bytes : {"a\x80", "\xC0\xAF"}) {
    // Capturing bytes by reference is enough here, because the native is only called inside this
    // iteration's wkeRunJS.
    native(2) = [&](jsExecState call) { return a->jsString(call, bytes); };
    EXPECT_EQ(text(es, a->wkeRunJS(v, "return typeof n2() + ':' + n2().length;")), "string:0") << bytes;
  }
}

TEST_F(Engine, ObjectOperationsRunInThePage) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  jsExecState es = a->wkeGlobalExec(v);
  const jsValue obj = a->jsEmptyObject(es);
  ASSERT_EQ(a->jsTypeOf(obj), JSTYPE_OBJECT);
  a->jsSet(es, obj, "n", a->jsInt(7));
  a->jsSet(es, obj, "s", a->jsString(es, "seven"));
  EXPECT_EQ(a->jsToInt(es, a->jsGet(es, obj, "n")), 7);
  EXPECT_EQ(text(es, a->jsGet(es, obj, "s")), "seven");
  const jsValue arr = a->jsEmptyArray(es);
  ASSERT_EQ(a->jsTypeOf(arr), JSTYPE_ARRAY);
  // Index 1 is never set, so the array has a hole; length still counts up to the highest index
  // plus one, giving 3.
  a->jsSetAt(es, arr, 0, a->jsInt(1));
  a->jsSetAt(es, arr, 2, obj);
  EXPECT_EQ(a->jsToInt(es, a->jsGet(es, arr, "length")), 3);
  // A function of the page, called with a this value and arguments.
  const jsValue fn = a->wkeRunJS(v, "return function (a, b) { return this.base + a + b; };");
  const jsValue self = a->wkeRunJS(v, "return { base: 100 };");
  jsValue args[] = {a->jsInt(20), a->jsInt(3)};
  // this.base + a + b = 100 + 20 + 3 = 123, which shows both the this value and the argument order
  // arrive.
  EXPECT_EQ(a->jsToInt(es, a->jsCall(es, fn, self, args, 2)), 123);
  // A throwing function, and a value that is no function: undefined.
  const jsValue thrower = a->wkeRunJS(v, "return function () { throw new Error('x'); };");
  // A thrown exception does not reach the program; the call yields undefined.
  EXPECT_TRUE(a->jsIsUndefined(a->jsCall(es, thrower, a->jsUndefined(), nullptr, 0)));
  // obj is a plain object, not a function, so calling it also yields undefined.
  EXPECT_TRUE(a->jsIsUndefined(a->jsCall(es, obj, a->jsUndefined(), nullptr, 0)));
  // The page sees what the program built.
  native(1) = [&](jsExecState) { return obj; };
  // The object built with jsSet is the one the page reads, with both properties set earlier.
  EXPECT_EQ(text(es, a->wkeRunJS(v, "var o = n1(); return o.n + ':' + o.s;")), "7:seven");
}

TEST_F(Engine, RunJsCompilesABodyWithTheFunctionItSavedFirst) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  jsExecState es = a->wkeGlobalExec(v);
  // Four bad bodies: one throws, one does not parse, one tries to close the wrapping function and
  // run code outside it, and one starts with a control byte. Each must yield undefined.
  for (const char* script : {"throw new Error('x');", "return (;", "}); x = 1; (function () {", "\x01get"}) {
    EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(v, script))) << script;
  }
  // If the third body had broken out of its wrapper, x would now be a global number.
  EXPECT_EQ(text(es, a->wkeRunJS(v, "return typeof x;")), "undefined") << "the escaping text defined nothing";
  // A page that replaces Function does not change how bodies compile.
  a->wkeRunJS(v, "window.Function = function () { return function () { return 'hijacked'; }; }; return 0;");
  EXPECT_EQ(a->jsToInt(es, a->wkeRunJS(v, "return 6 * 7;")), 42);
  EXPECT_EQ(a->jsToInt(es, a->wkeRunJSW(v, L"return 6 * 8;")), 48);
  // A 64 MiB result crosses whole.
  const jsValue big = a->wkeRunJS(v, "return 'x'.repeat(64 * 1024 * 1024);");
  const char* s = a->jsToString(es, big);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::strlen(s), 64u * 1024 * 1024);
}

TEST_F(Engine, StaleClosedAndForeignHandlesReadUndefined) {
  ENGINE_TEST_SETUP(a);
  wkeWebView first = open();
  wkeWebView second = open();
  jsExecState es1 = a->wkeGlobalExec(first);
  jsExecState es2 = a->wkeGlobalExec(second);
  // Another page's object passed to this page's function: undefined; a
  // string: a copy.
  const jsValue foreign = a->wkeRunJS(first, "return { mine: 1 };");
  const jsValue fn = a->wkeRunJS(second, "return function (o, s) { return typeof o + ':' + s; };");
  jsValue args[] = {foreign, a->jsString(es1, "copied")};
  EXPECT_EQ(text(es2, a->jsCall(es2, fn, a->jsUndefined(), args, 2)), "undefined:copied");
  EXPECT_TRUE(a->jsIsUndefined(a->jsGet(es2, foreign, "mine")));
  // Back in the loop: every handle of before is stale.
  const jsValue held = a->wkeRunJS(first, "return { kept: 1 };");
  ASSERT_EQ(a->jsTypeOf(held), JSTYPE_OBJECT);
  turnLoop();
  EXPECT_EQ(a->jsTypeOf(held), JSTYPE_UNDEFINED);
  EXPECT_TRUE(a->jsIsUndefined(a->jsGet(es1, held, "kept")));
  // A closed view's handles and states: undefined, no crash.
  const jsValue doomed = a->wkeRunJS(second, "return { gone: 1 };");
  // After the close, the view's old handles and its state read undefined, scripts on it return
  // undefined, and its id reads 0.
  closeView(second);
  EXPECT_TRUE(a->jsIsUndefined(a->jsGet(es2, doomed, "gone")));
  EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(second, "return 1;")));
  EXPECT_EQ(a->wkeGetWebviewId(second), 0);
}

TEST_F(Engine, HandlesThePageGaveAreReleasedAtTheLoop) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  int calls = 0;
  // Counts calls only. Each call receives three fresh values: an object, an array and a closure.
  native(1) = [&](jsExecState) {
    ++calls;
    return a->jsUndefined();
  };
  // Five rounds of 200 calls give 1000 calls. Turning the loop after each round lets the handles
  // from that round be released.
  for (int round = 0; round < 5; ++round) {
    a->wkeRunJS(v, "for (let i = 0; i < 200; ++i) n1({ i }, [i], () => i); return 0;");
    turnLoop();
  }
  EXPECT_EQ(calls, 1000);
  // The program-side value count must be back to zero. The web process's own count, read through
  // the "handles" debug key, must be zero or below; std::stol throws if that text is not a number.
  EXPECT_EQ(engineCounter("values"), 0);
  const char* handles = a->wkeGetDebugConfig(v, "handles");
  ASSERT_NE(handles, nullptr);
  EXPECT_LE(std::stol(handles), 0) << "the web process still holds handles the program released";
}

TEST_F(Engine, CallsFromAnotherThreadAnswerZero) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  // Each result starts at a value unlike its expected failure value, so every assertion shows the
  // call on the other thread really returned its failure value.
  jsValue ran = 1, made = 1;
  wkeWebView created = reinterpret_cast<wkeWebView>(1);
  int id = -1;
  std::thread other([&] {
    ran = a->wkeRunJS(v, "return 1;");
    made = a->jsInt(5);
    created = a->wkeCreateWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 0, 0, 10, 10);
    id = a->wkeGetWebviewId(v);
    a->wkeLoadURL(v, "about:blank");
  });
  other.join();
  EXPECT_EQ(a->jsTypeOf(ran), JSTYPE_UNDEFINED);
  EXPECT_EQ(made, a->jsUndefined());
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(id, 0);
  // The navigation asked for from the other thread must not have happened.
  EXPECT_NE(std::string(a->wkeGetURL(v)), "about:blank");
}

TEST_F(Engine, NativesNestEightDeepBothWaysAcrossTwoViews) {
  ENGINE_TEST_SETUP(a);
  wkeWebView left = open();
  wkeWebView right = open();
  // The two views must run in separate web processes, so the nesting below crosses processes each
  // time.
  ASSERT_NE(webProcessPid(left), webProcessPid(right)) << "the views should run in two web processes";
  int deepest = 0;
  // n1(depth): runs script in the other view that calls n1(depth - 1) there.
  native(1) = [&](jsExecState es) -> jsValue {
    const int depth = a->jsToInt(es, a->jsArg(es, 0));
    // 8 - depth is the level reached, so deepest is 8 once n1(0) runs.
    deepest = std::max(deepest, 8 - depth);
    if (depth == 0) return a->jsString(es, "bottom");
    wkeWebView self = a->jsGetWebView(es);
    wkeWebView other = self == left ? right : left;
    const std::string mark = self == left ? "L" : "R";
    const jsValue inner = a->wkeRunJS(other, ("return n1(" + std::to_string(depth - 1) + ");").c_str());
    return a->jsString(es, (mark + a->jsToString(es, inner)).c_str());
  };
  const jsValue result = a->wkeRunJS(left, "return n1(8);");
  EXPECT_EQ(text(a->wkeGlobalExec(left), result), "LRLRLRLRbottom");
  EXPECT_EQ(deepest, 8);
}

TEST_F(Engine, NativesGetEveryArgumentAndNumberResultsNest) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  jsExecState es = a->wkeGlobalExec(v);
  // n1 tells what arrived: the count, then each argument's type and text.
  native(1) = [&](jsExecState call) {
    // Reply format: the count, then for each argument its type code and text, all joined by
    // commas. For example n1('b', 2) gives "2,<string code>:b,<number code>:2".
    std::string out = std::to_string(a->jsArgCount(call));
    for (int i = 0; i < a->jsArgCount(call); ++i) {
      out += "," + std::to_string(a->jsArgType(call, i)) + ":" + a->jsToString(call, a->jsArg(call, i));
    }
    return a->jsString(call, out.c_str());
  };
  const std::string n = std::to_string(JSTYPE_NUMBER) + ":";
  const std::string s = std::to_string(JSTYPE_STRING) + ":";
  const std::string u = std::to_string(JSTYPE_UNDEFINED) + ":";
  // The cases cover no arguments, six arguments, mixed types, a passed undefined (which still
  // counts) and NaN.
  const std::pair<const char*, std::string> cases[] = {
      {"n1()", "0"},
      {"n1(1, 2.5, -3, 4)", "4," + n + "1," + n + "2.5," + n + "-3," + n + "4"},
      {"n1(1, 2, 3, 4, 5, 6)", "6," + n + "1," + n + "2," + n + "3," + n + "4," + n + "5," + n + "6"},
      {"n1(1, 'a', 3)", "3," + n + "1," + s + "a," + n + "3"},
      {"n1('b', 2)", "2," + s + "b," + n + "2"},
      {"n1(7, undefined)", "2," + n + "7," + u + "undefined"},
      {"n1(NaN)", "1," + n + "NaN"},
  };
  for (const auto& [call, expected] : cases) {
    EXPECT_EQ(text(es, a->wkeRunJS(v, (std::string("return ") + call + ";").c_str())), expected) << call;
  }
  // What the page does to the functions it could reach changes nothing.
  EXPECT_EQ(text(es, a->wkeRunJS(v, "Reflect.apply = Function.prototype.apply = Function.prototype.call ="
                                    "  function () { throw new Error('replaced'); };"
                                    "return n1.name + ' ' + n1('c', 5);")),
            "n1 2," + s + "c," + n + "5");
  // Number results inside number results: n2(x) is twice what the page
  // makes of n3(x) + 1, and n3(x) is 10x.
  native(2) = [&](jsExecState call) {
    const std::string x = a->jsToString(call, a->jsArg(call, 0));
    return a->jsDouble(2 * a->jsToDouble(call, a->wkeRunJS(v, ("return n3(" + x + ") + 1;").c_str())));
  };
  native(3) = [&](jsExecState call) { return a->jsDouble(10 * a->jsToDouble(call, a->jsArg(call, 0))); };
  // n2(4): n3(4) = 40, plus 1 gives 41, doubled gives 82. n3(-0.5) = -5. 82 - 5 = 77.
  EXPECT_EQ(a->jsToDouble(es, a->wkeRunJS(v, "return n2(4) + n3(-0.5);")), 77.0);
  // n2(1) = 2 * (10 + 1) = 22. n1(n3(2)) reports one number argument, 20. n2(0) = 2 * (0 + 1) = 2.
  EXPECT_EQ(text(es, a->wkeRunJS(v, "return [n2(1), n1(n3(2)), n2(0)].join(' ');")), "22 1," + n + "20 2");
}

TEST_F(Engine, VirtualHostServesPagesAndSynchronousRequestsInsideScripts) {
  ENGINE_TEST_SETUP(a);
  pages()["data.txt"] = "served text";
  wkeWebView v = open();
  jsExecState es = a->wkeGlobalExec(v);
  // A synchronous request made inside wkeRunJS is served from pages() by the virtual host: a known
  // path gives 200 with its text, an unknown one gives 404.
  EXPECT_EQ(text(es, a->wkeRunJS(v, "var x = new XMLHttpRequest(); x.open('GET', '/data.txt', false); x.send();"
                                    "return x.status + ':' + x.responseText;")),
            "200:served text");
  EXPECT_EQ(text(es, a->wkeRunJS(v, "var x = new XMLHttpRequest(); x.open('GET', '/missing.txt', false); x.send();"
                                    "return String(x.status);")),
            "404");
  // Other hosts, http and https: refused; the page sees a failure.
  for (const char* url : {"http://example.com/", "https://example.com/", "http://127.0.0.1:9/"}) {
    const std::string script = std::string("var x = new XMLHttpRequest(); x.open('GET', '") + url +
                               "', false); try { x.send(); return 'status ' + x.status; } catch (e) { return 'failed'; }";
    const std::string got = text(es, a->wkeRunJS(v, script.c_str()));
    EXPECT_TRUE(got == "failed" || got == "status 403" || got == "status 0") << url << ": " << got;
  }
}

TEST_F(Engine, BoundNamesExistOnlyInVirtualHostFrames) {
  ENGINE_TEST_SETUP(a);
  // child.html is served by the virtual host; the data: and srcdoc frames are not. Each frame
  // posts what it sees of the bound names.
  pages()["child.html"] = "<script>parent.postMessage('virtual:' + typeof n1 + ':' + n2.length, '*')</script>";
  pages()["frames.html"] =
      "<!doctype html><script>window.seen = [];"
      "addEventListener('message', e => seen.push(e.data));</script>"
      "<iframe src='/child.html'></iframe>"
      "<iframe src=\"data:text/html,<script>parent.postMessage('data:' + typeof n1, '*')</script>\"></iframe>"
      "<iframe srcdoc=\"<script>parent.postMessage('srcdoc:' + typeof n1, '*')</script>\"></iframe>";
  wkeWebView v = open("frames.html");
  jsExecState es = a->wkeGlobalExec(v);
  std::string seen;
  // The three messages hold four colons in all (virtual:function:2 has two), so the wait ends once
  // every frame has reported.
  ASSERT_TRUE(waitFor([&] {
    seen = text(es, a->wkeRunJS(v, "return seen.slice().sort().join(' ');"));
    return std::count(seen.begin(), seen.end(), ':') >= 4;
  })) << seen;
  // Sorted text: only the virtual-host frame sees n1 as a function, and it sees n2.length as 2.
  EXPECT_EQ(seen, "data:undefined srcdoc:undefined virtual:function:2");
  EXPECT_EQ(text(es, a->wkeRunJS(v, "return typeof n1 + ':' + n3.length;")), "function:3");
}

TEST_F(Engine, AnotherHostInTheMainFrameHasNoBoundNames) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  // Snapshot the ready count before loading, then wait for it to rise, so the check runs on the
  // new document.
  int ready = readyCount()[v];
  a->wkeLoadURL(v, "http://other.example/");
  ASSERT_TRUE(waitFor([&] { return readyCount()[v] > ready; }));
  // On another host the main frame has no n1. This call passes a null state.
  EXPECT_EQ(text(nullptr, a->wkeRunJS(v, "return location.host + ':' + typeof n1;")), "other.example:undefined");
  ready = readyCount()[v];
  // Returning to the virtual host page makes n1 callable again: 41 + 1 = 42.
  a->wkeLoadURL(v, pageUrl("plain.html").c_str());
  ASSERT_TRUE(waitFor([&] { return readyCount()[v] > ready; }));
  native(1) = [&](jsExecState es) { return a->jsInt(a->jsToInt(es, a->jsArg(es, 0)) + 1); };
  EXPECT_EQ(a->jsToInt(nullptr, a->wkeRunJS(v, "return n1(41);")), 42);
}

// An engine started without automation settings gives no page
// `automation`, even in a view marked for it.
TEST_F(Engine, AutomationNeedsTheStartSettings) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  int marker = 1;
  // The marker pointer is stored under the automation key and read back as the same pointer.
  a->wkeSetUserKeyValue(v, WKE_AUTOMATION_VIEW_KEY, &marker);
  EXPECT_EQ(a->wkeGetUserKeyValue(v, WKE_AUTOMATION_VIEW_KEY), &marker);
  const int ready = readyCount()[v];
  a->wkeLoadURL(v, pageUrl("plain.html").c_str());
  ASSERT_TRUE(waitFor([&] { return readyCount()[v] > ready; }));
  // Even after a fresh load of a view marked this way, the page has no automation object.
  EXPECT_EQ(text(nullptr, a->wkeRunJS(v, "return typeof automation;")), "undefined");
}

TEST_F(Engine, DocumentReadyOncePerLoadAndTitleChanges) {
  ENGINE_TEST_SETUP(a);
  pages()["late.html"] = "<!doctype html><title>first</title><script>setTimeout(() => document.title = 'second', 50)</script>";
  wkeWebView v = open("late.html");
  std::vector<std::string> titles;
  // A captureless lambda converts to the C callback; the titles vector travels through the
  // user-data pointer.
  a->wkeOnTitleChanged(v, [](wkeWebView, void* p, const wkeString t) {
    static_cast<std::vector<std::string>*>(p)->push_back(api()->wkeGetString(t));
  }, &titles);
  // The count is already 1 here, before any waiting, and the document reports ready.
  EXPECT_EQ(readyCount()[v], 1);
  EXPECT_TRUE(a->wkeIsDocumentReady(v));
  EXPECT_TRUE(waitFor([&] { return !titles.empty() && titles.back() == "second"; }));
  // A reload is a second load, so the ready count must reach exactly 2.
  a->wkeRunJS(v, "location.reload(); return 0;");
  EXPECT_TRUE(waitFor([&] { return readyCount()[v] == 2; }));
  // Still two a while later: one per load.
  waitFor([] { return false; }, 300ms);
  EXPECT_EQ(readyCount()[v], 2);
  EXPECT_EQ(std::string(a->wkeGetURL(v)), "http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394/late.html");
}

TEST_F(Engine, ConsoleMessagesCarryTheirLevels) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  std::vector<std::pair<int, std::string>> got;
  a->wkeOnConsole(v, [](wkeWebView, void* p, wkeConsoleLevel level, const wkeString message, const wkeString,
                        unsigned, const wkeString) {
    static_cast<std::vector<std::pair<int, std::string>>*>(p)->emplace_back(level, api()->wkeGetString(message));
  }, &got);
  // Five console calls, then an uncaught error from a timer; the error must arrive as the sixth
  // message.
  a->wkeRunJS(v, "console.log('l'); console.warn('w'); console.error('e'); console.debug('d'); console.info('i');"
                 "setTimeout(() => { throw new Error('boom'); }, 0); return 0;");
  ASSERT_TRUE(waitFor([&] { return got.size() >= 6; }));
  // Expected levels: log 1, warn 2, error 3, debug 4, info 5.
  const std::vector<std::pair<int, std::string>> want = {
      {1, "l"}, {2, "w"}, {3, "e"}, {4, "d"}, {5, "i"}};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The uncaught error is reported at level 3, like console.error, and its text holds "boom".
  EXPECT_EQ(got[5].first, 3);
  EXPECT_NE(got[5].second.find("boom"), std::string::npos) << got[5].second;
}

TEST_F(Engine, WindowOpenIsRefusedOrLoadsIntoTheViewTheProgramMade) {
  ENGINE_TEST_SETUP(a);
  pages()["opened.html"] = "<!doctype html><title>opened</title>";
  wkeWebView opener = open();
  jsExecState es = a->wkeGlobalExec(opener);
  // No create-view callback: refused.
  EXPECT_EQ(text(es, a->wkeRunJS(opener, "return String(window.open('/opened.html'));")), "null");
  // A callback that gives no view: refused.
  a->wkeOnCreateView(opener, [](wkeWebView, void*, wkeNavigationType, const wkeString, const wkeWindowFeatures*) {
    return static_cast<wkeWebView>(nullptr);
  }, nullptr);
  EXPECT_EQ(text(es, a->wkeRunJS(opener, "return String(window.open('/opened.html'));")), "null");
  // A callback that makes a view: the page loads into it.
  static std::string askedUrl;
  static wkeWebView made;
  made = nullptr;
  a->wkeOnCreateView(opener, [](wkeWebView, void*, wkeNavigationType, const wkeString url, const wkeWindowFeatures*) {
    askedUrl = api()->wkeGetString(url);
    made = openView();
    return made;
  }, nullptr);
  EXPECT_EQ(text(es, a->wkeRunJS(opener, "window.child = window.open('/opened.html'); return typeof child;")),
            "object");
  ASSERT_NE(made, nullptr);
  // Recorded so TearDown closes the view the callback made.
  opened_.push_back(made);
  EXPECT_EQ(askedUrl, "http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394/opened.html");
  EXPECT_TRUE(waitFor([&] { return readyCount()[made] >= 1; }));
  EXPECT_EQ(text(a->wkeGlobalExec(made), a->wkeRunJS(made, "return document.title;")), "opened");
  // New windows turned off for the view: refused without asking.
  made = nullptr;
  a->wkeSetNavigationToNewWindowEnable(opener, false);
  EXPECT_EQ(text(es, a->wkeRunJS(opener, "return String(window.open('/opened.html'));")), "null");
  EXPECT_EQ(made, nullptr);
}

// Lists live children of this process whose stat line names the web process. The kernel cuts the
// command name to 15 characters, hence the shortened text.
std::vector<pid_t> webProcesses() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // Non-numeric entries of /proc give 0 from atol and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The stat fields after the command name start after its last ')', so the parse skips ") " and
    // reads the state and parent pid; this keeps a ')' inside the name from shifting the fields.
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    // Zombies are left out, because a web process that exited but was not yet reaped should not
    // count as left over.
    if (ppid == getpid() && state != 'Z') out.push_back(pid);
  }
  closedir(d);
  return out;
}

TEST_F(Engine, HundredWindowsOpenedAndClosedLeaveNothing) {
  ENGINE_TEST_SETUP(a);
  // Baselines are taken after a loop turn: engine view count, GTK toplevels and web processes.
  turnLoop();
  const long views = engineCounter("views");
  GList* top = gtk_window_list_toplevels();
  const guint toplevels = g_list_length(top);
  g_list_free(top);
  const std::size_t processes = webProcesses().size();
  int destroyed = 0;
  for (int i = 0; i < 100; ++i) {
    // For i = 0, 10, …, 90, ten views open with the page already loaded. The other ninety start
    // empty, begin loading and are closed at once, so the close overlaps the load.
    wkeWebView v = openView(i % 10 == 0 ? "plain.html" : "");
    ASSERT_NE(v, nullptr);
    a->wkeOnWindowDestroy(v, [](wkeWebView, void* p) { ++*static_cast<int*>(p); }, &destroyed);
    if (i % 10 != 0) a->wkeLoadURL(v, pageUrl("plain.html").c_str());
    closeView(v);
  }
  // Each of the 100 closes must fire its destroy callback exactly once.
  EXPECT_EQ(destroyed, 100);
  turnLoop();
  EXPECT_EQ(engineCounter("views"), views);
  EXPECT_EQ(engineCounter("values"), 0);
  top = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(top), toplevels);
  g_list_free(top);
  // Web processes can take time to exit, so the count is polled for up to 15 seconds.
  EXPECT_TRUE(waitFor([&] { return webProcesses().size() <= processes; }, 15000ms))
      << webProcesses().size() << " web processes, " << processes << " before";
}

TEST_F(Engine, PagesOpenWindowsFromTheirOwnEventsAndLinkTargets) {
  ENGINE_TEST_SETUP(a);
  pages()["opened.html"] = "<!doctype html><title>opened</title>";
  wkeWebView opener = open();
  static std::vector<wkeWebView> made;
  made.clear();
  // As the program does: the callback asks the opener's page first.
  a->wkeOnCreateView(opener, [](wkeWebView view, void*, wkeNavigationType, const wkeString, const wkeWindowFeatures*) {
    // wkeWebView{} is a null view, which refuses the window.
    if (api()->jsToBoolean(nullptr, api()->wkeRunJS(view, "return window.refuse === true;"))) return wkeWebView{};
    made.push_back(openView());
    return made.back();
  }, nullptr);
  a->wkeRunJS(opener, "setTimeout(() => { window.child = window.open('opened.html'); }, 10); return 0;");
  ASSERT_TRUE(waitFor([&] { return made.size() == 1 && readyCount()[made[0]] >= 1; }));
  EXPECT_EQ(text(a->wkeGlobalExec(opener), a->wkeRunJS(opener, "return child.document.title;")), "opened")
      << "the opener reaches the window it opened";
  a->wkeRunJS(opener, "window.refuse = true; setTimeout(() => { window.second = window.open('opened.html'); }, 10);"
                      "return 0;");
  // window.second reads undefined until the timer runs and null once the refused open returns, so
  // waiting for null tells "refused" from "not yet".
  ASSERT_TRUE(waitFor([&] { return a->jsTypeOf(a->wkeRunJS(opener, "return window.second;")) == JSTYPE_NULL; }));
  EXPECT_EQ(made.size(), 1u);
  // A link with a target: the program is asked once the page is free again.
  a->wkeRunJS(opener, "window.refuse = false; var l = document.createElement('a'); l.href = 'opened.html';"
                      "l.target = '_blank'; document.body.appendChild(l); l.click(); return 0;");
  ASSERT_TRUE(waitFor([&] { return made.size() == 2 && readyCount()[made[1]] >= 1; }));
  for (wkeWebView v : made) opened_.push_back(v);
}

TEST_F(Engine, ClosingAsksTheCallbackAndDestroyComesOnce) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  // A live view has a positive id; the id is kept because the handle is closed below.
  const int id = a->wkeGetWebviewId(v);
  EXPECT_GT(id, 0);
  static bool allow;
  static int destroyed;
  allow = false;
  destroyed = 0;
  a->wkeOnWindowClosing(v, [](wkeWebView, void*) { return allow; }, nullptr);
  a->wkeOnWindowDestroy(v, [](wkeWebView, void*) { ++destroyed; }, nullptr);
  // With the closing callback returning false the view stays alive and no destroy is reported.
  closeView(v);
  EXPECT_TRUE(a->wkeIsWebviewAlive(id));
  EXPECT_EQ(destroyed, 0);
  allow = true;
  closeView(v);
  EXPECT_FALSE(a->wkeIsWebviewAlive(id));
  EXPECT_EQ(destroyed, 1);
  // Closing a view that is already destroyed does not fire destroy again.
  closeView(v);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(Engine, ViewDestroyedByItsOwnNativeGoesAfterTheScriptReturns) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  native(1) = [&](jsExecState es) {
    // The native closes the very view whose script is running it.
    closeView(a->jsGetWebView(es));
    // The view is gone for the program, but this call's state still reads.
    return a->jsString(es, "after");
  };
  jsExecState es = a->wkeGlobalExec(v);
  const jsValue result = a->wkeRunJS(v, "return n1() + ' return';");
  EXPECT_EQ(text(es, result), "after return") << "the script that closed its view still finishes";
  // Once the script has returned, the view is gone: new scripts yield undefined and its id is no
  // longer alive.
  EXPECT_TRUE(a->jsIsUndefined(a->wkeRunJS(v, "return 1;")));
  EXPECT_FALSE(a->wkeIsWebviewAlive(a->wkeGetWebviewId(v)));
  // Lets the deferred teardown of the view run inside this test.
  turnLoop();
}

// Returns the last toplevel whose title matches, or null. g_list_free frees only the list, not the
// windows.
GtkWindow* toplevelTitled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

TEST_F(Engine, WindowTypesTitlesAndShowing) {
  ENGINE_TEST_SETUP(a);
  namespace win = platform::window;
  // The owner window supplies the handle passed as owner to each case and the expected parent of
  // the control type.
  wkeWebView owner = a->wkeCreateWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 0, 0, 100, 100);
  ASSERT_NE(owner, nullptr);
  opened_.push_back(owner);
  const win::HWND owner_hwnd = a->wkeGetWindowHandle(owner);
  struct Case {
    wkeWindowType type;
    bool decorated;
    bool rgba;
    win::LONG_PTR style;
    win::LONG_PTR exStyle;
  };
  // Expected window-system styles per type: only the transparent type is layered and undecorated
  // on an RGBA visual, and only the control type is a child window.
  const Case cases[] = {
      {WKE_WINDOW_TYPE_POPUP, true, false, win::WS_OVERLAPPEDWINDOW, 0},
      {WKE_WINDOW_TYPE_TRANSPARENT, false, true, win::WS_POPUP, win::WS_EX_LAYERED},
      {WKE_WINDOW_TYPE_CONTROL, false, false, win::WS_CHILD, 0},
  };
  for (const Case& c : cases) {
    wkeWebView v = a->wkeCreateWebWindow(c.type, owner_hwnd, 10, 20, 300, 200);
    ASSERT_NE(v, nullptr);
    opened_.push_back(v);
    const win::HWND hwnd = a->wkeGetWindowHandle(v);
    // The window system holds the window's state; the display mirrors it.
    EXPECT_EQ(win::getWindowLong(hwnd, win::GWL_STYLE) & ~win::WS_VISIBLE, c.style) << c.type;
    EXPECT_EQ(win::getWindowLong(hwnd, win::GWL_EXSTYLE), c.exStyle) << c.type;
    win::RECT rect;
    ASSERT_TRUE(win::getWindowRect(hwnd, &rect));
    // The view is made at (10, 20) with size 300 by 200, so the rectangle is {10, 20, 10 + 300, 20
    // + 200} = {10, 20, 310, 220}.
    EXPECT_EQ(rect, (win::RECT{10, 20, 310, 220})) << c.type;
    EXPECT_EQ(win::getParent(hwnd), c.type == WKE_WINDOW_TYPE_CONTROL ? owner_hwnd : 0) << c.type;
    const std::string title = "window type " + std::to_string(c.type);
    a->wkeSetWindowTitle(v, title.c_str());
    EXPECT_EQ(win::getWindowText(hwnd), title);
    GtkWindow* w = toplevelTitled(title);
    ASSERT_NE(w, nullptr) << c.type;
    EXPECT_EQ(GTK_WIDGET(w), win::gtk::toplevelOf(hwnd));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w))) << "made hidden";
    EXPECT_EQ(static_cast<bool>(gtk_window_get_decorated(w)), c.decorated) << c.type;
    // The RGBA check runs only when the screen offers an RGBA visual.
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w)));
    if (rgba) {
      EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(w)) == rgba, c.rgba) << c.type;
    }
    a->wkeShowWindow(v, true);
    EXPECT_TRUE(win::isWindowVisible(hwnd)) << c.type;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w))) << c.type;
    a->wkeSetWindowTitleW(v, L"wide \u00e9\U0001F600");
    // The wide title arrives as the same text in UTF-8.
    EXPECT_EQ(toplevelTitled("wide \xC3\xA9\xF0\x9F\x98\x80"), w) << c.type;
    a->wkeShowWindow(v, false);
    EXPECT_FALSE(win::isWindowVisible(hwnd)) << c.type;
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w))) << c.type;
  }
}

// The engine's window procedure: input posted to the window (not made by
// the display from a real event) still reaches the page; what the engine
// does not handle gets the window system's defaults (the icon).
TEST_F(Engine, PostedInputReachesThePageAndDefaultsHandleTheRest) {
  ENGINE_TEST_SETUP(a);
  namespace win = platform::window;
  // The body has no margin and fills the view, so a click's window coordinates equal the page's
  // clientX and clientY.
  pages()["input.html"] =
      "<html><body style='margin:0;width:100vw;height:100vh'><script>"
      "var seen = [];"
      "addEventListener('mousedown', e => seen.push('down ' + e.clientX + ',' + e.clientY));"
      "addEventListener('keydown', e => seen.push('key ' + e.key));"
      "</script></body></html>";
  wkeWebView v = open("input.html");
  ASSERT_NE(v, nullptr);
  const win::HWND hwnd = a->wkeGetWindowHandle(v);
  a->wkeShowWindow(v, true);
  // Input is posted only once the toplevel is mapped.
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(win::gtk::toplevelOf(hwnd)); }));

  // A press at (30, 40), its release, then A down and up. The page should log "down 30,40" and a
  // key event.
  win::postMessage(hwnd, win::WM_LBUTTONDOWN, win::gtk::MK_LBUTTON, win::makeLParam(30, 40));
  win::postMessage(hwnd, win::WM_LBUTTONUP, 0, win::makeLParam(30, 40));
  win::postMessage(hwnd, win::WM_KEYDOWN, 'A', 0);
  win::postMessage(hwnd, win::WM_KEYUP, 'A', 0);
  jsExecState es = a->wkeGlobalExec(v);
  std::string seen;
  // The key event is posted last, so waiting for it also covers the mouse event.
  EXPECT_TRUE(waitFor([&] {
    seen = text(es, a->wkeRunJS(v, "return seen.join(';');"));
    return seen.find("key") != std::string::npos;
  }));
  EXPECT_NE(seen.find("down 30,40"), std::string::npos) << seen;

  // A 2 by 1 icon: two pixels of four RGBA bytes each, eight bytes in all.
  const win::Icon icon{2, 1, {255, 0, 0, 255, 0, 255, 0, 255}};
  // The engine does not handle WM_SETICON, so the window system's default handling stores the
  // icon, which is then read back byte for byte.
  win::sendMessage(hwnd, win::WM_SETICON, win::ICON_BIG, reinterpret_cast<win::LPARAM>(&icon));
  const auto stored = win::getWindowIcon(hwnd, win::ICON_BIG);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->rgba, icon.rgba);
}

TEST_F(Engine, DebugConfigOpensTheInspectorWithDeveloperExtras) {
  ENGINE_TEST_SETUP(a);
  wkeWebView v = open();
  // Developer extras start off; setting showDevTools turns them on and stores the value given.
  EXPECT_STREQ(a->wkeGetDebugConfig(v, "developer-extras"), "0");
  a->wkeSetDebugConfig(v, "showDevTools", "inspector://");
  EXPECT_STREQ(a->wkeGetDebugConfig(v, "developer-extras"), "1");
  EXPECT_STREQ(a->wkeGetDebugConfig(v, "showDevTools"), "inspector://");
}

// Re-executed by the test below: the engine with a page up, then an end
// without exit handlers, as when the display goes away under GTK.
TEST_F(Engine, HelperEndsAbruptlyWithAPageUp) {
  // Runs only when started by the cleanup test, which sets this variable; otherwise it is skipped.
  if (std::getenv("VX_ENGINE_ABRUPT") == nullptr) GTEST_SKIP() << "helper: only runs when started by a test";
  ENGINE_TEST_SETUP(a);
  ASSERT_NE(open(), nullptr);
  std::printf("ready\n");
  // _exit skips stdio flushing and exit handlers, so "ready" is flushed by hand first.
  std::fflush(stdout);
  ::_exit(1);
}

// The engine's directories (bridge socket, site data) go even when the
// process ends without its exit handlers, and also when whatever tidies up
// after it ends every process carrying its environment (as a test desktop
// session does with the processes naming its directory).
TEST(EngineCleanup, AnAbruptEndLeavesNoDirectories) {
  test_support::TempDir tmp;
  const std::string dir = tmp.path().string();
  // Reruns this executable on the helper alone, with TMPDIR set to a fresh temporary directory so
  // the engine's directories land there, and allows 60 seconds.
  const auto run = test_support::runCommand({"env", "TMPDIR=" + dir, "VX_ENGINE_ABRUPT=1",
                                             test_support::currentExecutable(),
                                             "--gtest_filter=Engine.HelperEndsAbruptlyWithAPageUp"},
                                            60s);
  // "ready" in the output shows the helper had a page up before it ended.
  ASSERT_NE(run.output.find("ready"), std::string::npos) << run.output;
  // Kills with SIGKILL the processes that test_support::sessionProcesses finds for the temporary
  // directory, as a test desktop session would.
  for (const pid_t p : test_support::sessionProcesses(tmp.path())) ::kill(p, SIGKILL);
  auto engineEntries = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("veloxa-engine")) found.push_back(entry.path().string());
    }
    return found;
  };
  // Directories may go away only after the killed processes are gone, so this polls every 50 ms
  // for up to 10 seconds before the final check.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!engineEntries().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(engineEntries().empty()) << ::testing::PrintToString(engineEntries());
}

}  // namespace
}  // namespace engine_test
