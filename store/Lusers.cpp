// TABLE_LUSER and TABLE_LUBBS: the program's local users, their per-service
// records, and the local log-in check.
#include <cstring>
#include <vector>

#include "store/Bbs.h"

using namespace store;

// Counts the local users listed under the top record inside a read transaction. On a failed step
// it returns the BBS_FAIL result and skips EndRead.
int cBbs::CntLuser(int slot) {
    static const char* op = "CntLuser";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_LUSER, TABLE_TOP, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

// Positions the local user cursor at index for this slot and, when fetch is set, copies that
// record into the shared m_luser. It then takes the current service, or the first service when
// there is none. Through this user's per-service record it finds that user's person record, which
// becomes the slot's user. SaveStatus keeps the new cursor positions for the slot.
int cBbs::SetLuser(int slot, long index, bool fetch) {
    static const char* op = "SetLuser";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (fetch) {
        unsigned char luser[Luser::Size];
        if (FetchCurrent(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Fetch");
        std::lock_guard<std::mutex> lock(m_slotMutex);
        std::memcpy(m_luser.data(), luser, Luser::Size);
    }
    long services = GetCount(TABLE_BBS, TABLE_TOP, 1);
    if (services < 0) return BBS_FAIL(op, "GetCount");
    if (services > 0) {
        // A current block of 0 is taken to mean no service row is current, so the cursor moves to
        // the first service.
        if (CurrentBlock(TABLE_BBS) == 0 && FindIndex(TABLE_BBS, TABLE_TOP, 1, 0) < 0)
            return BBS_FAIL(op, "FindIndex");
        unsigned char bbs[Bbs::Size];
        if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
        int r = FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(GetI32(bbs, Bbs::Id)));
        // DB_NOTFOUND means this user has no record for the service; it is not an error, and the
        // slot's user is left all zeroes.
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        std::vector<unsigned char> person(User::Size, 0);
        if (r == 0) {
            unsigned char lubbs[Lubbs::Size];
            if (FetchCurrent(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Fetch");
            if (FindPerson(GetI32(lubbs, Lubbs::UserId)) != 0) return BBS_FAIL(op, "FindKey");
            if (FetchCurrent(TABLE_USER, person.data(), User::Size) < 0) return BBS_FAIL(op, "Fetch");
        }
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_slotUser[size_t(slot)] = person;
    }
    SaveStatus(slot, -1);
    EndRead();
    return 0;
}

int cBbs::SelectLuser(long index) {
    // Only slot 0 fetches the record, because m_luser is one copy shared by all slots. The loop
    // stops at the first failing slot, and any earlier slots keep the new selection.
    for (int slot = 0; slot < kSlots; ++slot)
        if (SetLuser(slot, index, slot == 0) < 0) return -1;
    return 0;
}

int cBbs::GetLuser(int slot, const unsigned char* luser) {
    static const char* op = "GetLuser";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    // The whole record must match. The result is the row's position in the top record's list, or
    // kNotFound.
    int r = FindRecord(TABLE_LUSER, TABLE_TOP, 1, luser, Luser::Size);
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindRecord");
    long index = GetIndex(TABLE_LUSER, TABLE_TOP, 1, -1);
    if (index < 0) return BBS_FAIL(op, "GetIndex");
    EndRead();
    return int(index);
}

int cBbs::GetLuser(int slot, unsigned char* luser, long index) {
    static const char* op = "GetLuser";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (FetchCurrent(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return int(index);
}

int cBbs::UpdLuser(int slot, unsigned char* luser, long index) {
    static const char* op = "UpdLuser";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    unsigned char stored[Luser::Size];
    if (FetchCurrent(TABLE_LUSER, stored, Luser::Size) < 0) return BBS_FAIL(op, "Fetch");
    // The id always comes from the stored row, so a caller's buffer cannot change which user the
    // row belongs to.
    SetI32(luser, Luser::Id, GetI32(stored, Luser::Id));
    if (UnRelate(TABLE_LUSER, TABLE_TOP, 1, -1) < 0) return BBS_FAIL(op, "UnRelate");
    if (Update(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Update");
    if (Relate(TABLE_LUSER, TABLE_TOP, 1) < 0) return BBS_FAIL(op, "Relate");
    {
        std::lock_guard<std::mutex> lock(m_slotMutex);
        // The shared copy is refreshed only when the updated user is the one currently selected.
        if (GetI32(m_luser.data(), Luser::Id) == GetI32(luser, Luser::Id))
            std::memcpy(m_luser.data(), luser, Luser::Size);
    }
    SaveStatus(slot, -1);
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::AddLuser(int slot, unsigned char* luser) {
    static const char* op = "AddLuser";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
    if (Insert(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_LUSER, TABLE_TOP, 1) < 0) return BBS_FAIL(op, "Relate");
    // The key is generated after the insert and written back with a second Update. The caller's
    // buffer also receives the new id.
    long id = GenerateKey(TABLE_LUSER);
    if (id < 0) return BBS_FAIL(op, "GenerateKey");
    SetI32(luser, Luser::Id, int32_t(id));
    if (Update(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Update");
    SaveStatus(slot, -1);
    long services = GetCount(TABLE_BBS, TABLE_TOP, 1);
    if (services < 0) return BBS_FAIL(op, "GetCount");
    bool open = true;
    // open tracks whether a transaction is running. A service reached while it is false begins a
    // new one, and the final commit runs only while one is still open. With no services, the
    // user's own insert is committed there.
    for (long i = 0; i < services; ++i) {
        if (!open) {
            if (Begin() < 0) return BBS_FAIL(op, "Begin");
            RestoreStatus(slot, -1);
            open = true;
        }
        if (FindIndex(TABLE_BBS, TABLE_TOP, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char bbs[Bbs::Size];
        if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
        if (AddLubbsAndOwnPerson(slot, op, GetI32(bbs, Bbs::Id), luser, open) < 0) return -1;
    }
    if (open) {
        SaveStatus(slot, -1);
        if (Commit() < 0) return BBS_FAIL(op, "Commit");
    }
    return 0;
}

int cBbs::GetLubbs(int slot, unsigned char* lubbs, int32_t bbsId) {
    static const char* op = "GetLubbs";
    // The buffer is cleared first, so a caller sees zeroes on kNotFound or failure.
    std::memset(lubbs, 0, Lubbs::Size);
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    int r = FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId));
    if (r == DB_NOTFOUND) {
        EndRead();
        return kNotFound;
    }
    if (r < 0) return BBS_FAIL(op, "FindKey");
    if (FetchCurrent(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    EndRead();
    return 0;
}

int cBbs::UpdLubbs(int slot, unsigned char* lubbs, int32_t bbsId) {
    static const char* op = "UpdLubbs";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(bbsId)) != 0) return BBS_FAIL(op, "FindKey");
    // The service id is forced to the key just looked up, so the record stays filed under the same
    // service.
    SetI32(lubbs, Lubbs::BbsId, bbsId);
    if (Update(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return BBS_FAIL(op, "Update");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// The local log-in: identity and password as stored (the format keeps the
// password in the record), compared exactly. Neither is ever logged.
int cBbs::CheckLogin(int slot, const std::string& identity, const std::string& password) {
    static const char* op = "CheckLogin";
    // Input at or over the cap is rejected before any read, with the same kNotFound as a wrong
    // password.
    if (identity.size() >= size_t(Luser::IdentityCap) || password.size() >= size_t(Luser::PasswordCap))
        return kNotFound;
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_LUSER, TABLE_TOP, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    int found = kNotFound;
    // The search stops at the first user whose identity and password both match, and returns that
    // user's position.
    for (long i = 0; i < n && found == kNotFound; ++i) {
        unsigned char luser[Luser::Size];
        if (FindIndex(TABLE_LUSER, TABLE_TOP, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
        if (FetchCurrent(TABLE_LUSER, luser, Luser::Size) < 0) return BBS_FAIL(op, "Fetch");
        bool same = GetText(luser, Luser::Identity, Luser::IdentityCap) == identity;
        std::string stored = GetText(luser, Luser::Password, Luser::PasswordCap);
        // Compare every byte, so the time taken tells nothing of the password.
        unsigned diff = unsigned(stored.size() ^ password.size());
        // Every byte up to the cap is compared, whatever the lengths, and the shorter side is
        // padded with 0. Stored "abc" against "abd" has equal lengths, but byte 2 differs, so diff
        // is non-zero.
        for (size_t k = 0; k < Luser::PasswordCap - 1; ++k) {
            unsigned char a = k < stored.size() ? stored[k] : 0, b = k < password.size() ? password[k] : 0;
            diff |= unsigned(a ^ b);
        }
        // The record, which holds the password, is wiped from the stack before the next row or the
        // return.
        std::memset(luser, 0, sizeof luser);
        if (same && diff == 0) found = int(i);
    }
    EndRead();
    return found;
}
