// DbTable.cpp — the engine's public face: transactions under one
// re-entrant lock, tables with a current row (cursor) each, parent-child
// relations, navigation by key, position and parent, and the status slots
// in which independent users of the engine keep their cursors.
#include <algorithm>
#include <cstring>

#include "db/Cdb.h"
#include "db/DbEnv.h"
#include "db/DbInternal.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
// As many changed blocks as the cache holds: the blocks that many texts
// change in turn (index nodes above all) are then written once per flush
// of the caller's, not once per 2,048 changes.
constexpr int kLongFlushAt = DB_CACHE_BLOCKS;
}

// ---------------------------------------------------------------------------
// Transactions

bool Cdb::OwnsTransaction() const { return m_txnThread.load() == std::this_thread::get_id(); }

int Cdb::BeginState(int want, const char* op) {
  const auto me = std::this_thread::get_id();
  if (m_owner.load() == me) {
    // Inside this thread's group: the lock is held, only the state changes.
    if (m_state != DB_TRANS_NONE) {
      Error(op, "Begin already executed");
      return DB_ERROR;
    }
    if (m_fd < 0 && OpenFile(true, op) != DB_OK) return DB_ERROR;
    m_state = want;
    m_txnThread = me;
    return DB_OK;
  }
  m_lock.lock();
  if (m_state != DB_TRANS_NONE) {
    Error(op, "Begin already executed");
    m_lock.unlock();
    return DB_ERROR;
  }
  if (m_fd < 0 && OpenFile(want == DB_TRANS_WRITE || m_long, op) != DB_OK) {
    m_lock.unlock();
    return DB_ERROR;
  }
  if (want == DB_TRANS_WRITE && !m_fdWritable) {
    CloseFile(op);
    if (OpenFile(true, op) != DB_OK) {
      m_lock.unlock();
      return DB_ERROR;
    }
  }
  if (want == DB_TRANS_WRITE) {
    ++m_txnSerial;
    ClearUndo();
    m_logicalAtBegin = m_logical;
  }
  m_state = want;
  m_txnThread = me;
  return DB_OK;
}

int Cdb::Begin() { return BeginState(DB_TRANS_WRITE, "Begin"); }
int Cdb::BeginRead() { return BeginState(DB_TRANS_READ, "BeginRead"); }

// Drops every change whose transaction did not commit and every block that
// could not be written, so the cache again agrees with the file.
void Cdb::DiscardDirty() {
  for (int s : DirtySlots()) EmptySlot(s);
  ClearUndo();
  m_space->Invalidate();
  m_freeHint = 2;
  if (m_fd >= 0) RefreshSizes("Commit");
  // The file may not hold the journalled blocks at its end yet.
  if (m_unwritten > 0) m_logical = std::max(m_logical, m_journalledEnd);
}

int Cdb::Commit() {
  if (!OwnsTransaction() || m_state != DB_TRANS_WRITE) return DB_OK;
  m_state = DB_TRANS_NONE;
  m_txnThread = std::thread::id();
  if (m_owner.load() == std::this_thread::get_id()) return DB_OK;  // the group goes on
  int rc = DB_OK;
  if (!m_long || m_dirty >= kLongFlushAt) {
    if (Flush() != DB_OK) {
      // Some blocks may be on disk already; the rest are dropped so that no
      // later transaction builds on changes that never reach the file.
      DiscardDirty();
      rc = DB_ERROR;
    }
  }
  ClearUndo();  // committed: these changes are no longer undone
  if (!m_long && m_network) CloseFile("Commit");
  m_lock.unlock();
  return rc;
}

// Block copies (a transaction's undo images, the journal's before-images)
// go round through a pool instead of through the allocator, which costs
// more than the copy.
std::unique_ptr<uint8_t[]> Cdb::TakeImage() {
  if (m_imagePool.empty()) return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kBlockSize]);
  std::unique_ptr<uint8_t[]> p = std::move(m_imagePool.back());
  m_imagePool.pop_back();
  return p;
}

