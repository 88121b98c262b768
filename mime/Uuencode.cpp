// Uuencode data lines (see Codecs.h).
//
// Method: the first six characters of a line are kept aside until it is
// known whether the line is a "begin " line (which gives nothing); then they
// are decoded like the rest. The first character gives the count of bytes
// due; each group of four characters gives up to three of them. At the end
// of the line, bytes still due are made up from blanks (value 0), since
// mail transports strip the trailing blanks that old encoders wrote.
#include <strings.h>

#include "mime/Codecs.h"

namespace mime {

void cUuDecoder::EmitGroup(std::string& out) {
  unsigned v = (group_[0] << 18) | (group_[1] << 12) | (group_[2] << 6) | group_[3];
  char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  int count = due_ < 3 ? due_ : 3;
  out.append(bytes, static_cast<size_t>(count));
  due_ -= count;
  filled_ = 0;
}

void cUuDecoder::Decode(unsigned char c, std::string& out) {
  unsigned char value = static_cast<unsigned char>((c - 32) & 63);
  if (due_ < 0) {
    due_ = value;
    return;
  }
  if (due_ == 0) return;
  group_[filled_++] = value;
  if (filled_ == 4) EmitGroup(out);
}

void cUuDecoder::Step(unsigned char c, std::string& out) {
  if (skipLine_) return;
  if (!decided_) {
    head_[headSize_++] = static_cast<char>(c);
    if (headSize_ < 6) return;
    decided_ = true;
    if (strncasecmp(head_, "begin ", 6) == 0) {
      skipLine_ = true;
      return;
    }
    for (int i = 0; i < 6; ++i) Decode(static_cast<unsigned char>(head_[i]), out);
    return;
  }
  Decode(c, out);
}

void cUuDecoder::Feed(const char* data, size_t size, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  for (; p < end; ++p) {
    unsigned char c = *p;
    if (IsTrailingSpace(c)) {
      pendingSpace_.push_back(static_cast<char>(c));
      continue;
    }
    if (!pendingSpace_.empty()) {
      for (unsigned char s : pendingSpace_) Step(s, out);
      pendingSpace_.clear();
    }
    Step(c, out);
  }
}

void cUuDecoder::EndLine(std::string& out) {
  if (!decided_) {
    // A short line. "end" gives nothing; a lone count character stands for
    // a line of blanks whose blanks were stripped.
    bool skip = headSize_ == 0 || (headSize_ == 3 && strncasecmp(head_, "end", 3) == 0);
    if (!skip)
      for (int i = 0; i < headSize_; ++i) Decode(static_cast<unsigned char>(head_[i]), out);
  }
  if (!skipLine_ && due_ > 0) {
    while (due_ > 0) {
      while (filled_ < 4) group_[filled_++] = 0;
      EmitGroup(out);
    }
  }
  Reset();
}

void cUuDecoder::Reset() {
  headSize_ = 0;
  decided_ = false;
  skipLine_ = false;
  due_ = -1;
  filled_ = 0;
  pendingSpace_.clear();
}

}  // namespace mime
