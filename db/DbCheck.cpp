// DbCheck.cpp — the index check (counts repaired in place, order and links
// verified) and the dumps that go to the engine trace when a block or an
// index is found damaged.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/Cdb.h"
#include "db/DbInternal.h"
#include "db/DbJournal.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
constexpr int kMaxDepth = 64;
}

// A tree has at most as many records as the file can hold; a walk that
// visits more is going round a loop in a damaged index.
bool Cdb::WalkBudget(const char* op) {
  if (--m_visits >= 0) return true;
  Error(op, "Key chain corrupt, no leaf found");
  return false;
}

int Cdb::CheckIndex(int32_t rootBlk, uint16_t rootRec) {
  m_visits = (long)(m_logical / kBlockSize + 1) * 410;
  m_lastKey = 0;
  m_sortError = false;
  m_firstLeaf = true;
  cKeyRef root;
  if (ReadKeyRef(rootBlk, rootRec, &root, "CheckIndex") != DB_OK) return DB_ERROR;
  long count = 0;
  uint32_t mk;
  int32_t mb;
  uint16_t mr;
  if (CheckLeafImpl(rootBlk, rootRec, root.pBlk, root.pRec, 0, &count, &mk, &mb, &mr) != DB_OK) {
    ++m_checkFaults;
    DumpKeys(root.pBlk, root.pRec);
    return DB_ERROR;
  }
  return DB_OK;
}

int Cdb::CheckLeaf(int32_t blk, uint16_t rec) {
  cKeyRef k;
  if (ReadKeyRef(blk, rec, &k, "CheckLeaf") != DB_OK) return DB_ERROR;
  long count = 0;
  uint32_t mk;
  int32_t mb;
  uint16_t mr;
  m_visits = (long)(m_logical / kBlockSize + 1) * 410;
  if (CheckLeafImpl(blk, rec, k.pBlk, k.pRec, k.top ? 0 : 1, &count, &mk, &mb, &mr) != DB_OK) return DB_ERROR;
  return (int)count;
}

// Verifies the subtree at (blk, rec): its Parent link, the counts of every
// node (repaired when they are wrong and the transaction may write), each
// node's KeyPtr/Key against the first entry of its right subtree, and the
// key order of the leaves.
int Cdb::CheckLeafImpl(int32_t blk, uint16_t rec, int32_t expParentBlk, uint16_t expParentRec, int depth,
                       long* count, uint32_t* minKey, int32_t* minBlk, uint16_t* minRec) {
  if (depth > kMaxDepth) {
    Error("CheckLeaf", "Illegal node type, index corrupt");
    return DB_ERROR;
  }
  if (!WalkBudget("CheckLeaf")) return DB_ERROR;
  cKeyRef k;
  if (ReadKeyRef(blk, rec, &k, "CheckLeaf") != DB_OK) return DB_ERROR;
  if (k.type != kKeyNode && k.type != kKeyLeaf) {
    Error("CheckLeaf", "Illegal node type, index corrupt");
    return DB_ERROR;
  }
  if (k.pBlk != expParentBlk || k.pRec != expParentRec || (depth > 0 && k.top != 0) || (depth == 0 && k.top == 0)) {
    Error("CheckLeaf", "Parent pointer error, index corrupt (record 0x%04X, block %li)", rec, (long)blk);
    return DB_ERROR;
  }
  if (k.type == kKeyLeaf) {
    if (k.used <= 0) {
      Error("CheckLeaf", "Empty leaf");
      return DB_ERROR;
    }
    if (!m_firstLeaf && k.key[0] < m_lastKey) {
      Error("CheckLeaf", "Leaf sort error, index corrupt");
      return DB_ERROR;
    }
    for (int i = 1; i < k.used; ++i) {
      if (k.key[i] < k.key[i - 1]) {
        Error("CheckLeaf", "Node sort error, index corrupt");
        return DB_ERROR;
      }
    }
    m_firstLeaf = false;
    m_lastKey = k.key[0];
    *count = k.used;
    *minKey = k.key[0];
    *minBlk = k.eBlk[0];
    *minRec = k.eRec[0];
    return DB_OK;
  }
  long left = 0, right = 0;
  uint32_t rk;
  int32_t rb;
  uint16_t rr;
  if (CheckLeafImpl(k.n1Blk, k.n1Rec, blk, rec, depth + 1, &left, minKey, minBlk, minRec) != DB_OK) return DB_ERROR;
  if (CheckLeafImpl(k.n2Blk, k.n2Rec, blk, rec, depth + 1, &right, &rk, &rb, &rr) != DB_OK) return DB_ERROR;
  bool canFix = m_state == DB_TRANS_WRITE;
  bool changed = false;
  if (left != k.used1) {
    Trace("Used1 count error, index corrupt(record 0x%04X, block %li)", rec, (long)blk);
    if (!canFix) {
      Error("CheckLeaf", "Used1 count error, index corrupt(record 0x%04X, block %li)", rec, (long)blk);
      return DB_ERROR;
    }
    k.used1 = (int32_t)left;
    changed = true;
    Trace("Error fixed, Used1 updated");
  }
  if (right != k.used2) {
    Trace("Used2 count error, index corrupt (record 0x%04X, block %li)", rec, (long)blk);
    if (!canFix) {
      Error("CheckLeaf", "Used2 count error, index corrupt (record 0x%04X, block %li)", rec, (long)blk);
      return DB_ERROR;
    }
    k.used2 = (int32_t)right;
    changed = true;
    Trace("Error fixed, Used2 updated");
  }
  if (changed && WriteKeyRef(k) != DB_OK) return DB_ERROR;
  if (k.kpBlk != rb || k.kpRec != rr || k.nKey != rk) {
    Error("CheckLeaf", "KeyPtr error, index corrupt (record 0x%04X, block %li)", rec, (long)blk);
    return DB_ERROR;
  }
  *count = left + right;
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Dumps

void Cdb::BlankForDump(int, uint8_t*, size_t) {}

// Whether rows of the table carry something BlankForDump clears: a probe
// row full of non-zero bytes tells, so the list of secrets lives only in
// the override.
bool Cdb::TableHoldsSecrets(int table) {
  if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) return false;
  std::vector<uint8_t> probe(65536, 0x5A);
  BlankForDump(table, probe.data(), probe.size());
  return std::any_of(probe.begin(), probe.end(), [](uint8_t c) { return c != 0x5A; });
}

