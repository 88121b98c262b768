// The transfer-encoding decoders: case tables for the line rules, and every
// decoder fed the same input whole and in chunks of 4096, 1024, 16 and 1
// bytes, which must give the same bytes.
#include <gtest/gtest.h>

#include <memory>

#include "mime/Codecs.h"
#include "tests/mime/TestHelpers.h"

using namespace mime;
using mimetest::DecodeInChunks;

namespace {

std::string Lines(cLineDecoder& decoder, std::initializer_list<std::string_view> lines) {
  decoder.Reset();
  std::string out;
  for (std::string_view line : lines) decoder.DecodeLine(line, out);
  decoder.Flush(out);
  return out;
}

TEST(Base64, LineCases) {
  static const struct {
    const char* input;
    std::string expected;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJ", ""},                         // fewer than four characters: nothing
      {"QUJDRA", "ABC"},                   // the incomplete last group is dropped
      {"QUJD  \t\r", "ABC"},               // trailing white space is not data
      {"QU JD", std::string("A@\t", 3)},   // inner blank counts 0
      {"Q!JD", std::string("@\x02\x43", 3)},  // so does any other character
      {"QQ==QUJD", "AABC"},                // every group on its own
      {"", ""},
  };
  for (const auto& c : cases) {
    cBase64Decoder decoder;
    std::string out;
    decoder.DecodeLine(c.input, out);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

TEST(Base64, WordModeKeepsTrailingBlanks) {
  EXPECT_EQ(DecodeBase64("QUJD    ", false), std::string("ABC\0\0\0", 6));
  EXPECT_EQ(DecodeBase64("QUJD    ", true), "ABC");
}

TEST(Base64, GroupsDoNotRunAcrossLines) {
  cBase64Decoder decoder;
  EXPECT_EQ(Lines(decoder, {"QUJDR", "EVG"}), "ABC");
}

TEST(QuotedPrintable, LineCases) {
  static const struct {
    std::vector<std::string_view> lines;
    std::string expected;
    bool word;
  } cases[] = {
      {{"a=41b"}, "aAb\r\n", false},
      {{"=3D=3d"}, "==\r\n", false},
      {{"soft=", "break"}, "softbreak\r\n", false},
      {{"soft=  \t", "break"}, "softbreak\r\n", false},  // blanks after the "=" do not count
      {{"one=", "two=", "three"}, "onetwothree\r\n", false},
      {{"x=4"}, "x4\r\n", false},                       // "=" with one character left is dropped
      {{"a=ZZ"}, "a=ZZ\r\n", false},                    // not an escape: kept
      {{"a = b"}, "a = b\r\n", false},
      {{"==41"}, "=A\r\n", false},
      {{"trail   "}, "trail\r\n", false},
      {{"in  side"}, "in  side\r\n", false},
      {{""}, "\r\n", false},
      {{"a_b=5F"}, "a b_\r\n", true},
      {{"a_b"}, "a_b\r\n", false},
      {{"dangling="}, "dangling", false},  // released when the part ends
  };
  for (const auto& c : cases) {
    cQuotedPrintableDecoder decoder(c.word);
    decoder.Reset();
    std::string out;
    for (std::string_view line : c.lines) decoder.DecodeLine(line, out);
    decoder.Flush(out);
    EXPECT_EQ(out, c.expected) << c.lines[0];
  }
}

TEST(QuotedPrintable, SoftBreakHoldsTextBack) {
  cQuotedPrintableDecoder decoder;
  std::string out;
  decoder.DecodeLine("first=", out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(decoder.HoldsSoftBreak());
  decoder.DecodeLine("second", out);
  EXPECT_EQ(out, "firstsecond\r\n");
}

TEST(QuotedPrintable, HeldTextIsBounded) {
  cQuotedPrintableDecoder decoder;
  std::string line(70000, 'x');
  line += '=';
  std::string out;
  decoder.DecodeLine(line, out);
  decoder.DecodeLine(line, out);  // held text passes the bound: released
  EXPECT_EQ(out.size(), 140000u);
  decoder.DecodeLine("end", out);
  EXPECT_EQ(out.size(), 140005u);
}

TEST(Uuencode, LineCases) {
  static const struct {
    const char* input;
    std::string expected;
  } cases[] = {
      {"#0V%T", "Cat"},
      {"#0V%T   ", "Cat"},
      {"begin 644 cat.txt", ""},
      {"BEGIN 644 cat.txt", ""},
      {"`", ""},
      {"M", std::string(45, '\0')},         // a line of blanks, blanks stripped
      {"end", ""},
      {"\"0V%T", "Ca"},                        // the last group gives only what is due
      {"#", std::string(3, '\0')},
      {"#0V", std::string("C`\0", 3)},         // missing characters count as blanks
      {"&````````", std::string(6, '\0')},
  };
  for (const auto& c : cases) {
    cUuDecoder decoder;
    std::string out;
    decoder.DecodeLine(c.input, out);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

TEST(Uuencode, RoundTripWithStrippedBlanks) {
  std::string data = mimetest::RandomBytes(1000, 7) + std::string(50, '\0');
  std::string lines = mimetest::UuLines(data, false);  // blanks, as old encoders wrote
  cUuDecoder decoder;
  std::string out;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    std::string line = lines.substr(pos, end - pos);
    while (!line.empty() && line.back() == ' ') line.pop_back();  // stripped in transit
    decoder.DecodeLine(line, out);
    pos = end + 1;
  }
  EXPECT_EQ(out, data);
}

TEST(BinHex, DecodesDataForkAcrossLines) {
  std::string data = "Hello, BinHex!\n" + std::string(300, 'A') + std::string(5, '\x90') + mimetest::RandomBytes(500, 3);
  std::string file = mimetest::BinHexFile("hello.txt", data, "resource fork");
  cBinHexDecoder decoder;
  std::string out = DecodeInChunks(decoder, file, 4096);
  EXPECT_EQ(out, data);
  EXPECT_EQ(decoder.CrcErrors(), 0);
  EXPECT_TRUE(decoder.Finished());
}

TEST(BinHex, WithoutRunLengthAndEmptyForks) {
  for (std::string data : {std::string(), std::string("x"), mimetest::RandomBytes(200, 5)}) {
    std::string file = mimetest::BinHexFile("", data, {}, false);
    cBinHexDecoder decoder;
    EXPECT_EQ(DecodeInChunks(decoder, file, 7), data);
    EXPECT_EQ(decoder.CrcErrors(), 0);
  }
}

TEST(BinHex, CrcErrorsAreFoundAndTheDataKept) {
  std::string data = "0123456789abcdef0123456789abcdef";
  std::string file = mimetest::BinHexFile("f", data, {}, false);
  // Change one character of the data fork (well after the header).
  size_t colon = file.find(':');
  size_t at = colon + 40;
  file[at] = file[at] == 'A' ? 'B' : 'A';
  cBinHexDecoder decoder;
  std::string out = DecodeInChunks(decoder, file, 4096);
  EXPECT_EQ(out.size(), data.size());
  EXPECT_NE(out, data);
  EXPECT_EQ(decoder.CrcErrors(), 2);
}

TEST(BinHex, HostileLengthsAllocateNothing) {
  // A header claiming a 4 GB data fork followed by little data.
  std::string file = ":" + std::string(40, 'r') + "\n" + std::string(64, '!') + ":\n";
  cBinHexDecoder decoder;
  std::string out = DecodeInChunks(decoder, file, 1);
  EXPECT_LE(out.size(), 64u * 3 / 4 * 255);
}

TEST(PlainLines, SevenBitEightBitAndBinary) {
  cPlainDecoder plain;
  EXPECT_EQ(Lines(plain, {"text  ", "", " in"}), "text\r\n\r\n in\r\n");
  cPlainDecoder binary(true);
  EXPECT_EQ(Lines(binary, {"text  ", "", " in"}), "text   in");
}

// Every decoder, every chunk size: the same bytes.
TEST(Chunks, EveryDecoderGivesTheSameBytesInAnyChunks) {
  std::string data = mimetest::RandomBytes(20000, 11);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "Line " + std::to_string(i) + " with =C5=E4=F6 and a soft=\n break  \t\n";
  text += "ends with dangling=";
  struct cCase {
    const char* name;
    std::unique_ptr<cLineDecoder> decoder;
    std::string input;
  };
  std::vector<cCase> cases;
  cases.push_back({"base64", std::make_unique<cBase64Decoder>(), mimetest::Base64Lines(data)});
  cases.push_back({"base64 LF odd lines", std::make_unique<cBase64Decoder>(), mimetest::Base64Lines(data, 30, "  \n")});
  cases.push_back({"quoted-printable", std::make_unique<cQuotedPrintableDecoder>(), text});
  cases.push_back({"q words", std::make_unique<cQuotedPrintableDecoder>(true), text + "a_b"});
  cases.push_back({"uuencode", std::make_unique<cUuDecoder>(), "begin 644 x\n" + mimetest::UuLines(data) + "`\nend\n"});
  cases.push_back({"binhex", std::make_unique<cBinHexDecoder>(), mimetest::BinHexFile("x", data, "rsrc")});
  cases.push_back({"8bit", std::make_unique<cPlainDecoder>(), text});
  cases.push_back({"binary", std::make_unique<cPlainDecoder>(true), text});
  for (auto& c : cases) {
    std::string whole = DecodeInChunks(*c.decoder, c.input, c.input.size() + 1);
    EXPECT_FALSE(whole.empty()) << c.name;
    for (size_t chunk : {4096u, 1024u, 16u, 1u}) EXPECT_EQ(DecodeInChunks(*c.decoder, c.input, chunk), whole) << c.name << " " << chunk;
  }
  // And the ones with a known result decode to it.
  EXPECT_EQ(DecodeInChunks(*cases[0].decoder, cases[0].input, 1), data);
  EXPECT_EQ(DecodeInChunks(*cases[1].decoder, cases[1].input, 3), data);
  EXPECT_EQ(DecodeInChunks(*cases[4].decoder, cases[4].input, 16), data);
  EXPECT_EQ(DecodeInChunks(*cases[5].decoder, cases[5].input, 1), data);
}

}  // namespace
