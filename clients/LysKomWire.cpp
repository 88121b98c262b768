// The LysKOM client's side of Protocol A: requests, reply lines and tokens,
// the error texts, and the readers of the compound types (misc-info lists,
// aux items) that several requests share.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Hooks.h"
#include "clients/LysKOM.h"
#include "store/Bbs.h"

using namespace store;

namespace {

const char* const kErrorTexts[] = {
    "No error has occurred",
    "This error code is not used",
    "Not implemented yet",
    "No longer implemented",
    "Wrong or illegal password",
    "String too long",
    "Not logged in",
    "Login disallowed for the moment",
    "Attempt to use conference number 0",
    "Undefined or secret conference",
    "Undefined or secret person",
    "No read/write permission",
    "No permission",
    "Not member in conference",
    "No such global text-no, or no access",
    "Can't use text no 0",
    "No such local text-no",
    "Attempt to use local text number zero",
    "Bad name",
    "Index out of range",
    "Conference already exists",
    "Person already exists",
    "Illegal conference type",
    "Attempt to change the letterbox flag",
    "Server database is corrupted",
    "Illegal misc item",
    "Illegal misc info type",
    "Attempt to add a recipient twice",
    "Attempt to add a comment to a text twice",
    "Attempt to add a footnote to a text twice",
    "Attempt to remove an illegal recipient",
    "Attempt to remove a illegal comment link",
    "Attempt to remove a illegal footnote link",
    "Too many recipients",
    "Too many comments",
    "Too many footnotes",
    "Too many marks",
    "Not author",
    "Can't connect to specified server",
    "The server ran out of memory",
    "Server is crazy",
    "Client is crazy",
    "Undefined session",
    "Error using a regexp",
    "Text is not marked",
    "temporary failure, try again later",
    "Too long array",
    "Anonymous text rejected",
    "Illegal aux item",
    "No permission to manipulate aux item",
    "Unknown asynchronous message",
    "Internal error",
    "Feature disabled",
    "Sending asynchronous message failed",
    "Invalid membership type",
    "invalid-range",
    "invalid-range-list",
    "undefined-measurement",
    "priority-denied",
    "weight-denied",
    "weight-zero",
    "bad-bool",
};
constexpr long kErrorTextCount = long(sizeof kErrorTexts / sizeof kErrorTexts[0]);

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Misc-info item types of Protocol A.
enum MiscType : long {
  MISC_RECPT = 0, MISC_CC = 1, MISC_COMM_TO = 2, MISC_COMM_IN = 3, MISC_FOOTN_TO = 4, MISC_FOOTN_IN = 5,
  MISC_LOC_NO = 6, MISC_REC_TIME = 7, MISC_SENT_BY = 8, MISC_SENT_AT = 9, MISC_BCC = 15,
};

}  // namespace

std::string cLysKOM::ErrorText(long code) {
  if (code >= 0 && code < kErrorTextCount) return kErrorTexts[code];
  char text[48];
  std::snprintf(text, sizeof text, "LysKOM error code %li", code);
  return text;
}

bool cLysKOM::IsNumberText(const std::string& text, long* value) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  long v = 0;
  for (char c : text) {
    if (!Digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v > cConnection::kMaxInt) return false;
  if (value) *value = v;
  return true;
}

// ---- reporting ----------------------------------------------------------------------

