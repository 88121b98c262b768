// The LysKOM run: the reconnect loop, the command loop, the log-in with the
// server information it stores, and the log-out.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "app/Util.h"
#include "clients/LysKOM.h"
#include "mime/HeaderUtil.h"
#include "store/Bbs.h"

using namespace store;
using namespace outgoing;

namespace {

constexpr int kLoggingIn = 1265;     // "Loggar in"
constexpr int kLoggingOut = 1271;    // "Loggar av"
constexpr int kTimeToRetry = 1285;   // "Tid kvar till nästa uppkopplingsförsök: %s"
constexpr int kLongestPause = 300;   // seconds between attempts at most
constexpr int kLongRun = 310;        // a connection this old counts as a success
constexpr size_t kArgumentSize = 4096;

// Log-in refusals that another attempt cannot mend: a wrong password, log-ins
// disallowed, an unknown person.
bool RefusedForGood(long code) { return code == 4 || code == 7 || code == 10; }

}  // namespace

cLysKOM::cLysKOM(cBbs& bbs, cRunTable& table) : cSrvThread(bbs, table) {}

cLysKOM::~cLysKOM() = default;

// ---- the run -------------------------------------------------------------------------------

bool cLysKOM::Start() {
  if (!LoadService(true)) return false;
  char trace[32], input[32];
  std::snprintf(trace, sizeof trace, "lyskom_%i.trc", index_);
  std::snprintf(input, sizeof input, "lyskom_%i.in", index_);
  int pause = 2;
  bool previousOk = true, reconnected = false, ok = false;
  int64_t lastOpen = CurrentTime();
  for (;;) {
    SetOnline(false);
    SetStatusText("%s", "");
    SetStatus(STATUS_ACTIVE);
    bool opened = OpenConnection(0, host_, int(port_), trace, input);
    int wait = 2 * pause;
    if (opened) {
      int64_t now = CurrentTime();
      if (previousOk || now - lastOpen >= kLongRun)
        wait = 2;
      else if (pause >= 150)
        wait = kLongestPause;
      lastOpen = now;
      ok = DoLoop(reconnected);
    } else {
      ok = false;
      if (pause >= 150) wait = kLongestPause;
    }
    previousOk = ok;
    conn_->Close();
    if (ok || loginRefused_ || !Option(OPT_STAY) || !Option(OPT_RECONNECT)) break;
    reconnected = true;
    bool cancelled = false;
    for (int left = wait; left > 0 && !(cancelled = Cancelled()); --left) {
      if (wait - left >= 3) ShowStatus(kTimeToRetry, mime::FormatDuration(left, true).c_str());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (cancelled || Cancelled()) break;
    pause = std::min(wait, kLongestPause);
  }
  SetOnline(false);  // the connection is gone, however the run ended
  conn_->Hangup();
  bool fixed = FixChat(false, true);
  return ok && fixed;
}

// ---- the command loop ------------------------------------------------------------------------

bool cLysKOM::DoLoop(bool reconnected) {
  errors_ = false;
  if (!Connect()) return false;
  int code = cmd_->FirstCmd(RUN_LYSKOM, arg1_, arg2_, arg3_, kArgumentSize, reconnected, false);
  if (code < 0) {
    StoreFailed("DoLoop", "FirstCmd");
    return false;
  }
  if (!UpdAuxItems()) return false;
  soundsOn_ = true;
  wokenBy_ = 0;
  for (;;) {
    bool did = false;
    if (code > 15) {
      SetReady(true);
      if (!CheckUsers(did, true)) return false;
    }
    if (code == CMD_WAIT) {
      wokenBy_ = 0;
      table_.Entry(index_).wakeSend = false;
      table_.Entry(index_).wakeSend2 = false;
    }
    bool handled = false;
    if (!RunCommand(code, handled)) return false;
    if (code == CMD_WAIT && wokenBy_ != 0) {
      // The user queued work: the queue starts over with it (the wait is
      // offered again at its end).
      code = cmd_->FirstCmd(RUN_LYSKOM, arg1_, arg2_, arg3_, kArgumentSize, false, false);
      if (code < 0) {
        StoreFailed("DoLoop", "FirstCmd");
        return false;
      }
      if (!UpdAuxItems()) return false;
      continue;
    }
    if (handled && cmd_->CmdOk(0) < 0) {
      StoreFailed("DoLoop", "CmdOk");
      return false;
    }
    if (code == CMD_END) return true;
    code = cmd_->NextCmd(RUN_LYSKOM, arg1_, arg2_, arg3_, kArgumentSize, false);
    if (code < 0) {
      StoreFailed("DoLoop", "NextCmd");
      return false;
    }
  }
}

// Carries out one command; `handled` tells whether it is to be confirmed.
// A command refused on the way is marked failed by the command itself and
// never confirmed after that.
bool cLysKOM::RunCommand(int code, bool& handled) {
  handled = true;
  switch (code) {
    case CMD_FETCH_TEXT: return GetGlobalText(handled);
    case CMD_LIST_CONFS: return ListConf();
    case CMD_FETCH_NEW: return wokenBy_ != 0 || GetNews();  // the user asked to send, not to fetch
    case CMD_LIST_PERSONS: return ListUser();
    case CMD_END: return LogOutCommand();
    case CMD_WAIT: return WaitForEvents();
    case CMD_JOIN: return JoinLeave(false, handled);
    case CMD_LEAVE: return JoinLeave(true, handled);
    case CMD_CREATE_CONF: return CreateConf(handled);
    case CMD_DELETE_CONF: return DeleteConf(handled);
    case CMD_MOVE_TEXT: return MoveText(handled);
    case CMD_READ_CHECK: return MailCheck(handled);
    case CMD_READ_CONFIRM: return ReadConfirm(handled);
    case CMD_LETTER:
    case CMD_REPLY_LETTER:
    case CMD_TEXT:
    case CMD_COMMENT:
    case CMD_COMMENT2:
      handled = false;
      return TextStart(code);
    case CMD_LINE:
      handled = false;
      TextLine();
      return true;
    case CMD_SEND:
      // Confirmed by TextEnd itself as soon as the server numbered the text.
      handled = false;
      return TextEnd();
    case 2:
    case CMD_PART_END:
    case CMD_NEW_CONFS:
    case CMD_STEP: return true;
    default:
      handled = false;
      return true;
  }
}

bool cLysKOM::LogOutCommand() {
  bool did = false;
  if (!CheckChat(did, true) || !CheckUsers(did, true) || !CheckTexts(did, true)) return false;
  // Texts fetched since the last flush are made durable before the server
  // hears that they were read.
  if (!FlushAndMark("DoLoop")) return false;
  if (!DisConnect()) return false;
  // An error reported earlier in the run stays visible.
  SetStatusText("%s", errors_ ? lastError_.c_str() : "");
  SetStatus(errors_ ? STATUS_ERROR : STATUS_DONE);
  return true;
}

// ---- log-in --------------------------------------------------------------------------------

bool cLysKOM::Connect() {
  ShowStatus(kLoggingIn);
  notices_.clear();
  announced_.clear();
  marks_.clear();
  doing_ = 0;
  workingConf_ = false;
  chatting_ = screenSaver_ = false;
  if (!Greet() || !LogIn()) return false;
  if (!SendF("1 56\n") || !ReadReply(true)) return false;
  session_ = std::strtol(line_.c_str() + std::min<size_t>(3, line_.size()), nullptr, 10);
  std::string name = cUtil().NameVersionText();
  size_t blank = name.find(' ');
  if (blank != std::string::npos && blank > 0) {
    size_t end = name.find(' ', blank + 1);
    std::string first = name.substr(0, blank);
    std::string second = name.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
    if (!second.empty() && !Send("2 69 " + Hollerith(first) + " " + Hollerith(second) + "\n")) return false;
  }
  long version;
  if (!SendF("1 75\n") || !ReadReplyToken(true) || !ReadNumber(version) || !EndLine()) return false;
  version_ = int(version);
  if (!Send(version_ < 10 ? "2 80 6 { 0 5 6 9 12 13 }\n" : "2 80 6 { 5 6 9 12 13 15 }\n")) return false;
  if (!SetWhatDoing(kLoggingIn)) return false;
  if (!ReadServerInfo()) return false;
  return WhoIsOn();
}

// The connection header; the same step would follow an encryption upgrade.
bool cLysKOM::Greet() {
  if (!Send("A" + Hollerith(cUtil().NameVersionText()) + "\n")) return false;
  std::string answer;
  if (!ReadRawLine(&answer)) return false;
  if (answer.rfind("LysKOM", 0) == 0) return true;
  ReportError("%.150s", answer.c_str());
  return false;
}

bool cLysKOM::LogIn() {
  std::string login = store::GetText(user_, User::Login, User::LoginCap);
  if (!IsNumberText(login, &person_)) {
    loginRefused_ = true;
    ReportError("Connect The person number \"%.40s\" is not a number", login.c_str());
    return false;
  }
  std::string password = store::GetText(user_, User::Password, User::PasswordCap);
  if (!Send("1 62 " + login + " ")) return false;
  bool masked = conn_->SetMask(true);
  bool sent = Send(Hollerith(password));
  conn_->SetMask(masked);
  std::fill(password.begin(), password.end(), '\0');
  if (!sent || !Send(" 1\n") || !ReadReply(false)) return false;
  if (!ReplyIsError()) return KeepOwnNumber(login);
  loginRefused_ = RefusedForGood(ReplyError());
  ReportReply("Connect");
  return false;
}

// The service's own person is the person logged in as: its number and key
// (the number as text, as every person of the service is keyed) tell the
// user's own texts, letters and mailbox apart from others'.
bool cLysKOM::KeepOwnNumber(const std::string& login) {
  if (GetI32(user_, User::Number) == person_ && store::GetText(user_, User::Key, User::KeyCap) == login &&
      GetBit(user_, User::Flags, User::NumericBit))
    return true;
  SetI32(user_, User::Number, int32_t(person_));
  store::SetText(user_, User::Key, User::KeyCap, login);
  SetBit(user_, User::Flags, User::NumericBit, true);
  if (bbs_.UpdUser(slot_, user_) == 0) return true;
  StoreFailed("Connect", "UpdUser");
  return false;
}

bool cLysKOM::ReadServerInfo() {
  long info[6];
  if (!Send(version_ < 10 ? "1 36\n" : "1 94\n") || !ReadReplyToken(true)) return false;
  for (long& v : info)
    if (!ReadNumber(v)) return false;
  if (!ReadAuxItems(serverAux_) || !EndLine()) return false;
  const char* routine = "Connect";
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return false;
  }
  int32_t id = GetI32(bbs_rec_, Bbs::Id);
  if (bbs_.GetBbs(slot_, bbs_rec_, id) < 0) {
    StoreFailed(routine, "GetBbs");
    return false;
  }
  SetI32(bbs_rec_, Bbs::PresConf, int32_t(info[1]));
  SetI32(bbs_rec_, Bbs::PersPresConf, int32_t(info[2]));
  SetI32(bbs_rec_, Bbs::MotdConf, int32_t(info[3]));
  SetI32(bbs_rec_, Bbs::NewsConf, int32_t(info[4]));
  SetI32(bbs_rec_, Bbs::MotdText, int32_t(info[5]));
  SetI32(bbs_rec_, Bbs::ProtoVersion, version_);
  if (bbs_.UpdBbs(slot_, bbs_rec_, id) < 0) {
    StoreFailed(routine, "UpdBbs");
    return false;
  }
  // The server's items replace those of the last log-in.
  if (version_ >= 10 && bbs_.ReplaceAuxi(slot_, serverAux_, TABLE_BBS) < 0) {
    StoreFailed(routine, "AddAuxi");
    return false;
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed(routine, "CommitTrans");
    return false;
  }
  return true;
}

bool cLysKOM::SetWhatDoing(int stringId) {
  if (stringId == doing_) return true;
  doing_ = stringId;
  return Send("2 4 " + Hollerith(LoadString(stringId)) + "\n");
}

// ---- log-out ---------------------------------------------------------------------------------

bool cLysKOM::DisConnect() {
  ShowStatus(kLoggingOut);
  conn_->SetTimeout(kLogoutTimeout);
  bool ok = SendF("1 1\n") && ReadReply(true) && SendF("1 55 %li\n", session_) && ReadReply(true);
  conn_->SetTimeout(conn_->DefaultTimeout());
  return ok;
}
