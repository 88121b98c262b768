// What the server tells without being asked - new texts, persons logging in
// and out, what they do, chat messages - and the work it leads to between
// commands: the persons logged on (who-is-on and the log-in notices) and
// the announced texts.
#include <algorithm>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "clients/LysKOM.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kFetchingText = 1279;  // "Hämtar text %s"

// Asynchronous message numbers.
enum AsyncType : long {
  ASYNC_NEW_TEXT_OLD = 0, ASYNC_I_AM_ON = 6, ASYNC_LOGIN = 9, ASYNC_SEND_MESSAGE = 12, ASYNC_LOGOUT = 13,
  ASYNC_NEW_TEXT = 15,
};

const cSrvThread::cChatRules kLysKomRules{true, false, true};

}  // namespace

// Method: the ":count" token is already read; the message number decides
// how the rest is read, token by token from the stream, so a message of any
// length (a long chat line, a text with many recipients) is consumed whole.
// Whatever a message carries beyond what we read is skipped to its line's
// end, Hollerith strings included.
bool cLysKOM::AsyncMessage() {
  long type;
  if (!ReadNumber(type)) return false;
  bool ok = true;
  switch (type) {
    case ASYNC_NEW_TEXT_OLD:
    case ASYNC_NEW_TEXT: ok = AsyncNewText(type == ASYNC_NEW_TEXT); break;
    case ASYNC_I_AM_ON: {
      long person, conf, session;
      std::string doing;
      ok = ReadNumber(person) && ReadNumber(conf) && ReadNumber(session) && ReadText(doing);
      if (ok) SessionSeen(person, session);
      ok = ok && UpdChat(person, conf, session, 0, doing.c_str(), nullptr);
      break;
    }
    case ASYNC_LOGIN:
    case ASYNC_LOGOUT: {
      long person, session;
      bool in = type == ASYNC_LOGIN;
      if (!ReadNumber(person) || !ReadNumber(session)) return false;
      AddNotice(person, session, in);
      if (in) {
        SessionSeen(person, session);
        ok = UpdChat(person, 0, session, 0, nullptr, nullptr);
      } else if (SessionGone(person, session)) {
        // Still logged on in another session: the partner stays, and
        // nobody is told that the person left.
        ok = UpdChat(person, -1, *sessions_[person].begin(), 0, nullptr, nullptr);
        break;
      } else {
        ok = DelChat(person);
      }
      if (ok) {
        PostThreadMessage(in ? UM_BUDDY_LOGIN : UM_BUDDY_LOGOUT, slot_, person);
        table_.Entry(index_).changed = true;
      }
      break;
    }
    case ASYNC_SEND_MESSAGE: ok = AsyncChat(); break;
    default: break;
  }
  return ok && EndLine();
}

bool cLysKOM::AsyncNewText(bool withAux) {
  cAnnounced a;
  int64_t created;
  long author, lines, chars, marks;
  cMiscInfo misc;
  if (!ReadNumber(a.text) || !ReadWhen(created) || !ReadNumber(author) || !ReadNumber(lines) ||
      !ReadNumber(chars) || !ReadNumber(marks) || !ReadMiscInfo(misc))
    return false;
  // A text whose status we cannot read comes with the next fetch instead.
  if (misc.unknownType) return true;
  (void)withAux;  // the aux items are skipped with the rest of the line
  for (const cRecipient& r : misc.recipients) {
    if (a.confs.size() >= kAnnouncedRecipients) break;
    a.confs.emplace_back(r.conf, r.local);
  }
  if (announced_.size() < kMaxAnnounced) announced_.push_back(std::move(a));
  return true;
}

bool cLysKOM::AsyncChat() {
  long recipient, sender;
  std::string text;
  if (!ReadNumber(recipient) || !ReadNumber(sender) || !ReadText(text)) return false;
  // Our own broadcast comes back to us.
  if (sender == person_) return true;
  unsigned char chal[Chal::Size] = {};
  SetU32(chal, Chal::Flags, 1u << Chal::ReceivedBit);
  SetU32(chal, Chal::Time, uint32_t(CurrentTime()));
  SetI32(chal, Chal::Sender, int32_t(sender));
  SetI32(chal, Chal::Recipient, int32_t(recipient));
  SetText(chal, Chal::Text, Chal::TextCap, text.substr(0, kChatTextKept));
  if (bbs_.AddChal(slot_, chal) < 0) {
    StoreFailed("AsyncMessage", "AddChal");
    return false;
  }
  AutoAnswer(sender, recipient, text, int64_t(GetU32(chal, Chal::Time)));
  table_.ChatArrived(index_);
  return true;
}

// ---- the persons logged on ----------------------------------------------------------------

void cLysKOM::AddNotice(long person, long session, bool in) {
  for (cNotice& n : notices_)
    if (n.person == person && n.session == session) {
      n.in = in;
      return;
    }
  if (notices_.size() >= kMaxNotices) notices_.erase(notices_.begin());
  notices_.push_back({in, person, session});
}

void cLysKOM::SessionSeen(long person, long session) {
  if (person == 0) return;
  auto it = sessions_.find(person);
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxNotices) return;
    it = sessions_.emplace(person, std::set<long>()).first;
  }
  if (it->second.size() < kMaxSessionsKept) it->second.insert(session);
}

bool cLysKOM::SessionGone(long person, long session) {
  auto it = sessions_.find(person);
  if (it == sessions_.end()) return false;
  it->second.erase(session);
  if (!it->second.empty()) return true;
  sessions_.erase(it);
  return false;
}

