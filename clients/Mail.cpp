// cMail: the run, the command loop, the connections and the replies.
#include "clients/Mail.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "app/Strings.h"
#include "app/Util.h"
#include "clients/MailText.h"
#include "mime/Mime.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kLoggingIn = 1296;   // "Loggar in"
constexpr int kLoggingOut = 1299;  // "Loggar av"
constexpr int kLoggedIn = 1300;    // "Loggar in"
constexpr int kNoMemory = 20000;   // "Kan ej allokera nödvändigt minne!"
// Lines of one SMTP reply, far more than any server sends.
constexpr int kMaxReplyLines = 1000;

}  // namespace

cMail::cMail(cBbs& bbs, cRunTable& table) : cSrvThread(bbs, table) {}

cMail::~cMail() = default;

bool cMail::Start() {
  SetStatus(STATUS_ACTIVE);
  SetStatusText("%s", "");
  if (!LoadService(true)) return false;
  try {
    mime_ = std::make_unique<mime::cMime>();
    header_.reserve(kHeaderMax + 3);
  } catch (const std::bad_alloc&) {
    ReportError("%s", LoadString(kNoMemory).c_str());
    return false;
  }
  long megabytes = cUtil().GetInt("Mail", "MaxLetterMB");
  maxLetter_ = (megabytes > 0 && megabytes < 2000 ? megabytes : 50) * 1024L * 1024L;
  smtpOpen_ = popOpen_ = false;
  bool ok = DoLoop();
  // After a failure nothing more is said to the server: a POP3 session
  // dropped without QUIT keeps every letter it was told to delete.
  conn_->Close();
  smtpOpen_ = popOpen_ = false;
  conn_->Hangup();
  return ok;
}

// ---- the command loop ---------------------------------------------------------

bool cMail::DoLoop() {
  for (;;) {
    rerun_ = false;
    int code = cmd_->FirstCmd(outgoing::RUN_MAIL, arg1_, arg2_, arg3_, kLineSize, false, false);
    if (code < 0) {
      StoreFailed("DoLoop", "FirstCmd");
      return false;
    }
    bool again = false;
    for (;;) {
      if (code > outgoing::CMD_SEND) SetReady(true);
      if (code == outgoing::CMD_END && rerun_) {
        again = true;
        break;
      }
      bool answered = false;
      if (!RunCommand(code, answered)) return false;
      if (!answered && cmd_->CmdOk(code == outgoing::CMD_SEND ? 1 : 0) < 0) {
        StoreFailed("DoLoop", "CmdOk");
        return false;
      }
      if (code == outgoing::CMD_END) return true;
      code = cmd_->NextCmd(outgoing::RUN_MAIL, arg1_, arg2_, arg3_, kLineSize, false);
      if (code < 0) {
        StoreFailed("DoLoop", "NextCmd");
        return false;
      }
    }
    if (!again) return true;
  }
}

// One command of the queue. `answered`: the command was already confirmed
// or marked failed (a letter the server refused is marked, and the queue
// goes on with the next command).
bool cMail::RunCommand(int code, bool& answered) {
  using namespace outgoing;
  switch (code) {
    case CMD_LETTER:
    case CMD_REPLY_LETTER:
    case CMD_COMMENT2: {
      if (!ConnectSmtp()) return false;
      Outcome s = TextStart(code);
      answered = s == Outcome::Refused;
      return s != Outcome::Failed;
    }
    case CMD_LINE:
      return TextLine();
    case CMD_SEND: {
      Outcome s = TextEnd();
      // TextEnd confirms an accepted letter itself, inside the transaction
      // that stores its header lines.
      answered = true;
      return s != Outcome::Failed;
    }
    case CMD_FETCH_NEW:
      return ConnectPop() && GetNews();
    case CMD_END:
      if (!DisConnectPop() || !QuitSmtp()) return false;
      SetStatusText("%s", "");
      // A letter the server refused leaves its line (and "Fel") showing.
      if (anyRefused_) ReportError("%s", lastRefusal_.c_str());
      else SetStatus(STATUS_DONE);
      return true;
    default:
      return true;
  }
}

// ---- connections ----------------------------------------------------------------

// Every connection of the client is made here: `which` 0 is SMTP, 1 POP3.
bool cMail::OpenServer(int which, const std::string& host, int port, const char* trace, const char* input) {
  char traceName[40], inputName[40];
  std::snprintf(traceName, sizeof traceName, trace, Index());
  std::snprintf(inputName, sizeof inputName, input, Index());
  return OpenConnection(which, host, port, traceName, inputName);
}

bool cMail::ConnectSmtp() {
  if (popOpen_ && !DisConnectPop()) return false;
  if (smtpOpen_) return true;
  if (!OpenServer(0, host_, int(port_), "smtp_%i.trc", "smtp_%i.in")) return false;
  ShowStatus(kLoggingIn);
  if (!ExpectSmtp(220)) return false;
  ShowStatus(kLoggedIn);
  if (!SmtpHello() || !SmtpStartTls() || !SmtpAuth()) return false;
  smtpOpen_ = true;
  return true;
}

