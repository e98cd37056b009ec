#include "app/native_download_functions.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "net/downloader.h"
#include "net/zun_download.h"
#include "platform/window/window.h"
#include "ui/script_hooks.h"
#include "ui/window_host.h"

namespace app {

namespace {

using ui::NativeCall;
using ui::NativeFunction;

// A report crosses to the UI thread as UM_DOWNLOAD_EX, sent to the window
// that started the download; a window that is gone answers 0.
int reportToPage(const net::DownloadTask& task, const Json::Value& document) {
  ui::DownloadExReport report;
  report.window_id = task.window_id;
  report.document = document;
  platform::window::sendMessage(static_cast<platform::window::HWND>(task.window), platform::window::UM_DOWNLOAD_EX,
                                reinterpret_cast<platform::window::WPARAM>(&report), 1);
  return report.answer;
}

// The page's start offset: -1 stands for the file's current length; other
// negative or non-finite numbers count as 0.
std::int64_t startOffsetOf(double value) {
  if (value == -1) return -1;
  if (!std::isfinite(value) || value < 0) return 0;
  if (value >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  return static_cast<std::int64_t>(value);
}

jsValue startDownload(NativeCall& call, std::int64_t start_offset, std::string etag) {
  ui::enterProgramDirectory();
  net::DownloadRequest request;
  request.url = call.text(0);
  request.file_path = call.text(1);
  request.param = static_cast<std::uint32_t>(call.integer(2));
  request.start_offset = start_offset;
  request.etag = std::move(etag);
  request.window_id = call.callerId();
  request.window = static_cast<std::uintptr_t>(call.host().handleOf(request.window_id));
  request.sink = &reportToPage;
  return call.boolValue(net::startDownload(std::move(request)));
}

jsValue downloadAsyn(NativeCall& call) { return startDownload(call, 0, ""); }

jsValue downloadResume(NativeCall& call) { return startDownload(call, startOffsetOf(call.number(3)), call.text(4)); }

// Opens the URL and closes it again: the body is not transferred. 0 when
// the URL opened, 1 when it did not.
jsValue download(NativeCall& call) {
  ui::enterProgramDirectory();
  net::ZunDownLoad connection;
  connection.timeoutMs = net::downloadTimeoutMs();
  const int opened = connection.Open(call.text(0));
  connection.Close();
  const int error = opened == net::ZunDownLoad::kOpened ? 0 : 1;
  return call.object({{"success", error == 0}, {"filesize", 0.0}, {"error", static_cast<double>(error)}});
}

jsValue downloadDefault(NativeCall& call) {
  return call.object({{"success", false}, {"filesize", 0.0}, {"error", static_cast<double>(ui::kInvalidParameter)}});
}

constexpr NativeFunction kDownloadFunctions[] = {
    {"eDownload", 4, "ssn", download, downloadDefault},
    {"eDownload_Asyn", 4, "ssn", downloadAsyn, ui::falseResult},
    {"eDownload_Resume", 6, "ssnns", downloadResume, ui::falseResult},
};

}  // namespace

std::span<const NativeFunction> downloadFunctions() { return kDownloadFunctions; }

}  // namespace app
