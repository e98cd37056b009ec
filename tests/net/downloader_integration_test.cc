// Downloads end to end against nginx and a fault proxy before it: the
// worker, the pump, the automatic retries and the page's answers (a scripted
// report sink stands in for the page's zDownloadEx hook).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/downloader.h"
#include "tests/support/http_fixtures.h"

namespace {

using namespace std::chrono_literals;
using test_support::FaultProxy;
using test_support::NginxServer;
using test_support::readWholeFile;

// The page: records every report and answers with `answer(report)`.
class ScriptedPage {
 public:
  using Answer = std::function<int(const Json::Value& report)>;
  explicit ScriptedPage(Answer answer) : answer_(std::move(answer)) {}

  net::DownloadReportSink sink() {
    return [this](const net::DownloadTask&, const Json::Value& report) {
      int answer = 0;
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
        answer = answer_(report);
      }
      changed_.notify_all();
      return answer;
    };
  }

  // Waits for a report with one of the final codes (anything but 2).
  bool waitFinal(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const Json::Value& r : reports_) {
        if (r["Code"].asInt() != net::kDownloadProgress) return true;
      }
      return false;
    });
  }

  std::vector<Json::Value> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<int> finalCodes() {
    std::vector<int> codes;
    for (const Json::Value& r : reports()) {
      if (r["Code"].asInt() != net::kDownloadProgress) codes.push_back(r["Code"].asInt());
    }
    return codes;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> reports_;
};

// Answers 1 to progress and 0 to any final event: the page lets go.
int acceptEverything(const Json::Value& report) { return report["Code"].asInt() == net::kDownloadProgress ? 1 : 0; }

