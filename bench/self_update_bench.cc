// Unpacking an update package (signature check included) against unzip.
//
// A package of 100 MiB in 500 files (half of them compressible text, half
// incompressible bytes) is signed with a fresh key; each round unpacks it
// with UnpackUpdate into a tree that holds the same 500 files already (so
// every file moves aside, as in a real update) and with `unzip -o -q` into
// an identical tree, in the same run. Prints the median times and their
// ratio (goal: UnpackUpdate at most 1.5 times unzip's time).
//
//   self_update_bench [rounds]   (default 5)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/self_update.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_package.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 500;
constexpr std::size_t kFileSize = (std::size_t{100} << 20) / kFiles;

std::string fileData(int n) {
  std::string data(kFileSize, '\0');
  if (n % 2 == 0) {
    std::string text;
    for (int line = 0; text.size() < kFileSize; ++line) {
      text += "file " + std::to_string(n) + " line " + std::to_string(line) + " of the program's data\n";
    }
    data = text.substr(0, kFileSize);
  } else {
    std::uint32_t seed = static_cast<std::uint32_t>(n) * 2654435761u + 1;
    for (char& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  }
  return data;
}

void resetTree(const std::string& dir, const std::vector<test_support::PackageEntry>& entries) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const auto& entry : entries) {
    fs::create_directories(fs::path(dir + "/" + entry.name).parent_path());
    test_support::writeBytes(dir + "/" + entry.name, "old " + entry.name);
  }
  ::sync();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test_support::TempDir work("vx-update-bench");
  const auto keys = test_support::makeKeyPair(work.str());
  if (keys.public_key.empty()) {
    std::fprintf(stderr, "openssl could not make a key pair\n");
    return 1;
  }
  std::vector<test_support::PackageEntry> entries;
  for (int n = 0; n < kFiles; ++n) {
    entries.push_back({"dir" + std::to_string(n % 10) + "/file" + std::to_string(n) + ".bin", fileData(n),
                       S_IFREG | 0644});
  }
  const std::string package = work.str() + "/update.zip";
  if (!test_support::writeSignedPackage(package, entries, keys.private_key)) {
    std::fprintf(stderr, "cannot write the package\n");
    return 1;
  }
  const std::string ours = work.str() + "/ours";
  const std::string theirs = work.str() + "/unzip";
  std::vector<double> unpack_times, unzip_times;
  for (int round = 0; round < rounds; ++round) {
    resetTree(ours, entries);
    auto start = std::chrono::steady_clock::now();
    const int result = net::UnpackUpdate(package, ours, keys.public_key);
    unpack_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result != net::kUpdateDone) {
      std::fprintf(stderr, "UnpackUpdate answered %d\n", result);
      return 1;
    }
    resetTree(theirs, entries);
    start = std::chrono::steady_clock::now();
    const auto unzip = test_support::runCommand({"unzip", "-o", "-q", package, "-d", theirs});
    unzip_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!unzip.ok()) {
      std::fprintf(stderr, "unzip failed: %s\n", unzip.output.c_str());
      return 1;
    }
  }
  const double a = median(unpack_times), b = median(unzip_times);
  std::printf("package: %d files, %zu MiB, %lld bytes compressed\n", kFiles, (kFileSize * kFiles) >> 20,
              static_cast<long long>(fs::file_size(package)));
  std::printf("UnpackUpdate (signature included): median %.3f s over %d rounds\n", a, rounds);
  std::printf("unzip -o:                          median %.3f s over %d rounds\n", b, rounds);
  std::printf("ratio UnpackUpdate / unzip: %.2f (goal <= 1.50)\n", a / b);
  return 0;
}
