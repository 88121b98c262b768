// cBbs: the message store. One object per open database, shared by the
// user-interface thread and the connection threads.
//
// It is the engine (a virtual base) plus the table catalogue, the record
// comparison of record-ordered relations, creation, opening and upgrading of
// a database, the error reporter, and the table operations, one source per
// table family:
//   Frame.cpp     New, Open (upgrade 8..11 -> 12), Close, transactions,
//                 the error reporter, the engine overrides
//   Services.cpp  TABLE_BBS: services, their creation and deletion
//   Lusers.cpp    TABLE_LUSER, TABLE_LUBBS: local users, the local log-in
//   Persons.cpp   TABLE_USER: persons, own persons (MakeLocalUser/Normal)
//   Folders.cpp   TABLE_GROUP: folders, folder-view mode
//   Confs.cpp     TABLE_CONF: conferences, mailboxes, join and leave
//   Members.cpp   TABLE_LOCO, TABLE_USCO, TABLE_LOSU, TABLE_LOTE
//   Auxi.cpp      TABLE_AUXI: aux items
//   Clean.cpp     RemoveText: one text out of its conference; the
//                 maintenance clean in small steps
//   Queues.cpp    TABLE_RECE, TABLE_SENR, TABLE_SEND, TABLE_FETCH: recipients,
//                 send lists, the fetch list; a changed recipient list
//   Texts.cpp     TABLE_TEXT: adding, listing, rewriting texts; temporary texts
//   Mail.cpp      letters: AddMail into a mailbox, MoveMail between mailboxes
//   Replies.cpp   comment links made when a commented text arrives late
//   Subjects.cpp  TABLE_SUBJ, TABLE_REPLY: subjects and comment links
//   Marks.cpp     the read state (TABLE_LOTE, TABLE_LOSU) and its counters,
//                 the first and next unread text
//   ComTree.cpp   the in-memory comment tree
//   Objects.cpp   TABLE_OBJECT: parts, split-message reassembly
//   Search.cpp    the text and conference searches (worker threads)
//   History.cpp   what the history tables share; Log.cpp TABLE_LOG,
//                 Links.cpp TABLE_URL, Chat.cpp TABLE_CHAT and TABLE_CHAL,
//                 UserHeaders.cpp TABLE_UHDR
//   Rules.cpp     TABLE_RULE, TABLE_COND
//
// Calling pattern of every table operation: status slot (0..61) first; one
// engine transaction under the engine's lock (read: BeginRead .. EndRead;
// write: Begin .. Commit) that starts by restoring the slot's cursors and
// may end by saving them. Results: 0 success, -1 failure (already reported
// and rolled back), DB_NOTFOUND (-2) for a lookup that found nothing, counts
// and indexes >= 0. Records travel in caller-owned buffers of the record's
// full size (store/Records.h). "held" arguments mean that the caller has the
// transaction open: the operation neither begins nor commits it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/Cdb.h"
#include "store/Records.h"

// The rule filter's types (store/Filter.h), the export file's
// (store/ExportFile.h).
struct cFilterCursor;
struct cFilterText;
class cTextCreator;
class cTextLineWriter;
class cUtil;
namespace store {
class cExportWriter;
struct cExportRecord;

// The protection of a service's connection `which` (0: the first host and
// port; 1: the second, mail's POP3), as the service record holds it.
struct cConnSecurity {
    int tlsMode = 0;            // 0 none, 1 upgrade after connecting, 2 TLS at once
    bool plainPassword = true;  // a password may go over an unencrypted connection
    bool legacy = true;         // the service predates these settings
};
cConnSecurity ConnSecurity(const unsigned char* bbs, int which);
void SetTlsMode(unsigned char* bbs, int which, int mode);
void SetPlainPassword(unsigned char* bbs, bool allowed);
// The mode a new connection to `port` starts with: TLS at once on the
// ports of implicit TLS (995, 465, 563), an upgrade on submission (587).
int DefaultTlsMode(int port);
// Marks a new service's record as having the settings, with the default
// modes for its ports and no password in the clear.
void InitConnSecurity(unsigned char* bbs);
}

class cBbs : public virtual Cdb {
public:
    static constexpr int kSlots = 62;
    static constexpr int kNotFound = DB_NOTFOUND;

    cBbs();
    ~cBbs() override;

    // ---- frame (Frame.cpp) ----
    int New(const char* path, bool createServices);
    int Open(const char* path);
    int Close();
    int BeginTrans();
    int CommitTrans();
    int BeginLong();
    int CommitLong();
    // The long transaction shared by the clients of a connection run (and
    // runs that overlap): the first holder begins it, the last one to let
    // go commits it, decided under one lock. 0, or -1 (reported).
    int HoldLong();
    int ReleaseLong();
    // Makes what the long transaction holds durable; 0, or -1 (reported).
    // After a failure the unwritten work of every holder is gone.
    int FlushRun();

