// The readers of LysKOM Protocol A tokens: integers, bit strings, Hollerith
// strings and times. Every token is preceded by any run of blanks, control
// bytes, "*", "{" and "}" (the array markers), and ended by one byte of 32
// or below, which is consumed (a line feed sets LineEnded). Numbers are
// bounded: a count that does not fit is a protocol error, never a wrapped
// value or a huge allocation.
#include <cctype>
#include <cstring>
#include <ctime>

#include "app/Hooks.h"
#include "clients/Connection.h"

namespace {

bool Skipped(char c) { return uint8_t(c) <= 32 || c == '*' || c == '{' || c == '}'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool cConnection::SkipToToken(char& c, const char* step) {
  do {
    if (!ReadChar(c)) return false;
  } while (Skipped(c));
  return true;
}

bool cConnection::EndToken(char c, const char* step) {
  if (c == '\n') lineEnded_ = true;
  if (uint8_t(c) > 32) {
    ReportError("%s Invalid char=0x%02X", step, unsigned(uint8_t(c)));
    return false;
  }
  return true;
}

bool cConnection::ReadDigits(char c, long& value, char& end, const char* step, long limit) {
  value = 0;
  bool overflow = false;
  while (Digit(c)) {
    if (!overflow) {
      value = value * 10 + (c - '0');
      overflow = value > limit;
    }
    if (!ReadChar(c)) return false;
  }
  end = c;
  if (overflow) {
    ReportError("%s Number too large", step);
    return false;
  }
  return true;
}

bool cConnection::ReadInt(long& value) {
  value = 0;
  if (Aborted("ReadInt")) return false;
  lineEnded_ = false;
  char c;
  if (!SkipToToken(c, "ReadInt")) return false;
  // Not a number: the caller looks for something else (a reply's "=" or "%").
  if (!Digit(c)) return false;
  char end;
  if (!ReadDigits(c, value, end, "ReadInt", kMaxInt)) return false;
  return EndToken(end, "ReadInt");
}

bool cConnection::ReadBitString(std::string& bits, size_t size) {
  bits.clear();
  if (Aborted("ReadBitString")) return false;
  lineEnded_ = false;
  char c;
  if (!SkipToToken(c, "ReadBitString")) return false;
  if (c != '0' && c != '1') {
    ReportError("ReadBitString Invalid char=0x%02X", unsigned(uint8_t(c)));
    return false;
  }
  // Bits past the caller's size are flags a newer server added: dropped.
  while (c == '0' || c == '1') {
    if (bits.size() + 1 < size) bits += c;
    if (!ReadChar(c)) return false;
  }
  return EndToken(c, "ReadBitString");
}

bool cConnection::ReadHollerith(std::string& text) {
  text.clear();
  if (Aborted("ReadHollerith")) return false;
  lineEnded_ = false;
  char c;
  if (!SkipToToken(c, "ReadHollerith")) return false;
  if (!Digit(c)) {
    ReportError("ReadHollerith Invalid char=0x%02X", unsigned(uint8_t(c)));
    return false;
  }
  long count;
  char end;
  if (!ReadDigits(c, count, end, "ReadHollerith", long(kMaxHollerith))) return false;
  if (end != 'H') {
    ReportError("ReadHollerith Invalid char=0x%02X", unsigned(uint8_t(end)));
    return false;
  }
  text.reserve(size_t(count));
  size_t left = size_t(count);
  while (left > 0) {
    if (pos_ == end_ && !Fill("ReadChar")) return false;
    size_t n = std::min(left, end_ - pos_);
    text.append(in_.data() + pos_, n);
    Consumed(n);
    left -= n;
    lineStart_ = text.back() == '\n';
  }
  return true;
}

bool cConnection::ReadTime(int64_t& when) {
  when = 0;
  if (Aborted("ReadTime")) return false;
  lineEnded_ = false;
  long field[9];
  for (long& f : field) {
    char c;
    if (!SkipToToken(c, "ReadTime")) return false;
    if (!Digit(c)) {
      ReportError("ReadTime Invalid char=0x%02X", unsigned(uint8_t(c)));
      return false;
    }
    char end;
    if (!ReadDigits(c, f, end, "ReadTime", kMaxInt) || !EndToken(end, "ReadTime")) return false;
  }
  long sec = field[0], min = field[1], hour = field[2], day = field[3], mon = field[4], year = field[5];
  if (sec > 59 || min > 59 || hour > 23 || day < 1 || day > 31 || mon > 11 || year < 80 || year > 200) {
    when = CurrentTime();
    return true;
  }
  tm local{};
  local.tm_sec = int(sec);
  local.tm_min = int(min);
  local.tm_hour = int(hour);
  local.tm_mday = int(day);
  local.tm_mon = int(mon);
  local.tm_year = int(year);
  local.tm_isdst = field[8] ? 1 : 0;
  time_t t = mktime(&local);
  when = t == time_t(-1) ? CurrentTime() : int64_t(t);
  return true;
}
