// The program's string table: every numbered text the user sees. Texts come
// back in ISO 8859-1, the program's internal character set.
#pragma once
#include <string>

// The text with the number, or "" for an unknown number.
std::string LoadString(int id);
bool HasString(int id);
