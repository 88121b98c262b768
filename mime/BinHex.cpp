// BinHex 4.0 (see Codecs.h).
//
// Method: three layers, each a small state machine that carries over from
// one line (and one piece of a line) to the next: the 6-bit characters make
// bytes in groups of four; the run-length layer expands "byte 0x90 count";
// the stream layer walks the sections of the file, runs the CRC over each
// and passes on the bytes of the data fork. Lengths read from the file only
// count bytes down; nothing is allocated from them.
#include <array>

#include "app/Log.h"
#include "mime/Codecs.h"

namespace mime {
namespace {

constexpr const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

constexpr std::array<unsigned char, 256> MakeTable() {
  std::array<unsigned char, 256> table{};  // characters outside the alphabet count 0
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return table;
}
constexpr std::array<unsigned char, 256> kValue = MakeTable();

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint16_t Crc16Update(uint16_t crc, unsigned char byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

void cBinHexDecoder::Advance(Stage next, uint32_t length) {
  stage_ = next;
  left_ = length;
  value_ = 0;
  // Sections of no bytes are passed over at once.
  if (left_ == 0) {
    if (stage_ == NAME) Advance(INFO, 11);
    else if (stage_ == DATA) Advance(DATA_CRC, 2);
    else if (stage_ == RESOURCE) Advance(RESOURCE_CRC, 2);
  }
}

void cBinHexDecoder::Take(unsigned char byte, std::string& out) {
  if (stage_ == DONE) return;
  crc_ = Crc16Update(crc_, byte);
  --left_;
  switch (stage_) {
    case NAME_LENGTH:
      Advance(NAME, byte);
      return;
    case NAME:
      if (left_ == 0) Advance(INFO, 11);
      return;
    case INFO:
      if (left_ == 0) Advance(DATA_LENGTH, 4);
      return;
    case DATA_LENGTH:
    case RESOURCE_LENGTH:
      value_ = (value_ << 8) | byte;
      if (left_ > 0) return;
      if (stage_ == DATA_LENGTH) {
        dataLength_ = value_;
        Advance(RESOURCE_LENGTH, 4);
      } else {
        resourceLength_ = value_;
        Advance(HEADER_CRC, 2);
      }
      return;
    case HEADER_CRC:
      if (left_ > 0) return;
      if (crc_ != 0) {
        crcErrors_ |= 1;
        LogTrace("BINHEX: CRC error in part 1!");
      }
      crc_ = 0;
      Advance(DATA, dataLength_);
      return;
    case DATA:
      out.push_back(static_cast<char>(byte));
      if (left_ == 0) Advance(DATA_CRC, 2);
      return;
    case DATA_CRC:
      if (left_ > 0) return;
      if (crc_ != 0) {
        crcErrors_ |= 2;
        LogTrace("BINHEX: CRC error in data fork!");
      }
      crc_ = 0;
      Advance(RESOURCE, resourceLength_);
      return;
    case RESOURCE:
      if (left_ == 0) Advance(RESOURCE_CRC, 2);
      return;
    case RESOURCE_CRC:
      if (left_ == 0) stage_ = DONE;
      return;
    case DONE:
      return;
  }
}

void cBinHexDecoder::Expand(unsigned char byte, std::string& out) {
  if (marker_) {
    marker_ = false;
    if (byte == 0) {
      last_ = 0x90;
      Take(0x90, out);
      return;
    }
    // The byte before the marker stands for `byte` copies in all.
    for (int i = 1; i < byte && stage_ != DONE; ++i) Take(last_, out);
    return;
  }
  if (byte == 0x90) {
    marker_ = true;
    return;
  }
  last_ = byte;
  Take(byte, out);
}

void cBinHexDecoder::Step(unsigned char c, std::string& out) {
  if (c == ':') {
    ended_ = true;
    return;
  }
  group_[filled_++] = kValue[c];
  if (filled_ < 4) return;
  filled_ = 0;
  unsigned v = (group_[0] << 18) | (group_[1] << 12) | (group_[2] << 6) | group_[3];
  Expand(static_cast<unsigned char>(v >> 16), out);
  Expand(static_cast<unsigned char>(v >> 8), out);
  Expand(static_cast<unsigned char>(v), out);
}

void cBinHexDecoder::Feed(const char* data, size_t size, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  for (; p < end; ++p) {
    unsigned char c = *p;
    if (ended_ || stage_ == DONE) return;
    if (!started_) {
      // Text before the data: only a ":" that opens a line starts it.
      bool opens = atLineStart_ && c == ':';
      atLineStart_ = false;
      if (opens) started_ = true;
      continue;
    }
    if (IsTrailingSpace(c)) {
      ++pendingSpace_;
      continue;
    }
    for (; pendingSpace_ && !ended_; --pendingSpace_) Step(' ', out);
    pendingSpace_ = 0;
    if (!ended_) Step(c, out);
  }
}

void cBinHexDecoder::EndLine(std::string& out) {
  pendingSpace_ = 0;
  atLineStart_ = true;
}

void cBinHexDecoder::Reset() { *this = cBinHexDecoder(); }

}  // namespace mime
