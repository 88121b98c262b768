// Cdb.h — the database engine: the whole manual is this comment.
//
// WHAT IT IS
//   One file of 2048-byte blocks (".dbs"): block 0 is the header, blocks
//   1, 513, 1025, ... are allocation maps, every other block belongs to one
//   table (1..27) or is free. A table row is an opaque byte string, packed
//   (run-length + scramble, see Format.h) and cut into chunks of 200 bytes.
//   The only structure the engine knows is the relation: the current row of
//   a parent table owns, per (child table, key id 0..7), a counted key index
//   of child rows ordered by a numeric u32 key or by the virtual Compare()
//   of whole rows (a "record key"). Every table has a current row (cursor).
//
// RESULT CONVENTION
//   DB_OK (0) success; DB_ERROR (-1) failure, already reported: the text is
//   in LastError() as "Operation:  message" (at most 79 characters) and, with
//   the trace on, a line in DATABASE.TRC; DB_NOTFOUND (-2) where a lookup
//   says so. Counts, indexes and keys are >= 0. After any failure inside
//   Begin the caller must RollBack(): nothing of a failed transaction ever
//   reaches the file.
//
// TRANSACTIONS AND THREADS
//   Every call below except the constructor, Create and Open runs inside a
//   transaction: Begin ... Commit/RollBack (write) or BeginRead ... EndRead
//   (read). One re-entrant lock per engine serialises whole transactions
//   between threads; Begin/BeginRead take it, Commit/RollBack/EndRead drop
//   it. Transactions do not nest ("Begin already executed").
//   BeginTrans ... CommitTrans: one thread groups several transactions under
//   one hold of the lock (its Begin/Commit inside only set the state). A
//   failure inside the group: RollBack ends the whole group and the lock.
//   Only the thread that began a transaction can commit, roll back or end
//   it; the same calls from another thread do nothing and return 0.
//   BeginLong ... CommitLong: a long transaction (a connection run) — Commit
//   keeps dirty blocks in memory until 2048 are dirty or FlushLong /
//   CommitLong. RollBack undoes only the failing transaction, never what
//   other transactions of the long transaction already committed.
//   A write transaction holds at most kMaxDirty (65,536) changed blocks
//   (128 MiB; a 16 MB row fits); one more fails "Transaction too large" and
//   the RollBack that follows loses nothing that was committed.
//   Writes happen only at Commit / FlushLong / CommitLong, in block order.
//   The block cache holds DB_CACHE_BLOCKS blocks (32 MiB) or, for a larger
//   file, the file's blocks and a quarter more up to an eighth of the
//   machine's memory (at most 2 GiB), besides the changes of a large
//   transaction.
//
// FILE
//   Create(path, network)   new (truncated) file, header only (2048 bytes).
//   Create(path, network, true)  the same, but only where no file (and no
//                           link) is: an existing one fails "File exists".
//   Open(path, network)     "File %s doesn't exist", "Illegal database",
//                           "Illegal version". On a header failure the read
//                           transaction is left open for the caller's EndRead.
//   Close()                 closes the file.
//   network: 0 off, 1 on for a network file system, 2 on: the file is then
//   closed after every transaction and the cache dropped at every Begin.
//   A file is locked (fcntl OFD) against writers of other processes.
//
// TABLES AND ROWS (W = needs Begin, A = Begin or BeginRead)
//   CreateTable(t)                 W  mark table t (1..27) in the header.
//   Insert(t, data, len)           W  new row, becomes t's current row.
//   Update(t, data, len)           W  replace the current row's data.
//   Delete(t)                      W  delete the current row (UnRelate first).
//   Relate(c, p, k, key)           W  current row of c becomes a child of p's
//   Relate(c, p, k)                   current row under key id k, by numeric
//                                     key or by record key (Compare()).
//   UnRelate(c, p, k, key|-1)      W  remove that membership.
//   GenerateKey(t)                 W  next id of the one database-wide counter
//                                     (1 first; never reused; t ignored).
//   Fetch(t, buf, size)            A  decoded length of the current row (at
//                                     most size; the rest is dropped).
//   FindFirst(t)                   A  first row in file order; -1 "No block found".
//   FindNext(t)                    A  next row in file order after the current
//                                     row; DB_NOTFOUND after the last.
//   FindKey(c, p, k, key)          A  child with numeric key under p's current
//                                     row becomes c's current row; -2 if none.
//   FindRecord(c, p, k, row, len)  A  the same by record key.
//   FindIndex(c, p, k, i, &key)    A  the i-th child (0-based) becomes current;
//                                     i >= count: "Index out of range".
//   FindParent(c, p, k, n)         A  the n-th parent (of table p, key id k) of
//                                     c's current row becomes p's current row.
//   GetIndex(c, p, k, key|-1)      A  position of c's current row under p.
//   GetCount(c, p, k)              A  number of children (0 if no index).
//   SaveStatus(slot, t|-1)         A  copy cursors (all tables or table t) to
//   RestoreStatus(slot, t|-1)         / from status slot 0..62. A restored
//                                     cursor is never stale: a row that moved
//                                     or was deleted meanwhile is followed or
//                                     dropped, and cached index positions are
//                                     found again.
//   Virtual Compare(c, k, a, alen, b, blen): sign orders record keys
//   (default: bytes over the shorter length, shorter first). Virtual
//   TableName(t): "table_%i" by default, for messages. Virtual
//   RecordKeyBytes(c, k): the leading bytes of a row Compare() needs
//   (default 1000); stored rows are read only that far to be compared.
//
// CHECKS, TRACE, ERRORS
//   CheckIndex(blk, rec)  verify one index (counts repaired in place, order
//   checked). SetCheckTree(1) checks after every index change. SetTrace(mask)
//   opens DATABASE.TRC in the state folder; mask bit DB_TRACE_DUMP adds block
//   and key dumps. TakeErrorKind() returns (and clears) DB_ERRKIND_MISSING
//   (a record was missing) or DB_ERRKIND_INDEX (an index position was
//   inconsistent) with ErrorBlock()/ErrorRecord(); TakeLastError() the text.
//
// THREADING OF THE OBJECT: all members may be called from any thread; every
// member except Begin*/Commit*/RollBack/EndRead must be called inside a
// transaction of the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Result codes.
enum { DB_OK = 0, DB_ERROR = -1, DB_NOTFOUND = -2 };

