// DbInternal.h — the engine's private structures: cache slots, undo
// records of a transaction, the free-space index and the rebuild slots of
// the key index. Only the engine's own sources include this file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/Cdb.h"
#include "db/Format.h"

struct Cdb::cSlot {
  int32_t block = -1;             // -1 = empty
  bool dirty = false;
  int32_t stamp = 0;              // last use, 0 = never
  uint32_t checksum = 0;          // with CheckSave only
  std::unique_ptr<uint8_t[]> buf; // allocated on first use, kept
  uint64_t txn = 0;               // transaction that last changed it
  // The block as the file holds it, taken when a block inside the file is
  // first changed after a flush: the journal's before-image, so the flush
  // need not read it back.
  std::unique_ptr<uint8_t[]> before;
  // The block is in the journal as the slot holds it (or held it before
  // its current change, then in before) but not yet in the file: it is
  // written when the slot is reused and at the next checkpoint.
  bool unwritten = false;
  int prev = -1, next = -1;       // LRU list of clean slots
  bool inLru = false;
  // Record directory: offset + 1 of each record number, built on demand by
  // FindRec and dropped by everything that changes the block's layout.
  std::unique_ptr<uint16_t[]> dir;
  bool dirValid = false;
};

// How to undo one block's changes of the open write transaction: a block
// that was clean is simply dropped (the file holds its old contents); one
// that held changes of an earlier transaction gets its copy back.
struct Cdb::cUndo {
  int slot = -1;
  int32_t block = -1;
  bool wasDirty = false;
  std::unique_ptr<uint8_t[]> image;
};

// Method: per table a max-tree over block numbers of the free bytes of the
// table's blocks, so that the first block in file order with room for a
// record is found in O(log n) instead of by reading every map entry.
struct Cdb::cSpaceIndex {
  bool valid = false;
  int64_t cap = 0;
  std::vector<uint16_t> tree[DB_TABLES];

  void Invalidate() {
    valid = false;
    for (auto& t : tree) std::vector<uint16_t>().swap(t);
    cap = 0;
  }
  void Reset(int64_t blocks) {
    Invalidate();
    cap = 1024;
    while (cap < blocks) cap *= 2;
  }
  void Grow(int64_t block) {
    int64_t ncap = cap ? cap : 1024;
    while (ncap <= block) ncap *= 2;
    for (auto& t : tree) {
      if (t.empty()) continue;
      std::vector<uint16_t> n((size_t)(2 * ncap), 0);
      for (int64_t i = 0; i < cap; ++i) n[(size_t)(ncap + i)] = t[(size_t)(cap + i)];
      for (int64_t i = ncap - 1; i >= 1; --i) n[(size_t)i] = std::max(n[(size_t)(2 * i)], n[(size_t)(2 * i + 1)]);
      t.swap(n);
    }
    cap = ncap;
  }
  void Set(int table, int64_t block, int freeBytes) {
    if (block >= cap) Grow(block);
    auto& t = tree[table];
    if (t.empty()) {
      if (freeBytes == 0) return;
      t.assign((size_t)(2 * cap), 0);
    }
    size_t i = (size_t)(cap + block);
    t[i] = (uint16_t)freeBytes;
    for (i /= 2; i >= 1; i /= 2) {
      uint16_t m = std::max(t[2 * i], t[2 * i + 1]);
      if (t[i] == m) break;
      t[i] = m;
    }
  }
  // First block (lowest number) whose free bytes exceed size; 0 if none.
  int32_t FirstFit(int table, int size) const {
    const auto& t = tree[table];
    if (t.empty() || t[1] <= size) return 0;
    size_t i = 1;
    while (i < (size_t)cap) i = t[2 * i] > size ? 2 * i : 2 * i + 1;
    return (int32_t)(i - (size_t)cap);
  }
};

// One subtree of an index rebuild.
struct Cdb::cBalanceSlot {
  bool used = false;
  int32_t blk = 0;
  uint16_t rec = 0;
  uint32_t key = 0;
  int32_t kpBlk = 0;
  uint16_t kpRec = 0;
  long count = 0;
};

// A leaf or node, copied out of its block.
struct Cdb::cKeyRef {
  int type = 0;  // kKeyLeaf or kKeyNode
  int32_t blk = 0;
  uint16_t rec = 0;
  int top = 0;
  int32_t pBlk = 0;
  uint16_t pRec = 0;
  // leaf
  int used = 0;
  uint32_t key[dbformat::kLeafMax + 1] = {};
  int32_t eBlk[dbformat::kLeafMax + 1] = {};
  uint16_t eRec[dbformat::kLeafMax + 1] = {};
  // node
  uint32_t nKey = 0;
  int32_t kpBlk = 0;
  uint16_t kpRec = 0;
  int32_t used1 = 0, used2 = 0;
  int32_t n1Blk = 0, n2Blk = 0;
  uint16_t n1Rec = 0, n2Rec = 0;
};

// A pack in progress: the data blocks in their new order, the translation
// of every old block number, and the map group being filled in the copy.
struct Cdb::cPack {
  struct cEntry {
    int16_t table;
    uint16_t used;
    int32_t oldBlk;
  };
  std::vector<cEntry> list;
  std::vector<int32_t> newOf;  // old block number -> new one, 0 = not allocated
  size_t pos = 0;
  std::string tempPath;
  std::string target;  // the database file itself (links resolved): renamed over at the end
  int fd = -1;
  std::vector<uint8_t> group;  // map block + data blocks of the group being filled
  int groupBlocks = 0;         // data blocks in group so far
  int64_t oldBlocks = 0, newBlocks = 0;
  ~cPack();                    // an unfinished copy is closed and removed
};

// What UpdRec and InsObj need to know about one record of a chain.
struct Cdb::cRecInfo {
  int dataLen = 0;
  int objects = 0;       // objects other than DB_SUBREC
  bool hasSub = false;
  int subFlag = 0;
  int32_t subBlk = 0;
  uint16_t subRec = 0;
  int freeBytes = 0;     // free bytes of its block
  int objEnd = 0;        // offset of its end marker in the block
};

