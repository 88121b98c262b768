// RFC 2047 encoded words in header values.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

// Replaces every encoded word "=?charset?B|Q?text?=" of a recognised charset
// (US-ASCII, ISO-8859-1 to ISO-8859-8, windows-1252; any case) by its
// decoded bytes, taken as they are; everything else is copied. The result
// is cut at `limit` bytes.
std::string DecodeEncodedWords(std::string_view text, size_t limit = 131071);

bool IsRecognisedCharset(std::string_view charset);

}  // namespace mime
