// The body of the database fuzz target, shared with test_db, which replays
// the saved inputs in tests/db/corpus/. The input is a whole database file;
// the engine opens it, checks it and walks every table, index and parent
// link it can reach, then tries a change and rolls it back. Whatever the
// bytes, it must answer with its error texts: no crash, no hang, no read
// outside its buffers.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/Cdb.h"

namespace dbfuzz {

inline std::string ScratchPath() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(base) + "/orbalux-dbfuzz-" + std::to_string(getpid()) + ".dbs";
}

// Walks the children of the current row of table p under every key.
inline void WalkChildren(Cdb& db, int p, std::vector<char>& buf) {
  for (int c = DB_TABLE_MIN; c <= DB_TABLE_MAX; ++c) {
    for (int k = 0; k < DB_KEYS; ++k) {
      long n = db.GetCount(c, p, k);
      if (n <= 0) continue;
      for (long i = 0; i < n && i < 40; ++i) {
        uint32_t key = 0;
        if (db.FindIndex(c, p, k, i, &key) != DB_OK) break;
        db.Fetch(c, buf.data(), (int)buf.size());
        db.GetIndex(c, p, k, key);
        db.FindKey(c, p, k, key);
        db.FindParent(c, p, k, 0);
      }
      db.FindIndex(c, p, k, n - 1);
      db.FindIndex(c, p, k, n);
      db.FindRecord(c, p, k, buf.data(), 16);
    }
  }
}

inline void File(const uint8_t* data, size_t size) {
  std::string path = ScratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    Cdb db;
    if (db.Open(path.c_str(), 0) != DB_OK) {
      db.RollBack();
      db.EndRead();
    } else if (db.BeginRead() == DB_OK) {
      std::vector<char> buf(70000);
      db.VerifyFile([](const std::string&) {});
      for (int t = DB_TABLE_MIN; t <= DB_TABLE_MAX; ++t) {
        if (db.FindFirst(t) != DB_OK) continue;
        for (int row = 0; row < 30; ++row) {
          db.Fetch(t, buf.data(), (int)buf.size());
          db.SaveStatus(row % 63, -1);
          if (row < 4) WalkChildren(db, t, buf);
          db.RestoreStatus(row % 63, -1);
          if (db.FindNext(t) != DB_OK) break;
        }
      }
      db.EndRead();
      // A change on top of whatever is there, then undone.
      if (db.Begin() == DB_OK) {
        if (db.FindFirst(1) == DB_OK) {
          for (uint32_t i = 0; i < 20; ++i) {
            if (db.Insert(2, "fuzz-row", 8) != DB_OK) break;
            db.Relate(2, 1, (int)(i % 3), i * 7919u);
            db.Relate(2, 1, 3);
          }
          db.Update(1, buf.data(), 300);
          if (db.FindIndex(2, 1, 0, 0) == DB_OK) db.UnRelate(2, 1, 0, -1);
        }
        db.GenerateKey(1);
        db.RollBack();
      }
    }
    db.Close();
  }
  std::remove(path.c_str());
}

}  // namespace dbfuzz