    // Reports a failure of `call` inside store operation `op`: rolls back,
    // logs one line, plays the error sound, offers a repair for index
    // damage, shows the status-bar text. Always 0. Quiet and reporting state
    // and the last error line belong to the calling thread.
    int ReportError(const char* op, const char* call, const char* file, int line);
    void SetQuiet(bool on);
    bool Quiet() const;
    // The calling thread's last report line ("" when none).
    std::string LastErrorLine() const;

    int Compare(int childTable, int keyId, const uint8_t* search, int searchLen,
                const uint8_t* stored, int storedLen) override;
    std::string TableName(int table) override;
    // The leading bytes of a row that Compare reads, so that the engine
    // decodes no further into a stored row it compares (all of it where the
    // store compares whole rows).
    int RecordKeyBytes(int childTable, int keyId) override;
    // Dumps of the engine trace never show the passwords of TABLE_LUSER and
    // TABLE_USER rows.
    void BlankForDump(int table, uint8_t* row, size_t len) override;

    // Per-slot state.
    int SetFolderMode(int slot, int mode);
    int GetFolderMode(int slot) const;
    // Copy of the slot's own person (TABLE_USER, full size).
    void GetSlotUser(int slot, unsigned char* user) const;
    // Copy of the logged-on local user (TABLE_LUSER).
    void GetCurrentLuser(unsigned char* luser) const;
    // Text count that GetConf stored with its count flag, for that slot.
    long ConfTextCount(int slot) const;

    // ---- services (Services.cpp) ----
    int CntBbs(int slot);
    int SetBbs(int slot, int32_t bbsId);
    int GetBbs(int slot, unsigned char* bbs, int32_t bbsId);
    int GetBbsIndex(int slot, unsigned char* bbs, long index);
    int UpdBbs(int slot, unsigned char* bbs, int32_t bbsId);
    // The certificate fingerprint pinned for the service's connection
    // `which` ("" when none); Set with "" removes the pin. 0 or -1.
    int GetCertificatePin(int slot, int32_t bbsId, int which, std::string& pin);
    int SetCertificatePin(int slot, int32_t bbsId, int which, const std::string& pin);
    int DelBbsCheck(int slot, int32_t bbsId);
    int AddBbs(int slot, unsigned char* bbs);
    int DelBbs(int slot, int32_t bbsId);

    // ---- local users (Lusers.cpp) ----
    int CntLuser(int slot);
    int SetLuser(int slot, long index, bool fetch);
    int GetLuser(int slot, const unsigned char* luser);             // index or kNotFound
    int GetLuser(int slot, unsigned char* luser, long index);
    int UpdLuser(int slot, unsigned char* luser, long index);
    int AddLuser(int slot, unsigned char* luser);
    int GetLubbs(int slot, unsigned char* lubbs, int32_t bbsId);
    int UpdLubbs(int slot, unsigned char* lubbs, int32_t bbsId);
    // The local log-in: the index of the local user whose identity and
    // password equal the given ones exactly, kNotFound otherwise.
    int CheckLogin(int slot, const std::string& identity, const std::string& password);
    // SetLuser with the fetch flag for every slot.
    int SelectLuser(long index);

    // ---- persons (Persons.cpp) ----
    int CntUser(int slot, int key);
    int GetUser(int slot, unsigned char* user, long index, int key, bool save, long* count = nullptr,
                unsigned char* lastText = nullptr);
    int GetUser(int slot, unsigned char* user, int key, bool save);  // index or kNotFound
    int GetUserKey(int slot, unsigned char* user, uint32_t value, int key, bool save);
    int AddUser(int slot, unsigned char* user, bool merge, bool held, bool save);
    int UpdUser(int slot, unsigned char* user);
    int DelUser(int slot, const unsigned char* user);
    int MakeLocalUser(int slot, unsigned char* user, bool& open);
    int MakeNormalUser(int slot, unsigned char* user, bool& open);
    int FindUserLoggedOn(int slot, unsigned char* bbs, unsigned char* lubbs);

    // ---- folders (Folders.cpp) ----
    int CntGroup(int slot, int key);
    int GetGroup(int slot, unsigned char* group, long index, int key, bool save);
    int GetGroup(int slot, unsigned char* group);  // by name; index or kNotFound
    int GetMaiBoxGroup(int slot, unsigned char* group);
    int AddGroup(int slot, unsigned char* group, bool held);
    int UpdGroup(int slot, unsigned char* group);
    int DelGroup(int slot, long index);
    int FindGroup(int slot, unsigned char* group, int key, int32_t userId);
    int GetGroupIndex(int slot, int32_t groupId);

