// An install-like program directory of the real veloxa for the tests that
// run it: the executable, node.so, webext/ and our shared libraries copied
// from the build, a UI package whose main page the test writes, and
// optionally the developer file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/image/ico.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/zip_builder.h"

namespace veloxa_test {

namespace fs = std::filesystem;

constexpr char kDeveloperFile[] = "dev-E41F7A92-3C6B-4D58-9B0E-A27D65C1F394.txt";
constexpr char kDeveloperMarker[] = "5D8B2E47-9A1C-4F06-B3E2-7C41A9D0F6B8";
constexpr char kDeveloperToolsKey[] = "showDevTools";
constexpr unsigned long kFaviconArgb = 0xFFFF0000ul;  // opaque red

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A favicon of two opaque red images (16 and 32 pixels).
inline std::string redFavicon() {
  ZunImage::ICO ico;
  for (std::uint32_t side : {16u, 32u}) {
    ZunImage::Image image{side, side, {}};
    for (std::uint32_t i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {255, 0, 0, 255});
    EXPECT_TRUE(ico.addImage(std::move(image)));
  }
  const auto bytes = ico.encode();
  return std::string(bytes.begin(), bytes.end());
}

// The main page: its title tells the test it loaded; `script` runs in it.
inline std::string page(const std::string& title, const std::string& script = {}) {
  return "<html><head><title>" + title + "</title></head><body style='margin:0;background:#246'><script>" + script +
         "</script></body></html>";
}

struct Options {
  std::string script;        // runs in the main page
  bool favicon = true;
  bool damaged = false;      // view.gip is no archive
  bool developer = false;    // the developer file puts the marker at position 50
  std::string tools_key = kDeveloperToolsKey;  // the developer file's tools key
  std::string prefix = "vxui";  // the directory's name before its random tail, under /tmp
};

// The main window's place and size in eindex.json.
constexpr int kX = 40, kY = 50, kWidth = 420, kHeight = 310;

// A program directory as an install lays it out.
class InstallDir {
 public:
  explicit InstallDir(const Options& options) {
    std::string tmpl = "/tmp/" + options.prefix + "-XXXXXX";
    path_ = mkdtemp(tmpl.data());
    chmod(path_.c_str(), 0755);
    const fs::path bin = VELOXA_BIN_DIR;
    fs::copy_file(bin / "veloxa", path_ + "/veloxa");
    fs::copy_file(bin / "node.so", path_ + "/node.so");
    fs::copy(bin / "webext", path_ + "/webext", fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(bin)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("libveloxa_") && name.ends_with(".so")) fs::copy_file(entry.path(), path_ + "/" + name);
    }
    if (options.damaged) {
      std::ofstream(path_ + "/view.gip") << "not an archive";
    } else {
      std::vector<test_support::ZipEntry> entries = {
          {"eindex.json", R"({"mainwindow":{"x":40,"y":50,"width":420,"height":310,"index":"app/main.html"}})"},
          {"app/main.html", page("main", options.script)}};
      if (options.favicon) entries.push_back({"app/favicon.ico", redFavicon(), test_support::ZipEntry::Kind::kStored});
      EXPECT_TRUE(test_support::writeZip(path_ + "/view.gip", entries));
    }
    if (options.developer) {
      std::ofstream(path_ + "/" + kDeveloperFile)
          << std::string(50, 'x') << kDeveloperMarker << "[043A5E43-F740-61D8-D6A7-9A19C6EF72CB]" << options.tools_key
          << "[/043A5E43-F740-61D8-D6A7-9A19C6EF72CB]";
    }
    fs::create_directories(path_ + "/registry");
    fs::create_directories(tmp());
  }
  ~InstallDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string log() const { return path_ + "/run.log"; }
  // The run's temporary directory: where the engine keeps its bridge socket.
  [[nodiscard]] std::string tmp() const { return path_ + "/tmp"; }

  // The start on the test's display; `extra` are more NAME=value pairs.
  [[nodiscard]] std::vector<std::string> command(const test_support::DesktopSession& desktop,
                                                 const std::vector<std::string>& extra = {}) const {
    return command(desktop.environment(), extra);
  }
  [[nodiscard]] std::vector<std::string> command(const test_support::DesktopSession::Environment& environment,
                                                 const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"env"};
    for (const auto& [name, value] : environment) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"VELOXA_TRACE_STARTUP=1", "VELOXA_REGISTRY_ROOT=" + path_ + "/registry",
                             "TMPDIR=" + tmp()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path_ + "/veloxa");
    return argv;
  }

  // Every line of the developer-mode log files.
  [[nodiscard]] std::string developerLog() const {
    std::string all;
    std::error_code ec;
    if (!fs::exists(path_ + "/Log", ec)) return all;
    for (const auto& entry : fs::directory_iterator(path_ + "/Log", ec)) all += readFile(entry.path().string());
    return all;
  }

  // Entries the engine left in the temporary directory.
  [[nodiscard]] std::vector<std::string> engineDirectories() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("veloxa-engine")) out.push_back(name);
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace veloxa_test
