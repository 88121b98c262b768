// orbalux-tool run: a connection run from the command line, through the
// same run control as the windows' "Koppla upp": every active service (or
// the ones named) at once, progress on standard error, a summary line per
// service on standard output. The first SIGINT or SIGTERM cancels the run
// as the windows' cancel does; a second one ends the program at once (the
// store's journal keeps what was committed).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/Latin1.h"
#include "app/Strings.h"
#include "app/Util.h"
#include "global/Global.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"

using namespace store;

namespace {

constexpr const char* kRunUsage = "run FILE --user ID [--service NAME ...] [--max-seconds N]";

// Written by the signal handler and read by the wait loop and by CmdRun's exit code.
std::atomic<int> gSignals{0};

// The first signal only increments the counter, and the wait loop then cancels the run. Only the
// second signal exits, through _exit, which is safe to call from a handler and skips exit-time
// cleanup.
void OnSignal(int) {
  // The second signal means now: the journal has every commit, and a
  // half-done flush is rolled back at the next open.
  if (++gSignals >= 2) _exit(130);
}

const char* TypeWord(int type) {
  switch (type) {
    case Bbs::LysKOM: return "lyskom";
    case Bbs::Mail: return "mail";
    case Bbs::News: return "news";
    case Bbs::Test: return "test";
    default: return "?";
  }
}

// Reads the service record in slot 3 by the run entry's key. It returns "?" when the read fails,
// so a summary line is still printed.
std::string ServiceName(cGlobal& global, int index) {
  unsigned char bbs[Bbs::Size];
  if (global.Store().GetBbs(3, bbs, global.Runs().Entry(index).key) < 0) return "?";
  return GetText(bbs, Bbs::Name, Bbs::NameCap);
}

// One progress line per change of status or text, at most one a second per
// service (a change of the status value always shows).
class cProgress {
 public:
  // Entries in shown_ are created on first use with status -2 and empty text. Passing force lifts
  // the one-second limit for text-only changes; the final call after the run uses it.
  void Show(cGlobal& global, const std::vector<int>& services, bool force) {
    auto now = std::chrono::steady_clock::now();
    for (int i : services) {
      const cRunEntry& e = global.Runs().Entry(i);
      int status = e.status.load();
      std::string text = e.StatusText();
      cShown& s = shown_[i];
      bool statusChanged = status != s.status;
      if (!statusChanged && text == s.text) continue;
      // A change to the text alone is throttled. If the text changes at 0.3 s and again at 0.6 s
      // after the last line, both are skipped, and a change at 1.2 s is printed.
      if (!statusChanged && !force && now - s.at < std::chrono::seconds(1)) continue;
      s = {status, text, now};
      std::fprintf(stderr, "%s: %s%s%s\n", Latin1ToUtf8(ServiceName(global, i)).c_str(),
                   Latin1ToUtf8(StatusWord(status)).c_str(), text.empty() ? "" : "  ",
                   Latin1ToUtf8(text).c_str());
    }
  }

