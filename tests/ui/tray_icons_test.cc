// Tray icons on the headless desktop: the page's tray functions on the fake
// engine, with a driver that records what the desktop is asked and answers
// as the test says.
#include "ui/tray_icons.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/utf8_text.h"
#include "platform/desktop/desktop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "tests/ui/fake_web_engine.h"
#include "ui/native_functions.h"
#include "ui/script_hooks.h"
#include "ui/window_host.h"

namespace {

namespace win = platform::window;
namespace desktop = platform::desktop;
using Bytes = std::vector<std::uint8_t>;

// One call the desktop driver received: the tray operation and the record passed with it, stored
// by value.
struct Request {
  desktop::TrayOperation operation;
  desktop::NotifyIconData data;
};

// Stands in for the desktop's tray. Each notifyIcon call is appended to requests in call order,
// and the call returns whatever answer holds, so a test can make the desktop refuse by setting
// answer to false.
class RecordingDriver final : public desktop::HeadlessDriver {
 public:
  bool notifyIcon(desktop::TrayOperation operation, const desktop::NotifyIconData& data) override {
    requests.push_back({operation, data});
    return answer;
  }
  std::vector<Request> requests;
  bool answer = true;
};

// A bitmap entry of a square, zeroed image of side `w` at `bits` per pixel
// whose first pixel byte is `mark` (to tell the images apart).
Bytes bitmapEntry(std::uint32_t w, std::uint16_t bits, std::uint8_t mark) {
  // Rows are padded to whole 32-bit words: for w = 16 at 8 bits the colour row is (128 + 31) / 32
  // * 4 = 16 bytes and the one-bit mask row is (16 + 31) / 32 * 4 = 4 bytes.
  const std::size_t colour_stride = (w * bits + 31) / 32 * 4;
  const std::size_t mask_stride = (w + 31) / 32 * 4;
  // Depths of 8 bits or fewer carry a palette of 2^bits four-byte entries, which is 1024 bytes at
  // 8 bits; deeper images have none.
  const std::size_t palette = bits <= 8 ? (std::size_t{1} << bits) * 4 : 0;
  // The 40-byte info header, then the palette, then w colour rows and w mask rows; the 16-pixel
  // 8-bit entry is 40 + 1024 + 20 * 16 = 1384 bytes.
  Bytes b(40 + palette + (colour_stride + mask_stride) * w, 0);
  // Writes v little-endian into n bytes starting at offset at.
  const auto put = [&b](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 40, 4);
  put(4, w, 4);
  // In an icon entry the height field counts the colour image and the mask together, hence twice
  // the side.
  put(8, w * 2, 4);
  put(12, 1, 2);
  put(14, bits, 2);
  // The colour rows are stored bottom up: the top-left pixel starts the last row.
  b[40 + palette + colour_stride * (w - 1)] = mark;
  return b;
}

// Wraps the entries in an icon file: a six-byte header whose fifth byte is the entry count, one
// 16-byte directory record per entry, then the entries in the same order.
Bytes iconFile(const std::vector<Bytes>& entries) {
  Bytes out = {0, 0, 1, 0, static_cast<std::uint8_t>(entries.size()), 0};
  // The first entry starts right after the header and directory, at 6 + 16 * 6 = 102 for kChoices,
  // and each later entry starts where the previous one ended.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const Bytes& e : entries) {
    // Width, height, colour count and reserved bytes are left zero, with one plane and 32 bits per
    // pixel, whatever the entry itself holds.
    const Bytes dir = {0, 0, 0, 0, 1, 0, 32, 0};
    out.insert(out.end(), dir.begin(), dir.end());
    // The entry's size, then its offset, each as four little-endian bytes at 6 + 16 * i + 8 and +
    // 12; SetUp alters exactly these fields to make the lying files.
    for (std::uint32_t v : {static_cast<std::uint32_t>(e.size()), offset}) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    offset += static_cast<std::uint32_t>(e.size());
  }
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// A byte-for-byte copy into a string, the form in which the zip entries are given here.
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// A PNG stream that claims 40000 x 40000 pixels with next to no data: a
// decoder reads its header and must refuse before allocating.
Bytes pngBomb() {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Each chunk is its length, then its type, data and a CRC-32 over type and data; body holds the
  // type and the data, so the length leaves out its four type bytes.
  const auto chunk = [&out](Bytes body) {  // type and data
    const std::uint32_t length = static_cast<std::uint32_t>(body.size() - 4);
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : body) {
      crc ^= byte;
      // Bitwise reflected CRC-32: 0u - (crc & 1) is all ones when the low bit is set, so the
      // polynomial is XORed in only then.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    // The length and the CRC are written big-endian, as PNG requires.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), body.begin(), body.end());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  };
  // Besides the size, the header asks for 8-bit samples of colour type 6 (RGBA).
  chunk({'I', 'H', 'D', 'R', 0, 0, 0x9C, 0x40, 0, 0, 0x9C, 0x40, 8, 6, 0, 0, 0});
  // Four bytes of data, far less than an image of the header's size would need.
  chunk({'I', 'D', 'A', 'T', 0x78, 0x9C, 0x03, 0x00});
  chunk({'I', 'E', 'N', 'D'});
  return out;
}

// 16 px at 8 and 32 bits, 32 px at 24, 48 px at 32 and 8: the small icon is
// the 16/32 (mark 2), the deepest the 48/32 (mark 4).
const Bytes kChoices = iconFile({bitmapEntry(16, 8, 1), bitmapEntry(16, 32, 2), bitmapEntry(32, 24, 3),
                                 bitmapEntry(48, 32, 4), bitmapEntry(48, 8, 5), bitmapEntry(16, 32, 6)});

// A null icon reads as 0, which no entry uses as its mark.
std::uint8_t markOf(const std::shared_ptr<const win::Icon>& icon) {
  // A 32-bit pixel's bytes are BGRA: the mark lands in the blue channel.
  return icon ? icon->rgba[2] : 0;
}

// Each test gets a fresh fake engine and a host with the tray functions bound. It also gets a
// package of good and bad icon files, two popup windows on the same page and a recording headless
// desktop.
class TrayIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is reset before its API is taken, so bindings from an earlier test are gone
    // before call() searches them by name.
    fake_engine::reset();
    api_ = fake_engine::api();
    host_.setEngineApi(&api_);
    host_.setCallbackTable(ui::fillCallbackTable(false, MBWindowHost::windowHostCallbacks()));
    host_.installMessageHook();
    ui::installScriptHooks(host_);
    // At least one function must be bound, or call() would find no eCreateNotifyIcon and fail
    // every test.
    ASSERT_GT(ui::bindNativeFunctions(host_, {ui::trayFunctions()}), 0u);

    // Three copies of kChoices, each with a single directory field made false.
    lying_count_ = kChoices;
    // Byte 4 is the entry count: 40 are claimed where only six records and entries exist.
    lying_count_[4] = 40;
    lying_offset_ = kChoices;
    // The top byte of the first record's offset, so the first image seems to start far beyond the
    // end of the file.
    lying_offset_[6 + 12 + 3] = 0x7F;
    lying_size_ = kChoices;
    // The third byte of the first record's size, which adds 0x400000 bytes to its claimed length.
    lying_size_[6 + 8 + 2] = 0x40;
    const std::string path = (dir_.path() / "view.gip").string();
    ASSERT_TRUE(test_support::writeZip(path, {{"app/t.ico", text(kChoices)},
                                              {"app/note.txt", "not an icon"},
                                              {"app/lying_count.ico", text(lying_count_)},
                                              {"app/lying_offset.ico", text(lying_offset_)},
                                              {"app/lying_size.ico", text(lying_size_)},
                                              {"app/png_bomb.ico", text(iconFile({pngBomb()}))},
                                              {"root.ico", text(iconFile({bitmapEntry(16, 4, 7)}))}}));
    // The package is opened before the windows so that their page resolves inside it; 0 means it
    // opened.
    ASSERT_EQ(host_.package().open(path), 0);
    const std::string page = std::string(ui::kBaseUrl) + "app/main.html";
    main_ = host_.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 0, 0, 100, 100, false, page);
    other_ = host_.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 0, 0, 100, 100, false, page);
    ASSERT_NE(other_, nullptr);
    driver_ = std::make_shared<RecordingDriver>();
    // Installed last; tests swap it for nullptr or a new one to simulate a missing desktop.
    desktop::setDesktopBackend(std::make_shared<desktop::HeadlessDesktop>(driver_));
  }
  // Clears the shared host, desktop and window state that the next test would otherwise inherit.
  void TearDown() override {
    host_.clearRegistry();
    desktop::setDesktopBackend(nullptr);
    win::setCallWndProcHook(nullptr);
    win::releaseThread();
  }

  // Runs a bound native function as if the page in caller had called it: the first binding with
  // that name gets a fresh exec state that holds the arguments.
  jsValue call(const std::string& name, wkeWebView caller, std::vector<jsValue> args) {
    for (const fake_engine::Binding& binding : fake_engine::engine().bindings) {
      if (binding.name != name) continue;
      wkeExecStateImpl es{caller, std::move(args), false};
      return binding.fn(&es, binding.param);
    }
    // A name that was never bound fails the test and yields 0.
    ADD_FAILURE() << name << " is not bound";
    return 0;
  }
  // eCreateNotifyIcon's id, -1 for undefined.
  int create(wkeWebView caller, int window, jsValue path, const std::string& tip = "tip") {
    const fake_engine::Value& v = fake_engine::at(call("eCreateNotifyIcon", caller, {num(window), path, str(tip)}));
    // Any answer that is not a number, undefined included, maps to -1.
    return v.type == JSTYPE_NUMBER ? static_cast<int>(v.number) : -1;
  }
  bool update(int id, jsValue path, const std::string& tip = "new tip") {
    // Update and delete always call from main_, and their answer is read as a boolean.
    return fake_engine::at(call("eUpNotifyIcon", main_, {num(id), path, str(tip)})).boolean;
  }
  bool remove(int id) { return fake_engine::at(call("eDelNotifyIcon", main_, {num(id)})).boolean; }
  static jsValue num(double d) { return fake_engine::numberValue(d); }
  static jsValue str(const std::string& s) { return fake_engine::stringValue(s); }

  ui::EngineApi api_;
  MBWindowHost host_;
  test_support::TempDir dir_;
  wkeWebView main_ = nullptr;
  wkeWebView other_ = nullptr;
  std::shared_ptr<RecordingDriver> driver_;
  Bytes lying_count_, lying_offset_, lying_size_;
};

