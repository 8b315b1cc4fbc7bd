#pragma once
// The crash handler: on a fatal event it writes the crash report (keyed
// sections: product data, the event, thread stacks, modules, registers)
// into "Errors" beside the application bundle, starts the error reporter
// with the report's path and ends the process with exit code 1.
//
// Everything the report needs is captured when the handler is registered
// (the crash information, the folders, the reporter's executable and
// arguments) into one immutable record that is published as a whole; the
// fatal path only reads it, writes with raw system calls and builds its
// text in a fixed arena taken at registration. Register, SetReporterPath
// and AddAttachment are for one thread at a time (the program's start-up).

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "crash/CrashCapture.h"

namespace Bootstrapper {

struct CrashInfo {
  int32_t projectId = -1;  // -1 leaves the section out and suppresses the launch
  char application[256] = {};
  char buildNumber[256] = {};
  char module[256] = {};
  char language[64] = {};
  char reportPath[1024] = {};  // "" is the report file's own path
  int32_t issueKind = 0;       // 0 an exception
  int32_t priority = -1;
  int32_t platform = 2;
};

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = 0;
}

// "All", "All PC", "All Mac"; "None" for any other value.
const char* CrashPlatformName(int32_t platform);
// "1 - Critical" ... "4 - Low"; "None" for any other value.
const char* CrashPriorityName(int32_t priority);

// One report file: created exclusively, without following links, 0644,
// in an "Errors" folder (0755) of the given directory. Async-signal-safe.
class CrashReportFile {
 public:
  CrashReportFile() = default;
  ~CrashReportFile();
  CrashReportFile(const CrashReportFile&) = delete;
  CrashReportFile& operator=(const CrashReportFile&) = delete;

  // `directory` holds the application bundle; `stamp` is the time stamp
  // ("2013-05-01 14.03.22"). When the name exists already the process id is
  // added to it ("2013-05-01 14.03.22 Crash 4242.txt"); nothing is ever
  // overwritten.
  bool Open(const char* directory, const char* stamp);
  bool WriteSection(const char* key, const char* value, size_t length);
  bool WriteSection(const char* key, const char* value);
  bool WriteText(const char* text, size_t length);
  bool WriteText(const char* text);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const char* Path() const { return path_; }

 private:
  int fd_ = -1;
  char path_[1200] = {};
};

class CrashHandler {
 public:
  // Fills the crash information (called when the handler is registered).
  using InfoCallback = std::function<void(CrashInfo& info)>;

  static CrashHandler& Instance();

  // Stores the path when it is an acceptable reporter bundle
  // (IsAcceptableReporter); otherwise keeps the previous one and answers false.
  bool SetReporterPath(const std::string& path);
  std::string GetReporterPath() const;
  // Calls the callback now to capture the crash information, installs the
  // crash capture with OnFatalEvent, answers true.
  bool Register(InfoCallback callback);
  void AddAttachment(const std::string& path);

  // The capture's report callback: report, launch, exit code 1.
  static int OnFatalEvent(const CrashEvent& event);
  bool ReportAndLaunch(const CrashEvent* event);
  // Writes the report; `info` receives the captured information with the
  // report's path. False when no complete report was written.
  bool WriteReport(const CrashEvent* event, CrashInfo& info);
  bool LaunchReporter(const CrashInfo& info);

  // The TextWriter function over a CrashArena (null context: nothing).
  static void AppendText(void* context, const char* text);

  // A reporter bundle is accepted when it is a directory that, with the
  // folder that holds it and its executable (when it has one), is owned by
  // root or this user and writable by neither group nor others.
  static bool IsAcceptableReporter(const std::string& bundle, std::string* executable = nullptr);
  // The reporter's arguments for a report path: the path, "-simple", then
  // "-attachment <path>" for each attachment.
  std::vector<std::string> ReporterArguments(const std::string& reportPath) const;

  // Tests: the folder that receives "Errors" (default: the folder holding
  // the application bundle) and the time stamp of a report made now.
  void SetApplicationDirectory(const std::string& directory);
  std::string TimeStamp() const;

 private:
  CrashHandler() = default;
  void Publish();
};

// The fixed text buffer the report's sections are built in.
struct CrashArena {
  char* base = nullptr;
  size_t size = 0;
  size_t used = 0;
  void Reset() {
    used = 0;
    if (base && size) base[0] = 0;
  }
};

}  // namespace Bootstrapper
