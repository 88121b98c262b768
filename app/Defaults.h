// The defaults of the settings the program reads, in one table. Readers use
// cUtil::GetInt/GetText, which take the default from here.
#pragma once
#include <string_view>

struct cSettingDefault {
  const char* section;
  const char* key;     // a key ending in '*' matches every key with that prefix
  bool isText;
  int number;
  const char* text;
};

// The table entry for a value, or null when the table does not know it.
const cSettingDefault* FindSettingDefault(std::string_view section, std::string_view key);
