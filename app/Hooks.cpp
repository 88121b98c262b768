/*
 * Keeps the program-wide set of hook implementations behind one mutex, starting from built-ins
 * that show and play nothing, the system clock and getrandom. It routes the core's posting,
 * message boxes, sounds, time, randomness, link opening and wait cursor through whichever set is
 * current. Each call takes a copy with CurrentHooks and calls through it, so a later InstallHooks
 * or ResetHooks affects only later calls. Message boxes pass through Show, which fills a missing
 * caption and counts the box in cUtil's ModalCount while the asker runs. Sound events are posted
 * to the user-interface thread and played there by PlaySoundNow according to the "Sound" settings.
 */
#include "app/Hooks.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/random.h>

#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "app/UtilState.h"

namespace {

// The quiet defaults: nothing is shown or played, every box gets its
// default answer, posted messages go nowhere.
class cQuietPoster : public cMessagePoster {
 public:
  void Post(unsigned, long long, long long) override {}
};
class cQuietAsker : public cAsker {
 public:
  int Ask(const cMessageBox& box) override;
};
class cQuietSound : public cSoundPlayer {
 public:
  void PlayBuiltIn(int) override {}
  void PlayFile(const std::string&) override {}
  void StopBuiltIn() override {}
};
class cSystemClock : public cClock {
 public:
  int64_t Now() override { return static_cast<int64_t>(std::time(nullptr)); }
};
class cSystemRandom : public cRandom {
 public:
  // Loops because getrandom may return fewer bytes than asked. Each pass advances the pointer by
  // the bytes written until size reaches zero.
  void Fill(void* buffer, size_t size) override {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      ssize_t n = getrandom(out, size, 0);
      if (n <= 0) continue;  // EINTR; the kernel's pool never runs dry
      out += n;
      size -= static_cast<size_t>(n);
    }
  }
};
class cNoOpener : public cOpener {
 public:
  bool Open(const std::string&) override { return false; }
};
class cNoWaitCursor : public cWaitCursor {
 public:
  void Begin() override {}
  void End() override {}
};

class cNoScreenSaver : public cScreenSaver {
 public:
  bool Running() override { return false; }
};

int cQuietAsker::Ask(const cMessageBox& box) {
  return DefaultAnswer(box.type);
}

cQuietPoster quietPoster;
cQuietAsker quietAsker;
cQuietSound quietSound;
cSystemClock systemClock;
cSystemRandom systemRandom;
cNoOpener noOpener;
cNoWaitCursor noWaitCursor;
cNoScreenSaver noScreenSaver;

// The installed hooks belong to the program-wide state, but must exist
// before the first cUtil handle (tests and the windows install them first).
std::mutex hooksMutex;
// Every member starts non-null, and InstallHooks only ever stores non-null members, so
// CurrentHooks never hands out a null one.
cHooks installed{&quietPoster, &quietAsker, &quietSound, &systemClock, &systemRandom, &noOpener, &noWaitCursor, &noScreenSaver};

// Takes the box by value, so the caption is filled in this copy only. Only owned boxes with an
// empty caption get string 128; unowned boxes keep theirs empty. The count is raised before Ask
// and lowered after it, and Ask may block a worker until the user-interface thread answers.
int Show(cMessageBox box) {
  cUtil util;
  if (box.caption.empty() && box.owned) box.caption = LoadString(128);
  ++util.ModalCount();
  int answer = CurrentHooks().asker->Ask(box);
  --util.ModalCount();
  return answer;
}

}  // namespace

