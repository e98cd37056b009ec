#include "net/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the reports a download sends its page and answers from a script.
class ScriptedPage {
 public:
  explicit ScriptedPage(std::vector<int> answers) : answers_(std::move(answers)) {}

  net::DownloadReportSink sink() {
    return [this](const net::DownloadTask&, const Json::Value& document) {
      std::lock_guard lock(mutex_);
      const std::size_t index = reports_.size();
      reports_.push_back(document);
      changed_.notify_all();
      return index < answers_.size() ? answers_[index] : 0;
    };
  }

  bool waitForReports(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return reports_.size() >= count; });
  }

  std::vector<Json::Value> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::vector<int> answers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> reports_;
};

bool waitUntilNoDownloads() {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (net::liveDownloadCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A download that cannot start reports code 3 with its Param; the page's 2
// starts it again with a fresh budget, its 0 lets the task go, and nothing
// is reported after that.
TEST(Downloader, PageAnswersDecideWhetherAFailedStartIsTriedAgain) {
  ScriptedPage page({2, 0});
  net::DownloadRequest request;
  request.url = " \t ";  // trims to nothing: the connection never opens
  request.file_path = "unused.bin";
  request.param = 4242;
  request.sink = page.sink();
  ASSERT_TRUE(net::startDownload(std::move(request)));
  ASSERT_TRUE(page.waitForReports(2));
  ASSERT_TRUE(waitUntilNoDownloads());
  std::this_thread::sleep_for(100ms);
  const std::vector<Json::Value> reports = page.reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const Json::Value& report : reports) {
    EXPECT_EQ(report["Type"].asString(), "DownLoadEx");
    EXPECT_EQ(report["Code"].asInt(), net::kDownloadStartFailed);
    EXPECT_EQ(report["Param"].asUInt(), 4242u);
    EXPECT_EQ(report["NowBytes"].asUInt64(), 0u);
    EXPECT_EQ(report["ETag"].asString(), "");
  }
}

// An answer other than 0 and 2 to a final event also lets the task go.
TEST(Downloader, AnyOtherAnswerToAFinalEventEndsTheTask) {
  ScriptedPage page({7});
  net::DownloadRequest request;
  request.url = "";
  request.file_path = "unused.bin";
  request.sink = page.sink();
  ASSERT_TRUE(net::startDownload(std::move(request)));
  ASSERT_TRUE(page.waitForReports(1));
  EXPECT_TRUE(waitUntilNoDownloads());
}

// Events for a task the page already let go reach nobody.
TEST(Downloader, EventsOfAGoneTaskAreIgnored) {
  std::uint64_t unknown = 987654321;
  EXPECT_EQ(net::DownLoadExCallBackFun(net::kDownloadProgress, 10, 100, reinterpret_cast<void*>(unknown)), 0);
  EXPECT_EQ(net::DownLoadExCallBackFun(net::kDownloadComplete, 100, 100, reinterpret_cast<void*>(unknown)), 0);
}

}  // namespace
