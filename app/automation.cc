/*
 * Lets a harness drive the main page over an input and an output stream. A reader thread splits
 * the input into lines, queues them under a byte limit and posts wake-ups to a window of its own,
 * whose procedure runs pump() on the UI thread. pump() runs each line, wrapped, in the main view
 * once its document is ready and writes one JSON line per input line. Engine notices add event and
 * snapshot lines, and an answer is held back while a snapshot is pending. Once input has ended and
 * everything is drained, pump() posts the quit message.
 */
#include "app/automation.h"

#include <json/json.h>

#include <memory>
#include <utility>

#include "app/json_callback.h"
#include "base/codec.h"
#include "base/utf8_text.h"
#include "platform/std_streams.h"
#include "ui/window_host.h"

namespace app {

namespace win = platform::window;

namespace {

// Lines the reader may queue ahead of the page, in bytes.
constexpr std::size_t kQueueLimit = 4 * kAutomationCap;
// Bytes per read; a line longer than this is assembled across reads by the splitter.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr win::UINT kWakeMessage = win::WM_USER + 0x41;
// When the document is not ready, pump() arms this timer to retry every kReadyPollMs milliseconds;
// the window procedure kills it before pumping again.
constexpr std::uintptr_t kReadyTimer = 1;
constexpr win::UINT kReadyPollMs = 50;

// Replacement leaves valid UTF-8 unchanged, so any difference means an invalid sequence.
bool validUtf8(std::string_view text) { return base::replaceInvalidUtf8(text) == text; }

// Whether `text` is one JSON text on one line.
bool isJsonLine(std::string_view text, Json::Value* value = nullptr) {
  // A line break would split the output line, so such text is refused before parsing.
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos || !validUtf8(text)) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a result may be a bare number or string
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  if (value) *value = std::move(parsed);
  return true;
}

std::string capText() { return std::to_string(kAutomationCap) + "-byte cap"; }

}  // namespace

bool automationRequested(int argc, const char* const* argv) {
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i] == kAutomationFlag) return true;
  }
  return false;
}

// ----------------------------------------------------------------- lines

void AutomationLineSplitter::feed(std::string_view bytes, std::vector<AutomationLine>& out) {
  // Each round takes the bytes up to the next newline. Example with cap 10: 8 held bytes plus a
  // 5-byte piece make 13, so one error line is emitted and the held bytes are dropped. If no
  // newline ended that piece, the rest of the line is skipped in later reads.
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (skipping_) {
      // The over-cap line was reported when it was found, so its end emits nothing.
      if (newline != std::string_view::npos) skipping_ = false;
    } else if (partial_.size() + piece.size() > cap_) {
      out.push_back({next_id_++, {}, "line over the " + std::to_string(cap_) + "-byte cap"});
      partial_.clear();
      skipping_ = newline == std::string_view::npos;
    } else {
      partial_.append(piece);
      if (newline != std::string_view::npos) complete(out);
    }
    // No newline: the piece stays in partial_ until a later feed or finish().
    if (newline == std::string_view::npos) break;
    bytes.remove_prefix(newline + 1);
  }
}

void AutomationLineSplitter::complete(std::vector<AutomationLine>& out) {
  // Ids count every line, errors included, so each output line can be matched to its input line.
  AutomationLine line{next_id_++, std::move(partial_), {}};
  partial_.clear();
  if (line.script.empty()) {
    line.error = "empty line";
  } else if (!validUtf8(line.script)) {
    line.error = "line is not UTF-8";
  }
  // Error lines carry no script, so they add nothing to the reader's queued byte count.
  if (!line.error.empty()) line.script.clear();
  out.push_back(std::move(line));
}

void AutomationLineSplitter::finish(std::vector<AutomationLine>& out) {
  // A line being skipped was already reported; only a held tail without a newline gets this error.
  if (!skipping_ && !partial_.empty()) out.push_back({next_id_++, {}, "line unfinished at end of input"});
  partial_.clear();
  skipping_ = false;
}

// ----------------------------------------------------------------- answers

// The wrapper answers with one letter and a JSON text:
//   R<JSON>     the result, JSON.stringify of the value
//   U           undefined
//   E<string>   the exception's text
//   S<string>   why the value does not serialise
//   L<number>   the result's length, over the cap
// Both the compile and the run of the body happen inside, so a body that
// does not compile throws like one that fails.
std::string automationWrapper(std::string_view script) {
  // The script becomes a JSON string literal inside the Function call, so its quotes and line
  // breaks cannot end the wrapper's own text.
  Json::Value body(std::string{script});
  const std::string cap = std::to_string(kAutomationCap);
  return "var cap = " + cap + ";\n"
         "function text(e) {\n"
         "  var s; try { s = String(e); } catch (x) { s = 'an exception without text'; }\n"
         "  return JSON.stringify(s.length > cap ? s.slice(0, cap) : s);\n"
         "}\n"
         "var f, v, s;\n"
         "try { f = Function(" + writeCompactJson(body) + "); v = f(); } catch (e) { return 'E' + text(e); }\n"
         "if (v === undefined) return 'U';\n"
         "try { s = JSON.stringify(v); } catch (e) { return 'S' + text(e); }\n"
         "if (typeof s !== 'string') return 'S' + JSON.stringify('a ' + typeof v + ' has no JSON form');\n"
         "if (s.length > cap) return 'L' + s.length;\n"
         "return 'R' + s;\n";
}

