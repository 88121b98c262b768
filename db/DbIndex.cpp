// DbIndex.cpp — the counted key index of a parent row's children: leaves of
// up to 16 sorted entries under two-way nodes that carry the entry count of
// each side, so that a child is found by key or by position in one descent.
// Index records are internal records (id bit 14) in the parent table's
// blocks; they are never packed and never chunked, and never move except a
// leaf that outgrows its block.
#include <algorithm>
#include <cstring>

#include "db/Cdb.h"
#include "db/DbInternal.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
// Bounds every loop and recursion that follows child or Parent pointers, and sizes UpdKey's path
// array at kMaxDepth + 1 entries, so a cycle in a damaged file ends in an error rather than a hang
// or overflow.
constexpr int kMaxDepth = 64;  // a deeper walk means the file is corrupt
// The most bytes of a stored row read for one record-key comparison; it also sizes the stack
// buffers in CompareKey and UpdKey.
constexpr int kRowCompare = 1000;
}  // namespace

// Decodes one index record into k. Bytes 0 and 1 hold type and top, 2..5 and 6..7 the parent. A
// leaf then has its entry count at 8 and entries of key (4 bytes), block (4) and record (2). A
// node has its key at 8, KeyPtr at 12/16, side counts at 18/22 and children at 26/30 and 32/36.
int Cdb::ReadKeyRef(int32_t blk, uint16_t rec, cKeyRef* k, const char* op) {
  // A block that cannot exist also records kind, block and record in m_err*, so a caller can
  // report which record is missing.
  if (blk <= 0 || BlockOffset(blk) >= m_logical) {
    Error(op, "Can't find record (%li,%i)", (long)blk, rec);
    m_errKind = DB_ERRKIND_MISSING;
    m_errBlk = blk;
    m_errRec = rec;
    return DB_ERROR;
  }
  const uint8_t* buf = Blk(blk, false);
  if (!buf) return DB_ERROR;
  int off = FindRec(buf, blk, rec);
  if (off < 0) {
    Error(op, "Can't find record (%li,%i)", (long)blk, rec);
    return DB_ERROR;
  }
  int os, oe;
  if (RecordEnd(buf, off, &os, &oe, op) != DB_OK) return DB_ERROR;
  const uint8_t* d = buf + off + 4;
  // len is the count of data bytes taken to follow the 4-byte record head at off, which is where d
  // points.
  int len = GetU16(buf + off + 2) - 2;
  k->blk = blk;
  k->rec = rec;
  k->type = len > 0 ? d[0] : 0;
  if (k->type == kKeyLeaf && len >= kLeafHeader) {
    k->top = d[1];
    k->pBlk = GetI32(d + 2);
    k->pRec = GetU16(d + 6);
    k->used = GetI16(d + 8);
    // The count must lie in 0..kLeafMax and the record must hold that many entries. For example, 3
    // entries need kLeafHeader + 3 * kLeafEntry bytes.
    if (k->used < 0 || k->used > kLeafMax || len < kLeafHeader + kLeafEntry * k->used) {
      Error(op, "Length error in key table");
      return DB_ERROR;
    }
    for (int i = 0; i < k->used; ++i) {
      const uint8_t* e = d + kLeafHeader + kLeafEntry * i;
      k->key[i] = GetU32(e);
      k->eBlk[i] = GetI32(e + 4);
      k->eRec[i] = GetU16(e + 8);
    }
    return DB_OK;
  }
  if (k->type == kKeyNode && len >= kNodeSize) {
    k->top = d[1];
    k->pBlk = GetI32(d + 2);
    k->pRec = GetU16(d + 6);
    k->nKey = GetU32(d + 8);
    k->kpBlk = GetI32(d + 12);
    k->kpRec = GetU16(d + 16);
    k->used1 = GetI32(d + 18);
    k->used2 = GetI32(d + 22);
    k->n1Blk = GetI32(d + 26);
    k->n1Rec = GetU16(d + 30);
    k->n2Blk = GetI32(d + 32);
    k->n2Rec = GetU16(d + 36);
    return DB_OK;
  }
  // A record too short for its type, or of any other type, comes back as type 0 with DB_OK.
  k->type = 0;
  return DB_OK;  // the caller names what it expected
}

// One entry of a leaf, read in place (FindIndex walks leaves entry by entry).
int Cdb::ReadLeafEntry(int32_t blk, uint16_t rec, long pos, int* used, uint32_t* key, int32_t* eBlk,
                       uint16_t* eRec) {
  // Applies the same block, type and length checks as ReadKeyRef, but decodes only entry pos. It
  // also returns the leaf's entry count through used.
  const uint8_t* buf = blk > 0 && BlockOffset(blk) < m_logical ? Blk(blk, false) : nullptr;
  int off = buf ? FindRec(buf, blk, rec) : -1;
  if (off < 0) {
    Error("FindIndex", "No DB_KEYLEAF found");
    return DB_ERROR;
  }
  const uint8_t* d = buf + off + 4;
  int len = GetU16(buf + off + 2) - 2;
  if (len < kLeafHeader || d[0] != kKeyLeaf) {
    Error("FindIndex", "No DB_KEYLEAF found");
    return DB_ERROR;
  }
  int n = GetI16(d + 8);
  if (n < 0 || n > kLeafMax || len < kLeafHeader + kLeafEntry * n) {
    Error("FindIndex", "Length error in key table");
    return DB_ERROR;
  }
  if (pos < 0 || pos >= n) {
    Error("FindIndex", "Index out of range");
    return DB_ERROR;
  }
  const uint8_t* e = d + kLeafHeader + kLeafEntry * pos;
  *used = n;
  *key = GetU32(e);
  *eBlk = GetI32(e + 4);
  *eRec = GetU16(e + 8);
  return DB_OK;
}

// The record bytes of a leaf or node; returns their length.
static int EncodeKeyRef(const Cdb::cKeyRef& k, uint8_t* d) {
  // Writes the layout ReadKeyRef reads. Any type other than kKeyLeaf is written in node form.
  d[0] = (uint8_t)k.type;
  d[1] = (uint8_t)k.top;
  PutI32(d + 2, k.pBlk);
  PutU16(d + 6, k.pRec);
  if (k.type == kKeyLeaf) {
    PutI16(d + 8, (int16_t)k.used);
    for (int i = 0; i < k.used; ++i) {
      uint8_t* e = d + kLeafHeader + kLeafEntry * i;
      PutU32(e, k.key[i]);
      PutI32(e + 4, k.eBlk[i]);
      PutU16(e + 8, k.eRec[i]);
    }
    // For example, a leaf of 3 entries is kLeafHeader + 3 * kLeafEntry bytes long.
    return kLeafHeader + kLeafEntry * k.used;
  }
  PutU32(d + 8, k.nKey);
  PutI32(d + 12, k.kpBlk);
  PutU16(d + 16, k.kpRec);
  PutI32(d + 18, k.used1);
  PutI32(d + 22, k.used2);
  PutI32(d + 26, k.n1Blk);
  PutU16(d + 30, k.n1Rec);
  PutI32(d + 32, k.n2Blk);
  PutU16(d + 36, k.n2Rec);
  return kNodeSize;
}