// Counter 65534 wraps to 1, and taken ids are skipped: 4 with 5 and 6 taken gives 7, and 65533
// with 65534 taken wraps to 1. With every id from 1 to kMaxTrayIconId taken, the answer is 0.
TEST(TrayIconIdTest, NextIdWrapsPastTheLastAndSkipsTakenOnes) {
  struct Case {
    std::int32_t counter;
    std::set<std::int32_t> taken;
    std::int32_t next;
  };
  std::set<std::int32_t> all;
  for (std::int32_t id = 1; id <= ui::kMaxTrayIconId; ++id) all.insert(id);
  std::set<std::int32_t> all_but_7 = all;
  all_but_7.erase(7);
  const Case cases[] = {
      {0, {}, 1},         {1, {}, 2},          {65533, {}, 65534}, {65534, {}, 1},
      {65534, {1, 2}, 3}, {65533, {65534}, 1}, {4, {5, 6}, 7},     {9, all_but_7, 7},
      {3, all, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::nextTrayIconId(c.counter, [&](std::int32_t id) { return c.taken.contains(id); }), c.next)
        << "after " << c.counter;
  }
}

TEST_F(TrayIconsTest, CreateShowsTheSmallImageAndTheTipForTheNamedWindow) {
  // The first icon takes id 1, and with window 0 it lands on main_'s window; a bare name and an
  // absolute /app/ path both reach the app/t.ico entry.
  ASSERT_EQ(create(main_, 0, str("t.ico"), "Veloxa \xE4\xB8\xAD"), 1);
  ASSERT_EQ(create(main_, other_->id, str("/app/t.ico")), 2);
  ASSERT_EQ(driver_->requests.size(), 2u);
  const desktop::NotifyIconData& first = driver_->requests[0].data;
  EXPECT_EQ(driver_->requests[0].operation, desktop::TrayOperation::kAdd);
  EXPECT_EQ(first.size, desktop::kNotifyIconDataSize);
  EXPECT_EQ(first.window, main_->hwnd);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.flags, 7u);
  EXPECT_EQ(first.callback_message, 0x0DC4u);
  ASSERT_TRUE(first.icon);
  EXPECT_EQ(first.icon->width, 16);
  EXPECT_EQ(markOf(first.icon), 2);  // the deeper 16, the first of equal ones
  EXPECT_EQ(desktop::tipText(first), "Veloxa \xE4\xB8\xAD");
  EXPECT_EQ(driver_->requests[1].data.window, other_->hwnd);
  // Ownership is recorded against the window the icon sits on, not the caller: main_ created both
  // icons.
  EXPECT_EQ(host_.trayIconOwner(1), main_->id);
  EXPECT_EQ(host_.trayIconOwner(2), other_->id);
}

