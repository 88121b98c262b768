/*
 * Keeps one reference-counted program-wide state behind every cUtil handle. The first handle
 * creates it under stateMutex, then lets the lock go before the slow steps that show boxes, log
 * and read settings. The last handle's destructor detaches it under the lock and releases it
 * outside. Problems the settings report while the lock is held are queued and logged afterwards.
 * Colours and fonts, temporary files and the status line each sit behind their own mutex. The free
 * helpers parse colours, store window placements and post the status line.
 */
#include "app/Util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

#include "app/Defaults.h"
#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Mailto.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/UtilState.h"
#include "platform/Paths.h"

#ifndef ORBALUX_VERSION
#define ORBALUX_VERSION "0.1.0"
#endif

namespace {

// The one program-wide state and its handle count, created by the first
// handle and released by the last.
std::mutex stateMutex;
// Non-null exactly while liveHandles is above zero; both change only under stateMutex.
cUtilState* liveState = nullptr;
int liveHandles = 0;

constexpr int kWelcomeText = 1458;
constexpr int kUpgradeText = 1457;
constexpr int kProgramMovedText = 1459;

struct cColorDefault {
  const char* key;
  cRgb rgb;
};
// Indexed by colour number. LoadColors falls back to these entries and ColorKey hands out their
// keys, so this order is the settings' index order.
constexpr cColorDefault kColors[kColorCount] = {
    {"NormalBack", {255, 255, 255}}, {"NormalFor", {0, 0, 0}},        {"NormalSelBack", {0, 64, 128}},
    {"NormalSelFor", {255, 255, 255}}, {"NewsBack", {255, 255, 255}}, {"NewsFor", {0, 0, 255}},
    {"NewsSelBack", {0, 64, 128}},   {"NewsSelFor", {255, 255, 0}},   {"TextBack", {255, 255, 235}},
    {"TextFor", {0, 0, 0}},          {"QuoteBack", {255, 255, 255}},  {"QuoteFor", {0, 128, 0}},
    {"UrlBack", {255, 255, 255}},    {"UrlFor", {0, 0, 255}},         {"MailBack", {255, 255, 255}},
    {"MailFor", {0, 128, 128}},      {"StrBack", {255, 255, 255}},    {"StrFor", {255, 0, 0}},
    {"TextSelBack", {0, 255, 255}},  {"TextSelFor", {0, 0, 0}},       {"NormalHdrBack", {255, 255, 0}},
    {"NormalHdrFor", {0, 0, 0}},     {"LocalHdrBack", {255, 0, 0}},   {"LocalHdrFor", {0, 0, 0}},
    {"Text1Back", {255, 255, 255}},  {"Text1For", {255, 0, 0}},       {"Text2Back", {255, 255, 0}},
    {"Text2For", {0, 0, 255}},       {"LocalBack", {255, 255, 255}},  {"LocalFor", {0, 0, 0}},
    {"UnknownBack", {0, 128, 128}},  {"UnknownFor", {255, 255, 255}}, {"SearchBack", {255, 255, 255}},
    {"SearchFor", {255, 128, 255}},  {"PrintBack", {255, 255, 255}},  {"PrintFor", {0, 0, 0}},
    {"ChatBack", {255, 255, 235}},   {"ChatHdrIn", {255, 0, 0}},      {"ChatTxtIn", {0, 0, 0}},
    {"ChatHdrOut", {0, 128, 0}},     {"ChatTxtOut", {0, 0, 0}},
};

struct cFontDefault {
  const char* prefix;
  const char* face;
  int height, weight;
};
constexpr cFontDefault kFonts[FONT_COUNT] = {
    {"Normal", "Arial", -12, 400},        {"Text", "Courier New", -12, 400},   {"Header", "Courier New", -12, 400},
    {"Print", "Courier New", -10, 400},   {"ChatHdr", "Courier New", -12, 700}, {"ChatTxt", "Courier New", -12, 400},
};

void ReportSettingsProblem(const std::string& message) { LogError("%s", message.c_str()); }

// Welcome and upgrade: a stored version lower than ours (byte-wise) shows a
// box once, then ours is stored.
void CheckFirstRun(cUtilState& s) {
  std::string stored = s.settings->GetText("Settings", "Version", "");
  // An empty stored version compares lower than ours, so a first start gets the welcome text and a
  // lower stored version the upgrade text. An equal or higher one returns with nothing shown or
  // stored.
  if (stored.compare(s.nameVersion) >= 0) return;
  cMessageBox box{LoadString(stored.empty() ? kWelcomeText : kUpgradeText), s.nameVersion,
                  MB_OK | MB_ICONINFORMATION | MB_TASKMODAL, 0, false, true};
  // ModalCount stays raised while the box waits for the user.
  ++s.modalCount;
  CurrentHooks().asker->Ask(box);
  --s.modalCount;
  s.settings->SetText("Settings", "Version", s.nameVersion);
}

// A program started from another folder than last time must not open the
// last database on its own: the user opens it by hand.
bool CheckProgramMoved(cUtilState& s) {
  std::string stored = s.settings->GetText("Settings", "ProgramPath", "");
  // The first start has nothing stored: it only records the path and reports not moved. A
  // different stored path shows the warning, forgets Database/LastFile and reports moved.
  if (stored == s.programPath) return false;
  if (!stored.empty()) {
    cMessageBox box{LoadString(kProgramMovedText), "", MB_OK | MB_ICONWARNING, 0, true, true};
    ++s.modalCount;
    CurrentHooks().asker->Ask(box);
    --s.modalCount;
    s.settings->Delete("Database", "LastFile");
  }
  s.settings->SetText("Settings", "ProgramPath", s.programPath);
  return !stored.empty();
}

void TraceSystem(cUtilState& s) {
  LogTrace("%s started", s.nameVersion.c_str());
  LogTrace("Path=%s", s.programDir.c_str());
  struct utsname u;
  if (uname(&u) == 0) LogTrace("System=%s %s %s", u.sysname, u.release, u.machine);
}

// Local time is UTC minus the offset fixed here for the whole run, also
// after a change to or from daylight time during the run.
void FixTimeZone(cUtilState& s) {
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  // If the local time cannot be had, the offset is zero and stored times show as UTC.
  if (!localtime_r(&now, &local)) {
    LogTrace("Cannot determine the current time zone");
    s.utcOffset = 0;
    s.daylight = false;
  } else {
    // tm_gmtoff is seconds east of UTC: one hour east it is 3600, giving -60 minutes and utcOffset
    // -3600, so local = UTC - (-3600).
    int biasMinutes = static_cast<int>(-local.tm_gmtoff / 60);
    if (local.tm_isdst > 0)
      LogTrace("Time-zone=%s Daylight saving time", tzname[0]);
    else
      LogTrace("Time-zone=%s", tzname[0]);
    LogTrace("Local time relative UTC = %i minutes", biasMinutes);
    s.utcOffset = biasMinutes * 60;
    s.daylight = local.tm_isdst > 0;
  }
}

// One word a line, CR LF or LF; the list ends at the first empty line.
std::vector<std::string> LoadWordList(const std::string& path) {
  std::vector<std::string> words;
  std::string bytes;
  if (!platform::ReadFile(path, bytes)) return words;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string word = bytes.substr(pos, end - pos);
    if (!word.empty() && word.back() == '\r') word.pop_back();
    if (word.empty()) break;
    words.push_back(std::move(word));
    pos = end + 1;
  }
  return words;
}

