// Dates, addresses, header-text encoding and durations.
#include <gtest/gtest.h>

#include <cstring>

#include "mime/HeaderUtil.h"

using namespace mime;

namespace {

// ParseDate returns this fallback for any text it rejects, so each case that must fail expects
// 1000 rather than a date.
constexpr int64_t kNow = 1000;

// Works out the expected seconds since 1970 for a UTC date and time apart from the code under
// test, so the cases need no raw numbers. Worked through for 1 Jan 1970: y=1969, era=4, yoe=369,
// doy=306, doe=134685+92-3+306=135080, and days = 4*146097 + 135080 - 719468 = 0.
int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Days from 1970 for a Gregorian date (month 1..12).
  int y = year - (month <= 2);
  // January and February count as months 11 and 12 of the year before, so a leap day always falls
  // last. An era is 400 years, or 146097 days.
  int era = y / 400;
  int yoe = y - era * 400;
  // Day of the year counted from 1 March: March gives (0+2)/5 = 0, and December gives (153*9+2)/5
  // = 275.
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Zone offsets are subtracted from the local time: +0100 turns 14:30 into 13:30, EST adds five
// hours, and table names use their table minutes. Two-digit years 98, 05 and 79 become 1998, 2005
// and 2079, and 2079 falls past the last accepted second. 19 Jan 2038 03:14:07 is accepted, and
// one second later falls back to kNow.
TEST(ParseDate, Cases) {
  static const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"Sun, 13 Dec 1998 10:20:30 +0000", Utc(1998, 12, 13, 10, 20, 30)},
      {"Sun, 13 Dec 98 10:20:30 GMT", Utc(1998, 12, 13, 10, 20, 30)},
      {"Mon, 3 Jan 05 00:00:00 GMT", Utc(2005, 1, 3)},
      {"Mon, 3 Jan 79 00:00:00 GMT", kNow},  // 2079: beyond a stored time
      {"13 Dec 2026 14:30:00 +0100", Utc(2026, 12, 13, 13, 30)},
      {"13 Dec 2026 14:30:00 -0530", Utc(2026, 12, 13, 20, 0)},
      {"13 dec 2026 14:30", Utc(2026, 12, 13, 14, 30)},
      {"13 Dec 2026", Utc(2026, 12, 13)},                  // no time: midnight
      {"13 Dec 2026 14:30 +0100", kNow},                   // the zone's digits read as seconds
      {"13 Dec 2026 14:30 +0000", Utc(2026, 12, 13, 14, 30)},
      {"13.12.2026", Utc(2026, 1, 13)},                    // a numeric month is January
      {"2026-12-13 14:30:05", Utc(2026, 12, 13, 14, 30, 5)},
      {"2026-12-13 14:30:05 +0100", Utc(2026, 12, 13, 14, 30, 5)},  // ISO: no zone read
      {"Sun Dec 13 14:30:00 2026", Utc(2026, 12, 13, 14, 30)},
      {"Sun Dec 13 14:30:00 2026 EST", Utc(2026, 12, 13, 19, 30)},
      {"13 Dec 2026 00:00:00 BST", Utc(2026, 12, 13, 11, 0)},   // the first BST: -660
      {"13 Dec 2026 12:00:00 Z", Utc(2026, 12, 13, 8, 0)},      // Z matches ZP4: 240
      {"13 Dec 2026 12:00:00 cet", Utc(2026, 12, 13, 11, 0)},
      {"13 Dec 2026 12:00:00 (CET)", Utc(2026, 12, 13, 12, 0)}, // no zone: UTC
      {"13 Dec 2026 12:00:00 CET+1", Utc(2026, 12, 13, 12, 0)},
      {"13 Dec 2026 12:00:00 UTC", Utc(2026, 12, 13, 12, 0)},
      {"31 Feb 2026", Utc(2026, 3, 3)},                    // runs on into March
      {"13 Dec 1979 12:00:00", kNow},
      {"32 Dec 2026", kNow},
      {"13 Dec 2026 24:00:00", kNow},
      {"Sunday", kNow},
      {"", kNow},
      {"Sun,    13 Dec 2026 1:2:3", Utc(2026, 12, 13, 1, 2, 3)},
      {"99999999999999999999 Dec 2026", kNow},
      {"19 Jan 2038 03:14:07 GMT", Utc(2038, 1, 19, 3, 14, 7)},
      {"19 Jan 2038 03:14:08 GMT", kNow},
  };
  // Every case is given kNow as the fallback, so a rejected date shows up as 1000.
  for (const auto& c : cases) EXPECT_EQ(ParseDate(c.text, kNow), c.expected) << c.text;
}

