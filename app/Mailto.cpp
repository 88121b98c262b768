/*
 * Registers this program as the desktop's mailto handler by writing a desktop entry and running
 * xdg-mime, and restores the earlier handler when disabled. Enabling saves the previous default
 * only while "OldMailtoCmd" is empty, so repeated enables keep the first one. Disabling restores
 * any saved id, deletes both saved settings and removes the desktop file. IsMailtoHandler needs
 * xdg-mime to name this entry and the file's Exec to hold the current program path.
 */
#include "app/Mailto.h"

#include <cerrno>
#include <cstdlib>

#include "app/Log.h"
#include "app/Util.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace {

constexpr const char* kScheme = "x-scheme-handler/mailto";

std::string ApplicationsDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only when it is absolute. Otherwise $HOME/.local/share is used, or
  // /tmp/.local/share when HOME is unset.
  std::string base = data && data[0] == '/' ? data : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.local/share";
  return base + "/applications";
}

std::string DesktopFile() { return ApplicationsDir() + "/" + kMailtoDesktopId; }

// Quoting of an Exec argument: inside double quotes, ", `, $ and \ are escaped.
std::string QuoteExecArgument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Example: /opt/a$b becomes "/opt/a\$b", and 50% becomes "50%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is doubled
    out += c;
  }
  return out + "\"";
}

std::string CurrentDefault() {
  std::string output;
  if (platform::RunProgram({"xdg-mime", "query", "default", kScheme}, &output) != 0) return "";
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

bool SetDefault(const std::string& desktopId) {
  int status = platform::RunProgram({"xdg-mime", "default", desktopId, kScheme});
  if (status != 0) {
    LogError("xdg-mime default %s %s failed (%i)", desktopId.c_str(), kScheme, status);
    return false;
  }
  return true;
}

}  // namespace

std::string MailtoDesktopEntry(const std::string& programPath) {
  return "[Desktop Entry]\nType=Application\nName=Orbalux\nNoDisplay=true\nExec=" + QuoteExecArgument(programPath) +
         " /mailurl:%u\nMimeType=" + kScheme + ";\n";
}

bool IsMailtoHandler() {
  cUtil util;
  std::string entry;
  return CurrentDefault() == kMailtoDesktopId && platform::ReadFile(DesktopFile(), entry) &&
         entry.find(QuoteExecArgument(util.ProgramPath())) != std::string::npos;
}

bool RegisterMailto(bool enable) {
  cUtil util;
  auto& settings = util.Settings();
  if (enable) {
    if (settings.GetText("Settings", "OldMailtoCmd", "").empty()) {
      std::string previous = CurrentDefault();
      // Not saved when this program is already the default, since disabling would then restore
      // this program itself.
      if (previous != kMailtoDesktopId) settings.SetText("Settings", "OldMailtoCmd", previous);
    }
    if (!platform::MakePrivateDir(ApplicationsDir()) ||
        !platform::WriteFileAtomic(DesktopFile(), MailtoDesktopEntry(util.ProgramPath()))) {
      LogSystemError(errno);
      return false;
    }
    return SetDefault(kMailtoDesktopId);
  }
  std::string previous = settings.GetText("Settings", "OldMailtoCmd", "");
  settings.Delete("Settings", "OldMailtoCmd");
  settings.Delete("Settings", "OldMailtoIcon");
  // Nothing saved counts as success, and the desktop file is removed either way.
  bool ok = previous.empty() || SetDefault(previous);
  platform::RemoveTree(DesktopFile());
  return ok;
}