bool waitUntilNoDownloads(std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (net::liveDownloadCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DownloaderTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kFileSize = 300000;

  void SetUp() override {
    ::setenv("VELOXA_DOWNLOAD_TIMEOUT_MS", "700", 1);
    for (std::size_t i = 0; i < kFileSize; ++i) content_.push_back(static_cast<char>((i * 131 + i / 977) & 0xFF));
    std::ofstream(root_.str() + "/file.bin", std::ios::binary) << content_;
    nginx_ = std::make_unique<NginxServer>(test_support::NginxOptions{root_.str(), {}, false, {}});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    target_ = out_.str() + "/file.bin";
  }
  void TearDown() override {
    EXPECT_TRUE(waitUntilNoDownloads()) << "a download task outlived its test";
    ::unsetenv("VELOXA_DOWNLOAD_TIMEOUT_MS");
  }

  bool start(ScriptedPage& page, const std::string& url, std::int64_t start_offset = 0, const std::string& etag = "",
             std::uint32_t param = 77) {
    net::DownloadRequest request;
    request.url = url;
    request.file_path = target_;
    request.param = param;
    request.start_offset = start_offset;
    request.etag = etag;
    request.sink = page.sink();
    return net::startDownload(std::move(request));
  }

  std::string content_;
  test_support::TempDir root_;
  test_support::TempDir out_;
  std::unique_ptr<NginxServer> nginx_;
  std::string target_;
};

// A whole download: the file is identical, every report carries the Param,
// progress only grows, and exactly one completion arrives.
TEST_F(DownloaderTest, WholeFileArrivesIdenticalWithOneCompletion) {
  ScriptedPage page(acceptEverything);
  ASSERT_TRUE(start(page, "  " + nginx_->httpUrl("/file.bin") + "\t"));
  ASSERT_TRUE(page.waitFinal());
  ASSERT_TRUE(waitUntilNoDownloads());
  EXPECT_EQ(readWholeFile(target_), content_);
  const std::vector<Json::Value> reports = page.reports();
  ASSERT_GE(reports.size(), 2u);
  std::uint64_t last = 0;
  for (const Json::Value& r : reports) {
    EXPECT_EQ(r["Param"].asUInt(), 77u);
    EXPECT_EQ(r["AllBytes"].asUInt64(), kFileSize);
    EXPECT_GE(r["NowBytes"].asUInt64(), last);
    last = r["NowBytes"].asUInt64();
    EXPECT_FALSE(r["ETag"].asString().empty());
  }
  EXPECT_EQ(page.finalCodes(), std::vector<int>{net::kDownloadComplete});
  EXPECT_EQ(reports.back()["NowBytes"].asUInt64(), kFileSize);
}

// Resuming at -1 continues after the bytes already in the file; resuming a
// file that is already whole completes at once and leaves it unchanged.
TEST_F(DownloaderTest, ResumeFromTheFilesLengthAndOfAWholeFile) {
  std::ofstream(target_, std::ios::binary) << content_.substr(0, 1000);
  ScriptedPage page(acceptEverything);
  ASSERT_TRUE(start(page, nginx_->httpUrl("/file.bin"), -1));
  ASSERT_TRUE(page.waitFinal());
  ASSERT_TRUE(waitUntilNoDownloads());
  EXPECT_EQ(readWholeFile(target_), content_);
  const std::vector<Json::Value> reports = page.reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_GT(reports.front()["NowBytes"].asUInt64(), 1000u);
  EXPECT_LE(reports.front()["NowBytes"].asUInt64(), 1000u + 10240u);
  EXPECT_EQ(page.finalCodes(), std::vector<int>{net::kDownloadComplete});

  const auto before = std::filesystem::last_write_time(target_);
  ScriptedPage again(acceptEverything);
  ASSERT_TRUE(start(again, nginx_->httpUrl("/file.bin"), -1, reports.back()["ETag"].asString()));
  ASSERT_TRUE(again.waitFinal());
  EXPECT_EQ(again.finalCodes(), std::vector<int>{net::kDownloadComplete});
  EXPECT_EQ(readWholeFile(target_), content_);
  EXPECT_EQ(std::filesystem::last_write_time(target_), before);
}

// A resource whose ETag changed is sent whole and the file restarts at 0.
TEST_F(DownloaderTest, ChangedEntityTagRestartsTheFile) {
  std::ofstream(target_, std::ios::binary) << std::string(5000, 'x');
  ScriptedPage page(acceptEverything);
  ASSERT_TRUE(start(page, nginx_->httpUrl("/file.bin"), -1, "stale-tag"));
  ASSERT_TRUE(page.waitFinal());
  ASSERT_TRUE(waitUntilNoDownloads());
  EXPECT_EQ(readWholeFile(target_), content_);
  EXPECT_LE(page.reports().front()["NowBytes"].asUInt64(), 10240u);
  EXPECT_EQ(page.finalCodes(), std::vector<int>{net::kDownloadComplete});
}

// A server that cuts every connection after some bytes still completes:
// each stall made progress, so the budget is never spent and the page sees
// no failure.
TEST_F(DownloaderTest, ConnectionsCutAfterEveryBlockStillComplete) {
  FaultProxy proxy(nginx_->httpPort(), FaultProxy::Mode::kCutAfterBytes, 40000);
  ASSERT_TRUE(proxy.ok());
  ScriptedPage page(acceptEverything);
  ASSERT_TRUE(start(page, proxy.url("/file.bin")));
  ASSERT_TRUE(page.waitFinal());
  ASSERT_TRUE(waitUntilNoDownloads());
  EXPECT_EQ(page.finalCodes(), std::vector<int>{net::kDownloadComplete});
  EXPECT_EQ(readWholeFile(target_), content_);
  EXPECT_GE(proxy.connections(), 8);
}

// A server that sends the headers and then nothing: three automatic
// retries (four connections), then the page hears code 0.
TEST_F(DownloaderTest, SilentServerGetsThreeRetriesThenTheStallIsReported) {
  FaultProxy proxy(nginx_->httpPort(), FaultProxy::Mode::kStallAfterHeaders);
  ASSERT_TRUE(proxy.ok());
  ScriptedPage page(acceptEverything);
  ASSERT_TRUE(start(page, proxy.url("/file.bin")));
  ASSERT_TRUE(page.waitFinal(120s));
  ASSERT_TRUE(waitUntilNoDownloads());
  EXPECT_EQ(page.finalCodes(), std::vector<int>{net::kDownloadStalled});
  EXPECT_EQ(proxy.connections(), 4);
}

// The page answering 0 during progress stops the pump: no more reports, and
// the file holds exactly what was reported.
TEST_F(DownloaderTest, AnswerZeroDuringProgressStopsTheDownload) {
  ScriptedPage page([](const Json::Value&) { return 0; });
  ASSERT_TRUE(start(page, nginx_->httpUrl("/file.bin")));
  ASSERT_TRUE(waitUntilNoDownloads());
  std::this_thread::sleep_for(300ms);
  const std::vector<Json::Value> reports = page.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["Code"].asInt(), net::kDownloadProgress);
  EXPECT_EQ(std::filesystem::file_size(target_), reports[0]["NowBytes"].asUInt64());
}

// Code 4 (nothing answers) answered with 2 starts the whole download again;
// the second code 4 answered with 0 ends it.
TEST_F(DownloaderTest, AnswerTwoToUnreachableStartsAgain) {
  const int closed = test_support::freeLoopbackPort();
  int asked = 0;
  ScriptedPage page([&](const Json::Value& r) { return r["Code"].asInt() == net::kDownloadUnreachable && ++asked == 1 ? 2 : 0; });
  ASSERT_TRUE(start(page, "http://127.0.0.1:" + std::to_string(closed) + "/file.bin"));
  ASSERT_TRUE(waitUntilNoDownloads());
  EXPECT_EQ(page.finalCodes(), (std::vector<int>{net::kDownloadUnreachable, net::kDownloadUnreachable}));
  EXPECT_FALSE(std::filesystem::exists(target_));
}

// A missing resource writes nothing and reports code 3.
TEST_F(DownloaderTest, MissingResourceWritesNothing) {
  ScriptedPage page(acceptEverything);
  ASSERT_TRUE(start(page, nginx_->httpUrl("/missing.bin")));
  ASSERT_TRUE(page.waitFinal());
  EXPECT_EQ(page.finalCodes(), std::vector<int>{net::kDownloadStartFailed});
  EXPECT_FALSE(std::filesystem::exists(target_));
}

}  // namespace
