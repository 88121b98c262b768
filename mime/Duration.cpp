// Durations as a clock time or in Swedish words (see HeaderUtil.h).
#include <cstdio>

#include "app/Strings.h"
#include "mime/HeaderUtil.h"

namespace mime {

std::string FormatDuration(long seconds, bool words) {
  if (seconds < 0) seconds = 0;
  long days = seconds / 86400;
  long hours = seconds / 3600 % 24;
  long minutes = seconds / 60 % 60;
  long secs = seconds % 60;
  char buffer[64];
  if (!words) {
    std::snprintf(buffer, sizeof buffer, "%02li:%02li:%02li", days * 24 + hours, minutes, secs);
    return buffer;
  }
  // String-table texts: singular and plural of day, hour, minute, second.
  const long amounts[4] = {days, hours, minutes, secs};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (amounts[i] == 0) continue;
    std::snprintf(buffer, sizeof buffer, "%li ", amounts[i]);
    out += buffer;
    out += LoadString(5120 + 2 * i + (amounts[i] == 1 ? 0 : 1));
    out += ' ';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace mime