int Cdb::WriteKeyRef(const cKeyRef& k) {
  // The buffer is sized for a full leaf of kLeafMax entries.
  uint8_t d[kLeafHeader + kLeafEntry * kLeafMax];
  int len = EncodeKeyRef(k, d);
  int off = 0;
  // The record is first resized to the encoded length. The block is fetched for writing only after
  // that, so the offset ResizeRecData returns is the one the bytes are copied to.
  if (ResizeRecData(k.blk, k.rec, len, &off) != DB_OK) return DB_ERROR;
  uint8_t* buf = Blk(k.blk, true);
  if (!buf) return DB_ERROR;
  std::memcpy(buf + off + 4, d, (size_t)len);
  return DB_OK;
}

// The count of one side of a node, written into the node where it lies: an
// insertion passes every node on its path, and rewriting each whole cost
// more than the rest of the descent.
static int StoreNodeCount(Cdb& db, const Cdb::cKeyRef& k, bool left) {
  // Only the 4-byte count at 18 (left) or 22 (right) changes; the rest of the node record stays as
  // it is.
  uint8_t* buf = db.Blk(k.blk, true);
  if (!buf) return DB_ERROR;
  int off = db.FindRec(buf, k.blk, k.rec);
  if (off < 0) return DB_ERROR;
  uint8_t* d = buf + off + 4;
  if (GetU16(buf + off + 2) - 2 < kNodeSize || d[0] != kKeyNode) {
    db.Error("UpdKey", "Illegal parent type");
    return DB_ERROR;
  }
  PutI32(d + (left ? 18 : 22), left ? k.used1 : k.used2);
  return DB_OK;
}

// The record goes in with its final bytes, not as zeros of the same length
// that a second lookup of the record then overwrites. It goes where extra
// more bytes would fit too.
static int InsertKeyRef(Cdb& db, Cdb::cKeyRef* k, int parentTable, int extra) {
  // The encoded record carries whatever parent and top k holds at this point. On success, k takes
  // the new record's block and record number.
  uint8_t d[kLeafHeader + kLeafEntry * kLeafMax];
  int len = EncodeKeyRef(*k, d);
  int32_t b;
  uint16_t r;
  if (db.InsRec(parentTable, d, len, extra, &b, &r, false, false, false, true) != DB_OK) {
    db.Error("UpdKey", "Can't insert record");
    return DB_ERROR;
  }
  k->blk = b;
  k->rec = r;
  return DB_OK;
}

// Inserts with no spare room after the record.
int Cdb::NewKeyRef(cKeyRef* k, int parentTable) { return InsertKeyRef(*this, k, parentTable, 0); }

// ---------------------------------------------------------------------------
// Comparing

// Compares the search (numeric key, or the engine's search row) with one
// stored entry. A stored row that cannot be read fails the comparison, so
// that an entry is never placed by a guess.
int Cdb::KeyPrefix(int childTable, int keyId) {
  // With RecordKeyBytes as shown, the prefix is always kRowCompare bytes; the clamp keeps it in
  // 1..kRowCompare.
  return std::clamp(RecordKeyBytes(childTable, keyId), 1, kRowCompare);
}

int Cdb::RecordKeyBytes(int childTable, int keyId) { return kRowCompare; }

int Cdb::CompareKey(int childTable, int keyId, bool recordKey, uint32_t key, uint32_t entryKey, int32_t eBlk,
                    uint16_t eRec, int* result) {
  if (!recordKey) {
    *result = key < entryKey ? -1 : (key > entryKey ? 1 : 0);
    return DB_OK;
  }
  // Only the leading bytes the comparison looks at are read: for a short
  // key that is the row's head record alone, and no decoding of the rest.
  const int want = KeyPrefix(childTable, keyId);
  uint8_t row[kRowCompare];
  // Up to want bytes of the stored row are read. n is the count actually read, and a negative n
  // means the row could not be read.
  int n = GetRec(eBlk, eRec, row, want);
  if (n < 0) {
    Error("UpdKey", "Can't find record (%li,%i)", (long)eBlk, eRec);
    return DB_ERROR;
  }
  // The search row is cut to the same prefix length, and the sign of Compare is reduced to -1, 0
  // or 1 for the callers.
  int c = Compare(childTable, keyId, m_searchRow, std::min(m_searchLen, want), row, n);
  *result = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Finding the root

int Cdb::FindRoot(int32_t* block, uint16_t* rec, int childTable, int keyId) {
  // FindObj locates the index object for childTable and keyId in the parent row. That object holds
  // the root's block at +2 and record at +6. Any non-OK result of FindObj, such as DB_NOTFOUND, is
  // passed back unchanged.
  int32_t b = *block;
  uint16_t r = *rec;
  int off = 0;
  int rc = FindObj(&b, &r, &off, childTable, keyId, 0);
  if (rc != DB_OK) return rc;
  const uint8_t* buf = Blk(b, false);
  if (!buf) return DB_ERROR;
  *block = GetI32(buf + off + 2);
  *rec = GetU16(buf + off + 6);
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Pointer maintenance

int Cdb::UpdParent(int32_t tBlk, uint16_t tRec, int32_t oldBlk, uint16_t oldRec, int32_t newBlk,
                   uint16_t newRec, int32_t kpBlk, uint16_t kpRec, bool top) {
  // Repoints without carrying a new minimum up the tree.
  return UpdParentKey(tBlk, tRec, oldBlk, oldRec, newBlk, newRec, kpBlk, kpRec, 0, top);
}

int Cdb::ReplaceParentPointer(int32_t rowBlk, uint16_t rowRec, int32_t oldBlk, uint16_t oldRec, int32_t newBlk,
                              uint16_t newRec) {
  // Walks the parent row's record chain: the head record, then the first kObjSubrec found in each
  // record. The hop limit grows with the file. For a file of 10 blocks it is (10 + 1) * 410 + 16 =
  // 4526, and a chain longer than that is taken as a cycle.
  long limit = (long)(m_logical / kBlockSize + 1) * 410 + 16;
  for (long hop = 0; rowBlk != 0; ++hop) {
    if (hop > limit) {
      Error("UpdParent", "Block corrupt, no end found");
      return DB_ERROR;
    }
    uint8_t* buf = Blk(rowBlk, true);
    if (!buf) return DB_ERROR;
    int off = FindRec(buf, rowBlk, rowRec);
    if (off < 0) return DB_ERROR;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, "UpdParent") != DB_OK) return DB_ERROR;
    int32_t nb = 0;
    uint16_t nr = 0;
    for (int p = os; p < oe; p += kObjSize) {
      // Every object of the record whose type byte is below 0x80 and that points at the old root
      // is repointed, not just the first.
      if (buf[p] < 0x80 && GetI32(buf + p + 2) == oldBlk && GetU16(buf + p + 6) == oldRec) {
        PutI32(buf + p + 2, newBlk);
        PutU16(buf + p + 6, newRec);
      } else if (buf[p] == kObjSubrec && !nb) {
        nb = GetI32(buf + p + 2);
        nr = GetU16(buf + p + 6);
      }
    }
    rowBlk = nb;
    rowRec = nr;
  }
  return DB_OK;
}

