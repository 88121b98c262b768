// Reading one whole message (header lines, an empty line, the body; LF or
// CRLF) through cMime the way the mail and news clients do: folded header
// lines joined, Content-Type and Content-Transfer-Encoding applied to level
// 0, every body line to AddLine, then End.
#pragma once
#include <string_view>

#include "mime/Mime.h"

namespace mime {

// 0, or -1 when AddLine or End failed ("Out of memory"). With hasHeader
// false the whole text is body, as for a LysKOM text.
int ParseMessage(cMime& mime, std::string_view message, std::string_view defaultName, bool hasHeader = true);

// Calls `line` for every line of `text` without its line end ("\n" or "\r\n").
template <typename F>
void ForEachLine(std::string_view text, F&& line) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!line(l)) return;
    pos = end + 1;
  }
}

}  // namespace mime
