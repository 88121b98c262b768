/*
 * Checks the three line encoders reached through EncodeLine: base64, quoted-printable and plain
 * 8-bit. AllLines drains one encoding of a whole input into a vector of lines, and each test
 * compares that vector with the lines expected, so line ends never appear inside a result. The
 * case tables cover padding, escapes and the different source line breaks. The longer tests pin
 * down the line-length limits: 72 base64 characters, quoted-printable soft breaks near 72, and
 * 8-bit splits at the given line size.
 */
#include <gtest/gtest.h>

#include <vector>

#include "outgoing/Encoders.h"

namespace {

using namespace outgoing;

// Calls EncodeLine until it returns false, copying each produced line. The loop only ends if
// EncodeLine moves position forward through data. lineSize defaults to 1000 so that only the 8-bit
// split test reaches the limit.
std::vector<std::string> AllLines(int encoding, std::string_view data, size_t lineSize = 1000) {
  std::vector<std::string> lines;
  size_t position = 0;
  std::string line;
  while (EncodeLine(encoding, data, position, line, lineSize)) lines.push_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(Base64Encoder, Cases) {
  static const struct {
    const char* input;
    Lines expected;
  } cases[] = {
      {"xyz", {"eHl6"}},
      {"xy", {"eHk="}},
      {"x", {"eA=="}},
      {"", {}},
      {"\xE5\xE4\xF6", {"5eT2"}},
  };
  // The input is streamed after a failure so the failing case can be identified. The empty input
  // must give no lines at all, not one empty line.
  for (const auto& c : cases) EXPECT_EQ(AllLines(ENCODING_BASE64, c.input), c.expected) << c.input;
}

TEST(Base64Encoder, SeventyTwoCharactersALine) {
  // 54 bytes make exactly 72 base64 characters (54 / 3 * 4), so 109 bytes give two full lines and
  // one leftover byte. That byte is padded to "YQ==".
  std::string data(54 * 2 + 1, 'a');
  Lines lines = AllLines(ENCODING_BASE64, data);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 72u);
  EXPECT_EQ(lines[1].size(), 72u);
  EXPECT_EQ(lines[2], "YQ==");
}

TEST(QuotedPrintableEncoder, Cases) {
  static const struct {
    const char* input;
    Lines expected;
  } cases[] = {
      {"a=b\r\n", {"a=3Db"}},
      {"\xE5", {"=E5"}},
      {"tab\there", {"tab=09here"}},
      {"one\r\ntwo\nthree\r\r\nfour", {"one", "two", "three", "four"}},
      {"\r\n\r\n", {"", ""}},
      {"trailing blank \r\nx", {"trailing blank=20", "x"}},
      {"in the middle", {"in the middle"}},
      {"~\x7F", {"~=7F"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllLines(ENCODING_QUOTED_PRINTABLE, c.input), c.expected) << c.input;
}

TEST(QuotedPrintableEncoder, LongLinesGetSoftBreaks) {
  std::string data = std::string(100, 'x') + "\r\nnext";
  Lines lines = AllLines(ENCODING_QUOTED_PRINTABLE, data);
  ASSERT_EQ(lines.size(), 3u);
  // The 100 characters split into 72 plus a soft-break "=", then the remaining 28. The hard break
  // before "next" starts a new line.
  EXPECT_EQ(lines[0], std::string(72, 'x') + "=");
  EXPECT_EQ(lines[1], std::string(28, 'x'));
  EXPECT_EQ(lines[2], "next");

  // An escape that passes the limit still finishes whole: at most 74 + "=".
  std::string escaped = std::string(71, 'y') + "\xE5\xE5";
  lines = AllLines(ENCODING_QUOTED_PRINTABLE, escaped);
  ASSERT_EQ(lines.size(), 2u);
  // The 71 characters plus one three-character escape reach 74, which passes 72. The escape is
  // kept whole and followed by "=", giving 75 characters, and the second escape moves to the next
  // line.
  EXPECT_EQ(lines[0], std::string(71, 'y') + "=E5=");
  EXPECT_EQ(lines[1], "=E5");

  // Exactly at the limit at the end of a source line: no soft break.
  lines = AllLines(ENCODING_QUOTED_PRINTABLE, std::string(72, 'z') + "\nw");
  EXPECT_EQ(lines, (Lines{std::string(72, 'z'), "w"}));
  // The longest line allowed is 75: a 74-character line from an escape that passes the limit, plus
  // the soft-break "=". A run of escapes only checks that bound.
  for (const auto& l : AllLines(ENCODING_QUOTED_PRINTABLE, std::string(5000, '\xE5'))) EXPECT_LE(l.size(), 75u);
}

TEST(EightBitEncoder, LinesAsTheyAreAndLongOnesSplit) {
  EXPECT_EQ(AllLines(ENCODING_8BIT, "Hej \xE5!\r\nrad 2\n\nslut"), (Lines{"Hej \xE5!", "rad 2", "", "slut"}));
  // With a line size of 4, each piece holds three bytes, so "abcdefgh" gives "abc", "def" and
  // "gh". The trailing CR LF adds no empty line.
  EXPECT_EQ(AllLines(ENCODING_8BIT, "abcdefgh\r\n", 4), (Lines{"abc", "def", "gh"}));
}

}  // namespace