// Replaces the pointer to old with new in record t, then climbs while a new minimum must travel
// up. If t is the root's place in the row, the row's object is repointed. In a leaf, the Parent
// pointer is replaced. In a node, the left child, right child or Parent is replaced. A new of 0
// removes the node.
int Cdb::UpdParentKey(int32_t tBlk, uint16_t tRec, int32_t oldBlk, uint16_t oldRec, int32_t newBlk,
                      uint16_t newRec, int32_t kpBlk, uint16_t kpRec, uint32_t kpKey, bool top) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (top) return ReplaceParentPointer(tBlk, tRec, oldBlk, oldRec, newBlk, newRec);
    cKeyRef t;
    if (ReadKeyRef(tBlk, tRec, &t, "UpdParent") != DB_OK) return DB_ERROR;
    if (t.type == kKeyLeaf) {
      if (t.pBlk != oldBlk || t.pRec != oldRec) {
        Error("UpdParent", "Illegal pointer 3 in parent");
        return DB_ERROR;
      }
      t.pBlk = newBlk;
      t.pRec = newRec;
      return WriteKeyRef(t);
    }
    if (t.type != kKeyNode) {
      Error("UpdParent", "Illegal parent type");
      return DB_ERROR;
    }
    if (newBlk == 0) return RemoveNode(t, oldBlk, oldRec);
    if (t.n1Blk == oldBlk && t.n1Rec == oldRec) {
      t.n1Blk = newBlk;
      t.n1Rec = newRec;
      if (WriteKeyRef(t) != DB_OK) return DB_ERROR;
      // The climb stops when there is no new minimum to carry (kpBlk 0) or t is the root.
      if (kpBlk == 0 || t.top) return DB_OK;
      // The minimum of a left subtree is the minimum of the node's subtree.
      top = false;
      // From here old and new are both t itself. The parent finds t as a child without changing
      // the pointer: as its left child it climbs on, as its right child it takes the new
      // Key/KeyPtr.
      oldBlk = newBlk = t.blk;
      oldRec = newRec = t.rec;
      tBlk = t.pBlk;
      tRec = t.pRec;
      continue;
    }
    if (t.n2Blk == oldBlk && t.n2Rec == oldRec) {
      t.n2Blk = newBlk;
      t.n2Rec = newRec;
      // t's right subtree changed its first entry, so t's Key/KeyPtr, the minimum of that subtree,
      // becomes kpKey/kpBlk/kpRec.
      if (kpBlk != 0) {
        t.kpBlk = kpBlk;
        t.kpRec = kpRec;
        t.nKey = kpKey;
      }
      return WriteKeyRef(t);
    }
    if (t.pBlk == oldBlk && t.pRec == oldRec) {
      t.pBlk = newBlk;
      t.pRec = newRec;
      return WriteKeyRef(t);
    }
    Error("UpdParent", "Illegal pointer 2 in parent");
    return DB_ERROR;
  }
  Error("UpdParent", "Key chain corrupt, no leaf found");
  return DB_ERROR;
}

// A child subtree of node t disappeared: t goes, its other child takes its
// place.
int Cdb::RemoveNode(const cKeyRef& t, int32_t goneBlk, uint16_t goneRec) {
  int32_t remBlk;
  uint16_t remRec;
  int32_t kpBlk = 0;
  uint16_t kpRec = 0;
  uint32_t kpKey = 0;
  // If the left child went, the node's subtree now starts at the right child's first entry. That
  // minimum is looked up so the ancestors can be told; a root has no ancestors and skips the
  // lookup. If the right child went, the minimum is unchanged and nothing is carried.
  if (t.n1Blk == goneBlk && t.n1Rec == goneRec) {
    remBlk = t.n2Blk;
    remRec = t.n2Rec;
    if (!t.top && FirstEntryOf(remBlk, remRec, &kpKey, &kpBlk, &kpRec) != DB_OK) {
      Error("UpdParent", "Illegal delete");
      return DB_ERROR;
    }
  } else if (t.n2Blk == goneBlk && t.n2Rec == goneRec) {
    remBlk = t.n1Blk;
    remRec = t.n1Rec;
  } else {
    Error("UpdParent", "Illegal pointer 1 in parent");
    return DB_ERROR;
  }
  // The node record is deleted before the survivor is rewired.
  if (DelRec(t.blk, t.rec, false) != DB_OK) {
    Error("FindKey", "Can't delete record");
    return DB_ERROR;
  }
  cKeyRef r;
  if (ReadKeyRef(remBlk, remRec, &r, "UpdParent") != DB_OK) return DB_ERROR;
  r.pBlk = t.pBlk;
  r.pRec = t.pRec;
  // The survivor takes the node's Parent pointer and, when the node was the root, its top marker,
  // so it becomes the new root.
  if (t.top) r.top = t.top;
  if (WriteKeyRef(r) != DB_OK) return DB_ERROR;
  // The parent, or the row's index object for a root, now points at the survivor. The carried
  // minimum, if any, travels up from there.
  if (UpdParentKey(t.pBlk, t.pRec, t.blk, t.rec, remBlk, remRec, kpBlk, kpRec, kpKey, t.top != 0) != DB_OK) {
    Error("FindKey", "Can't update parent");
    return DB_ERROR;
  }
  return DB_OK;
}

// Follows left children down to the leftmost leaf and returns its first entry. An empty leaf, or a
// record of any other type, is an error.
int Cdb::FirstEntryOf(int32_t blk, uint16_t rec, uint32_t* key, int32_t* eBlk, uint16_t* eRec) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    cKeyRef k;
    if (ReadKeyRef(blk, rec, &k, "UpdParent") != DB_OK) return DB_ERROR;
    if (k.type == kKeyLeaf) {
      if (k.used == 0) return DB_ERROR;
      *key = k.key[0];
      *eBlk = k.eBlk[0];
      *eRec = k.eRec[0];
      return DB_OK;
    }
    if (k.type != kKeyNode) return DB_ERROR;
    blk = k.n1Blk;
    rec = k.n1Rec;
  }
  return DB_ERROR;
}

// Replaces subtree x by y where x hangs: in its parent node, or in the
// parent row's DB_PARENT when x is the root.
int Cdb::ReplaceChild(const cKeyRef& x, int32_t yBlk, uint16_t yRec) {
  // Only the pointer changes; no Key/KeyPtr is updated. Callers use it where the subtree's minimum
  // stays the same, as in a rotation or a split.
  if (x.top) return ReplaceParentPointer(x.pBlk, x.pRec, x.blk, x.rec, yBlk, yRec);
  cKeyRef p;
  if (ReadKeyRef(x.pBlk, x.pRec, &p, "UpdParent") != DB_OK) return DB_ERROR;
  if (p.type != kKeyNode) {
    Error("UpdParent", "Illegal parent type");
    return DB_ERROR;
  }
  if (p.n1Blk == x.blk && p.n1Rec == x.rec) {
    p.n1Blk = yBlk;
    p.n1Rec = yRec;
  } else if (p.n2Blk == x.blk && p.n2Rec == x.rec) {
    p.n2Blk = yBlk;
    p.n2Rec = yRec;
  } else {
    Error("UpdParent", "Illegal pointer 2 in parent");
    return DB_ERROR;
  }
  return WriteKeyRef(p);
}

// Changes only the Parent pointer of a leaf or node. Top and counts are kept.
int Cdb::SetIndexParent(int32_t blk, uint16_t rec, int32_t pBlk, uint16_t pRec) {
  cKeyRef k;
  if (ReadKeyRef(blk, rec, &k, "UpdParent") != DB_OK) return DB_ERROR;
  if (k.type != kKeyLeaf && k.type != kKeyNode) {
    Error("UpdParent", "Illegal parent type");
    return DB_ERROR;
  }
  k.pBlk = pBlk;
  k.pRec = pRec;
  return WriteKeyRef(k);
}

// ---------------------------------------------------------------------------
// Rotations

