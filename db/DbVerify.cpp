// DbVerify.cpp — a whole-file check for tools and tests: every map entry
// against its block, every record list and object list walkable, every
// index of every row checked with its counts.
#include <cstdio>
#include <cstring>

#include "db/Cdb.h"
#include "db/DbInternal.h"
#include "db/Format.h"

using namespace dbformat;

long Cdb::VerifyFile(const std::function<void(const std::string&)>& report, cDbFileStats* stats) {
  if (m_state == DB_TRANS_NONE || !OwnsTransaction()) {
    Error("VerifyFile", "BeginRead not executed");
    report(LastError());
    return 1;
  }
  long faults = 0;
  auto fault = [&](const std::string& text) {
    ++faults;
    report(text);
  };
  if (stats) *stats = cDbFileStats();
  std::vector<std::pair<int32_t, uint16_t>> roots;
  std::vector<int> rootTables;
  for (int64_t mapBlk = 1; BlockOffset(mapBlk) < m_logical; mapBlk += kMapGroup) {
    std::vector<uint8_t> map(kBlockSize);
    {
      const uint8_t* m = Blk((int32_t)mapBlk, false);
      if (!m) {
        fault(LastError());
        return faults;
      }
      std::memcpy(map.data(), m, kBlockSize);
    }
    if (stats) ++stats->mapBlocks;
    for (int j = 1; j < kMapGroup; ++j) {
      int64_t b = mapBlk + j;
      if (BlockOffset(b) >= m_logical) break;
      int table = GetI16(&map[4 * j]);
      int used = GetU16(&map[4 * j + 2]);
      if (table == 0) {
        if (stats) ++stats->freeBlocks;
        if (used != 0) fault("block " + std::to_string(b) + ": free but " + std::to_string(used) + " bytes in use");
        continue;
      }
      if (table < DB_TABLE_MIN || table > DB_TABLE_MAX) {
        fault("block " + std::to_string(b) + ": owned by illegal table " + std::to_string(table));
        continue;
      }
      const uint8_t* buf = Blk((int32_t)b, false);
      if (!buf) {
        fault(LastError());
        continue;
      }
      std::vector<uint8_t> copy(buf, buf + kBlockSize);
      int end = ListEnd(copy.data(), "VerifyFile");
      if (end < 0) {
        fault("block " + std::to_string(b) + ": " + LastError());
        continue;
      }
      if (used != end + 2)
        fault("block " + std::to_string(b) + ": bytes in use " + std::to_string(used) + ", record list ends at " +
              std::to_string(end + 2));
      if (stats) {
        stats->tables[table].blocks++;
        stats->tables[table].bytes += used;
      }
      for (int off = 0; off < end;) {
        int os, oe;
        if (RecordEnd(copy.data(), off, &os, &oe, "VerifyFile") != DB_OK) break;
        uint16_t id = GetU16(&copy[off]);
        if (stats && (id & kRecHead)) stats->tables[table].rows++;
        // Index pointers between nodes are followed by CheckIndex below;
        // what it does not follow is checked here: the rows that leaf
        // entries name, and every object's record.
        auto follow = [&](const uint8_t* ref, const char* what) {
          int32_t rb = GetI32(ref);
          uint16_t rr = GetU16(ref + 4);
          if (rb == -1 || RecordExists(rb, rr)) return;
          char text[160];
          std::snprintf(text, sizeof text, "block %li: record 0x%04X: %s refers to missing record (%li,%i)", (long)b,
                        id, what, (long)rb, rr);
          fault(text);
        };
        // The links of every node and leaf too, also of one no index
        // reaches any more: the pack translates each of them and refuses a
        // file where one names no record.
        auto followLink = [&](const uint8_t* ref, const char* what) {
          if (GetI32(ref) != 0) follow(ref, what);
        };
        const uint8_t* d = &copy[off + 4];
        int len = os - off - 4;
        if ((id & kRecInternal) && len >= kNodeSize && d[0] == kKeyNode) {
          for (int at : {2, 12, 26, 32}) followLink(d + at, "DB_KEYNODE link");
        } else if ((id & kRecInternal) && len >= kLeafHeader && d[0] == kKeyLeaf) {
          followLink(d + 2, "DB_KEYLEAF link");
          for (int i = 0; i < GetI16(d + 8) && kLeafHeader + kLeafEntry * (i + 1) <= len; ++i)
            follow(d + kLeafHeader + kLeafEntry * i + 4, "DB_KEYLEAF entry");
        }
        for (int p = os; p < oe; p += kObjSize) {
          if (copy[p] < 0x80 && !(id & kRecInternal)) {
            roots.emplace_back(GetI32(&copy[p + 2]), GetU16(&copy[p + 6]));
            rootTables.push_back(table);
          } else if (copy[p] < 0x80) {
            follow(&copy[p + 2], "DB_PARENT");
          } else {
            follow(&copy[p + 2], copy[p] == kObjSubrec ? "DB_SUBREC" : "DB_CHILD");
          }
        }
        off = oe + 1;
      }
    }
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    if (CheckIndex(roots[i].first, roots[i].second) != DB_OK)
      fault("index at (" + std::to_string(roots[i].first) + "," + std::to_string(roots[i].second) + ") of " +
            TableName(rootTables[i]) + ": " + LastError());
  }
  if (stats) stats->indexes = (long)roots.size();
  return faults;
}