namespace {
void HexLines(FILE* f, const uint8_t* p, int len) {
  for (int off = 0; off < len; off += 16) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "%04X  ", off);
    for (int i = 0; i < 16; ++i)
      n += off + i < len ? std::snprintf(line + n, sizeof line - n, "%02X ", p[off + i])
                         : std::snprintf(line + n, sizeof line - n, "   ");
    n += std::snprintf(line + n, sizeof line - n, "  ");
    for (int i = 0; i < 16 && off + i < len; ++i) line[n++] = p[off + i] < 0x20 ? '.' : (char)p[off + i];
    line[n++] = '\n';
    line[n] = 0;
    std::fputs(line, f);
  }
}
}  // namespace

// The block is named by the cache slot that holds the buffer; its table by
// its map entry.
void Cdb::DumpBlock(const uint8_t* buf) {
  if (!m_trace || !(m_traceMask & DB_TRACE_DUMP)) return;
  std::vector<uint8_t> copy(buf, buf + kBlockSize);
  int32_t block = -1;
  for (const cSlot& sl : m_slots) {
    if (sl.buf.get() == buf) {
      block = sl.block;
      break;
    }
  }
  int table = -1;
  unsigned saved = m_traceMask;
  m_traceMask = 0;  // errors met while looking must not dump again
  if (block >= 2 && (block - 1) % kMapGroup != 0 && GetMapEntry(block, &table, nullptr) != DB_OK) table = -1;
  m_traceMask = saved;
  DumpBlock(copy.data(), block, table);
}

// Method: a block of a table whose rows hold secrets is never written as
// raw bytes (the packing scramble hides nothing). Its records are listed one
// by one: index records and objects as they are (keys and addresses), each
// row decoded from its head and passed through BlankForDump, continuation
// chunks only by their header. A table that is not known (-1) counts as
// secret when any table is.
void Cdb::DumpBlock(const uint8_t* buf, int32_t block, int table) {
  if (!m_trace || !(m_traceMask & DB_TRACE_DUMP)) return;
  bool secret = false;
  if (table >= 0) {
    secret = TableHoldsSecrets(table);
  } else {
    for (int t = DB_TABLE_MIN; t <= DB_TABLE_MAX && !secret; ++t) secret = TableHoldsSecrets(t);
  }
  std::vector<uint8_t> copy(buf, buf + kBlockSize);
  FILE* f = m_trace;
  std::fputs("----------Dump of block---------------\n", f);
  if (!secret) {
    HexLines(f, copy.data(), kBlockSize);
    std::fputs("----------End of dump-----------------\n", f);
    std::fflush(f);
    return;
  }
  unsigned saved = m_traceMask;
  m_traceMask = 0;  // a row that cannot be read must not dump again
  std::fprintf(f, "Block %li table %i: records with rows decoded, secrets blank\n", (long)block, table);
  int off = 0;
  while (off + 4 <= kBlockSize) {
    uint16_t id = GetU16(&copy[off]);
    if (id == 0) break;
    int L = GetU16(&copy[off + 2]);
    int p = off + 2 + L;
    int objs = 0;
    bool ok = L >= 2 && p < kBlockSize;
    while (ok && copy[p] != kObjEnd) {
      p += kObjSize;
      ++objs;
      ok = p < kBlockSize;
    }
    if (!ok) {
      std::fprintf(f, "Record list unreadable at offset %04X, rest not shown\n", off);
      break;
    }
    std::fprintf(f, "Record %04X at %04X  data %i  objects %i\n", id, off, L - 2, objs);
    if (id & kRecInternal) {
      HexLines(f, &copy[off + 4], L - 2);
    } else if ((id & kRecHead) && block > 1) {
      std::vector<uint8_t> row(65536);
      int n = GetRec(block, id, row.data(), (int)row.size());
      if (n < 0) {
        std::fputs("(row not readable, not shown)\n", f);
      } else {
        BlankForDump(table, row.data(), (size_t)n);
        std::fprintf(f, "Row, %i bytes decoded:\n", n);
        HexLines(f, row.data(), n);
      }
    } else if (L > 2) {
      std::fputs("(part of a row, shown with its head)\n", f);
    }
    for (int q = off + 2 + L; q + kObjSize <= p; q += kObjSize)
      std::fprintf(f, "  object %i table %i -> (%li,%04X)\n", copy[q], copy[q + 1], (long)GetI32(&copy[q + 2]),
                   GetU16(&copy[q + 6]));
    off = p + 1;
  }
  m_traceMask = saved;
  std::fputs("----------End of dump-----------------\n", f);
  std::fflush(f);
}