    // ---- conferences (Confs.cpp) ----
    int CntConf(int slot, int key);
    int CntConfAll(int slot);
    int CntMailBox(int slot);
    int GetConf(int slot, unsigned char* conf, long index, int key, bool save, bool count);
    int GetConfAll(int slot, unsigned char* conf, long index);
    int GetConfKey(int slot, unsigned char* conf, uint32_t value, int key, bool save);
    int GetConfNumber(int slot, unsigned char* conf, int32_t number, bool save);
    int GetConfIndex(int slot, int32_t confId, unsigned char* group);
    int GetMailBox(int slot, unsigned char* conf, long index, bool count);
    int LocateConf(int slot, const unsigned char* conf, unsigned char* found);
    int GetConfName(int slot, unsigned char* conf, bool save);
    int AddConf(int slot, unsigned char* conf, bool merge, int32_t groupId);
    int UpdConf(int slot, unsigned char* conf, bool held);
    int MoveConf(int slot, int32_t confId, int32_t groupId);
    int JoinConf(int slot, const unsigned char* conf, int32_t userId, bool send, bool held);
    int LeaveConf(int slot, const unsigned char* conf, int32_t userId, bool send, bool held);
    int AddMailBox(int slot, const std::string& name, bool personal, bool held, int32_t number);
    int DelConf(int slot, int32_t confId, bool held);
    int MakeConfAvail(int slot, const unsigned char* bbs, const unsigned char* conf,
                      const unsigned char* person, bool join, int32_t groupId);

    // ---- memberships (Members.cpp) ----
    int GetLocoKey(int slot, unsigned char* loco, int32_t confId);
    int UpdLoco(int slot, const unsigned char* loco, int32_t confId);
    int CntUsco(int slot);
    int GetUsco(int slot, unsigned char* usco, long index, bool save);

    // ---- aux items (Auxi.cpp); parent TABLE_USER, TABLE_CONF or TABLE_BBS ----
    int CntAuxi(int slot, int parent, bool held);
    int GetAuxi(int slot, unsigned char* auxi, long index, int parent);
    int AddAuxi(int slot, unsigned char* auxi, int parent, bool held);
    int UpdAuxi(int slot, unsigned char* auxi, long index, int parent);
    int DelAuxi(int slot, long index, int parent, bool held);
    int ReplaceAuxi(int slot, const std::vector<std::array<unsigned char, store::Auxi::Size>>& list,
                    int parent);

    // ---- texts and their removal (Clean.cpp) ----
    // Removes the current text (TABLE_TEXT) from conference `conf`: see the
    // source. Inside the caller's transaction; 1 when the text was kept
    // because it is unread and `force` is clear.
    int RemoveText(int slot, const unsigned char* conf, const unsigned char* text, int localUsers,
                   long* removed, bool force);

    // ---- recipients, send lists and entries (Queues.cpp) ----
    int CntSenr(int slot, int scope);
    int DelSenr(int slot, long index, int scope, bool held);
    int CntSend(int slot);
    int AddSend(int slot, unsigned char* send);
    int DelSend(int slot, long index);
    int AddSenr(int slot, unsigned char* senr, int scope);
    int AddRece(int slot, unsigned char* rece, bool held);

    // ==== history: connection log, links, chat, user header lines ====
    // (History.cpp, Log.cpp, Links.cpp, Chat.cpp, UserHeaders.cpp)
    // Log entries and links: a service id selects that service's list, -1
    // the list of all entries (dial-up log entries are only there); Get
    // returns the index. Their deletions take an index in the list of all
    // entries. Chat partners, chat lines and header lines belong to the
    // slot's current service. An update writes the whole record at its
    // place but keeps the stored key (and the service of a log entry or
    // link); index -1 means the row the slot last positioned on (Get*, Add*,
    // GetChatKey with save). "held": the caller has the transaction open.
    int CntLog(int slot, int32_t bbsId);
    int GetLog(int slot, unsigned char* log, long index, int32_t bbsId);
    int AddLog(int slot, unsigned char* log);
    int DelLog(int slot, long index, bool held);
    // The maintenance clean's cut: deletes, oldest first, every log entry
    // that started at or before LogCutOff(days kept in the top record, now).
    // Commits in slices unless held. The number deleted, or -1.
    long DelLogOld(int slot, int64_t now, bool held);
    static int64_t LogCutOff(int32_t days, int64_t now);