class cDbJournal;   // DbJournal.h
struct cDbIoHook;   // DbJournal.h
struct iovec;       // <sys/uio.h>

// Tables, keys, status slots.
enum {
  DB_TABLE_MIN = 1,
  DB_TABLE_MAX = 27,        // table ids 1..27
  DB_TABLES = 28,           // status entries 0..27
  DB_KEY_MAX = 7,           // key ids 0..7
  DB_KEYS = 8,
  DB_STATUS_SLOTS = 63,     // status slots 0..62 (the store uses 0..61)
  DB_BLOCKSIZE = 2048,
  DB_CACHE_BLOCKS = 16384,  // cached blocks (32 MiB)
};

// Object types in a record's object list.
enum {
  DB_PARENT = 0,            // 0..7: key id; index root of this row's children
  DB_CHILD = 0x80,          // 0x80 + key id: this row's parent head
  DB_SUBREC = 251,          // continuation (flag 0 data, 1 data + objects)
  DB_KEYNODE = 252,
  DB_KEYLEAF = 253,
  DB_OBJEND = 255,
};

// Error location kinds (TakeErrorKind).
enum { DB_ERRKIND_NONE = 0, DB_ERRKIND_MISSING = 1, DB_ERRKIND_INDEX = 2 };

// Trace mask bits (SetTrace).
enum {
  DB_TRACE_PUBLIC = 0x0001,
  DB_TRACE_PRIVATE = 0x007C,
  DB_TRACE_MESSAGE = 0x1F80,
  DB_TRACE_DUMP = 0x8000,
};

