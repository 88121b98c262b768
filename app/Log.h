// The two diagnostic logs in cUtil's StateDir():
//  "Orbalux.trc" - trace, on by default ("Debug"/"Program"); the first write
//                  of a run empties it; lines cut to 200 bytes;
//  "Orbalux.err" - errors, always appended; lines cut to 400 bytes.
// Each line is one open/write/close, from any thread, so nothing is lost in a
// crash and lines never interleave. Messages are ISO 8859-1 and are written
// to the files as UTF-8.
#pragma once
#include <string>

void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs the system's text for an errno value (0: the current errno) and shows
// it in a box with the information icon.
void LogSystemError(int code = 0);

// The line formats, exposed for tests.
std::string FormatTraceLine(long long now, int utcOffset, const std::string& message);
std::string FormatErrorLine(long long now, int utcOffset, const std::string& nameVersion, const std::string& message);
