// Chat lines out, the automatic answer, what the other persons see us doing,
// and the online wait, in which the client stays logged on and serves what
// the server and the user send until the user wants something else.
//
// Chat lines go out as requests whose answer we read: the server refuses a
// message to a person who is not logged on, and that refusal must reach the
// user rather than pass for a line sent.
#include <algorithm>
#include <chrono>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "app/Util.h"
#include "clients/LysKOM.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kWaiting = 1288;            // "Väntar"
constexpr int kScreenSaverOn = 1291;      // "Skärmsläckare"
constexpr int kChatting = 1292;           // "Chattar"
constexpr int kWaitingForEvents = 1278;   // "Väntar på att något ska hända"
constexpr int kAutoAnswerPrefix = 1507;   // "AUTOSVAR: "
constexpr int kSoundChatSent = 9;
constexpr uint32_t kLetterbox = 0x1;

enum AutoMode { AUTO_OFF = 0, AUTO_ALWAYS = 1, AUTO_SCREEN_SAVER = 2 };

int64_t SteadySeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void cLysKOM::SetWaitIntervals(int idleSeconds, int whoIsOnSeconds) {
  idleSeconds_ = std::max(1, idleSeconds);
  whoIsOnSeconds_ = std::max(1, whoIsOnSeconds);
}

// ---- chat lines out ---------------------------------------------------------------------------

// Method: the user's chat window stores each line with the waiting flag and
// raises the entry's chat flag; only the newest lines are looked at, and a
// line loses its waiting flag (durably) before it goes out, so a failure
// after the send never sends it twice. A line that waited longer than a
// minute is no longer part of a conversation and is dropped unsent.
bool cLysKOM::CheckChat(bool& did, bool all) {
  did = false;
  cRunEntry& entry = table_.Entry(index_);
  if (!entry.wakeChat.exchange(false)) return true;
  int count = bbs_.CntChal(slot_);
  if (count < 0) {
    StoreFailed("CheckChat", "CntChal");
    return false;
  }
  for (int i = std::max(0, count - kChatLinesLooked); i < count; ++i) {
    unsigned char chal[Chal::Size];
    if (bbs_.GetChal(slot_, chal, i) < 0) {
      StoreFailed("CheckChat", "GetChal");
      return false;
    }
    if (!GetBit(chal, Chal::Flags, Chal::WaitingBit)) continue;
    if (!ClearWaiting(chal, i)) return false;
    if (CurrentTime() - int64_t(GetU32(chal, Chal::Time)) > kChatFresh) continue;
    if (!SendChatLine(chal)) return false;
    did = true;
    if (!all) {
      // The lines after this one still wait: look again next time.
      entry.wakeChat = true;
      return true;
    }
  }
  return true;
}

bool cLysKOM::ClearWaiting(unsigned char* chal, long index) {
  if (bbs_.BeginTrans() < 0) {
    StoreFailed("CheckChat", "BeginTrans");
    return false;
  }
  SetBit(chal, Chal::Flags, Chal::WaitingBit, false);
  if (bbs_.UpdChal(slot_, chal, index) < 0) {
    StoreFailed("CheckChat", "UpdChal");
    return false;
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed("CheckChat", "CommitTrans");
    return false;
  }
  return true;
}

// One line to its recipient. A refusal by the server (the person is not
// logged on, does not exist, the conference is secret) is reported and
// the wait goes on; only a broken connection fails.
bool cLysKOM::SendChatLine(const unsigned char* chal) {
  long recipient = GetI32(chal, Chal::Recipient);
  std::string text = store::GetText(chal, Chal::Text, Chal::TextCap);
  if (!Send("1 53 " + std::to_string(recipient) + " " + std::to_string(text.size()) + "H" + text + "\n") ||
      !ReadReply(false))
    return false;
  if (ReplyIsError()) {
    long code = ReplyError();
    errorLine_ = false;
    ReportError("CheckChat %li: %s", recipient, code < 0 ? line_.c_str() : ErrorText(code).c_str());
    return true;
  }
  if (!chatting_) {
    if (!SetWhatDoing(kChatting)) return false;
    chatting_ = true;
  }
  lastChatSent_ = CurrentTime();
  if (!GetBit(chal, Chal::Flags, Chal::AutoBit)) PlaySoundEvent(kSoundChatSent);
  return true;
}

// ---- the automatic answer ---------------------------------------------------------------------

