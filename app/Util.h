// cUtil: the handle to the program-wide shared state. It has no data of its
// own; the first handle constructed initialises the state (name and version,
// first-run and program-moved checks, program folder, time zone, colours,
// fonts, word lists) and the destruction of the last handle releases it
// (temporary files deleted, word lists freed). Everything the program shares
// between windows and threads lives here and nowhere else.
//
// Paths: settings in $XDG_CONFIG_HOME/Orbalux/Orbalux.ini; logs and traces in
// $XDG_STATE_HOME/Orbalux (0700); read-only resources beside the program.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Settings.h"

struct cRgb {
  int red = 0, green = 0, blue = 0;
  bool operator==(const cRgb&) const = default;
};

struct cFontSpec {
  std::string face;
  int height = -12;   // logical units; negative: character height in pixels
  int weight = 400;   // 400 normal, 700 bold
  bool italic = false, underline = false, strikeOut = false;
  bool operator==(const cFontSpec&) const = default;
};

enum FontId { FONT_NORMAL, FONT_TEXT, FONT_HEADER, FONT_PRINT, FONT_CHATHDR, FONT_CHATTXT, FONT_COUNT };
constexpr int kColorCount = 41;

// A position and a maximum that a background job writes and the windows read.
class cProgressSlot {
 public:
  void Set(int position, int maximum);
  std::pair<int, int> Get() const;
  void Clear() { Set(0, 0); }
 private:
  mutable std::mutex mutex_;
  int position_ = 0, maximum_ = 0;
};

struct cUtilState;

class cUtil {
 public:
  cUtil();
  cUtil(const cUtil&);
  cUtil& operator=(const cUtil&) = delete;
  ~cUtil();

  static int LiveHandles();

  const std::string& NameVersionText() const;
  const std::string& ProgramDir() const;   // the program file's folder
  const std::string& ProgramPath() const;  // the program file
  const std::string& StateDir() const;     // logs and traces, 0700
  int UtcOffsetSeconds() const;            // local time = UTC - this, fixed at start
  bool DaylightAtStart() const;

  platform::cSettings& Settings() const;
  // Reads through the program's table of defaults (app/Defaults.h).
  int GetInt(std::string_view section, std::string_view key) const;
  std::string GetText(std::string_view section, std::string_view key) const;

  cProgressSlot& Progress(unsigned messageId) const;  // 1324 .. 1348
  std::atomic<int>& ModalCount() const;

  cRgb Color(int index) const;                 // 0 .. 40, in the order of ColorKey
  void SetColor(int index, cRgb color) const;  // in memory; SaveColors writes all
  void LoadColors() const;
  void SaveColors() const;
  cFontSpec Font(int id) const;                // of the current set
  void ReloadFonts() const;                    // builds the other set and makes it current

  const std::vector<std::string>& WordList(int which) const;  // 1 or 2

  // Temporary files: a private 0700 folder per process; numbered
  // sub-folders "~Orbalux_%04i" on request; files listed with an owner.
  std::string TempDirectory() const;  // "" on failure (logged)
  void AddTempFile(int owner, const std::string& path) const;
  void DeleteTempFiles(int owner) const;  // owner -1: all; undeletable ones stay listed
  size_t TempFileCount() const;

  // The application status line (256 bytes), from any thread.
  void SetStatusLine(const std::string& line) const;
  std::string StatusLine() const;

  // Whether the trace log is on for this run, and whether its file was started.
  bool TraceStarted() const;

 private:
  friend struct cUtilAccess;
  cUtilState* state_;
};

// Names of the settings keys of the colours and fonts, in index order.
const char* ColorKey(int index);
const char* FontPrefix(int id);
// "12,34" reads as 12,34,0; missing numbers count as 0.
cRgb ParseColor(std::string_view text);
std::string FormatColor(cRgb color);

// Writes the window placement of a window kind ("Conf", "Name", "Line%i" ...)
// into "Windows"; restore gives false unless "%sBottom" is non-zero.
struct cPlacement {
  int state = 0, minX = 0, minY = 0, maxX = 0, maxY = 0, left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const cPlacement&) const = default;
};
void SavePlacement(const std::string& name, const cPlacement& placement);
bool RestorePlacement(const std::string& name, cPlacement& placement);

// The status line from any thread: formats, stores under the lock and posts
// UM_STATUS_LINE. An empty line clears the pane.
void ShowStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program's name and version, assembled at run time.
std::string BuildNameVersionText();
