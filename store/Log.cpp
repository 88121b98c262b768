// TABLE_LOG: the connection log. One entry per connection run of a service
// and per dial-up connection (service id -1), written once at the end of the
// run and removed by the maintenance clean after the days the top record
// keeps them.
#include "store/Bbs.h"

using namespace store;

namespace {
// Deletions per transaction when the operation commits by itself: the
// windows wait for the store lock while a slice runs.
constexpr long kDeleteSlice = 100;
}  // namespace

int cBbs::CntLog(int slot, int32_t bbsId) { return CntHistory(slot, TABLE_LOG, bbsId, "CntLog"); }

int cBbs::GetLog(int slot, unsigned char* log, long index, int32_t bbsId) {
    return GetHistory(slot, TABLE_LOG, log, index, bbsId, false, "GetLog");
}

int cBbs::AddLog(int slot, unsigned char* log) {
    static const char* op = "AddLog";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (InsertHistory(slot, TABLE_LOG, log, op) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::DelLog(int slot, long index, bool held) { return DelHistory(slot, TABLE_LOG, index, held, "DelLog"); }

int64_t cBbs::LogCutOff(int32_t days, int64_t now) { return now - int64_t(days) * 86400; }

// Method: the list of all entries is in start-time order, so the old ones
// are a prefix of it; each slice deletes from the front until it meets an
// entry that started after the cut-off.
long cBbs::DelLogOld(int slot, int64_t now, bool held) {
    static const char* op = "DelLogOld";
    long deleted = 0;
    for (;;) {
        if (!held) {
            if (Begin() < 0) return BBS_FAIL(op, "Begin");
            RestoreStatus(slot, -1);
        }
        if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
        unsigned char top[Top::Size];
        if (FetchCurrent(TABLE_TOP, top, Top::Size) < 0) return BBS_FAIL(op, "Fetch");
        int64_t cutOff = LogCutOff(GetI32(top, Top::LogDays), now);
        bool done = false;
        for (long n = 0; held || n < kDeleteSlice; ++n) {
            long count = GetCount(TABLE_LOG, TABLE_TOP, 1);
            if (count < 0) return BBS_FAIL(op, "GetCount");
            uint32_t start = 0;
            if (count > 0 && FindIndex(TABLE_LOG, TABLE_TOP, 1, 0, &start) < 0)
                return BBS_FAIL(op, "FindIndex");
            if (count == 0 || int64_t(start) > cutOff) {
                done = true;
                break;
            }
            if (DeleteHistoryRow(TABLE_LOG, 0, op) < 0) return -1;
            ++deleted;
        }
        if (!held && Commit() < 0) return BBS_FAIL(op, "Commit");
        if (done || held) return deleted;
    }
}