// Method: after a leaf split, the nodes on the insertion path are checked
// bottom-up with the weight rule of size-balanced trees (a side may weigh
// at most three times the other, weights being entry counts + 1) and
// rotated when it is broken. Keys in ascending order — ids, numbers, dates,
// the common case — then keep the tree logarithmic instead of growing a
// right spine that forces a full rebuild every few dozen inserts. A
// rotation keeps every node's Key/KeyPtr (the minimum of its right subtree)
// and changes no leaf.
int Cdb::Rotate(int32_t xBlk, uint16_t xRec, bool left, int parentTable) {
  // Rotates around node x with its right child (left == true) or its left child as y. The records
  // keep their addresses; only the pointers and counts move. For a left rotation with x.used1 = 10
  // and y.used1 = 4, y.used2 = 30: x.used2 becomes 4, y.used1 becomes 14 and y.used2 stays 30. The
  // total of 44 is kept.
  cKeyRef x, y;
  if (ReadKeyRef(xBlk, xRec, &x, "UpdKey") != DB_OK) return DB_ERROR;
  int32_t yb = left ? x.n2Blk : x.n1Blk;
  uint16_t yr = left ? x.n2Rec : x.n1Rec;
  if (ReadKeyRef(yb, yr, &y, "UpdKey") != DB_OK) return DB_ERROR;
  // If either side is a leaf, nothing is rotated and the call succeeds.
  if (x.type != kKeyNode || y.type != kKeyNode) return DB_OK;
  int32_t bBlk;
  uint16_t bRec;
  if (left) {
    // x(A, y(B, C)) -> y(x(A, B), C)
    bBlk = y.n1Blk;
    bRec = y.n1Rec;
    x.n2Blk = bBlk;
    x.n2Rec = bRec;
    x.used2 = y.used1;
    y.n1Blk = x.blk;
    y.n1Rec = x.rec;
    y.used1 = x.used1 + x.used2;
  } else {
    // x(y(A, B), C) -> y(A, x(B, C))
    bBlk = y.n2Blk;
    bRec = y.n2Rec;
    x.n1Blk = bBlk;
    x.n1Rec = bRec;
    x.used1 = y.used2;
    y.n2Blk = x.blk;
    y.n2Rec = x.rec;
    y.used2 = x.used1 + x.used2;
    // y's new right subtree x(B, C) starts with B, which was y's right
    // subtree before: y's Key/KeyPtr stay.
  }
  // xOld still has x's old top and parent, which ReplaceChild needs to hang y where x was.
  cKeyRef xOld = x;
  xOld.top = x.top;
  y.pBlk = x.pBlk;
  y.pRec = x.pRec;
  y.top = x.top;
  x.top = 0;
  x.pBlk = y.blk;
  x.pRec = y.rec;
  if (ReplaceChild(xOld, y.blk, y.rec) != DB_OK) return DB_ERROR;
  if (WriteKeyRef(x) != DB_OK || WriteKeyRef(y) != DB_OK) return DB_ERROR;
  // Subtree B moved from y to x. A and C keep their parents, and x's and y's new parents were
  // written just above.
  return SetIndexParent(bBlk, bRec, x.blk, x.rec);
}

int Cdb::RotateAfterSplit(const std::pair<int32_t, uint16_t>* path, size_t pathLen, int parentTable) {
  // Runs bottom-up from the node nearest the new leaf to the root. Rotate reads each node fresh,
  // and the records keep their addresses, so the path stays valid after lower rotations.
  for (size_t i = pathLen; i-- > 0;) {
    cKeyRef x;
    if (ReadKeyRef(path[i].first, path[i].second, &x, "UpdKey") != DB_OK) return DB_ERROR;
    if (x.type != kKeyNode) continue;
    long wl = (long)x.used1 + 1, wr = (long)x.used2 + 1;
    // A rotation is done when one side's weight is more than twice the other's. For example, used1
    // = 3 and used2 = 10 give wl = 4 and wr = 11 > 8, so x rotates left.
    bool left = wr > 2 * wl;
    bool right = wl > 2 * wr;
    if (!left && !right) continue;
    cKeyRef y;
    int32_t yb = left ? x.n2Blk : x.n1Blk;
    uint16_t yr = left ? x.n2Rec : x.n1Rec;
    if (ReadKeyRef(yb, yr, &y, "UpdKey") != DB_OK) return DB_ERROR;
    if (y.type != kKeyNode) continue;
    long inner = left ? (long)y.used1 + 1 : (long)y.used2 + 1;
    long outer = left ? (long)y.used2 + 1 : (long)y.used1 + 1;
    // If y's inner side is heavy, a single rotation would only move the imbalance across. For
    // example, with left and y.used1 = 9, y.used2 = 3, inner = 10 >= 8, so y is first rotated
    // right. Rotate then re-reads x and rotates it with its new child.
    if (inner >= 2 * outer) {
      // Double rotation: first bring y's inner subtree up.
      cKeyRef z;
      if (ReadKeyRef(left ? y.n1Blk : y.n2Blk, left ? y.n1Rec : y.n2Rec, &z, "UpdKey") != DB_OK) return DB_ERROR;
      if (z.type == kKeyNode && Rotate(y.blk, y.rec, !left, parentTable) != DB_OK) return DB_ERROR;
    }
    if (Rotate(x.blk, x.rec, left, parentTable) != DB_OK) return DB_ERROR;
  }
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Search and insertion

int Cdb::UpdKey(int32_t* block, uint16_t* rec, bool insert, int childTable, int parentTable, int keyId,
                uint32_t key, bool recordKey, long* outIndex, int32_t childBlk, uint16_t childRec) {
  // A zero block means the row has no index to search.
  if (*block == 0) {
    Error("UpdKey", "Key not found");
    return DB_ERROR;
  }
  uint8_t insertRow[kRowCompare];
  const uint8_t* savedRow = m_searchRow;
  int savedLen = m_searchLen;
  // When inserting with record keys, the comparisons use the new child's own leading row bytes.
  // The Restore object puts the caller's search row back on every return path.
  if (recordKey && insert) {
    int n = GetRec(childBlk, childRec, insertRow, KeyPrefix(childTable, keyId));
    if (n < 0) return DB_ERROR;
    m_searchRow = insertRow;
    m_searchLen = n;
  }
  struct Restore {
    Cdb* db;
    const uint8_t* row;
    int len;
    ~Restore() {
      db->m_searchRow = row;
      db->m_searchLen = len;
    }
  } restore{this, savedRow, savedLen};

  std::pair<int32_t, uint16_t> path[kMaxDepth + 1];  // the nodes passed; no allocation per search
  size_t pathLen = 0;
  int32_t cb = *block;
  uint16_t cr = *rec;
  long index = 0;
  int rootTop = 0;
  cKeyRef k;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) {
      Error("UpdKey", "Key chain corrupt, no leaf found");
      return DB_ERROR;
    }
    if (ReadKeyRef(cb, cr, &k, "UpdKey") != DB_OK) return DB_ERROR;
    // The root's top is the height recorded at the last rebuild; it is used after a split.
    if (depth == 0) rootTop = k.top;
    if (k.type == kKeyLeaf) break;
    if (k.type != kKeyNode) {
      Error("UpdKey", "Key chain corrupt, no leaf found");
      return DB_ERROR;
    }
    // On an equal key the search goes right, since a node's key is the first entry of its right
    // subtree. Going right adds the left side's count to the position.
    int c = key < k.nKey ? -1 : (key > k.nKey ? 1 : 0);
    if (recordKey && CompareKey(childTable, keyId, true, key, k.nKey, k.kpBlk, k.kpRec, &c) != DB_OK)
      return DB_ERROR;
    path[pathLen++] = std::make_pair(cb, cr);
    bool goLeft = c < 0;
    if (!goLeft) index += k.used1;
    // During an insertion, each node on the way down has the count of the side taken raised by one
    // and written at once, before the leaf is changed.
    if (insert) {
      if (goLeft) ++k.used1; else ++k.used2;
      if (StoreNodeCount(*this, k, goLeft) != DB_OK) return DB_ERROR;
    }
    cb = goLeft ? k.n1Blk : k.n2Blk;
    cr = goLeft ? k.n1Rec : k.n2Rec;
  }
  if (k.used == 0) {
    Error("UpdKey", "Empty leaf");
    return DB_ERROR;
  }
  // When the key is missing, lo ends at the insertion point. For keys [2, 5, 9] and key 6: mid = 1
  // gives lo = 2, mid = 2 gives hi = 1, and the new entry goes at 2, before 9.
  int lo = 0, hi = k.used - 1, mid = 0, found = -1;
  while (lo <= hi) {
    mid = lo + (hi - lo) / 2;
    int c = key < k.key[mid] ? -1 : (key > k.key[mid] ? 1 : 0);
    if (recordKey && CompareKey(childTable, keyId, true, key, k.key[mid], k.eBlk[mid], k.eRec[mid], &c) != DB_OK)
      return DB_ERROR;
    if (c == 0) {
      found = mid;
      break;
    }
    if (c > 0) lo = mid + 1; else hi = mid - 1;
  }
  if (!insert) {
    if (found < 0) return DB_NOTFOUND;
    *block = k.eBlk[found];
    *rec = k.eRec[found];
    if (outIndex) *outIndex = index + found;
    return DB_OK;
  }
  // An entry equal to an existing one goes in front of it, at that entry's position.
  int pos = found >= 0 ? found : lo;
  if (outIndex) *outIndex = index + pos;
  // Entries ordered by record keys store 0 as their numeric key; their order comes from the rows.
  uint32_t newKey = recordKey ? 0 : key;
  bool split = false;
  if (InsertIntoLeaf(k, pos, newKey, childBlk, childRec, parentTable, &split) != DB_OK) return DB_ERROR;
  if (split) {
    if (RotateAfterSplit(path, pathLen, parentTable) != DB_OK) return DB_ERROR;
    // Depth of the new leaf's level after the rotations, against the height
    // recorded at the last rebuild.
    int32_t rb = *block;
    uint16_t rr = *rec;
    if (FindRootOfIndex(k.blk, k.rec, &rb, &rr, &rootTop) != DB_OK) return DB_ERROR;
    int depth = 0;
    if (PathDepth(k.blk, k.rec, &depth) != DB_OK) return DB_ERROR;
    // A rebuild happens when the leaf's depth exceeds the recorded height by more than 2. For
    // example, with top 3, a leaf at depth 6 starts BalanceTree.
    if (depth > rootTop + 2) {
      if (BalanceTree(&rb, &rr, parentTable) != DB_OK) return DB_ERROR;
    }
    *block = rb;
    *rec = rr;
  }
  // When checking is on, the whole tree is checked after each insertion, starting from the root
  // found from the leaf.
  if (m_checkTree) {
    int32_t rb = 0;
    uint16_t rr = 0;
    int top = 0;
    if (FindRootOfIndex(k.blk, k.rec, &rb, &rr, &top) != DB_OK) return DB_ERROR;
    if (CheckIndex(rb, rr) != DB_OK) return DB_ERROR;
  }
  return DB_OK;
}