void Cdb::DumpKeys(int32_t block, uint16_t rec) {
  if (!m_trace || !(m_traceMask & DB_TRACE_DUMP)) return;
  unsigned saved = m_traceMask;
  m_traceMask = 0;  // errors met while dumping must not dump again
  m_visits = 100000;
  std::fprintf(m_trace, "----------Dump of Keys (block=%li record=%04X)------------\n", (long)block, rec);
  for (int hop = 0; block > 0 && hop < 1000; ++hop) {
    const uint8_t* buf = Blk(block, false);
    if (!buf) break;
    int off = FindRec(buf, block, rec);
    if (off < 0) break;
    int os, oe;
    if (RecordEnd(buf, off, &os, &oe, "DumpKeys") != DB_OK) break;
    std::vector<uint8_t> objs(buf + os, buf + oe);
    int32_t nb = 0;
    uint16_t nr = 0;
    for (size_t p = 0; p + kObjSize <= objs.size(); p += kObjSize) {
      uint8_t t = objs[p];
      int32_t ob = GetI32(&objs[p + 2]);
      uint16_t orr = GetU16(&objs[p + 6]);
      if (t < 0x80) {
        std::fprintf(m_trace, "DB_PARENT (%li,%04X) Table=%i KeyId=%i\n", (long)ob, orr, objs[p + 1], t);
        DumpNode(ob, orr, 1);
      } else if (t < 136) {
        std::fprintf(m_trace, "DB_CHILD (%li,%04X)  Table=%i\n", (long)ob, orr, objs[p + 1]);
      } else if (t == kObjSubrec) {
        if (!nb) {
          nb = ob;
          nr = orr;
        }
      } else {
        std::fprintf(m_trace, "Wrong object type\n");
      }
    }
    block = nb;
    rec = nr;
  }
  std::fprintf(m_trace, "----------End of Key Dump------------\n");
  std::fflush(m_trace);
  m_traceMask = saved;
}

