// Header utilities of the service clients: dates of "Date:" and "Posted:"
// lines, address header values, RFC 2047 encoding of header text, and
// durations as a clock time or in Swedish words. None of them fails: each
// gives a usable value for any input, and each returns its result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mime {

// Month names: read on their first three letters (any case); written as the
// "Date:" lines want them.
extern const char* const kMonthNamesRead[12];   // "jan" ...
extern const char* const kMonthNamesWrite[12];  // "Jan" ...

struct cZone {
  const char* name;
  int minutes;  // east of UTC
};
// The 67 zone names in their fixed order: the first that matches wins.
extern const cZone kZoneTable[67];

// What the date reader found, before conversion.
struct cDateFields {
  int form = 0;            // 1 ISO, 2 day first, 3 weekday and day, 4 weekday and month; 0 none
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // month 0..11
  std::string zone;        // the zone token, "" when none
  bool valid = false;
};
cDateFields ReadDateFields(std::string_view text);
// Minutes east of UTC of a zone token; false when it names no zone.
bool LookUpZone(std::string_view token, int& minutes);

// Seconds since 1970 (UTC) of a date header value; `now` for a date that
// cannot be read or that does not fit a stored time (31 bits).
int64_t ParseDate(std::string_view text, int64_t now);
int64_t ParseDate(std::string_view text);  // now from the clock hook

struct cAddress {
  std::string address;  // "" when none was found
  std::string name;
  bool hasAddress = false;
  bool hasName = false;
};
// Address and display name of a "From:"-style value, each cut to its size
// less one (the callers' buffers are 80 and 40 bytes).
cAddress ParseAddress(std::string_view text, size_t addressSize = 80, size_t nameSize = 40);
// The same into the callers' buffers; what is not found is left as it was.
void ParseAddress(const char* text, char* address, size_t addressSize, char* name, size_t nameSize);

// The text with its span of characters that need encoding as one
// "=?ISO-8859-1?Q?...?=" word; phrase mode also encodes "," ":" ";".
// The result is cut to size - 1 characters.
std::string EncodeHeaderText(std::string_view text, size_t size, bool phrase);
void EncodeHeaderText(char* text, size_t size, bool phrase);

// "%02i:%02i:%02i" with the days in the hours, or words ("1 timme 2 minuter").
std::string FormatDuration(long seconds, bool words);

}  // namespace mime
