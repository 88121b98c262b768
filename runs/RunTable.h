// The run table: one entry per loaded service, through which a client thread
// reports its state and the windows steer it. The status text is the only
// field behind a lock (the entry's own); every other field is a single
// atomic word, written by one side and read by the other. Owned by cGlobal.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class cSrvThread;

constexpr int kMaxServices = 50;

enum RunStatus : int32_t {
  STATUS_NONE = -1,
  STATUS_ACTIVE = 0,
  STATUS_DONE = 1,
  STATUS_ERROR = 2,
  STATUS_CANCELLED = 3,
  STATUS_TIMEOUT = 4,
  STATUS_KILLED = 5,
  STATUS_FINISHING = 6,
};

// The word shown for a status value ("Aktiv" ... "Avslutar"); "" for others.
std::string StatusWord(int status);

class cRunEntry {
 public:
  static constexpr size_t kStatusTextSize = 80;  // at most 79 characters

  int16_t type = 0;               // 0 LysKOM, 1 mail, 2 news, 4 test
  int32_t key = 0;                // the service record's key in the store
  cSrvThread* client = nullptr;   // while a thread exists
  std::thread thread;             // the worker while it exists

  std::atomic<int32_t> status{STATUS_NONE};
  std::atomic<bool> cancel{true};        // the client is to stop; also set after loading and after a run
  std::atomic<bool> running{false};      // started and not yet ended
  std::atomic<bool> ready{true};         // no run for this service: composing allowed
  std::atomic<bool> changed{false};      // the service list must redraw the entry
  std::atomic<bool> resumePending{false};
  std::atomic<bool> wakeSend{false};     // send local texts now
  std::atomic<bool> wakeChat{false};     // chat waiting to be sent
  std::atomic<bool> wakeSend2{false};    // set together with wakeSend
  std::atomic<bool> online{false};       // the client keeps its connection open and waits
  std::atomic<bool> threadDone{true};    // the worker passed its last statement (or there is none)
  std::atomic<bool> forced{false};       // the run control shut the client's connection down

  // Guards `client` against its deletion while another thread reaches it
  // (the forced stop), and the ready/running pair against SendLocalNow.
  std::mutex clientLock;
  std::mutex stateLock;
  // Composing for the service allowed again (or not): only while the
  // service runs, so a late request cannot disable it after the run.
  void SetReady(bool on);

  int16_t confFilter = 0;                // 0 all, 1 active, 2 searched
  int32_t historyPosition = 0;
  std::vector<std::pair<int32_t, int32_t>> history;  // (list, item)

  void SetStatusText(std::string_view text);
  void GetStatusText(char* buffer, size_t size) const;
  std::string StatusText() const;

 private:
  mutable std::mutex lock_;
  char statusText_[kStatusTextSize] = {};
};

class cRunTable {
 public:
  cRunEntry& Entry(int index) { return entries_[index]; }
  const cRunEntry& Entry(int index) const { return entries_[index]; }
  static bool ValidIndex(int index) { return index >= 0 && index < kMaxServices; }

  void SetStatusText(int index, std::string_view text);
  void GetStatusText(int index, char* buffer, size_t size) const;

  // Stops every active client: status 0 becomes 2 with the text; others stay.
  void FailAll(std::string_view text);

  // Posts UM_CHATLIST_CHANGED when the service is the one the windows show.
  // The whole-list value -1 is posted once until ChatListReloaded.
  void ChatListChanged(int index, int person);
  void ChatListReloaded();
  // A chat line arrived: flag, refresh, notify, sound event 8.
  void ChatArrived(int index);

  void SetShownService(int index) { shownService_ = index; }
  int ShownService() const { return shownService_; }

  std::atomic<int> runningCount{0};
  std::atomic<bool> stopAll{false};
  std::atomic<bool> chatUnread{false};

 private:
  cRunEntry entries_[kMaxServices];
  std::atomic<int> shownService_{-1};
  std::atomic<bool> wholeListPosted_{false};
};