void Cdb::DumpNode(int32_t block, uint16_t rec, int level) {
  std::string indent((size_t)(4 * level), ' ');
  if (level > 15 || !WalkBudget("DumpNode")) {
    std::fprintf(m_trace, "%s------ More nodes exist ----->\n", indent.c_str());
    return;
  }
  cKeyRef k;
  if (ReadKeyRef(block, rec, &k, "DumpNode") != DB_OK) {
    std::fprintf(m_trace, "DumpNode - Can't find DB_KEYLEAF record\n");
    return;
  }
  auto rowText = [&](int32_t b, uint16_t r, char* out) {
    uint8_t row[16] = {};
    int n = (b > 1 && BlockOffset(b) < m_logical) ? GetRec(b, r, row, 10) : -1;
    int table = 0;
    if (n > 0 && GetMapEntry(b, &table, nullptr) == DB_OK) BlankForDump(table, row, (size_t)n);
    out[0] = 0;
    for (int i = 0; i < n && i < 10; ++i) out[i] = row[i] ? (char)row[i] : '.', out[i + 1] = 0;
    return n >= 0;
  };
  char text[16];
  if (k.type == kKeyNode) {
    rowText(k.kpBlk, k.kpRec, text);
    std::fprintf(m_trace,
                 "%sDB_KEYNODE (%li,%04i)    Parent=(%li,%04X) TopFlg=%i Key=%lX    Node1=(%li,%04X) Used1=%li    "
                 "Node2=(%li,%04X) Used2=%li KeyPtr=%.10s\n",
                 indent.c_str(), (long)block, rec, (long)k.pBlk, k.pRec, k.top, (unsigned long)k.nKey, (long)k.n1Blk,
                 k.n1Rec, (long)k.used1, (long)k.n2Blk, k.n2Rec, (long)k.used2, text);
    DumpNode(k.n1Blk, k.n1Rec, level + 1);
    DumpNode(k.n2Blk, k.n2Rec, level + 1);
    return;
  }
  if (k.type != kKeyLeaf) {
    std::fprintf(m_trace, "Wrong type of node found\n");
    return;
  }
  rowText(k.eBlk[0], k.eRec[0], text);
  std::fprintf(m_trace, "%sDB_KEYLEAF (%li,%04X)    Parent=(%li,%04X) TopFlg=%i Used=%i First=%.10s\n",
               indent.c_str(), (long)block, rec, (long)k.pBlk, k.pRec, k.top, k.used, text);
  for (int i = 0; i < k.used; ++i) {
    if (k.eBlk[i] > 1 && BlockOffset(k.eBlk[i]) < m_logical && (k.eRec[i] & kRecNumberMask) >= 1 &&
        (k.eRec[i] & kRecNumberMask) <= 999 && rowText(k.eBlk[i], k.eRec[i], text))
      std::fprintf(m_trace, "%sDATA  n=%li r=%04X data=%.10s\n", indent.c_str(), (long)k.eBlk[i], k.eRec[i], text);
    else
      std::fprintf(m_trace, "%sDATA  n=%li r=%04X Key=%lX\n", indent.c_str(), (long)k.eBlk[i], k.eRec[i],
                   (unsigned long)k.key[i]);
  }
}

// ---------------------------------------------------------------------------
// Repair

// Quietly: whether (block, rec) is a record of an allocated data block.
bool Cdb::RecordExists(int32_t block, uint16_t rec) {
  if (block < 2 || (block - 1) % kMapGroup == 0 || BlockOffset(block) >= m_logical || rec == 0) return false;
  int table = 0;
  unsigned saved = m_traceMask;
  m_traceMask = 0;
  bool ok = GetMapEntry(block, &table, nullptr) == DB_OK && table != 0;
  const uint8_t* buf = ok ? Blk(block, false) : nullptr;
  m_traceMask = saved;
  if (!buf) return false;
  if (const uint16_t* d = RecordDirectory(buf, block)) {
    int n = rec & kRecNumberMask;
    return n <= 512 && d[n] && GetU16(buf + d[n] - 1) == rec;
  }
  for (int off = 0; off + 4 <= kBlockSize;) {
    uint16_t id = GetU16(buf + off);
    if (id == 0) return false;
    if (id == rec) return true;
    int p = off + 2 + GetU16(buf + off + 2);
    while (p < kBlockSize && buf[p] != kObjEnd) p += kObjSize;
    if (p >= kBlockSize) return false;
    off = p + 1;
  }
  return false;
}

// Removes entry pos of a leaf. Method: first every node above the leaf
// loses one from the count of the side the leaf lies on, so the counts stay
// true whatever DelKey then removes; the key id comes from the parent row's
// DB_PARENT that names the root, so that an emptied root leaf also takes
// that object away (no parent is left pointing at a removed root).
int Cdb::RemoveLeafEntry(int32_t leafBlk, uint16_t leafRec, int pos, int table,
                         std::vector<std::array<int32_t, 4>>* touched) {
  cKeyRef k;
  if (ReadKeyRef(leafBlk, leafRec, &k, "RelRecRef") != DB_OK) return DB_ERROR;
  int32_t cb = leafBlk;
  uint16_t cr = leafRec;
  for (int depth = 0; !k.top; ++depth) {
    cKeyRef up;
    if (depth > kMaxDepth || ReadKeyRef(k.pBlk, k.pRec, &up, "RelRecRef") != DB_OK || up.type != kKeyNode) {
      Error("RelRecRef", "Key chain corrupt, no leaf found");
      return DB_ERROR;
    }
    if (up.n1Blk == cb && up.n1Rec == cr && up.used1 > 0) {
      --up.used1;
    } else if (up.n2Blk == cb && up.n2Rec == cr && up.used2 > 0) {
      --up.used2;
    } else {
      Error("RelRecRef", "Illegal pointer 2 in parent");
      return DB_ERROR;
    }
    if (WriteKeyRef(up) != DB_OK) return DB_ERROR;
    cb = up.blk;
    cr = up.rec;
    k = up;
  }
  // k is the root; its Parent is the parent row.
  int keyId = -1, childTable = 0;
  if (RootOwner(cb, cr, k.pBlk, k.pRec, &childTable, &keyId) != DB_OK) return DB_ERROR;
  if (keyId >= 0 && touched) touched->push_back({k.pBlk, (int32_t)k.pRec, childTable, keyId});
  (void)table;
  return DelKey(leafBlk, leafRec, keyId >= 0 ? childTable : 0, keyId, pos, false);
}