// EHLO with the capabilities it lists, or HELO where EHLO is refused.
bool cMail::SmtpHello() {
  std::string name = mail::LocalAddressLiteral(conn_->Fd());
  esmtp_ = pipelining_ = starttls_ = false;
  authMechanisms_.clear();
  if (!conn_->WriteString("EHLO " + name + "\r\n")) return false;
  std::string reply;
  std::vector<std::string> lines;
  int code = ReadSmtpReply(reply, &lines);
  if (code < 0) return false;
  if (code == 250) {
    esmtp_ = true;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string keyword = lines[i].substr(4);
      if (strncasecmp(keyword.c_str(), "PIPELINING", 10) == 0) pipelining_ = true;
      if (strcasecmp(keyword.c_str(), "STARTTLS") == 0) starttls_ = true;
      if (strncasecmp(keyword.c_str(), "AUTH", 4) == 0 && (keyword.size() == 4 || keyword[4] == ' ' || keyword[4] == '=')) {
        size_t at = 5;
        while (at < keyword.size()) {
          size_t end = keyword.find(' ', at);
          if (end == std::string::npos) end = keyword.size();
          std::string mechanism = keyword.substr(at, end - at);
          for (char& c : mechanism) c = char(toupper(static_cast<unsigned char>(c)));
          if (!mechanism.empty()) authMechanisms_.push_back(mechanism);
          at = end + 1;
        }
      }
    }
    return true;
  }
  if (code / 100 != 5) {
    ReportError("%s", reply.c_str());
    return false;
  }
  return SmtpCommand("HELO " + name + "\r\n", 250);
}

// The upgrade the service asks for, and EHLO again inside it: what the
// server listed in the clear no longer counts.
bool cMail::SmtpStartTls() {
  if (!UpgradeWanted(0)) return true;
  if (!starttls_) {
    UpgradeRefused(0, "STARTTLS");
    return false;
  }
  if (!SmtpCommand("STARTTLS\r\n", 220) || !UpgradeConnection(0)) return false;
  return SmtpHello();
}

// AUTH with the service's log-in when the server offers it and a password
// is set: CRAM-MD5 (the password never crosses the wire), else PLAIN,
// else LOGIN.
bool cMail::SmtpAuth() {
  std::string user = GetText(user_, User::Login, User::LoginCap);
  std::string password = GetText(user_, User::Password, User::PasswordCap);
  if (authMechanisms_.empty() || user.empty() || password.empty()) return true;
  if (mail::HasLineBreak(user) || mail::HasLineBreak(password)) {
    ReportError("SMTP AUTH: the log-in holds a line break");
    return false;
  }
  auto offered = [&](const char* m) {
    for (const auto& a : authMechanisms_)
      if (a == m) return true;
    return false;
  };
  std::string reply;
  auto step = [&](const std::string& line, bool secret) {
    bool was = secret ? conn_->SetMask(true) : false;
    bool sent = conn_->WriteString(line + "\r\n");
    if (secret) conn_->SetMask(was);
    return sent ? ReadSmtpReply(reply) : -1;
  };
  int code = -1;
  if (offered("CRAM-MD5")) {
    code = step("AUTH CRAM-MD5", false);
    std::string challenge;
    if (code == 334 && reply.size() > 4 && mail::FromBase64(reply.substr(4), challenge))
      code = step(mail::Base64(mail::CramMd5(user, password, challenge)), true);
  } else if (offered("PLAIN")) {
    if (!PasswordMayGo(0)) return false;
    code = step("AUTH PLAIN " + mail::Base64(std::string(1, '\0') + user + '\0' + password), true);
  } else if (offered("LOGIN")) {
    if (!PasswordMayGo(0)) return false;
    code = step("AUTH LOGIN", false);
    if (code == 334) code = step(mail::Base64(user), true);
    if (code == 334) code = step(mail::Base64(password), true);
  } else {
    return true;  // nothing we speak: try without
  }
  if (code < 0) return false;
  if (code != 235) {
    ReportError("%s", reply.c_str());
    return false;
  }
  return true;
}

bool cMail::QuitSmtp() {
  if (!smtpOpen_) return true;
  ShowStatus(kLoggingOut);
  smtpOpen_ = false;
  if (!SmtpCommand("QUIT\r\n", 221)) return false;
  conn_->Close();
  return true;
}

