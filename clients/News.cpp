// cNews: the run, the command loop and the NNTP dialogue every step shares
// (connect, greeting, capabilities, log-in, one request and its reply).
#include "clients/News.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "app/Strings.h"
#include "app/Util.h"
#include "store/Bbs.h"

using namespace store;
using outgoing::CmdCode;

namespace {

constexpr int kLoggingIn = 1328;  // "Loggar in"
constexpr int kLoggingOut = 1332;  // "Loggar av"
constexpr int kQuitTimeout = 10;

// A value that goes into a command line: nothing that could end the line or
// start another command.
bool FitsCommand(const std::string& value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

cNews::cNews(cBbs& bbs, cRunTable& table)
    : cSrvThread(bbs, table), mime_(-1), header_(mime_, cUtil().NameVersionText()) {}

cNews::~cNews() = default;

int cNews::ReplyCode(const std::string& line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[size_t(i)] < '0' || line[size_t(i)] > '9') return 0;
    code = code * 10 + (line[size_t(i)] - '0');
  }
  if (line.size() > 3 && line[3] != ' ' && line[3] != '\t') return 0;
  return code;
}

bool cNews::Start() {
  SetStatus(STATUS_ACTIVE);
  SetStatusText("%s", "");
  if (!LoadService(true)) return false;
  bool ok = DoLoop();
  mime_.Free();
  conn_->Close();
  conn_->Hangup();
  return ok;
}

// ---- connecting --------------------------------------------------------------------

bool cNews::Connect() {
  char trace[32], input[32];
  std::snprintf(trace, sizeof trace, "news_%i.trc", index_);
  std::snprintf(input, sizeof input, "news_%i.in", index_);
  if (!OpenConnection(0, host_, int(port_), trace, input)) return false;
  if (!ReadGreeting() || !StartTls()) return false;
  // A server that takes us for a feeding peer answers reading commands
  // with "401 MODE-READER" until it is told otherwise.
  std::string reply;
  if (!Request("MODE READER", reply)) return false;
  int code = ReplyCode(reply);
  if (code == 200 || code == 201) postingAllowed_ = code == 200;
  return ReadCapabilities();
}

bool cNews::ReadGreeting() {
  ShowStatus(kLoggingIn);
  std::string reply;
  if (!ReadReply(reply)) return false;
  int code = ReplyCode(reply);
  if (code != 200 && code != 201) {
    ReportError("DoLoop %s", reply.c_str());
    return false;
  }
  postingAllowed_ = code == 200;
  return true;
}

// The upgrade the service asks for, before anything else is said: the
// server must list STARTTLS, and what it listed in the clear is read again
// inside.
bool cNews::StartTls() {
  if (!UpgradeWanted(0)) return true;
  if (!ReadCapabilities()) return false;
  if (!starttls_) {
    UpgradeRefused(0, "STARTTLS");
    return false;
  }
  std::string reply;
  if (!Request("STARTTLS", reply)) return false;
  if (ReplyCode(reply) != 382) {
    ReportError("StartTls %s", reply.c_str());
    return false;
  }
  return UpgradeConnection(0);
}

// What the server offers can change with the mode and after a log-in or
// an upgrade of the transport, so this may run more than once.
bool cNews::ReadCapabilities() {
  overview_ = starttls_ = false;
  std::string reply;
  if (!Request("CAPABILITIES", reply)) return false;
  if (ReplyCode(reply) != 101) return true;  // an older server: XOVER is tried once
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, false)) return false;
    if (end) return true;
    std::string word = line.substr(0, line.find_first_of(" \t"));
    if (strcasecmp(word.c_str(), "OVER") == 0) overview_ = true;
    if (strcasecmp(word.c_str(), "STARTTLS") == 0) starttls_ = true;
  }
}

