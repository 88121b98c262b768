// The store frame: creating, opening and upgrading a database, the
// transaction wrappers, the error reporter and the engine overrides.
#include <cstdint>
#include <cstring>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"

using namespace store;

namespace {

// Texts the string table may lack in a stripped build; the store needs them.
std::string StringOr(int id, const char* fallback) {
    // An empty string from the string table counts as missing, and the built-in text is used
    // instead.
    std::string s = LoadString(id);
    return s.empty() ? std::string(fallback) : s;
}

// Only '/' is treated as a separator: "src/store/Frame.cpp" gives "Frame.cpp", and a path without
// a slash is returned whole.
const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Relations committed per transaction while texts are relinked under their
// authors: keeps the engine's transaction small on a large store.
constexpr int kRelinkBatch = 500;

}  // namespace

// Every slot starts with a zeroed user record and folder-view mode 1. The local user record starts
// zeroed too.
cBbs::cBbs() : m_slotUser(kSlots, std::vector<unsigned char>(User::Size, 0)), m_luser(Luser::Size, 0) {
    m_folderMode.fill(1);
    m_confCount.fill(0);
}

cBbs::~cBbs() = default;

// Exiting from a worker thread would run the exit handlers under the feet
// of the thread that owns the store (and end a command-line job with the
// status of a repair instead of its own).
void cBbs::EndProgram(int code) {
    // From the owning thread the process exits at once. Any other thread stores the code and posts
    // UM_END_PROGRAM so that the owner ends it. A stored code of 0 or more also suppresses the
    // repair question in ReportError.
    if (std::this_thread::get_id() == m_owner) std::exit(code);
    m_endCode = code;
    PostThreadMessage(UM_END_PROGRAM, code);
}

// Calls the engine's BeginTrans and CommitTrans directly rather than the cBbs wrappers. Their
// failures therefore return a code instead of re-entering ReportError, which is the caller here.
// Any nonzero result rolls back.
int cBbs::RunRepair(int kind) {
    int result = Cdb::BeginTrans();
    if (result == 0) result = Repair(kind);
    if (result == 0) result = Cdb::CommitTrans();
    else RollBack();
    return result;
}

// ---- engine overrides ----------------------------------------------------

int cBbs::Compare(int childTable, int keyId, const uint8_t* search, int searchLen,
                  const uint8_t* stored, int storedLen) {
    return CompareRecords(childTable, keyId, search, searchLen, stored, storedLen);
}

std::string cBbs::TableName(int table) { return store::TableName(table); }

// A positive count from the store's key table wins. A count of zero or less falls back to the
// engine's own.
int cBbs::RecordKeyBytes(int childTable, int keyId) {
    int n = store::RecordKeyBytes(childTable, keyId);
    return n > 0 ? n : Cdb::RecordKeyBytes(childTable, keyId);
}

void cBbs::BlankForDump(int table, uint8_t* row, size_t len) {
    // The length is clamped to INT32_MAX because BlankSecrets takes an int.
    store::BlankSecrets(table, row, len > INT32_MAX ? INT32_MAX : int(len));
}

// ---- per-thread error state ------------------------------------------------

cBbs::cThreadError& cBbs::ThreadError() {
    // Creates this thread's entry on first use. The mutex guards only the map lookup, not later
    // use of the returned entry.
    std::lock_guard<std::mutex> lock(m_errMutex);
    return m_errors[std::this_thread::get_id()];
}

// Unlike ThreadError, this never creates an entry. A thread that never set anything gets null, so
// Quiet is false and LastErrorLine is empty.
const cBbs::cThreadError* cBbs::FindThreadError() const {
    std::lock_guard<std::mutex> lock(m_errMutex);
    auto it = m_errors.find(std::this_thread::get_id());
    return it == m_errors.end() ? nullptr : &it->second;
}

void cBbs::SetQuiet(bool on) { ThreadError().quiet = on; }

bool cBbs::Quiet() const {
    const cThreadError* e = FindThreadError();
    return e && e->quiet;
}

std::string cBbs::LastErrorLine() const {
    const cThreadError* e = FindThreadError();
    return e ? e->line : std::string();
}

// Reports and always returns -1, whatever ReportError returned.
int cBbs::Fail(const char* op, const char* call, const char* file, int line) {
    ReportError(op, call, file, line);
    return -1;
}