std::string automationErrorLine(std::uint64_t id, std::string_view error) {
  Json::Value line(Json::objectValue);
  line["id"] = Json::UInt64(id);
  line["error"] = std::string(error);
  return writeCompactJson(line);
}

std::string automationAnswerLine(std::uint64_t id, const std::optional<std::string>& answer) {
  // An empty answer has no kind letter to read.
  if (!answer || answer->empty()) return automationErrorLine(id, "the page gave no answer");
  const char kind = (*answer)[0];
  const std::string_view rest = std::string_view(*answer).substr(1);
  Json::Value text;
  switch (kind) {
    case 'R':
      // The wrapper measures its cap in string length, while this check measures bytes, so text
      // that passed there can still fail here.
      if (rest.size() > kAutomationCap) return automationErrorLine(id, "result over the " + capText());
      if (!isJsonLine(rest)) return automationErrorLine(id, "result is not JSON text");
      // Spliced in verbatim after the check, so the result keeps exactly the text the page
      // produced.
      return "{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(rest) + "}";
    case 'U':
      return "{\"id\":" + std::to_string(id) + ",\"result\":null,\"undefined\":true}";
    case 'E':
    case 'S':
      // E and S must carry one JSON string; anything else leaves the switch and reports no answer.
      if (!isJsonLine(rest, &text) || !text.isString()) break;
      if (kind == 'S') return automationErrorLine(id, "result does not serialise: " + text.asString());
      {
        Json::Value line(Json::objectValue);
        line["id"] = Json::UInt64(id);
        line["exception"] = text.asString();
        return writeCompactJson(line);
      }
    case 'L':
      return automationErrorLine(id, "result over the " + capText());
    default:
      break;
  }
  return automationErrorLine(id, "the page gave no answer");
}

std::string automationEventLine(std::string_view text) {
  Json::Value line(Json::objectValue);
  if (text.size() > kAutomationCap) {
    line["error"] = "event over the " + capText();
  } else {
    line["event"] = std::string(text);
  }
  return writeCompactJson(line);
}

std::string automationSnapshotLine(std::string_view png, int width, int height) {
  Json::Value line(Json::objectValue);
  // Image bytes go out as base64, with the size the engine reported.
  line["snapshot"] = base::base64Encode(png);
  line["width"] = width;
  line["height"] = height;
  return writeCompactJson(line);
}

// ----------------------------------------------------------------- the run

Automation::Automation(int input, int output) : input_(input), output_(output) {
  // The engine's automation notices arrive at onEngineNotice with this object as their param.
  settings_.size = sizeof(wkeSettings);
  settings_.automation = true;
  settings_.automationCallback = &Automation::onEngineNotice;
  settings_.automationParam = this;
}

Automation::~Automation() {
  stop();
  if (window_ != 0 && win::isWindow(window_)) win::destroyWindow(window_);
  platform::closeStream(input_);
  platform::closeStream(output_);
}

void Automation::prepareMainView(const ui::EngineApi& api, wkeWebView view) {
  api_ = &api;
  view_ = view;
  // Any non-null value marks the view; the engine never reads through it.
  api.wkeSetUserKeyValue(view, WKE_AUTOMATION_VIEW_KEY, this);
}

bool Automation::start(std::int32_t window_id) {
  // Needs prepareMainView() first and runs once; a second call while the reader runs fails.
  if (api_ == nullptr || view_ == nullptr || reader_.joinable()) return false;
  window_id_ = window_id;
  window_ = win::createWindowEx(
      [this](win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) -> win::LRESULT {
        if (msg == kWakeMessage) {
          pump();
          return 0;
        }
        if (msg == win::WM_TIMER && wParam == kReadyTimer) {
          win::killTimer(hwnd, kReadyTimer);
          pump();
          return 0;
        }
        return win::defWindowProc(hwnd, msg, wParam, lParam);
      },
      win::CreateParams{});
  if (window_ == 0) return false;
  reader_ = std::thread([this] { readerMain(); });
  return true;
}

