// Conversions at the edge between the program's internal ISO 8859-1 text and
// UTF-8 (files meant for people, the windows). Characters outside Latin-1
// become "?"; malformed UTF-8 bytes are taken as Latin-1 bytes.
#pragma once
#include <string>
#include <string_view>

std::string Latin1ToUtf8(std::string_view latin1);
std::string Utf8ToLatin1(std::string_view utf8);
