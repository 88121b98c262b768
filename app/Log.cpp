/*
 * Formats lines and appends them to the trace and error files in the state folder, converting each
 * line from Latin-1 to UTF-8 as it is written. Both loggers do nothing until cUtil's state exists
 * with a state folder. The first trace call of a run empties the trace file, guarded by a
 * double-checked flag and a mutex. A failed write is reported on standard error once per run,
 * through one flag shared by both files.
 */
#include "app/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/Hooks.h"
#include "app/Latin1.h"
#include "app/Strings.h"
#include "app/Time.h"
#include "app/UtilState.h"
#include "platform/Paths.h"

namespace {

constexpr size_t kTraceLineMax = 200;
constexpr size_t kErrorLineMax = 400;
constexpr size_t kMessageMax = 4000;

// Messages longer than 3999 bytes are cut by vsnprintf.
std::string FormatV(const char* format, va_list args) {
  char buffer[kMessageMax];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

// A folder that cannot be written is said once on the standard error stream;
// the program goes on without the log.
void WriteLogLine(cUtilState* state, const char* fileName, const std::string& line) {
  std::string path = state->stateDir + "/" + fileName;
  if (platform::AppendFile(path, Latin1ToUtf8(line))) return;
  // exchange returns the old flag, so only the first failure prints.
  if (!state->logDirReported.exchange(true))
    std::fprintf(stderr, "Orbalux: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace

std::string FormatTraceLine(long long now, int utcOffset, const std::string& message) {
  // Subtracting utcOffset and formatting with gmtime_r gives local wall time. Example: now 0 with
  // utcOffset -3600 gives 1970-01-01 01.00.00.
  time_t local = static_cast<time_t>(now - utcOffset);
  struct tm t {};
  gmtime_r(&local, &t);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04i-%02i-%02i %02i.%02i.%02i  ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp + message;
  // Cut to 198 bytes so that the line with its CR LF is at most 200.
  if (line.size() > kTraceLineMax - 2) line.resize(kTraceLineMax - 2);
  return line + "\r\n";
}

std::string FormatErrorLine(long long now, int utcOffset, const std::string& nameVersion, const std::string& message) {
  std::string text = message;
  for (char& c : text)
    if (c == '\n') c = ' ';
  // A zero time writes string 20037 instead of a date.
  std::string when = now == 0 ? LoadString(20037) : FormatDateTime(now, utcOffset);
  std::string line = when + "  " + nameVersion + "  " + text;
  if (line.size() > kErrorLineMax - 2) line.resize(kErrorLineMax - 2);
  return line + "\r\n";
}

void LogTrace(const char* format, ...) {
  cUtilState* state = cUtilAccess::State();
  if (!state || state->stateDir.empty()) return;
  if (!state->traceStarted.load()) {
    std::lock_guard lock(state->traceStartMutex);
    // Checked again under the mutex so only one thread empties the file. When "Debug"/"Program" is
    // 0 the flag stays unset, so each later call reads the setting again under the lock and logs
    // nothing.
    if (!state->traceStarted.load()) {
      if (state->settings->GetInt("Debug", "Program", 1) == 0) return;
      std::string path = state->stateDir + "/Orbalux.trc";
      // The first line of a run replaces the previous run's file.
      if (!platform::WriteFileAtomic(path, "") && !state->logDirReported.exchange(true))
        std::fprintf(stderr, "Orbalux: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      state->traceStarted = true;
    }
  }
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  WriteLogLine(state, "Orbalux.trc", FormatTraceLine(CurrentTime(), state->utcOffset, message));
}

void LogError(const char* format, ...) {
  cUtilState* state = cUtilAccess::State();
  if (!state || state->stateDir.empty()) return;
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  WriteLogLine(state, "Orbalux.err", FormatErrorLine(CurrentTime(), state->utcOffset, state->nameVersion, message));
}

void LogSystemError(int code) {
  // Zero means the current errno, read here before strerror or the logger can change it.
  if (code == 0) code = errno;
  std::string text = std::strerror(code);
  LogError("%s", text.c_str());
  ShowMessage(text, MB_OK | MB_ICONINFORMATION, 0);
}