// Method: the engine's error kind and text are taken while the failing
// thread still holds the engine's lock (before the rollback releases it), so
// another thread's failure cannot replace them; the flags and the report
// line live in the failing thread's own entry.
int cBbs::ReportError(const char* op, const char* call, const char* file, int line) {
    // Every path rolls back and ends the read, and every path returns 0.
    cThreadError& te = ThreadError();
    // What the rollback undoes may have been read into them.
    ForgetWaitingComments();
    int kind = TakeFailureKind();
    std::string engineText = TakeLastError();
    char buf[600];
    std::snprintf(buf, sizeof buf, "%s line %li cBbs::%s %s %s", BaseName(file), long(line), op,
                  call, engineText.c_str());
    // reporting is set while a report is in progress. A failure raised from inside it, for example
    // during the repair, therefore only rolls back and does not overwrite the first line, log
    // again or prompt. A quiet thread keeps the line for LastErrorLine without any log or message.
    if (te.quiet || te.reporting) {
        RollBack();
        EndRead();
        if (!te.reporting) te.line = buf;
        return 0;
    }
    te.reporting = true;
    RollBack();
    EndRead();
    te.line = buf;
    LogError("%s", buf);
    PlaySoundEvent(6);
    // The repair is offered only for missing-record and index errors, and only while no program
    // end has been requested (m_endCode still below 0). Accepting it ends the program with 0 after
    // a successful repair and 1 otherwise.
    if ((kind == DB_ERRKIND_MISSING || kind == DB_ERRKIND_INDEX) && m_endCode.load() < 0) {
        std::string question = LoadString(260) + "\n" + engineText + LoadString(259);
        if (AskMessage(question, MB_YESNO | MB_ICONERROR) == IDYES) {
            int result = RunRepair(kind);
            AskMessage(LoadString(result == 0 ? 262 : 263),
                       MB_OK | (result == 0 ? MB_ICONINFORMATION : MB_ICONERROR));
            te.reporting = false;
            // A repair that did not succeed must not look like a clean exit.
            EndProgram(result == 0 ? 0 : 1);
            return 0;
        }
    }
    // The status template's first "%s" is replaced by the report line. A template without "%s" is
    // shown unchanged.
    std::string status = StringOr(258, "Databasfel: %s");
    size_t at = status.find("%s");
    if (at != std::string::npos) status.replace(at, 2, buf);
    ShowStatusLine("%s", status.c_str());
    te.reporting = false;
    return 0;
}

// ---- transactions --------------------------------------------------------

int cBbs::BeginTrans() { return Cdb::BeginTrans() < 0 ? BBS_FAIL("BeginTrans", "BeginTrans") : 0; }
// Each wrapper turns an engine failure into a report through BBS_FAIL and returns 0 on success.
int cBbs::CommitTrans() { return Cdb::CommitTrans() < 0 ? BBS_FAIL("CommitTrans", "CommitTrans") : 0; }
int cBbs::BeginLong() { return Cdb::BeginLong() < 0 ? BBS_FAIL("BeginLong", "BeginLong") : 0; }
int cBbs::CommitLong() { return Cdb::CommitLong() < 0 ? BBS_FAIL("CommitLong", "CommitLong") : 0; }
int cBbs::FlushRun() { return Cdb::FlushLong() < 0 ? BBS_FAIL("FlushLong", "FlushLong") : 0; }

// Holders are counted under m_longMutex, and only the first holder begins the long transaction. If
// BeginLong fails, the count stays at 0, so the next caller tries again.
int cBbs::HoldLong() {
    std::lock_guard<std::mutex> lock(m_longMutex);
    if (m_longHolders == 0 && BeginLong() < 0) return -1;
    ++m_longHolders;
    return 0;
}

// A release with no holders does nothing. Only the release that brings the count to 0 commits, so
// nested holders share one long transaction.
int cBbs::ReleaseLong() {
    std::lock_guard<std::mutex> lock(m_longMutex);
    if (m_longHolders == 0 || --m_longHolders > 0) return 0;
    return CommitLong();
}

// Waiting comments are forgotten before the engine closes, so none survive into the next database.
int cBbs::Close() {
    ForgetWaitingComments();
    return Cdb::Close() < 0 ? BBS_FAIL("Close", "Close") : 0;
}

// ---- settings --------------------------------------------------------------

