// Sending a text written offline: the body is gathered line by line from
// the queue (TextStart, TextLine) and created on the server in one request
// (TextEnd), followed by what the text's flags ask of the server.
//
// Once the server has given the new text a number the command is confirmed
// at once: a follow-up that fails afterwards (a FAQ link) is reported on its
// own and never makes the text go out a second time.
#include <cstdio>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "clients/LysKOM.h"
#include "store/Bbs.h"

using namespace store;
using namespace outgoing;

namespace {

constexpr int kSendingTo = 1267;  // "Skickar inlägg till %s"
constexpr size_t kPiece = 256;    // the body goes out in pieces of at most this
constexpr int kHtmlBit = 16, kNoCommentsBit = 17, kPersonalBit = 18, kConfirmBit = 19, kFaqBit = 24;
constexpr int kReceCcBit = 0, kReceBccBit = 1;

// Codes whose text also goes to the author's own mailbox, and codes that
// comment another text.
bool ToOwnMailbox(int code) { return code == CMD_LETTER || code == CMD_REPLY_LETTER || code == CMD_COMMENT2; }
bool Comments(int code) { return code == CMD_REPLY_LETTER || code == CMD_COMMENT || code == CMD_COMMENT2; }

}  // namespace

bool cLysKOM::TextStart(int code) {
  textCode_ = code;
  commentTo_ = 0;
  IsNumberText(arg2_, &commentTo_);
  body_.clear();
  body_.reserve(10000);
  body_ = arg3_ + "\n";
  if (cmd_->PartCount() > 1) {
    body_ += "mime:\nMime-Version: 1.0\nContent-Transfer-Encoding: 8bit\n";
    body_ += "Content-Type: " + cmd_->ContentType() + ";\n";
    if (cmd_->Alternative()) body_ += "\ttype=\"multipart/alternative\";\n";
    body_ += "\tboundary=\"" + cmd_->Boundary() + "\"\n\n";
  } else if (GetBit(cmd_->Text(), Text::Flags, kHtmlBit)) {
    body_ += "html:\n";
  }
  return true;
}

void cLysKOM::TextLine() {
  body_ += arg1_;
  body_ += '\n';
}

// A command the server (or this client) will not carry out: reported in
// the status line, so that the run ends with an error, and marked failed in
// the queue, never confirmed. False only when the store failed.
bool cLysKOM::Refuse(const char* routine, const std::string& why) {
  errorLine_ = false;
  ReportError("%s %s", routine, why.c_str());
  if (cmd_->CmdErr(std::string(routine) + " " + why) == 0) return true;
  StoreFailed(routine, "CmdErr");
  return false;
}

bool cLysKOM::RefuseReply(const char* routine) { return Refuse(routine, ErrorText(ReplyError())); }

// The recipients as misc-info items, in the queue's order; the own mailbox
// is looked for among them. False with `why` set for a recipient that
// cannot be sent without harm.
bool cLysKOM::TextRecipients(std::vector<std::string>& items, bool& ownIncluded, std::string& why) {
  const std::string own = std::to_string(person_);
  ownIncluded = false;
  for (long i = 0; i < cmd_->RecipientCount(); ++i) {
    unsigned char rece[Rece::Size] = {};
    bool endOfKind = false;
    std::string text;
    if (cmd_->GetRece(0, i, rece, endOfKind, text, false) < 0) {
      StoreFailed("TextEnd", "GetRece");
      return false;
    }
    if (!IsNumberText(text)) {
      why = "The recipient \"" + text.substr(0, 60) + "\" is no conference or person number";
      return true;
    }
    bool bcc = GetBit(rece, Rece::Flags, kReceBccBit);
    // Below version 10 a blind copy could only go as an ordinary
    // recipient, which would show it to everybody.
    if (bcc && version_ < 10) {
      why = "A blind copy needs a server of protocol version 10 or later; the text was not sent";
      return true;
    }
    if (text == own) ownIncluded = true;
    items.push_back((bcc ? "15 " : GetBit(rece, Rece::Flags, kReceCcBit) ? "1 " : "0 ") + text);
    ShowStatus(kSendingTo, text.c_str());
  }
  return true;
}

