/*
 * Runs one client per selected service, each on its own worker thread, and tracks them through the
 * shared run table. LoadServices fills the table from the store's service records. StartRun builds
 * the clients through the factory, and StartEntry takes the store's long transaction and launches
 * RunThread. RunThread runs the client, saves its counts in results_ under runMutex_ and deletes
 * it; ThreadEnded then releases the long transaction, marks the entry ready and signals
 * threadEnded_. Reap joins finished threads, CancelRun stops runs within a bounded wait, and
 * CanClose and CloseDatabase refuse while any thread still lives.
 */
#include "global/Global.h"

#include <chrono>
#include <exception>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "global/Clients.h"
#include "store/Bbs.h"
#include "store/TextCreator.h"

using namespace store;

namespace {

// Message numbers for LoadString, ShowMessage and AskMessage; kRunEndedSound goes to
// PlaySoundEvent.
constexpr int kNoMemory = 20000;        // "Kan ej allokera nödvändigt minne!"
constexpr int kServiceConnected = 20025;
constexpr int kNoActiveService = 20050;
constexpr int kPleaseWait = 1380;       // "Vänta..."
constexpr int kSecondsLeft = 1381;      // "Vänta... (%i sekunder kvar)"
constexpr int kAskCancelRun = 1377;
constexpr int kAskStopSearch = 1409;
constexpr int kAskStopTransfer = 1440;
constexpr int kRunEndedSound = 4;
constexpr int kActiveBit = 0;  // of the user's link to the service: it takes part in runs

// Steady-clock milliseconds, so run times and cancel waits ignore wall-clock changes; only the
// difference between two readings means anything.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// creator_ is built on store_, which is declared and so constructed first; with no host the
// do-nothing defaultHost_ stands in, and the default factory is MakeServiceClient.
cGlobal::cGlobal(cRunHost* host)
    : store_(std::make_unique<cBbs>()), creator_(std::make_unique<cTextMaker>(*store_)),
      host_(host ? host : &defaultHost_) {
  factory_ = MakeServiceClient;
  store_->SetTextCreator(creator_.get());
}

cGlobal::~cGlobal() {
  // The last resort: every client is told to stop, its connection shut
  // down, and its thread joined before the store goes.
  for (int i = 0; i < kMaxServices; ++i) {
    cRunEntry& e = table_.Entry(i);
    e.cancel = true;
    // RunThread clears e.client under this same lock before deleting it, so the pointer cannot be
    // freed while ForceStop runs on it.
    std::lock_guard<std::mutex> lock(e.clientLock);
    if (e.client) e.client->ForceStop();
  }
  // The joins come only after every client was asked to stop, so the clients wind down together
  // instead of one after another.
  for (int i = 0; i < kMaxServices; ++i)
    if (table_.Entry(i).thread.joinable()) table_.Entry(i).thread.join();
  // The store forgets the creator before the members go; creator_, declared after store_, is
  // destroyed first.
  store_->SetTextCreator(nullptr);
}

// ---- services ---------------------------------------------------------------------

bool cGlobal::LoadServices() {
  host_->ComposersAgreeToClose();
  // Unloading refuses while any run or thread is alive, so reloading never rewrites an entry a
  // worker is still using.
  if (!UnloadServices()) return false;
  int count = store_->CntBbs(3);
  // A negative count means the store failed.
  if (count < 0) return false;
  // Services past kMaxServices are left out; serviceCount_ grows as each entry succeeds, so a
  // failure part way keeps the entries filled so far.
  for (int i = 0; i < count && i < kMaxServices; ++i) {
    unsigned char bbs[Bbs::Size];
    if (store_->GetBbsIndex(3, bbs, i) < 0) return false;
    cRunEntry& e = table_.Entry(i);
    e.type = GetI16(bbs, Bbs::Type);
    e.key = GetI32(bbs, Bbs::Id);
    // A loaded entry starts idle: cancelled, not running, ready, with no status and no history.
    e.cancel = true;
    e.running = false;
    e.ready = true;
    e.resumePending = false;
    e.wakeSend = e.wakeChat = e.wakeSend2 = false;
    e.online = false;
    e.status = STATUS_NONE;
    e.SetStatusText("");
    e.history.clear();
    e.historyPosition = 0;
    e.changed = true;
    // The client slot is kFirstClientSlot plus the index, e.g. entry 2 uses slot 14; StartRun
    // passes the same slot to client->Init.
    if (store_->SetBbs(kFirstClientSlot + i, e.key) < 0) return false;
    serviceCount_ = i + 1;
  }
  if (serviceCount_ > 0) {
    cUtil util;
    // The saved selection; SetCurrentService falls back to 0 when it is out of range.
    SetCurrentService(util.GetInt("Windows", "Service"));
  }
  host_->ServicesLoaded();
  return true;
}

bool cGlobal::UnloadServices() {
  // Ended threads are joined first, so only live ones count against unloading.
  Reap();
  // runningCount drops inside ThreadEnded, before the thread is over, so threadDone, set at its
  // very end, is checked as well.
  if (table_.runningCount.load() > 0 || ThreadsAlive()) {
    ShowMessage(kServiceConnected, MB_OK | MB_ICONWARNING);
    return false;
  }
  for (int i = 0; i < serviceCount_; ++i) {
    table_.Entry(i).history.clear();
    table_.Entry(i).historyPosition = 0;
  }
  serviceCount_ = 0;
  host_->ServicesUnloaded();
  return true;
}

void cGlobal::SetCurrentService(int index) {
  // Any index out of range selects entry 0, e.g. index 5 with 3 services loaded.
  currentService_ = index >= 0 && index < serviceCount_ ? index : 0;
  table_.SetShownService(currentService_);
}

int cGlobal::FindService(const std::string& nameOrId) {
  for (int i = 0; i < serviceCount_; ++i) {
    unsigned char bbs[Bbs::Size];
    // A store read failure ends the search with -1, even if a later entry would match by name or
    // by its id as decimal text.
    if (store_->GetBbs(3, bbs, table_.Entry(i).key) < 0) return -1;
    if (GetText(bbs, Bbs::Name, Bbs::NameCap) == nameOrId || std::to_string(GetI32(bbs, Bbs::Id)) == nameOrId)
      return i;
  }
  return -1;
}

bool cGlobal::ServiceActive(int index) {
  unsigned char lubbs[Lubbs::Size];
  // An invalid index is false without touching the store; otherwise the user's record must read
  // with result 0 and have the active bit set.
  return cRunTable::ValidIndex(index) && store_->GetLubbs(3, lubbs, table_.Entry(index).key) == 0 &&
         GetBit(lubbs, Lubbs::Flags, kActiveBit);
}

// ---- starting a run -------------------------------------------------------------------

std::unique_ptr<cSrvThread> cGlobal::MakeClient(int type, bool& noMemory) {
  noMemory = false;
  try {
    // Only allocation failure is caught, so StartRun can tell an entry out of memory from a type
    // without a client.
    return factory_ ? factory_(type, *store_, table_) : nullptr;
  } catch (const std::bad_alloc&) {
    noMemory = true;
    return nullptr;
  }
}

bool cGlobal::StartRun(int n, bool interactive) {
  // A cancel in progress decides alone what runs: no new starts meanwhile.
  if (Cancelling() || !databaseOpen_) return false;
  if (interactive) {
    // Only a run that includes the shown service needs the composer windows to agree to close.
    if ((n == -1 || n == currentService_) && !host_->ComposersAgreeToClose()) return false;
  } else {
    // A scheduled run asks nothing; the windows only note what they show.
    host_->NoteShownTexts();
  }
  Reap();
  // A failed flush stops the run it happened in; the next run starts clean.
  if (table_.runningCount.load() == 0) table_.stopAll = false;

  // selected records whether n matched any entry, even one skipped as busy, so the warning appears
  // only when nothing matched.
  bool selected = false;
  std::vector<std::pair<int, std::unique_ptr<cSrvThread>>> starting;
  for (int i = 0; i < serviceCount_; ++i) {
    cRunEntry& e = table_.Entry(i);
    // n picks one entry; -1 picks every entry whose user is active.
    if (n != i && !(n == -1 && ServiceActive(i))) continue;
    selected = true;
    if (e.running || !e.threadDone) continue;  // never twice at once
    bool noMemory;
    std::unique_ptr<cSrvThread> client = MakeClient(e.type, noMemory);
    if (!client && !noMemory) continue;  // a type without a client
    if (!client) {
      // This entry shows the error, and the other selected entries still start.
      e.SetStatusText(LoadString(kNoMemory));
      e.status = STATUS_ERROR;
      e.changed = true;
      continue;
    }
    // Every entry is reset and initialised before any thread exists; the threads start in the loop
    // below.
    e.cancel = false;
    e.forced = false;
    e.resumePending = true;
    e.ready = false;
    e.wakeSend = e.wakeChat = e.wakeSend2 = false;
    e.online = false;
    e.SetStatusText("");
    e.status = STATUS_ACTIVE;
    client->Init(kFirstClientSlot + i, i);
    e.changed = true;
    starting.emplace_back(i, std::move(client));
  }
  if (!selected) {
    ShowMessage(kNoActiveService, MB_OK | MB_ICONWARNING);
    return false;
  }
  // No worker runs while later entries are still being prepared; an entry whose start fails shows
  // its error, and StartRun still returns true.
  for (auto& [index, client] : starting) StartEntry(index, std::move(client));
  host_->RefreshCounters();
  return true;
}

// Every client holds the store's long transaction while it runs: the first
// one begins it, the last one commits it.
bool cGlobal::StartEntry(int index, std::unique_ptr<cSrvThread> client) {
  cRunEntry& e = table_.Entry(index);
  e.resumePending = false;
  // Each client takes its own hold, paired with the ReleaseLong in ThreadEnded; on failure the
  // unique_ptr destroys the client unstarted.
  if (store_->HoldLong() < 0) {
    e.SetStatusText("BeginLong " + store_->LastErrorLine());
    e.status = STATUS_ERROR;
    e.changed = true;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    // Results are written under runMutex_ because RunThread and Result use them from other
    // threads.
    results_[size_t(index)] = cRunResult{};
    results_[size_t(index)].startMs = NowMs();
  }
  {
    std::lock_guard<std::mutex> lock(e.stateLock);
    e.running = true;
  }
  // threadDone and runningCount change before the thread exists, so ThreadsAlive and
  // UnloadServices see the run at once.
  e.threadDone = false;
  ++table_.runningCount;
  {
    std::lock_guard<std::mutex> lock(e.clientLock);
    // Ownership passes to the raw e.client; RunThread deletes it.
    e.client = client.release();
  }
  e.thread = std::thread(&cGlobal::RunThread, this, index);
  return true;
}

// ---- the worker thread ---------------------------------------------------------------

void cGlobal::RunThread(int index) {
  cRunEntry& e = table_.Entry(index);
  // Read without the lock: only this thread clears e.client, and the callers of ForceStop take
  // clientLock.
  cSrvThread* client = e.client;
  client->Start();
  client->EndRun();
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    cRunResult& r = results_[size_t(index)];
    // The counts are taken before the client is cleared and deleted.
    r.fetched = client->Fetched();
    r.sent = client->Sent();
    r.newConfs = client->NewConfs();
    r.endMs = NowMs();
  }
  {
    std::lock_guard<std::mutex> lock(e.clientLock);
    e.client = nullptr;
  }
  delete client;
  // ThreadEnded is the thread's last step; once it sets threadDone, the destructor or a close may
  // go on.
  ThreadEnded(index);
}

