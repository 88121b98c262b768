// 8-bit lines: the source lines as they are.
#include "outgoing/Encoders.h"

namespace outgoing {

// Stops at CR, LF or maxLength bytes; when the limit cuts the line, the line end is not consumed
// and the next call continues it: "abcdef\r\n" with maxLength 4 gives "abcd", then "ef".
std::string Encode8BitLine(std::string_view data, size_t& position, size_t maxLength) {
  size_t start = position;
  while (position < data.size() && data[position] != '\r' && data[position] != '\n' && position - start < maxLength)
    ++position;
  std::string line(data.substr(start, position - start));
  if (position < data.size() && (data[position] == '\r' || data[position] == '\n')) ConsumeLineEnd(data, position);
  return line;
}

void ConsumeLineEnd(std::string_view data, size_t& position) {
  // Skips at most two CRs, so a lone CR or CR CR without an LF still counts as a line end.
  for (int i = 0; i < 2 && position < data.size() && data[position] == '\r'; ++i) ++position;
  if (position < data.size() && data[position] == '\n') ++position;
}

bool EncodeLine(int encoding, std::string_view data, size_t& position, std::string& line, size_t lineSize) {
  if (position >= data.size()) return false;
  switch (encoding) {
    case ENCODING_BASE64: line = EncodeBase64Line(data, position); break;
    case ENCODING_QUOTED_PRINTABLE: line = EncodeQuotedPrintableLine(data, position); break;
    // One byte below lineSize, never under 1: the default 1000 allows 999 bytes.
    default: line = Encode8BitLine(data, position, lineSize > 1 ? lineSize - 1 : 1); break;
  }
  return true;
}

}  // namespace outgoing
