/*
 * Tests the logging module: the developer level chooses between null and real loggers, and real
 * loggers write formatted lines into a file under the fixture's temporary directory. The fixture
 * gives each test a fresh directory and reads back every line from its "Log" subdirectory. The
 * tests cover the level names and threshold, the log sink, keeping one file across a clock second,
 * dropping a line the file cannot take, whole lines under concurrent writers, the base logger's
 * standard-error output and redactSecrets. Every test except RedactSecretsTest relies on SetUp
 * running before any logger is made and on TearDown resetting the level afterwards.
 */
#include "app/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in the mutable buffer in place and creates the
    // directory, so dir_ holds a name unique to this test.
    std::string pattern = (fs::temp_directory_path() / "veloxa-log-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    // Pointing the shared writer here keeps every log file of the test under dir_/Log.
    logWriter().setBaseDirectory(dir_);
  }
  void TearDown() override {
    // The developer level is global state, so it is reset here so that no test inherits the
    // previous test's mode.
    setDeveloperLevel(0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<fs::path> logFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error_code overload, a missing Log directory sets ec and the loop sees the end
    // iterator, so the result is simply empty instead of throwing.
    for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "Log", ec)) files.push_back(entry.path());
    return files;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& file : logFiles()) {
      // Binary mode keeps bytes untranslated; getline strips only the trailing newline, so the
      // UTF-8 text and the line lengths compare exactly.
      std::ifstream in(file, std::ios::binary);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<ZunLogger> developerLogger(const std::string& name) {
    // Level 51 is the first value shown to give real loggers; 50 still gives LoggerNull.
    setDeveloperLevel(51);
    return createLogger(name);
  }

  std::string dir_;
};

TEST_F(LoggingTest, OutsideDeveloperModeEveryLoggerIsNullAndNothingIsWritten) {
  setDeveloperLevel(50);
  const auto logger = createLogger("x");
  EXPECT_NE(dynamic_cast<Logger::LoggerNull*>(logger.get()), nullptr);
  // A null logger still answers true to shouldLog, so callers cannot use it to detect the mode.
  EXPECT_TRUE(logger->shouldLog(kLogInfo));
  logger->info("dropped %d", 1);
  logger->log(kLogFatal, "dropped");
  logger->write("dropped\n");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "Log"));

  // The global logger was made before developer mode could be switched on.
  setDeveloperLevel(51);
  EXPECT_NE(dynamic_cast<Logger::LoggerNull*>(globalLogger().get()), nullptr);
  EXPECT_NE(dynamic_cast<Logger::LoggerObject*>(createLogger("y").get()), nullptr);
  // A logger keeps its kind when the mode changes later.
  EXPECT_NE(dynamic_cast<Logger::LoggerNull*>(logger.get()), nullptr);
}

TEST_F(LoggingTest, LineCarriesTimeNameLevelThreadAndUtf8Message) {
  const auto logger = developerLogger("Console");
  logger->info("hello %d %s", 42, "加速 ü");
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{4}_\d{2}_\d{2}_\d{6}\.txt)")))
      << files[0];
  EXPECT_EQ(logWriter().path(), files[0].string());

  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match,
                               std::regex(R"((\d{2}):(\d{2}):(\d{2})\.\d{3} \[Console\]\[Info\]\[(\d+)\] hello 42 加速 ü)")))
      << lines[0];
  // The fourth group is the writing thread's kernel id, which here is the test thread itself.
  EXPECT_EQ(std::stol(match[4]), static_cast<long>(gettid()));
  EXPECT_LT(std::stoi(match[1]), 24);
}

TEST_F(LoggingTest, LevelDecidesWhetherAndWithWhichNameALineIsWritten) {
  struct Case {
    int level;
    std::optional<std::string> name;  // nullopt: no line
  };
  // Levels 1 to 5 carry names; 6, 0 and -3 still write a line with an empty name; only 7 writes
  // nothing. Expected therefore holds eight entries in call order.
  const Case cases[] = {{1, "Fatal"}, {2, "Error"}, {3, "Warn"}, {4, "Info"}, {5, "Debug"},
                        {6, ""},      {0, ""},      {-3, ""},    {7, std::nullopt}};
  const auto logger = developerLogger("lv");
  for (const Case& c : cases) logger->log(c.level, "m%d", c.level);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.name) expected.push_back("[lv][" + *c.name + "]");
  }
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];

  // The shortcuts use their own levels and respect the threshold and switch.
  logger->setLevel(kLogWarn);
  logger->debug("no");
  logger->info("no");
  logger->warn("w");
  logger->error("e");
  logger->fatal("f");
  logger->setEnabled(false);
  logger->fatal("no");
  const auto after = logLines();
  ASSERT_EQ(after.size(), lines.size() + 3);
  EXPECT_NE(after[after.size() - 3].find("[Warn]"), std::string::npos);
  EXPECT_NE(after[after.size() - 2].find("[Error]"), std::string::npos);
  EXPECT_NE(after[after.size() - 1].find("[Fatal]"), std::string::npos);
}

