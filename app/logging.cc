/*
 * Formats log lines and, for real loggers, appends them to one file per run; also redacts secret
 * values in text. A message passes shouldLog, is formatted on the caller's thread by formatLine
 * and vformat, and goes to write. LoggerObject hands the line to the single LogWriter, whose lock
 * covers both the path computation and each open-append-close. redactSecrets scans text with
 * helpers that skip strings, nested values and bare values without parsing JSON.
 */
#include "app/logging.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>

#include "platform/process.h"

namespace {

// Starts at 0, so developer mode stays off until setDeveloperLevel raises it above 50.
std::atomic<int> g_developer_level{0};

std::string vformat(const char* format, va_list args) VELOXA_PRINTF_FORMAT(1, 0);
std::string vformat(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  // A null buffer of size 0 makes vsnprintf only count; a copy is consumed here, so args is still
  // usable for the real pass below.
  const int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (size <= 0) return {};
  // One extra byte holds the terminator that vsnprintf writes, and resize then drops it; size 5,
  // for example, allocates 6 and keeps 5.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(size));
  return text;
}

}  // namespace

// Lets the variadic operations share one body.
#define VELOXA_FORWARD_TO_LOGV(level) \
  do {                                \
    if (!shouldLog(level)) return;    \
    va_list args;                     \
    va_start(args, format);           \
    logV(level, format, args);        \
    va_end(args);                     \
  } while (false)

const char* logLevelName(int level) {
  switch (level) {
    case kLogFatal: return "Fatal";
    case kLogError: return "Error";
    case kLogWarn: return "Warn";
    case kLogInfo: return "Info";
    case kLogDebug: return "Debug";
    default: return "";
  }
}

void ZunLogger::write(const std::string& text) {
  // Linux has no debugger output channel; standard error stands in for it
  // when a developer asks for it.
  if (std::getenv("VELOXA_DEBUG_OUTPUT") != nullptr) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

std::string ZunLogger::formatLine(int level, const char* format, va_list args) const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);

  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d [", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  std::string line = prefix;
  line += name_;
  line += "][";
  line += logLevelName(level);
  std::snprintf(prefix, sizeof prefix, "][%ld] ", static_cast<long>(gettid()));
  line += prefix;
  // args is consumed here, so each formatLine call needs its own va_list.
  line += vformat(format, args);
  line += '\n';
  return line;
}

void ZunLogger::logV(int level, const char* format, va_list args) {
  if (!shouldLog(level)) return;
  write(formatLine(level, format, args));
}

void ZunLogger::log(int level, const char* format, ...) { VELOXA_FORWARD_TO_LOGV(level); }
void ZunLogger::debug(const char* format, ...) { VELOXA_FORWARD_TO_LOGV(kLogDebug); }
void ZunLogger::info(const char* format, ...) { VELOXA_FORWARD_TO_LOGV(kLogInfo); }
void ZunLogger::warn(const char* format, ...) { VELOXA_FORWARD_TO_LOGV(kLogWarn); }
void ZunLogger::error(const char* format, ...) { VELOXA_FORWARD_TO_LOGV(kLogError); }
void ZunLogger::fatal(const char* format, ...) { VELOXA_FORWARD_TO_LOGV(kLogFatal); }

namespace Logger {

// Every real logger shares the one process-wide writer, so all their lines land in the same file.
void LoggerObject::write(const std::string& text) { logWriter().append(text); }

}  // namespace Logger

LogWriter::LogWriter() : global_(createLogger("global")) {}

void LogWriter::append(std::string_view utf8) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A path shorter than two characters counts as not yet computed; it is empty on the first call
  // and after setBaseDirectory.
  if (path_.size() < 2) {
    const std::string base = base_directory_.empty() ? platform::programDirectory() : base_directory_;
    const std::filesystem::path folder = std::filesystem::path(base) / "Log";
    std::error_code ec;
    // Errors go into ec and are ignored; if the folder is still missing, fopen fails below and the
    // line is dropped.
    if (!std::filesystem::exists(folder, ec)) std::filesystem::create_directory(folder, ec);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    // The %H%M%S part uses the 24-hour clock, so a first line at 2:05:09 PM ends the name with
    // 140509.
    std::strftime(name, sizeof name, "%Y_%m_%d_%H%M%S.txt", &local);
    path_ = (folder / name).string();
  }
  std::FILE* file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr) return;
  std::fwrite(utf8.data(), 1, utf8.size(), file);
  std::fclose(file);
}

