// Encoders used only to make test input for the decoders, and a chunked feed.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "mime/Codecs.h"

namespace mimetest {

// Keeps the low byte of each mt19937 draw, so the same seed always gives the same bytes.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// Turns each group of three bytes into four characters; a last group of one or two bytes is padded
// with one or two '='. A line is ended once it reaches lineLength. Characters are added four at a
// time, so the default 76 gives lines of exactly 76, and a length that is not a multiple of 4
// rounds up. Empty data gives an empty string with no line end.
inline std::string Base64Lines(std::string_view data, size_t lineLength = 76, const char* eol = "\r\n") {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    // The number of bytes left in this group, from 1 to 3.
    size_t n = data.size() - i < 3 ? data.size() - i : 3;
    if (n > 1) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(data[i + 2]);
    line += alphabet[(v >> 18) & 63];
    line += alphabet[(v >> 12) & 63];
    line += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    line += n > 2 ? alphabet[v & 63] : '=';
    if (line.size() >= lineLength) {
      out += line + eol;
      line.clear();
    }
  }
  if (!line.empty()) out += line + eol;
  return out;
}

// Writes lines of at most 45 bytes. Each line starts with its byte count plus 32, followed by four
// characters for every three bytes, so a full line has 61 characters. A short last group is filled
// with zero bytes. With backquote a zero value is written as '`' instead of a space. Only data
// lines are produced, each ended by a bare LF.
inline std::string UuLines(std::string_view data, bool backquote = true) {
  auto c = [&](unsigned v) { return static_cast<char>(v == 0 && backquote ? '`' : v + 32); };
  std::string out;
  for (size_t i = 0; i < data.size(); i += 45) {
    size_t n = data.size() - i < 45 ? data.size() - i : 45;
    out += c(static_cast<unsigned>(n));
    for (size_t k = 0; k < n; k += 3) {
      unsigned b0 = static_cast<unsigned char>(data[i + k]);
      unsigned b1 = k + 1 < n ? static_cast<unsigned char>(data[i + k + 1]) : 0;
      unsigned b2 = k + 2 < n ? static_cast<unsigned char>(data[i + k + 2]) : 0;
      unsigned v = (b0 << 16) | (b1 << 8) | b2;
      out += c((v >> 18) & 63);
      out += c((v >> 12) & 63);
      out += c((v >> 6) & 63);
      out += c(v & 63);
    }
    out += "\n";
  }
  return out;
}

// A whole BinHex 4.0 file: header, data fork, resource fork, with CRCs,
// run-length coded, in lines of 64 characters between the two colons.
inline std::string BinHexFile(std::string_view name, std::string_view data, std::string_view resource = {},
                              bool runLength = true) {
  // CRC-16 over the whole string, starting from 0.
  auto crcOf = [](std::string_view s) {
    uint16_t crc = 0;
    for (unsigned char b : s) crc = mime::Crc16Update(crc, b);
    return crc;
  };
  // Four bytes, most significant first.
  auto be32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  // Appends the CRC of s, high byte first. Each of the three sections gets its own CRC over just
  // that section.
  auto withCrc = [&](std::string s) {
    uint16_t crc = crcOf(s);
    s += static_cast<char>(crc >> 8);
    s += static_cast<char>(crc & 0xFF);
    return s;
  };
  // The header is the name length in one byte, the name, then 11 bytes: a zero byte, "TEXT",
  // "ttxt" and two zero bytes. The data and resource lengths follow, each as 32 bits big-endian.
  std::string header;
  header += static_cast<char>(name.size());
  header += name;
  header += std::string("\0TEXTttxt\0\0", 11);
  header += be32(static_cast<uint32_t>(data.size()));
  header += be32(static_cast<uint32_t>(resource.size()));
  std::string stream = withCrc(header) + withCrc(std::string(data)) + withCrc(std::string(resource));
  std::string coded;
  // Run-length coding: a byte that repeats 3 to 255 times becomes the byte, 0x90 and the count, so
  // "AAAA" becomes 'A', 0x90, 4. A run of two is written as two literal bytes, one per pass. A
  // literal 0x90 is always followed by a zero byte, even with runLength false.
  for (size_t i = 0; i < stream.size();) {
    unsigned char b = static_cast<unsigned char>(stream[i]);
    size_t run = 1;
    while (runLength && i + run < stream.size() && static_cast<unsigned char>(stream[i + run]) == b && run < 255) ++run;
    coded += static_cast<char>(b);
    if (b == 0x90) coded += '\0';
    if (run >= 3) {
      coded += '\x90';
      coded += static_cast<char>(run);
      i += run;
    } else {
      ++i;
    }
  }
  static const char* alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string chars;
  // Three coded bytes become four characters. A short last group is filled with zero bits and
  // still writes all four characters, with no '=' padding.
  for (size_t i = 0; i < coded.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(coded[i]) << 16;
    if (i + 1 < coded.size()) v |= static_cast<unsigned char>(coded[i + 1]) << 8;
    if (i + 2 < coded.size()) v |= static_cast<unsigned char>(coded[i + 2]);
    chars += alphabet[(v >> 18) & 63];
    chars += alphabet[(v >> 12) & 63];
    chars += alphabet[(v >> 6) & 63];
    chars += alphabet[v & 63];
  }
  std::string out = "(This file must be converted with BinHex 4.0)\n\n:";
  size_t column = 1;
  for (char c : chars) {
    out += c;
    if (++column == 64) {
      out += '\n';
      column = 0;
    }
  }
  out += ":\n";
  return out;
}

// Feeds `input` to a decoder in chunks of `chunk` bytes ('\n' ends lines).
inline std::string DecodeInChunks(mime::cLineDecoder& decoder, std::string_view input, size_t chunk) {
  // Reset clears state from any earlier use of the same decoder. Each chunk goes in with the last
  // flag false, then a final empty call with true lets the decoder give up what it buffered. chunk
  // must be nonzero, or i never advances.
  decoder.Reset();
  std::string out;
  for (size_t i = 0; i < input.size(); i += chunk) decoder.DecodeStream(input.substr(i, chunk), out, false);
  decoder.DecodeStream({}, out, true);
  return out;
}

}  // namespace mimetest