TEST_F(LoggingTest, LogSinkWritesMessagesVerbatimToItsLoggerAtTheSinkLevel) {
  setDeveloperLevel(50);
  logSinkFor("Console")(base::LogLevel::kWarn, "dropped");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "Log"));

  setDeveloperLevel(51);
  const base::LogSink sink = logSinkFor("Console");
  // The sink passes the text on without printf formatting, so "%" and "%s" appear literally.
  sink(base::LogLevel::kWarn, "50% done %s");
  sink(base::LogLevel::kFatal, "gone");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\[Console\]\[Warn\]\[\d+\] 50% done %s$)"))) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\[Console\]\[Fatal\]\[\d+\] gone$)"))) << lines[1];
}

TEST_F(LoggingTest, OneFilePerRunAcrossASecondBoundary) {
  const auto logger = developerLogger("run");
  logger->info("first");
  const std::string path = logWriter().path();
  // 1100 ms guarantees that the seconds field of the clock changes, yet the writer keeps the file
  // named at its first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  logger->info("second");
  EXPECT_EQ(logWriter().path(), path);
  EXPECT_EQ(logFiles().size(), 1u);
  EXPECT_EQ(logLines().size(), 2u);
}

TEST_F(LoggingTest, ALineThatCannotBeWrittenIsDroppedAndLaterLinesStillArrive) {
  const auto logger = developerLogger("drop");
  logger->info("one");
  const std::string path = logWriter().path();
  fs::remove(path);
  // A directory at the file's path makes the open fail. "lost" is dropped, and once it is removed,
  // "three" creates a new file. "one" went with the deleted file, so exactly one line remains.
  fs::create_directory(path);  // the file cannot be opened now
  logger->info("lost");
  fs::remove(path);
  logger->info("three");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("three"), std::string::npos);
}

TEST_F(LoggingTest, LinesFromSeveralThreadsNeverInterleave) {
  const auto logger = developerLogger("mt");
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  // Longer than a stdio buffer, so one line takes several writes.
  constexpr std::size_t kLength = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread uses its own letter ('a' to 'd'), so any interleaving shows up as mixed
      // letters within one line.
      const std::string body(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger->info("%s", body.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = logLines();
  // 4 threads times 50 lines gives 200 lines.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  for (const auto& line : lines) {
    // The body starts after the first "] ", which closes the thread-id bracket. The message itself
    // never contains that pair.
    const std::size_t body = line.find("] ") + 2;
    ASSERT_EQ(line.size() - body, kLength);
    EXPECT_EQ(line.find_first_not_of(line[body], body), std::string::npos);
  }
}

TEST_F(LoggingTest, BaseLoggerWritesToStandardErrorOnlyWhenAskedTo) {
  // A directly constructed ZunLogger has an empty name, hence "[]" in its output, and it never
  // touches the log directory.
  ZunLogger logger;
  unsetenv("VELOXA_DEBUG_OUTPUT");
  testing::internal::CaptureStderr();
  logger.warn("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("VELOXA_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  logger.warn("loud %s", "text");
  const std::string out = testing::internal::GetCapturedStderr();
  unsetenv("VELOXA_DEBUG_OUTPUT");
  EXPECT_NE(out.find("[][Warn]"), std::string::npos) << out;
  EXPECT_NE(out.find("loud text\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "Log"));
}

TEST(RedactSecretsTest, HidesPasswordAndKeyValuesWherever) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Values of "password" and "encrypt.key" of any type, including numbers, null, objects and
  // arrays, become "***". Escaped quotes, surrounding spaces and unterminated strings are handled.
  // A key with no value, keys that differ in case or suffix, and "password" used as a value stay
  // unchanged.
  const Case cases[] = {
      {R"({"password":"abc","username":"u"})", R"({"password":"***","username":"u"})"},
      {R"({"cmd":"accelerate","node.connect.parameter":{"username":"u","password":"p@ss","encrypt.key":"k1"},"x":1})",
       R"({"cmd":"accelerate","node.connect.parameter":{"username":"u","password":"***","encrypt.key":"***"},"x":1})"},
      {R"({"password":"a\"b\\\"c","n":1})", R"({"password":"***","n":1})"},
      {R"({"password":"ends with backslash\\","n":1})", R"({"password":"***","n":1})"},
      {R"({ "password" :  "abc" , "n":1})", R"({ "password" :  "***" , "n":1})"},
      {R"({"password":12345,"encrypt.key":null})", R"({"password":"***","encrypt.key":"***"})"},
      {R"({"encrypt.key":{"a":"}"},"b":[1,{"password":"x"}]})", R"({"encrypt.key":"***","b":[1,{"password":"***"}]})"},
      {R"([{"password":"a"},{"password":""}])", R"([{"password":"***"},{"password":"***"}])"},
      {R"(json call failed: {"password":"abc)", R"(json call failed: {"password":"***)"},
      {R"(text "password": secret, more)", R"(text "password": "***", more)"},
      {R"({"password":)", R"({"password":)"},
      {R"({"username":"password","passwords":"x","Password":"y"})", R"({"username":"password","passwords":"x","Password":"y"})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
}

}  // namespace
