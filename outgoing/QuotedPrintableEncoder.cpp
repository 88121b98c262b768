// Quoted-printable lines (RFC 2045) with soft line breaks.
#include "outgoing/Encoders.h"

namespace outgoing {
namespace {

constexpr size_t kSoftLimit = 72;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

void AppendEscaped(std::string& line, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  line += '=';
  line += hex[c >> 4];
  line += hex[c & 15];
}

}  // namespace

std::string EncodeQuotedPrintableLine(std::string_view data, size_t& position) {
  std::string line;
  while (position < data.size() && !IsLineEnd(data[position])) {
    unsigned char c = static_cast<unsigned char>(data[position++]);
    bool lastOfLine = position >= data.size() || IsLineEnd(data[position]);
    // A blank at the end of a line would be dropped by mail transports, so
    // it is written encoded; every other printable byte goes as it is.
    if (c < 0x20 || c > 0x7E || c == '=' || (c == ' ' && lastOfLine))
      AppendEscaped(line, c);
    else
      line += static_cast<char>(c);
    if (line.size() >= kSoftLimit && !lastOfLine) {
      line += '=';
      return line;
    }
  }
  ConsumeLineEnd(data, position);
  return line;
}

}  // namespace outgoing
