// Making the program the desktop's handler of mailto links, or giving the
// role back to the handler that had it before. The handler is a desktop
// entry "orbalux-mailto.desktop" in $XDG_DATA_HOME/applications, made the
// default for x-scheme-handler/mailto with xdg-mime (run without a shell).
// The previous default is kept in "Settings"/"OldMailtoCmd" once.
#pragma once
#include <string>

inline constexpr const char* kMailtoDesktopId = "orbalux-mailto.desktop";

bool RegisterMailto(bool enable);
// Whether the desktop's mailto handler is this program.
bool IsMailtoHandler();
// The desktop entry's text for a program path (quoted for the Exec key).
std::string MailtoDesktopEntry(const std::string& programPath);
