// The service export file: one record per line, fields separated by one tab,
// lines ending in CR LF (a reader takes LF alone as well), the record type
// as the first field. This is the file layer that ExportBbs and ImportBbs
// share: writing records, reading whole lines, splitting them into fields
// and checking that a record stands where the writer puts it.
//
// Text fields never carry a tab, CR or LF into the file: the writer turns
// them into blanks, so a hostile subject or name can neither split its
// record nor plant a record of its own; a file written before this rule is
// read the same way as ever. Body lines (type 22) keep every byte but the
// line end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum ExportType : int {
    EXP_HEADER = 0, EXP_SERVICE = 1, EXP_LUSER = 2, EXP_FOLDER = 3, EXP_CONF = 4, EXP_MEMBER = 5,
    EXP_TEXT = 6, EXP_AUTHOR = 7, EXP_COMMENTED = 8, EXP_SUBJECT = 9, EXP_RECIPIENT = 10,
    EXP_PART = 11, EXP_PART_LINE = 12, EXP_PART_END = 13, EXP_SENDLIST = 14, EXP_ENTRY = 15,
    EXP_RECIPIENT_CONF = 16, EXP_LINK = 17, EXP_RULE = 18, EXP_COND = 19, EXP_ENTRY_CONF = 20,
    EXP_BODY = 21, EXP_BODY_LINE = 22, EXP_BODY_END = 23, EXP_COUNT = 99,
};

// At most this many fields are split from one line; the rest is ignored.
constexpr int kExportMaxFields = 20;
// A longer line is refused rather than read into memory.
constexpr size_t kExportMaxLine = 16u << 20;

// Shown when an export or import is asked for while a connection run holds
// the store's long transaction.
constexpr const char* kJobDuringRunText =
    "Exporten eller importen kan inte g\xF6ras medan en uppkoppling p\xE5g\xE5r.";

// A text field as it may stand in the file.
std::string ExportField(std::string_view text);
// The first line of a text (up to its first CR or LF).
std::string FirstLine(std::string_view text);
// "1" or "0".
inline const char* ExportFlag(bool on) { return on ? "1" : "0"; }

class cExportWriter {
public:
    explicit cExportWriter(FILE* file) : m_file(file) {}
    // One record from its fields (the type first); text fields must have
    // gone through ExportField. 0, or -1 with errno set.
    int Write(const std::vector<std::string>& fields);
    // A type 22 line: the rest of the line verbatim (a line end inside is cut).
    int WriteBodyLine(std::string_view line);
    long Lines() const { return m_lines; }

private:
    FILE* m_file;
    long m_lines = 0;
};

class cExportReader {
public:
    explicit cExportReader(FILE* file) : m_file(file) {}
    // The next whole line without its line end. 1 a line, 0 end of file,
    // -1 read error, -2 a line longer than kExportMaxLine.
    int Next(std::string& line);
    long long BytesRead() const { return m_bytes; }

private:
    FILE* m_file;
    long long m_bytes = 0;
};

struct cExportRecord {
    int type = 0;
    int count = 0;                    // fields found, the type included
    std::vector<std::string> fields;  // kExportMaxFields entries, missing ones empty
    const std::string& operator[](int i) const { return fields[size_t(i)]; }
    long Long(int i) const;
    unsigned long ULong(int i) const;
    bool Flag(int i) const { return fields[size_t(i)] == "1"; }
};

// Splits one line as the import reads it: types 12 and 22 have two fields
// (everything after the first tab is the second), the others are split at
// every tab. A line that does not begin with a decimal number has type -1.
cExportRecord SplitRecord(const std::string& line);

// Whether the file is a whole export file: a header record first and the
// record count last (the count line is the only proof that nothing was cut
// off the end). 0, or -1 with the reason in `why`. Reads the whole file and
// leaves it at its start.
int CheckWholeFile(FILE* file, std::string& why);

// Whether a record of `type` may follow one of `previous` (-1 before the
// first line). Every order the export writes is accepted: a text whose
// author is not stored goes straight from its text line to its subject, and
// a rule's entries follow its conditions.
bool RecordPlaced(int type, int previous);

}  // namespace store