void cGlobal::ThreadEnded(int index) {
  cRunEntry& e = table_.Entry(index);
  // The pre-decrement result marks the last thread to end: with two running, the second sees 1
  // become 0 and reports the end of the run.
  bool last = --table_.runningCount == 0;
  if (store_->ReleaseLong() < 0) {
    // What the run fetched since its last flush is gone: say so.
    std::string text = "CommitLong " + store_->LastErrorLine();
    e.SetStatusText(text);
    e.status = STATUS_ERROR;
    std::lock_guard<std::mutex> lock(runMutex_);
    // The summary can then report that the run's work was lost.
    results_[size_t(index)].flushFailed = true;
  }
  if (last) {
    ShowStatusLine("%s", "");
    PlaySoundEvent(kRunEndedSound);
  }
  {
    // ready and running change together under stateLock, which SendLocalNow also takes, so wake
    // flags are never set on an entry that is ending.
    std::lock_guard<std::mutex> lock(e.stateLock);
    e.ready = true;
    e.running = false;
  }
  e.changed = true;
  // These let the windows recount and call Reap.
  PostThreadMessage(UM_COUNT_REQUEST, 0, 0);
  PostThreadMessage(UM_RUN_ENDED, 0, 0);
  // Setting and notifying under runMutex_ means a waiter cannot check between the two and miss the
  // end.
  std::lock_guard<std::mutex> lock(runMutex_);
  e.threadDone = true;
  threadEnded_.notify_all();
}