    int CntUrl(int slot, int32_t bbsId);
    int GetUrl(int slot, unsigned char* url, long index, int32_t bbsId);
    // A link time of 0 becomes the current time.
    int AddUrl(int slot, unsigned char* url);
    int UpdUrl(int slot, unsigned char* url, long index, int32_t bbsId);
    int DelUrl(int slot, long index, bool held);
    // The maintenance clean: deletes every link marked for deletion (flag
    // bit 1), last first; slices as DelLogOld. The number deleted, or -1.
    long DelUrlMarked(int slot, bool held);

    int CntChat(int slot);
    int GetChat(int slot, unsigned char* chat, long index);
    // 0 found (record filled), 1 not found (record cleared).
    int GetChatKey(int slot, unsigned char* chat, int32_t person, bool save);
    // The person's index, or kNotFound.
    int GetChatKeyIndex(int slot, int32_t person);
    int AddChat(int slot, unsigned char* chat);
    int UpdChat(int slot, unsigned char* chat, long index);
    int DelChat(int slot, long index, bool held);
    int CntChal(int slot);
    int GetChal(int slot, unsigned char* chal, long index);
    // Gives the line a time no other line of the service has (the given
    // one, else the next free second after it) and writes it back.
    int AddChal(int slot, unsigned char* chal);
    int UpdChal(int slot, unsigned char* chal, long index);
    int DelChal(int slot, long index, bool held);

    // 0 when the header line may be stored, else the string-table text
    // that says why not (20002 an empty field, 20053 a character that does
    // not belong: a name outside printable US-ASCII, a blank or ":" in the
    // name, a line break in either). Add and Upd refuse such a line (-1).
    static int CheckUhdr(const unsigned char* uhdr);
    int CntUhdr(int slot);
    int GetUhdr(int slot, unsigned char* uhdr, long index);
    // Numbers the line itself (the last order number + 1) and writes the
    // number back.
    int AddUhdr(int slot, unsigned char* uhdr);
    int UpdUhdr(int slot, unsigned char* uhdr, long index);
    int DelUhdr(int slot, long index, bool held);

    // ---- rules (Rules.cpp); scope 0 the current service, 1 the current conference ----
    int CntRule(int slot, int scope);
    int AddRule(int slot, unsigned char* rule, int scope);
    int DelRule(int slot, long index, int scope, bool held);
    int CntCond(int slot);
    int AddCond(int slot, unsigned char* cond);

    // ==== filter rules and the rule filter (Rules.cpp, Filter.cpp) ====
    // Rules of scope 0 (the current service) or 1 (the current conference);
    // conditions of the current rule. The filter's types: store/Filter.h.
    int GetRuleIndex(int slot, int scope);
    int GetRule(int slot, unsigned char* rule, long index, bool save, int scope);
    int UpdRule(int slot, unsigned char* rule, long index, int scope);
    int GetCond(int slot, unsigned char* cond, long index);
    int UpdCond(int slot, unsigned char* cond, long index);
    int DelCond(int slot, long index);
    // The next action that applies to an incoming text (0 none left, -1
    // failure); `rule` gets the applying rule.
    int FilterText(int slot, cFilterCursor& cursor, cFilterText& in, unsigned char* conf,
                   unsigned char* rule);
    // Every action for one incoming text: FILTER_* bits, or -1.
    int RuleFilter(int slot, cFilterText& in, unsigned char* conf, bool mayWrite);
    // Where automatic comments, answers and forwards are created; null: none.
    void SetTextCreator(cTextCreator* creator);
    // ==== end of the rule filter's section ====

    // ==== service export and import (Export.cpp, Import.cpp, Jobs.cpp) ====
    // The export file of a service, and its reading into a service of the
    // same type; 0 or -1 (shown). Refused while a run holds the long
    // transaction. The export writes texts only with a line writer
    // (store/TextLines.h), which gives their bodies in MIME form.
    int ExportBbs(int slot, int32_t bbsId, const char* path, cTextLineWriter* lines = nullptr);
    int ImportBbs(int slot, int32_t bbsId, const char* path, bool quiet);
    // The same on a worker thread; they return at once. JobDone() turns
    // true when the job has ended, JobResult() is then its result;
    // StopJob() asks a running job to pass over what is left.
    void StartExport(int slot, int32_t bbsId, const std::string& path, bool quiet,
                     cTextLineWriter* lines = nullptr);
    void StartImport(int slot, int32_t bbsId, const std::string& path, bool quiet);
    void StopJob();
    bool JobDone() const;
    int JobResult() const;
    // Waits for the job thread and gives its result.
    int WaitJob();
    // The error line the last job ended with (its thread's LastErrorLine;
    // empty when it reported none). Read once JobDone() or WaitJob().
    std::string JobError() const;
    // After a repair the program must end, but a worker thread never ends
    // the process: it records the exit code here (and posts UM_END_PROGRAM)
    // for the thread that owns the store. -1 while no end is due.
    int EndCode() const { return m_endCode.load(); }
    // ==== end of the export and import section ====

