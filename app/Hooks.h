// The small interfaces through which the core reaches the user interface and
// the outside world: posting thread messages, asking the user, sounds, the
// clock, randomness and opening links. The windows install their
// implementations at start; tests install recording ones (app/Recording.h);
// without either, quiet defaults serve (nothing shown, the default answer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Message-box types and answers, with the values the program's boxes use.
enum : unsigned {
  MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5, MB_TYPEMASK = 0xF,
  MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
  MB_ICONMASK = 0xF0,
  MB_DEFBUTTON2 = 0x100, MB_DEFBUTTON3 = 0x200, MB_TASKMODAL = 0x2000,
};
enum { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// One message box as the core asks for it. Texts are ISO 8859-1.
struct cMessageBox {
  std::string text;
  std::string caption;   // empty: the program's name
  unsigned type = MB_OK;
  unsigned helpId = 0;
  bool beep = false;     // a beep before the box
  bool owned = true;     // false: the system's caption, the main window frozen while open
};

class cMessagePoster {
 public:
  virtual ~cMessagePoster() = default;
  virtual void Post(unsigned message, long long wParam, long long lParam) = 0;
};

class cAsker {
 public:
  virtual ~cAsker() = default;
  // Shows the box and returns the answer (IDOK, IDYES, ...). A worker thread
  // blocks until the user interface thread has the answer.
  virtual int Ask(const cMessageBox& box) = 0;
};

class cSoundPlayer {
 public:
  virtual ~cSoundPlayer() = default;
  virtual void PlayBuiltIn(int resource) = 0;        // asynchronous
  virtual void PlayFile(const std::string& path) = 0; // asynchronous
  virtual void StopBuiltIn() = 0;                     // returns when stopped
};

class cClock {
 public:
  virtual ~cClock() = default;
  virtual int64_t Now() = 0;  // seconds since 1970, UTC
};

class cRandom {
 public:
  virtual ~cRandom() = default;
  virtual void Fill(void* buffer, size_t size) = 0;
};

class cOpener {
 public:
  virtual ~cOpener() = default;
  // Opens a link or file with its default handler, never through a shell.
  virtual bool Open(const std::string& target) = 0;
};

// The busy pointer over the windows while a long store walk runs. Begin and
// End pair up and may nest; the pointer shows until the outermost End. The
// windows' implementation hands both to the user-interface thread.
class cWaitCursor {
 public:
  virtual ~cWaitCursor() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
};

// Whether the desktop's screen saver runs (the automatic chat answer may
// depend on it). Asked from worker threads; an implementation answers
// quickly and says "not running" when it cannot tell.
class cScreenSaver {
 public:
  virtual ~cScreenSaver() = default;
  virtual bool Running() = 0;
};

struct cHooks {
  cMessagePoster* poster = nullptr;
  cAsker* asker = nullptr;
  cSoundPlayer* sound = nullptr;
  cClock* clock = nullptr;
  cRandom* random = nullptr;
  cOpener* opener = nullptr;
  cWaitCursor* waitCursor = nullptr;
  cScreenSaver* screenSaver = nullptr;
};

// Installs the given implementations; null members keep the current ones.
// The caller keeps ownership and keeps them alive until replaced.
void InstallHooks(const cHooks& hooks);
// Puts the quiet defaults back.
void ResetHooks();
// The implementations in force (never null).
cHooks CurrentHooks();

// The default answer of a box: the button its MB_DEFBUTTONn names.
int DefaultAnswer(unsigned type);

// Posts a thread message to the user-interface thread.
void PostThreadMessage(unsigned message, long long wParam = 0, long long lParam = 0);
int64_t CurrentTime();
void FillRandom(void* buffer, size_t size);
bool OpenWithDefaultHandler(const std::string& target);
// False unless an installed screen-saver test says it runs.
bool IsScreenSaverRunning();

// Shows the wait cursor for the scope's life when `on` (a caller's
// wait-cursor flag passes straight through).
class cWaitCursorScope {
 public:
  explicit cWaitCursorScope(bool on = true);
  ~cWaitCursorScope();
  cWaitCursorScope(const cWaitCursorScope&) = delete;
  cWaitCursorScope& operator=(const cWaitCursorScope&) = delete;
 private:
  cWaitCursor* cursor_ = nullptr;
};

// The message-box family. Each counts itself in cUtil's ModalCount while open.
// String id + type: a beep first, help context 1.
int ShowMessage(int stringId, unsigned type);
// String id + type + help id: no beep.
int ShowMessage(int stringId, unsigned type, unsigned helpId);
// Text + type + help id: no beep.
int ShowMessage(const std::string& text, unsigned type, unsigned helpId);
// printf-style, formatted into 1000 bytes, information icon.
int ShowMessageF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Without owner: the system's caption, a beep.
int ShowMessageUnowned(const std::string& text, unsigned type);
// The common question form: the text, the type, no help, no beep.
int AskMessage(const std::string& text, unsigned type);

// Sound event 0..11 from any thread: posts UM_PLAY_SOUND to the UI thread.
void PlaySoundEvent(int event);
// The UI thread's reaction to UM_PLAY_SOUND: plays the event as the user chose.
void PlaySoundNow(int event);

// The built-in sound resource of each event 0..11 (-1 for others).
int BuiltInSound(int event);
