/*
 * Converts between ISO 8859-1 and UTF-8 byte by byte, with no error reporting. Latin-1 to UTF-8
 * always succeeds, and the reverse keeps any byte that does not start a complete sequence.
 */
#include "app/Latin1.h"

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() + latin1.size() / 8);
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Bytes 0x80..0xFF take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length: 110xxxxx means two bytes, 1110xxxx three and 11110xxx four.
    // A stray continuation byte or 0xF8..0xFF gives 0.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= utf8.size();
    for (int k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    if (!valid) {  // not UTF-8: keep the byte as it stands
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    // Code points above 0xFF become '?', e.g. U+20AC.
    out += code < 0x100 ? static_cast<char>(code) : '?';
    i += length;
  }
  return out;
}
