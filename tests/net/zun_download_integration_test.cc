// ZunDownLoad against nginx (ranges, ETag, 416) and a fault proxy in front
// of it (connections cut after some bytes, or silent after the headers).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "net/zun_download.h"
#include "tests/support/http_fixtures.h"

namespace {

using net::ZunDownLoad;
using test_support::FaultProxy;
using test_support::NginxServer;
using test_support::readWholeFile;

// Size of the served file; the ranged cases split it at 30000, 40000 and 50000, and the 416 cases
// start at or past it.
constexpr std::size_t kFileSize = 100000;

// Records the callbacks of one pump; answers stopAfter blocks, then 0.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> blocks;  // position after each block
  int finalCode = -1;
  std::uint64_t finalNow = 0, finalTotal = 0;
  // Number of block callbacks after which callback answers 0; SIZE_MAX lets every block answer 1.
  std::size_t stopAfter = SIZE_MAX;

  // Runs on the pump's thread, so every write is under mutex. A block call appends its position
  // and answers 1, or 0 once stopAfter blocks were seen (stopAfter 2: 1, then 0). Any other code
  // counts as final: code, position and total are kept and waiters are woken.
  static int callback(int code, std::uint64_t now, std::uint64_t total, void* context) {
    auto& self = *static_cast<Progress*>(context);
    std::lock_guard<std::mutex> lock(self.mutex);
    if (code == ZunDownLoad::kProgressBlock) {
      self.blocks.push_back(now);
      return self.blocks.size() >= self.stopAfter ? 0 : 1;
    }
    self.finalCode = code;
    self.finalNow = now;
    self.finalTotal = total;
    self.changed.notify_all();
    return 0;
  }
  // False when no final callback came within 60 s, so a stuck pump fails the test instead of
  // hanging it; a final callback that came before the wait also satisfies the predicate.
  bool waitFinal() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return finalCode != -1; });
  }
};

class ZunDownLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Letters from an index formula, so offsets differ: index 1 gives 'h', index 4 gives 'c' ((4 *
    // 7) % 26 = 2). The file is written before the server is made.
    for (std::size_t i = 0; i < kFileSize; ++i) content_.push_back(static_cast<char>('a' + (i * 7 + i / 251) % 26));
    std::ofstream(root_.str() + "/file.bin", std::ios::binary) << content_;
    nginx_ = std::make_unique<NginxServer>(test_support::NginxOptions{root_.str(), {}, false, {}});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    // Downloads land in out_, so the served file is never the target.
    target_ = out_.str() + "/file.bin";
  }

  // Opens url at start with the progress recorder attached.
  int open(ZunDownLoad& download, Progress& progress, const std::string& url, std::uint64_t start) {
    download.callback = &Progress::callback;
    download.context = &progress;
    download.startOffset = start;
    // The stalled-body test relies on this time-out to end a silent transfer.
    download.timeoutMs = 1000;
    return download.Open(url);
  }

  std::string content_;
  test_support::TempDir root_;
  test_support::TempDir out_;
  std::unique_ptr<NginxServer> nginx_;
  std::string target_;
};

TEST_F(ZunDownLoadTest, RangedOpenAppendsTheRestInBlocks) {
  // The target already holds bytes 0-29999, so the download must append 30000-99999 rather than
  // rewrite the file.
  std::ofstream(target_, std::ios::binary) << content_.substr(0, 30000);
  ZunDownLoad download;
  Progress progress;
  ASSERT_EQ(open(download, progress, nginx_->httpUrl("/file.bin"), 30000), ZunDownLoad::kOpened);
  int status = 0;
  std::uint64_t total = 0;
  std::string headers;
  ASSERT_EQ(download.StatusCode(status), ZunDownLoad::kOk);
  EXPECT_EQ(status, 206);
  ASSERT_EQ(download.TotalLength(total), ZunDownLoad::kOk);
  EXPECT_EQ(total, kFileSize);
  ASSERT_EQ(download.RawHeaders(headers), ZunDownLoad::kOk);
  EXPECT_NE(headers.find("Content-Range: bytes 30000-99999/100000\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("ETag: \""), std::string::npos);

  // DownloadTo returns kOk before the transfer ends, so completion is read from the final
  // callback; a second call on the same download answers kShared.
  ASSERT_EQ(download.DownloadTo(target_), ZunDownLoad::kOk);
  EXPECT_EQ(download.DownloadTo(target_), ZunDownLoad::kShared);
  ASSERT_TRUE(progress.waitFinal());
  EXPECT_EQ(progress.finalCode, ZunDownLoad::kProgressComplete);
  EXPECT_EQ(progress.finalNow, kFileSize);
  EXPECT_EQ(readWholeFile(target_), content_);
  ASSERT_FALSE(progress.blocks.empty());
  // Block positions start from the offset; each advances by at most kBlockSize, and the last is
  // 100000.
  std::uint64_t previous = 30000;
  for (std::uint64_t now : progress.blocks) {
    EXPECT_GT(now, previous);
    EXPECT_LE(now - previous, ZunDownLoad::kBlockSize);
    previous = now;
  }
  EXPECT_EQ(previous, kFileSize);
}

