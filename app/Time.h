// Stored times (32-bit seconds since 1970, UTC) as the user reads them, with
// the program's own Swedish day and month names whatever the process locale.
#pragma once
#include <cstdint>
#include <string>

// 0 gives "Datum/tid saknas". The top bit is ignored; the time is shifted by
// the offset fixed at start and formatted "%A  %c" or "%c" (at most 49 chars).
std::string FormatStoredTime(uint32_t stored, bool withWeekday);
// The same with an explicit offset (local = UTC - offset), for callers and tests.
std::string FormatStoredTime(uint32_t stored, bool withWeekday, int utcOffsetSeconds);
// "%c": "2026-12-13 14:36:30".
std::string FormatDateTime(int64_t utc, int utcOffsetSeconds);
const char* SwedishWeekday(int weekday);  // 0 = Sunday
const char* SwedishMonth(int month);      // 0 = January
