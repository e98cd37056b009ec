// Automation: `veloxa --automation` lets a harness drive the main page over
// standard input and output. Only that flag on the process's own command
// line turns it on; without it standard input is never read and no page
// has `automation`.
//
// Input: one script body per line ("\n"-terminated, UTF-8). Line n (from 1,
// every line counted, bad ones too) runs as wkeRunJS runs a body: as a
// function body in the main window's page, on the UI thread, once that
// page's document is ready; later lines wait for earlier ones. End of input
// ends the program once every line before it was answered.
//
// Output: one JSON object per line, on the original standard output (the
// process's own descriptor 1 then points at standard error, so nothing else
// writes there, WebKit's processes included):
//   {"id":n,"result":<JSON>}               JSON.stringify of the value returned
//   {"id":n,"result":null,"undefined":true} the script returned undefined
//   {"id":n,"exception":"<text>"}          the script threw (String of it);
//                                          also a body that does not compile
//   {"error":"<text>","id":n}              the line or its result is refused:
//                                          empty, not UTF-8, over the cap,
//                                          unfinished at end of input, a
//                                          result over the cap or one that
//                                          does not serialise, no answer
//   {"event":"<text>"}                     the page called automation.emit(text)
//   {"height":h,"snapshot":"<base64 PNG>","width":w}
//                                          the page called automation.snapshot():
//                                          the main view as rendered
//   {"error":"<text>"}                     an event over the cap, a snapshot
//                                          that failed
// The cap is kAutomationCap bytes for a line, a result and an event (not a
// snapshot). A line over it is never held whole: it is skipped to its end.
// An event or snapshot line comes out while the script that caused it runs,
// before that script's own line; a script's line waits for the snapshots
// started before it ends.
//
// Threads: the reader thread reads standard input into a bounded queue and
// wakes the UI thread with a posted message; everything else runs on the
// UI thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "platform/window/window.h"
#include "ui/engine_api.h"

namespace app {

inline constexpr std::size_t kAutomationCap = WKE_AUTOMATION_TEXT_CAP;
inline constexpr std::string_view kAutomationFlag = "--automation";

// Whether the command line (argv[1..argc)) holds kAutomationFlag.
[[nodiscard]] bool automationRequested(int argc, const char* const* argv);

// One input line: a script, or the reason it is refused.
struct AutomationLine {
  std::uint64_t id = 0;
  std::string script;
  std::string error;  // non-empty: refused
};

// Cuts input bytes into lines, numbering them from 1. A line over the cap
// is refused as soon as it passes the cap and its bytes are dropped up to
// its newline. Pure; one thread.
class AutomationLineSplitter {
 public:
  explicit AutomationLineSplitter(std::size_t cap = kAutomationCap) : cap_(cap) {}
  void feed(std::string_view bytes, std::vector<AutomationLine>& out);
  // End of input: a line without its newline is refused.
  void finish(std::vector<AutomationLine>& out);

 private:
  void complete(std::vector<AutomationLine>& out);

  std::size_t cap_;
  std::uint64_t next_id_ = 1;
  std::string partial_;
  bool skipping_ = false;
};

// The body wkeRunJS runs for one script: it runs the script and answers
// with a string (see automationAnswerLine).
[[nodiscard]] std::string automationWrapper(std::string_view script);
// The output line for line `id` from the wrapper's answer (nullopt: no
// string came back).
[[nodiscard]] std::string automationAnswerLine(std::uint64_t id, const std::optional<std::string>& answer);
[[nodiscard]] std::string automationErrorLine(std::uint64_t id, std::string_view error);
// An event line, or an error line for a text over the cap.
[[nodiscard]] std::string automationEventLine(std::string_view text);
[[nodiscard]] std::string automationSnapshotLine(std::string_view png, int width, int height);

class Automation {
 public:
  // Takes the two streams (taken from the process, platform/std_streams.h);
  // closes them when destroyed.
  Automation(int input, int output);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // The engine settings that turn automation on and bring the page's calls
  // here. Valid as long as this object. UI thread.
  [[nodiscard]] const wkeSettings* engineSettings() const { return &settings_; }
  // Marks the main view for automation; runs before it loads. UI thread.
  void prepareMainView(const ui::EngineApi& api, wkeWebView view);
  // Starts reading input for the main window `window_id` (marked above).
  // UI thread, once the main window exists.
  bool start(std::int32_t window_id);
  // Stops reading and joins the reader. UI thread; idempotent.
  void stop();

 private:
  static void onEngineNotice(void* param, wkeAutomationNotice notice, const char* data, std::size_t length, int width,
                             int height);
  void readerMain();
  // Runs what may run now; posts the quit message once input ended and all
  // is answered.
  void pump();
  void write(const std::string& line);
  [[nodiscard]] wkeWebView mainView() const;

  int input_;
  int output_;
  wkeSettings settings_{};
  const ui::EngineApi* api_ = nullptr;
  wkeWebView view_ = nullptr;
  std::int32_t window_id_ = 0;
  platform::window::HWND window_ = 0;  // wakes the UI thread

  // Shared with the reader.
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<AutomationLine> queue_;
  std::size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  platform::Event stop_{platform::Event::Reset::kManual};
  std::thread reader_;

  // UI thread only.
  bool pumping_ = false;
  bool quit_posted_ = false;
  int snapshots_pending_ = 0;
  std::optional<std::string> held_;  // a script's line waiting for its snapshots
};

}  // namespace app
