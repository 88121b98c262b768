// RFC 2047 encoding of a header text in ISO-8859-1 (see HeaderUtil.h).
//
// The span from the first to the last character that needs encoding becomes
// one encoded word; the text around it stays as it is. The word is never
// split or folded.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mime/HeaderUtil.h"

namespace mime {
namespace {

constexpr size_t kWorkBuffer = 512;
constexpr size_t kSpanStop = 507;

bool NeedsEncoding(unsigned char c, bool phrase) {
  if (c < 32 || c > 126) return true;
  return phrase && (c == ',' || c == ':' || c == ';');
}

}  // namespace

std::string EncodeHeaderText(std::string_view text, size_t size, bool phrase) {
  size_t first = std::string_view::npos, last = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (NeedsEncoding(static_cast<unsigned char>(text[i]), phrase)) {
      if (first == std::string_view::npos) first = i;
      last = i;
    }
  std::string out;
  if (first == std::string_view::npos) {
    out.assign(text);
  } else {
    out.assign(text.substr(0, first));
    out += "=?ISO-8859-1?Q?";
    for (size_t i = first; i <= last && out.size() < kSpanStop; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (NeedsEncoding(c, phrase) || c == '=' || c == '?' || c == '_') {
        char escape[4];
        std::snprintf(escape, sizeof escape, "=%02X", c);
        out += escape;
      } else if (c == ' ') {
        out += '_';
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "?=";
    out.append(text.substr(last + 1));
    if (out.size() > kWorkBuffer - 1) out.resize(kWorkBuffer - 1);
  }
  if (size == 0) return {};
  if (out.size() > size - 1) out.resize(size - 1);
  return out;
}

void EncodeHeaderText(char* text, size_t size, bool phrase) {
  if (!text || size == 0) return;
  std::string encoded = EncodeHeaderText(std::string_view(text, strnlen(text, size)), size, phrase);
  std::memcpy(text, encoded.c_str(), encoded.size() + 1);
}

}  // namespace mime
