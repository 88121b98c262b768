// The per-user settings store: sections holding named integer or text values,
// kept in one file. It stands in for the registry tree of the original
// platform and keeps its rules: names are compared without regard to case,
// reading a missing value gives the reader's default, writing the text "none"
// deletes a value, and a whole section can be deleted.
//
// File format (one file, rewritten atomically on every change, mode 0600):
//   [Section]
//   IntKey=123
//   TextKey="text with \" \\ \n \r \t and \xHH escapes"
// A value of the wrong type, or a damaged line, yields the default and is
// reported once through the reporter; the rest of the file still loads.
// Safe to use from several threads.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct cNoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class cSettings {
 public:
  using Reporter = std::function<void(const std::string&)>;

  // Loads the file when it exists; a missing file is an empty store.
  explicit cSettings(std::string path, Reporter report = {});

  int GetInt(std::string_view section, std::string_view key, int def) const;
  std::string GetText(std::string_view section, std::string_view key, std::string_view def) const;
  bool Has(std::string_view section, std::string_view key) const;
  // The names of the values in a section, in file order of their names.
  std::vector<std::string> Keys(std::string_view section) const;

  bool SetInt(std::string_view section, std::string_view key, int value);
  // The text "none" deletes the value, as in the registry wrapper it replaces.
  bool SetText(std::string_view section, std::string_view key, std::string_view value);
  bool Delete(std::string_view section, std::string_view key);
  bool DeleteSection(std::string_view section);

  const std::string& Path() const { return path_; }

 private:
  using Value = std::variant<int, std::string>;
  using Section = std::map<std::string, Value, cNoCaseLess>;

  void Load();
  bool SaveLocked() const;
  void Report(const std::string& message) const;
  const Value* FindLocked(std::string_view section, std::string_view key) const;

  std::string path_;
  Reporter report_;
  mutable std::mutex mutex_;
  std::map<std::string, Section, cNoCaseLess> sections_;
};

// Text escaping used by the settings file; exposed for its tests.
std::string EscapeSettingText(std::string_view text);
bool UnescapeSettingText(std::string_view quoted, std::string& text);

}  // namespace platform
