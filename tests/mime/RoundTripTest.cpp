// The outgoing builder's encoders against these decoders: what one writes,
// the other reads back byte for byte.
#include <gtest/gtest.h>

#include "mime/Codecs.h"
#include "outgoing/Encoders.h"
#include "tests/mime/TestHelpers.h"

namespace {

// Asks EncodeLine for one line at a time, with position advancing through data, until it reports
// no more lines, and feeds each line to the decoder. Flush then hands over whatever the decoder
// still holds, such as a last partial group. The guard stops the loop after a million lines, so an
// encoder that never returns false fails the comparison instead of hanging the test.
std::string EncodeAndDecode(int encoding, const std::string& data, mime::cLineDecoder& decoder) {
  size_t position = 0;
  std::string line, out;
  int guard = 0;
  while (outgoing::EncodeLine(encoding, data, position, line) && ++guard < 1000000) decoder.DecodeLine(line, out);
  decoder.Flush(out);
  return out;
}

TEST(RoundTrip, Base64) {
  // Sizes 0 to 3 cover empty input and each remainder modulo 3, which is where padding differs.
  // 53, 54 and 55 are one below, at and above a multiple of three. 10000 spans many lines.
  for (size_t size : {0u, 1u, 2u, 3u, 53u, 54u, 55u, 10000u}) {
    // Seeding with the size makes each size's bytes the same on every run, so a failure repeats.
    std::string data = mimetest::RandomBytes(size, static_cast<unsigned>(size));
    mime::cBase64Decoder decoder;
    EXPECT_EQ(EncodeAndDecode(outgoing::ENCODING_BASE64, data, decoder), data) << size;
  }
}

TEST(RoundTrip, QuotedPrintable) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // Each line mixes bytes above 127 with literal "=" signs, both of which must be escaped. A run
    // of up to 149 'x' or '=' then forces soft line breaks.
    text += "R\xE4ksm\xF6rg\xE5s = ";
    text += std::string(static_cast<size_t>(i % 150), i % 2 ? 'x' : '=');
    text += i % 7 ? "\tend" : "";
    text += "\r\n";
  }
  mime::cQuotedPrintableDecoder decoder;
  EXPECT_EQ(EncodeAndDecode(outgoing::ENCODING_QUOTED_PRINTABLE, text, decoder), text);
}

}  // namespace