    // ==== texts, subjects, comment tree, parts, read state ====
    // (Texts.cpp, Subjects.cpp, Marks.cpp, ComTree.cpp, Objects.cpp)
    // A node of the in-memory comment tree: one text of one conference, in
    // tree order, with its depth (0 for a root).
    struct cComNode {
        bool unread = false;
        bool local = false;       // the text's flag bit 0
        int folderPos = 0;        // the tree's folder in the member-folder list
        int confPos = 0;          // the tree's conference in that folder
        long textPos = 0;         // the text in the conference's reading order
        int32_t confId = 0;
        int32_t textId = 0;
        int32_t number = 0;
        long node = 0;
        int depth = 0;
    };

    int CntSubj(int slot);
    int GetSubj(int slot, unsigned char* subj, long index, bool save, bool count);
    int AddSubj(int slot, unsigned char* subj);
    int UpdSubj(int slot, unsigned char* subj, long index);
    int GetLosuKey(int slot, unsigned char* losu, int32_t subjId);
    int CntReply(int slot);
    int GetReply(int slot, unsigned char* reply, long index);

    int SetTextRelation(int slot, int mode);
    int GetTextRelation(int slot);
    // Parent table and key id of the slot's text list; -1 ("Id to big").
    int FixTextRelation(int slot, int* parent, int* key);
    int CntText(int slot);
    int CntLocalText(int slot, int32_t userId);
    int GetTextIndex(int slot, uint32_t value, int key);
    // GetText of the text lists (named apart from the record accessor GetText).
    int GetTextAt(int slot, long index, unsigned char* text, unsigned char* author = nullptr,
                unsigned char* subj = nullptr, unsigned char* conf = nullptr,
                unsigned char* mark = nullptr, int slot2 = -1);
    int GetTextGlobal(int slot, int32_t number, unsigned char* text, long copy, int32_t* confs,
                      int confSize, bool held, bool save);
    int ReceTextGlobal(int slot, const unsigned char* text, const unsigned char* list, int count,
                       bool held);
    int AddText(int slot, bool local, unsigned char* commentAuthor, unsigned char* conf,
                unsigned char* subj, unsigned char* author, unsigned char* text, bool noMarks);
    // A letter into a mailbox of the slot's own person: `target` when it is
    // a mailbox, else the one holding the commented letter (an answer
    // written here), the personal one, the first. `held`: inside the
    // caller's Begin; `merge`: the addressee is known already, and a letter
    // by the own person is one written here. `conf`: the conference of the
    // text a personal answer (flag bit 3) comments, or null. 0 stored, 1
    // nothing stored (no author key, or a duplicate), 2 a duplicate that
    // told the stored copy all recipients read it.
    int AddMail(int slot, bool held, bool merge, unsigned char* addressee, unsigned char* subj,
                unsigned char* author, unsigned char* text, unsigned char* conf, bool noMarks,
                const unsigned char* target);
    // Moves the stored letter (by its service, mailbox and id) into the
    // mailbox `target`, or with null the one AddMail would choose; with its
    // subject, parts, recipients, comment links and read state.
    int MoveMail(int slot, const unsigned char* letter, const unsigned char* target);
    int AddTempText(int slot, unsigned char* text);
    int DelTempText(int slot, int32_t textId);
    int UpdText(int slot, unsigned char* text, unsigned char* newSubj);
    int DelText(int slot, long index);
    // The text by which a text is named in lists (styles 0, 1, 2).
    std::string TextIdentity(int32_t textId, int32_t number, const std::string& ident, int style);

    int CntObject(int slot);
    int GetObject(int slot, unsigned char* header, unsigned char* data, int size, long index);
    int AddObject(int slot, unsigned char* header, const unsigned char* data, int len, int partNo,
                  uint32_t partialId, bool fixed);
    int DelObject(int slot, long index);
    int UpdObject(int slot, long index, const unsigned char* header, const unsigned char* data,
                  int len);

    int UnMarkText(int slot, int32_t confId, const unsigned char* text, const unsigned char* subj,
                   bool held);
    int MarkText(int slot, int32_t groupId, int32_t confId, int32_t subjId, int32_t textId, bool held);
    int MarkText(int slot, const unsigned char* text);
    int MarkAll(int slot, long confPos);
    int FindFirstNew(int slot);
    int NextText(int slot, long* folderPos, long* confPos, long* subjPos, long* textIndex,
                 unsigned char* group, unsigned char* conf, unsigned char* subj, bool commentOrder,
                 bool wait);
    int UpdNews(int slot, int delta);
    int BuildComTree(int slot, bool held);
    // A copy of the comment tree as the last BuildComTree left it.
    std::vector<cComNode> ComTree() const;