// The key id and child table of the parent row's DB_PARENT that names the
// root; -1 when the row has none.
int Cdb::RootOwner(int32_t rootBlk, uint16_t rootRec, int32_t pBlk, uint16_t pRec, int* childTable, int* keyId) {
  *keyId = -1;
  *childTable = 0;
  int32_t b = pBlk;
  uint16_t r = pRec;
  for (int hop = 0; b > 0 && hop < 100000 && *keyId < 0; ++hop) {
    const uint8_t* buf = Blk(b, false);
    int off = buf ? FindRec(buf, b, r) : -1;
    int os, oe;
    if (off < 0 || RecordEnd(buf, off, &os, &oe, "RelRecRef") != DB_OK) return DB_ERROR;
    int32_t nb = 0;
    uint16_t nr = 0;
    for (int p = os; p < oe; p += kObjSize) {
      if (buf[p] < 0x80 && GetI32(buf + p + 2) == rootBlk && GetU16(buf + p + 6) == rootRec) {
        *keyId = buf[p];
        *childTable = buf[p + 1];
      } else if (buf[p] == kObjSubrec && nb == 0) {
        nb = GetI32(buf + p + 2);
        nr = GetU16(buf + p + 6);
      }
    }
    b = nb;
    r = nr;
  }
  return DB_OK;
}

// Method: each block is walked from a copy; after a fix changed it, the
// walk starts over on the block (each fix removes one reference, so this
// ends). Indexes that lost entries get their counts and KeyPtrs set right
// at the end, from their parent rows (their roots may have moved).
long Cdb::FixReferencesTo(int32_t block, uint16_t rec, int tableFilter) {
  Trace("Attempting to fix references to missing record 0x%04X, block %li", rec, (long)block);
  std::vector<std::array<int32_t, 4>> touched;
  long fixed = 0;
  for (int64_t mapBlk = 1; BlockOffset(mapBlk) < m_logical; mapBlk += kMapGroup) {
    for (int j = 1; j < kMapGroup && BlockOffset(mapBlk + j) < m_logical; ++j) {
      int32_t b = (int32_t)(mapBlk + j);
      for (bool again = true; again;) {
        again = false;
        int table = 0;
        if (GetMapEntry(b, &table, nullptr) != DB_OK) return DB_ERROR;
        if (table == 0 || (tableFilter != -1 && table != tableFilter)) break;
        const uint8_t* live = Blk(b, false);
        if (!live) return DB_ERROR;
        std::vector<uint8_t> buf(live, live + kBlockSize);
        for (int off = 0; !again;) {
          if (off + 2 > kBlockSize) {
            Error("RelRecRef", "Block %li corrupt, no end found", (long)b);
            DumpBlock(buf.data(), b, table);
            return DB_ERROR;
          }
          uint16_t id = GetU16(&buf[off]);
          if (id == 0) break;
          int os, oe;
          if (RecordEnd(buf.data(), off, &os, &oe, "RelRecRef") != DB_OK) {
            Error("RelRecRef", "Block %li corrupt, no end found", (long)b);
            DumpBlock(buf.data(), b, table);
            return DB_ERROR;
          }
          auto is = [&](const uint8_t* p) { return GetI32(p) == block && GetU16(p + 4) == rec; };
          if (id & kRecInternal) {
            const uint8_t* d = &buf[off + 4];
            int len = os - off - 4;
            if (len >= kNodeSize && d[0] == kKeyNode) {
              const char* name = nullptr;
              if (is(d + 12)) name = "KeyPtr";
              if (is(d + 2)) name = "ParentPtr";
              if (is(d + 26)) name = "Node1Ptr";
              if (is(d + 32)) name = "Node2Ptr";
              if (name) {
                Trace("Reference found in DB_KEYNODE %s (record 0x%04X, block %li, table %i)", name, id, (long)b, table);
                if (std::strcmp(name, "KeyPtr") == 0) {
                  // Set right with the counts at the end, once the leaf entry
                  // it copies is gone.
                  cKeyRef n;
                  int32_t rb = b;
                  uint16_t rr = id;
                  for (int depth = 0; depth <= kMaxDepth; ++depth) {
                    if (ReadKeyRef(rb, rr, &n, "RelRecRef") != DB_OK) return DB_ERROR;
                    if (n.top) break;
                    rb = n.pBlk;
                    rr = n.pRec;
                  }
                  int ct, kid;
                  if (RootOwner(rb, rr, n.pBlk, n.pRec, &ct, &kid) != DB_OK) return DB_ERROR;
                  if (kid >= 0) touched.push_back({n.pBlk, (int32_t)n.pRec, ct, kid});
                } else {
                  Trace("Reference error NOT fixed");
                }
              }
            } else if (len >= kLeafHeader && d[0] == kKeyLeaf) {
              int used = GetI16(d + 8);
              for (int i = 0; i < used && kLeafHeader + kLeafEntry * (i + 1) <= len; ++i) {
                if (!is(d + kLeafHeader + kLeafEntry * i + 4)) continue;
                Trace("Reference found in DB_KEYLEAF (record 0x%04X, block %li, table %i)", id, (long)b, table);
                if (RemoveLeafEntry(b, id, i, table, &touched) != DB_OK) return DB_ERROR;
                Trace("Error fixed, index entry deleted");
                ++fixed;
                again = true;
                break;
              }
            } else {
              Error("RelRecRef", "Illegal internal record type");
              DumpBlock(buf.data(), b, table);
              return DB_ERROR;
            }
          }
          for (int p = os; p < oe && !again; p += kObjSize) {
            if (!is(&buf[p + 2])) continue;
            uint8_t type = buf[p];
            int n = 0;  // earlier objects of the record with the same type and table byte
            for (int q = os; q < p; q += kObjSize) n += buf[q] == type && buf[q + 1] == buf[p + 1];
            if (type < 0x80) {
              Trace("Reference found in DB_PARENT (record 0x%04X, block %li, table %i)", id, (long)b, table);
              if (DelObj(b, id, buf[p + 1], type, n) != DB_OK) return DB_ERROR;
              Trace("Error fixed, DB_PARENT deleted");
            } else if (type < 136) {
              Trace("Reference found in DB_CHILD (record 0x%04X, block %li, table %i)", id, (long)b, table);
              Trace("DB_CHILD can't be deleted, reference NOT fixed");
              continue;
            } else {
              Trace("Reference found in DB_SUBREC (record 0x%04X, block %li, table %i)", id, (long)b, table);
              if (DelObj(b, id, buf[p + 1], type, n) != DB_OK) return DB_ERROR;
              Trace("Error fixed, DB_SUBREC deleted, record truncated (can be dangerous!)");
            }
            ++fixed;
            again = true;
          }
          off = oe + 1;
        }
      }
    }
  }
  for (const auto& t : touched) {
    int32_t rb = t[0];
    uint16_t rr = (uint16_t)t[1];
    int rc = FindRoot(&rb, &rr, t[2], t[3]);
    if (rc == DB_NOTFOUND) continue;
    int mended = rc == DB_OK ? RepairIndex(rb, rr) : DB_ERROR;
    if (mended < 0) return DB_ERROR;
    fixed += mended;
  }
  Trace("%li errors fixed", fixed);
  return fixed;
}