std::string LogWriter::path() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return path_;
}

void LogWriter::setBaseDirectory(std::string directory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  base_directory_ = std::move(directory);
  // Clearing the path makes the next append compute a new file under the new directory.
  path_.clear();
}

LogWriter& logWriter() {
  static LogWriter writer;
  return writer;
}

namespace {
// Builds the writer, and with it the "global" logger, before main() runs.
[[maybe_unused]] const bool kWriterBuilt = (logWriter(), true);
}  // namespace

std::shared_ptr<ZunLogger> createLogger(const std::string& name) {
  // The kind is decided once, here; a logger keeps it even if the developer level changes later.
  if (developerMode()) return std::make_shared<Logger::LoggerObject>(name);
  return std::make_shared<Logger::LoggerNull>(name);
}

base::LogSink logSinkFor(const std::string& name) {
  return [logger = createLogger(name)](base::LogLevel level, std::string_view message) {
    // Passing the message through "%.*s" prints any '%' in it literally instead of reading it as a
    // directive, and the message need not be null-terminated.
    logger->log(static_cast<int>(level), "%.*s", static_cast<int>(message.size()), message.data());
  };
}

std::shared_ptr<ZunLogger> globalLogger() { return logWriter().globalLogger(); }

void setDeveloperLevel(int level) { g_developer_level.store(level); }
int developerLevel() { return g_developer_level.load(); }
bool developerMode() { return developerLevel() > 50; }

namespace {

constexpr std::string_view kSecretKeys[] = {"\"password\"", "\"encrypt.key\""};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End (one past the closing quote, or the text's end) of the string literal
// that opens at pos; closed tells which.
std::size_t skipString(std::string_view text, std::size_t pos, bool* closed = nullptr) {
  // A backslash skips the character after it, so an escaped quote does not close the string.
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      if (closed != nullptr) *closed = true;
      return i + 1;
    }
  }
  if (closed != nullptr) *closed = false;
  return text.size();
}

// End of the object or array that opens at pos (to the text's end when it
// is not closed).
std::size_t skipNested(std::string_view text, std::size_t pos) {
  int depth = 0;
  for (std::size_t i = pos; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    // Braces and brackets count into one depth without matching their kinds; strings are skipped
    // whole, so a '}' inside quotes does not count.
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

// End of a bare value (number, true, false, null, or anything else that is
// not JSON) starting at pos.
std::size_t skipBare(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// Finds the next secret key followed by a colon at or after pos; returns
// the position of its value (after blanks) or npos.
std::size_t nextSecretValue(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_length = 0;
    for (std::string_view key : kSecretKeys) {
      const std::size_t at = text.find(key, pos);
      if (at < best) {
        best = at;
        best_length = key.size();
      }
    }
    if (best == std::string_view::npos) return best;
    std::size_t i = best + best_length;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ':') {
      ++i;
      while (i < text.size() && isSpace(text[i])) ++i;
      return i;
    }
    // A key's text used as a value, or without a colon: not a secret.
    pos = best + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// For {"password": "abc", "x":1}, the value is found at the quote before abc and the text up to it
// is copied. skipString then jumps past the closing quote and "***" in quotes is written. The rest
// is copied, giving {"password": "***", "x":1}.
std::string redactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t value = nextSecretValue(text, pos);
    if (value == std::string_view::npos || value >= text.size()) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, value - pos));
    const char first = text[value];
    if (first == '"') {
      bool closed = false;
      pos = skipString(text, value, &closed);
      // An unterminated string, as in a truncated line, is redacted to the end and gets no closing
      // quote.
      out += closed ? "\"***\"" : "\"***";
    } else if (first == '{' || first == '[') {
      out += "\"***\"";
      pos = skipNested(text, value);
    } else {
      const std::size_t end = skipBare(text, value);
      // An empty bare value, as in {"password":}, inserts nothing, and the '}' is copied on the
      // next pass.
      if (end > value) out += "\"***\"";
      pos = end;
    }
  }
}