// ReadDateFields gives the fields before any conversion. form tells which layout matched: 1 for
// ISO, 2 for day month year, 3 with a leading weekday, 4 for the ctime-like order. year shows how
// each form widens two digits: in form 3, 79 becomes 2079; in form 2, 80 becomes 1980; form 4
// keeps 98 as it is.
TEST(ParseDate, TwoDigitYearsAndForms) {
  static const struct {
    const char* text;
    int form, year;
  } cases[] = {
      {"Fri, 1 May 98 00:00:00", 3, 1998}, {"Fri, 1 May 05 00:00:00", 3, 2005},
      {"Fri, 1 May 79 00:00:00", 3, 2079}, {"1 May 80", 2, 1980},
      {"1 May 1899", 2, 3799},             {"2026-05-01", 1, 2026},
      {"Fri May 1 00:00:00 98", 4, 98},  // the fourth form reads four digits
  };
  for (const auto& c : cases) {
    cDateFields f = ReadDateFields(c.text);
    EXPECT_EQ(f.form, c.form) << c.text;
    EXPECT_EQ(f.year, c.year) << c.text;
  }
}

// The table has 67 entries, and a lookup takes the first entry that matches, case-insensitively.
// So the table's order decides the offset of a name listed more than once: BST gives -660. "UTC"
// and the empty token are not in it.
TEST(ParseDate, ZoneTableOrder) {
  EXPECT_EQ(sizeof(kZoneTable) / sizeof(kZoneTable[0]), 67u);
  static const struct {
    const char* token;
    int minutes;
  } cases[] = {{"BST", -660}, {"SST", 120}, {"GST", -180}, {"Z", 240}, {"n", -660},
               {"NZ", 720},   {"idle", 720}, {"ut", 0},    {"MEST", 120}};
  for (const auto& c : cases) {
    // Preset to a value no zone has, so a lookup that reports success without writing the offset
    // fails the comparison.
    int minutes = 12345;
    EXPECT_TRUE(LookUpZone(c.token, minutes)) << c.token;
    EXPECT_EQ(minutes, c.minutes) << c.token;
  }
  int minutes = 0;
  EXPECT_FALSE(LookUpZone("UTC", minutes));
  EXPECT_FALSE(LookUpZone("", minutes));
}

// A null pointer in the table means that field must not be found. A comment after the address is
// taken as the name only when a blank comes first. With one bare word before the angle brackets
// and a comment after them, the word comes back as the address and the comment as the name.
TEST(ParseAddress, Cases) {
  static const struct {
    const char* text;
    const char* address;
    const char* name;
  } cases[] = {
      {"kalle@example.se", "kalle@example.se", nullptr},
      {"  kalle@example.se more", "kalle@example.se", nullptr},
      {"kalle@example.se (Kalle Anka)", "kalle@example.se", "Kalle Anka"},
      {"kalle@example.se (  Kalle", "kalle@example.se", "Kalle"},
      {"kalle@example.se(Kalle)", "kalle@example.se", nullptr},
      {"<kalle@example.se  >", "kalle@example.se", nullptr},
      {"<kalle@example.se", "kalle@example.se", nullptr},
      {"\"Kalle Anka\" <kalle@example.se>", "kalle@example.se", "Kalle Anka"},
      {"Kalle Anka <kalle@example.se>", "kalle@example.se", "Kalle Anka"},
      {"Kalle   <kalle@example.se> (x)", "Kalle", "x"},
      {"\"\" <kalle@example.se>", nullptr, nullptr},
      {"Kalle <", nullptr, "Kalle"},
  };
  // The flags are always compared, and the strings only when a value is expected.
  for (const auto& c : cases) {
    cAddress a = ParseAddress(c.text);
    EXPECT_EQ(a.hasAddress, c.address != nullptr) << c.text;
    EXPECT_EQ(a.hasName, c.name != nullptr) << c.text;
    if (c.address) {
      EXPECT_EQ(a.address, c.address) << c.text;
    }
    if (c.name) {
      EXPECT_EQ(a.name, c.name) << c.text;
    }
  }
}