 private:
  struct cShown {
    int status = -2;
    std::string text;
    std::chrono::steady_clock::time_point at{};
  };
  std::map<int, cShown> shown_;
};

// A failed flush always counts as a failure. A cancelled run counts as success only when
// stoppedByUs is set, and CmdRun passes stoppedByTime, so a run cancelled by a signal is not
// counted as success.
bool EndedWell(const cRunEntry& e, const cRunResult& r, bool stoppedByUs) {
  if (r.flushFailed) return false;
  int status = e.status.load();
  return status == STATUS_DONE || (stoppedByUs && status == STATUS_CANCELLED);
}

int CmdRun(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  std::string identity = Utf8ToLatin1(TakeOption(args, "--user"));
  std::vector<std::string> wanted;
  // --service may be given repeatedly; options are taken until TakeOption returns an empty string.
  for (std::string s; !(s = TakeOption(args, "--service")).empty();) wanted.push_back(Utf8ToLatin1(s));
  std::string maxText = TakeOption(args, "--max-seconds");
  long maxSeconds = 0;
  if (!maxText.empty()) {
    char* end = nullptr;
    maxSeconds = std::strtol(maxText.c_str(), &end, 10);
    // Trailing characters and zero or negative values are rejected, so both "10s" and "0" are
    // usage errors.
    if (*end || maxSeconds <= 0) return UsageError(kRunUsage);
  }
  if (args.size() != 1 || identity.empty()) return UsageError(kRunUsage);

  cGlobal global;
  cBbs& db = global.Store();
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "orbalux-tool run: %s\n", Latin1ToUtf8(why).c_str());
    return 1;
  };
  if (db.Open(args[0].c_str()) < 0) return fail(db.LastErrorLine());
  std::string password = Utf8ToLatin1(ReadPassword("Password: "));
  int user = db.CheckLogin(0, identity, password);
  // The password is overwritten as soon as the login check has used it.
  std::fill(password.begin(), password.end(), '\0');
  // A missing login is reported as a wrong identity or password. Any other negative result, or a
  // failure to select the user, reports the store's own error.
  if (user == cBbs::kNotFound) {
    db.Close();
    return fail("wrong identity or password");
  }
  if (user < 0 || db.SelectLuser(user) < 0) {
    std::string why = db.LastErrorLine();
    db.Close();
    return fail(why);
  }
  // DatabaseOpened is called before LoadServices.
  global.DatabaseOpened();
  if (!global.LoadServices()) return fail("the services could not be loaded: " + db.LastErrorLine());

  std::vector<int> selected;
  for (const std::string& name : wanted) {
    int i = global.FindService(name);
    if (i < 0) {
      global.CloseDatabase();
      return fail("no service " + name);
    }
    selected.push_back(i);
  }
  // With no --service given, every active service is selected, and it is an error if there is
  // none.
  if (selected.empty()) {
    for (int i = 0; i < global.ServiceCount(); ++i)
      if (global.ServiceActive(i)) selected.push_back(i);
    if (selected.empty()) {
      global.CloseDatabase();
      return fail("no active service");
    }
  }

  // The handlers are installed only after all checks have passed and just before the run starts,
  // so earlier failures keep the default signal behaviour.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  bool started = false;
  // Passing -1 starts every service. Services named one by one are each started, and started is
  // true if any of them began; putting the call first in the || keeps each call from being
  // skipped.
  if (wanted.empty())
    started = global.StartRun(-1, true);
  else
    for (int i : selected) started = global.StartRun(i, true) || started;
  if (!started) {
    global.CloseDatabase();
    return fail("nothing could be started");
  }

  cProgress progress;
  auto begin = std::chrono::steady_clock::now();
  bool stoppedByTime = false;
  // Polls in 100 ms waits, showing progress each time, until no run is left or a signal or the
  // time limit ends the wait.
  while (global.Runs().runningCount.load() > 0) {
    progress.Show(global, selected, false);
    if (gSignals > 0) break;
    if (maxSeconds > 0 && std::chrono::steady_clock::now() - begin >= std::chrono::seconds(maxSeconds)) {
      stoppedByTime = true;
      break;
    }
    global.WaitForRunEnd(100);
  }
  // Runs still going are cancelled, then waited for with 0, then shown one last time with force.
  if (global.Runs().runningCount.load() > 0) global.CancelRun(-1);
  global.WaitForRunEnd(0);
  progress.Show(global, selected, true);

  // If stopAll was set, the overall result starts out as failure before any service is checked.
  bool allWell = !global.Runs().stopAll.load();
  for (int i : selected) {
    const cRunEntry& e = global.Runs().Entry(i);
    cRunResult r = global.Result(i);
    allWell = EndedWell(e, r, stoppedByTime) && allWell;
    // A run with startMs 1000 and endMs 3500 prints 2.5 seconds. A missing or reversed time prints
    // 0.0.
    double seconds = r.endMs > r.startMs ? double(r.endMs - r.startMs) / 1000.0 : 0.0;
    std::printf("%s\t%s\t%s\t%d\t%d\t%d\t%.1f\t%s\n", Latin1ToUtf8(ServiceName(global, i)).c_str(), TypeWord(e.type),
                Latin1ToUtf8(StatusWord(e.status.load())).c_str(), r.fetched, r.sent, r.newConfs, seconds,
                Latin1ToUtf8(e.StatusText()).c_str());
  }
  std::fflush(stdout);
  int endCode = db.EndCode();  // a client met damage and the repair ran
  bool closed = global.CloseDatabase();
  // After a signal the exit code is 130, whatever the close or the damage check would have
  // reported.
  if (gSignals > 0) return 130;
  if (!closed) return fail("the database could not be closed: " + db.LastErrorLine());
  // A non-negative end code means a client found the database damaged: 0 means the repair ran, any
  // other value means it did not.
  if (endCode >= 0)
    return fail(std::string("stopped: the database was damaged (") + (endCode == 0 ? "repaired" : "not repaired") +
                "); check it and run again");
  return allWell ? 0 : 1;
}

}  // namespace

ORBALUX_TOOL_COMMAND(run, kRunUsage,
                     "a connection run of every active service (or the named ones); the password on standard input",
                     CmdRun);