TEST_F(TrayIconsTest, CreateFailsWithoutWindowIconFileOrDesktop) {
  EXPECT_EQ(create(main_, 999, str("t.ico")), -1);         // unknown window
  EXPECT_EQ(create(main_, 0, str("note.txt")), -1);       // not an icon file
  EXPECT_EQ(create(main_, 0, str("missing.ico")), -1);    // nothing read, no default icon
  EXPECT_EQ(create(main_, 0, num(5)), -1);                // no path, no default icon
  // A single false directory field makes the whole file fail, even though the other entries are
  // intact.
  for (const char* lying : {"lying_count.ico", "lying_offset.ico", "lying_size.ico", "png_bomb.ico"}) {
    EXPECT_EQ(create(main_, 0, str(lying)), -1) << lying;
  }
  // No refused create reaches the desktop at all.
  EXPECT_TRUE(driver_->requests.empty());
  std::string why;
  EXPECT_FALSE(ZunImage::ICO::decode(iconFile({pngBomb()}), &why));
  EXPECT_EQ(why, "PNG entry too large");  // refused for its size, before any pixel

  // The desktop refusing (no tray), and no driver at all.
  driver_->answer = false;
  // When the desktop answers false, no id is handed out: id 1 still has no owner below.
  EXPECT_EQ(create(main_, 0, str("t.ico")), -1);
  desktop::setDesktopBackend(nullptr);
  EXPECT_EQ(create(main_, 0, str("t.ico")), -1);
  // Nothing was created, so id 1 has no owner and deleting it fails.
  EXPECT_EQ(host_.trayIconOwner(1), 0);
  EXPECT_FALSE(remove(1));

  // Without a path, or with one that reads nothing, the main window's icon.
  desktop::setDesktopBackend(std::make_shared<desktop::HeadlessDesktop>(driver_));
  driver_->answer = true;
  // The fallback needs a main window with an icon set; both a missing path and an unreadable one
  // then get a positive id and send the 16-pixel window icon.
  host_.setMainWindow(main_->id, main_->hwnd);
  ASSERT_TRUE(host_.setWindowIcon(main_->id, iconFile({bitmapEntry(16, 4, 7)})));
  const std::size_t before = driver_->requests.size();
  EXPECT_GT(create(main_, 0, fake_engine::undefinedValue()), 0);
  EXPECT_GT(create(main_, 0, str("missing.ico")), 0);
  ASSERT_EQ(driver_->requests.size(), before + 2);
  EXPECT_EQ(driver_->requests.back().data.icon->width, 16);
}