TEST_F(ZunDownLoadTest, StatusDecidesWhatIsWritten) {
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t start;
    std::string headers;     // extra request headers
    std::string before;      // file content before
    int downloadResult;
    int finalCode;           // -1: no pump
    std::string after;       // file content after
  };
  // An If-Range that cannot match the served ETag, so nginx ignores the range and answers 200 with
  // the whole file.
  const std::string stale = "If-Range: \"changed-etag\"\r\n";
  // A finalCode of -1 means DownloadTo refuses before a pump starts and the file stays as before:
  // '416 other total' starts at 100005 of a 100000-byte resource, and 'shorter file' asks for
  // 40000 while 5 bytes are on disk.
  const Case cases[] = {
      // A 200 answer to a range (the resource changed) restarts at byte 0.
      {"200 restarts", "/file.bin", 50000, stale, std::string(50000, 'x'), ZunDownLoad::kOk, 1, content_},
      // The whole file is there already: 416 with the same total completes.
      {"416 complete", "/file.bin", kFileSize, {}, content_, ZunDownLoad::kOk, 1, content_},
      {"416 other total", "/file.bin", kFileSize + 5, {}, content_, ZunDownLoad::kNotWritable, -1, content_},
      {"404", "/missing.bin", 0, {}, "keep", ZunDownLoad::kNotWritable, -1, "keep"},
      // A file longer than the start is cut back to it before appending.
      {"longer file", "/file.bin", 40000, {}, content_.substr(0, 40000) + "junk", ZunDownLoad::kOk, 1, content_},
      // A file shorter than the start cannot take the range.
      {"shorter file", "/file.bin", 40000, {}, "short", ZunDownLoad::kNotWritable, -1, "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << c.before;
    ZunDownLoad download;
    Progress progress;
    download.headers = c.headers;
    // Open succeeds even for the 404 path; the status only matters when DownloadTo decides what to
    // write.
    ASSERT_EQ(open(download, progress, nginx_->httpUrl(c.path), c.start), ZunDownLoad::kOpened);
    EXPECT_EQ(download.DownloadTo(target_), c.downloadResult);
    if (c.finalCode >= 0) {
      ASSERT_TRUE(progress.waitFinal());
      EXPECT_EQ(progress.finalCode, c.finalCode);
      // The final position is the resulting file size, e.g. 100000 in the 200 case although the
      // range asked from 50000.
      EXPECT_EQ(progress.finalNow, c.after.size());
    }
    EXPECT_EQ(readWholeFile(target_), c.after);
  }
}