bool cLysKOM::UpdChat(long person, long conf, long session, long idle, const char* doing, const char* client) {
  return ChatUpdate(person, conf, session, idle, doing, client, kLysKomRules);
}

bool cLysKOM::DelChat(long person) { return ChatDelete(person, kLysKomRules); }

bool cLysKOM::WhoIsOn() {
  struct cOn {
    long session, person, conf, idle;
    std::string doing;
  };
  if (!FixChat(true, false)) return false;
  long count;
  if (!Send("1 83 1 0 0\n") || !ReadReplyToken(true) || !ReadCount(count, kMaxListing, "WhoIsOn")) return false;
  // An empty list (we log in invisibly, so alone on the server) is no error.
  std::vector<cOn> on;
  for (long i = 0; i < count; ++i) {
    cOn e;
    std::string flags;
    if (!ReadNumber(e.session) || !ReadNumber(e.person) || !ReadNumber(e.conf) || !ReadNumber(e.idle) ||
        !ReadBits(flags, 33) || !ReadText(e.doing))
      return false;
    on.push_back(std::move(e));
  }
  if (!EndLine()) return false;
  table_.Entry(index_).changed = true;
  sessions_.clear();
  for (const cOn& e : on) {
    SessionSeen(e.person, e.session);
    if (Option(OPT_STAY)) AddNotice(e.person, e.session, true);
    if (!UpdChat(e.person, e.conf, e.session, e.idle, e.doing.c_str(), nullptr)) return false;
  }
  if (!FixChat(false, false)) return false;
  table_.ChatListChanged(index_, -1);
  return true;
}

bool cLysKOM::CheckUsers(bool& did, bool all) {
  did = false;
  size_t listed = notices_.size();
  for (size_t done = 0; done < listed && !notices_.empty(); ++done) {
    if (table_.Entry(index_).wakeSend.load()) break;
    cNotice n = notices_.front();
    notices_.erase(notices_.begin());
    if (n.person == 0) continue;
    std::string client;
    if (n.in) {
      std::string name, version;
      if (!SendF("1 70 %li\n", n.session) || !ReadReplyToken(false)) return false;
      if (!ReplyIsError() && (!ReadText(name) || !EndLine())) return false;
      if (!name.empty()) {
        if (!SendF("1 71 %li\n", n.session) || !ReadReplyToken(false)) return false;
        if (!ReplyIsError() && (!ReadText(version) || !EndLine())) return false;
        client = version.empty() ? name : name + " " + version;
      }
      if (!UpdChat(n.person, -1, n.session, 0, nullptr, client.empty() ? nullptr : client.c_str())) return false;
    }
    if (!SendF("1 78 %li\n", n.person) || !ReadReplyToken(false)) return false;
    did = true;
    if (ReplyIsError()) {
      long code = ReplyError();
      if (code >= 9 && code <= 14 && code != 12) {
        if (!all) return true;
        continue;
      }
      ReportReply("CheckUsers");
      return false;
    }
    std::string name, type;
    long highest;
    if (!ReadText(name) || !ReadBits(type, 33) || !ReadNumber(highest) || !EndLine()) return false;
    unsigned char person[User::Size] = {};
    SetText(person, User::FullName, User::FullNameCap, name);
    SetI32(person, User::Number, int32_t(n.person));
    SetText(person, User::Key, User::KeyCap, std::to_string(n.person));
    SetText(person, User::Client, User::ClientCap, client);
    cAuxList aux;
    if (!GetPersStat(person, true, aux)) return false;
    if (bbs_.BeginTrans() < 0) {
      StoreFailed("CheckUsers", "BeginTrans");
      return false;
    }
    if (!StorePerson(person, aux, "CheckUsers")) return false;
    if (bbs_.CommitTrans() < 0) {
      StoreFailed("CheckUsers", "CommitTrans");
      return false;
    }
    if (!all) return true;
  }
  return true;
}

// ---- announced texts -------------------------------------------------------------------------

void cLysKOM::ForgetAnnounced(long text, long conf, long local) {
  announced_.erase(std::remove_if(announced_.begin(), announced_.end(),
                                  [&](const cAnnounced& a) {
                                    return a.text == text &&
                                           std::find(a.confs.begin(), a.confs.end(), std::make_pair(conf, local)) !=
                                               a.confs.end();
                                  }),
                   announced_.end());
}

bool cLysKOM::CheckTexts(bool& did, bool all) {
  did = false;
  while (!announced_.empty()) {
    cAnnounced a = announced_.front();
    announced_.erase(announced_.begin());
    ShowStatus(kFetchingText, std::to_string(a.text).c_str());
    for (const auto& [confNo, local] : a.confs) {
      unsigned char conf[Conf::Size];
      int r = bbs_.GetConfNumber(slot_, conf, int32_t(confNo), false);
      if (r == cBbs::kNotFound) continue;
      if (r < 0) {
        StoreFailed("CheckTexts", "GetConfNumber");
        return false;
      }
      long highest;
      int32_t key;
      bool missing;
      if (!GetConf(confNo, highest, conf, key, true, false, missing)) return false;
      if (missing) continue;
      unsigned char loco[Loco::Size];
      int m = bbs_.GetLocoKey(slot_, loco, key);
      if (m == cBbs::kNotFound || (m == 0 && !(GetU32(loco, Loco::Flags) & 1u))) continue;
      if (m < 0) {
        StoreFailed("CheckTexts", "GetLocoKey");
        return false;
      }
      if (!GetText(confNo, a.text, local, true)) return false;
    }
    did = true;
    if (!all) break;
  }
  // What was fetched becomes durable before the server hears it was read.
  return !did || FlushAndMark("CheckTexts");
}
