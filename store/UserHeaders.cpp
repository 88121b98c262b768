// TABLE_UHDR: the header lines the user adds to every outgoing letter and
// article of a service, in the order they were created. A line whose name
// is that of a standard header line replaces it (the clients' CheckHdr).
//
// The name and value are written into outgoing messages as they stand, so
// a line is refused unless it is one well-formed header line: a carriage
// return or line feed in it would start header lines of its own.
#include "store/Bbs.h"

using namespace store;

namespace {
// The string-table texts the dialog shows for a refused line.
constexpr int kMustBeFilled = 20002;    // "Fältet måste fyllas i!"
constexpr int kIllegalCharacter = 20053;  // "Otillåtet tecken i angivet värde"

// A header name is printable US-ASCII without blanks and without ":".
bool IsNameCharacter(unsigned char c) { return c > ' ' && c < 0x7F && c != ':'; }
bool IsLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }
}  // namespace

int cBbs::CheckUhdr(const unsigned char* uhdr) {
    std::string name = store::GetText(uhdr, Uhdr::Name, Uhdr::NameCap);
    std::string value = store::GetText(uhdr, Uhdr::Value, Uhdr::ValueCap);
    if (name.empty() || value.empty()) return kMustBeFilled;
    for (unsigned char c : name)
        if (!IsNameCharacter(c)) return kIllegalCharacter;
    for (unsigned char c : value)
        if (IsLineBreak(c)) return kIllegalCharacter;
    return 0;
}

int cBbs::CntUhdr(int slot) { return CntHistory(slot, TABLE_UHDR, -1, "CntUhdr"); }

int cBbs::GetUhdr(int slot, unsigned char* uhdr, long index) {
    return GetHistory(slot, TABLE_UHDR, uhdr, index, -1, true, "GetUhdr");
}

// The order number is the last one + 1 (0 for the first line), whatever the
// caller put there: a count of the lines would repeat a number that is
// still in use once a line before the last has been deleted. The caller's
// record comes back with the number given.
int cBbs::AddUhdr(int slot, unsigned char* uhdr) {
    static const char* op = "AddUhdr";
    if (CheckUhdr(uhdr) != 0) {
        Error(op, "Illegal value");
        return BBS_FAIL(op, "Check");
    }
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    long count = GetCount(TABLE_UHDR, TABLE_BBS, 1);
    if (count < 0) return BBS_FAIL(op, "GetCount");
    uint32_t order = 0;
    if (count > 0) {
        uint32_t last = 0;
        if (FindIndex(TABLE_UHDR, TABLE_BBS, 1, count - 1, &last) < 0) return BBS_FAIL(op, "FindIndex");
        if (last >= uint32_t(INT32_MAX)) {
            Error(op, "No order number left");
            return BBS_FAIL(op, "FindIndex");
        }
        order = last + 1;
    }
    SetU32(uhdr, Uhdr::Order, order);
    if (InsertHistory(slot, TABLE_UHDR, uhdr, op) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::UpdUhdr(int slot, unsigned char* uhdr, long index) {
    return UpdHistory(slot, TABLE_UHDR, uhdr, index, -1, "UpdUhdr", &cBbs::CheckUhdr);
}

int cBbs::DelUhdr(int slot, long index, bool held) { return DelHistory(slot, TABLE_UHDR, index, held, "DelUhdr"); }