void LoadFontSet(cUtilState& s, int set) {
  for (int i = 0; i < FONT_COUNT; ++i) {
    std::string p = kFonts[i].prefix;
    auto& settings = *s.settings;
    // Fills only the given set. ReloadFonts calls it under displayMutex for the set not in use;
    // InitialiseState calls it for set 0 without the lock.
    cFontSpec& f = s.fontSets[set][i];
    f.face = settings.GetText("Fonts", p + "Name", kFonts[i].face);
    f.height = settings.GetInt("Fonts", p + "Height", kFonts[i].height);
    f.weight = settings.GetInt("Fonts", p + "Wight", kFonts[i].weight);  // the stored name is spelled so
    f.italic = settings.GetInt("Fonts", p + "Italic", 0) != 0;
    f.underline = settings.GetInt("Fonts", p + "UnderLine", 0) != 0;
    f.strikeOut = settings.GetInt("Fonts", p + "StrikeOut", 0) != 0;
  }
}

// Runs under stateMutex from the first handle's constructor. If the state folder cannot be made,
// stateDir stays empty and the failure goes to stderr instead of the log.
cUtilState* CreateState() {
  auto* s = new cUtilState;
  s->nameVersion = BuildNameVersionText();
  s->programPath = platform::ExecutablePath();
  s->programDir = platform::DirName(s->programPath);
  std::string stateDir = platform::StateDir();
  if (platform::MakePrivateDir(stateDir))
    s->stateDir = stateDir;
  else
    std::fprintf(stderr, "Orbalux: cannot make the folder %s for logs\n", stateDir.c_str());
  s->settings = std::make_unique<platform::cSettings>(platform::ConfigDir() + "/Orbalux.ini",
                                                      [s](const std::string& message) {
                                                        {
                                                          // While holdReports is set, settings problems are
                                                          // queued rather than logged, because logging takes
                                                          // stateMutex, which the creating constructor holds.
                                                          std::lock_guard lock(s->heldReportsMutex);
                                                          if (s->holdReports) {
                                                            s->heldReports.push_back(message);
                                                            return;
                                                          }
                                                        }
                                                        ReportSettingsProblem(message);
                                                      });
  return s;
}

