// Quoted-printable decoding with soft line breaks (see Codecs.h).
//
// Method: the decoded text of the current line collects in held_. A line
// whose last character (after trailing white space) is a lone "=" keeps it
// held, and the next line is appended; any other line releases held_ with
// "\r\n". The escape state ("=" or "=X" seen) survives the cut between two
// pieces of a line, and white space waits in pendingSpace_ until a later
// character shows that it was not trailing.
#include "mime/Codecs.h"

namespace mime {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void cQuotedPrintableDecoder::Step(unsigned char c) {
  switch (state_) {
    case NORMAL:
      if (c == '=')
        state_ = AFTER_EQUALS;
      else
        held_.push_back(wordMode_ && c == '_' ? ' ' : static_cast<char>(c));
      return;
    case AFTER_EQUALS:
      firstDigit_ = c;
      state_ = AFTER_FIRST_DIGIT;
      return;
    case AFTER_FIRST_DIGIT: {
      int high = HexValue(firstDigit_), low = HexValue(c);
      state_ = NORMAL;
      if (high >= 0 && low >= 0) {
        held_.push_back(static_cast<char>(high * 16 + low));
        return;
      }
      // Not an escape: the "=" stands for itself, the two characters are read again.
      held_.push_back('=');
      Step(firstDigit_);
      Step(c);
      return;
    }
  }
}

void cQuotedPrintableDecoder::Feed(const char* data, size_t size, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  while (p < end) {
    unsigned char c = *p++;
    if (IsTrailingSpace(c)) {
      pendingSpace_.push_back(static_cast<char>(c));
      continue;
    }
    if (!pendingSpace_.empty()) {
      for (unsigned char s : pendingSpace_) Step(s);
      pendingSpace_.clear();
    }
    if (state_ == NORMAL && c != '=' && !(wordMode_ && c == '_')) {
      // Fast path: a run of ordinary characters.
      const unsigned char* run = p - 1;
      while (p < end && *p != '=' && !IsTrailingSpace(*p) && !(wordMode_ && *p == '_')) ++p;
      held_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      continue;
    }
    Step(c);
  }
}

void cQuotedPrintableDecoder::EndLine(std::string& out) {
  pendingSpace_.clear();
  if (state_ == AFTER_EQUALS) {
    // A soft line break: the text waits for the next line, within bounds.
    state_ = NORMAL;
    softBreak_ = true;
    if (held_.size() >= kMaxHeldLine) {
      out += held_;
      held_.clear();
    }
    return;
  }
  if (state_ == AFTER_FIRST_DIGIT) {
    // "=" with only one character after it: the "=" is dropped.
    state_ = NORMAL;
    held_.push_back(wordMode_ && firstDigit_ == '_' ? ' ' : static_cast<char>(firstDigit_));
  }
  softBreak_ = false;
  out += held_;
  out += "\r\n";
  held_.clear();
}

void cQuotedPrintableDecoder::Flush(std::string& out) {
  out += held_;
  held_.clear();
  pendingSpace_.clear();
  state_ = NORMAL;
  softBreak_ = false;
}

void cQuotedPrintableDecoder::Reset() {
  held_.clear();
  pendingSpace_.clear();
  state_ = NORMAL;
  softBreak_ = false;
}

std::string DecodeQuotedPrintable(std::string_view text, bool wordMode) {
  cQuotedPrintableDecoder decoder(wordMode);
  std::string out;
  decoder.DecodeLine(text, out);
  decoder.Flush(out);  // a soft break at the very end keeps its text
  return out;
}

}  // namespace mime