TEST_F(ZunDownLoadTest, OpenAndNotOpenResults) {
  ZunDownLoad download;
  int status = 0;
  std::uint64_t total = 0;
  std::string headers;
  // An empty URL is rejected at once, and every accessor and DownloadTo then report kNotOpen.
  EXPECT_EQ(download.Open(""), ZunDownLoad::kEmptyUrl);
  EXPECT_EQ(download.StatusCode(status), ZunDownLoad::kNotOpen);
  EXPECT_EQ(download.TotalLength(total), ZunDownLoad::kNotOpen);
  EXPECT_EQ(download.RawHeaders(headers), ZunDownLoad::kNotOpen);
  EXPECT_EQ(download.DownloadTo(target_), ZunDownLoad::kNotOpen);
  download.timeoutMs = 1000;
  // Port 1 on loopback, a port above 65535, a non-http scheme and a URL carrying CR LF each fail
  // in Open.
  for (const std::string url : {"http://127.0.0.1:1/x", "http://127.0.0.1:70000/x", "ftp://127.0.0.1/x",
                                "http://127.0.0.1/x\r\nX-Evil: 1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(download.Open(url), ZunDownLoad::kOpenFailed);
  }
  // Without a scheme: http.
  const std::string bare = nginx_->httpUrl("/file.bin").substr(7);
  ASSERT_EQ(download.Open(bare), ZunDownLoad::kOpened);
  EXPECT_EQ(download.url(), "http://" + bare);
  ASSERT_EQ(download.StatusCode(status), ZunDownLoad::kOk);
  // Even with the default startOffset the answer is 206, so a range from byte 0 is expected.
  EXPECT_EQ(status, 206);
  download.Close();
  EXPECT_EQ(download.url(), "");
  EXPECT_EQ(download.StatusCode(status), ZunDownLoad::kNotOpen);
  // A directory is no file to write.
  ASSERT_EQ(download.Open(nginx_->httpUrl("/file.bin")), ZunDownLoad::kOpened);
  // Open succeeds; the failure comes only when the target path turns out to be a directory.
  EXPECT_EQ(download.DownloadTo(out_.str()), ZunDownLoad::kCannotOpenFile);
}

TEST_F(ZunDownLoadTest, CutAndStalledBodiesEndWithCodeZero) {
  // Cut: the bytes that came are in the file, the rest is missing.
  FaultProxy cut(nginx_->httpPort(), FaultProxy::Mode::kCutAfterBytes, 30000);
  ASSERT_TRUE(cut.ok());
  {
    ZunDownLoad download;
    Progress progress;
    ASSERT_EQ(open(download, progress, cut.url("/file.bin"), 0), ZunDownLoad::kOpened);
    // kOk only means the pump started; the cut shows up as kProgressStalled in the final callback.
    ASSERT_EQ(download.DownloadTo(target_), ZunDownLoad::kOk);
    ASSERT_TRUE(progress.waitFinal());
    EXPECT_EQ(progress.finalCode, ZunDownLoad::kProgressStalled);
    EXPECT_LT(progress.finalNow, kFileSize);
    // Exactly the bytes that arrived before the cut are on disk.
    EXPECT_EQ(readWholeFile(target_), content_.substr(0, progress.finalNow));
  }
  // Stalled: headers, then silence; the stall limit ends it.
  FaultProxy stall(nginx_->httpPort(), FaultProxy::Mode::kStallAfterHeaders);
  ASSERT_TRUE(stall.ok());
  {
    ZunDownLoad download;
    Progress progress;
    ASSERT_EQ(open(download, progress, stall.url("/file.bin"), 0), ZunDownLoad::kOpened);
    ASSERT_EQ(download.DownloadTo(target_), ZunDownLoad::kOk);
    ASSERT_TRUE(progress.waitFinal());
    EXPECT_EQ(progress.finalCode, ZunDownLoad::kProgressStalled);
    EXPECT_EQ(progress.finalNow, 0u);
    // The total still comes from the headers the proxy let through.
    EXPECT_EQ(progress.finalTotal, kFileSize);
    EXPECT_EQ(readWholeFile(target_), "");
  }
}

TEST_F(ZunDownLoadTest, CallbackAnsweringZeroStopsThePump) {
  ZunDownLoad download;
  Progress progress;
  progress.stopAfter = 2;
  ASSERT_EQ(open(download, progress, nginx_->httpUrl("/file.bin"), 0), ZunDownLoad::kOpened);
  ASSERT_EQ(download.DownloadTo(target_), ZunDownLoad::kOk);
  download.Close();  // the pump keeps its own share
  ASSERT_TRUE(progress.waitFinal());
  EXPECT_EQ(progress.blocks.size(), 2u);
  EXPECT_EQ(progress.finalCode, ZunDownLoad::kProgressStalled);
  // The stop ends with the stalled code at the last block's position, and the file holds exactly
  // that many bytes.
  EXPECT_EQ(progress.finalNow, progress.blocks.back());
  EXPECT_EQ(readWholeFile(target_), content_.substr(0, progress.finalNow));
}

}  // namespace