void cLysKOM::ReportError(const char* format, ...) {
  char message[cStatusReporter::kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string text = message;
  // An error answer not yet reported speaks for itself: the server's words
  // (a protocol error) or the error code's text.
  if (errorLine_) {
    errorLine_ = false;
    long code = ReplyError();
    text = code < 0 ? line_.substr(std::min<size_t>(2, line_.size())) : ErrorText(code);
    size_t start = text.find_first_not_of(' ');
    text = start == std::string::npos ? std::string() : text.substr(start);
  }
  errors_ = true;
  lastError_ = text;
  status_.AppendError(text, STATUS_ERROR);
}

void cLysKOM::ReportReply(const char* routine) {
  errorLine_ = ReplyIsError();
  ReportError("%s", routine);
}

bool cLysKOM::ProtocolError(const char* format, ...) {
  char message[cStatusReporter::kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  errorLine_ = false;
  ReportError("%s", message);
  conn_->Trace("%s", message);
  return false;
}

// ---- requests -------------------------------------------------------------------------

bool cLysKOM::Send(const std::string& request) {
  errorLine_ = false;
  return conn_->WriteString(request);
}

bool cLysKOM::SendF(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || size_t(n) >= sizeof buffer) return ProtocolError("SendF request too long");
  return Send(std::string(buffer, size_t(n)));
}

// ---- reply lines ----------------------------------------------------------------------

// Method: bytes up to a line feed; a token that starts with a run of digits
// directly followed by "H" is a Hollerith string, whose bytes (line feeds
// too) belong to the line whatever they are. A count above the longest
// string we take is a protocol error: the stream cannot be followed past it.
bool cLysKOM::ReadRawLine(std::string* into) {
  if (into) into->clear();
  bool tokenStart = true;
  long count = 0;
  bool inDigits = false;
  size_t kept = 0;
  for (;;) {
    char c;
    if (!conn_->ReadChar(c)) return false;
    if (c == '\n') return true;
    if (into && kept < cConnection::kMaxLine) {
      *into += c;
      ++kept;
    }
    if (inDigits && Digit(c)) {
      if (count > long(cConnection::kMaxHollerith)) return ProtocolError("ReadRawLine Hollerith string too long");
      count = count * 10 + (c - '0');
      continue;
    }
    if (inDigits && c == 'H' && count > 0) {
      if (count > long(cConnection::kMaxHollerith)) return ProtocolError("ReadRawLine Hollerith string too long");
      for (long i = 0; i < count; ++i) {
        if (!conn_->ReadChar(c)) return false;
        if (into && kept < cConnection::kMaxLine) {
          *into += c;
          ++kept;
        }
      }
      inDigits = false;
      tokenStart = false;
      continue;
    }
    inDigits = tokenStart && Digit(c);
    count = inDigits ? c - '0' : 0;
    tokenStart = uint8_t(c) <= 32 || c == '{';
  }
}

bool cLysKOM::EndLine() { return conn_->LineEnded() || ReadRawLine(nullptr); }

bool cLysKOM::ReadReplyToken(bool strict) {
  errorLine_ = false;
  for (;;) {
    std::string token;
    if (!conn_->Read(token, ' ', 64)) return false;
    if (token.empty()) continue;
    if (token[0] == ':') {
      if (!AsyncMessage()) return false;
      continue;
    }
    // Answers to requests whose answers we do not wait for.
    if (token == "=2" || token == "%2") {
      if (!EndLine()) return false;
      continue;
    }
    line_ = token;
    if (token == "=1") return true;
    if (token[0] == '%') {
      std::string rest;
      if (!conn_->LineEnded() && !ReadRawLine(&rest)) return false;
      if (!rest.empty()) line_ += " " + rest;
      errorLine_ = true;
      if (!strict) return true;
      ReportReply("ReadReply");
      return false;
    }
    std::string rest;
    if (!conn_->LineEnded() && !ReadRawLine(&rest)) return false;
    return ProtocolError("ReadReply Unexpected reply %.60s", (token + " " + rest).c_str());
  }
}

bool cLysKOM::ReadReply(bool strict) {
  if (!ReadReplyToken(strict)) return false;
  if (ReplyIsError() || conn_->LineEnded()) return true;
  std::string rest;
  if (!ReadRawLine(&rest)) return false;
  if (!rest.empty()) line_ += " " + rest;
  return true;
}

long cLysKOM::ReplyError() const {
  if (line_.size() < 2 || line_[0] != '%') return 0;
  if (line_[1] == '%') return -1;
  size_t at = line_.find(' ');
  if (at == std::string::npos) return -1;
  long code = 0;
  size_t digits = 0;
  for (size_t i = at + 1; i < line_.size() && Digit(line_[i]) && digits < 9; ++i, ++digits)
    code = code * 10 + (line_[i] - '0');
  return digits ? code : -1;
}

// ---- tokens ---------------------------------------------------------------------------

bool cLysKOM::ReadNumber(long& value) {
  if (conn_->ReadInt(value)) return true;
  // The token reader is silent about a token that is no number at all.
  int status = table_.Entry(index_).status.load();
  if (!Cancelled() && status != STATUS_ERROR && status != STATUS_TIMEOUT) ProtocolError("ReadInt Invalid reply");
  return false;
}

bool cLysKOM::ReadCount(long& value, long limit, const char* what) {
  if (!ReadNumber(value)) return false;
  if (value > limit) return ProtocolError("%s Count %li too large", what, value);
  return true;
}

// Method: a misc-info list is a run of groups: a recipient (recpt, cc-recpt,
// bcc-recpt) or a comment link (comm-to, comm-in, footn-to, footn-in),
// each followed by items that belong to it (loc-no, rec-time, sent-by,
// sent-at). An item that belongs to a recipient changes only that
// recipient; one after a comment link belongs to no recipient.
bool cLysKOM::ReadMiscInfo(cMiscInfo& info) {
  info = cMiscInfo();
  long count;
  if (!ReadCount(count, kMaxMiscItems, "ReadMiscInfo")) return false;
  long group = -1;  // index of the recipient whose group we are in
  for (long i = 0; i < count; ++i) {
    long type, value = 0;
    int64_t when = 0;
    if (!ReadNumber(type)) return false;
    switch (type) {
      case MISC_RECPT:
      case MISC_CC:
      case MISC_BCC:
        if (!ReadNumber(value)) return false;
        info.recipients.push_back({value, int(type), 0, 0, 0});
        group = long(info.recipients.size()) - 1;
        break;
      case MISC_COMM_TO:
      case MISC_FOOTN_TO:
        if (!ReadNumber(value)) return false;
        if (!info.commentTo) {
          info.commentTo = value;
          info.footnote = type == MISC_FOOTN_TO;
        }
        group = -1;
        break;
      case MISC_COMM_IN:
      case MISC_FOOTN_IN:
        if (!ReadNumber(value)) return false;
        group = -1;
        break;
      case MISC_LOC_NO:
        if (!ReadNumber(value)) return false;
        if (group >= 0) info.recipients[size_t(group)].local = value;
        break;
      case MISC_REC_TIME:
        if (!ReadWhen(when)) return false;
        if (group >= 0) info.recipients[size_t(group)].readAt = when;
        break;
      case MISC_SENT_AT:
        if (!ReadWhen(when)) return false;
        if (group >= 0) info.recipients[size_t(group)].addedAt = when;
        break;
      case MISC_SENT_BY:
      case 10:
      case 11:
      case 12:
      case 13:
      case 14:
        if (!ReadNumber(value)) return false;
        break;
      default:
        // Its value's form is unknown: nothing after it can be read.
        info.unknownType = true;
        return true;
    }
  }
  return true;
}

bool cLysKOM::ReadAuxItems(cAuxList& items) {
  items.clear();
  if (version_ < 10) return true;
  long count;
  if (!ReadCount(count, kMaxAuxItems, "ReadAuxItems")) return false;
  for (long i = 0; i < count; ++i) {
    long number, tag, creator, inherit;
    int64_t created;
    std::string flags, data;
    if (!ReadNumber(number) || !ReadNumber(tag) || !ReadNumber(creator) || !ReadWhen(created) ||
        !ReadBits(flags, 9) || !ReadNumber(inherit) || !ReadText(data))
      return false;
    if (!flags.empty() && flags[0] == '1') continue;  // deleted
    std::array<unsigned char, Auxi::Size> auxi{};
    uint32_t f = 0;
    if (flags.size() > 1 && flags[1] == '1') f |= 0x2;
    if (flags.size() > 2 && flags[2] == '1') f |= 0x4;
    if (flags.size() > 3 && flags[3] == '1') f |= 0x8;
    if (flags.size() > 4 && flags[4] == '1') f |= 0x10;
    SetU32(auxi.data(), Auxi::Flags, f);
    SetI32(auxi.data(), Auxi::Tag, int32_t(tag));
    // The creator, creation time and inherit limit follow the tag.
    SetI32(auxi.data(), Auxi::Data, int32_t(creator));
    SetI32(auxi.data(), Auxi::Data + 4, int32_t(created));
    SetI32(auxi.data(), Auxi::Data + 8, int32_t(inherit));
    SetI32(auxi.data(), Auxi::Number, int32_t(number));
    SetText(auxi.data(), Auxi::Text, Auxi::TextCap, data);
    items.push_back(std::move(auxi));
  }
  return true;
}