// Follows Parent pointers from an index record up to the root.
int Cdb::FindRootOfIndex(int32_t blk, uint16_t rec, int32_t* rootBlk, uint16_t* rootRec, int* top) {
  // A nonzero top marks the root. The loop returns that record and its top value.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    cKeyRef k;
    if (ReadKeyRef(blk, rec, &k, "UpdKey") != DB_OK) return DB_ERROR;
    if (k.top) {
      *rootBlk = blk;
      *rootRec = rec;
      *top = k.top;
      return DB_OK;
    }
    blk = k.pBlk;
    rec = k.pRec;
  }
  Error("UpdKey", "Key chain corrupt, no leaf found");
  return DB_ERROR;
}

// Counts the Parent hops from the record up to the root, so the root itself has depth 0.
int Cdb::PathDepth(int32_t blk, uint16_t rec, int* depth) {
  *depth = 0;
  for (int d = 0; d < kMaxDepth; ++d) {
    cKeyRef k;
    if (ReadKeyRef(blk, rec, &k, "UpdKey") != DB_OK) return DB_ERROR;
    if (k.top) return DB_OK;
    ++*depth;
    blk = k.pBlk;
    rec = k.pRec;
  }
  Error("UpdKey", "Key chain corrupt, no leaf found");
  return DB_ERROR;
}

// After the first entry of leaf (or subtree) x changed, the ancestors whose
// right subtree starts there learn the new minimum.
int Cdb::PropagateMin(const cKeyRef& x, uint32_t key, int32_t eBlk, uint16_t eRec) {
  // Passes x as both old and new child, so UpdParentKey changes no pointer and only carries the
  // minimum upward.
  if (x.top) return DB_OK;
  return UpdParentKey(x.pBlk, x.pRec, x.blk, x.rec, x.blk, x.rec, eBlk, eRec, key, false);
}