// stopping_ is set under the lock the reader waits with, so a wait on room_ sees it. Setting stop_
// interrupts a read that is blocked.
void Automation::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.set();
  room_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void Automation::readerMain() {
  AutomationLineSplitter splitter;
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    std::size_t count = 0;
    const platform::ReadStatus status = platform::readOrStop(input_, buffer.data(), buffer.size(), count, stop_);
    if (status == platform::ReadStatus::kStopped) return;
    std::vector<AutomationLine> lines;
    // Anything but data, whether end of input or a failed read, ends the input.
    const bool end = status != platform::ReadStatus::kData;
    if (end) {
      splitter.finish(lines);
    } else {
      splitter.feed(std::string_view(buffer.data(), count), lines);
    }
    {
      std::unique_lock lock(mutex_);
      for (AutomationLine& line : lines) {
        // Waits while the queue holds kQueueLimit bytes or more. The check comes before adding, so
        // one line may take the total past the limit by at most its own size.
        room_.wait(lock, [this] { return stopping_ || queued_bytes_ < kQueueLimit; });
        if (stopping_) return;
        queued_bytes_ += line.script.size();
        queue_.push_back(std::move(line));
        // Each line is worth a wake-up: the page may be ready now.
        win::postMessage(window_, kWakeMessage, 0, 0);
      }
      // Set under the same lock after the last lines were queued, so pump() never sees the end
      // with lines still to come.
      if (end) ended_ = true;
    }
    if (end) {
      win::postMessage(window_, kWakeMessage, 0, 0);
      return;
    }
  }
}

wkeWebView Automation::mainView() const {
  // The registry knows whether the main window still lives; a freed view's
  // address is never used.
  return MBWindowHost::instance().viewOf(window_id_) == view_ ? view_ : nullptr;
}

void Automation::write(const std::string& line) {
  // A harness that stopped reading loses its lines; the program runs on.
  (void)platform::writeAll(output_, line + "\n");
}

void Automation::pump() {
  // Running a script serves the UI thread's messages while it waits: a
  // nested wake-up leaves the work to the loop below.
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    // While a snapshot is pending nothing runs and the held answer waits; the snapshot notice
    // posts a wake-up that resumes here.
    if (snapshots_pending_ > 0) break;
    // The previous script's answer is written only now, after any snapshot line its script caused.
    if (held_) {
      write(*held_);
      held_.reset();
    }
    AutomationLine line;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      // An error line at the front goes out even when the page is not ready; only a runnable line
      // waits for the document.
      if (queue_.front().error.empty()) {
        const wkeWebView view = mainView();
        if (view == nullptr) break;  // the main window is gone: the program is ending
        if (!api_->wkeIsDocumentReady(view)) {
          win::setTimer(window_, kReadyTimer, kReadyPollMs);
          break;
        }
      }
      line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= line.script.size();
    }
    // Room in the queue may unblock the reader.
    room_.notify_all();
    if (!line.error.empty()) {
      write(automationErrorLine(line.id, line.error));
      continue;
    }
    const wkeWebView view = mainView();
    const jsValue result = api_->wkeRunJS(view, automationWrapper(line.script).c_str());
    std::optional<std::string> answer;
    // Checked again because running the script serves messages, and the main window may be gone
    // afterwards. A non-string result counts as no answer.
    if (mainView() != nullptr && api_->jsTypeOf(result) == JSTYPE_STRING) {
      const char* text = api_->jsToString(api_->wkeGlobalExec(view), result);
      if (text != nullptr) answer = text;
    }
    // Held instead of written, so a snapshot started by this script is written before its answer.
    held_ = automationAnswerLine(line.id, answer);
  }
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    done = ended_ && queue_.empty();
  }
  // Quit is posted once, and only when input has ended and every line, answer and snapshot is out.
  if (done && !held_ && snapshots_pending_ == 0 && !quit_posted_) {
    quit_posted_ = true;
    win::postQuitMessage(0);
  }
  pumping_ = false;
}

void Automation::onEngineNotice(void* param, wkeAutomationNotice notice, const char* data, std::size_t length,
                                int width, int height) {
  auto* self = static_cast<Automation*>(param);
  // Null data is read as empty.
  const std::string_view bytes(data != nullptr ? data : "", data != nullptr ? length : 0);
  switch (notice) {
    case WKE_AUTOMATION_EVENT:
      self->write(automationEventLine(bytes));
      break;
    case WKE_AUTOMATION_SNAPSHOT_STARTED:
      ++self->snapshots_pending_;
      break;
    case WKE_AUTOMATION_SNAPSHOT:
    case WKE_AUTOMATION_SNAPSHOT_FAILED:
      // Never goes below zero, even for a notice without a matching start.
      if (self->snapshots_pending_ > 0) --self->snapshots_pending_;
      if (notice == WKE_AUTOMATION_SNAPSHOT) {
        self->write(automationSnapshotLine(bytes, width, height));
      } else {
        Json::Value line(Json::objectValue);
        line["error"] = "snapshot failed: " + std::string(bytes);
        self->write(writeCompactJson(line));
      }
      // A script's line may wait for this snapshot.
      if (self->window_ != 0) win::postMessage(self->window_, kWakeMessage, 0, 0);
      break;
  }
}

}  // namespace app