// The error log takes the state lock: what the settings reported while the
// state was made under it is written now.
void ReportHeldProblems(cUtilState& s) {
  std::vector<std::string> held;
  {
    // The flag is cleared and the queue taken in one locked step. Each report thus reaches the log
    // exactly once: in this batch or directly.
    std::lock_guard lock(s.heldReportsMutex);
    s.holdReports = false;
    held.swap(s.heldReports);
  }
  for (const auto& message : held) ReportSettingsProblem(message);
}

// The steps that need the state to be reachable (logs, boxes). Returns
// whether the program was moved since the last start.
bool InitialiseState(cUtilState& s) {
  // Runs outside stateMutex, after the held reports are written. The colour defaults set here are
  // replaced right after by LoadColors in the constructor.
  CheckFirstRun(s);
  for (auto& cell : s.progress) cell.Clear();
  bool moved = CheckProgramMoved(s);
  TraceSystem(s);
  FixTimeZone(s);
  for (int i = 0; i < kColorCount; ++i) s.colors[i] = kColors[i].rgb;
  LoadFontSet(s, 0);
  s.wordLists[0] = LoadWordList(s.programDir + "/words1.txt");
  s.wordLists[1] = LoadWordList(s.programDir + "/words2.txt");
  return moved;
}

// Called outside stateMutex once the last handle is gone. Listed temporary files are unlinked
// before the whole private folder is removed.
void ReleaseState(cUtilState* s) {
  CurrentHooks().sound->StopBuiltIn();
  {
    std::lock_guard lock(s->tempMutex);
    for (auto& [owner, path] : s->tempFiles) ::unlink(path.c_str());
    if (!s->tempRoot.empty()) platform::RemoveTree(s->tempRoot);
  }
  delete s;
}

}  // namespace

// Null before the first handle and after the last one is destroyed.
cUtilState* cUtilAccess::State() {
  std::lock_guard lock(stateMutex);
  return liveState;
}

std::string BuildNameVersionText() { return std::string("Orbalux ") + ORBALUX_VERSION; }

void cProgressSlot::Set(int position, int maximum) {
  std::lock_guard lock(mutex_);
  position_ = position;
  maximum_ = maximum;
}
std::pair<int, int> cProgressSlot::Get() const {
  std::lock_guard lock(mutex_);
  return {position_, maximum_};
}

cUtil::cUtil() {
  bool first = false;
  {
    // The count and the state pointer change together under the lock. Only the handle that created
    // the state runs the initialisation, after the lock is let go.
    std::lock_guard lock(stateMutex);
    if (liveHandles++ == 0) {
      liveState = CreateState();
      first = true;
    }
    state_ = liveState;
  }
  if (first) {
    ReportHeldProblems(*state_);
    bool moved = InitialiseState(*state_);
    LoadColors();
    // The mailto registration follows the program to its new place.
    if (moved) RegisterMailto(state_->settings->GetInt("Settings", "DefMail", 0) != 0);
  }
}

// A copy is one more handle on the same state and counts like a new one.
cUtil::cUtil(const cUtil&) : cUtil() {}

cUtil::~cUtil() {
  cUtilState* release = nullptr;
  {
    std::lock_guard lock(stateMutex);
    // Only the handle that brings the count to zero detaches the state.
    if (--liveHandles == 0) {
      release = liveState;
      liveState = nullptr;
    }
  }
  if (release) ReleaseState(release);
}