void Cdb::ReturnImage(std::unique_ptr<uint8_t[]> image) {
  constexpr size_t kPoolMax = 4096;  // 8 MiB kept at most: a flush of the connection run frees thousands
  if (m_imagePool.size() < kPoolMax) m_imagePool.push_back(std::move(image));
}

void Cdb::ClearUndo() {
  for (cUndo& u : m_undo)
    if (u.image) ReturnImage(std::move(u.image));
  m_undo.clear();
}

void Cdb::UndoTransaction() {
  // The end first: a block the transaction freed past it is in the file
  // again, and its journalled version must be put back, not dropped.
  m_logical = m_logicalAtBegin;
  for (size_t i = m_undo.size(); i-- > 0;) {
    cUndo& u = m_undo[i];
    if (u.slot < 0 || u.slot >= (int)m_slots.size()) continue;
    cSlot& sl = m_slots[u.slot];
    if (sl.block != u.block) continue;
    if (u.wasDirty && u.image) {
      std::memcpy(sl.buf.get(), u.image.get(), kBlockSize);
      sl.txn = 0;
      sl.dirValid = false;
    } else {
      EmptySlot(u.slot);
    }
  }
  ClearUndo();
  m_logicalLow = std::min(m_logicalLow, m_logical);
  m_space->Invalidate();
  m_freeHint = 2;
}

int Cdb::RollBack() {
  const auto me = std::this_thread::get_id();
  bool group = m_owner.load() == me;
  if (!group && !(m_state == DB_TRANS_WRITE && OwnsTransaction())) return DB_OK;
  if (group || m_state == DB_TRANS_WRITE) UndoTransaction();
  if (!m_long) {
    // Outside a long transaction nothing may stay dirty after a rollback.
    for (int s : DirtySlots()) EmptySlot(s);
  }
  TrimExtraSlots();
  if (m_network && !m_long) CloseFile("RollBack");
  m_state = DB_TRANS_NONE;
  m_txnThread = std::thread::id();
  m_owner = std::thread::id();
  m_lock.unlock();
  return DB_OK;
}

int Cdb::EndRead() {
  if (m_state != DB_TRANS_READ || !OwnsTransaction()) return DB_OK;
  m_state = DB_TRANS_NONE;
  m_txnThread = std::thread::id();
  if (m_owner.load() == std::this_thread::get_id()) return DB_OK;
  if (!m_long) {
    for (int s : DirtySlots()) {
      char text[64];
      std::snprintf(text, sizeof text, "EndRead\n\nDirty block %li found", (long)m_slots[s].block);
      dbenv::Inform(text);
      EmptySlot(s);
    }
    if (m_network) CloseFile("EndRead");
  }
  m_lock.unlock();
  return DB_OK;
}

int Cdb::BeginTrans() {
  if (m_owner.load() == std::this_thread::get_id()) {
    Error("BeginTrans", "Begin already executed");
    return DB_ERROR;
  }
  if (Begin() != DB_OK) {
    Error("BeginTrans", "Begin");
    return DB_ERROR;
  }
  m_state = DB_TRANS_NONE;
  m_txnThread = std::thread::id();
  m_owner = std::this_thread::get_id();
  return DB_OK;
}

int Cdb::CommitTrans() {
  const auto me = std::this_thread::get_id();
  if (m_owner.load() != me) return DB_OK;
  m_state = DB_TRANS_WRITE;
  m_txnThread = me;
  m_owner = std::thread::id();
  if (Commit() != DB_OK) {
    Error("CommitTrans", "Commit");
    return DB_ERROR;
  }
  return DB_OK;
}

int Cdb::BeginLong() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_long) {
    Error("BeginLong", "BeginLong already executed");
    return DB_ERROR;
  }
  // With the lock taken, only this thread can have a transaction open.
  if (m_state != DB_TRANS_NONE || m_owner.load() == std::this_thread::get_id()) {
    Error("BeginLong", "Begin already executed");
    return DB_ERROR;
  }
  m_long = true;
  return DB_OK;
}