TEST_F(TrayIconsTest, TipsUpTo120Utf16UnitsAreShownLongerOnesLeftEmpty) {
  // U+1F600 in UTF-8; it lies outside the BMP, so UTF-16 needs a surrogate pair for it.
  const std::string astral = "\xF0\x9F\x98\x80";  // two units
  std::string astral_60, astral_59_and_3;
  for (int i = 0; i < 60; ++i) astral_60 += astral;
  for (int i = 0; i < 59; ++i) astral_59_and_3 += astral;
  astral_59_and_3 += "abc";
  const struct {
    std::string tip;
    bool shown;
  } cases[] = {
      {std::string(120, 'x'), true},
      {std::string(121, 'x'), false},
      {astral_60, true},         // 120 units
      {astral_59_and_3, false},  // 121 units
      {"", true},
  };
  // Each tip is set by create, then by an update with the same text, then by an update with "ab",
  // which must leave no tail of the longer tip.
  for (const auto& c : cases) {
    const int id = create(main_, 0, str("t.ico"), c.tip);
    ASSERT_GT(id, 0);
    // A tip over 120 units is not cut short but replaced by an empty one, and the icon still gets
    // its id.
    EXPECT_EQ(desktop::tipText(driver_->requests.back().data), c.shown ? c.tip : "") << c.tip.size();
    // An update copies the same way, after clearing the whole field.
    ASSERT_TRUE(update(id, str("t.ico"), c.tip));
    EXPECT_EQ(desktop::tipText(driver_->requests.back().data), c.shown ? c.tip : "");
    ASSERT_TRUE(update(id, str("t.ico"), "ab"));
    EXPECT_EQ(desktop::tipText(driver_->requests.back().data), "ab");
  }
  desktop::NotifyIconData record;
  // Exactly 120 units fit, with the terminator at index 120.
  EXPECT_TRUE(ui::copyTip(record, std::u16string(120, u'y')));
  EXPECT_EQ(record.tip[119], u'y');
  EXPECT_EQ(record.tip[120], u'\0');
}

