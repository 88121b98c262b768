// The line encoders of outgoing parts: each call encodes the next output line
// of a part's data from a read position and moves the position on. Lines are
// handed over without their line end; the caller adds it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace outgoing {

enum Encoding { ENCODING_BASE64 = 1, ENCODING_QUOTED_PRINTABLE = 2, ENCODING_8BIT = 3 };

// 72 characters (54 bytes) a line; the last group padded with "=".
std::string EncodeBase64Line(std::string_view data, size_t& position);

// Bytes up to the source line's end; controls, 8-bit bytes and "=" as =XX.
// An output line ends once 72 or more characters are written: with a soft
// break "=" when the source line goes on, else the source line end (CR CR LF,
// CR LF or LF) is consumed.
std::string EncodeQuotedPrintableLine(std::string_view data, size_t& position);

// The source line as it is, at most maxLength bytes; its line end consumed.
std::string Encode8BitLine(std::string_view data, size_t& position, size_t maxLength);

// Consumes one source line end: one or two CR and one LF (also a bare LF).
void ConsumeLineEnd(std::string_view data, size_t& position);

// The next line in the given encoding; false when the data are exhausted.
bool EncodeLine(int encoding, std::string_view data, size_t& position, std::string& line, size_t lineSize = 1000);

}  // namespace outgoing
