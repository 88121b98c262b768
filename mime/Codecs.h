// The transfer-encoding decoders of the MIME reader: base64, quoted-printable,
// uuencode, BinHex 4.0 and the plain line forms (7bit, 8bit, binary).
//
// Every decoder is an incremental state machine over one line at a time:
// Feed() takes any piece of the current line (a line may arrive in many
// pieces), EndLine() says the line is over. Nothing a decoder keeps depends
// on where the pieces were cut, so a message fed in chunks of any size gives
// the same bytes as the same message fed line by line. DecodeStream() is the
// same thing for a byte stream in which '\n' ends each line.
//
// Line rules shared by all of them: trailing blanks, tabs, carriage returns
// and line feeds of a line are not part of it (except for "binary" and the
// untrimmed base64 of encoded words). The decoders hold trailing white space
// back until they know whether more text follows on the same line, which is
// what keeps them linear: every input byte is looked at a bounded number of
// times.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mime {

// Transfer encodings of a nesting level, with the values the parser stores.
enum Encoding : int {
  ENC_BASE64 = 1,
  ENC_QUOTED_PRINTABLE = 2,
  ENC_8BIT = 3,
  ENC_7BIT = 4,
  ENC_BINARY = 5,        // "binary" and every unknown value
  ENC_UUENCODE = 6,      // "x-uue", "x-uuencode" and embedded blocks
  ENC_BINHEX = 7,
  ENC_Q_WORD = 8,        // quoted-printable with "_" for a blank (encoded words)
  ENC_BASE64_WORD = 9,   // base64 without trimming (encoded words)
};

// The largest text a decoder holds back from one line to the next (a
// quoted-printable soft break). Text that would grow past it is released.
constexpr size_t kMaxHeldLine = 131071;

inline bool IsTrailingSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class cLineDecoder {
 public:
  virtual ~cLineDecoder() = default;
  // A piece of the current line (no line end inside, except for "binary").
  virtual void Feed(const char* data, size_t size, std::string& out) = 0;
  // The current line has ended.
  virtual void EndLine(std::string& out) = 0;
  // The part ends: releases whatever is held back (a dangling soft break).
  virtual void Flush(std::string& out) {}
  virtual void Reset() = 0;

  void Feed(std::string_view piece, std::string& out) { Feed(piece.data(), piece.size(), out); }
  // One whole line: Feed + EndLine.
  void DecodeLine(std::string_view line, std::string& out) {
    Feed(line.data(), line.size(), out);
    EndLine(out);
  }
  // A stream in which '\n' ends every line; the last line ends only when
  // finish is set (a chunk may end in the middle of a line).
  void DecodeStream(std::string_view data, std::string& out, bool finish);
};

// Base64: whole groups of four characters per line; A-Z a-z 0-9 + / give 0..63
// and any other character 0; "=" in the third place leaves one byte, in the
// fourth two. A line's last incomplete group gives nothing.
class cBase64Decoder final : public cLineDecoder {
 public:
  explicit cBase64Decoder(bool trim = true) : trim_(trim) {}
  void Feed(const char* data, size_t size, std::string& out) override;
  void EndLine(std::string& out) override;
  void Reset() override;

 private:
  void Put(unsigned char c, std::string& out);
  bool trim_;
  unsigned char group_[4] = {};
  int filled_ = 0;
  size_t pendingSpace_ = 0;  // trailing white space not yet known to be trailing
};

// Quoted-printable: "=XY" a byte; "=" at the end of a line a soft break (the
// text is held and joined with the next line); "=" with one character left
// is dropped; in word mode "_" is a blank. A line that is not soft-broken
// ends with "\r\n".
class cQuotedPrintableDecoder final : public cLineDecoder {
 public:
  explicit cQuotedPrintableDecoder(bool wordMode = false) : wordMode_(wordMode) {}
  void Feed(const char* data, size_t size, std::string& out) override;
  void EndLine(std::string& out) override;
  void Flush(std::string& out) override;
  void Reset() override;
  bool HoldsSoftBreak() const { return softBreak_; }

