// DbCheck.cpp — the index check (counts repaired in place, order and links
// verified) and the dumps that go to the engine trace when a block or an
// index is found damaged.
#include <cstring>

#include "db/Cdb.h"
#include "db/DbInternal.h"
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

void Cdb::DumpBlock(const uint8_t* buf) {
  if (!m_trace || !(m_traceMask & DB_TRACE_DUMP)) return;
  std::fputs("----------Dump of block---------------\n", m_trace);
  for (int off = 0; off < kBlockSize; off += 16) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "%04X  ", off);
    for (int i = 0; i < 16; ++i) n += std::snprintf(line + n, sizeof line - n, "%02X ", buf[off + i]);
    n += std::snprintf(line + n, sizeof line - n, "  ");
    for (int i = 0; i < 16; ++i) line[n++] = buf[off + i] < 0x20 ? '.' : (char)buf[off + i];
    line[n++] = '\n';
    line[n] = 0;
    std::fputs(line, m_trace);
  }
  std::fputs("----------End of dump-----------------\n", m_trace);
  std::fflush(m_trace);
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