// Transaction states.
enum { DB_TRANS_NONE = 0, DB_TRANS_WRITE = 1, DB_TRANS_READ = 2 };

// Per-table cursor state; one array of DB_TABLES is the current set, and
// DB_STATUS_SLOTS more are the saved sets.
struct cDbRelCache {
  int16_t keyId = -1;       // key id of the cached relation with relParent
  int32_t index = -1;       // current row's index in it
  int64_t key = -1;         // key value used to find it
};
struct cDbTableStatus {
  int32_t curBlk = 0;       // current row (0 = none)
  uint16_t curRec = 0;
  int32_t leafBlk = 0;      // last index leaf visited by FindIndex
  uint16_t leafRec = 0;
  int32_t leafBase = 0;
  int16_t leafCount = 0;
  int16_t relParent = -1;   // cached relation's parent table
  uint64_t generation = 0;  // table write generation when last valid
  // Read only while relParent names the parent, and written whole whenever
  // relParent is set: one entry serves, which keeps a saved set of cursors
  // small enough to copy on every store call.
  cDbRelCache rel;
};

// What VerifyFile counts (for orbalux-tool stat and check).
struct cDbFileStats {
  struct cTable {
    long blocks = 0;
    long rows = 0;
    long long bytes = 0;
  };
  cTable tables[DB_TABLES];
  long freeBlocks = 0;
  long mapBlocks = 0;
  long indexes = 0;
};

class Cdb {
 public:
  Cdb();
  virtual ~Cdb();
  Cdb(const Cdb&) = delete;
  Cdb& operator=(const Cdb&) = delete;

  // Record-key order: negative, zero, positive as search sorts before, equal
  // to, after stored. Only the sign is used.
  virtual int Compare(int childTable, int keyId, const uint8_t* search, int searchLen,
                      const uint8_t* stored, int storedLen);
  // How many leading bytes of a row Compare() looks at for the record key of
  // (childTable, keyId): rows are read and decoded only that far for each
  // comparison. The default, 1000, is the most that ever takes part; a
  // smaller value must cover every byte Compare() reads.
  virtual int RecordKeyBytes(int childTable, int keyId);
  // Name of a table for messages and tools.
  virtual std::string TableName(int table);
  // Clears what a dump must not show of a decoded row of the table (secrets
  // such as passwords); the engine itself knows of none.
  virtual void BlankForDump(int table, uint8_t* row, size_t len);

  // File.
  int Create(const char* path, int network, bool exclusive = false);
  int Open(const char* path, int network);
  int Close();
  bool IsOpen() const { return m_fd >= 0; }
  const std::string& FileName() const { return m_path; }
  // Rollback journal FILE + "-journal" (DbJournal.h): every flush is all or
  // nothing, and Open rolls back one cut short by a crash. On by default;
  // off only to measure its cost. Set before Create/Open.
  void SetJournal(bool on) { m_useJournal = on; }
  bool JournalOn() const { return m_useJournal; }
  // Removes the journal beside a database path and syncs its directory, for
  // whoever puts another file in the database's place. 0, or -1 (errno).
  static int RemoveJournal(const std::string& dbPath);
  // Test hook of the file layer (DbJournal.h); nullptr for none.
  void SetIoHook(cDbIoHook* hook);

