// A file of N MiB served by nginx over https on loopback, with a target
// path in tmpfs, for the download benchmarks; and a ZunDownLoad progress
// recorder that waits for the final code. Set up once per benchmark run.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/zun_download.h"
#include "tests/support/http_fixtures.h"

namespace bench {

class ServedFile {
 public:
  // Writes the file (a fixed byte pattern) and starts nginx; check ok().
  // Temporary files go to /dev/shm and VELOXA_CA_FILE names the test CA.
  explicit ServedFile(std::uint64_t mib) : bytes_(mib << 20) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    root_ = std::make_unique<test_support::TempDir>("veloxa-dlbench");
    out_ = std::make_unique<test_support::TempDir>("veloxa-dlbench-out");
    {
      std::ofstream file(root_->str() + "/big.bin", std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (std::uint64_t i = 0; i < mib; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    certs_ = std::make_unique<test_support::TestCertificates>();
    if (!certs_->ok()) {
      std::fprintf(stderr, "certificates: %s\n", certs_->error().c_str());
      return;
    }
    ::setenv("VELOXA_CA_FILE", certs_->caFile().c_str(), 1);
    nginx_ = std::make_unique<test_support::NginxServer>(
        test_support::NginxOptions{root_->str(), certs_->server(), false, {}});
    if (!nginx_->ok()) {
      std::fprintf(stderr, "nginx: %s\n", nginx_->error().c_str());
      return;
    }
    ok_ = true;
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  [[nodiscard]] std::string url() const { return nginx_->httpsUrl("/big.bin"); }
  [[nodiscard]] std::string target() const { return out_->str() + "/big.bin"; }
  [[nodiscard]] const std::string& caFile() const { return certs_->caFile(); }

 private:
  std::uint64_t bytes_;
  bool ok_ = false;
  std::unique_ptr<test_support::TempDir> root_, out_;
  std::unique_ptr<test_support::TestCertificates> certs_;
  std::unique_ptr<test_support::NginxServer> nginx_;
};

// Progress callback context: answers 1 to every block and keeps the final
// code and position.
struct DownloadDone {
  std::mutex mutex;
  std::condition_variable changed;
  int code = -1;
  std::uint64_t now = 0;

  static int callback(int code, std::uint64_t now, std::uint64_t, void* context) {
    if (code == net::ZunDownLoad::kProgressBlock) return 1;
    auto& self = *static_cast<DownloadDone*>(context);
    std::lock_guard<std::mutex> lock(self.mutex);
    self.code = code;
    self.now = now;
    self.changed.notify_all();
    return 0;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return code != -1; });
  }
};

}  // namespace bench