// Method: a personal message (or one to a conference the store does not
// know as an ordinary conference) is answered with the user's set text
// while the user is away, as the setting says. Two such clients must not
// answer each other for ever: an automatic answer is never answered, and
// each sender gets at most one answer in a run.
void cLysKOM::AutoAnswer(long sender, long recipient, const std::string& text, int64_t received) {
  if (sender == 0 || recipient == 0 || answered_.count(sender)) return;
  cUtil util;
  int mode = util.Settings().GetInt("Chat", "Auto", AUTO_OFF);
  if (mode != AUTO_ALWAYS && !(mode == AUTO_SCREEN_SAVER && IsScreenSaverRunning())) return;
  std::string prefix = LoadString(kAutoAnswerPrefix);
  if (text.compare(0, prefix.size(), prefix) == 0) return;
  unsigned char conf[Conf::Size];
  int found = bbs_.GetConfNumber(slot_, conf, int32_t(recipient), false);
  if (found < 0 && found != cBbs::kNotFound) return;
  if (found == 0 && !(GetU32(conf, Conf::Flags) & kLetterbox)) return;
  unsigned char chal[Chal::Size] = {};
  SetU32(chal, Chal::Flags,
         (1u << Chal::OwnBit) | (1u << Chal::WaitingBit) | (1u << Chal::AutoBit));
  SetU32(chal, Chal::Time, uint32_t(received + 1));
  SetI32(chal, Chal::UserId, GetI32(user_, User::Id));
  SetI32(chal, Chal::Sender, int32_t(person_));
  SetI32(chal, Chal::Recipient, int32_t(sender));
  SetText(chal, Chal::Text, Chal::TextCap,
          (prefix + util.Settings().GetText("Chat", "Answer", "")).substr(0, kChatTextKept));
  // An answer that cannot be stored is not sent; the message itself is kept.
  if (bbs_.AddChal(slot_, chal) < 0) return;
  answered_.insert(sender);
  table_.Entry(index_).wakeChat = true;
}

// ---- the online wait --------------------------------------------------------------------------

// What the others see: the screen saver while it runs, chatting for a
// minute after the last line, else waiting.
bool cLysKOM::WatchWhatDoing() {
  bool running = IsScreenSaverRunning();
  if (running != screenSaver_) {
    screenSaver_ = running;
    if (!SetWhatDoing(running ? kScreenSaverOn : chatting_ ? kChatting : kWaiting)) return false;
  }
  if (chatting_ && CurrentTime() - lastChatSent_ > kChatFresh) {
    chatting_ = false;
    if (!SetWhatDoing(screenSaver_ ? kScreenSaverOn : kWaiting)) return false;
  }
  return true;
}

bool cLysKOM::IdleRead(bool& line) {
  line = false;
  conn_->SetTimeout(idleSeconds_);
  conn_->SetIdleWait(true);
  std::string token;
  bool got = conn_->Read(token, ' ', 64);
  bool idleEnded = !got && conn_->TimedOut();
  conn_->SetIdleWait(false);
  conn_->SetTimeout(conn_->DefaultTimeout());
  if (!got) return idleEnded;
  line = true;
  if (!token.empty() && token[0] == ':') return AsyncMessage();
  // Answers to requests sent without waiting, or anything else: the line
  // is done with.
  return EndLine();
}

// Method: one pass serves what waits (a chat line, a log-in notice, an
// announced text) and starts over while there was something; when nothing
// waits, a keep-alive request shows that the server still answers, and the
// client sleeps in an idle read until the server sends something, the idle
// interval passes, or the user raises a flag. A cancel ends the wait like a
// wake request does, so that the command loop logs out normally.
bool cLysKOM::WaitForEvents() {
  cRunEntry& entry = table_.Entry(index_);
  if (!SetWhatDoing(kWaiting)) return false;
  SetOnline(true);
  wokenBy_ = 0;
  int64_t lastWhoIsOn = SteadySeconds();
  for (;;) {
    // An error met in the wait (a chat line refused) stays in view.
    if (errors_)
      SetStatusText("%s", lastError_.c_str());
    else
      ShowStatus(kWaitingForEvents);
    bool chat = false, users = false, texts = false;
    if (!CheckChat(chat, false) || !CheckUsers(users, false) || !CheckTexts(texts, false)) return false;
    if (workingConf_) {
      if (!Send("2 2 0\n")) return false;
      workingConf_ = false;
      currentConf_ = 0;
    }
    if (!WatchWhatDoing()) return false;
    if (chat || users || texts) continue;
    if (SteadySeconds() - lastWhoIsOn >= whoIsOnSeconds_) {
      if (!WhoIsOn()) return false;
      lastWhoIsOn = SteadySeconds();
    }
    if (!Send("1 35\n") || !ReadReply(true)) return false;
    bool line;
    if (IdleRead(line)) {
      if (line) continue;
      if (entry.wakeSend.load()) {
        wokenBy_ = entry.wakeSend2.load() ? 2 : 1;
        if (wokenBy_ == 2) soundsOn_ = false;
        SetOnline(false);
        return true;
      }
      continue;  // the idle interval passed, or a chat line waits
    }
    if (entry.cancel.load()) {
      entry.cancel = false;
      SetOnline(false);
      return true;
    }
    return false;
  }
}
