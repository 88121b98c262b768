// Base64 lines (RFC 2045 alphabet), 18 groups of four characters a line.
#include "outgoing/Encoders.h"

namespace outgoing {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBytesPerLine = 54;
}  // namespace

// Encodes up to 54 bytes from position into one line of at most 72 characters and advances
// position past them; the caller calls again until position reaches data.size(), and a call at the
// end returns an empty line.
std::string EncodeBase64Line(std::string_view data, size_t& position) {
  std::string line;
  size_t end = position + kBytesPerLine < data.size() ? position + kBytesPerLine : data.size();
  line.reserve(72);
  for (; position + 3 <= end; position += 3) {
    unsigned v = static_cast<unsigned char>(data[position]) << 16 | static_cast<unsigned char>(data[position + 1]) << 8 |
                 static_cast<unsigned char>(data[position + 2]);
    line += kAlphabet[v >> 18];
    line += kAlphabet[(v >> 12) & 63];
    line += kAlphabet[(v >> 6) & 63];
    line += kAlphabet[v & 63];
  }
  // Since 54 is a multiple of three, a remainder arises only on the last line: 2 bytes give three
  // characters and one "=", 1 byte gives two characters and "==".
  if (position < end) {  // 1 or 2 bytes left at the end of the data
    unsigned v = static_cast<unsigned char>(data[position]) << 16;
    bool two = position + 1 < end;
    if (two) v |= static_cast<unsigned char>(data[position + 1]) << 8;
    line += kAlphabet[v >> 18];
    line += kAlphabet[(v >> 12) & 63];
    line += two ? kAlphabet[(v >> 6) & 63] : '=';
    line += '=';
    position = end;
  }
  return line;
}

}  // namespace outgoing