TEST_F(TrayIconsTest, UpdateShowsTheDeepestImageAndAFileThatIsNoIconShowsNone) {
  const int id = create(main_, 0, str("t.ico"));
  ASSERT_EQ(id, 1);
  EXPECT_TRUE(update(id, str("t.ico"), "second"));
  const Request& modify = driver_->requests.back();
  EXPECT_EQ(modify.operation, desktop::TrayOperation::kModify);
  EXPECT_EQ(modify.data.id, 1u);
  ASSERT_TRUE(modify.data.icon);
  // Where create picks the small 16-pixel image, update picks the deepest and largest one: 48
  // pixels at 32 bits.
  EXPECT_EQ(modify.data.icon->width, 48);
  EXPECT_EQ(markOf(modify.data.icon), 4);
  EXPECT_EQ(desktop::tipText(modify.data), "second");

  // A path that is no icon, is missing, lies or is not a string still succeeds and modifies the
  // icon, but sends no image instead of keeping the old one.
  for (jsValue bad : {str("note.txt"), str("missing.ico"), str("lying_offset.ico"), str("png_bomb.ico"), num(1)}) {
    EXPECT_TRUE(update(id, bad));
    EXPECT_EQ(driver_->requests.back().operation, desktop::TrayOperation::kModify);
    EXPECT_FALSE(driver_->requests.back().data.icon);
  }
  EXPECT_FALSE(update(2, str("t.ico")));  // unknown icon
  EXPECT_EQ(host_.trayIconOwner(id), main_->id);
}

TEST_F(TrayIconsTest, DeleteAndWindowCloseRemoveTheIconsFromTheDesktop) {
  ASSERT_EQ(create(main_, 0, str("t.ico")), 1);
  ASSERT_EQ(create(main_, other_->id, str("t.ico")), 2);
  ASSERT_EQ(create(main_, other_->id, str("t.ico")), 3);
  // Deleting sends kDelete for that id; a second delete or an update of the same id then fails.
  EXPECT_TRUE(remove(1));
  EXPECT_EQ(driver_->requests.back().operation, desktop::TrayOperation::kDelete);
  EXPECT_EQ(driver_->requests.back().data.id, 1u);
  EXPECT_FALSE(remove(1));
  EXPECT_FALSE(update(1, str("t.ico")));

  driver_->requests.clear();
  // Closing a window deletes each icon it owns and nothing else; the tests collect ids in a set
  // because the order of the deletes is not fixed here.
  win::destroyWindow(other_->hwnd);
  std::set<std::uint32_t> removed;
  for (const Request& r : driver_->requests) {
    EXPECT_EQ(r.operation, desktop::TrayOperation::kDelete);
    EXPECT_EQ(r.data.window, other_->hwnd);
    removed.insert(r.data.id);
  }
  EXPECT_EQ(removed, (std::set<std::uint32_t>{2, 3}));
  EXPECT_EQ(host_.trayIconOwner(2), 0);
  EXPECT_FALSE(update(3, str("t.ico")));
  EXPECT_FALSE(remove(3));
  // Ids go on from the counter, the freed ones come round again later.
  EXPECT_EQ(create(main_, 0, str("t.ico")), 4);
}

TEST_F(TrayIconsTest, AClickReachesThePageHookWithThePointTheDesktopGave) {
  const int id = create(main_, 0, str("t.ico"));
  ASSERT_EQ(id, 1);
  const desktop::NotifyIconData record = driver_->requests.back().data;
  // The recorded record is used to post clicks back the way the desktop would, each with a cursor
  // point.
  desktop::sendTrayClick(record, win::WM_LBUTTONUP, 10, 20);
  desktop::sendTrayClick(record, win::WM_RBUTTONUP, -3, 7);
  // A mouse move produces no script.
  desktop::sendTrayClick(record, win::WM_MOUSEMOVE, 1, 1);
  std::vector<std::string> notified;
  for (const std::string& script : main_->scripts) {
    if (script.find("zNotify_") != std::string::npos) notified.push_back(script);
  }
  // A left-button up maps to true and a right-button up to false, each with the id and the point
  // as given, in click order.
  EXPECT_EQ(notified, (std::vector<std::string>{ui::notifyScript(true, 1, 10, 20), ui::notifyScript(false, 1, -3, 7)}));
  win::POINT after{99, 99};
  EXPECT_FALSE(win::getCursorPos(&after));  // the click's point was only for the click
}

}  // namespace
