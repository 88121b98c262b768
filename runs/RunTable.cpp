/*
 * Implements the run table's status-text and notification helpers. Each entry's status text is
 * copied in and out of a fixed 80-byte buffer under the entry's own lock. FailAll, ChatListChanged
 * and ChatArrived work on atomics and post thread messages instead.
 */
#include "runs/RunTable.h"

#include <algorithm>
#include <cstring>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"

namespace {
constexpr int kFirstStatusWord = 1016;  // "Aktiv"
constexpr int kChatArrivedSound = 8;
}  // namespace

// Maps 0..6 onto consecutive string ids; for example STATUS_ERROR (2) loads 1016 + 2 = 1018.
// STATUS_NONE and any other value give "".
std::string StatusWord(int status) {
  if (status < STATUS_ACTIVE || status > STATUS_FINISHING) return "";
  return LoadString(kFirstStatusWord + status);
}

void cRunEntry::SetStatusText(std::string_view text) {
  std::lock_guard lock(lock_);
  // Truncates to 79 bytes so the terminator always fits. A 100-byte text keeps its first 79;
  // readers stop at the first NUL.
  size_t n = std::min(text.size(), kStatusTextSize - 1);
  std::memcpy(statusText_, text.data(), n);
  statusText_[n] = '\0';
}

void cRunEntry::GetStatusText(char* buffer, size_t size) const {
  if (size == 0) return;
  std::lock_guard lock(lock_);
  size_t n = std::min(std::strlen(statusText_), size - 1);
  std::memcpy(buffer, statusText_, n);
  buffer[n] = '\0';
}

void cRunEntry::SetReady(bool on) {
  std::lock_guard lock(stateLock);
  if (running) ready = on;
}

std::string cRunEntry::StatusText() const {
  std::lock_guard lock(lock_);
  return statusText_;
}

void cRunTable::SetStatusText(int index, std::string_view text) {
  if (ValidIndex(index)) entries_[index].SetStatusText(text);
}

void cRunTable::GetStatusText(int index, char* buffer, size_t size) const {
  if (ValidIndex(index))
    entries_[index].GetStatusText(buffer, size);
  else if (size)
    buffer[0] = '\0';
}

void cRunTable::FailAll(std::string_view text) {
  stopAll = true;
  for (auto& e : entries_) {
    int32_t active = STATUS_ACTIVE;
    // Only a client still active is failed; one that ended meanwhile keeps its own status.
    if (e.status.compare_exchange_strong(active, STATUS_ERROR)) {
      e.SetStatusText(text);
      e.changed = true;
    }
  }
}

void cRunTable::ChatListChanged(int index, int person) {
  if (index != shownService_.load()) return;
  // exchange returns the previous flag, so only the first whole-list change after a reload posts;
  // per-person changes always post.
  if (person == -1 && wholeListPosted_.exchange(true)) return;
  PostThreadMessage(UM_CHATLIST_CHANGED, person, 0);
}

void cRunTable::ChatListReloaded() { wholeListPosted_ = false; }

void cRunTable::ChatArrived(int index) {
  chatUnread = true;
  PostThreadMessage(UM_REFRESH_STATUS, 0, 0);
  PostThreadMessage(UM_CHAT_ARRIVED, 0, 0);
  PlaySoundEvent(kChatArrivedSound);
}