// Sets the counts and KeyPtr/Key of every node below (blk, rec) from what
// its subtrees hold; counts the records it changed in m_checkFaults.
int Cdb::RepairTree(int32_t blk, uint16_t rec, int depth, long* count, uint32_t* minKey, int32_t* minBlk,
                    uint16_t* minRec) {
  if (depth > kMaxDepth || !WalkBudget("RepairIndex")) {
    Error("RepairIndex", "Key chain corrupt, no leaf found");
    return DB_ERROR;
  }
  cKeyRef k;
  if (ReadKeyRef(blk, rec, &k, "RepairIndex") != DB_OK) return DB_ERROR;
  if (k.type == kKeyLeaf) {
    if (k.used <= 0) {
      Error("RepairIndex", "Empty leaf");
      return DB_ERROR;
    }
    *count = k.used;
    *minKey = k.key[0];
    *minBlk = k.eBlk[0];
    *minRec = k.eRec[0];
    return DB_OK;
  }
  if (k.type != kKeyNode) {
    Error("RepairIndex", "Illegal node type, index corrupt");
    return DB_ERROR;
  }
  long left = 0, right = 0;
  uint32_t rk;
  int32_t rb;
  uint16_t rr;
  if (RepairTree(k.n1Blk, k.n1Rec, depth + 1, &left, minKey, minBlk, minRec) != DB_OK) return DB_ERROR;
  if (RepairTree(k.n2Blk, k.n2Rec, depth + 1, &right, &rk, &rb, &rr) != DB_OK) return DB_ERROR;
  bool changed = false;
  if (left != k.used1) {
    Trace("Used1 count error, index corrupt(record 0x%04X, block %li)", rec, (long)blk);
    k.used1 = (int32_t)left;
    changed = true;
    Trace("Error fixed, Used1 updated");
  }
  if (right != k.used2) {
    Trace("Used2 count error, index corrupt (record 0x%04X, block %li)", rec, (long)blk);
    k.used2 = (int32_t)right;
    changed = true;
    Trace("Error fixed, Used2 updated");
  }
  if (k.kpBlk != rb || k.kpRec != rr || k.nKey != rk) {
    Trace("KeyPtr error, index corrupt (record 0x%04X, block %li)", rec, (long)blk);
    k.kpBlk = rb;
    k.kpRec = rr;
    k.nKey = rk;
    changed = true;
    Trace("Error fixed, KeyPtr updated");
  }
  if (changed) {
    if (WriteKeyRef(k) != DB_OK) return DB_ERROR;
    ++m_checkFaults;
  }
  *count = left + right;
  return DB_OK;
}