int Cdb::FlushUnderLock(bool endLong, const char* op) {
  if (!m_long) return DB_OK;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_long) return DB_OK;
  if (m_state != DB_TRANS_NONE || m_owner.load() == std::this_thread::get_id()) {
    Error(op, "Begin already executed");
    return DB_ERROR;
  }
  if (endLong) m_long = false;
  int rc = DB_OK;
  if (m_dirty > 0 && m_fd < 0 && OpenFile(true, op) != DB_OK) return DB_ERROR;
  if (Flush() != DB_OK) {
    DiscardDirty();
    rc = DB_ERROR;
  }
  if (m_network) CloseFile(op);
  return rc;
}

int Cdb::CommitLong() { return FlushUnderLock(true, "CommitLong"); }
int Cdb::FlushLong() { return FlushUnderLock(false, "FlushLong"); }

// ---------------------------------------------------------------------------
// Checks shared by the table operations

bool Cdb::InWrite(const char* op) {
  if (m_state != DB_TRANS_WRITE || !OwnsTransaction()) {
    Error(op, "Begin not executed");
    return false;
  }
  return true;
}

bool Cdb::InAny(const char* op) {
  if (m_state == DB_TRANS_NONE || !OwnsTransaction()) {
    Error(op, "Begin not executed");
    return false;
  }
  return true;
}

bool Cdb::HasCurrent(int table, const char* op) {
  if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) {
    Error(op, "Illegal tableid");
    return false;
  }
  if (m_cur[table].curBlk == 0) {
    Error(op, "No record has been read");
    return false;
  }
  return true;
}

void Cdb::ResetTable(int t) {
  m_cur[t].leafCount = 0;
  m_cur[t].rel = cDbRelCache();
  for (int i = 0; i < DB_TABLES; ++i) m_cur[i].relParent = -1;
}

void Cdb::DropCaches(cDbTableStatus& st) {
  st.leafCount = 0;
  st.leafBlk = 0;
  st.leafRec = 0;
  st.relParent = -1;
  st.rel = cDbRelCache();
}

void Cdb::TouchTable(int t) { ++m_gen[t]; }

// A row's head moved (or, with newBlk 0, is gone): every cursor on it, in
// the current set and in every saved slot, follows.
void Cdb::Relocate(int table, int32_t oldBlk, uint16_t oldRec, int32_t newBlk, uint16_t newRec) {
  if (oldBlk == newBlk && oldRec == newRec) return;
  auto fix = [&](cDbTableStatus& st) {
    if (st.curBlk == oldBlk && st.curRec == oldRec) {
      st.curBlk = newBlk;
      st.curRec = newBlk ? newRec : 0;
    }
  };
  fix(m_cur[table]);
  for (int s = 0; s < DB_STATUS_SLOTS; ++s) fix(m_saved[(size_t)s * DB_TABLES + table]);
  TouchTable(table);
}

// ---------------------------------------------------------------------------
// Tables and rows

int Cdb::TableExists(int table) {
  if (!InAny("TableExists") || table < DB_TABLE_MIN || table > DB_TABLE_MAX) return 0;
  const uint8_t* h = Blk(0, false);
  return h && GetI16(h + kHeaderTableMarks + 2 * table) == table;
}

int Cdb::CreateTable(int table) {
  if (!InWrite("CreateTable")) return DB_ERROR;
  if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) {
    Error("CreateTable", "Illegal tableid");
    return DB_ERROR;
  }
  uint8_t* h = Blk(0, true);
  if (!h) return DB_ERROR;
  if (GetI16(h + kHeaderTableMarks + 2 * table) == table) {
    Error("CreateTable", "Table exists");
    return DB_ERROR;
  }
  PutI16(h + kHeaderTableMarks + 2 * table, (int16_t)table);
  return DB_OK;
}

