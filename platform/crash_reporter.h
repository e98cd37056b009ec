// Crash reporter: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) writes a text report into a report directory, then lets the
// signal take its course.
//
// A report holds the application name and version, the upload URL, the
// process id, the time, the custom properties in the order they were added,
// the signal (number, name, fault address) and a backtrace of the crashing
// thread. Its file is "<report dir>/crash_<unix seconds>_<pid>.txt", mode
// 0600. Only the first crash of a process writes a report.
//
// After the report the signal goes on to the handler that was installed
// before install(): a handler function is called; a default or ignore
// disposition is replaced by the default and the signal raised again, so the
// process still dies by that signal (and dumps core where enabled). Reports
// are not uploaded; the upload URL is recorded in each report for the tool
// that collects them.
//
// The handlers run on an alternate signal stack so a stack overflow can be
// reported: install() gives the installing thread one; other threads get one
// by calling useAlternateSignalStack(). A thread without one still reports
// every crash except a stack overflow.
//
// Only one reporter can be installed per process (signal dispositions are
// process-wide): install() while any reporter is installed fails with
// lastErrorMessage() "crash reporter already installed"; uninstall the first
// one (or destroy it) before installing another.
//
// All operations may be called from any thread; they are serialised
// internally. Everything the signal handler needs is prepared by install()
// and addProperty(), so the handler itself only makes async-signal-safe calls.
#pragma once

#include <string>

namespace platform {

struct CrashReporterInfo {
  std::string application_name;
  std::string application_version;
  std::string upload_url;
  // Created when missing. Empty means "<program dir>/CrashReports".
  std::string report_directory;
};

class CrashReporter {
 public:
  CrashReporter() = default;
  // Uninstalls when this reporter is the installed one.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Installs the signal handlers. 0 on success; otherwise nonzero, nothing
  // changed, and lastErrorMessage() says why (already installed, report
  // directory not creatable, a handler refused by the kernel).
  [[nodiscard]] int install(const CrashReporterInfo& info);

  // Adds a property to later reports; a name added again gets the new value.
  // Newlines in names and values are written as "\n". 0 on success; nonzero
  // when this reporter is not installed or the name is empty.
  int addProperty(const std::string& name, const std::string& value);

  // Puts back the handlers that were installed before install() (where a
  // handler is still ours; one installed after us is left alone and keeps
  // chaining to us, and we then only pass the signal on). 0 on success,
  // nonzero when this reporter is not installed.
  int uninstall();

  [[nodiscard]] bool installed() const;
  // Text of the last failure of this reporter, "" after a success.
  [[nodiscard]] std::string lastErrorMessage() const;
  // Directory the reports go to ("" until installed).
  [[nodiscard]] std::string reportDirectory() const;

  // Gives the calling thread an alternate signal stack (kept until the
  // thread ends) unless it already has one. False when the kernel refuses.
  static bool useAlternateSignalStack();

 private:
  bool installed_ = false;
  std::string last_error_;
  std::string report_directory_;
};

}  // namespace platform