    // ==== fetch list, recipients, send lists, clean, searches ====
    // (Queues.cpp, Clean.cpp, Search.cpp)
    int CntFetch(int slot);
    int GetFetchKey(int slot, unsigned char* fetch, int32_t textNo);
    int GetFetch(int slot, unsigned char* fetch, long index);
    int AddFetch(int slot, unsigned char* fetch, bool held);
    int IndexFetch(int slot);
    int UpdFetch(int slot, unsigned char* fetch, long index);
    int DelFetch(int slot, long index, bool held);
    int CntRece(int slot);
    int GetRece(int slot, unsigned char* rece, long index);
    int UpdRece(int slot, unsigned char* rece, long index);
    int DelRece(int slot, long index, bool held);
    int GetSend(int slot, unsigned char* send, long index, bool save);
    int IndexSend(int slot);
    int UpdSend(int slot, unsigned char* send, long index);
    int GetSenr(int slot, unsigned char* senr, long index, int scope);

    // The clean: StartClean gives step 0; then Clean(slot, 1) until 1
    // (finished) or -1; Clean(slot, 2) at the end.
    struct cCleanCounts {
        long texts = 0, persons = 0, confs = 0, kept = 0;
        int phase = 0;
    };
    int StartClean(int slot, int32_t bbsId);
    int Clean(int slot, int step);
    cCleanCounts CleanCounts() const;

    int StartFindText(int slot, const std::string& text, bool caseSensitive, bool subject, bool body,
                      bool header, bool oneConf, int32_t confId, uint32_t fromDate, uint32_t toDate);
    int FindTe();
    int StartFindConf(int slot);
    int FindCo();
    int FoundConf(int slot, const unsigned char* conf, bool held);
    int FindClear(int slot);
    int FindCoClear(int slot);
    // The search flag: 0 while a search runs; the user interface sets it to
    // stop a search, the worker when it has returned.
    int SearchFlag() const { return m_searchFlag.load(); }
    void StopSearch() { m_searchFlag.store(1); }
    // Waits for a search thread to end (the user interface polls instead).
    void JoinSearch();
    // Longest single hold of the store lock by the last search or clean
    // step, in microseconds (for the benchmark).
    long long LongestHoldMicros() const { return m_longestHold.load(); }


protected:
    // Ends the program after a repair attempt: on the store's own thread at
    // once; on a worker thread through EndCode() and UM_END_PROGRAM. Tests
    // replace it.
    virtual void EndProgram(int code);
    // The engine repair of an error kind inside one group transaction;
    // 0 when it fixed something.
    virtual int RunRepair(int kind);
    // The engine's error kind of the failure being reported (taken once).
    virtual int TakeFailureKind() { return TakeErrorKind(); }

private:
    struct cThreadError {
        bool quiet = false;
        bool reporting = false;
        std::string line;
    };
    cThreadError& ThreadError();
    const cThreadError* FindThreadError() const;
    int Fail(const char* op, const char* call, const char* file, int line);

    void ApplyDebugSettings();
    int NetworkSetting() const;
    int InitSlots(const char* op);
    int CreateDefaultServices();
    int Upgrade(int version);
    int UpgradeStep(int from);
    int RelinkTextsUnderAuthors();

