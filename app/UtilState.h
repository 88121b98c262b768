// The program-wide state behind cUtil. Only app/ sources include this.
#pragma once
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Util.h"

struct cUtilState {
  std::string nameVersion;
  std::string programPath, programDir, stateDir;
  int utcOffset = 0;
  bool daylight = false;

  std::unique_ptr<platform::cSettings> settings;
  // Problems the settings met while the state was being made (under the
  // lock that the error log takes too): reported once the lock is let go.
  std::mutex heldReportsMutex;
  bool holdReports = true;
  std::vector<std::string> heldReports;

  std::array<cProgressSlot, 25> progress;
  std::atomic<int> modalCount{0};

  mutable std::mutex displayMutex;  // colours and fonts
  std::array<cRgb, kColorCount> colors;
  std::array<std::array<cFontSpec, FONT_COUNT>, 2> fontSets;
  int currentFontSet = 0;

  std::array<std::vector<std::string>, 2> wordLists;

  mutable std::mutex tempMutex;
  std::string tempRoot;      // private 0700 folder of this process
  int tempCounter = 0;
  std::multimap<int, std::string> tempFiles;  // owner -> path

  mutable std::mutex statusMutex;
  std::string statusLine;

  // Trace log: read "Debug"/"Program" until it is on; then the file is
  // emptied once and appended to for the rest of the run.
  std::atomic<bool> traceStarted{false};
  std::mutex traceStartMutex;
  std::atomic<bool> logDirReported{false};
};

// Access to the live state for the app/ sources (null before the first handle).
struct cUtilAccess {
  static cUtilState* State();
};
