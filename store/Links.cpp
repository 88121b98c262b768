// TABLE_URL: the link history. Web links the user chose to keep from texts,
// with a description, in the order of the time the reading window gave
// them; the user marks entries that the next maintenance clean deletes.
#include "app/Hooks.h"
#include "store/Bbs.h"

using namespace store;

namespace {
constexpr long kDeleteSlice = 100;
}  // namespace

int cBbs::CntUrl(int slot, int32_t bbsId) { return CntHistory(slot, TABLE_URL, bbsId, "CntUrl"); }

int cBbs::GetUrl(int slot, unsigned char* url, long index, int32_t bbsId) {
    return GetHistory(slot, TABLE_URL, url, index, bbsId, false, "GetUrl");
}

// A window that has no time of its own for the link leaves it 0.
int cBbs::AddUrl(int slot, unsigned char* url) {
    static const char* op = "AddUrl";
    if (GetI32(url, Url::Time) == 0) SetI32(url, Url::Time, int32_t(CurrentTime()));
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (InsertHistory(slot, TABLE_URL, url, op) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::UpdUrl(int slot, unsigned char* url, long index, int32_t bbsId) {
    return UpdHistory(slot, TABLE_URL, url, index, bbsId, "UpdUrl", nullptr);
}

int cBbs::DelUrl(int slot, long index, bool held) { return DelHistory(slot, TABLE_URL, index, held, "DelUrl"); }

// From the last entry to the first, so that the positions still to visit
// stay where they are while entries go.
long cBbs::DelUrlMarked(int slot, bool held) {
    static const char* op = "DelUrlMarked";
    long deleted = 0;
    long next = -1;  // the position to visit next
    for (bool first = true;; first = false) {
        if (!held) {
            if (Begin() < 0) return BBS_FAIL(op, "Begin");
            RestoreStatus(slot, -1);
        }
        if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
        // Another thread may have deleted entries between two slices.
        long count = GetCount(TABLE_URL, TABLE_TOP, 1);
        if (count < 0) return BBS_FAIL(op, "GetCount");
        if (first || next >= count) next = count - 1;
        long slice = 0;
        for (; next >= 0 && (held || slice < kDeleteSlice); --next) {
            if (FindIndex(TABLE_URL, TABLE_TOP, 1, next) < 0) return BBS_FAIL(op, "FindIndex");
            unsigned char url[Url::Size];
            if (FetchCurrent(TABLE_URL, url, Url::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (!GetBit(url, Url::Flags, Url::DeleteBit)) continue;
            if (DeleteHistoryRow(TABLE_URL, next, op) < 0) return -1;
            ++deleted;
            ++slice;
        }
        if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
        if (next < 0) return deleted;
    }
}