std::string cLysKOM::TextAuxItems() const {
  const unsigned char* text = cmd_->Text();
  std::string type = store::GetText(text, Text::ContentType, 100);
  if (type.empty()) type = cmd_->ContentType();
  int count = 2;
  std::string items = "15 00000000 1 " + Hollerith(cUtil().NameVersionText()) + " 1 00000000 1 " + Hollerith(type) + " ";
  const std::pair<int, const char*> flagged[] = {{kNoCommentsBit, "4"}, {kPersonalBit, "5"}, {kConfirmBit, "6"}};
  for (const auto& [bit, tag] : flagged) {
    if (!GetBit(text, Text::Flags, bit)) continue;
    items += std::string(tag) + " 00000000 1 0H ";
    ++count;
  }
  return std::to_string(count) + " { " + items + "}";
}

bool cLysKOM::TextEnd() {
  const char* routine = "TextEnd";
  std::string body = body_;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::vector<std::string> recipients;
  bool ownIncluded = false;
  std::string why;
  if (!TextRecipients(recipients, ownIncluded, why)) return false;
  if (!why.empty()) return Refuse(routine, why);
  if (recipients.empty() && !ToOwnMailbox(textCode_)) return Refuse(routine, "The text has no recipient");
  int code = textCode_;
  long textNo = 0;
  for (;;) {
    std::vector<std::string> items;
    if (ToOwnMailbox(code) && !ownIncluded) items.push_back("0 " + std::to_string(person_));
    items.insert(items.end(), recipients.begin(), recipients.end());
    if (Comments(code) && commentTo_ > 0) items.push_back("2 " + std::to_string(commentTo_));
    if (!Send((version_ < 10 ? "1 28 " : "1 86 ") + std::to_string(body.size()) + "H")) return false;
    for (size_t at = 0; at < body.size(); at += kPiece)
      if (!Send(body.substr(at, kPiece))) return false;
    std::string misc = " " + std::to_string(items.size()) + " { ";
    for (const std::string& item : items) misc += item + " ";
    misc += "}";
    if (version_ >= 10) misc += " " + TextAuxItems();
    if (!Send(misc + "\n") || !ReadReplyToken(false)) return false;
    if (!ReplyIsError()) {
      if (!ReadNumber(textNo) || !EndLine()) return false;
      break;
    }
    // The commented text is gone: the text goes as one of its own. A
    // comment that also went to the own mailbox keeps that recipient.
    if (ReplyError() == 14 && Comments(code)) {
      code = code == CMD_COMMENT ? CMD_TEXT : CMD_LETTER;
      continue;
    }
    return RefuseReply(routine);
  }
  if (textNo <= 0) return ProtocolError("TextEnd The server gave the text number %li", textNo);
  cmd_->SetText(textNo, "");
  if (cmd_->CmdOk(0) < 0) {
    StoreFailed("DoLoop", "CmdOk");
    return false;
  }
  CountSent();
  body_.clear();
  body_.shrink_to_fit();
  PostThreadMessage(UM_TEXT_CHANGED, GetI32(cmd_->Conf(), Conf::Id), GetI32(bbs_rec_, Bbs::Id));
  if (GetBit(cmd_->Text(), Text::Flags, kFaqBit)) return MakeFaq(textNo);
  return true;
}

// Links the new text to its conference as the conference's FAQ. A refusal
// is reported but the text stays sent.
bool cLysKOM::MakeFaq(long textNo) {
  long conf = GetI32(cmd_->Conf(), Conf::Number);
  if (version_ < 10 || conf <= 0) return true;
  std::string number = std::to_string(textNo);
  if (!SendF("1 93 %li 0 { } 1 { 14 00001000 0 %s }\n", conf, Hollerith(number).c_str()) || !ReadReply(false))
    return false;
  long code = ReplyError();
  if (code == 0 || code == 12 || code == 48 || code == 49) return true;
  errorLine_ = false;
  ReportError("TextEnd The FAQ of conference %li: %s", conf, ErrorText(code).c_str());
  return true;
}