  // Transactions.
  int Begin();
  int Commit();
  int RollBack();
  int BeginRead();
  int EndRead();
  int BeginTrans();
  int CommitTrans();
  int BeginLong();
  int CommitLong();
  int FlushLong();
  int TransState() const { return m_state; }
  // Whether the calling thread has a BeginTrans group open.
  bool InGroup() const { return m_owner.load() == std::this_thread::get_id(); }
  bool InLong() const { return m_long; }
  // Changed blocks that wait for the next flush. A caller that runs many
  // short transactions inside a long one flushes by it, so that no flush
  // holds the lock long.
  int DirtyBlocks() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_dirty;
  }
  // Committed blocks wait in the cache and in the journal until a
  // checkpoint writes them to the file and syncs it (on its own now and
  // then, and at Close). This one is for a caller that reads the file
  // itself; nothing uncommitted is written. Without emptyJournal the
  // journal file keeps its length and the next flush starts it again from
  // its header, as the engine's own checkpoints do.
  int Checkpoint(bool emptyJournal = true);

  // Tables and rows.
  int CreateTable(int table);
  int Insert(int table, const void* data, int len);
  int Update(int table, const void* data, int len);
  int Delete(int table);
  int Relate(int child, int parent, int keyId, uint32_t key);
  int Relate(int child, int parent, int keyId);
  int UnRelate(int child, int parent, int keyId, long key);
  long GenerateKey(int table);
  int Fetch(int table, void* buf, int size);
  int FindFirst(int table);
  int FindNext(int table);
  int FindKey(int child, int parent, int keyId, uint32_t key);
  int FindRecord(int child, int parent, int keyId, const void* row, int len);
  int FindIndex(int child, int parent, int keyId, long index, uint32_t* keyOut = nullptr);
  int FindParent(int child, int parent, int keyId, int n);
  long GetIndex(int child, int parent, int keyId, long key);
  long GetCount(int child, int parent, int keyId);
  int SaveStatus(int slot, int table);
  int RestoreStatus(int slot, int table);
  // The current row of a table as a record address (0 when none).
  int32_t CurrentBlock(int table) const { return m_cur[table].curBlk; }
  uint16_t CurrentRecord(int table) const { return m_cur[table].curRec; }
  // Whether table t has been created (header marker).
  int TableExists(int table);

  // Settings, trace, errors.
  void SetCheckTree(int on) { m_checkTree = on; }
  void SetCheckSave(int on) { m_checkSave = on; }
  int SetTrace(unsigned mask);
  unsigned TraceMask() const { return m_traceMask; }
  void SetTraceDir(const std::string& dir) { m_traceDir = dir; }
  std::string LastError() const;
  std::string TakeLastError();
  int TakeErrorKind();
  int32_t ErrorBlock() const { return m_errBlk; }
  uint16_t ErrorRecord() const { return m_errRec; }
  void ClearError();
  // Format the error "op:  message", keep it as the last error, trace it.
  void Error(const char* op, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Write one time-stamped line to the trace (when it is open).
  void Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Index check (counts repaired in place, order verified).
  int CheckIndex(int32_t rootBlk, uint16_t rootRec);
  int CheckLeaf(int32_t blk, uint16_t rec);

  // Whole-file check inside BeginRead: every map entry against its block's
  // record list, every object list, every index (counts, order, links).
  // Each fault goes to report; returns the number of faults.
  long VerifyFile(const std::function<void(const std::string&)>& report, cDbFileStats* stats = nullptr);
  // Whole-file repair inside Begin: references to missing records removed
  // (RelRecRef), then every index's counts and KeyPtrs set right. Each step
  // goes to report; returns the number of references and indexes mended,
  // or -1 on a failure (the caller rolls back).
  long RepairFile(const std::function<void(const std::string&)>& report);

  // Cache preload for tables (ids ended by -1); needs BeginRead.
  long ReadTables(const int* tables);

  // Limits. The block bound exists for tests of the "Data base full" path.
  void SetBlockLimit(int64_t blocks) { m_blockLimit = blocks; }
  static constexpr int kMaxDirty = 65536;
  // The journal is emptied (the file synced) once it holds this much.
  static constexpr int64_t kCheckpointBytes = 64 << 20;
  static constexpr int kCheckpointSlice = 2048;  // blocks written ahead of it per flush
  void SetDirtyLimit(int blocks) { m_dirtyLimit = blocks; }

  // Statistics for tools and tests.
  int64_t LogicalSize() const { return m_logical; }
  uint64_t FileGeneration() const { return m_writeCount; }
  long RebuildCount() const { return m_rebuilds; }

  // ---- Storage layer: blocks, maps, cache ----
  uint8_t* Blk(int32_t block, bool forWrite, bool reload = false);
  int SetDirtyBlk(int32_t block);
  int ReadBlk(int32_t block, uint8_t* buf);
  int WriteBlk(int32_t block, const uint8_t* buf);
  int GetSpace(int32_t block);
  int GetMapEntry(int32_t block, int* table, int* used);
  int AllocSpace(int32_t block, int delta);
  int32_t FindSpace(int table, int size);
  int32_t AllocBlk(int table);
  int FreeBlk(int32_t block);
  int Flush();

  // ---- Records and objects ----
  int FindRec(const uint8_t* buf, int32_t block, uint16_t rec);
  int InsRec(int table, const void* data, int len, int extra, int32_t* outBlk, uint16_t* outRec,
             bool chunk, bool head, bool pack, bool internal);
  int DelRec(int32_t block, uint16_t rec, bool wholeChain);
  int GetRec(int32_t block, uint16_t rec, void* buf, int size);
  int UpdRec(int32_t* block, uint16_t* rec, int table, const void* data, int len);
  int FindObj(int32_t* block, uint16_t* rec, int* offset, int table, int type, int n);
  int FindSub(const uint8_t* buf, int* offset);
  int InsObj(int32_t* block, uint16_t* rec, int table, const uint8_t* obj);
  int DelObj(int32_t block, uint16_t rec, int table, int type, int n);
  int SplitRec(int32_t* block, uint16_t* rec, int table);
  int MoveRec(int32_t* block, uint16_t* rec, int32_t prevBlk, uint16_t prevRec, int extra, int table);
  int NextBlk(int table, int32_t* block, uint16_t* rec);
  // Packing codec: returns the packed/unpacked length; unpack into a smaller
  // buffer stops at its size; out = nullptr measures.
  static int PackData(const uint8_t* in, int len, uint8_t* out, int outSize);
  static int UnpackData(const uint8_t* in, int len, uint8_t* out, int outSize);

  // ---- Key index ----
  int FindRoot(int32_t* block, uint16_t* rec, int childTable, int keyId);
  int UpdKey(int32_t* block, uint16_t* rec, bool insert, int childTable, int parentTable, int keyId,
             uint32_t key, bool recordKey, long* outIndex, int32_t childBlk, uint16_t childRec);
  int DelKey(int32_t block, uint16_t rec, int childTable, int keyId, long position, bool locate);
  int UpdParent(int32_t tBlk, uint16_t tRec, int32_t oldBlk, uint16_t oldRec, int32_t newBlk,
                uint16_t newRec, int32_t kpBlk, uint16_t kpRec, bool top);
  int LocateKey(int32_t* block, uint16_t* rec, int childTable, int keyId, long* position,
                bool decrement);
  int LocateIndex(int32_t pBlk, uint16_t pRec, int childTable, int keyId, int32_t cBlk,
                  uint16_t cRec, long* outIndex);
  int SearchNode(int32_t blk, uint16_t rec, int32_t cBlk, uint16_t cRec, long* counter, int depth = 0);
  // Position of child (cBlk, cRec) in the run of entries with this numeric
  // key around position start; DB_NOTFOUND when it is not in the run.
  int FindInKeyRun(int32_t pBlk, uint16_t pRec, int childTable, int keyId, uint32_t key, long start,
                   int32_t cBlk, uint16_t cRec, long* outIndex);
  int BalanceTree(int32_t* rootBlk, uint16_t* rootRec, int parentTable);

  // ---- Dumps (to the trace, with DB_TRACE_DUMP) ----
  // A block is shown as raw hex only when its table holds no secrets
  // (BlankForDump); otherwise row by row, decoded and blanked.
  void DumpBlock(const uint8_t* buf);
  void DumpBlock(const uint8_t* buf, int32_t block, int table);
  void DumpKeys(int32_t block, uint16_t rec);
  void DumpNode(int32_t block, uint16_t rec, int level);

  // ---- Packing and repair ----
  // Packing needs BeginRead (no long transaction, no unfinished flush in
  // the journal). InitCompress: 0 ready, 1 nothing to free, -1 error; total/used
  // are the blocks of the file now and after packing. Compress: 0 one block
  // copied, 1 done (the packed file has replaced the database; cursors are
  // reset), -1 error (the copy is discarded). EndCompress(true) discards an
  // unfinished copy; EndCompress(false) on an unfinished copy also discards
  // it and fails. Until the replacement the database file is never written.
  int InitCompress(long* total, long* used);
  int Compress();
  int EndCompress(bool discard);
  int RelRecRef(int32_t block, uint16_t rec, int table);
  int Repair(int kind);

 private:
  struct cSlot;
  struct cUndo;
  struct cSpaceIndex;
  struct cBalanceSlot;
  struct cPack;

  // packing and repair internals
  int PackBlock(uint8_t* buf, int32_t oldBlk, int table, int used);
  int PackReference(uint8_t* p, int32_t inBlock);
  int WritePackGroup();
  int FinishPack();
  void DropPack();
  bool RecordExists(int32_t block, uint16_t rec);
  long FixReferencesTo(int32_t block, uint16_t rec, int table);
  int RootOwner(int32_t rootBlk, uint16_t rootRec, int32_t pBlk, uint16_t pRec, int* childTable, int* keyId);
  int RemoveLeafEntry(int32_t leafBlk, uint16_t leafRec, int pos, int table,
                      std::vector<std::array<int32_t, 4>>* touched);
  int RepairTree(int32_t blk, uint16_t rec, int depth, long* count, uint32_t* minKey, int32_t* minBlk,
                 uint16_t* minRec);
  int RepairIndex(int32_t rootBlk, uint16_t rootRec);
  long MendCutTail(const std::function<void(const std::string&)>& report);
  bool TableHoldsSecrets(int table);

  // cache internals
  int PickSlot(bool reload);
  int CacheWanted() const;
  int FindSlot(int32_t block) const;
  void IndexSlot(int32_t block, int slot);
  void UnindexSlot(int32_t block);
  int MarkDirty(int slot);
  void EmptySlot(int slot);
  void ResetCache();
  void LruRemove(int slot);
  void LruPushBack(int slot);
  void LruPushFront(int slot);
  int RebuildSpaceIndex();
  void TrimExtraSlots();
  uint32_t Checksum(const uint8_t* buf) const;
  int SetMapEntry(int32_t block, int table, int used);
  int CutFileIfShrunk();
  int OpenFile(bool forWrite, const char* op);
  int CloseFile(const char* op);
  int CheckFreeSpace();
  bool NetworkModeFor(const char* path, int network);
  int RefreshSizes(const char* op);

  // records internals
  int PackInto(const void* data, int len, std::vector<uint8_t>& out, const char* op);
  int RecordEnd(const uint8_t* buf, int off, int* objStart, int* objEnd, const char* op);
  int ListEnd(const uint8_t* buf, const char* op, int32_t block = -1);
  int NewRecordNumber(const uint8_t* buf, int32_t block);
  struct cRecInfo;
  int RecInfo(int32_t block, uint16_t rec, cRecInfo* info, const char* op);
  int ResizeRecData(int32_t block, uint16_t rec, int newLen, int* offOut);
  int ShiftBlock(int32_t block, uint8_t* buf, int pos, int count);
  int AppendObj(int32_t block, uint16_t rec, const uint8_t* obj, int objEnd = -1);
  int NextHead(int table, int32_t* block, uint16_t* rec, bool after);
  void LayoutChanged(int32_t block);
  uint16_t* BuiltDirectory(int32_t block);
  void MoveDirectory(int32_t block, int from, int delta);
  void DirectoryRecord(int32_t block, uint16_t rec, int off, bool added);
  const uint16_t* RecordDirectory(const uint8_t* buf, int32_t block);
  int SetSubrec(int32_t block, uint16_t rec, int32_t tBlk, uint16_t tRec, int flag);

  // index internals

 public:
  struct cKeyRef;  // an index leaf or node copied out of its block

 private:
  int KeyPrefix(int childTable, int keyId);
  int CompareKey(int childTable, int keyId, bool recordKey, uint32_t key, uint32_t entryKey, int32_t eBlk,
                 uint16_t eRec, int* result);
  int ReadKeyRef(int32_t blk, uint16_t rec, cKeyRef* k, const char* op);
  int WriteKeyRef(const cKeyRef& k);
  int NewKeyRef(cKeyRef* k, int parentTable);
  int ReplaceParentPointer(int32_t rowBlk, uint16_t rowRec, int32_t oldBlk, uint16_t oldRec, int32_t newBlk,
                           uint16_t newRec);
  int UpdParentKey(int32_t tBlk, uint16_t tRec, int32_t oldBlk, uint16_t oldRec, int32_t newBlk, uint16_t newRec,
                   int32_t kpBlk, uint16_t kpRec, uint32_t kpKey, bool top);
  int RemoveNode(const cKeyRef& t, int32_t goneBlk, uint16_t goneRec);
  int ReplaceChild(const cKeyRef& x, int32_t yBlk, uint16_t yRec);
  int PropagateMin(const cKeyRef& x, uint32_t key, int32_t eBlk, uint16_t eRec);
  int InsertIntoLeaf(cKeyRef& leaf, int pos, uint32_t key, int32_t cBlk, uint16_t cRec, int parentTable,
                     bool* split);
  int FindRootOfIndex(int32_t blk, uint16_t rec, int32_t* rootBlk, uint16_t* rootRec, int* top);
  int PathDepth(int32_t blk, uint16_t rec, int* depth);
  long IndexCount(int32_t rootBlk, uint16_t rootRec, const char* op);
  int ReadLeafEntry(int32_t blk, uint16_t rec, long pos, int* used, uint32_t* key, int32_t* eBlk, uint16_t* eRec);
  int FindLeaf(int32_t blk, uint16_t rec, int parentTable, int depth);
  int CombineSlots(int parentTable, const cBalanceSlot& left, const cBalanceSlot& right, cBalanceSlot* out);
  int RotateAfterSplit(const std::pair<int32_t, uint16_t>* path, size_t pathLen, int parentTable);
  int Rotate(int32_t xBlk, uint16_t xRec, bool left, int parentTable);
  int FirstEntryOf(int32_t blk, uint16_t rec, uint32_t* key, int32_t* eBlk, uint16_t* eRec);
  int SetIndexParent(int32_t blk, uint16_t rec, int32_t pBlk, uint16_t pRec);
  int CheckLeafImpl(int32_t blk, uint16_t rec, int32_t expectParentBlk, uint16_t expectParentRec, int depth,
                    long* count, uint32_t* minKey, int32_t* minBlk, uint16_t* minRec);

  // table internals
  bool InWrite(const char* op);
  bool InAny(const char* op);
  bool HasCurrent(int table, const char* op);
  void ResetTable(int table);
  void TouchTable(int table);
  void Relocate(int table, int32_t oldBlk, uint16_t oldRec, int32_t newBlk, uint16_t newRec);
  int RelateImpl(int child, int parent, int keyId, uint32_t key, bool recordKey);
  int FindByKey(int child, int parent, int keyId, uint32_t key, bool recordKey, const void* row, int len,
                const char* op);
  int BeginState(int want, const char* op);
  void UndoTransaction();
  std::unique_ptr<uint8_t[]> TakeImage();
  void ReturnImage(std::unique_ptr<uint8_t[]> image);
  void ReleaseBefore(cSlot& sl);
  void MarkClean(int slot);
  std::vector<int> DirtySlots();
  int WriteSlots(const std::vector<int>& slots, bool journalled = false);
  int WriteRun(int32_t first, iovec* iov, int count, bool journalled = false);
  int WriteUnwritten(std::vector<int> slots);
  int WriteUnwrittenFrom(int victim);
  std::vector<int> OldestUnwritten(int count, int look);
  void RestoreJournalled(int s);
  void ClearUndo();
  void DiscardDirty();
  bool OwnsTransaction() const;
  int FlushUnderLock(bool endLong, const char* op);
  void DropCaches(cDbTableStatus& st);
  int CheckFaultCount() const { return m_checkFaults; }

  // file
  std::string m_path;
  int m_fd = -1;
  bool m_fdWritable = false;
  int64_t m_logical = 0;
  int64_t m_physical = 0;
  int64_t m_logicalAtBegin = 0;
  bool m_grown = false;
  bool m_network = false;
  int64_t m_blockLimit = 0;
  int m_dirtyLimit = kMaxDirty;
  uint64_t m_writeCount = 0;
  bool m_useJournal = true;
  std::unique_ptr<cDbJournal> m_journal;         // while open for writing
  cDbIoHook* m_ioHook = nullptr;
  int64_t m_logicalLow = 0;  // lowest end since the file was last cut to it
  int64_t m_reserved = 0;    // room taken for the file up to here
  int m_unwritten = 0;       // slots with unwritten set
  bool m_writebackStarted = false;  // for the coming checkpoint
  int64_t m_journalledEnd = 0;  // the end as of the last flush to the journal
  int WriteJournaled(const std::vector<int>& slots);
  int CheckpointJournal(const char* op, bool empty = true);
  void PrepareCheckpoint();

  // cache
  std::vector<cSlot> m_slots;
  std::vector<int32_t> m_direct;                 // slot or -1, by block number
  std::unordered_map<int32_t, int> m_far;        // blocks past the table's reach
  int m_cacheMax = DB_CACHE_BLOCKS;              // from the machine's memory
  int m_slotsUsed = 0;
  int m_dirty = 0;
  std::vector<int> m_dirtyList;  // every dirty slot, and some that no longer are
  int32_t m_useCounter = 0;
  int m_lruHead = -1, m_lruTail = -1;            // clean slots, oldest first
  std::unique_ptr<uint8_t[]> m_reloadBuf;         // the packer's read buffer
  int64_t m_freeHint = 2;                        // no free block below this
  std::unique_ptr<cSpaceIndex> m_space;
  std::vector<cUndo> m_undo;                     // per-transaction before-images
  std::vector<std::unique_ptr<uint8_t[]>> m_imagePool;  // their buffers, for reuse
  uint64_t m_txnSerial = 0;

  // settings
  int m_checkTree = 0;
  int m_checkSave = 0;

  // tables and transactions
  cDbTableStatus m_cur[DB_TABLES];
  std::vector<cDbTableStatus> m_saved;           // DB_STATUS_SLOTS * DB_TABLES
  std::vector<uint8_t> m_savedValid;             // per slot, per table
  uint64_t m_gen[DB_TABLES] = {};
  std::atomic<int> m_state{DB_TRANS_NONE};
  std::atomic<bool> m_long{false};
  std::atomic<std::thread::id> m_owner{};        // BeginTrans group owner
  std::atomic<std::thread::id> m_txnThread{};    // thread of the open transaction
  std::recursive_mutex m_lock;

  std::vector<uint8_t> m_getBuf;                 // GetRec's work buffer
  std::vector<uint8_t> m_insPack, m_updPack;     // packed rows of InsRec and UpdRec

  // record-key search row
  const uint8_t* m_searchRow = nullptr;
  int m_searchLen = 0;

  // index rebuild and sort check
  std::vector<cBalanceSlot> m_balance;
  int m_balanceTop = 0;
  long m_rebuilds = 0;
  uint32_t m_lastKey = 0;
  bool m_sortError = false;
  bool m_firstLeaf = true;
  int m_checkFaults = 0;
  long m_visits = 0;                             // budget of one tree walk
  bool WalkBudget(const char* op);

  // packing state between InitCompress and EndCompress
  std::unique_ptr<cPack> m_pack;

  // errors and trace
  mutable std::mutex m_errMutex;
  char m_lastError[80] = {};
  int m_errKind = 0;
  int32_t m_errBlk = 0;
  uint16_t m_errRec = 0;
  unsigned m_traceMask = 0;
  FILE* m_trace = nullptr;
  std::string m_traceDir;
};
