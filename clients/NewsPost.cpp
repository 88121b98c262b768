// cNews: posting the articles of the command queue (POST 340, the
// article, 240).
//
// The whole header is built and checked before POST is sent: a value that
// the server would refuse (no subject, a group name with a blank, a word
// too long to fold) marks the article failed with a clear text instead,
// and the queue goes on. Header values leave as 7-bit text (8-bit words as
// encoded words), folded within 998 bytes; the body keeps its 8-bit bytes
// and declares them.
#include <unistd.h>

#include <cstring>

#include "app/Hooks.h"
#include "app/Util.h"
#include "clients/MailText.h"
#include "clients/News.h"
#include "outgoing/HeaderLines.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kPostingTo = 1329;  // "Skickar inlägg till %s"
constexpr size_t kMaxNewsgroupsLine = 998;

bool UsableGroup(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == ',' || c == 127) return false;
  return true;
}

bool LooksLikeMessageId(const std::string& id) {
  return id.size() > 2 && id.front() == '<' && id.back() == '>' && id.find('@') != std::string::npos;
}

// The host of a message identifier: the service's host when it is a
// name a server takes, else the domain of the sender's address, else this
// machine's name, else a name that is reserved for no host at all.
std::string IdentityHost(const std::string& service, const std::string& address) {
  if (outgoing::IsDotAtom(service)) return service;
  size_t at = address.rfind('@');
  if (at != std::string::npos && outgoing::IsDotAtom(address.substr(at + 1))) return address.substr(at + 1);
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && std::strchr(name, '.') && outgoing::IsDotAtom(name)) return name;
  return "orbalux.invalid";
}

std::string WithHost(const std::string& id, const std::string& host) {
  size_t at = id.rfind('@');
  if (at == std::string::npos) return id;
  return id.substr(0, at + 1) + host + ">";
}

}  // namespace

bool cNews::Refused(const std::string& why) {
  NoteFailure(why);
  commandRefused_ = true;
  if (cmd_->CmdErr(why) < 0) {
    StoreFailed("TextStart", "CmdErr");
    return false;
  }
  return true;
}

// Adds "Name: value" (with encoded words unless `raw`) after the user's own
// header line of that name had its say (CheckHdr). False with `refusal` set
// when it cannot be written.
static bool AddHeader(cSrvThread& client, std::vector<std::string>& lines, const std::string& name,
                      const std::string& value, bool userOverride, std::string& refusal, bool& storeFailed) {
  std::string line = name + ": " + value + "\r\n";
  if (userOverride && client.CheckHdr(line) < 0) {
    storeFailed = true;
    return false;
  }
  size_t colon = line.find(':');
  std::string finalName = line.substr(0, colon);
  std::string finalValue = line.substr(colon + 1);
  while (!finalValue.empty() && (finalValue.back() == '\n' || finalValue.back() == '\r')) finalValue.pop_back();
  if (!finalValue.empty() && finalValue.front() == ' ') finalValue.erase(0, 1);
  finalValue = outgoing::EncodeHeaderWords(mail::OneLine(finalValue), false);
  std::string folded;
  if (!outgoing::FoldHeaderLine(mail::OneLine(finalName), finalValue, folded)) {
    refusal = "TextStart Header line too long: " + finalName;
    return false;
  }
  lines.push_back(folded);
  return true;
}

