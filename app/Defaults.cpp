/*
 * Holds one constant table of setting defaults, each keyed by section and key, and looks entries
 * up by name without regard to case. A key ending in '*' makes a prefix entry. The lookup makes
 * two passes so that exact entries win over prefix entries, and within each pass the first match
 * in table order is returned. The INT and TEXT macros set the isText flag and put 0 or an empty
 * text in the slot the entry does not use. They are undefined right after the table.
 */
#include "app/Defaults.h"

#include <cctype>
#include <iterator>

namespace {

// Numeric entry: isText is false and the text is empty. TEXT below mirrors it with number 0.
#define INT(section, key, value) {section, key, false, value, ""}
#define TEXT(section, key, value) {section, key, true, 0, value}

// Every setting whose default the program relies on. The owners of the
// values (windows, clients, scheduler) read them through cUtil::GetInt/GetText.
constexpr cSettingDefault kDefaults[] = {
    TEXT("Settings", "Version", ""),
    TEXT("Settings", "ProgramPath", ""),
    INT("Settings", "MaxMRU", 0),
    INT("Settings", "SysTray", 0),
    INT("Settings", "UseIE", 1),
    INT("Settings", "FlatBar", 1),
    INT("Settings", "DefMail", 0),
    TEXT("Settings", "OldMailtoCmd", ""),
    TEXT("Settings", "OldMailtoIcon", ""),
    INT("Settings", "HtmlWarn", 1),
    INT("Settings", "UrlAction", 0),
    INT("Settings", "UrlNewWindow", 0),
    INT("Settings", "ViewStyleConf", 2),
    INT("Settings", "ViewStyleName", 2),
    INT("Settings", "ViewStyleFind", 1),

    INT("Windows", "FullScreen", 0),
    INT("Windows", "MdiMax", 1),
    INT("Windows", "ShowService", 0),
    INT("Windows", "Service", 0),
    INT("Windows", "ObjectList", 0),
    INT("Windows", "SelNameTab", 0),
    INT("Windows", "*", 0),  // window placements and the main window's rectangle

    TEXT("Colors", "CustColor*", "255,255,255"),

    INT("Sound", "Type*", 1),
    TEXT("Sound", "File*", ""),

    INT("Printer", "MarginLeft", 1701),
    INT("Printer", "MarginRight", 567),
    INT("Printer", "MarginTop", 567),
    INT("Printer", "MarginBottom", 567),

    INT("Edit", "LineWidth", 70),
    INT("Edit", "WrapNormal", 1),
    INT("Edit", "WrapLocal", 2),

    INT("Headers", "Head*", 1),

    INT("Tip", "StartUp", 0),
    INT("Tip", "FilePos", 0),
    TEXT("Tip", "TimeStamp", ""),

    INT("Schedule", "Active", 0),

    INT("Debug", "Program", 1),
    INT("Debug", "Net", 0),
    INT("Debug", "NetIn", 0),
    INT("Debug", "DbDump", 1),
    INT("Debug", "DbMessage", 0),
    INT("Debug", "DbPrivate", 0),
    INT("Debug", "DbPublic", 0),

    TEXT("Database", "LastFile", ""),
    INT("Database", "SaveId", 0),
    TEXT("Database", "UserId", ""),
    INT("Database", "Network", 0),
    INT("Database", "FillCache", 0),
    INT("Database", "CheckTree", 0),
    INT("Database", "CheckSave", 0),

    INT("Net", "Timeout", 45),
    INT("Mail", "MaxLetterMB", 50),
    INT("Net", "RAS_Active", 0),
    TEXT("Net", "RAS_EntryName", ""),
    TEXT("Net", "RAS_Retry", "10"),
    INT("Net", "RAS_IdFromOs", 1),
    TEXT("Net", "RAS_UserId", ""),
    TEXT("Net", "RAS_Pswd", ""),

    INT("Chat", "Auto", 0),
    TEXT("Chat", "Answer", ""),
    INT("Chat", "SameLine", 0),
    INT("Chat", "ShowDate", 1),
    INT("Chat", "ShowSelp", 0),
    INT("Chat", "DelClose", 0),
    INT("Chat", "SplitVert", 1),

    TEXT("Path", "Export", ""),
    TEXT("Path", "Import", ""),
    TEXT("Path", "TextExp", ""),
    TEXT("Path", "Image", ""),
    TEXT("Path", "NameExport", ""),
    TEXT("Path", "NameImport", ""),
    TEXT("Path", "ObjAdd", ""),
    TEXT("Path", "ObjCopy", ""),
    TEXT("Path", "Sound", ""),
    // "ChatSave" defaults to the program folder, which only cUtil knows.

    INT("Sort", "*", -1),  // list sort orders: unsorted
};

#undef INT
#undef TEXT

// Compares byte by byte without regard to case, after checking that the lengths match. The cast to
// unsigned char keeps Latin-1 bytes above 0x7F from reaching tolower as negative values, which is
// undefined.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A trailing '*' turns the pattern into a case-insensitive prefix test. "Type*" matches "type3"
// and also "Type" itself, because the remaining prefix is four bytes and the key is at least that
// long. A bare "*" leaves an empty prefix and matches every key, including an empty one.
bool KeyMatches(std::string_view pattern, std::string_view key) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return key.size() >= pattern.size() && SameNoCase(pattern, key.substr(0, pattern.size()));
  }
  return SameNoCase(pattern, key);
}

}  // namespace

// Sections are compared without regard to case as well. Example: Windows/FullScreen is found in
// pass 0 although "Windows"/"*" would also match it, while Windows/MainRect falls through to the
// "*" entry and gets 0. An unknown section gives null. The pointer refers into the static table
// and stays valid for the program's life.
const cSettingDefault* FindSettingDefault(std::string_view section, std::string_view key) {
  // Exact entries first, so that a prefix entry never shadows one of them.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& d : kDefaults) {
      std::string_view pattern = d.key;
      bool isPrefix = !pattern.empty() && pattern.back() == '*';
      // Skips entries of the other kind: prefix entries in pass 0, exact entries in pass 1.
      if ((pass == 0) == isPrefix) continue;
      if (SameNoCase(d.section, section) && KeyMatches(pattern, key)) return &d;
    }
  return nullptr;
}