// Counts and KeyPtrs of one index set right, then the whole index checked.
// Returns the number of nodes changed, or -1.
int Cdb::RepairIndex(int32_t rootBlk, uint16_t rootRec) {
  if (m_state != DB_TRANS_WRITE || !OwnsTransaction()) {
    Error("RepairIndex", "Begin not executed");
    return DB_ERROR;
  }
  m_visits = (long)(m_logical / kBlockSize + 1) * 410;
  int before = m_checkFaults;
  long count;
  uint32_t mk;
  int32_t mb;
  uint16_t mr;
  if (RepairTree(rootBlk, rootRec, 0, &count, &mk, &mb, &mr) != DB_OK) return DB_ERROR;
  int changed = m_checkFaults - before;
  m_checkFaults = before;
  if (CheckIndex(rootBlk, rootRec) != DB_OK) return DB_ERROR;
  return changed;
}

int Cdb::RelRecRef(int32_t block, uint16_t rec, int table) {
  if (m_state != DB_TRANS_WRITE || !OwnsTransaction()) {
    Error("RelRecRef", "Begin not executed");
    return DB_ERROR;
  }
  long fixed = FixReferencesTo(block, rec, table);
  if (fixed < 0) return DB_ERROR;
  if (fixed == 0) {
    Error("RelRecRef", "No reference to record 0x%04X, block %li fixed", rec, (long)block);
    return DB_ERROR;
  }
  return DB_OK;
}

// Called from the store's error report, which has opened BeginTrans only:
// the repair makes its own write transaction inside it.
int Cdb::Repair(int kind) {
  if (kind != DB_ERRKIND_MISSING && kind != DB_ERRKIND_INDEX) return DB_OK;
  bool own = m_state != DB_TRANS_WRITE || !OwnsTransaction();
  if (own && Begin() != DB_OK) return DB_ERROR;
  int rc;
  if (kind == DB_ERRKIND_INDEX) {
    int32_t rb = m_errBlk;
    uint16_t rr = m_errRec;
    rc = RepairIndex(rb, rr) < 0 ? DB_ERROR : DB_OK;
  } else {
    rc = RelRecRef(m_errBlk, m_errRec, -1);
  }
  if (!own) return rc;
  if (rc == DB_OK) return Commit();
  RollBack();
  return DB_ERROR;
}

// A file that ends inside a block (a copy broken off, a disk that ran full)
// cannot have that block read. The block is made whole with zeros when it is
// the header, a map block or a block the map gives to a table, so that what
// it holds stays for the repair below; a free block is cut off. The file's
// length changes at once, outside the journal: both are the same whatever
// happens after. 1 when the tail was mended, 0 when there was none.
long Cdb::MendCutTail(const std::function<void(const std::string&)>& report) {
  const int64_t tail = m_physical % kBlockSize;
  if (tail == 0 || m_physical != m_logical) return 0;
  const int32_t last = (int32_t)(m_physical / kBlockSize);
  bool keep = last == 0 || (last - 1) % kMapGroup == 0;
  if (!keep) {
    int table = 0;
    if (GetMapEntry(last, &table, nullptr) != DB_OK) return DB_ERROR;
    keep = table != 0;
  }
  const int64_t length = BlockOffset(keep ? last + 1 : last);
  if ((m_ioHook && !m_ioHook->Truncate(cDbIoHook::kDatabase, length)) || ::ftruncate(m_fd, length) != 0) {
    Error("RepairFile", "chsize %s\n%s", m_path.c_str(), std::strerror(errno));
    return DB_ERROR;
  }
  m_physical = m_logical = m_logicalLow = m_logicalAtBegin = length;
  m_reserved = std::max(m_reserved, length);
  report("the file ended " + std::to_string(tail) + " bytes into block " + std::to_string(last) + ": " +
         (keep ? "made whole with zeros" : "cut off (a free block)"));
  return 1;
}

