// The bodies of the MIME fuzz targets, shared with test_mime, which replays
// the saved inputs in tests/mime/corpus/. Each checks the promises the
// reader makes about hostile input and traps when one is broken.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "mime/Codecs.h"
#include "mime/EncodedWords.h"
#include "mime/HeaderUtil.h"
#include "mime/Message.h"
#include "mime/Mime.h"

namespace mimefuzz {

inline void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// A whole message; the first byte picks body-only reading and sniffing.
inline void Message(const uint8_t* data, size_t size) {
  if (size == 0) return;
  bool bodyOnly = data[0] & 1, sniffing = data[0] & 2;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  mime::cMime parser(sniffing ? 1 : 0);
  mime::ParseMessage(parser, text, bodyOnly ? "lyskom.txt" : "mail.txt", !bodyOnly);
  Check(parser.PartCount() <= mime::kMaxParts);
  for (int i = 0; i < parser.PartCount(); ++i) {
    const mime::cMimePart& part = parser.Part(i);
    Check(part.name.size() <= mime::kMaxNameLength);
    Check(part.name.find('/') == std::string::npos && part.name.find('\\') == std::string::npos);
    Check(part.name != "." && part.name != "..");
    Check(part.contentId.size() <= mime::kMaxFieldLength && part.location.size() <= mime::kMaxFieldLength);
  }
}

// Header values: encoded words with and without continuation, dates,
// addresses, header-text encoding, Content-Type and -Disposition values.
inline void Header(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mime::cMime parser(0);
  std::string words = text;
  parser.DecodeWords(words, true);
  words = text;
  parser.DecodeWords(words, false);
  Check(words.size() < mime::kWordBuffer);
  char small[40];
  std::strncpy(small, text.c_str(), sizeof small - 1);
  small[sizeof small - 1] = '\0';
  parser.DecodeWords(small, sizeof small, false);
  Check(std::strlen(small) < sizeof small);
  int64_t when = mime::ParseDate(text, 77);
  Check(when == 77 || (when >= 0 && when <= INT32_MAX));
  mime::cAddress address = mime::ParseAddress(text);
  Check(address.address.size() <= 79 && address.name.size() <= 39);
  char addressBuffer[80] = "", nameBuffer[40] = "";
  mime::ParseAddress(text.c_str(), addressBuffer, sizeof addressBuffer, nameBuffer, sizeof nameBuffer);
  Check(mime::EncodeHeaderText(text, 200, true).size() <= 199);
  // Text that needs no encoding stays as it is (cut to its buffer); encoded
  // text fits the 512-byte work buffer.
  std::string encoded = mime::EncodeHeaderText(text, 5000, false);
  Check(encoded.size() <= 511 || encoded == text.substr(0, 4999));
  parser.Reset();
  parser.SetContentType(text, 0);
  parser.AddParam(text, 0);
  parser.SetDisposition(text, 0);
  parser.SetEncoding(text, 0);
  Check(parser.LevelBoundary(0).size() <= mime::kMaxFieldLength);
  Check(parser.PartName(0).size() <= mime::kMaxMessageName);
}

// Every decoder gives the same bytes whole and in chunks; the first byte
// picks the chunk size.
inline void Codecs(const uint8_t* data, size_t size) {
  if (size == 0) return;
  size_t chunk = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  mime::cBase64Decoder base64;
  mime::cQuotedPrintableDecoder quoted, words(true);
  mime::cUuDecoder uu;
  mime::cBinHexDecoder binhex;
  mime::cPlainDecoder plain, binary(true);
  mime::cLineDecoder* decoders[] = {&base64, &quoted, &words, &uu, &binhex, &plain, &binary};
  for (mime::cLineDecoder* decoder : decoders) {
    std::string whole, pieces;
    decoder->Reset();
    decoder->DecodeStream(input, whole, true);
    decoder->Reset();
    for (size_t i = 0; i < input.size(); i += chunk) decoder->DecodeStream(input.substr(i, chunk), pieces, false);
    decoder->DecodeStream({}, pieces, true);
    Check(whole == pieces);
  }
}

}  // namespace mimefuzz
