// Downloads started by a real page: eDownload_Asyn and eDownload_Resume
// from script, every event answered by the page's own zDownloadEx hook on
// the UI thread, and eDownload opening without a transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "net/downloader.h"
#include "tests/app/app_page_fixture.h"
#include "tests/support/http_fixtures.h"

namespace {

using namespace std::chrono_literals;

// The page keeps every report and answers from window.answerFor(report).
constexpr char kPage[] = R"(<html><body><script>
window.reports = [];
window.answerFor = r => (r.Code === 2 ? 1 : 0);
function zDownloadEx(text) { const r = JSON.parse(text); reports.push(r); return answerFor(r); }
</script></body></html>)";

class DownloadEngineTest : public test_support::AppPageTest {
 protected:
  static void SetUpTestSuite() { test_support::startAppPage(kPage); }

  void SetUp() override {
    AppPageTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (std::size_t i = 0; i < kSize; ++i) content_.push_back(static_cast<char>((i * 37 + i / 1021) & 0xFF));
    std::ofstream(root_.str() + "/file.bin", std::ios::binary) << content_;
    nginx_ = std::make_unique<test_support::NginxServer>(test_support::NginxOptions{root_.str(), {}, false, {}});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    target_ = out_.str() + "/file.bin";
    run("window.reports = []; window.answerFor = r => (r.Code === 2 ? 1 : 0); return '';");
  }

  // Codes of the reports other than progress, joined with ",".
  std::string finalCodes() {
    return run("return reports.filter(r => r.Code !== 2).map(r => r.Code).join();");
  }
  bool waitForNoTask() {
    return waitFor([] { return net::liveDownloadCount() == 0; }, 60s);
  }

  static constexpr std::size_t kSize = 200000;
  std::string content_;
  test_support::TempDir root_, out_;
  std::unique_ptr<test_support::NginxServer> nginx_;
  std::string target_;
};

TEST_F(DownloadEngineTest, PageDownloadsAndAnswersEveryEvent) {
  EXPECT_EQ(run("return String(eDownload_Asyn('" + nginx_->httpUrl("/file.bin") + "', '" + target_ + "', 31));"),
            "true");
  ASSERT_TRUE(waitForNoTask());
  EXPECT_EQ(finalCodes(), "1");
  EXPECT_EQ(run("return String(reports.every(r => r.Type === 'DownLoadEx' && r.Param === 31 && r.AllBytes === " +
                std::to_string(kSize) + "));"),
            "true");
  EXPECT_EQ(test_support::readWholeFile(target_), content_);
}

// The page stops a download from its hook, then resumes it from the file's
// length with the entity tag it kept.
TEST_F(DownloadEngineTest, PageStopsAndResumesWithItsEntityTag) {
  run("window.answerFor = r => 0; return '';");
  ASSERT_EQ(run("return String(eDownload_Asyn('" + nginx_->httpUrl("/file.bin") + "', '" + target_ + "', 1));"),
            "true");
  ASSERT_TRUE(waitForNoTask());
  const std::string etag = run("return reports[0].ETag;");
  ASSERT_FALSE(etag.empty());
  ASSERT_LT(std::filesystem::file_size(target_), kSize);

  run("window.reports = []; window.answerFor = r => (r.Code === 2 ? 1 : 0); return '';");
  ASSERT_EQ(run("return String(eDownload_Resume('" + nginx_->httpUrl("/file.bin") + "', '" + target_ + "', 2, -1, '" +
                etag + "'));"),
            "true");
  ASSERT_TRUE(waitForNoTask());
  EXPECT_EQ(finalCodes(), "1");
  EXPECT_EQ(test_support::readWholeFile(target_), content_);
}

// eDownload opens without transferring: error 0 for a URL that opens, 1
// for one that does not, 87 without its arguments.
TEST_F(DownloadEngineTest, DownloadOpensWithoutTransfer) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()) + "/x";
  EXPECT_EQ(run("const r = eDownload('" + nginx_->httpUrl("/file.bin") + "', '" + target_ +
                "', 1); return [r.success, r.error, r.filesize].join();"),
            "true,0,0");
  EXPECT_FALSE(std::filesystem::exists(target_));
  EXPECT_EQ(run("const r = eDownload('" + closed + "', '" + target_ + "', 1); return [r.success, r.error].join();"),
            "false,1");
  EXPECT_EQ(run("const r = eDownload('x'); return [r.success, r.error, r.filesize].join();"), "false,87,0");
}

}  // namespace