long Cdb::GenerateKey(int table) {
  if (!InWrite("GenerateKey")) return DB_ERROR;
  uint8_t* h = Blk(0, true);
  if (!h) return DB_ERROR;
  uint32_t v = GetU32(h + kHeaderKeyCounter) + 1;
  PutU32(h + kHeaderKeyCounter, v);
  return (long)v;
}

int Cdb::Insert(int table, const void* data, int len) {
  if (!InWrite("Insert")) return DB_ERROR;
  if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) {
    Error("Insert", "Illegal tableid");
    return DB_ERROR;
  }
  int32_t b;
  uint16_t r;
  if (InsRec(table, data, len, 0, &b, &r, true, true, true, false) != DB_OK) return DB_ERROR;
  ResetTable(table);
  m_cur[table].curBlk = b;
  m_cur[table].curRec = r;
  return DB_OK;
}

int Cdb::Update(int table, const void* data, int len) {
  if (!InWrite("Update") || !HasCurrent(table, "Update")) return DB_ERROR;
  int32_t b = m_cur[table].curBlk;
  uint16_t r = m_cur[table].curRec;
  if (UpdRec(&b, &r, table, data, len) != DB_OK) return DB_ERROR;
  Relocate(table, m_cur[table].curBlk, m_cur[table].curRec, b, r);
  return DB_OK;
}

int Cdb::Delete(int table) {
  if (!InWrite("Delete") || !HasCurrent(table, "Delete")) return DB_ERROR;
  int32_t b = m_cur[table].curBlk;
  uint16_t r = m_cur[table].curRec;
  if (DelRec(b, r, true) != DB_OK) return DB_ERROR;
  ResetTable(table);
  Relocate(table, b, r, 0, 0);
  return DB_OK;
}

int Cdb::Fetch(int table, void* buf, int size) {
  if (!InAny("Fetch") || !HasCurrent(table, "Fetch")) return DB_ERROR;
  return GetRec(m_cur[table].curBlk, m_cur[table].curRec, buf, size);
}

int Cdb::FindFirst(int table) {
  if (!InAny("FindFirst")) return DB_ERROR;
  if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) {
    Error("FindFirst", "Illegal tableid");
    return DB_ERROR;
  }
  int32_t b = 2;
  uint16_t r = 0;
  if (NextBlk(table, &b, &r) != DB_OK) return DB_ERROR;
  ResetTable(table);
  m_cur[table].curBlk = b;
  m_cur[table].curRec = r;
  return DB_OK;
}

int Cdb::FindNext(int table) {
  if (!InAny("FindNext") || !HasCurrent(table, "FindNext")) return DB_ERROR;
  int32_t b = m_cur[table].curBlk;
  uint16_t r = m_cur[table].curRec;
  int rc = NextHead(table, &b, &r, true);
  if (rc != DB_OK) return rc;
  ResetTable(table);
  m_cur[table].curBlk = b;
  m_cur[table].curRec = r;
  return DB_OK;
}

int Cdb::Relate(int child, int parent, int keyId, uint32_t key) { return RelateImpl(child, parent, keyId, key, false); }
int Cdb::Relate(int child, int parent, int keyId) { return RelateImpl(child, parent, keyId, 0, true); }