int Cdb::InsertIntoLeaf(cKeyRef& leaf, int pos, uint32_t key, int32_t cBlk, uint16_t cRec, int parentTable,
                        bool* split) {
  *split = false;
  int n = leaf.used;
  // A leaf with room takes the entry in place. Entries from pos onward shift right by one, which
  // keeps them sorted.
  if (n < kLeafMax) {
    for (int i = n; i > pos; --i) {
      leaf.key[i] = leaf.key[i - 1];
      leaf.eBlk[i] = leaf.eBlk[i - 1];
      leaf.eRec[i] = leaf.eRec[i - 1];
    }
    leaf.key[pos] = key;
    leaf.eBlk[pos] = cBlk;
    leaf.eRec[pos] = cRec;
    leaf.used = n + 1;
    int used = GetSpace(leaf.blk);
    if (used < 0) return DB_ERROR;
    // GetSpace returns the bytes in use in the leaf's block, which must have room for one more
    // entry.
    if (kBlockSize - used >= kLeafEntry) {
      if (WriteKeyRef(leaf) != DB_OK) return DB_ERROR;
      // A new first entry changes the leaf's minimum, which the ancestors must learn.
      return pos == 0 ? PropagateMin(leaf, key, cBlk, cRec) : DB_OK;
    }
    // No room in its block: the leaf moves, to a block where it can fill up
    // before it splits if there is one. Put where it just fits, as the first
    // block with room mostly is, it had to move again at the next insertion.
    cKeyRef moved = leaf;
    // The block asked for must hold the current leaf plus room for its remaining free entries. For
    // example, a leaf of 10 entries asks for room for 6 more.
    int room = kLeafEntry * (kLeafMax - moved.used);
    int32_t roomy = FindSpace(parentTable, kLeafHeader + kLeafEntry * moved.used + 5 + room);
    if (roomy < 0) return DB_ERROR;
    // When FindSpace returns 0, the leaf is inserted with no spare room.
    if (InsertKeyRef(*this, &moved, parentTable, roomy ? room : 0) != DB_OK) return DB_ERROR;
    // The copy is inserted before the old record is deleted, so the leaf's entries are not lost if
    // the insertion fails.
    if (DelRec(leaf.blk, leaf.rec, false) != DB_OK) {
      Error("UpdKey", "Can't delete record");
      return DB_ERROR;
    }
    int rc;
    // The root's place is in the parent row. Elsewhere the parent node is repointed, and it also
    // learns a new minimum when the entry went first.
    if (leaf.top)
      rc = ReplaceParentPointer(leaf.pBlk, leaf.pRec, leaf.blk, leaf.rec, moved.blk, moved.rec);
    else if (pos == 0)
      rc = UpdParentKey(leaf.pBlk, leaf.pRec, leaf.blk, leaf.rec, moved.blk, moved.rec, cBlk, cRec, key, false);
    else
      rc = UpdParentKey(leaf.pBlk, leaf.pRec, leaf.blk, leaf.rec, moved.blk, moved.rec, 0, 0, 0, false);
    if (rc != DB_OK) {
      Error("UpdKey", "Can't update parent");
      return DB_ERROR;
    }
    // The caller keeps working with the leaf at its new address.
    leaf = moved;
    return DB_OK;
  }
  // Full: split into 8 + 8 and put the new entry on its side.
  uint32_t keys[kLeafMax + 1];
  int32_t blks[kLeafMax + 1];
  uint16_t recs[kLeafMax + 1];
  for (int i = 0, j = 0; i <= kLeafMax; ++i) {
    if (i == pos) {
      keys[i] = key;
      blks[i] = cBlk;
      recs[i] = cRec;
    } else {
      keys[i] = leaf.key[j];
      blks[i] = leaf.eBlk[j];
      recs[i] = leaf.eRec[j];
      ++j;
    }
  }
  // The new entry's side gets 9 entries. For pos 3, the left gets 9 (new entry included) and the
  // right 8. For pos 12, the left gets 8 and the right 9, with the new entry at right position 4.
  int leftCount = pos < 8 ? 9 : 8;
  cKeyRef right;
  right.type = kKeyLeaf;
  right.top = 0;
  right.used = kLeafMax + 1 - leftCount;
  for (int i = 0; i < right.used; ++i) {
    right.key[i] = keys[leftCount + i];
    right.eBlk[i] = blks[leftCount + i];
    right.eRec[i] = recs[leftCount + i];
  }
  cKeyRef left = leaf;
  left.used = leftCount;
  for (int i = 0; i < leftCount; ++i) {
    left.key[i] = keys[i];
    left.eBlk[i] = blks[i];
    left.eRec[i] = recs[i];
  }
  // The old leaf shrinks first, so its block has room for what follows.
  cKeyRef oldPos = leaf;
  left.top = 0;
  if (WriteKeyRef(left) != DB_OK) return DB_ERROR;
  // The right leaf gets its parent once the node exists.
  right.pBlk = 0;
  if (NewKeyRef(&right, parentTable) != DB_OK) return DB_ERROR;
  cKeyRef node;
  node.type = kKeyNode;
  // The node takes the old leaf's place, parent and top. Its key is the right leaf's first entry,
  // and its counts are those of the two halves.
  node.top = leaf.top;
  node.pBlk = leaf.pBlk;
  node.pRec = leaf.pRec;
  node.nKey = right.key[0];
  node.kpBlk = right.eBlk[0];
  node.kpRec = right.eRec[0];
  node.used1 = left.used;
  node.used2 = right.used;
  node.n1Blk = left.blk;
  node.n1Rec = left.rec;
  node.n2Blk = right.blk;
  node.n2Rec = right.rec;
  if (NewKeyRef(&node, parentTable) != DB_OK) return DB_ERROR;
  if (ReplaceChild(oldPos, node.blk, node.rec) != DB_OK) {
    Error("UpdKey", "Can't update parent");
    return DB_ERROR;
  }
  left.pBlk = right.pBlk = node.blk;
  left.pRec = right.pRec = node.rec;
  if (WriteKeyRef(left) != DB_OK || WriteKeyRef(right) != DB_OK) return DB_ERROR;
  // With pos 0, the new entry is the first of the node's whole subtree.
  if (pos == 0 && PropagateMin(node, key, cBlk, cRec) != DB_OK) return DB_ERROR;
  // The caller gets back the half holding the new entry, whose depth UpdKey then measures.
  leaf = pos < leftCount ? left : right;
  *split = true;
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Deletion and positions

long Cdb::IndexCount(int32_t rootBlk, uint16_t rootRec, const char* op) {
  cKeyRef r;
  if (ReadKeyRef(rootBlk, rootRec, &r, op) != DB_OK) return DB_ERROR;
  // The root's counts give the number of entries in the whole index.
  if (r.type == kKeyNode) return (long)r.used1 + r.used2;
  if (r.type == kKeyLeaf) return r.used;
  Error(op, "Key chain corrupt, no leaf found");
  return DB_ERROR;
}

// Turns an overall position into a leaf and a position in that leaf. With decrement set, each node
// passed has the count of the side taken lowered and written, ready for a deletion. For example,
// at a root with used1 = 20 and used2 = 15, position 27 goes right with base 20 and becomes 7 in
// that subtree.
int Cdb::LocateKey(int32_t* block, uint16_t* rec, int childTable, int keyId, long* position, bool decrement) {
  int32_t rb = *block;
  uint16_t rr = *rec;
  int rc = FindRoot(&rb, &rr, childTable, keyId);
  if (rc == DB_NOTFOUND) {
    Error("LocateKey", "Index out of range");
    return DB_ERROR;
  }
  if (rc != DB_OK) return DB_ERROR;
  long want = *position;
  long total = IndexCount(rb, rr, "LocateKey");
  if (total < 0) return DB_ERROR;
  // Asking past the end is the caller's mistake, not a damaged index.
  if (want < 0 || want >= total) {
    Error("LocateKey", "Index out of range");
    return DB_ERROR;
  }
  long base = 0;
  bool lastLeft = true;
  int32_t cb = rb;
  uint16_t cr = rr;
  for (int depth = 0;; ++depth) {
    cKeyRef k;
    if (depth > kMaxDepth || ReadKeyRef(cb, cr, &k, "LocateKey") != DB_OK) {
      if (depth > kMaxDepth) Error("LocateKey", "Key chain corrupt, no leaf found");
      return DB_ERROR;
    }
    if (k.type == kKeyNode) {
      if (want < base + k.used1) {
        if (decrement) {
          --k.used1;
          if (WriteKeyRef(k) != DB_OK) return DB_ERROR;
        }
        cb = k.n1Blk;
        cr = k.n1Rec;
        lastLeft = true;
      } else {
        base += k.used1;
        if (decrement) {
          --k.used2;
          if (WriteKeyRef(k) != DB_OK) return DB_ERROR;
        }
        cb = k.n2Blk;
        cr = k.n2Rec;
        lastLeft = false;
      }
      continue;
    }
    if (k.type != kKeyLeaf) {
      Error("LocateKey", "Key chain corrupt, no leaf found");
      return DB_ERROR;
    }
    long pos = want - base;
    // Falling outside the leaf after the counts pointed there means they disagree with the leaves.
    // The message depends on whether the last step went left into a non-empty leaf. The error kind
    // and the index root are recorded.
    if (pos < 0 || pos >= k.used) {
      if (lastLeft && k.used > 0)
        Error("LocateKey", "Index corrupt, can't find index=%li", want);
      else
        Error("LocateKey", "No entry exist for index=%li", want);
      m_errKind = DB_ERRKIND_INDEX;
      m_errBlk = rb;
      m_errRec = rr;
      return DB_ERROR;
    }
    *block = cb;
    *rec = cr;
    *position = pos;
    return DB_OK;
  }
}

int Cdb::DelKey(int32_t block, uint16_t rec, int childTable, int keyId, long position, bool locate) {
  int32_t parentBlk = 0;
  uint16_t parentRec = 0;
  // Only this path lowers the node counts, through LocateKey. parentBlk keeps the parent row for
  // the check at the end.
  if (locate) {
    parentBlk = block;
    parentRec = rec;
    if (LocateKey(&block, &rec, childTable, keyId, &position, true) != DB_OK) return DB_ERROR;
  }
  cKeyRef leaf;
  if (ReadKeyRef(block, rec, &leaf, "DelKey") != DB_OK) return DB_ERROR;
  if (leaf.type != kKeyLeaf) {
    Error("DelKey", "No DB_KEYLEAF found");
    return DB_ERROR;
  }
  if (position < 0 || position >= leaf.used) {
    Error("DelKey", "Length error in key table");
    return DB_ERROR;
  }
  // A root leaf's parent is the parent row, so the later check can find the index.
  if (!locate && leaf.top) {
    parentBlk = leaf.pBlk;
    parentRec = leaf.pRec;
  }
  bool indexGone = false;
  // Removing a leaf's last entry removes the leaf. A root leaf takes the row's index object with
  // it (when keyId >= 0); otherwise the node above is removed through RemoveNode.
  if (leaf.used == 1) {
    if (DelRec(leaf.blk, leaf.rec, false) != DB_OK) {
      Error("DelKey", "Can't delete record");
      return DB_ERROR;
    }
    if (leaf.top) {
      indexGone = true;
      if (keyId >= 0 && DelObj(leaf.pBlk, leaf.pRec, childTable, keyId, 0) != DB_OK) return DB_ERROR;
    } else if (UpdParentKey(leaf.pBlk, leaf.pRec, leaf.blk, leaf.rec, 0, 0, 0, 0, 0, false) != DB_OK) {
      return DB_ERROR;
    }
  } else {
    for (int i = (int)position; i + 1 < leaf.used; ++i) {
      leaf.key[i] = leaf.key[i + 1];
      leaf.eBlk[i] = leaf.eBlk[i + 1];
      leaf.eRec[i] = leaf.eRec[i + 1];
    }
    --leaf.used;
    if (WriteKeyRef(leaf) != DB_OK) return DB_ERROR;
    // Removing the first entry gives the leaf a new minimum, which the ancestors learn.
    if (position == 0 && PropagateMin(leaf, leaf.key[0], leaf.eBlk[0], leaf.eRec[0]) != DB_OK) return DB_ERROR;
  }
  if (m_checkTree && !indexGone && keyId >= 0 && parentBlk != 0) {
    int32_t rb = parentBlk;
    uint16_t rr = parentRec;
    if (FindRoot(&rb, &rr, childTable, keyId) == DB_OK && CheckIndex(rb, rr) != DB_OK) return DB_ERROR;
  }
  return DB_OK;
}

// Visits the leaves in order and adds each leaf's entry count to counter until the child is found.
// It returns 1 when found (counter is then the child's index), 0 when not found, or an error. The
// walk budget is set once, at the top call.
int Cdb::SearchNode(int32_t blk, uint16_t rec, int32_t cBlk, uint16_t cRec, long* counter, int depth) {
  if (depth == 0) m_visits = (long)(m_logical / kBlockSize + 1) * 410;
  if (!WalkBudget("SearchNode")) return DB_ERROR;
  if (depth > kMaxDepth) {
    Error("SearchNode", "Key chain corrupt, no leaf found");
    return DB_ERROR;
  }
  cKeyRef k;
  if (ReadKeyRef(blk, rec, &k, "SearchNode") != DB_OK) return DB_ERROR;
  if (k.type == kKeyNode) {
    int rc = SearchNode(k.n1Blk, k.n1Rec, cBlk, cRec, counter, depth + 1);
    if (rc != 0) return rc;
    return SearchNode(k.n2Blk, k.n2Rec, cBlk, cRec, counter, depth + 1);
  }
  if (k.type != kKeyLeaf) {
    Error("SearchNode", "Key chain corrupt, no leaf found");
    return DB_ERROR;
  }
  for (int i = 0; i < k.used; ++i) {
    if (k.eBlk[i] == cBlk && k.eRec[i] == cRec) {
      *counter += i;
      return 1;
    }
  }
  *counter += k.used;
  return 0;
}

int Cdb::LocateIndex(int32_t pBlk, uint16_t pRec, int childTable, int keyId, int32_t cBlk, uint16_t cRec,
                     long* outIndex) {
  // Any FindRoot failure, including no index, is reported as a record not in the index.
  int rc = FindRoot(&pBlk, &pRec, childTable, keyId);
  if (rc != DB_OK) {
    Error("LocateIndex", "Record not found in index");
    return DB_ERROR;
  }
  long counter = 0;
  rc = SearchNode(pBlk, pRec, cBlk, cRec, &counter);
  if (rc < 0) return DB_ERROR;
  if (rc == 0) {
    Error("LocateIndex", "Record not found in index");
    return DB_ERROR;
  }
  *outIndex = counter;
  return DB_OK;
}

// Method: a numeric search stops at some entry of a run of equal keys; the
// wanted child lies in that run or nowhere under this key. The run is read
// leaf by leaf from there, forwards and then backwards, with one descent
// per leaf: long runs of equal keys (a conference's recipients, texts
// stamped in one second) cost their own length, not the whole index.
int Cdb::FindInKeyRun(int32_t pBlk, uint16_t pRec, int childTable, int keyId, uint32_t key, long start,
                      int32_t cBlk, uint16_t cRec, long* outIndex) {
  int32_t rb = pBlk;
  uint16_t rr = pRec;
  if (FindRoot(&rb, &rr, childTable, keyId) != DB_OK) return DB_ERROR;
  long total = IndexCount(rb, rr, "GetIndex");
  if (total < 0) return DB_ERROR;
  // The scan reads forwards from start, then backwards from start - 1. In each direction, it stops
  // at the first key that differs or at an end of the index.
  for (int dir : {1, -1}) {
    long idx = dir > 0 ? start : start - 1;
    while (idx >= 0 && idx < total) {
      int32_t lb = pBlk;
      uint16_t lr = pRec;
      long pos = idx;
      if (LocateKey(&lb, &lr, childTable, keyId, &pos, false) != DB_OK) return DB_ERROR;
      cKeyRef leaf;
      if (ReadKeyRef(lb, lr, &leaf, "GetIndex") != DB_OK) return DB_ERROR;
      if (leaf.type != kKeyLeaf || pos >= leaf.used) {
        Error("GetIndex", "No DB_KEYLEAF found");
        return DB_ERROR;
      }
      // base is the index of the leaf's first entry. For example, idx 40 at leaf position 5 gives
      // base 35. Forwards, positions 5..11 of a 12-entry leaf are read and the scan moves on to
      // 47. Backwards from 39, positions 4..0 are read and the scan moves on to 34.
      const long base = idx - pos;
      bool runGoesOn = true;
      for (long i = pos; i >= 0 && i < leaf.used; i += dir) {
        if (leaf.key[i] != key) {
          runGoesOn = false;
          break;
        }
        if (leaf.eBlk[i] == cBlk && leaf.eRec[i] == cRec) {
          *outIndex = base + i;
          return DB_OK;
        }
      }
      if (!runGoesOn) break;
      idx = dir > 0 ? base + leaf.used : base - 1;
    }
  }
  return DB_NOTFOUND;
}

// ---------------------------------------------------------------------------
// Rebuild

int Cdb::CombineSlots(int parentTable, const cBalanceSlot& left, const cBalanceSlot& right, cBalanceSlot* out) {
  // Makes a node over two subtrees, where left holds the earlier entries. The node's key is
  // right's minimum, while the combined slot keeps left's minimum as its own and adds the two
  // counts.
  cKeyRef node;
  node.type = kKeyNode;
  node.top = 0;
  node.nKey = right.key;
  node.kpBlk = right.kpBlk;
  node.kpRec = right.kpRec;
  node.used1 = (int32_t)left.count;
  node.used2 = (int32_t)right.count;
  node.n1Blk = left.blk;
  node.n1Rec = left.rec;
  node.n2Blk = right.blk;
  node.n2Rec = right.rec;
  if (NewKeyRef(&node, parentTable) != DB_OK) {
    Error("FindLeaf", "Can't insert record");
    return DB_ERROR;
  }
  if (SetIndexParent(left.blk, left.rec, node.blk, node.rec) != DB_OK ||
      SetIndexParent(right.blk, right.rec, node.blk, node.rec) != DB_OK) {
    Error("FindLeaf", "Can't update parent");
    return DB_ERROR;
  }
  out->used = true;
  out->blk = node.blk;
  out->rec = node.rec;
  out->key = left.key;
  out->kpBlk = left.kpBlk;
  out->kpRec = left.kpRec;
  out->count = left.count + right.count;
  return DB_OK;
}

// Takes the tree apart in order. Each node record is deleted after both its subtrees, and each
// leaf is detached and pushed into m_balance like a binary counter: slot i holds a subtree of 2^i
// leaves. For example, leaf 1 goes to slot 0, leaf 2 merges with it into slot 1, and leaf 3 goes
// to slot 0.
int Cdb::FindLeaf(int32_t blk, uint16_t rec, int parentTable, int depth) {
  if (depth == 0) m_visits = (long)(m_logical / kBlockSize + 1) * 410;
  if (!WalkBudget("FindLeaf")) return DB_ERROR;
  if (depth > kMaxDepth) {
    Error("FindLeaf", "Index tree to deep, can't balance");
    return DB_ERROR;
  }
  cKeyRef k;
  if (ReadKeyRef(blk, rec, &k, "FindLeaf") != DB_OK) return DB_ERROR;
  if (k.type == kKeyNode) {
    if (FindLeaf(k.n1Blk, k.n1Rec, parentTable, depth + 1) != DB_OK) return DB_ERROR;
    if (FindLeaf(k.n2Blk, k.n2Rec, parentTable, depth + 1) != DB_OK) return DB_ERROR;
    if (DelRec(blk, rec, false) != DB_OK) {
      Error("FindLeaf", "Can't delete record");
      return DB_ERROR;
    }
    return DB_OK;
  }
  if (k.type != kKeyLeaf || k.used == 0) {
    Error("FindLeaf", "Key chain corrupt, no leaf found");
    return DB_ERROR;
  }
  k.pBlk = 0;
  k.pRec = 0;
  k.top = 0;
  if (WriteKeyRef(k) != DB_OK) return DB_ERROR;
  // Each leaf's first key may not be below the previous leaf's. A wrong order is only noted here
  // and reported by BalanceTree.
  if (!m_firstLeaf && k.key[0] < m_lastKey) m_sortError = true;
  m_firstLeaf = false;
  m_lastKey = k.key[0];
  cBalanceSlot carry;
  carry.used = true;
  carry.blk = blk;
  carry.rec = rec;
  carry.key = k.key[0];
  carry.kpBlk = k.eBlk[0];
  carry.kpRec = k.eRec[0];
  carry.count = k.used;
  for (int i = 0;; ++i) {
    if (i >= 32) {
      Error("FindLeaf", "Index tree to deep, can't balance");
      return DB_ERROR;
    }
    if (!m_balance[i].used) {
      m_balance[i] = carry;
      if (i > m_balanceTop) m_balanceTop = i;
      return DB_OK;
    }
    cBalanceSlot merged;
    // The slot holds earlier leaves, so it is the left side of the merge.
    if (CombineSlots(parentTable, m_balance[i], carry, &merged) != DB_OK) return DB_ERROR;
    m_balance[i] = cBalanceSlot();
    carry = merged;
  }
}

int Cdb::BalanceTree(int32_t* rootBlk, uint16_t* rootRec, int parentTable) {
  cKeyRef root;
  if (ReadKeyRef(*rootBlk, *rootRec, &root, "BalanceTree") != DB_OK) return DB_ERROR;
  // A leaf root is already balanced.
  if (root.type == kKeyLeaf) return DB_OK;
  if (root.type != kKeyNode) {
    Error("BalanceTree", "Key chain corrupt, no leaf found");
    return DB_ERROR;
  }
  ++m_rebuilds;
  m_balance.assign(32, cBalanceSlot());
  m_balanceTop = 0;
  m_lastKey = 0;
  m_sortError = false;
  m_firstLeaf = true;
  if (FindLeaf(*rootBlk, *rootRec, parentTable, 0) != DB_OK) return DB_ERROR;
  int top = m_balanceTop;
  cBalanceSlot last;
  // Leftover slots are merged from low to high. A lower slot holds later leaves, so it becomes the
  // right side, until the highest slot holds the new root.
  for (int i = 0; i < 32; ++i) {
    if (!m_balance[i].used) continue;
    int m = i + 1;
    while (m < 32 && !m_balance[m].used) ++m;
    if (m >= 32) {
      last = m_balance[i];
      break;
    }
    cBalanceSlot merged;
    if (CombineSlots(parentTable, m_balance[m], m_balance[i], &merged) != DB_OK) return DB_ERROR;
    m_balance[m] = merged;
    m_balance[i] = cBalanceSlot();
  }
  cKeyRef nr;
  if (ReadKeyRef(last.blk, last.rec, &nr, "BalanceTree") != DB_OK) return DB_ERROR;
  // The root records the height as the highest slot index plus one. For example, 5 leaves leave
  // slots 0 and 2, so top is 3, and UpdKey rebuilds again once a leaf lies deeper than 5.
  nr.top = top + 1;
  nr.pBlk = root.pBlk;
  nr.pRec = root.pRec;
  if (WriteKeyRef(nr) != DB_OK) return DB_ERROR;
  if (ReplaceParentPointer(root.pBlk, root.pRec, *rootBlk, *rootRec, nr.blk, nr.rec) != DB_OK) {
    Error("BalanceTree", "Can't update parent");
    return DB_ERROR;
  }
  *rootBlk = nr.blk;
  *rootRec = nr.rec;
  // A sort error is reported after the rebuilt tree is in place. The parent row's keys are dumped
  // first.
  if (m_sortError) {
    DumpKeys(root.pBlk, root.pRec);
    Error("BalanceTree", "Sort error, index corrupt");
    return DB_ERROR;
  }
  return DB_OK;
}