int cUtil::LiveHandles() {
  std::lock_guard lock(stateMutex);
  return liveHandles;
}

const std::string& cUtil::NameVersionText() const { return state_->nameVersion; }
const std::string& cUtil::ProgramDir() const { return state_->programDir; }
const std::string& cUtil::ProgramPath() const { return state_->programPath; }
const std::string& cUtil::StateDir() const { return state_->stateDir; }
int cUtil::UtcOffsetSeconds() const { return state_->utcOffset; }
bool cUtil::DaylightAtStart() const { return state_->daylight; }
platform::cSettings& cUtil::Settings() const { return *state_->settings; }

int cUtil::GetInt(std::string_view section, std::string_view key) const {
  const cSettingDefault* d = FindSettingDefault(section, key);
  // The table's default counts only for a number entry; a missing entry or a text entry gives 0.
  return state_->settings->GetInt(section, key, d && !d->isText ? d->number : 0);
}

std::string cUtil::GetText(std::string_view section, std::string_view key) const {
  // Path/ChatSave defaults to the program folder instead of the table.
  if (section == "Path" && key == "ChatSave") return state_->settings->GetText(section, key, state_->programDir);
  const cSettingDefault* d = FindSettingDefault(section, key);
  return state_->settings->GetText(section, key, d && d->isText ? d->text : "");
}

cProgressSlot& cUtil::Progress(unsigned messageId) const {
  // Unsigned subtraction: PROGRESS_IMPORT 1346 gives slot 22. An id below 1324 wraps to a huge
  // index and, like any id above 1348, falls back to slot 0.
  unsigned index = messageId - kProgressBase;
  return state_->progress[index < state_->progress.size() ? index : 0];
}

std::atomic<int>& cUtil::ModalCount() const { return state_->modalCount; }

const char* ColorKey(int index) { return index >= 0 && index < kColorCount ? kColors[index].key : ""; }
const char* FontPrefix(int id) { return id >= 0 && id < FONT_COUNT ? kFonts[id].prefix : ""; }