bool cMail::ConnectPop() {
  if (smtpOpen_ && !QuitSmtp()) return false;
  if (popOpen_) return true;
  if (!OpenServer(1, GetText(bbs_rec_, Bbs::Host2, Bbs::Host2Cap), uint16_t(GetI16(bbs_rec_, Bbs::Port2)),
                  "pop_%i.trc", "pop_%i.in"))
    return false;
  ShowStatus(kLoggingIn);
  if (!PopGreeting()) return false;
  ShowStatus(kLoggedIn);
  if (!PopStartTls() || !PopLogin()) return false;
  popOpen_ = true;
  return true;
}

bool cMail::PopGreeting() {
  std::string greeting;
  if (!ReadPopReply("+OK", &greeting)) return false;
  apopStamp_ = mail::ApopStamp(greeting);
  return true;
}

// STLS when the service asks for it; the server must list it in CAPA.
bool cMail::PopStartTls() {
  if (!UpgradeWanted(1)) return true;
  bool offered = false;
  if (!PopCommand("CAPA\r\n")) return false;
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, true)) return false;
    if (end) break;
    if (strcasecmp(line.c_str(), "STLS") == 0) offered = true;
  }
  if (!offered) {
    UpgradeRefused(1, "STLS");
    return false;
  }
  if (!PopCommand("STLS\r\n") || !UpgradeConnection(1)) return false;
  // The time stamp came in the clear, where anyone on the way could have
  // chosen it: inside the encrypted layer USER and PASS are used.
  apopStamp_.clear();
  return true;
}

// USER and PASS; APOP instead when the greeting offers it (the password
// then never crosses the wire), with USER and PASS after a refused APOP.
bool cMail::PopLogin() {
  std::string user = GetText(user_, User::Login, User::LoginCap);
  std::string password = GetText(user_, User::Password, User::PasswordCap);
  if (user.empty() || mail::HasLineBreak(user) || mail::HasLineBreak(password) || user.find(' ') != std::string::npos) {
    ReportError("POP3: no usable log-in");
    return false;
  }
  if (!apopStamp_.empty()) {
    if (!conn_->WriteString("APOP " + user + " " + mail::ApopDigest(apopStamp_, password) + "\r\n")) return false;
    std::string reply;
    if (!conn_->ReadLine(reply, true)) return false;
    if (strncasecmp(reply.c_str(), "+OK", 3) == 0) return true;
  }
  if (!PasswordMayGo(1) || !PopCommand("USER " + user + "\r\n")) return false;
  bool sent = conn_->WriteString("PASS ");
  bool was = conn_->SetMask(true);
  sent = sent && conn_->WriteString(password);
  conn_->SetMask(was);
  sent = sent && conn_->WriteString("\r\n");
  return sent && ReadPopReply("+OK");
}

bool cMail::DisConnectPop() {
  if (!popOpen_) return true;
  ShowStatus(kLoggingOut);
  popOpen_ = false;
  if (!PopCommand("QUIT\r\n")) return false;
  conn_->Close();
  return true;
}

// ---- replies ------------------------------------------------------------------------

int cMail::ReadSmtpReply(std::string& reply, std::vector<std::string>* lines) {
  int code = -1;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    if (!conn_->ReadLine(reply, false)) return -1;
    if (reply.size() > 1000) reply.resize(1000);
    bool digits = reply.size() >= 3 && isdigit(static_cast<unsigned char>(reply[0])) &&
                  isdigit(static_cast<unsigned char>(reply[1])) && isdigit(static_cast<unsigned char>(reply[2]));
    int lineCode = digits ? std::atoi(reply.substr(0, 3).c_str()) : -1;
    if (!digits || (code >= 0 && lineCode != code) || (reply.size() > 3 && reply[3] != ' ' && reply[3] != '-')) {
      ReportError("Malformed reply: %s", mail::OneLine(reply).c_str());
      return -1;
    }
    code = lineCode;
    if (lines) lines->push_back(reply);
    if (reply.size() <= 3 || reply[3] == ' ') return code;
  }
  ReportError("Malformed reply: more than %i lines", kMaxReplyLines);
  return -1;
}

bool cMail::ExpectSmtp(int code) {
  std::string reply;
  int got = ReadSmtpReply(reply);
  if (got < 0) return false;
  if (got == code) return true;
  ReportError("%s", reply.c_str());
  return false;
}

bool cMail::SmtpCommand(const std::string& line, int code) {
  return conn_->WriteString(line) && ExpectSmtp(code);
}

bool cMail::ReadPopReply(const char* prefix, std::string* line) {
  std::string reply;
  if (!conn_->ReadLine(reply, true)) return false;
  if (reply.size() > 1000) reply.resize(1000);
  if (line) *line = reply;
  if (prefix && strncasecmp(reply.c_str(), prefix, std::strlen(prefix)) != 0) {
    ReportError("%s", reply.c_str());
    return false;
  }
  return true;
}

bool cMail::PopCommand(const std::string& line, std::string* reply) {
  return conn_->WriteString(line) && ReadPopReply("+OK", reply);
}