// Method: first every reference is followed (objects, index pointers, leaf
// entries) and each record found missing gets the reference repair; then
// every index still reachable from a DB_PARENT is repaired, since a count
// error breaks no reference.
long Cdb::RepairFile(const std::function<void(const std::string&)>& report) {
  if (m_state != DB_TRANS_WRITE || !OwnsTransaction()) {
    Error("RepairFile", "Begin not executed");
    return DB_ERROR;
  }
  long mended = MendCutTail(report);
  if (mended < 0) return DB_ERROR;
  // A map entry whose bytes in use disagree with a readable record list
  // takes the list's word for it.
  for (int64_t mapBlk = 1; BlockOffset(mapBlk) < m_logical; mapBlk += kMapGroup) {
    for (int j = 1; j < kMapGroup && BlockOffset(mapBlk + j) < m_logical; ++j) {
      int32_t b = (int32_t)(mapBlk + j);
      int table = 0, used = 0;
      if (GetMapEntry(b, &table, &used) != DB_OK) return DB_ERROR;
      if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) continue;
      const uint8_t* live = Blk(b, false);
      if (!live) return DB_ERROR;
      std::vector<uint8_t> buf(live, live + kBlockSize);
      int end = ListEnd(buf.data(), "RepairFile");
      if (end < 0 || used == end + 2) continue;
      if (SetMapEntry(b, table, end + 2) != DB_OK) return DB_ERROR;
      report("block " + std::to_string(b) + ": bytes in use " + std::to_string(used) + " set to " +
             std::to_string(end + 2));
      ++mended;
    }
  }
  std::vector<std::pair<int32_t, uint16_t>> missing;
  std::vector<std::pair<int32_t, uint16_t>> roots;
  auto check = [&](const uint8_t* p) {
    int32_t b = GetI32(p);
    uint16_t r = GetU16(p + 4);
    if (b == 0 || b == -1 || RecordExists(b, r)) return;
    if (std::find(missing.begin(), missing.end(), std::make_pair(b, r)) == missing.end()) missing.emplace_back(b, r);
  };
  // Calls visit(buf, off, id, os, oe) for every record of every allocated
  // block, read from a copy of the block; a block whose record list cannot
  // be read is left after its readable part.
  auto eachRecord = [&](bool sayUnreadable, const auto& visit) -> int {
    for (int64_t mapBlk = 1; BlockOffset(mapBlk) < m_logical; mapBlk += kMapGroup) {
      for (int j = 1; j < kMapGroup && BlockOffset(mapBlk + j) < m_logical; ++j) {
        int32_t b = (int32_t)(mapBlk + j);
        int table = 0;
        if (GetMapEntry(b, &table, nullptr) != DB_OK) return DB_ERROR;
        if (table == 0) continue;
        const uint8_t* live = Blk(b, false);
        if (!live) return DB_ERROR;
        std::vector<uint8_t> buf(live, live + kBlockSize);
        for (int off = 0; off + 2 <= kBlockSize;) {
          uint16_t id = GetU16(&buf[off]);
          if (id == 0) break;
          int os, oe;
          if (RecordEnd(buf.data(), off, &os, &oe, "RepairFile") != DB_OK) {
            if (sayUnreadable) report("block " + std::to_string(b) + ": record list unreadable, not repaired");
            break;
          }
          visit(buf, off, id, os, oe);
          off = oe + 1;
        }
      }
    }
    return DB_OK;
  };
  int walked = eachRecord(true, [&](const std::vector<uint8_t>& buf, int off, uint16_t id, int os, int oe) {
    const uint8_t* d = &buf[off + 4];
    int len = os - off - 4;
    if ((id & kRecInternal) && len >= kNodeSize && d[0] == kKeyNode) {
      for (int at : {2, 12, 26, 32}) check(d + at);
    } else if ((id & kRecInternal) && len >= kLeafHeader && d[0] == kKeyLeaf) {
      check(d + 2);
      for (int i = 0; i < GetI16(d + 8) && kLeafHeader + kLeafEntry * (i + 1) <= len; ++i)
        check(d + kLeafHeader + kLeafEntry * i + 4);
    }
    for (int p = os; p < oe; p += kObjSize) check(&buf[p + 2]);
  });
  if (walked != DB_OK) return DB_ERROR;
  for (const auto& m : missing) {
    report("references to missing record (" + std::to_string(m.first) + "," + std::to_string(m.second) + ")");
    long n = FixReferencesTo(m.first, m.second, -1);
    if (n < 0) return DB_ERROR;
    if (n == 0) report("  not fixed");
    mended += n;
  }
  walked = eachRecord(false, [&](const std::vector<uint8_t>& buf, int, uint16_t id, int os, int oe) {
    for (int p = os; p < oe; p += kObjSize)
      if (buf[p] < 0x80 && !(id & kRecInternal)) roots.emplace_back(GetI32(&buf[p + 2]), GetU16(&buf[p + 6]));
  });
  if (walked != DB_OK) return DB_ERROR;
  for (const auto& r : roots) {
    int n = RepairIndex(r.first, r.second);
    if (n < 0) {
      report("index at (" + std::to_string(r.first) + "," + std::to_string(r.second) + "): " + LastError());
      continue;
    }
    if (n > 0)
      report("index at (" + std::to_string(r.first) + "," + std::to_string(r.second) + "): " + std::to_string(n) +
             " node" + (n == 1 ? "" : "s") + " set right");
    mended += n;
  }
  return mended;
}