void cGlobal::Reap() {
  for (int i = 0; i < kMaxServices; ++i) {
    cRunEntry& e = table_.Entry(i);
    // Only threads past ThreadEnded are joined, so this does not block for long.
    if (e.threadDone && e.thread.joinable()) e.thread.join();
  }
}

bool cGlobal::ThreadsAlive() const {
  // threadDone, not running, so a thread still inside ThreadEnded counts as alive.
  for (int i = 0; i < kMaxServices; ++i)
    if (!table_.Entry(i).threadDone) return true;
  return false;
}

bool cGlobal::WaitForRunEnd(int timeoutMs) {
  std::unique_lock<std::mutex> lock(runMutex_);
  // The predicate covers spurious wakeups; the lock is dropped before Reap because joining does
  // not need it.
  bool none = threadEnded_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !ThreadsAlive(); });
  lock.unlock();
  Reap();
  return none;
}

cRunResult cGlobal::Result(int index) const {
  std::lock_guard<std::mutex> lock(runMutex_);
  return cRunTable::ValidIndex(index) ? results_[size_t(index)] : cRunResult{};
}

// ---- cancelling -----------------------------------------------------------------------

void cGlobal::CancelRun(int n) {
  cWaitCursorScope cursor;
  // While cancelling_ is above zero, StartRun refuses new runs; nested cancels each add one.
  ++cancelling_;
  host_->RefreshCounters();
  std::vector<int> selected;
  for (int i = 0; i < serviceCount_; ++i) {
    if (n != -1 && n != i) continue;
    cRunEntry& e = table_.Entry(i);
    if (!e.running) continue;
    e.cancel = true;
    int32_t active = STATUS_ACTIVE;
    // Only an active status turns into finishing, so an error the client set stays shown.
    if (e.status.compare_exchange_strong(active, STATUS_FINISHING)) e.SetStatusText(LoadString(kPleaseWait));
    e.changed = true;
    selected.push_back(i);
  }
  std::vector<bool> done(selected.size(), false);
  int64_t start = NowMs();
  for (;;) {
    host_->Pump();  // a quit asked meanwhile waits: nothing closes under a live thread
    int64_t elapsed = NowMs() - start;
    bool all = true;
    for (size_t k = 0; k < selected.size(); ++k) {
      if (done[k]) continue;
      cRunEntry& e = table_.Entry(selected[k]);
      if (!e.threadDone) {
        all = false;
        // Once the budget is spent, each living client is forced once: its connection is shut down
        // under clientLock.
        if (elapsed >= cancelBudgetMs_ && !e.forced) {
          e.forced = true;
          std::lock_guard<std::mutex> lock(e.clientLock);
          if (e.client) e.client->ForceStop();
        }
        // Whole seconds left, rounded: with the 12000 ms budget and 2600 ms elapsed, (9400 + 500)
        // / 1000 gives 9; the countdown shows only from 10 down to 1.
        int left = int((cancelBudgetMs_ - elapsed + 500) / 1000);
        if (!e.forced && left > 0 && left < 11) {
          char text[80];
          std::snprintf(text, sizeof text, LoadString(kSecondsLeft).c_str(), left);
          e.SetStatusText(text);
          e.changed = true;
        }
        continue;
      }
      // An ended thread is joined, and its entry reads killed if it was forced, cancelled if not.
      if (e.thread.joinable()) e.thread.join();
      e.SetStatusText("");
      e.status = e.forced ? STATUS_KILLED : STATUS_CANCELLED;
      e.changed = true;
      done[k] = true;
    }
    // One that outlived even the shut-down connection stays running; the
    // database does not close until it ends.
    if (all || elapsed >= cancelBudgetMs_ + kForcedGraceMs) break;
    std::unique_lock<std::mutex> lock(runMutex_);
    // Sleeps at most kPassMs, less when a thread signals its end, before the next pass.
    threadEnded_.wait_for(lock, std::chrono::milliseconds(kPassMs));
  }
  --cancelling_;
  host_->RefreshCounters();
}

