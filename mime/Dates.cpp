// The date reader of "Date:" and "Posted:" lines (see HeaderUtil.h).
//
// Four forms, told by the beginning of the text: ISO ("2026-12-13 14:30"),
// day first ("13 Dec 2026 14:30:00 +0100"), weekday and day ("Sun, 13 Dec
// 2026 ..."), weekday and month ("Sun Dec 13 14:30:00 2026"). Fields are
// tokens separated by " .:-"; the zone token after the time by " .:" only,
// so that its sign stays with it.
#include <strings.h>

#include <climits>
#include <cstring>

#include "app/Hooks.h"
#include "mime/HeaderUtil.h"

namespace mime {

// Compared case-insensitively on the first three letters only, so "December" and "Decxyz" both
// give 11.
const char* const kMonthNamesRead[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNamesWrite[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Offsets in minutes east of UTC; a name listed more than once is only ever found at its first
// entry, because LookUpZone stops at the first match.
const cZone kZoneTable[67] = {
    {"IDWL", -720}, {"NT", -660},   {"BST", -660},  {"BER", -660},  {"HAW", -600},  {"AHST", -600},
    {"HST", -600},  {"CAT", -600},  {"YST", -540},  {"ALA", -540},  {"PST", -480},  {"PDT", -420},
    {"MST", -420},  {"MDT", -360},  {"CST", -360},  {"CDT", -300},  {"EST", -300},  {"EDT", -240},
    {"AST", -240},  {"NFT", -210},  {"ADT", -180},  {"BST", -180},  {"GST", -180},  {"AT", -120},
    {"WAT", -60},   {"GMT", 0},     {"UT", 0},      {"WET", 0},     {"PWT", 0},     {"BST", 60},
    {"CET", 60},    {"MET", 60},    {"MEWT", 60},   {"SWT", 60},    {"FWT", 60},    {"HFH", 60},
    {"MEST", 120},  {"SST", 120},   {"FST", 120},   {"HFE", 120},   {"EET", 120},   {"SAS", 120},
    {"BT", 180},    {"IT", 210},    {"ZP4", 240},   {"ZP5", 300},   {"IST", 330},   {"ZP6", 360},
    {"NST", 390},   {"SST", 420},   {"WAST", 420},  {"JT", 450},    {"WADT", 480},  {"CCT", 480},
    {"MT", 510},    {"JST", 540},   {"SAST", 570},  {"GST", 600},   {"EAST", 600},  {"CADT", 630},
    {"SADT", 630},  {"EADT", 660},  {"NZT", 720},   {"NZST", 720},  {"NZDT", 780},  {"IDLE", 720},
    {"SST", 780},
};

namespace {

// Only this many leading characters of a date text are read; the rest is ignored.
constexpr size_t kLookedAt = 511;

// Splits a text into tokens; pos_ carries over between calls, so each Next may use different
// separators, as the zone token does.
class cTokens {
 public:
  explicit cTokens(std::string_view text) : text_(text) {}
  // The next token separated by any of `separators`; false when none is left.
  bool Next(std::string_view& token, const char* separators = " .:-") {
    while (pos_ < text_.size() && std::strchr(separators, text_[pos_])) ++pos_;
    // Leading separators are skipped first, so a text of separators only gives no token.
    if (pos_ >= text_.size()) return false;
    size_t start = pos_;
    while (pos_ < text_.size() && !std::strchr(separators, text_[pos_])) ++pos_;
    // The token is a view into the scanned text and lives only as long as it.
    token = text_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Like atoi: an optional sign, then leading digits; bounded.
int Number(std::string_view token) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  long n = 0;
  for (; i < token.size() && IsDigit(token[i]); ++i) {
    n = n * 10 + (token[i] - '0');
    // Stopping once the value passes 100000000 keeps it within int: at most 100000000 * 10 + 9.
    if (n > 100000000) break;
  }
  return static_cast<int>(negative ? -n : n);
}

// Unknown names and tokens shorter than three characters give January.
int Month(std::string_view token) {
  if (token.size() >= 3)
    for (int m = 0; m < 12; ++m)
      if (strncasecmp(token.data(), kMonthNamesRead[m], 3) == 0) return m;
  return 0;  // January
}

// 26 gives 2026, 95 gives 1995 and 1999 stays; values from 100 to 1899 also get 1900 added, so 126
// gives 2026.
int TwoDigitYear(int year) {
  if (year >= 1900) return year;
  if (year < 80) return 2000 + year;
  return 1900 + year;
}

// Days from 1970-01-01 of a proleptic Gregorian date (month 0..11, day from 1;
// a day past the end of its month runs on into the next).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // The year is counted from March so that February, with its leap day, comes last. For
  // 1970-01-01: m = 1, year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  int m = month + 1;
  year -= m <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (day - 1);
}

// Reads day, month name, year, time and zone (forms 2 and 3).
void ReadDayFirst(cTokens& tokens, cDateFields& f) {
  std::string_view t;
  // Reading stops at the first missing token; later fields keep the values they had.
  if (!tokens.Next(t)) return;
  f.day = Number(t);
  if (!tokens.Next(t)) return;
  f.month = Month(t);
  if (!tokens.Next(t)) return;
  f.year = TwoDigitYear(Number(t));
  if (!tokens.Next(t)) return;
  f.hour = Number(t);
  if (!tokens.Next(t)) return;
  f.minute = Number(t);
  if (!tokens.Next(t)) return;
  f.second = Number(t);
  // The zone is split without "-", so "-0500" keeps its sign.
  if (tokens.Next(t, " .:")) f.zone = t;
}

}  // namespace

bool LookUpZone(std::string_view token, int& minutes) {
  if (token.empty()) return false;
  for (const cZone& zone : kZoneTable)
    if (token.size() <= std::strlen(zone.name) && strncasecmp(token.data(), zone.name, token.size()) == 0) {
      minutes = zone.minutes;
      return true;
    }
  return false;
}

cDateFields ReadDateFields(std::string_view text) {
  cDateFields f;
  if (text.size() > kLookedAt) text = text.substr(0, kLookedAt);
  if (text.empty()) return f;
  std::string_view t;
  // The first token is only looked at here: four digits ("2026-12-13") mean ISO, anything else
  // ("13 Dec") day first.
  if (IsDigit(text[0])) {
    cTokens first(text);
    first.Next(t);
    cTokens tokens(text);
    if (t.size() == 4) {
      f.form = 1;
      if (tokens.Next(t)) f.year = Number(t);
      if (tokens.Next(t)) {
        // ISO months 1..12 become 0..11.
        f.month = Number(t) - 1;
        if (tokens.Next(t)) {
          f.day = Number(t);
          if (tokens.Next(t)) {
            f.hour = Number(t);
            if (tokens.Next(t)) {
              f.minute = Number(t);
              if (tokens.Next(t)) f.second = Number(t);
            }
          }
        }
      }
    } else {
      f.form = 2;
      ReadDayFirst(tokens, f);
    }
  } else {
    // The word before the first blank is taken as the weekday and skipped.
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return f;  // no date in it
    std::string_view rest = text.substr(blank);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    cTokens tokens(rest);
    if (!rest.empty() && IsDigit(rest[0])) {
      f.form = 3;
      ReadDayFirst(tokens, f);
    } else {
      f.form = 4;
      do {
        if (!tokens.Next(t)) break;
        f.month = Month(t);
        if (!tokens.Next(t)) break;
        f.day = Number(t);
        if (!tokens.Next(t)) break;
        f.hour = Number(t);
        if (!tokens.Next(t)) break;
        f.minute = Number(t);
        if (!tokens.Next(t)) break;
        f.second = Number(t);
        if (!tokens.Next(t)) break;
        // The year of this form is not passed through TwoDigitYear, so "99" fails the range check.
        f.year = Number(t);
        if (tokens.Next(t, " .:")) f.zone = t;
      } while (false);
    }
  }
  // The day is checked against 31 whatever the month, so "31 Feb" passes and DaysFromCivil runs it
  // on into March.
  f.valid = f.second >= 0 && f.second <= 59 && f.minute >= 0 && f.minute <= 59 && f.hour >= 0 && f.hour <= 23 &&
            f.day >= 1 && f.day <= 31 && f.month >= 0 && f.month <= 11 && f.year >= 1980 && f.year <= 2100;
  return f;
}

int64_t ParseDate(std::string_view text, int64_t now) {
  cDateFields f = ReadDateFields(text);
  // An unreadable date gives `now`, not an error.
  if (!f.valid) return now;
  int64_t t = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  if (!f.zone.empty()) {
    if (f.zone[0] == '+' || f.zone[0] == '-') {
      int value = Number(f.zone);
      // "+0130" gives 130, so 3600 + 1800 seconds are taken off; with "-0130" both quotient and
      // remainder are negative and 5400 seconds are added.
      t -= static_cast<int64_t>(value / 100) * 3600 + static_cast<int64_t>(value % 100) * 60;
    } else {
      int minutes = 0;
      // A zone name not in the table counts as UTC.
      if (LookUpZone(f.zone, minutes)) t -= static_cast<int64_t>(minutes) * 60;
    }
  }
  // Stored times have 31 bits; a date beyond them is as unreadable as none.
  if (t < 0 || t > INT32_MAX) return now;
  return t;
}

// Falls back to the current time from CurrentTime for unreadable dates.
int64_t ParseDate(std::string_view text) { return ParseDate(text, CurrentTime()); }

}  // namespace mime