bool cNews::BuildHeader(int code, std::vector<std::string>& lines, std::string& refusal) {
  bool storeFailed = false;
  auto add = [&](const std::string& name, const std::string& value, bool user) {
    return AddHeader(*this, lines, name, value, user, refusal, storeFailed);
  };
  auto fail = [&]() {
    if (storeFailed) return false;
    return true;  // refusal set
  };
  std::string address = mail::OneLine(GetText(user_, User::Key, User::KeyCap));
  if (address.empty() || address.find(' ') != std::string::npos) {
    refusal = "TextStart No usable sender address";
    return true;
  }
  std::string fullName = mail::OneLine(GetText(user_, User::FullName, User::FullNameCap));
  std::string from = address;
  if (!fullName.empty()) from += " (" + outgoing::EncodeHeaderWords(fullName, true) + ")";
  if (!add("From", from, true)) return fail();

  int64_t now = CurrentTime();
  if (!add("Date", outgoing::FormatGmtDate(uint32_t(now)), true)) return fail();

  std::string groups;
  for (int i = 0; i < cmd_->RecipientCount(); ++i) {
    std::string name;
    bool endOfKind = false;
    if (cmd_->GetRece(1, i, nullptr, endOfKind, name, false) < 0) {
      StoreFailed("TextStart", "GetRece");
      return false;
    }
    if (!UsableGroup(name)) {
      refusal = "TextStart Not a group name: " + mail::OneLine(name);
      return true;
    }
    ShowStatus(kPostingTo, name.c_str());
    if (!groups.empty()) groups += ",";
    groups += name;
  }
  if (groups.empty()) {
    refusal = "TextStart No group to post to";
    return true;
  }
  // A server refuses a folded Newsgroups line with blanks in it: too many
  // groups make the article fail instead of silently losing some.
  if (groups.size() + std::strlen("Newsgroups: ") > kMaxNewsgroupsLine) {
    refusal = "TextStart Too many groups for one Newsgroups line";
    return true;
  }
  lines.push_back("Newsgroups: " + groups + "\r\n");

  std::string subject = mail::OneLine(arg3_);
  if (subject.find_first_not_of(" \t") == std::string::npos) {
    refusal = "TextStart The subject is empty";
    return true;
  }
  if (!add("Subject", (code == outgoing::CMD_COMMENT ? "Re: " : "") + subject, true)) return fail();

  // One identifier per article for good: a second send of it after a lost
  // answer is known to the server as the same article.
  std::string id = GetText(cmd_->Text(), Text::Ident, Text::IdentCap);
  if (!LooksLikeMessageId(id)) {
    if (cmd_->GetHeader(id) < 0) {
      StoreFailed("TextStart", "GetHeader");
      return false;
    }
    id = WithHost(id, IdentityHost(host_, address));
    if (cmd_->KeepIdent(id) < 0) {
      StoreFailed("TextStart", "SetText");
      return false;
    }
  }
  cmd_->SetText(long(now), id);
  if (!add("Message-ID", id, true)) return fail();
  if (code == outgoing::CMD_COMMENT && !arg2_.empty() && arg2_.front() == '<')
    if (!add("References", arg2_, true)) return fail();
  std::string organisation = GetText(user_, User::Organisation, User::OrganisationCap);
  if (!organisation.empty() && !add("Organization", organisation, true)) return fail();
  if (!add("X-Newsreader", cUtil().NameVersionText(), true)) return fail();
  lines.push_back("Mime-Version: 1.0\r\n");
  lines.push_back("Content-Transfer-Encoding: 8bit\r\n");
  if (cmd_->PartCount() < 2) {
    lines.push_back("Content-Type: " + cmd_->ContentType() + "; charset=iso-8859-1\r\n");
  } else {
    lines.push_back("Content-Type: " + cmd_->ContentType() + ";\r\n");
    if (cmd_->Alternative()) lines.push_back("\ttype=\"multipart/alternative\";\r\n");
    lines.push_back("\tboundary=\"" + cmd_->Boundary() + "\"\r\n");
  }
  std::vector<std::pair<std::string, std::string>> own;
  if (!UnusedUserHeaders("TextStart", own)) return false;
  for (const auto& [ownName, value] : own) {
    std::string name = mail::OneLine(ownName);
    if (name.empty() || name.find_first_of(" :\t") != std::string::npos) continue;
    if (!add(name, value, false)) return fail();
  }
  lines.push_back("\r\n");
  return true;
}

bool cNews::TextStart(int code) {
  std::vector<std::string> lines;
  std::string refusal;
  if (!BuildHeader(code, lines, refusal)) return false;
  if (!refusal.empty()) return Refused(refusal);
  std::string reply;
  if (!Request("POST", reply)) return false;
  if (ReplyCode(reply) != 340) return Refused("TextStart " + reply);
  postHeader_.clear();
  for (const auto& line : lines) {
    postHeader_ += line;
    if (!conn_->WriteString(line)) return false;
  }
  return true;
}

bool cNews::TextLine() {
  if (!arg1_.empty() && arg1_.front() == '.' && !conn_->WriteString(".")) return false;
  return conn_->WriteString(mail::OneLine(arg1_)) && conn_->WriteString("\r\n");
}

bool cNews::TextEnd() {
  std::string reply;
  if (!conn_->WriteString(".\r\n") || !ReadReply(reply)) return false;
  int code = ReplyCode(reply);
  // "441 435 Duplicate": an earlier send of this very article got through
  // and only its answer was lost.
  bool duplicate = code == 441 && reply.compare(3, 5, " 435 ") == 0;
  if (code != 240 && !duplicate) return Refused("TextEnd " + reply);
  CountSent();
  return true;
}