void cBbs::ApplyDebugSettings() {
    // A key missing from the "Debug" section is written with its default so that it appears in the
    // settings. With nothing set, only DB_TRACE_DUMP is on.
    cUtil util;
    auto& settings = util.Settings();
    static const struct { const char* key; int def; unsigned bits; } values[] = {
        {"DbPublic", 0, DB_TRACE_PUBLIC},
        {"DbPrivate", 0, DB_TRACE_PRIVATE},
        {"DbMessage", 0, DB_TRACE_MESSAGE},
        {"DbDump", 1, DB_TRACE_DUMP},
    };
    unsigned mask = 0;
    for (const auto& v : values) {
        if (!settings.Has("Debug", v.key)) settings.SetInt("Debug", v.key, v.def);
        if (settings.GetInt("Debug", v.key, v.def)) mask |= v.bits;
    }
    SetTraceDir(util.StateDir());
    SetTrace(mask);
}

int cBbs::NetworkSetting() const {
    cUtil util;
    return util.Settings().GetInt("Database", "Network", 0);
}

// ---- per-slot state --------------------------------------------------------

int cBbs::InitSlots(const char* op) {
    // Saves the status of every slot, then resets every slot's folder-view mode to 1, the same as
    // the constructor.
    for (int slot = 0; slot < kSlots; ++slot)
        if (SaveStatus(slot, -1) < 0) return BBS_FAIL(op, "SaveStatus");
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_folderMode.fill(1);
    return 0;
}

// Out-of-range slots return -1 and change nothing. The mode is stored as int16_t.
int cBbs::SetFolderMode(int slot, int mode) {
    if (slot < 0 || slot >= kSlots) return -1;
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_folderMode[slot] = int16_t(mode);
    return 0;
}

// An out-of-range slot reads as mode 1.
int cBbs::GetFolderMode(int slot) const {
    if (slot < 0 || slot >= kSlots) return 1;
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_folderMode[slot];
}

// Unlike the mode accessors, this does not check the slot range.
void cBbs::GetSlotUser(int slot, unsigned char* user) const {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    std::memcpy(user, m_slotUser[size_t(slot)].data(), User::Size);
}

void cBbs::GetCurrentLuser(unsigned char* luser) const {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    std::memcpy(luser, m_luser.data(), Luser::Size);
}

long cBbs::ConfTextCount(int slot) const {
    if (slot < 0 || slot >= kSlots) return 0;
    std::lock_guard<std::mutex> lock(m_slotMutex);
    return m_confCount[size_t(slot)];
}

// ---- New -------------------------------------------------------------------

