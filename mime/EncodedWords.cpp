// RFC 2047 encoded words (see EncodedWords.h).
//
// Method: one pass over the text. At each "=?" the charset and the encoding
// letter are read within a small bound; only a word of a recognised charset
// is then searched to its "?=" and, when found, consumed whole. The position
// of the next "?=" is remembered, so a text full of "=?" without any "?="
// is still read once.
#include <strings.h>

#include <algorithm>

#include "mime/Codecs.h"
#include "mime/EncodedWords.h"

namespace mime {

bool IsRecognisedCharset(std::string_view charset) {
  static const char* const kCharsets[] = {"US-ASCII",   "ISO-8859-1", "ISO-8859-2", "ISO-8859-3",
                                          "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",
                                          "ISO-8859-8", "windows-1252"};
  for (const char* known : kCharsets)
    if (charset.size() == std::char_traits<char>::length(known) &&
        strncasecmp(charset.data(), known, charset.size()) == 0)
      return true;
  return false;
}

std::string DecodeEncodedWords(std::string_view text, size_t limit) {
  constexpr size_t kLongestCharset = 12;
  std::string out;
  out.reserve(std::min(text.size(), limit));
  size_t i = 0;
  size_t nextEnd = 0;  // position of the next "?=" at or after the search start
  bool endSearched = false;
  while (i < text.size() && out.size() < limit) {
    size_t start = text.find("=?", i);
    if (start == std::string_view::npos) start = text.size();
    out.append(text.substr(i, start - i));
    i = start;
    if (i >= text.size()) break;
    // "=?" charset "?" letter "?"
    size_t q1 = i + 2;
    size_t q1End = text.find('?', q1);
    bool ok = q1End != std::string_view::npos && q1End - q1 <= kLongestCharset &&
              IsRecognisedCharset(text.substr(q1, q1End - q1)) && q1End + 2 < text.size() &&
              text[q1End + 2] == '?';
    char letter = ok ? text[q1End + 1] : 0;
    ok = ok && (letter == 'B' || letter == 'b' || letter == 'Q' || letter == 'q');
    size_t payload = q1End + 3;
    if (ok) {
      if (!endSearched || nextEnd < payload) {
        nextEnd = text.find("?=", payload);
        endSearched = true;
      }
      ok = nextEnd != std::string_view::npos;
    }
    if (!ok) {
      out.append("=?");
      i += 2;
      continue;
    }
    std::string_view encoded = text.substr(payload, nextEnd - payload);
    std::string decoded = (letter == 'B' || letter == 'b') ? DecodeBase64(encoded, false)
                                                          : DecodeQuotedPrintable(encoded, true);
    if (decoded.size() >= 2 && decoded.compare(decoded.size() - 2, 2, "\r\n") == 0) decoded.resize(decoded.size() - 2);
    out += decoded;
    i = nextEnd + 2;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace mime
