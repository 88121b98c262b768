// The export file's records: writing, reading whole lines, splitting, order.
#include "store/ExportFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace store {

// Replaces each tab, CR and LF by one blank, so the length stays the same: "a\tb\r\n" becomes "a b
// ".
std::string ExportField(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string FirstLine(std::string_view text) {
    size_t end = text.find_first_of("\r\n");
    return std::string(text.substr(0, end));
}

int cExportWriter::Write(const std::vector<std::string>& fields) {
    std::string line;
    // Fields are joined with one tab between them and none at the ends; an empty vector writes a
    // bare CR LF line.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += fields[i];
    }
    line += "\r\n";
    // A short write returns -1 before the line is counted, so Lines() counts only lines written in
    // full.
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size()) return -1;
    ++m_lines;
    return 0;
}

int cExportWriter::WriteBodyLine(std::string_view line) {
    // Only the first LF ends the text and what follows it is dropped; every other byte, tabs and
    // CR included, is kept after the "22\t" prefix.
    size_t end = line.find('\n');
    if (end != std::string_view::npos) line = line.substr(0, end);
    std::string out = "22\t";
    out += line;
    out += "\r\n";
    if (std::fwrite(out.data(), 1, out.size(), m_file) != out.size()) return -1;
    ++m_lines;
    return 0;
}

int cExportReader::Next(std::string& line) {
    line.clear();
    int c;
    bool any = false;
    // Reads byte by byte, and m_bytes counts the LF too. The length check comes before the append,
    // so a line of exactly kExportMaxLine bytes is still returned, while one byte more gives -2
    // with the stream left inside that line.
    while ((c = std::getc(m_file)) != EOF) {
        any = true;
        ++m_bytes;
        if (c == '\n') break;
        if (line.size() >= kExportMaxLine) return -2;
        line += char(c);
    }
    if (c == EOF && std::ferror(m_file)) return -1;
    // any is false only when EOF came before a single byte, so a bare LF is a line (1 with an
    // empty string), not the end.
    if (!any) return 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 1;
}

long cExportRecord::Long(int i) const { return std::strtol(fields[size_t(i)].c_str(), nullptr, 10); }

unsigned long cExportRecord::ULong(int i) const {
    return std::strtoul(fields[size_t(i)].c_str(), nullptr, 10);
}

cExportRecord SplitRecord(const std::string& line) {
    cExportRecord r;
    r.fields.assign(kExportMaxFields, std::string());
    // Anything but a number (a comment, a line of another file) is no
    // record: never header record 0, as atoi would make it.
    r.type = !line.empty() && line[0] >= '0' && line[0] <= '9' ? std::atoi(line.c_str()) : -1;
    // Here the second field is the whole rest of the line, tabs and all, and count is 2 even when
    // the line has no tab.
    if (r.type == EXP_PART_LINE || r.type == EXP_BODY_LINE) {
        size_t tab = line.find('\t');
        r.fields[0] = line.substr(0, tab);
        if (tab != std::string::npos) r.fields[1] = line.substr(tab + 1);
        r.count = 2;
        return r;
    }
    size_t start = 0;
    int n = 0;
    // Example: "6\tx\t\ty" gives "6", "x", "", "y" and count 4. At the twentieth field the loop
    // stops and that field ends at its tab, so the rest of the line is not kept.
    while (n < kExportMaxFields) {
        size_t tab = line.find('\t', start);
        r.fields[size_t(n++)] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    r.count = n;
    return r;
}

int CheckWholeFile(FILE* file, std::string& why) {
    cExportReader reader(file);
    std::string line;
    int first = -2, last = -2;
    for (int got; (got = reader.Next(line)) != 0;) {
        if (got == -1) {
            why = std::strerror(errno);
            return -1;
        }
        if (got == -2) line.clear();  // too long for a record: the import says so in its place
        if (line.empty()) continue;
        int type = SplitRecord(line.substr(0, line.find('\t'))).type;
        // -2 marks that no nonempty line has been seen yet; an empty file keeps it and fails the
        // header check.
        if (first == -2) first = type;
        last = type;
    }
    std::rewind(file);
    if (first != EXP_HEADER) {
        why = "No header record: not an export file";
        return -1;
    }
    if (last != EXP_COUNT) {
        why = "No record count at the end: the file is not whole";
        return -1;
    }
    return 0;
}

// Types not in the switch may follow anything. Example: EXP_COMMENTED after EXP_AUTHOR is
// accepted, EXP_AUTHOR after EXP_SUBJECT is not.
bool RecordPlaced(int type, int previous) {
    auto any = [previous](std::initializer_list<int> list) {
        for (int t : list)
            if (t == previous) return true;
        return false;
    };
    switch (type) {
    case EXP_SERVICE: return any({-1, EXP_HEADER});
    case EXP_LUSER: return any({EXP_SERVICE});
    case EXP_AUTHOR: return any({EXP_TEXT});
    case EXP_COMMENTED: return any({EXP_TEXT, EXP_AUTHOR});
    case EXP_SUBJECT: return any({EXP_TEXT, EXP_AUTHOR, EXP_COMMENTED});
    case EXP_RECIPIENT:
    case EXP_RECIPIENT_CONF: return any({EXP_SUBJECT, EXP_RECIPIENT, EXP_RECIPIENT_CONF});
    case EXP_PART: return any({EXP_SUBJECT, EXP_RECIPIENT, EXP_PART_END, EXP_RECIPIENT_CONF});
    case EXP_PART_LINE: return any({EXP_PART, EXP_PART_LINE});
    case EXP_PART_END: return any({EXP_PART, EXP_PART_LINE});
    case EXP_ENTRY:
    case EXP_ENTRY_CONF: return any({EXP_SENDLIST, EXP_ENTRY, EXP_RULE, EXP_COND, EXP_ENTRY_CONF});
    default: return true;
    }
}

}  // namespace store