    // Helpers inside an open transaction; engine failures return < 0 and
    // leave the report to the caller (who names the failing call).
    int FindBbs(int32_t bbsId);
    int32_t SlotUserId(int slot) const;
    int PositionOwnPerson(int slot);
    int NormalCheckpoint(int slot, const char* op, long counter, int32_t id);
    int RemoveOwnTexts(int slot, const char* op, int32_t personId, const unsigned char* conf);
    int DeleteSendEntries(const char* op);
    static int FolderKey(int mode);
    int FindPerson(int32_t userId);
    int FetchCurrent(int table, unsigned char* rec, int size);
    bool HasParent(int child, int parent, int key);
    int UnlinkIfLinked(int child, int parent, int key, long value);
    int AddLubbsAndOwnPerson(int slot, const char* op, int32_t bbsId, const unsigned char* luser,
                             bool& open);
    int CreateFolder(const char* op, unsigned char* group, int32_t owner, const std::vector<int>& keys);
    int FindFolderByName(const char* op, int32_t ownerId, const std::string& name,
                         unsigned char* group);
    int FindConfFolder(int key, int32_t userId, unsigned char* group);
    int FindMembershipFolder(const char* op, int32_t confId, int32_t userId, unsigned char* group, bool& listed);
    int AddLoco(const char* op, int32_t confId, int32_t groupId, uint32_t flags);
    int DeleteLocoTree(const char* op);
    int DeleteAuxiUnder(const char* op, int parent);
    int DeleteRulesUnder(int slot, const char* op, int parent);
    int DeleteReceUnderConf(const char* op);
    int DeleteSenrUnderConf(const char* op);
    int DeleteCurrentSenr(const char* op);
    int DeleteCurrentRece(const char* op);
    int DeleteCurrentRule(const char* op);
    // rule filter helpers (Filter.cpp)
    int SelectRuleConf(int slot, const cFilterText& in, const unsigned char* conf);
    int MoveTarget(int slot, uint32_t confId, unsigned char* conf);
    int CreateAutoText(int slot, cFilterText& in, const unsigned char* conf,
                       const unsigned char* rule, int action);
    bool AnsweredLately(const std::string& sender, int64_t now, bool record);
    // export and import helpers (Export.cpp, Import.cpp)
    struct cImportPass;
    bool RunHoldsLong(const char* op);
    int ExportSenr(int slot, store::cExportWriter& out, int scope);
    int ExportRule(int slot, store::cExportWriter& out, int scope);
    int ExportWriteFailed(const char* op);
    int ExportBbsTo(int slot, int32_t bbsId, store::cExportWriter& out, cUtil& util, cTextLineWriter* lines);
    int ExportTexts(int slot, store::cExportWriter& out, cTextLineWriter& lines, int32_t bbsId, int32_t confId,
                    cUtil& util);
    int ExportText(int slot, store::cExportWriter& out, cTextLineWriter& lines, const unsigned char* text);
    int ImportText(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportBody(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportBodyEnd(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportPass(int slot, int32_t bbsId, FILE* file, int pass, bool quiet);
    int ImportFileError(const char* op, const char* call);
    int ImportRecord(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportService(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportLuser(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportFolder(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportConf(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportMember(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportRule(int slot, cImportPass& st, const store::cExportRecord& rec);
    int ImportEntry(int slot, cImportPass& st, const store::cExportRecord& rec);
    // The user's mailbox of that name into box: 0, kNotFound, or -1.
    int FindMailBoxNamed(int slot, const std::string& name, unsigned char* box);
    // ==== end of the filter's and export's helpers ====
    int DelConfInTrans(int slot, int32_t confId);
    int FolderRelinkConf(int32_t confId, bool mailbox, bool memberList);
    int LayoutFolder(const unsigned char* bbs, const unsigned char* conf, std::string& folder,
                     bool& join);
    long LocalUserCount(int32_t bbsId);
    // ==== history tables (History.cpp), inside the caller's transaction
    // where they do not begin one; failures reported under op ====
    int PositionHistoryList(int table, int32_t bbsId, const char* op);
    int CntHistory(int slot, int table, int32_t bbsId, const char* op);
    int GetHistory(int slot, int table, unsigned char* rec, long index, int32_t bbsId, bool save,
                   const char* op);
    int InsertHistory(int slot, int table, unsigned char* rec, const char* op);
    int UpdHistory(int slot, int table, unsigned char* rec, long index, int32_t bbsId, const char* op,
                   int (*check)(const unsigned char*));
    int DeleteHistoryRow(int table, long index, const char* op);
    int DelHistory(int slot, int table, long index, bool held, const char* op);

    std::mutex m_longMutex;
    int m_longHolders = 0;

    mutable std::mutex m_errMutex;
    std::map<std::thread::id, cThreadError> m_errors;

    mutable std::mutex m_slotMutex;
    std::array<int16_t, kSlots> m_folderMode{};
    std::array<long, kSlots> m_confCount{};
    std::vector<std::vector<unsigned char>> m_slotUser;  // kSlots x User::Size
    std::vector<unsigned char> m_luser;                  // Luser::Size

    // rule filter state (Filter.cpp): the text creator and, per service and
    // sender, when an automatic answer last went out
    mutable std::mutex m_filterMutex;
    cTextCreator* m_textCreator = nullptr;
    std::map<std::string, int64_t> m_autoAnswered;
    // export and import job (Jobs.cpp); declared last so that the job
    // thread is joined before any other member goes
    std::atomic<bool> m_jobStop{false};
    std::atomic<bool> m_jobDone{true};
    std::atomic<int> m_jobResult{0};
    std::string m_jobError;  // written by the job thread before m_jobDone
    std::atomic<int> m_endCode{-1};
    std::thread::id m_owner = std::this_thread::get_id();
    std::shared_ptr<std::thread> m_job;
    // ==== end of the filter's and export's members ====

    // ==== texts, read state, clean, searches (private) ====
    int32_t SlotBbsId(int slot);
    int PositionSlotText(int slot, const char* op);
    int FixTextReply(unsigned char* text, int32_t confId, int32_t commentAuthor, bool* moved = nullptr);
    int LinkWaitingComments(const unsigned char* text);
    // The lists of waiting comments (Replies.cpp).
    void NoteWaitingComment(const unsigned char* text);
    void ForgetWaitingComments();
    bool HasWaitingList(int32_t confId);
    std::vector<int32_t> WaitingFor(int32_t confId, int32_t number);
    int ListWaitingComments(int32_t confId, long count);
    int FindOrAddPerson(int slot, const char* op, unsigned char* user);
    int ChooseMailBox(int slot, const unsigned char* text, const unsigned char* target, unsigned char* box);
    int ListAsWritten(const char* op, int32_t personId, int32_t boxId, int32_t textId);
    int LinkLetterForOwner(int slot, const char* op, const unsigned char* text, int32_t subjId, bool written,
                           bool readCheck, bool noMarks);
    int RelateNewText(const unsigned char* text, const unsigned char* subj, int32_t subjId);
    int LinkAuthor(const unsigned char* text);
    int FindOrAddSubject(unsigned char* subj);
    long GiveTextId(unsigned char* text);
    int MarkUnreadFor(int32_t personId, int32_t confId, const unsigned char* text, int32_t subjId);
    int MarkUnreadInLoco(int32_t personId, const unsigned char* text, int32_t subjId, int32_t folderId,
                         bool newText);
    long MarkReadFor(int32_t personId, int32_t confId, int32_t subjId, int32_t textId);
    int AddToNews(int32_t personId, int delta);
    int AddToCurrentNews(int32_t personId, int delta);
    int FindTextById(int32_t bbsId, int32_t confId, int32_t textId);
    int NextFreeNumber(unsigned char* text, bool* duplicate);
    int UnlinkTextFromSubject(const unsigned char* text);
    int RemoveTextChecks(const unsigned char* conf, const unsigned char* text, int localUsers,
                         bool* kept);
    int DeleteSubjectIfEmpty(int32_t confId);
    int CleanStep0(int slot);
    int CleanTexts(int slot);
    int CleanPersons(int slot);
    int CleanConfs(int slot);
    int CleanHistory(int slot);
    int SearchOneConf(int slot, int32_t confId, int32_t personId, long* found);
    int TextMatches(const unsigned char* text, const std::string& needle);
    void NoteHold(long long micros);
    int ReassembleParts(unsigned char* text, int total);
    void TreeMarkRead(int32_t textId, bool unread);

    // Per conference that needed one: commented number -> id of a text
    // that waited for it (Replies.cpp).
    std::mutex m_waitMutex;
    std::map<int32_t, std::unordered_multimap<int32_t, int32_t>> m_waiting;

    mutable std::mutex m_textMutex;
    std::array<int16_t, kSlots> m_textMode = [] {
        std::array<int16_t, kSlots> a{};
        a.fill(1);
        return a;
    }();
    std::vector<cComNode> m_tree;
    std::map<int32_t, long> m_treeIndex;
    int32_t m_treeConf = 0, m_treeLast = 0;
    int m_treeFolderPos = 0, m_treeConfPos = 0;

    struct cCleanState {
        int32_t bbsId = 0;
        int slot = 0;
        int phase = 0;
        long confPos = 0, confCount = 0, textPos = 0, textCount = 0;
        long personPos = 0, seenPos = 0, seenCount = 0;
        int32_t confId = 0;
        uint32_t oldest = 0;
        long maxTexts = 0;
        bool inactive = false;
        long localUsers = 0;
        int64_t now = 0;
        std::vector<unsigned char> bbs;
        cCleanCounts counts;
    } m_clean;

    struct cSearchState {
        int slot = 0;
        std::string text;
        bool caseSensitive = false, subject = false, body = false, header = false, oneConf = false;
        int32_t confId = 0;
        uint32_t fromDate = 0, toDate = 0;
        long counter = 0;
    } m_search;
    std::atomic<int> m_searchFlag{1};
    std::atomic<long long> m_longestHold{0};
    // Owns a search thread: stops and joins it before the store goes.
    struct cSearchJob {
        std::thread thread;
        std::atomic<int>* flag = nullptr;
        ~cSearchJob() {
            if (flag) flag->store(1);
            if (thread.joinable()) thread.join();
        }
    };
    std::unique_ptr<cSearchJob> m_searchJob;
};

// Reports the failing engine call and gives -1: the store's one way out of
// an operation after an engine failure.
#define BBS_FAIL(op, call) Fail((op), (call), __FILE__, __LINE__)
