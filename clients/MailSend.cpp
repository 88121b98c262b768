// cMail: sending a letter over SMTP.
#include <strings.h>

#include <cstring>

#include "app/Hooks.h"
#include "app/Util.h"
#include "clients/Mail.h"
#include "clients/MailText.h"
#include "mime/HeaderUtil.h"
#include "mime/Types.h"
#include "outgoing/Encoders.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kSendingTo = 1297;  // "Skickar brev till %s"
constexpr int kCc = 0, kBcc = 1;  // recipient flag bits

const char* KindName(const unsigned char* rece) {
  if (GetBit(rece, Rece::Flags, kBcc)) return "Bcc";
  if (GetBit(rece, Rece::Flags, kCc)) return "Cc";
  return "To";
}

// A header line as it goes out: a line starting with "." doubled like a
// body line.
std::string Stuffed(const std::string& header) {
  std::string out;
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find("\r\n", at);
    end = end == std::string::npos ? header.size() : end + 2;
    if (header[at] == '.') out += '.';
    out.append(header, at, end - at);
    at = end;
  }
  return out;
}

}  // namespace

// Header line `line` (ending in "\r\n"): a user's own header line of the
// same name replaces it when `user`; the value is made one line.
bool cMail::AddHeaderLine(std::string& header, std::string line, bool user) {
  if (user && CheckHdr(line) < 0) return false;
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
  line = mail::OneLine(line) + "\r\n";
  if (header.size() + line.size() > kHeaderMax) return true;  // the rest would not be stored
  header += line;
  return true;
}

// The letter's Message-ID: the one its first attempt drew, kept in the
// local text, or a new one kept there now.
bool cMail::OwnMessageId(std::string& id) {
  id = GetText(cmd_->Text(), Text::Ident, Text::IdentCap);
  if (!id.empty() && id[0] == '<') return true;
  if (cmd_->GetHeader(id) < 0) {
    StoreFailed("TextStart", "GetHeader");
    return false;
  }
  if (cmd_->KeepIdent(id) < 0) {
    StoreFailed("TextStart", "SetText");
    return false;
  }
  return true;
}