void cGlobal::SendLocalNow(int n, bool sendNow, bool secondRequest) {
  for (int i = 0; i < serviceCount_; ++i) {
    if (n != -1 && n != i) continue;
    cRunEntry& e = table_.Entry(i);
    // With the running and online check under stateLock, wake flags reach only clients that are
    // still connected.
    std::lock_guard<std::mutex> lock(e.stateLock);
    if (!e.running || !e.online) continue;
    e.ready = false;
    e.wakeSend = sendNow;
    e.wakeSend2 = secondRequest;
  }
}

// ---- closing ------------------------------------------------------------------------------

bool cGlobal::CanClose() {
  cUtil util;
  // An open modal dialog blocks closing outright.
  if (util.ModalCount().load() > 0) return false;
  bool search = store_->SearchFlag() == 0;
  bool transfer = !store_->JobDone();
  // A search in progress (SearchFlag zero) and an unfinished transfer are confirmed separately;
  // either No keeps the program open.
  if (search && AskMessage(LoadString(kAskStopSearch), MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
  if (transfer && AskMessage(LoadString(kAskStopTransfer), MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
  if (search || transfer) {
    cWaitCursorScope cursor;
    if (search) store_->StopSearch();
    if (transfer) store_->StopJob();
    // Waits in 50 ms steps, pumping messages, until both report stopped.
    while (store_->SearchFlag() == 0 || !store_->JobDone()) {
      host_->Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (table_.runningCount.load() > 0) {
    if (AskMessage(LoadString(kAskCancelRun), MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
    CancelRun(-1);
    // A client that outlived even the forced stop keeps the program open.
    if (ThreadsAlive()) return false;
  }
  return host_->ComposersAgreeToClose();
}

bool cGlobal::CloseDatabase() {
  if (!host_->ComposersAgreeToClose()) return false;
  if (!UnloadServices()) return false;
  // The store is closed only when it was opened; a failed close leaves databaseOpen_ true.
  if (databaseOpen_ && store_->Close() < 0) return false;
  databaseOpen_ = false;
  return true;
}

// ---- views ----------------------------------------------------------------------------

void cGlobal::UpdateView(const cViewHint& hint) {
  try {
    // Any exception from a view is logged and stops here, so it never reaches the caller.
    host_->UpdateView(hint);
  } catch (const std::exception&) {
    LogTrace("cGlobal::UpdateView  exception");
  } catch (...) {
    LogTrace("cGlobal::UpdateView  exception");
  }
}

void cGlobal::RefreshCounters() {
  // Nothing is recounted while no database is open.
  if (databaseOpen_) host_->RefreshCounters();
}