 private:
  enum State { NORMAL, AFTER_EQUALS, AFTER_FIRST_DIGIT };
  void Step(unsigned char c);
  bool wordMode_;
  State state_ = NORMAL;
  unsigned char firstDigit_ = 0;
  bool softBreak_ = false;
  std::string held_;          // decoded text of the line (and soft-broken lines before it)
  std::string pendingSpace_;  // trailing white space not yet known to be trailing
};

// Uuencode data lines: the first character gives the byte count, then groups
// of four characters give three bytes each. "begin ..." and "end" lines give
// nothing. Characters missing at the end of a line (blanks removed in
// transit) count as blanks, that is as 0, up to the count of the line.
class cUuDecoder final : public cLineDecoder {
 public:
  void Feed(const char* data, size_t size, std::string& out) override;
  void EndLine(std::string& out) override;
  void Reset() override;

 private:
  void Step(unsigned char c, std::string& out);
  void Decode(unsigned char c, std::string& out);
  void EmitGroup(std::string& out);
  char head_[6] = {};
  int headSize_ = 0;
  bool decided_ = false;   // the head was checked: decoding (or skipping) the line
  bool skipLine_ = false;
  int due_ = -1;           // bytes still due on this line; -1 before the count
  unsigned char group_[4] = {};
  int filled_ = 0;
  std::string pendingSpace_;
};

// 7bit and 8bit: the line and "\r\n". "binary": the bytes as they are.
class cPlainDecoder final : public cLineDecoder {
 public:
  explicit cPlainDecoder(bool binary = false) : binary_(binary) {}
  void Feed(const char* data, size_t size, std::string& out) override;
  void EndLine(std::string& out) override;
  void Reset() override { pendingSpace_.clear(); }

 private:
  bool binary_;
  std::string pendingSpace_;
};

// BinHex 4.0: the data starts after the ":" at the beginning of a line and
// runs across lines up to the next ":". Groups of four characters of the
// BinHex alphabet give three bytes, which are run-length expanded (0x90) into
// the stream: name, file information, fork lengths, header CRC, data fork,
// data CRC, resource fork, resource CRC. Only the data fork is returned. The
// CRCs are CRC-16/0x1021 from 0 over each section including its stored CRC.
class cBinHexDecoder final : public cLineDecoder {
 public:
  void Feed(const char* data, size_t size, std::string& out) override;
  void EndLine(std::string& out) override;
  void Reset() override;
  // CRC failures seen so far: bit 0 the header, bit 1 the data fork.
  int CrcErrors() const { return crcErrors_; }
  bool Finished() const { return stage_ == DONE; }

 private:
  enum Stage { NAME_LENGTH, NAME, INFO, DATA_LENGTH, RESOURCE_LENGTH, HEADER_CRC, DATA, DATA_CRC, RESOURCE, RESOURCE_CRC, DONE };
  void Step(unsigned char c, std::string& out);
  void Expand(unsigned char byte, std::string& out);  // run-length decoding
  void Take(unsigned char byte, std::string& out);    // the byte stream
  void Advance(Stage next, uint32_t length);
  bool started_ = false;     // the opening ":" was seen
  bool ended_ = false;       // the closing ":" was seen
  bool atLineStart_ = true;
  size_t pendingSpace_ = 0;
  unsigned char group_[4] = {};
  int filled_ = 0;
  bool marker_ = false;      // 0x90 seen, the count follows
  unsigned char last_ = 0;
  Stage stage_ = NAME_LENGTH;
  uint32_t left_ = 1;        // bytes left in the stage
  uint32_t value_ = 0;       // fork length being read
  uint32_t dataLength_ = 0, resourceLength_ = 0;
  uint16_t crc_ = 0;
  int crcErrors_ = 0;
};

// CRC-16 with polynomial 0x1021, as BinHex uses it.
uint16_t Crc16Update(uint16_t crc, unsigned char byte);

// Whole-string helpers for header values and tests.
std::string DecodeBase64(std::string_view text, bool trim = true);
std::string DecodeQuotedPrintable(std::string_view text, bool wordMode = false);

}  // namespace mime