// The header lines of the letter (every one into `header`, which is
// stored; the Bcc line is never sent) and the bare addresses of every
// recipient.
bool cMail::BuildHeader(int code, std::string& header, std::vector<std::string>& addresses) {
  using namespace outgoing;
  std::string own = GetText(user_, User::Key, User::KeyCap);
  std::string name = GetText(user_, User::FullName, User::FullNameCap);
  std::string from = "From: " + own;
  if (!name.empty()) from += " (" + mime::EncodeHeaderText(mail::OneLine(name), 200, true) + ")";
  if (!AddHeaderLine(header, from + "\r\n", true)) return false;

  // The recipients, grouped by kind in the queue's order.
  std::string lines;
  std::string kind;
  for (long i = 0; i < cmd_->RecipientCount(); ++i) {
    unsigned char rece[Rece::Size];
    bool endOfKind = true;
    std::string text;
    int r = cmd_->GetRece(1, i, rece, endOfKind, text, false);
    if (r == cBbs::kNotFound) break;
    if (r < 0) {
      StoreFailed("TextStart", "GetRece");
      return false;
    }
    // A recipient written with a line break is refused whole, not read
    // for whatever address its pieces hold.
    std::string raw = GetText(rece, Rece::Name, Rece::NameCap);
    if (mail::HasLineBreak(raw)) addresses.push_back(mail::OneLine(raw));
    text = mail::OneLine(text);
    for (auto& a : mail::BareAddresses(text)) addresses.push_back(a);
    bool first = kind != KindName(rece);
    kind = KindName(rece);
    std::string line = first ? kind + ": " + text : "\t" + text;
    line += endOfKind ? "\r\n" : ",\r\n";
    if (!AddHeaderLine(header, line, false)) return false;
  }
  if (!AddHeaderLine(header, "Date: " + FormatGmtDate(uint32_t(sendTime_)) + "\r\n", true)) return false;
  std::string subject = mime::EncodeHeaderText(mail::OneLine(arg3_), 500, false);
  if (!AddHeaderLine(header, (code == CMD_REPLY_LETTER ? "Subject: Re: " : "Subject: ") + subject + "\r\n", true))
    return false;
  if (!AddHeaderLine(header, "Message-ID: " + messageId_ + "\r\n", true)) return false;
  if (code != CMD_LETTER && !arg2_.empty() && arg2_[0] == '<' &&
      !AddHeaderLine(header, "In-Reply-To: " + arg2_ + "\r\n", true))
    return false;
  std::string organisation = GetText(user_, User::Organisation, User::OrganisationCap);
  if (!organisation.empty() && !AddHeaderLine(header, "Organization: " + organisation + "\r\n", true)) return false;
  if (!AddHeaderLine(header, "X-Mailer: " + cUtil().NameVersionText() + "\r\n", true)) return false;
  if (!AddHeaderLine(header, "Mime-Version: 1.0\r\n", false)) return false;

  // A single part is labelled with its own type and encoding (one PDF
  // forwarded goes out as base64 application/pdf, not as text).
  const cMimeWriter& writer = cmd_->Writer();
  if (writer.PartCount() < 2) {
    int encoding = writer.PartCount() == 1 ? writer.PartEncodingOf(0) : ENCODING_8BIT;
    const char* cte = encoding == ENCODING_BASE64             ? "base64"
                      : encoding == ENCODING_QUOTED_PRINTABLE ? "quoted-printable"
                                                              : "8bit";
    if (!AddHeaderLine(header, std::string("Content-Transfer-Encoding: ") + cte + "\r\n", false)) return false;
    std::string type = encoding == ENCODING_BASE64
                           ? std::string(mime::ContentTypeForName(writer.Part(0).name))
                           : cmd_->ContentType() + "; charset=iso-8859-1";
    if (!AddHeaderLine(header, "Content-Type: " + type + "\r\n", false)) return false;
  } else {
    if (!AddHeaderLine(header, "Content-Transfer-Encoding: 8bit\r\n", false)) return false;
    if (!AddHeaderLine(header, "Content-Type: " + cmd_->ContentType() + ";\r\n", false)) return false;
    if (cmd_->Alternative() && !AddHeaderLine(header, "\ttype=\"multipart/alternative\";\r\n", false)) return false;
    if (!AddHeaderLine(header, "\tboundary=\"" + cmd_->Boundary() + "\"\r\n", false)) return false;
  }

  std::vector<std::pair<std::string, std::string>> userLines;
  if (!UnusedUserHeaders("TextStart", userLines)) return false;
  for (const auto& [name, value] : userLines)
    if (!AddHeaderLine(header, name + ": " + value + "\r\n", false)) return false;
  return true;
}

// A letter the server refused: marked failed with the server's line, and
// the transaction reset so the next letter can begin.
cMail::Outcome cMail::Refuse(const std::string& reply) {
  anyRefused_ = true;
  lastRefusal_ = mail::OneLine(reply);
  ReportError("%s", mail::OneLine(reply).c_str());
  if (cmd_->CmdErr(reply) < 0) {
    StoreFailed("TextStart", "CmdErr");
    return Outcome::Failed;
  }
  return SmtpCommand("RSET\r\n", 250) ? Outcome::Refused : Outcome::Failed;
}

// MAIL and one RCPT per address; with PIPELINING all in one write.
cMail::Outcome cMail::Envelope(const std::vector<std::string>& addresses) {
  std::string own = GetText(user_, User::Key, User::KeyCap);
  std::vector<std::string> commands{"MAIL FROM:<" + own + ">\r\n"};
  for (const auto& a : addresses) commands.push_back("RCPT TO:<" + a + ">\r\n");
  std::string refusal;
  size_t answered = 0;
  auto readOne = [&](size_t index) {
    std::string reply;
    int code = ReadSmtpReply(reply);
    if (code < 0) return false;
    ++answered;
    if (code != 250 && code != 251 && refusal.empty()) refusal = reply;
    (void)index;
    return true;
  };
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) ShowStatus(kSendingTo, addresses[i - 1].c_str());
    if (!conn_->WriteString(commands[i])) return Outcome::Failed;
    if (!pipelining_ && (!readOne(i) || !refusal.empty())) break;
  }
  // The replies still owed (all of them when pipelined).
  while (pipelining_ && answered < commands.size())
    if (!readOne(answered)) return Outcome::Failed;
  if (!refusal.empty()) return Refuse(refusal);
  return Outcome::Ok;
}