int cBbs::New(const char* path, bool createServices) {
    static const char* op = "New";
    ApplyDebugSettings();
    if (Cdb::Create(path, NetworkSetting()) < 0) return BBS_FAIL(op, "Create");
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    // The tables are created in this fixed order, with 4 before 3.
    static const int order[] = {1, 2, 4, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
    for (int t : order)
        if (CreateTable(t) < 0) return BBS_FAIL(op, "CreateTable");
    unsigned char top[Top::Size] = {};
    // A new store starts at the current version, so Open runs no upgrade steps for it.
    SetI32(top, Top::Version, kStoreVersion);
    SetI32(top, Top::LogDays, 60);
    if (Insert(TABLE_TOP, top, Top::Size) < 0) return BBS_FAIL(op, "Insert");
    // CreateDefaultServices reports its own failures, so only -1 is passed on here.
    if (createServices && CreateDefaultServices() < 0) return -1;
    if (InitSlots(op) < 0) return -1;
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Creates the three default services in order, with type equal to c: LysKOM 0, Mail 1, News 2.
// Errors are reported under the operation name "New". Every service gets flag bits 2 and 3, and
// News also gets bit 1.
int cBbs::CreateDefaultServices() {
    static const char* op = "New";
    cUtil util;
    auto& settings = util.Settings();
    static const char* const names[] = {"KXJ LysKOM", "KXJ Mail", "KXJ News"};
    for (int c = 0; c < 3; ++c) {
        unsigned char bbs[Bbs::Size] = {};
        uint32_t flags = (1u << 2) | (1u << 3) | (c == 2 ? 1u << 1 : 0u);
        SetU32(bbs, Bbs::Flags, flags);
        SetI16(bbs, Bbs::Type, int16_t(c));
        SetI32(bbs, Bbs::KeepDays, 30);
        SetI32(bbs, Bbs::MaxTexts, 100);
        SetText(bbs, Bbs::Name, Bbs::NameCap, StringOr(512 + c, names[c]));
        if (c == Bbs::LysKOM) {
            SetI16(bbs, Bbs::Port, 4894);
            SetText(bbs, Bbs::Host, Bbs::HostCap, settings.GetText("Database", "LysKOMHost", "localhost"));
        } else if (c == Bbs::Mail) {
            SetI16(bbs, Bbs::Port, 25);
            SetI16(bbs, Bbs::Port2, 110);
            SetText(bbs, Bbs::Host, Bbs::HostCap, settings.GetText("Database", "MailHost", "localhost"));
            SetText(bbs, Bbs::Host2, Bbs::Host2Cap, settings.GetText("Database", "PopHost", "localhost"));
        } else {
            SetI16(bbs, Bbs::Port, 119);
            SetText(bbs, Bbs::Host, Bbs::HostCap, settings.GetText("Database", "NewsHost", "localhost"));
        }
        InitConnSecurity(bbs);
        // The id is generated only after the insert and key-1 relation. The row is then related
        // under key 2 by that id and updated so that the stored record carries it.
        if (Insert(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Insert");
        if (Relate(TABLE_BBS, TABLE_TOP, 1) < 0) return BBS_FAIL(op, "Relate");
        long id = GenerateKey(TABLE_BBS);
        if (id < 0) return BBS_FAIL(op, "GenerateKey");
        SetI32(bbs, Bbs::Id, int32_t(id));
        if (Relate(TABLE_BBS, TABLE_TOP, 2, uint32_t(id)) < 0) return BBS_FAIL(op, "Relate");
        if (Update(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Update");
    }
    // Leaves the first service current, as Open does.
    if (FindIndex(TABLE_BBS, TABLE_TOP, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
    return 0;
}

// ---- Open and the upgrade ----------------------------------------------------

int cBbs::Open(const char* path) {
    // Only versions 8 through kStoreVersion are accepted. Anything outside that range is reported
    // and the store is closed.
    static const char* op = "Open";
    ForgetWaitingComments();
    ApplyDebugSettings();
    if (Cdb::Open(path, NetworkSetting()) < 0) return BBS_FAIL(op, "Open");
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
    unsigned char top[Top::Size] = {};
    if (Fetch(TABLE_TOP, top, Top::Size) < 0) return BBS_FAIL(op, "Fetch");
    int version = GetI32(top, Top::Version);
    if (version < 8 || version > kStoreVersion) {
        BBS_FAIL(op, "Illegal version of database");
        Cdb::Close();
        return -1;
    }
    cUtil util;
    // With FillCache set, the listed tables are read ahead; the log counts 2048 bytes per block.
    if (util.Settings().GetInt("Database", "FillCache", 0)) {
        static const int tables[] = {2, 3, 4, 5, 6, 7, 8, 9, -1};
        long blocks = ReadTables(tables);
        if (blocks < 0) return BBS_FAIL(op, "ReadTables");
        LogTrace("%li block (%li bytes) read into cache", blocks, blocks * 2048);
    }
    long services = GetCount(TABLE_BBS, TABLE_TOP, 1);
    if (services < 0) return BBS_FAIL(op, "GetCount");
    // The first service is made current only when one exists, so an empty store opens without a
    // FindIndex failure.
    if (services > 0 && FindIndex(TABLE_BBS, TABLE_TOP, 1, 0) < 0) return BBS_FAIL(op, "FindIndex");
    if (InitSlots(op) < 0) return -1;
    if (EndRead() < 0) return BBS_FAIL(op, "EndRead");
    // The upgrade runs after the read has ended, because each step opens its own write
    // transaction. A failed or cancelled upgrade closes the store.
    if (Upgrade(version) < 0) {
        Cdb::Close();
        return -1;
    }
    return 0;
}

int cBbs::Upgrade(int version) {
    // Runs one step per version: a store at version 9 runs steps 9, 10, 11 and so on up to
    // kStoreVersion - 1. Each step commits its new version, so an interrupted upgrade resumes at
    // the step that did not finish.
    for (int from = version; from < kStoreVersion; ++from)
        if (UpgradeStep(from) < 0) return -1;
    return 0;
}

int cBbs::UpgradeStep(int from) {
    static const char* op = "Open";
    // Only step 11 asks first, and it relinks every text. Cancelling returns -1 before any
    // transaction begins.
    if (from == 11) {
        std::string question(
            "Databasen kommer att uppgraderas, det kan ta n\xE5gon minut!\n\n"
               "Tryck p\xE5 avbryt om du inte vill uppgradera databasen.");
        if (AskMessage(question, MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) return -1;
    }
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    // Indexed by from - 8: step 8 creates tables 23, 24 and 25, step 9 creates 26, step 10 creates
    // 27, and step 11 creates none.
    static const std::vector<int> created[] = {{23, 24, 25}, {26}, {27}, {}};
    for (int t : created[from - 8])
        if (CreateTable(t) < 0) return BBS_FAIL(op, "CreateTable");
    if (from == 11 && RelinkTextsUnderAuthors() < 0) return -1;
    unsigned char top[Top::Size] = {};
    if (FindFirst(TABLE_TOP) < 0) return BBS_FAIL(op, "FindFirst");
    if (Fetch(TABLE_TOP, top, Top::Size) < 0) return BBS_FAIL(op, "Fetch");
    SetI32(top, Top::Version, from + 1);
    if (Update(TABLE_TOP, top, Top::Size) < 0) return BBS_FAIL(op, "Update");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: every text of every conference of every service (the conference's
// key 0 holds all its texts; the service's key 1 only the globally numbered
// ones) is related under its author by key 5 with its date. The batches are
// committed as they go while the version is written only at the end, so an
// upgrade that was interrupted runs again over texts it already linked:
// those (a key-5 parent exists) are passed over, never related twice.
int cBbs::RelinkTextsUnderAuthors() {
    static const char* op = "Open";
    int batch = 0;
    // Commits after every 500th new relation and begins a fresh transaction. The final partial
    // batch is committed by UpgradeStep together with the version.
    long services = GetCount(TABLE_BBS, TABLE_TOP, 1);
    if (services < 0) return BBS_FAIL(op, "GetCount");
    std::vector<unsigned char> text(Text::Size);
    for (long s = 0; s < services; ++s) {
        if (FindIndex(TABLE_BBS, TABLE_TOP, 1, s) < 0) return BBS_FAIL(op, "FindIndex");
        long confs = GetCount(TABLE_CONF, TABLE_BBS, 1);
        if (confs < 0) return BBS_FAIL(op, "GetCount");
        for (long c = 0; c < confs; ++c) {
            if (FindIndex(TABLE_CONF, TABLE_BBS, 1, c) < 0) return BBS_FAIL(op, "FindIndex");
            long texts = GetCount(TABLE_TEXT, TABLE_CONF, 0);
            if (texts < 0) return BBS_FAIL(op, "GetCount");
            for (long t = 0; t < texts; ++t) {
                if (FindIndex(TABLE_TEXT, TABLE_CONF, 0, t) < 0) return BBS_FAIL(op, "FindIndex");
                // Already linked under an author by key 5, so the text is passed over.
                if (HasParent(TABLE_TEXT, TABLE_USER, 5)) continue;
                std::fill(text.begin(), text.end(), 0);
                if (Fetch(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
                // Looks the author up among the persons of the current service. A text whose
                // author is not found there is left unlinked.
                int found = FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(GetI32(text.data(), Text::Author)));
                if (found == DB_NOTFOUND) continue;
                if (found < 0) return BBS_FAIL(op, "FindKey");
                if (Relate(TABLE_TEXT, TABLE_USER, 5, uint32_t(GetI32(text.data(), Text::Date))) < 0)
                    return BBS_FAIL(op, "Relate");
                if (++batch % kRelinkBatch == 0) {
                    if (Commit() < 0) return BBS_FAIL(op, "Commit");
                    if (Begin() < 0) return BBS_FAIL(op, "Begin");
                }
            }
        }
    }
    return 0;
}

// ---- shared helpers ----------------------------------------------------------

int cBbs::FetchCurrent(int table, unsigned char* rec, int size) {
    // The buffer is zeroed first, so bytes the fetch does not fill read as zero.
    std::memset(rec, 0, size_t(size));
    return Fetch(table, rec, size);
}

// Whether the child's current row has a parent of that table under key k.
// Moves the parent's cursor to it.
bool cBbs::HasParent(int child, int parent, int key) { return FindParent(child, parent, key, 0) == 0; }

// Returns 0 when there is no parent under that key, the engine's code on a lookup failure, and
// otherwise UnRelate's result.
int cBbs::UnlinkIfLinked(int child, int parent, int key, long value) {
    int r = FindParent(child, parent, key, 0);
    if (r == DB_NOTFOUND) return 0;
    if (r < 0) return r;
    return UnRelate(child, parent, key, value);
}

// Makes the service with that id current through key 2 of TABLE_TOP.
int cBbs::FindBbs(int32_t bbsId) { return FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)); }

// Makes the person with that id current through key 3 of the current service.
int cBbs::FindPerson(int32_t userId) { return FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(userId)); }