// Method: the child's DB_CHILD and the parent's DB_PARENT are appended
// before the index entry is written, because appending an object may move a
// head that has no objects yet; the leaf and the DB_CHILD then get the
// parent's final address.
int Cdb::RelateImpl(int child, int parent, int keyId, uint32_t key, bool recordKey) {
  if (!InWrite("Relate")) return DB_ERROR;
  if (keyId < 0 || keyId > DB_KEY_MAX) {
    Error("Relate", "Illegal key id");
    return DB_ERROR;
  }
  if (!HasCurrent(child, "Relate") || !HasCurrent(parent, "Relate")) return DB_ERROR;
  int32_t pb = m_cur[parent].curBlk;
  uint16_t pr = m_cur[parent].curRec;
  int32_t rb = pb;
  uint16_t rr = pr;
  // Where the parent already has the index and lies in another table, the
  // child's changes cannot move its head: the DB_CHILD is written with its
  // final address at once instead of being found again at the end.
  int rc = DB_NOTFOUND;
  if (child != parent) {
    rc = FindRoot(&rb, &rr, child, keyId);
    if (rc != DB_OK && rc != DB_NOTFOUND) return DB_ERROR;
  }
  const bool parentFixed = rc == DB_OK;
  uint8_t obj[kObjSize];
  obj[0] = (uint8_t)(kObjChildBase + keyId);
  obj[1] = (uint8_t)parent;
  PutI32(obj + 2, parentFixed ? pb : -1);
  PutU16(obj + 6, parentFixed ? pr : 0xFFFF);
  int32_t cb = m_cur[child].curBlk;
  uint16_t cr = m_cur[child].curRec;
  if (InsObj(&cb, &cr, child, obj) != DB_OK) return DB_ERROR;
  Relocate(child, m_cur[child].curBlk, m_cur[child].curRec, cb, cr);

  long index = 0;
  if (child == parent) {
    pb = rb = m_cur[parent].curBlk;
    pr = rr = m_cur[parent].curRec;
    rc = FindRoot(&rb, &rr, child, keyId);
  }
  bool newLeaf = rc == DB_NOTFOUND;
  cKeyRef leaf;
  if (newLeaf) {
    obj[0] = (uint8_t)keyId;
    obj[1] = (uint8_t)child;
    PutI32(obj + 2, 0);
    PutU16(obj + 6, 0);
    if (InsObj(&pb, &pr, parent, obj) != DB_OK) return DB_ERROR;
    Relocate(parent, m_cur[parent].curBlk, m_cur[parent].curRec, pb, pr);
    if (child == parent) {
      cb = m_cur[child].curBlk;
      cr = m_cur[child].curRec;
    }
    leaf.type = kKeyLeaf;
    leaf.top = 1;
    leaf.pBlk = pb;
    leaf.pRec = pr;
    leaf.used = 1;
    leaf.key[0] = recordKey ? 0 : key;
    leaf.eBlk[0] = cb;
    leaf.eRec[0] = cr;
    if (NewKeyRef(&leaf, parent) != DB_OK) return DB_ERROR;
    int32_t ob = pb;
    uint16_t orr = pr;
    int off = 0;
    if (FindObj(&ob, &orr, &off, child, keyId, 0) != DB_OK) {
      Error("Relate", "Parent not found");
      return DB_ERROR;
    }
    uint8_t* buf = Blk(ob, true);
    if (!buf) return DB_ERROR;
    PutI32(buf + off + 2, leaf.blk);
    PutU16(buf + off + 6, leaf.rec);
  } else if (rc == DB_OK) {
    if (UpdKey(&rb, &rr, true, child, parent, keyId, key, recordKey, &index, cb, cr) != DB_OK) return DB_ERROR;
  } else {
    return DB_ERROR;
  }

  // The child's new DB_CHILD is the first one still pointing nowhere.
  for (int n = 0; !parentFixed; ++n) {
    int32_t ob = cb;
    uint16_t orr = cr;
    int off = 0;
    int frc = FindObj(&ob, &orr, &off, parent, kObjChildBase + keyId, n);
    if (frc != DB_OK) {
      if (frc == DB_NOTFOUND) Error("Relate", "Child not found");
      return DB_ERROR;
    }
    uint8_t* buf = Blk(ob, true);
    if (!buf) return DB_ERROR;
    if (GetI32(buf + off + 2) == -1) {
      PutI32(buf + off + 2, pb);
      PutU16(buf + off + 6, pr);
      break;
    }
  }
  TouchTable(child);
  cDbTableStatus& st = m_cur[child];
  st.relParent = (int16_t)parent;
  st.rel.keyId = (int16_t)keyId;
  st.rel.index = (int32_t)index;
  st.rel.key = recordKey ? -1 : (int64_t)key;
  if (newLeaf) {
    st.leafBlk = leaf.blk;
    st.leafRec = leaf.rec;
    st.leafBase = 0;
    st.leafCount = 1;
  } else {
    st.leafCount = 0;
    st.leafBase = -1;
  }
  return DB_OK;
}

