// RFC 2047 encoded words.
#include <gtest/gtest.h>

#include "mime/EncodedWords.h"

using namespace mime;

namespace {

// Each case gives the decoded text or, where nothing is decoded, the input itself. Only the
// charsets and encoding letters the decoder accepts are replaced. An unaccepted charset such as
// UTF-8, an unknown letter such as X, or a word with no closing "?=" is copied as written. A "=?"
// that cannot start a word is passed over, and the scan goes on after it.
TEST(EncodedWords, Cases) {
  static const struct {
    const char* input;
    std::string expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?ISO-8859-1?Q?R=E4ksm=F6rg=E5s?=", "R\xE4ksm\xF6rg\xE5s"},
      {"=?iso-8859-1?q?a_b?=", "a b"},
      {"=?ISO-8859-1?B?5eT2?=", "\xE5\xE4\xF6"},
      {"=?windows-1252?Q?=80?= euro", "\x80 euro"},
      {"=?US-ASCII?Q?x?= =?ISO-8859-2?Q?y?=", "x y"},
      {"=?UTF-8?Q?=C3=A5?=", "=?UTF-8?Q?=C3=A5?="},        // not recognised: copied
      {"=?ISO-8859-1?X?abc?=", "=?ISO-8859-1?X?abc?="},    // no such encoding
      {"=?ISO-8859-1?Q?unterminated", "=?ISO-8859-1?Q?unterminated"},
      {"=?=?=?ISO-8859-1?Q?ok?=", "=?=?ok"},
      {"=?ISO-8859-1?Q?soft=?=", "soft"},
      {"=?ISO-8859-1?Q?" "?=", ""},
      {"a=?", "a=?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEncodedWords(c.input), c.expected) << c.input;
}

// The second argument bounds the result: 500 characters in, exactly 99 out.
TEST(EncodedWords, ResultIsCut) {
  EXPECT_EQ(DecodeEncodedWords(std::string(500, 'x'), 99).size(), 99u);
}

// None of the 200000 openings is ever closed, so all 3.4 million characters must come back
// unchanged, with a bound as large as the text.
TEST(EncodedWords, ManyOpeningsStayLinear) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "=?ISO-8859-1?Q?a ";  // never closed by "?="
  EXPECT_TRUE(DecodeEncodedWords(text, text.size()) == text);
}

}  // namespace
