// cGlobal: the run control of one open database. It owns the store and the
// run table (one entry per loaded service), starts a connection run - one
// client on a worker thread per selected service, all at once, inside the
// store's long transaction - cancels it within a bounded wait, and decides
// when the database may close. The windows and orbalux-tool both drive runs
// through it; it reaches the windows only through cRunHost and posted
// thread messages.
//
// Threads: every operation here belongs to the thread that owns the object
// (the user-interface thread, or the tool's main thread). Worker threads
// touch only their run-table entry, the store, and the end-of-run
// bookkeeping below, and each is counted as running until its last
// statement: nothing closes the store or deletes this object under it.
//
// Cancelling never kills a thread. A client that does not heed the cancel
// within the budget has its connection shut down, which makes its blocking
// call fail so that it ends by itself; one that still lives stays running,
// and closing the database waits for it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runs/RunTable.h"

class cBbs;
class cSrvThread;
class cTextMaker;

// What `UpdateView` tells every view: which lists and records changed.
struct cViewHint {
  int32_t what = -1;
  int32_t which = -1;
  int32_t item = -1;
  int32_t item2 = -1;
  int16_t list = -1;
  static cViewHint Everything() { return {}; }
};

// The windows' side of a run, as the run control needs it. The tool and the
// tests use the quiet defaults.
class cRunHost {
 public:
  virtual ~cRunHost() = default;
  // Every open composer window agrees to close (each may ask to save).
  virtual bool ComposersAgreeToClose() { return true; }
  // A run the scheduler started: the windows note what they show.
  virtual void NoteShownTexts() {}
  // Handles what was posted to the user-interface thread while it waits;
  // false when the program was told to quit meanwhile.
  virtual bool Pump() { return true; }
  // Every view gets the hint (called on the user-interface thread).
  virtual void UpdateView(const cViewHint& hint) {}
  // The services were loaded: fill the service selector, open the windows.
  virtual void ServicesLoaded() {}
  // The services were unloaded: empty and disable the selectors.
  virtual void ServicesUnloaded() {}
  // Recounts the status bar's unread counters (navigation is the windows').
  virtual void RefreshCounters() {}
};

// What one service's last run did, for the command line's summary.
struct cRunResult {
  int32_t fetched = 0, sent = 0, newConfs = 0;
  int64_t startMs = 0, endMs = 0;  // of the monotonic clock
  bool flushFailed = false;        // the run's end could not make the work durable
};

class cGlobal {
 public:
  static constexpr int kCancelBudgetMs = 12000;
  static constexpr int kForcedGraceMs = 5000;  // after the connection was shut down
  static constexpr int kPassMs = 250;
  static constexpr int kFirstClientSlot = 12;

  // Makes the client for a service type; null for a type without one.
  using cClientFactory = std::function<std::unique_ptr<cSrvThread>(int type, cBbs& store, cRunTable& table)>;

  explicit cGlobal(cRunHost* host = nullptr);
  ~cGlobal();
  cGlobal(const cGlobal&) = delete;
  cGlobal& operator=(const cGlobal&) = delete;

  cBbs& Store() { return *store_; }
  cRunTable& Runs() { return table_; }
  // The one way new texts come into being; also what the store's rule
  // filter has automatic comments, answers and forwards written with.
  cTextMaker& TextCreator() { return *creator_; }
  void SetClientFactory(cClientFactory factory) { factory_ = std::move(factory); }
  // How long a cancel waits before it shuts a client's connection down
  // (tests shorten it).
  void SetCancelBudget(int ms) { cancelBudgetMs_ = ms; }
  // The database was opened (and the local user logged in) through Store().
  void DatabaseOpened() { databaseOpen_ = true; }
  bool DatabaseOpen() const { return databaseOpen_; }

  bool LoadServices();
  bool UnloadServices();
  int ServiceCount() const { return serviceCount_; }
  int CurrentService() const { return currentService_; }
  void SetCurrentService(int index);
  // Whether the logged-on user takes part in runs of the service.
  bool ServiceActive(int index);
  // The entry of the service with this name or id, or -1.
  int FindService(const std::string& nameOrId);

  // Starts a run of service `n`, or of every active service with -1.
  bool StartRun(int n, bool interactive);
  // Stops the run of service `n` (or all); returns when every selected
  // client has ended or was stopped by force.
  void CancelRun(int n);
  bool Cancelling() const { return cancelling_.load() > 0; }
  // Clients that stay connected send what was written meanwhile.
  void SendLocalNow(int n, bool sendNow, bool secondRequest);
  bool CanClose();
  bool CloseDatabase();
  // Joins the threads of ended runs (cheap; the windows call it on UM_RUN_ENDED).
  void Reap();
  // Whether a worker thread of any entry has not passed its last statement.
  bool ThreadsAlive() const;
  // Waits until no client runs or `timeoutMs` passed; true when none runs.
  bool WaitForRunEnd(int timeoutMs);

  void UpdateView(const cViewHint& hint);
  void RefreshCounters();

  cRunResult Result(int index) const;

 private:
  void RunThread(int index);
  void ThreadEnded(int index);
  std::unique_ptr<cSrvThread> MakeClient(int type, bool& noMemory);
  bool StartEntry(int index, std::unique_ptr<cSrvThread> client);

  std::unique_ptr<cBbs> store_;
  std::unique_ptr<cTextMaker> creator_;  // after store_: goes before it
  cRunTable table_;
  cRunHost defaultHost_;
  cRunHost* host_;
  cClientFactory factory_;
  int serviceCount_ = 0;
  int currentService_ = 0;
  bool databaseOpen_ = false;
  std::atomic<int> cancelling_{0};
  int cancelBudgetMs_ = kCancelBudgetMs;

  mutable std::mutex runMutex_;  // results_, and the wait for ending threads
  std::condition_variable threadEnded_;
  std::array<cRunResult, kMaxServices> results_{};
};