// Picks the row by the box kind in the low four bits and the column by the default-button flag;
// kinds above 5 fall back to the OK row. Example: MB_YESNO | MB_DEFBUTTON2 is 0x104, which is kind
// 4 and column 1, giving IDNO. A two-button kind repeats its last button in column 2, so
// MB_OKCANCEL | MB_DEFBUTTON3 gives IDCANCEL. When both flags are set, DEFBUTTON3 wins.
int DefaultAnswer(unsigned type) {
  static const int buttons[6][3] = {{IDOK, IDOK, IDOK},       {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
                                    {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, IDNO},         {IDRETRY, IDCANCEL, IDCANCEL}};
  unsigned kind = type & MB_TYPEMASK;
  if (kind > 5) kind = 0;
  int which = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  return buttons[kind][which];
}

// Only non-null members replace the installed ones, so a caller can swap a single hook and leave
// the rest as they are.
void InstallHooks(const cHooks& hooks) {
  std::lock_guard lock(hooksMutex);
  if (hooks.poster) installed.poster = hooks.poster;
  if (hooks.asker) installed.asker = hooks.asker;
  if (hooks.sound) installed.sound = hooks.sound;
  if (hooks.clock) installed.clock = hooks.clock;
  if (hooks.random) installed.random = hooks.random;
  if (hooks.opener) installed.opener = hooks.opener;
  if (hooks.waitCursor) installed.waitCursor = hooks.waitCursor;
  if (hooks.screenSaver) installed.screenSaver = hooks.screenSaver;
}

void ResetHooks() {
  std::lock_guard lock(hooksMutex);
  installed = cHooks{&quietPoster, &quietAsker, &quietSound, &systemClock, &systemRandom, &noOpener, &noWaitCursor, &noScreenSaver};
}

// The copy is made under the lock, so callers use a consistent set without holding the mutex while
// they call into it.
cHooks CurrentHooks() {
  std::lock_guard lock(hooksMutex);
  return installed;
}

void PostThreadMessage(unsigned message, long long wParam, long long lParam) {
  CurrentHooks().poster->Post(message, wParam, lParam);
}
int64_t CurrentTime() { return CurrentHooks().clock->Now(); }
void FillRandom(void* buffer, size_t size) { CurrentHooks().random->Fill(buffer, size); }
bool OpenWithDefaultHandler(const std::string& target) { return CurrentHooks().opener->Open(target); }
bool IsScreenSaverRunning() { return CurrentHooks().screenSaver->Running(); }

// The cursor that was shown is the one told to end, even when the hooks
// change in between.
cWaitCursorScope::cWaitCursorScope(bool on) {
  // When off, cursor_ stays null and the destructor calls nothing, so Begin and End stay paired.
  if (!on) return;
  cursor_ = CurrentHooks().waitCursor;
  cursor_->Begin();
}
cWaitCursorScope::~cWaitCursorScope() {
  if (cursor_) cursor_->End();
}

int ShowMessage(int stringId, unsigned type) {
  // Fields in order: text, caption, type, helpId, beep, owned.
  return Show({LoadString(stringId), "", type, 1, true, true});
}
int ShowMessage(int stringId, unsigned type, unsigned helpId) {
  return Show({LoadString(stringId), "", type, helpId, false, true});
}
int ShowMessage(const std::string& text, unsigned type, unsigned helpId) {
  return Show({text, "", type, helpId, false, true});
}
int ShowMessageF(const char* format, ...) {
  // vsnprintf cuts longer results to 999 bytes plus the terminator.
  char buffer[1000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return Show({buffer, "", MB_OK | MB_ICONINFORMATION, 0, false, true});
}
int ShowMessageUnowned(const std::string& text, unsigned type) {
  return Show({text, "", type, 0, true, false});
}
int AskMessage(const std::string& text, unsigned type) { return Show({text, "", type, 0, false, true}); }

int BuiltInSound(int event) {
  static const int resources[12] = {251, 266, 262, 263, 264, 265, 267, 280, 360, 361, 371, 375};
  // An event outside 0..11 gives -1, which PlaySoundNow takes as nothing to play.
  return event >= 0 && event < 12 ? resources[event] : -1;
}

// The event number travels as wParam, and PlaySoundNow does the playing on the user-interface
// thread.
void PlaySoundEvent(int event) { PostThreadMessage(UM_PLAY_SOUND, event, 0); }

void PlaySoundNow(int event) {
  cUtil util;
  cSoundPlayer* sound = CurrentHooks().sound;
  // Stops a running built-in sound first. StopBuiltIn returns once the sound has stopped, so the
  // new sound does not overlap it.
  sound->StopBuiltIn();
  char key[16];
  // The key is "Type" followed by the event, e.g. "Type3". The "Sound"/"Type*" table entry makes 1
  // the default for any event. Sixteen bytes hold "Type" plus any int and the terminator.
  std::snprintf(key, sizeof key, "Type%i", event);
  switch (util.Settings().GetInt("Sound", key, 1)) {
    case 1:
      // Setting 1 plays the event's built-in resource, if the event has one.
      if (BuiltInSound(event) >= 0) sound->PlayBuiltIn(BuiltInSound(event));
      break;
    case 2: {
      // Setting 2 plays the file named under "File<n>", and an empty path plays nothing.
      std::snprintf(key, sizeof key, "File%i", event);
      std::string file = util.Settings().GetText("Sound", key, "");
      if (!file.empty()) sound->PlayFile(file);
      break;
    }
    default:  // 0: no sound; anything else plays nothing either
      break;
  }
}
