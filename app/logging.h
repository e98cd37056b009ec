// Diagnostic logging for developers.
//
// Components hold a named logger from createLogger(). Outside developer mode
// every logger is a Logger::LoggerNull that discards everything at once; in
// developer mode (developerLevel() > 50) createLogger() hands out
// Logger::LoggerObject loggers, whose lines go through the process-wide log
// writer into one file per run: "<program dir>/Log/yyyy_MM_dd_HHmmss.txt"
// (local time of the first line; 24-hour clock). Whether a logger is real or
// null is fixed when it is created.
//
// A line is "HH:MM:SS.mmm [name][Level][tid] message\n": local time with
// milliseconds, the logger's name, the level's name ("" for levels outside
// 1..5) and the kernel thread id. Texts are UTF-8 throughout.
//
// Any thread may log. A line is formatted on the caller's thread; the
// writer's lock covers computing the path and the open-append-close of each
// line, so lines from different threads never mix.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log_sink.h"

#define VELOXA_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))

// Levels: 1 "Fatal", 2 "Error", 3 "Warn", 4 "Info", 5 "Debug"; any other
// level has the name "".
inline constexpr int kLogFatal = 1;
inline constexpr int kLogError = 2;
inline constexpr int kLogWarn = 3;
inline constexpr int kLogInfo = 4;
inline constexpr int kLogDebug = 5;
[[nodiscard]] const char* logLevelName(int level);

// Base of all loggers. A message of level L passes when the logger is
// enabled and its level is >= L; a new logger is enabled with level 6, so
// every named level passes. The base writes a line to standard error when
// the environment variable VELOXA_DEBUG_OUTPUT is set, and nowhere
// otherwise. Level and switch may be changed while other threads log.
class ZunLogger {
 public:
  ZunLogger() = default;
  explicit ZunLogger(std::string name) : name_(std::move(name)) {}
  virtual ~ZunLogger() = default;
  ZunLogger(const ZunLogger&) = delete;
  ZunLogger& operator=(const ZunLogger&) = delete;

  virtual void setEnabled(bool enabled) { enabled_.store(enabled); }
  [[nodiscard]] virtual bool isEnabled() const { return enabled_.load(); }
  [[nodiscard]] virtual bool levelAllows(int level) const { return level_.load() >= level; }
  virtual void setLevel(int level) { level_.store(level); }
  [[nodiscard]] virtual int getLevel() const { return level_.load(); }

  // Writes one finished line (with its "\n").
  virtual void write(const std::string& text);
  // Formats a line when shouldLog(level) and writes it.
  virtual void logV(int level, const char* format, va_list args) VELOXA_PRINTF_FORMAT(3, 0);
  virtual void log(int level, const char* format, ...) VELOXA_PRINTF_FORMAT(3, 4);
  virtual void debug(const char* format, ...) VELOXA_PRINTF_FORMAT(2, 3);
  virtual void info(const char* format, ...) VELOXA_PRINTF_FORMAT(2, 3);
  virtual void warn(const char* format, ...) VELOXA_PRINTF_FORMAT(2, 3);
  virtual void error(const char* format, ...) VELOXA_PRINTF_FORMAT(2, 3);
  virtual void fatal(const char* format, ...) VELOXA_PRINTF_FORMAT(2, 3);
  [[nodiscard]] virtual bool shouldLog(int level) const { return isEnabled() && levelAllows(level); }

  [[nodiscard]] const std::string& name() const { return name_; }

 protected:
  // The whole line for a message: prefix, the formatted message, "\n".
  [[nodiscard]] std::string formatLine(int level, const char* format, va_list args) const
      VELOXA_PRINTF_FORMAT(3, 0);

 private:
  const std::string name_;
  std::atomic<bool> enabled_{true};
  std::atomic<int> level_{6};
};

namespace Logger {

// A real logger: its lines go to the log writer.
class LoggerObject : public ZunLogger {
 public:
  explicit LoggerObject(std::string name) : ZunLogger(std::move(name)) {}
  void write(const std::string& text) override;
};

// Discards everything; only the switch and level keep the base behaviour.
class LoggerNull : public ZunLogger {
 public:
  using ZunLogger::ZunLogger;
  void write(const std::string&) override {}
  void logV(int, const char*, va_list) override {}
  void log(int, const char*, ...) override {}
  void debug(const char*, ...) override {}
  void info(const char*, ...) override {}
  void warn(const char*, ...) override {}
  void error(const char*, ...) override {}
  void fatal(const char*, ...) override {}
};

}  // namespace Logger

// The process-wide log writer. Built during static initialisation, together
// with its "global" logger, which is therefore always a null logger.
class LogWriter {
 public:
  LogWriter();

  // Appends bytes to this run's log file. The file's path is computed on the
  // first call (creating the "Log" folder) and kept for the rest of the run;
  // each call opens the file (creating it), appends, and closes it. When the
  // file cannot be opened the bytes are dropped. Thread-safe.
  void append(std::string_view utf8);

  // Path of this run's log file, "" before the first line.
  [[nodiscard]] std::string path() const;

  // The folder that holds "Log"; the program directory unless set. Setting
  // it forgets this run's path, so the next line starts a new file there.
  // Meant for tests.
  void setBaseDirectory(std::string directory);

  [[nodiscard]] std::shared_ptr<ZunLogger> globalLogger() const { return global_; }

 private:
  mutable std::recursive_mutex mutex_;
  std::string base_directory_;
  std::string path_;
  std::shared_ptr<ZunLogger> global_;
};

LogWriter& logWriter();

// A Logger::LoggerObject named name in developer mode, else a
// Logger::LoggerNull. The caller shares ownership.
[[nodiscard]] std::shared_ptr<ZunLogger> createLogger(const std::string& name);
// A sink for components below app/ that writes each message as a line of
// the logger named name at the sink's level (the numbers match). The logger
// is created now, so whether it is real is decided by the developer mode at
// this moment.
[[nodiscard]] base::LogSink logSinkFor(const std::string& name);
// The log writer's "global" logger.
[[nodiscard]] std::shared_ptr<ZunLogger> globalLogger();

// Developer mode: on when the level is above 50. Set once at start-up from
// the developer file; loggers created before keep being what they were.
void setDeveloperLevel(int level);
[[nodiscard]] int developerLevel();
[[nodiscard]] bool developerMode();

// text with the values of every "password" and "encrypt.key" key replaced:
// a string value's characters become "***" (quotes kept), any other value
// (number, literal, object, array) becomes "***" in quotes. Works on any
// text, valid JSON or not (truncated, with a prefix, ...); a string value
// cut off by the end of the text is redacted to the end.
[[nodiscard]] std::string redactSecrets(std::string_view text);