// The buffer form writes at most size - 1 characters plus the terminator (79 of 80, 39 of 40). It
// leaves a buffer untouched when that field is not found.
TEST(ParseAddress, BuffersAreCutAndLeftAloneWhenNothingIsFound) {
  std::string longAddress(300, 'a'), longName(300, 'n');
  char address[80] = "unchanged", name[40] = "unchanged";
  ParseAddress((longAddress + " (" + longName + ")").c_str(), address, sizeof address, name, sizeof name);
  EXPECT_EQ(std::strlen(address), 79u);
  EXPECT_EQ(std::strlen(name), 39u);
  // Restored so that the next call's leaving the name alone can be seen.
  std::strcpy(name, "unchanged");
  ParseAddress("bare@example.se", address, sizeof address, name, sizeof name);
  EXPECT_STREQ(address, "bare@example.se");
  EXPECT_STREQ(name, "unchanged");
}

// Only the span from the first byte that needs encoding to the last one is wrapped in a single
// ISO-8859-1 Q word, so plain letters on either side stay outside it. Inside the word, '=', '?',
// '_' and tab become =XX and a space becomes '_'. In phrase mode ',', ':' and ';' also need
// encoding. The same characters outside a wrapped span stay as written.
TEST(EncodeHeaderText, Cases) {
  static const struct {
    const char* text;
    bool phrase;
    const char* expected;
  } cases[] = {
      {"Kalle Anka", true, "Kalle Anka"},
      {"Anka, Kalle", true, "Anka=?ISO-8859-1?Q?=2C?= Kalle"},
      {"Anka, Kalle", false, "Anka, Kalle"},
      {"a: b; c", true, "a=?ISO-8859-1?Q?=3A_b=3B?= c"},
      {"R\xE4ksm\xF6rg\xE5s \xE4r gott", false, "R=?ISO-8859-1?Q?=E4ksm=F6rg=E5s_=E4?=r gott"},
      {"\xE9=?_ \xE9", false, "=?ISO-8859-1?Q?=E9=3D=3F=5F_=E9?="},
      {"a=b?c_d \xE9", false, "a=b?c_d =?ISO-8859-1?Q?=E9?="},
      {"tab\there", false, "tab=?ISO-8859-1?Q?=09?=here"},
      {"", false, ""},
  };
  // A bound of 500 is larger than any result here, so nothing is cut.
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderText(c.text, 500, c.phrase), c.expected) << c.text;
}

// Six hundred bytes that all need encoding: the string result stays within 511 characters whatever
// the bound, and a bound of 200 gives 199 characters. The buffer form encodes in place and cuts to
// size - 1, so a 12-byte buffer ends partway through the charset name.
TEST(EncodeHeaderText, BoundedResult) {
  std::string accents(600, '\xE9');
  std::string encoded = EncodeHeaderText(accents, 2000, false);
  EXPECT_LE(encoded.size(), 511u);
  EXPECT_EQ(EncodeHeaderText(accents, 200, false).size(), 199u);
  char buffer[12] = "\xC5sa Berg";
  EncodeHeaderText(buffer, sizeof buffer, true);
  EXPECT_STREQ(buffer, "=?ISO-8859-");
}

// Word mode gives Swedish units, singular or plural, leaves out any unit that is zero, and gives
// an empty string for zero. Clock mode does not wrap hours at 24 (90061 s is 25:01:01) and writes
// a negative duration as zero.
TEST(FormatDuration, Cases) {
  static const struct {
    long seconds;
    bool words;
    const char* expected;
  } cases[] = {
      {3600, true, "1 timme"},
      {7200, true, "2 timmar"},
      {86400, true, "1 dygn"},
      {172800, true, "2 dygn"},
      {90061, true, "1 dygn 1 timme 1 minut 1 sekund"},
      {125, true, "2 minuter 5 sekunder"},
      {0, true, ""},
      {90061, false, "25:01:01"},
      {59, false, "00:00:59"},
      {0, false, "00:00:00"},
      {-5, false, "00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds, c.words), c.expected) << c.seconds;
}

}  // namespace
