// A whole message through cMime, as the clients feed it (see Message.h).
#include "mime/Message.h"

#include <string>

#include "mime/Text.h"

namespace mime {

// Reset drops whatever the previous message left in cMime. Header lines are gathered in `logical`
// and applied only when the next unfolded line or the empty line arrives, so a folded value
// reaches cMime whole.
int ParseMessage(cMime& mime, std::string_view message, std::string_view defaultName, bool hasHeader) {
  mime.Reset();
  bool inHeader = hasHeader;
  bool failed = false;
  std::string logical;
  auto applyHeader = [&]() {
    std::string_view value;
    // Mime-Version is matched first and does nothing, so that line never reaches AddParam as if it
    // went on with a Content-Type that ended in ";".
    if (HeaderValue(logical, "Mime-Version:", value)) {
    } else if (HeaderValue(logical, "Content-Type:", value)) {
      mime.SetContentType(value, 0);
    } else if (HeaderValue(logical, "Content-Transfer-Encoding:", value)) {
      mime.SetEncoding(value, 0);
    } else if (mime.Continuation() != 0) {
      mime.AddParam(logical, 0);
    }
    logical.clear();
  };
  ForEachLine(message, [&](std::string_view line) {
    if (!inHeader) {
      if (mime.AddLine(line) < 0) failed = true;
      return !failed;
    }
    if (line.empty()) {
      if (!logical.empty()) applyHeader();
      inHeader = false;
      return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !logical.empty()) {
      // A fold that would take the joined line to 4096 bytes or more is dropped, and the line read
      // so far is kept.
      if (logical.size() + line.size() < 4096) logical += line;  // as the clients join them
      return true;
    }
    if (!logical.empty()) applyHeader();
    logical.assign(line);
    return true;
  });
  if (failed) return -1;
  // A text that ends inside its header, with no empty line, still has its last header line
  // applied.
  if (inHeader && !logical.empty()) applyHeader();
  return mime.End(defaultName);
}

}  // namespace mime
