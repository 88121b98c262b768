/*
 * Turns stored 32-bit times into text for the user. The time is shifted by the run's UTC offset
 * and broken down with gmtime_r, so the process time zone never enters, and weekday names come
 * from the program's own table. The three-argument FormatStoredTime does the work; the
 * two-argument one passes the offset cUtil fixed at start.
 */
#include "app/Time.h"

#include <cstdio>
#include <ctime>

#include "app/Strings.h"
#include "app/Util.h"

namespace {
// ISO 8859-1 bytes: \xE5 is å, \xF6 is ö.
const char* const kWeekdays[7] = {"s\xF6ndag", "m\xE5ndag", "tisdag", "onsdag", "torsdag", "fredag", "l\xF6rdag"};
const char* const kMonths[12] = {"januari", "februari", "mars",      "april",   "maj",      "juni",
                                 "juli",    "augusti",  "september", "oktober", "november", "december"};
constexpr int kMissingTimeText = 20037;  // "Datum/tid saknas"
}  // namespace

const char* SwedishWeekday(int weekday) { return weekday >= 0 && weekday < 7 ? kWeekdays[weekday] : ""; }
const char* SwedishMonth(int month) { return month >= 0 && month < 12 ? kMonths[month] : ""; }

std::string FormatDateTime(int64_t utc, int utcOffsetSeconds) {
  // Shifting first and then breaking down as UTC gives local fields: offset -3600 turns utc 0 into
  // 1970-01-01 01:00:00.
  time_t local = static_cast<time_t>(utc - utcOffsetSeconds);
  struct tm t;
  if (!gmtime_r(&local, &t)) return LoadString(kMissingTimeText);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

std::string FormatStoredTime(uint32_t stored, bool withWeekday, int utcOffsetSeconds) {
  // Zero stands for no time at all; any other value has its top bit masked off before formatting.
  if (stored == 0) return LoadString(kMissingTimeText);
  int64_t utc = stored & 0x7FFFFFFFu;
  std::string text = FormatDateTime(utc, utcOffsetSeconds);
  if (withWeekday) {
    time_t local = static_cast<time_t>(utc - utcOffsetSeconds);
    struct tm t;
    gmtime_r(&local, &t);
    text = std::string(SwedishWeekday(t.tm_wday)) + "  " + text;
  }
  if (text.size() > 49) text.resize(49);
  return text;
}

std::string FormatStoredTime(uint32_t stored, bool withWeekday) {
  return FormatStoredTime(stored, withWeekday, cUtil().UtcOffsetSeconds());
}