cMail::Outcome cMail::TextStart(int code) {
  header_.clear();
  sendTime_ = CurrentTime();
  std::string own = GetText(user_, User::Key, User::KeyCap);
  if (!mail::IsBareAddress(own)) {
    anyRefused_ = true;
    lastRefusal_ = "No usable own e-mail address";
    ReportError("No usable own e-mail address");
    if (cmd_->CmdErr("No usable own e-mail address") < 0) {
      StoreFailed("TextStart", "CmdErr");
      return Outcome::Failed;
    }
    return Outcome::Refused;
  }
  if (!OwnMessageId(messageId_)) return Outcome::Failed;
  std::vector<std::string> addresses;
  if (!BuildHeader(code, header_, addresses)) return Outcome::Failed;
  for (const auto& a : addresses)
    if (!mail::IsBareAddress(a)) {
      anyRefused_ = true;
      std::string why = "Bad recipient address: " + mail::OneLine(a);
      lastRefusal_ = why;
      ReportError("%s", why.c_str());
      if (cmd_->CmdErr(why) < 0) {
        StoreFailed("TextStart", "CmdErr");
        return Outcome::Failed;
      }
      return Outcome::Refused;
    }
  Outcome s = Envelope(addresses);
  if (s != Outcome::Ok) return s;
  if (!conn_->WriteString("DATA\r\n")) return Outcome::Failed;
  std::string reply;
  int got = ReadSmtpReply(reply);
  if (got < 0) return Outcome::Failed;
  if (got != 354) return Refuse(reply);
  // The Bcc line stays in the stored copy only.
  std::string sent;
  size_t at = 0;
  while (at < header_.size()) {
    size_t end = header_.find("\r\n", at) + 2;
    bool bcc = strncasecmp(header_.c_str() + at, "Bcc:", 4) == 0;
    if (bcc) {
      // and its continuation lines
      while (end < header_.size() && header_[end] == '\t') end = header_.find("\r\n", end) + 2;
    } else {
      sent.append(header_, at, end - at);
    }
    at = end;
  }
  return conn_->WriteString(Stuffed(sent) + "\r\n") ? Outcome::Ok : Outcome::Failed;
}

bool cMail::TextLine() {
  if (!arg1_.empty() && arg1_[0] == '.') return conn_->WriteString("." + arg1_ + "\r\n");
  return conn_->WriteString(arg1_ + "\r\n");
}

// The end of the letter. After 250 the identity and time, the header lines
// and the confirmation go into the store in one transaction: the letter is
// final, or (when the store fails) still to send as it was.
cMail::Outcome cMail::TextEnd() {
  if (!conn_->WriteString(".\r\n")) return Outcome::Failed;
  std::string reply;
  int got = ReadSmtpReply(reply);
  if (got < 0) return Outcome::Failed;
  if (got != 250) {
    anyRefused_ = true;
    lastRefusal_ = mail::OneLine(reply);
    ReportError("%s", mail::OneLine(reply).c_str());
    if (cmd_->CmdErr(reply) < 0) {
      StoreFailed("TextEnd", "CmdErr");
      return Outcome::Failed;
    }
    return Outcome::Refused;
  }
  if (bbs_.BeginTrans() < 0) {
    StoreFailed("TextEnd", "BeginTrans");
    return Outcome::Failed;
  }
  cmd_->SetText(long(sendTime_), messageId_);
  unsigned char head[Object::Size] = {};
  SetU32(head, Object::Flags, outgoing::OBJECT_HEADER);
  store::SetText(head, Object::Name, Object::NameCap, "header.txt");
  if (bbs_.AddObject(slot_, head, reinterpret_cast<const unsigned char*>(header_.data()), int(header_.size()), 0, 0,
                     false) < 0) {
    StoreFailed("TextEnd", "AddObject");
    return Outcome::Failed;
  }
  if (cmd_->CmdOk(1, true) < 0) {
    StoreFailed("DoLoop", "CmdOk");
    return Outcome::Failed;
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed("TextEnd", "CommitTrans");
    return Outcome::Failed;
  }
  CountSent();
  return Outcome::Ok;
}
