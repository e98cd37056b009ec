// Downloads when the world fails under them: the network to the server goes
// away mid-transfer (client, router and server namespaces), the disk fills
// up, the target is read-only (private mount namespaces of a child).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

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
#include "tests/support/mount_namespace.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using test_support::NginxServer;
using test_support::readWholeFile;

// Final reports (every code but progress) and the last progress, recorded
// from the report sink; the answer to each final code comes from `answer`.
struct Page {
  std::function<int(int code)> answer = [](int) { return 0; };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> finals;
  std::vector<std::uint64_t> final_now;
  std::uint64_t progress = 0;
  int reports = 0;

  net::DownloadReportSink sink() {
    return [this](const net::DownloadTask&, const Json::Value& r) {
      std::lock_guard lock(mutex);
      ++reports;
      const int code = r["Code"].asInt();
      if (code == net::kDownloadProgress) {
        progress = r["NowBytes"].asUInt64();
        changed.notify_all();
        return 1;
      }
      finals.push_back(code);
      final_now.push_back(r["NowBytes"].asUInt64());
      changed.notify_all();
      return answer(code);
    };
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

bool waitUntilNoDownloads(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (net::liveDownloadCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string patternBytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 7919 + i / 4093) & 0xFF));
  return bytes;
}

// The router's link to the server goes down mid-transfer: the page hears
// code 4 in bounded time with the file holding exactly NowBytes; with the
// link back and the page answering 2, the download completes identical.
TEST(DownloaderNetns, NetworkGoneMidDownloadThenBack) {
  VX_SKIP_UNLESS_NETNS();
  test_support::Netns client("dlc"), router("dlr"), server("dls");
  ASSERT_TRUE(client.ok() && router.ok() && server.ok());
  ASSERT_TRUE(test_support::addVeth({&client, "dc0", "10.79.1.2/24", {}}, {&router, "dr0", "10.79.1.1/24", {}}));
  ASSERT_TRUE(test_support::addVeth({&router, "dr1", "10.79.2.1/24", {}}, {&server, "ds0", "10.79.2.2/24", {}}));
  ASSERT_TRUE(router.setSysctl("net.ipv4.ip_forward", "1"));
  ASSERT_TRUE(client.addRoute({"default", "via", "10.79.1.1"}));
  ASSERT_TRUE(server.addRoute({"default", "via", "10.79.2.1"}));

  test_support::TempDir root, out;
  const std::string content = patternBytes(4 << 20);
  std::ofstream(root.str() + "/big.bin", std::ios::binary) << content;
  // Slow enough to be cut in the middle.
  auto nginx = server.runInside([&] {
    return std::make_unique<NginxServer>(
        test_support::NginxOptions{root.str(), {}, false, "location /slow/ { alias " + root.str() + "/; limit_rate 512k; }\n",
                                   "0.0.0.0"});
  });
  ASSERT_TRUE(nginx.has_value() && (*nginx)->ok()) << (nginx ? (*nginx)->error() : "no server");
  const std::string url = "http://10.79.2.2:" + std::to_string((*nginx)->httpPort()) + "/slow/big.bin";
  const std::string target = out.str() + "/big.bin";

  ::setenv("VELOXA_DOWNLOAD_TIMEOUT_MS", "1000", 1);
  Page page;
  std::uint64_t length_at_failure = 0;
  page.answer = [&](int code) {
    if (code != net::kDownloadUnreachable) return 0;
    std::error_code ec;
    length_at_failure = std::filesystem::file_size(target, ec);
    // The network is back before the page asks for the download again.
    (void)test_support::runCommand({"ip", "-n", router.name(), "link", "set", "dr1", "up"});
    return 2;
  };
  const auto ran = client.runInside([&] {
    net::DownloadRequest request;
    request.url = url;
    request.file_path = target;
    request.param = 5;
    request.sink = page.sink();
    if (!net::startDownload(std::move(request))) return std::string("not started");
    if (!page.waitFor([&] { return page.progress > 600000; }, 60s)) return std::string("no progress");
    const auto cut = std::chrono::steady_clock::now();
    if (!router.ip({"link", "set", "dr1", "down"})) return std::string("link down failed");
    if (!page.waitFor([&] { return !page.finals.empty(); }, 60s)) return std::string("no final report");
    const auto took = std::chrono::steady_clock::now() - cut;
    if (took > 30s) return std::string("code 4 took too long");
    if (!waitUntilNoDownloads(120s)) return std::string("never finished");
    return std::string();
  });
  ::unsetenv("VELOXA_DOWNLOAD_TIMEOUT_MS");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, "");
  std::lock_guard lock(page.mutex);
  ASSERT_EQ(page.finals, (std::vector<int>{net::kDownloadUnreachable, net::kDownloadComplete}));
  EXPECT_GT(page.final_now[0], 600000u);
  EXPECT_LT(page.final_now[0], content.size());
  EXPECT_EQ(length_at_failure, page.final_now[0]);
  EXPECT_EQ(readWholeFile(target), content);
}

// Runs `body` in a child with a private mount namespace where a small tmpfs
// (read-only when asked) is mounted on `dir`.
std::string withSmallTmpfs(const std::string& dir, bool read_only, const std::function<std::string()>& body) {
  return test_support::inPrivateMounts([&] {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=1m,mode=0755") != 0) {
      return std::string("no tmpfs");
    }
    return body();
  });
}

class DownloaderDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    content_ = patternBytes(3 << 20);
    std::ofstream(root_.str() + "/big.bin", std::ios::binary) << content_;
    nginx_ = std::make_unique<NginxServer>(test_support::NginxOptions{root_.str(), {}, false, {}});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  }

  // Downloads big.bin into the mounted directory; the final code and the
  // number of reports, or what went wrong.
  std::string downloadInto(bool read_only) {
    const std::string url = nginx_->httpUrl("/big.bin");
    const std::string dir = mount_.str();
    return withSmallTmpfs(dir, read_only, [&] {
      ::setenv("VELOXA_DOWNLOAD_TIMEOUT_MS", "500", 1);
      Page page;
      net::DownloadRequest request;
      request.url = url;
      request.file_path = dir + "/big.bin";
      request.sink = page.sink();
      if (!net::startDownload(std::move(request))) return std::string("not started");
      if (!page.waitFor([&] { return !page.finals.empty(); }, 60s)) return std::string("no final report");
      if (!waitUntilNoDownloads(30s)) return std::string("task left");
      std::lock_guard lock(page.mutex);
      std::error_code ec;
      const auto size = std::filesystem::file_size(dir + "/big.bin", ec);
      if (!ec && size != page.final_now[0]) return std::string("file length differs from NowBytes");
      return "code " + std::to_string(page.finals[0]) + " reports " + std::to_string(page.reports);
    });
  }

  std::string content_;
  test_support::TempDir root_, mount_;
  std::unique_ptr<NginxServer> nginx_;
};

// A full disk stalls every attempt without progress: three retries, then
// code 0, without spinning (a bounded number of reports).
TEST_F(DownloaderDiskTest, FullDiskEndsWithCodeZero) {
  const std::string result = downloadInto(false);
  ASSERT_EQ(result.rfind("code 0 ", 0), 0u) << result;
  EXPECT_LT(std::stoi(result.substr(result.find("reports ") + 8)), 400) << result;
}

// A read-only target cannot be opened: code 5.
TEST_F(DownloaderDiskTest, ReadOnlyTargetGivesCodeFive) {
  EXPECT_EQ(downloadInto(true), "code 5 reports 1");
}

}  // namespace