bool cNews::Authenticate() {
  if (!Option(OPT_NEWS_LOGIN)) return false;
  std::string user = GetText(user_, User::Login, User::LoginCap);
  std::string password = GetText(user_, User::Password, User::PasswordCap);
  if (!FitsCommand(user) || !FitsCommand(password)) {
    ReportError("Authenticate %s", "Invalid character in the user id or password");
    return false;
  }
  if (!PasswordMayGo(0)) return false;
  std::string reply;
  if (!conn_->WriteString("AUTHINFO USER " + user + "\r\n") || !ReadReply(reply)) return false;
  int code = ReplyCode(reply);
  if (code == 381) {
    bool ok = conn_->WriteString("AUTHINFO PASS ");
    bool was = conn_->SetMask(true);
    ok = ok && conn_->WriteString(password);
    conn_->SetMask(was);
    if (!ok || !conn_->WriteString("\r\n") || !ReadReply(reply)) return false;
    code = ReplyCode(reply);
  }
  if (code != 281) {
    ReportError("Authenticate %s", reply.c_str());
    return false;
  }
  authenticated_ = true;
  return true;
}

bool cNews::ReadReply(std::string& reply) {
  if (!conn_->ReadLine(reply, false)) return false;
  // The end marker of an earlier answer that was not read to its end.
  if (reply == "." && !conn_->ReadLine(reply, false)) return false;
  return true;
}

bool cNews::Request(const std::string& request, std::string& reply) {
  if (!conn_->WriteString(request + "\r\n") || !ReadReply(reply)) return false;
  if (ReplyCode(reply) != 480 || authenticated_ || !Option(OPT_NEWS_LOGIN)) return true;
  if (!Authenticate()) return false;
  return conn_->WriteString(request + "\r\n") && ReadReply(reply);
}

bool cNews::Quit() {
  if (!failures_) ShowStatus(kLoggingOut);  // else the error stays in view
  conn_->SetTimeout(kQuitTimeout);
  std::string reply;
  if (!conn_->WriteString("QUIT\r\n") || !ReadReply(reply)) return false;
  if (ReplyCode(reply) == 205) return true;
  ReportError("Quit %s", reply.c_str());
  return false;
}

void cNews::NoteFailure(const std::string& what) {
  ReportError("%s", what.c_str());
  if (!failures_) firstFailure_ = what;
  failures_ = true;
}

// ---- the command loop ------------------------------------------------------------

bool cNews::DoLoop() {
  if (!Connect()) return false;
  if (Option(OPT_NEWS_LOGIN) && !authenticated_ && !Authenticate()) return false;
  for (;;) {
    bool again = false;
    if (!RunQueue(again)) return false;
    if (!again) return true;
  }
}

bool cNews::RunQueue(bool& again) {
  rerun_ = false;
  int code = cmd_->FirstCmd(outgoing::RUN_NEWS, arg1_, arg2_, arg3_, kPostLineSize, false, false);
  if (code < 0) {
    StoreFailed("DoLoop", "FirstCmd");
    return false;
  }
  for (;;) {
    if (code > outgoing::CMD_SEND) SetReady(true);
    commandRefused_ = false;
    bool ok = true;
    switch (code) {
      case outgoing::CMD_LETTER: case outgoing::CMD_REPLY_LETTER: case outgoing::CMD_TEXT:
      case outgoing::CMD_COMMENT: case outgoing::CMD_COMMENT2:
        ok = TextStart(code);
        break;
      case outgoing::CMD_LINE: ok = TextLine(); break;
      case outgoing::CMD_SEND: ok = TextEnd(); break;
      case outgoing::CMD_LIST_CONFS: ok = ListConf(false); break;
      case outgoing::CMD_NEW_CONFS: ok = ListConf(true); break;
      case outgoing::CMD_FETCH_NEW: ok = GetNews(); break;
      case outgoing::CMD_END:
        if (rerun_) {
          again = true;
          return true;
        }
        if (Quit() && !failures_) {
          SetStatusText("%s", "");
          SetStatus(STATUS_DONE);
        } else if (failures_) {
          // What went wrong first stays in view once everything else is done.
          SetStatusText("%s", "");
          ReportError("%s", firstFailure_.c_str());
        }
        break;
      default: break;
    }
    if (!ok) return false;
    if (!commandRefused_ && cmd_->CmdOk(code == outgoing::CMD_SEND ? 1 : 0) < 0) {
      StoreFailed("DoLoop", "CmdOk");
      return false;
    }
    if (code == outgoing::CMD_END) return true;
    code = cmd_->NextCmd(outgoing::RUN_NEWS, arg1_, arg2_, arg3_, kPostLineSize, false);
    if (code < 0) {
      StoreFailed("DoLoop", "NextCmd");
      return false;
    }
  }
}
