// Recording and scripted implementations of the hooks, for tests and for the
// command-line tool. Thread-safe.
#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/Hooks.h"

struct cPosted {
  unsigned message;
  long long wParam, lParam;
  bool operator==(const cPosted&) const = default;
};

class cRecordingPoster : public cMessagePoster {
 public:
  void Post(unsigned message, long long wParam, long long lParam) override;
  std::vector<cPosted> Take();  // the messages so far, in posting order; clears
  size_t Count(unsigned message) const;
 private:
  mutable std::mutex mutex_;
  std::vector<cPosted> posted_;
};

// Answers from a script in order; when the script is empty, the default
// button's answer. Every box asked is recorded.
class cScriptedAsker : public cAsker {
 public:
  int Ask(const cMessageBox& box) override;
  void Script(std::initializer_list<int> answers);
  std::vector<cMessageBox> Asked() const;
 private:
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<cMessageBox> asked_;
};

class cRecordingSound : public cSoundPlayer {
 public:
  void PlayBuiltIn(int resource) override;
  void PlayFile(const std::string& path) override;
  void StopBuiltIn() override;
  std::vector<std::string> Played() const;  // "builtin:251", "file:/x.wav", "stop"
 private:
  mutable std::mutex mutex_;
  std::vector<std::string> played_;
};

class cFixedClock : public cClock {
 public:
  explicit cFixedClock(int64_t now) : now_(now) {}
  int64_t Now() override { return now_; }
  void Set(int64_t now) { now_ = now; }
 private:
  int64_t now_;
};

// Deterministic bytes from a counter (never for anything secret).
class cCountingRandom : public cRandom {
 public:
  void Fill(void* buffer, size_t size) override;
 private:
  std::mutex mutex_;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

class cRecordingOpener : public cOpener {
 public:
  bool Open(const std::string& target) override;
  std::vector<std::string> Opened() const;
 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Counts the wait cursor's Begin and End calls.
class cRecordingWaitCursor : public cWaitCursor {
 public:
  void Begin() override;
  void End() override;
  int Shown() const;  // Begin calls so far
  int Depth() const;  // Begin calls not yet ended
 private:
  mutable std::mutex mutex_;
  int shown_ = 0, depth_ = 0;
};
