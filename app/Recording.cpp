/*
 * Implements recording test versions of the hooks, each guarding its state with its own mutex so
 * that worker threads may call them. The poster, sound player and opener append every call. The
 * asker records each box and pops scripted answers in order, falling back to DefaultAnswer. The
 * random source yields a repeatable byte stream from a counter, and the wait cursor counts Begin
 * calls and open depth.
 */
#include "app/Recording.h"

#include <algorithm>
#include <cstring>
#include <utility>

void cRecordingPoster::Post(unsigned message, long long wParam, long long lParam) {
  std::lock_guard lock(mutex_);
  posted_.push_back({message, wParam, lParam});
}
std::vector<cPosted> cRecordingPoster::Take() {
  std::lock_guard lock(mutex_);
  // Swaps in an empty vector, returning everything posted so far and leaving the recorder empty
  // for the next check.
  return std::exchange(posted_, {});
}
size_t cRecordingPoster::Count(unsigned message) const {
  std::lock_guard lock(mutex_);
  return std::count_if(posted_.begin(), posted_.end(), [&](const cPosted& p) { return p.message == message; });
}

int cScriptedAsker::Ask(const cMessageBox& box) {
  std::lock_guard lock(mutex_);
  asked_.push_back(box);
  // An exhausted script answers as the quiet default would, e.g. IDNO for MB_YESNO |
  // MB_DEFBUTTON2.
  if (answers_.empty()) return DefaultAnswer(box.type);
  int answer = answers_.front();
  answers_.pop_front();
  return answer;
}
void cScriptedAsker::Script(std::initializer_list<int> answers) {
  std::lock_guard lock(mutex_);
  // Appends to any answers not yet used, so scripts from several calls run in sequence.
  answers_.insert(answers_.end(), answers);
}
std::vector<cMessageBox> cScriptedAsker::Asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void cRecordingSound::PlayBuiltIn(int resource) {
  std::lock_guard lock(mutex_);
  played_.push_back("builtin:" + std::to_string(resource));
}
void cRecordingSound::PlayFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  played_.push_back("file:" + path);
}
void cRecordingSound::StopBuiltIn() {}
std::vector<std::string> cRecordingSound::Played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

// Each output byte advances the state one step and keeps the low byte of the mixed value, so every
// new instance yields the same sequence.
void cCountingRandom::Fill(void* buffer, size_t size) {
  std::lock_guard lock(mutex_);
  auto* out = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < size; ++i) {
    state_ += 0x9E3779B97F4A7C15ull;  // splitmix64
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
}

bool cRecordingOpener::Open(const std::string& target) {
  std::lock_guard lock(mutex_);
  opened_.push_back(target);
  // Reports success without opening anything.
  return true;
}
std::vector<std::string> cRecordingOpener::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void cRecordingWaitCursor::Begin() {
  std::lock_guard lock(mutex_);
  ++shown_;
  ++depth_;
}
void cRecordingWaitCursor::End() {
  std::lock_guard lock(mutex_);
  --depth_;
}
int cRecordingWaitCursor::Shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}
int cRecordingWaitCursor::Depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}