cRgb ParseColor(std::string_view text) {
  int values[3] = {0, 0, 0};
  size_t pos = 0;
  // Reads at most three comma-separated parts with atoi. "1,2,3,4" ignores the 4, and a
  // non-numeric or empty part gives 0.
  for (int i = 0; i < 3 && pos <= text.size(); ++i) {
    size_t comma = text.find(',', pos);
    std::string part(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    values[i] = std::atoi(part.c_str());
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return {values[0], values[1], values[2]};
}

std::string FormatColor(cRgb c) {
  return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

cRgb cUtil::Color(int index) const {
  std::lock_guard lock(state_->displayMutex);
  // An index outside 0..40 reads as all zero.
  return index >= 0 && index < kColorCount ? state_->colors[index] : cRgb{};
}

void cUtil::SetColor(int index, cRgb color) const {
  std::lock_guard lock(state_->displayMutex);
  if (index >= 0 && index < kColorCount) state_->colors[index] = color;
}

void cUtil::LoadColors() const {
  std::lock_guard lock(state_->displayMutex);
  for (int i = 0; i < kColorCount; ++i) {
    std::string text = state_->settings->GetText("Colors", kColors[i].key, "");
    // An empty or missing stored value keeps the built-in colour; any other text is parsed.
    state_->colors[i] = text.empty() ? kColors[i].rgb : ParseColor(text);
  }
}

void cUtil::SaveColors() const {
  std::lock_guard lock(state_->displayMutex);
  for (int i = 0; i < kColorCount; ++i)
    state_->settings->SetText("Colors", kColors[i].key, FormatColor(state_->colors[i]));
}

cFontSpec cUtil::Font(int id) const {
  std::lock_guard lock(state_->displayMutex);
  // Out-of-range ids give a default cFontSpec with an empty face.
  return id >= 0 && id < FONT_COUNT ? state_->fontSets[state_->currentFontSet][id] : cFontSpec{};
}

void cUtil::ReloadFonts() const {
  std::lock_guard lock(state_->displayMutex);
  // The other set is built first and only then made current. Under displayMutex, Font thus
  // switches from one complete set to the other in a single step.
  int other = 1 - state_->currentFontSet;
  LoadFontSet(*state_, other);
  state_->currentFontSet = other;
}

// 2 selects the second list; every other value selects the first.
const std::vector<std::string>& cUtil::WordList(int which) const { return state_->wordLists[which == 2 ? 1 : 0]; }

std::string cUtil::TempDirectory() const {
  std::lock_guard lock(state_->tempMutex);
  // The private root is made on first use and kept for the run. A failed mkdtemp leaves tempRoot
  // empty, so the next call tries again. TMPDIR counts only when it starts with a slash.
  if (state_->tempRoot.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/orbalux-XXXXXX";
    if (!mkdtemp(pattern.data())) {  // mkdtemp makes it 0700
      LogSystemError(errno);
      return "";
    }
    state_->tempRoot = pattern;
  }
  char name[32];
  // Each call makes a fresh numbered subfolder, the first ending in _0001. The counter advances
  // even when making the folder fails.
  std::snprintf(name, sizeof name, "/~Orbalux_%04i", ++state_->tempCounter);
  std::string dir = state_->tempRoot + name;
  if (!platform::MakePrivateDir(dir)) {
    LogSystemError(errno);
    return "";
  }
  return dir;
}

void cUtil::AddTempFile(int owner, const std::string& path) const {
  std::lock_guard lock(state_->tempMutex);
  state_->tempFiles.emplace(owner, path);
}

void cUtil::DeleteTempFiles(int owner) const {
  std::lock_guard lock(state_->tempMutex);
  for (auto it = state_->tempFiles.begin(); it != state_->tempFiles.end();) {
    // An entry leaves the list only when its file was removed or was already gone (ENOENT). Other
    // failures keep it listed, so a later call or ReleaseState tries again.
    bool mine = owner == -1 || it->first == owner;
    if (mine && (::unlink(it->second.c_str()) == 0 || errno == ENOENT))
      it = state_->tempFiles.erase(it);
    else
      ++it;
  }
}

size_t cUtil::TempFileCount() const {
  std::lock_guard lock(state_->tempMutex);
  return state_->tempFiles.size();
}

void cUtil::SetStatusLine(const std::string& line) const {
  std::lock_guard lock(state_->statusMutex);
  // At most 255 bytes are kept, as many as ShowStatusLine's buffer can carry.
  state_->statusLine = line.substr(0, 255);
}

std::string cUtil::StatusLine() const {
  std::lock_guard lock(state_->statusMutex);
  return state_->statusLine;
}

bool cUtil::TraceStarted() const { return state_->traceStarted.load(); }

void ShowStatusLine(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // The line is stored before the message is posted, so the user-interface thread, which reads it
  // back with StatusLine on UM_STATUS_LINE, sees the new text; the message itself carries none.
  cUtil().SetStatusLine(buffer);
  PostThreadMessage(UM_STATUS_LINE, 0, 0);
}

void SavePlacement(const std::string& name, const cPlacement& p) {
  auto& settings = cUtil().Settings();
  // Keys are the window kind plus a suffix: "Conf" gives ConfLeft, ConfBottom and so on.
  const std::pair<const char*, int> values[] = {{"State", p.state}, {"MinX", p.minX},   {"MinY", p.minY},
                                                {"MaxX", p.maxX},   {"MaxY", p.maxY},   {"Left", p.left},
                                                {"Top", p.top},     {"Right", p.right}, {"Bottom", p.bottom}};
  for (const auto& [suffix, value] : values) settings.SetInt("Windows", name + suffix, value);
}

bool RestorePlacement(const std::string& name, cPlacement& p) {
  auto& settings = cUtil().Settings();
  cPlacement read;
  read.state = settings.GetInt("Windows", name + "State", 0);
  read.minX = settings.GetInt("Windows", name + "MinX", 0);
  read.minY = settings.GetInt("Windows", name + "MinY", 0);
  read.maxX = settings.GetInt("Windows", name + "MaxX", 0);
  read.maxY = settings.GetInt("Windows", name + "MaxY", 0);
  read.left = settings.GetInt("Windows", name + "Left", 0);
  read.top = settings.GetInt("Windows", name + "Top", 0);
  read.right = settings.GetInt("Windows", name + "Right", 0);
  read.bottom = settings.GetInt("Windows", name + "Bottom", 0);
  // A Bottom of 0, which is also what a never-saved kind reads as, means no placement, and p is
  // left untouched.
  if (read.bottom == 0) return false;
  p = read;
  return true;
}