int Cdb::UnRelate(int child, int parent, int keyId, long key) {
  if (!InWrite("UnRelate")) return DB_ERROR;
  if (keyId < 0 || keyId > DB_KEY_MAX) {
    Error("UnRelate", "Illegal key id");
    return DB_ERROR;
  }
  if (!HasCurrent(child, "UnRelate") || !HasCurrent(parent, "UnRelate")) return DB_ERROR;
  int32_t cb = m_cur[child].curBlk, pb = m_cur[parent].curBlk;
  uint16_t cr = m_cur[child].curRec, pr = m_cur[parent].curRec;
  int found = -1;
  for (int n = 0;; ++n) {
    int32_t ob = cb;
    uint16_t orr = cr;
    int off = 0;
    int rc = FindObj(&ob, &orr, &off, parent, kObjChildBase + keyId, n);
    if (rc == DB_ERROR) return DB_ERROR;
    if (rc == DB_NOTFOUND) {
      Trace("Child not found (record 0x%04X, block %li, table %i)", cr, (long)cb, child);
      break;
    }
    const uint8_t* buf = Blk(ob, false);
    if (!buf) return DB_ERROR;
    if (GetI32(buf + off + 2) == pb && GetU16(buf + off + 6) == pr) {
      found = n;
      break;
    }
  }
  long pos = GetIndex(child, parent, keyId, key);
  if (pos < 0) return DB_ERROR;
  int32_t rb = pb;
  uint16_t rr = pr;
  if (FindRoot(&rb, &rr, child, keyId) != DB_OK) {
    Error("UnRelate", "Parent not found");
    return DB_ERROR;
  }
  if (found >= 0) {
    if (DelObj(cb, cr, parent, kObjChildBase + keyId, found) != DB_OK) return DB_ERROR;
  } else {
    Trace("Autofix: Ignoring missing DB_CHILD");
  }
  if (DelKey(pb, pr, child, keyId, pos, true) != DB_OK) return DB_ERROR;
  ResetTable(child);
  TouchTable(child);
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Navigation

int Cdb::FindByKey(int child, int parent, int keyId, uint32_t key, bool recordKey, const void* row, int len,
                   const char* op) {
  if (!InAny(op)) return DB_ERROR;
  if (keyId < 0 || keyId > DB_KEY_MAX) {
    Error(op, "Illegal key id");
    return DB_ERROR;
  }
  if (child < DB_TABLE_MIN || child > DB_TABLE_MAX) {
    Error(op, "Illegal tableid");
    return DB_ERROR;
  }
  if (!HasCurrent(parent, op)) return DB_ERROR;
  cDbTableStatus& st = m_cur[child];
  if (!recordKey && st.relParent == parent && st.rel.index >= 0 && st.rel.keyId == keyId &&
      st.rel.key == (int64_t)key && st.curBlk != 0)
    return DB_OK;
  ResetTable(child);
  int32_t rb = m_cur[parent].curBlk;
  uint16_t rr = m_cur[parent].curRec;
  int rc = FindRoot(&rb, &rr, child, keyId);
  if (rc != DB_OK) return rc;
  const uint8_t* savedRow = m_searchRow;
  int savedLen = m_searchLen;
  if (recordKey) {
    m_searchRow = (const uint8_t*)row;
    m_searchLen = len;
  }
  long index = 0;
  rc = UpdKey(&rb, &rr, false, child, parent, keyId, key, recordKey, &index, 0, 0);
  m_searchRow = savedRow;
  m_searchLen = savedLen;
  if (rc != DB_OK) return rc;
  st.curBlk = rb;
  st.curRec = rr;
  st.relParent = (int16_t)parent;
  st.rel.keyId = (int16_t)keyId;
  st.rel.index = (int32_t)index;
  st.rel.key = recordKey ? -1 : (int64_t)key;
  return DB_OK;
}

int Cdb::FindKey(int child, int parent, int keyId, uint32_t key) {
  return FindByKey(child, parent, keyId, key, false, nullptr, 0, "FindKey");
}

int Cdb::FindRecord(int child, int parent, int keyId, const void* row, int len) {
  return FindByKey(child, parent, keyId, 0, true, row, len, "FindRecord");
}

int Cdb::FindIndex(int child, int parent, int keyId, long index, uint32_t* keyOut) {
  if (!InAny("FindIndex")) return DB_ERROR;
  if (index < 0) {
    Error("FindIndex", "Index < 0, bug in program logic");
    return DB_ERROR;
  }
  if (child < DB_TABLE_MIN || child > DB_TABLE_MAX || keyId < 0 || keyId > DB_KEY_MAX) {
    Error("FindIndex", child < DB_TABLE_MIN || child > DB_TABLE_MAX ? "Illegal tableid" : "Illegal key id");
    return DB_ERROR;
  }
  if (!HasCurrent(parent, "FindIndex")) return DB_ERROR;
  cDbTableStatus& st = m_cur[child];
  long pos;
  bool cached = st.relParent == parent && st.rel.index >= 0 && st.rel.keyId == keyId &&
                st.leafCount > 0 && st.leafBlk != 0 && st.leafBase <= index && index < st.leafBase + st.leafCount;
  if (cached) {
    pos = index - st.leafBase;
  } else {
    ResetTable(child);
    st.relParent = (int16_t)parent;
    st.rel.keyId = (int16_t)keyId;
    st.rel.index = (int32_t)index;
    int32_t lb = m_cur[parent].curBlk;
    uint16_t lr = m_cur[parent].curRec;
    pos = index;
    if (LocateKey(&lb, &lr, child, keyId, &pos, false) != DB_OK) {
      st.relParent = -1;
      st.rel = cDbRelCache();
      return DB_ERROR;
    }
    st.leafBlk = lb;
    st.leafRec = lr;
    st.leafBase = (int32_t)(index - pos);
  }
  int used = 0;
  uint32_t key = 0;
  int32_t eb = 0;
  uint16_t er = 0;
  int rc = ReadLeafEntry(st.leafBlk, st.leafRec, pos, &used, &key, &eb, &er);
  if (rc != DB_OK) return DB_ERROR;
  st.curBlk = eb;
  st.curRec = er;
  st.leafCount = (int16_t)used;
  st.rel.index = (int32_t)index;
  st.rel.key = key;
  if (keyOut) *keyOut = key;
  return DB_OK;
}

int Cdb::FindParent(int child, int parent, int keyId, int n) {
  if (!InAny("FindParent") || !HasCurrent(child, "FindParent")) return DB_ERROR;
  if (parent < DB_TABLE_MIN || parent > DB_TABLE_MAX) {
    Error("FindParent", "Illegal tableid");
    return DB_ERROR;
  }
  int32_t b = m_cur[child].curBlk;
  uint16_t r = m_cur[child].curRec;
  int off = 0;
  int rc = FindObj(&b, &r, &off, parent, kObjChildBase + keyId, n);
  if (rc != DB_OK) return rc;
  const uint8_t* buf = Blk(b, false);
  if (!buf) return DB_ERROR;
  int32_t pb = GetI32(buf + off + 2);
  uint16_t pr = GetU16(buf + off + 6);
  if (pb <= 0) return DB_NOTFOUND;
  ResetTable(parent);
  m_cur[parent].curBlk = pb;
  m_cur[parent].curRec = pr;
  return DB_OK;
}

long Cdb::GetIndex(int child, int parent, int keyId, long key) {
  if (!InAny("GetIndex") || !HasCurrent(child, "GetIndex") || !HasCurrent(parent, "GetIndex")) return DB_ERROR;
  cDbTableStatus& st = m_cur[child];
  if (st.relParent == parent && st.rel.index >= 0 && st.rel.keyId == keyId)
    return st.rel.index;
  if (key != -1) {
    int32_t rb = m_cur[parent].curBlk;
    uint16_t rr = m_cur[parent].curRec;
    if (FindRoot(&rb, &rr, child, keyId) == DB_OK) {
      long index = 0;
      int rc = UpdKey(&rb, &rr, false, child, parent, keyId, (uint32_t)key, false, &index, 0, 0);
      if (rc == DB_ERROR) return DB_ERROR;
      if (rc == DB_OK && rb == st.curBlk && rr == st.curRec) return index;
      // Another row with the same key: the current one is in that run.
      if (rc == DB_OK) {
        rc = FindInKeyRun(m_cur[parent].curBlk, m_cur[parent].curRec, child, keyId, (uint32_t)key, index,
                          st.curBlk, st.curRec, &index);
        if (rc == DB_ERROR) return DB_ERROR;
        if (rc == DB_OK) return index;
      }
    }
  }
  long index = 0;
  if (LocateIndex(m_cur[parent].curBlk, m_cur[parent].curRec, child, keyId, st.curBlk, st.curRec, &index) != DB_OK)
    return DB_ERROR;
  return index;
}

long Cdb::GetCount(int child, int parent, int keyId) {
  if (!InAny("GetCount")) return DB_ERROR;
  if (child < DB_TABLE_MIN || child > DB_TABLE_MAX) {
    Error("GetCount", "Illegal tableid");
    return DB_ERROR;
  }
  ResetTable(child);
  if (!HasCurrent(parent, "GetCount")) return DB_ERROR;
  int32_t rb = m_cur[parent].curBlk;
  uint16_t rr = m_cur[parent].curRec;
  int rc = FindRoot(&rb, &rr, child, keyId);
  if (rc == DB_NOTFOUND) return 0;
  if (rc != DB_OK) return DB_ERROR;
  return IndexCount(rb, rr, "GetCount");
}

// ---------------------------------------------------------------------------
// Status slots

int Cdb::SaveStatus(int slot, int table) {
  if (slot == -1) return DB_OK;
  if (slot < 0 || slot >= DB_STATUS_SLOTS) {
    Error("SaveStatus", "Id (%i) to large", slot);
    return DB_ERROR;
  }
  for (int t = 0; t < DB_TABLES; ++t) {
    if (table != -1 && t != table) continue;
    cDbTableStatus& s = m_saved[(size_t)slot * DB_TABLES + t];
    s = m_cur[t];
    s.generation = m_gen[t];
  }
  return DB_OK;
}

// Method: a cursor saved in a slot keeps its row address even when another
// slot moved or deleted that row (every move is followed in all slots), but
// its cached leaf and positions may describe an index that changed since.
// The write generation of the table tells: when it differs, the caches are
// dropped and the next lookup finds its way again.
int Cdb::RestoreStatus(int slot, int table) {
  if (slot == -1) return DB_OK;
  if (slot < 0 || slot >= DB_STATUS_SLOTS) {
    Error("RestoreStatus", "Id (%i) to large", slot);
    return DB_ERROR;
  }
  for (int t = 0; t < DB_TABLES; ++t) {
    if (table != -1 && t != table) continue;
    const cDbTableStatus& s = m_saved[(size_t)slot * DB_TABLES + t];
    bool moved = m_cur[t].curBlk != s.curBlk || m_cur[t].curRec != s.curRec;
    m_cur[t] = s;
    if (s.generation != m_gen[t]) DropCaches(m_cur[t]);
    m_cur[t].generation = m_gen[t];
    if (table != -1 && moved) {
      // Other tables' positions under this table's row no longer apply.
      for (int i = 0; i < DB_TABLES; ++i) {
        if (m_cur[i].relParent != t) continue;
        m_cur[i].relParent = -1;
        m_cur[i].rel = cDbRelCache();
      }
    }
  }
  return DB_OK;
}
