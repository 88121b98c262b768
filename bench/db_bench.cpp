// db_bench.cpp — the database engine against SQLite on the same workload:
// rows of about 300 bytes under one parent, with two numeric keys (an
// ascending id and a random number) and one record key (a name). Each line
// prints operations per second for both engines and their ratio.
//
//   bench_db [ROWS...]        default: 100000 1000000
//   BENCH_DB_KEEP=1           keep the engine's file of each size
//
// Cdb loads, updates and deletes the way a connection run does, in one long
// transaction (commits without I/O until 2048 blocks are dirty); SQLite in
// one transaction with WAL. Both files live in a fresh folder under /tmp.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/Cdb.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

// Builds one fixed set of rows in memory, then runs six workloads on it (bulk load, point lookup
// by id, lookup by position, ordered scan, update, delete) first with Cdb and then with SQLite.
// Each workload fills one cLine, with Cdb's operation count and seconds in slot 0 and SQLite's in
// slot 1. Both runners get the same rows, the same shuffled id probes and the same random
// positions, and both seed their update generator with 99, so the flipped bytes fall at the same
// offsets. Results print only after both runners have filled their slots, because Print divides by
// both.
constexpr int kRowSize = 300;
// Row layout shared by MakeRow and the delete path: id in bytes 0–3, number in bytes 4–7, then a
// zero-padded name in bytes 8–39, with filler after that.
constexpr int kNameOff = 8, kNameLen = 32;
constexpr int kParentTable = 1, kChildTable = 2;
constexpr int kById = 1, kByNumber = 2, kByName = 3;

// Child-table records compare by their 32-byte name field with memcmp. RecordKeyBytes reports 40
// (8 + 32) for the child table, which is the prefix that ends with the name; other tables keep
// Cdb's defaults.
class cBenchDb : public Cdb {
 public:
  int Compare(int childTable, int keyId, const uint8_t* a, int alen, const uint8_t* b, int blen) override {
    // keyId is ignored here, so every record key of the child table sorts by name. Buffers shorter
    // than 40 bytes fall back to the base comparison.
    if (childTable == kChildTable && alen >= kNameOff + kNameLen && blen >= kNameOff + kNameLen)
      return std::memcmp(a + kNameOff, b + kNameOff, kNameLen);
    return Cdb::Compare(childTable, keyId, a, alen, b, blen);
  }
  int RecordKeyBytes(int childTable, int keyId) override {
    return childTable == kChildTable ? kNameOff + kNameLen : Cdb::RecordKeyBytes(childTable, keyId);
  }
};

// name is kept NUL-terminated apart from bytes so that SQLite can bind it as text. bytes is the
// 300-byte record that both engines store.
struct cRow {
  uint32_t id, number;
  char name[kNameLen + 1];
  std::string bytes;  // the stored row
};

cRow MakeRow(uint32_t id, std::mt19937& rng) {
  cRow r;
  r.id = id;
  r.number = rng();
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  // n is between 12 and 23, so the name always fits in the 32-byte field with zero padding after
  // it.
  int n = 12 + (int)(rng() % 12);
  for (int i = 0; i < n; ++i) r.name[i] = letters[rng() % 26];
  r.name[n] = 0;
  r.bytes.assign(kRowSize, 0);
  uint8_t* p = (uint8_t*)r.bytes.data();
  PutU32(p, id);
  PutU32(p + 4, r.number);
  std::memcpy(p + kNameOff, r.name, (size_t)n);
  // The filler bytes run from code 32 to 121, so they look like text.
  for (int i = kNameOff + kNameLen; i < kRowSize; ++i) p[i] = (uint8_t)(' ' + rng() % 90);  // text-like
  return r;
}

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "bench_db: %s: %s\n", what, why.c_str());
  std::exit(1);
}

// Only a negative rc counts as failure, so a positive length returned by Fetch passes.
void Check(Cdb& db, int rc, const char* what) {
  if (rc < 0) Die(what, db.LastError());
}

// Step results pass through here as well, so SQLITE_DONE and SQLITE_ROW count as success.
void CheckSql(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Die(what, sqlite3_errmsg(db));
}

struct cLine {
  std::string name;
  long ops[2];
  double secs[2];
};

void Print(const cLine& l) {
  // A ratio above 1 means Cdb is faster; for example, 200000 against 100000 operations per second
  // prints 2.00.
  double a = l.ops[0] / l.secs[0], b = l.ops[1] / l.secs[1];
  std::printf("%-28s %14.0f %14.0f %8.2f\n", l.name.c_str(), a, b, a / b);
  std::fflush(stdout);
}

void RunCdb(const std::string& path, const std::vector<cRow>& rows, const std::vector<uint32_t>& probes,
            const std::vector<long>& positions, std::vector<cLine>& lines) {
  cBenchDb db;
  // Setup: both tables and the single parent row are created in one short transaction, and
  // SaveStatus(0, -1) records the state that each later batch restores right after its Begin,
  // before rows are related to the parent.
  Check(db, db.Create(path.c_str(), 0), "Create");
  Check(db, db.Begin(), "Begin");
  Check(db, db.CreateTable(kParentTable), "CreateTable");
  Check(db, db.CreateTable(kChildTable), "CreateTable");
  Check(db, db.Insert(kParentTable, "parent", 6), "Insert");
  Check(db, db.SaveStatus(0, -1), "SaveStatus");
  Check(db, db.Commit(), "Commit");
  size_t n = rows.size();
  std::vector<char> buf(4096);

  lines[0].secs[0] = Seconds([&] {
    Check(db, db.BeginLong(), "BeginLong");
    // The load commits once per 1000 rows inside the long transaction; for example, n = 2500 gives
    // commits after 1000, 2000 and 2500 rows.
    for (size_t i = 0; i < n; i += 1000) {
      Check(db, db.Begin(), "Begin");
      Check(db, db.RestoreStatus(0, -1), "RestoreStatus");
      for (size_t j = i; j < std::min(n, i + 1000); ++j) {
        const cRow& r = rows[j];
        Check(db, db.Insert(kChildTable, r.bytes.data(), (int)r.bytes.size()), "Insert");
        Check(db, db.Relate(kChildTable, kParentTable, kById, r.id), "Relate id");
        Check(db, db.Relate(kChildTable, kParentTable, kByNumber, r.number), "Relate number");
        // The name relation takes no key value; its order comes from the record itself, through
        // cBenchDb::Compare.
        Check(db, db.Relate(kChildTable, kParentTable, kByName), "Relate name");
      }
      Check(db, db.Commit(), "Commit");
    }
    Check(db, db.CommitLong(), "CommitLong");
  });
  lines[0].ops[0] = (long)n;

  // All three read workloads run inside one read transaction, ended only after the scan.
  Check(db, db.BeginRead(), "BeginRead");
  Check(db, db.RestoreStatus(0, -1), "RestoreStatus");
  lines[1].secs[0] = Seconds([&] {
    for (uint32_t id : probes) {
      Check(db, db.FindKey(kChildTable, kParentTable, kById, id), "FindKey");
      Check(db, db.Fetch(kChildTable, buf.data(), (int)buf.size()), "Fetch (lookup by key)");
    }
  });
  lines[1].ops[0] = (long)probes.size();
  lines[2].secs[0] = Seconds([&] {
    for (long pos : positions) {
      Check(db, db.FindIndex(kChildTable, kParentTable, kById, pos), "FindIndex");
      Check(db, db.Fetch(kChildTable, buf.data(), (int)buf.size()), "Fetch (lookup by position)");
    }
  });
  lines[2].ops[0] = (long)positions.size();
  lines[3].secs[0] = Seconds([&] {
    // The count is taken inside the timed scan, and positions 0 to count−1 are visited in id
    // order.
    long count = db.GetCount(kChildTable, kParentTable, kById);
    for (long i = 0; i < count; ++i) {
      Check(db, db.FindIndex(kChildTable, kParentTable, kById, i), "FindIndex");
      Check(db, db.Fetch(kChildTable, buf.data(), (int)buf.size()), "Fetch (scan)");
    }
  });
  lines[3].ops[0] = (long)n;
  Check(db, db.EndRead(), "EndRead");

  // Same seed as in RunSqlite, so both engines flip bytes at the same offsets.
  std::mt19937 rng(99);
  // Updates and deletes run like the load: in one long transaction with a
  // commit per 1000 rows (a single write transaction holds at most 65,536
  // changed blocks, fewer than 100,000 random rows of a large file touch).
  auto batch = [&](size_t i) {
    // batch starts a new transaction at i = 0, 1000, 2000, … and commits the previous one except
    // at 0; the Commit after each loop closes the last, partly full batch.
    if (i % 1000 != 0) return;
    if (i) Check(db, db.Commit(), "Commit");
    Check(db, db.Begin(), "Begin");
    Check(db, db.RestoreStatus(0, -1), "RestoreStatus");
  };
  lines[4].secs[0] = Seconds([&] {
    Check(db, db.BeginLong(), "BeginLong");
    size_t i = 0;
    for (uint32_t id : probes) {
      batch(i++);
      Check(db, db.FindKey(kChildTable, kParentTable, kById, id), "FindKey");
      int len = db.Fetch(kChildTable, buf.data(), (int)buf.size());
      Check(db, len, "Fetch (update)");
      // The offset falls between 100 and 249, inside the filler, so no key bytes change and no
      // relation needs updating.
      buf[100 + rng() % 150] ^= 1;
      Check(db, db.Update(kChildTable, buf.data(), len), "Update");
    }
    Check(db, db.Commit(), "Commit");
    Check(db, db.CommitLong(), "CommitLong");
  });
  lines[4].ops[0] = (long)probes.size();

  lines[5].secs[0] = Seconds([&] {
    Check(db, db.BeginLong(), "BeginLong");
    size_t i = 0;
    for (uint32_t id : probes) {
      batch(i++);
      Check(db, db.FindKey(kChildTable, kParentTable, kById, id), "FindKey");
      int len = db.Fetch(kChildTable, buf.data(), (int)buf.size());
      Check(db, len, "Fetch (delete)");
      // The number is read back from the stored row at offset 4, because unrelating the number key
      // needs its value.
      uint32_t number = GetU32((const uint8_t*)buf.data() + 4);
      Check(db, db.UnRelate(kChildTable, kParentTable, kById, id), "UnRelate id");
      Check(db, db.UnRelate(kChildTable, kParentTable, kByNumber, number), "UnRelate number");
      // The name entry is located by record content rather than by a number, so FindRecord with
      // the fetched row comes before the name UnRelate.
      Check(db, db.FindRecord(kChildTable, kParentTable, kByName, buf.data(), len), "FindRecord");
      Check(db, db.UnRelate(kChildTable, kParentTable, kByName, -1), "UnRelate name");
      Check(db, db.Delete(kChildTable), "Delete");
    }
    Check(db, db.Commit(), "Commit");
    Check(db, db.CommitLong(), "CommitLong");
  });
  lines[5].ops[0] = (long)probes.size();
  db.Close();
}

void RunSqlite(const std::string& path, const std::vector<cRow>& rows, const std::vector<uint32_t>& probes,
               const std::vector<long>& positions, long offsetProbes, std::vector<cLine>& lines) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite3_open", sqlite3_errmsg(db));
  auto exec = [&](const char* sql) { CheckSql(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); };
  exec("PRAGMA journal_mode=WAL");
  exec("CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT)");
  exec("CREATE TABLE child(id INTEGER PRIMARY KEY, parent INTEGER, number INTEGER, name TEXT, row BLOB)");
  exec("CREATE INDEX child_id ON child(parent, id)");
  exec("CREATE INDEX child_number ON child(parent, number)");
  exec("CREATE INDEX child_name ON child(parent, name)");
  exec("INSERT INTO parent VALUES(1, 'parent')");
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    CheckSql(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql);
    return s;
  };
  sqlite3_stmt* ins = prepare("INSERT INTO child VALUES(?, 1, ?, ?, ?)");
  sqlite3_stmt* byId = prepare("SELECT row FROM child WHERE id = ?");
  sqlite3_stmt* byPos = prepare("SELECT row FROM child WHERE parent = 1 ORDER BY id LIMIT 1 OFFSET ?");
  sqlite3_stmt* scan = prepare("SELECT row FROM child WHERE parent = 1 ORDER BY id");
  sqlite3_stmt* upd = prepare("UPDATE child SET row = ? WHERE id = ?");
  sqlite3_stmt* del = prepare("DELETE FROM child WHERE id = ?");
  size_t n = rows.size();
  std::vector<char> buf(4096);

  lines[0].secs[1] = Seconds([&] {
    exec("BEGIN");
    for (const cRow& r : rows) {
      sqlite3_bind_int64(ins, 1, r.id);
      sqlite3_bind_int64(ins, 2, r.number);
      // SQLITE_STATIC is enough here because each row outlives its step and reset.
      sqlite3_bind_text(ins, 3, r.name, -1, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 4, r.bytes.data(), (int)r.bytes.size(), SQLITE_STATIC);
      CheckSql(db, sqlite3_step(ins), "insert");
      sqlite3_reset(ins);
    }
    exec("COMMIT");
  });
  lines[0].ops[1] = (long)n;
  auto readRow = [&](sqlite3_stmt* s) {
    CheckSql(db, sqlite3_step(s), "select");
    std::memcpy(buf.data(), sqlite3_column_blob(s, 0), (size_t)sqlite3_column_bytes(s, 0));
    sqlite3_reset(s);
  };
  // Reads are grouped in one transaction, like Cdb's BeginRead section.
  exec("BEGIN");
  lines[1].secs[1] = Seconds([&] {
    for (uint32_t id : probes) {
      sqlite3_bind_int64(byId, 1, id);
      readRow(byId);
    }
  });
  lines[1].ops[1] = (long)probes.size();
  lines[2].secs[1] = Seconds([&] {
    for (long i = 0; i < offsetProbes; ++i) {
      sqlite3_bind_int64(byPos, 1, positions[(size_t)i]);
      readRow(byPos);
    }
  });
  lines[2].ops[1] = offsetProbes;
  lines[3].secs[1] = Seconds([&] {
    long count = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      std::memcpy(buf.data(), sqlite3_column_blob(scan, 0), (size_t)sqlite3_column_bytes(scan, 0));
      ++count;
    }
    sqlite3_reset(scan);
    // The scan also checks that every inserted row came back.
    if (count != (long)n) Die("scan", "row count");
  });
  lines[3].ops[1] = (long)n;
  exec("COMMIT");
  std::mt19937 rng(99);
  lines[4].secs[1] = Seconds([&] {
    exec("BEGIN");
    for (uint32_t id : probes) {
      sqlite3_bind_int64(byId, 1, id);
      CheckSql(db, sqlite3_step(byId), "select");
      int len = sqlite3_column_bytes(byId, 0);
      std::memcpy(buf.data(), sqlite3_column_blob(byId, 0), (size_t)len);
      sqlite3_reset(byId);
      buf[100 + rng() % 150] ^= 1;
      // buf is reused for every row, but the statement finishes stepping before buf changes again,
      // so SQLITE_STATIC holds.
      sqlite3_bind_blob(upd, 1, buf.data(), len, SQLITE_STATIC);
      sqlite3_bind_int64(upd, 2, id);
      CheckSql(db, sqlite3_step(upd), "update");
      sqlite3_reset(upd);
    }
    exec("COMMIT");
  });
  lines[4].ops[1] = (long)probes.size();
  lines[5].secs[1] = Seconds([&] {
    exec("BEGIN");
    for (uint32_t id : probes) {
      sqlite3_bind_int64(del, 1, id);
      // SQLite updates its three indexes itself, whereas Cdb needs its three UnRelate calls.
      CheckSql(db, sqlite3_step(del), "delete");
      sqlite3_reset(del);
    }
    exec("COMMIT");
  });
  lines[5].ops[1] = (long)probes.size();
  for (sqlite3_stmt* s : {ins, byId, byPos, scan, upd, del}) sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  char tmpl[] = "/tmp/bench_dbXXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp", std::strerror(errno));
  std::string dir = tmpl;
  // The final 0 means an XDG_STATE_HOME that is already set is left as it is.
  setenv("XDG_STATE_HOME", dir.c_str(), 0);
  for (long n : sizes) {
    // Reseeding for each size makes the rows, probes and positions depend only on n.
    std::mt19937 rng(2024);
    std::vector<cRow> rows;
    rows.reserve((size_t)n);
    for (long i = 0; i < n; ++i) rows.push_back(MakeRow((uint32_t)(i + 1), rng));
    // Probes are distinct ids taken from a shuffle, at most 100,000 of them; n = 1,000,000 gives
    // 100,000 probes and n = 50,000 gives 50,000.
    long m = std::min<long>(n, 100000);
    std::vector<uint32_t> probes((size_t)m);
    std::vector<uint32_t> ids((size_t)n);
    for (long i = 0; i < n; ++i) ids[(size_t)i] = (uint32_t)(i + 1);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::copy(ids.begin(), ids.begin() + m, probes.begin());
    std::vector<long> positions((size_t)m);
    // Positions lie between 0 and n−1 and may repeat.
    for (auto& p : positions) p = (long)(rng() % (uint32_t)n);
    // SQLite finds a position by stepping over the rows before it; fewer
    // probes keep its line from taking hours.
    long offsetProbes = std::max<long>(20, 20000000 / n);
    offsetProbes = std::min(offsetProbes, m);

    std::vector<cLine> lines = {{"bulk insert (1 transaction)", {}, {}}, {"point lookup by key", {}, {}},
                                {"lookup by position", {}, {}},          {"ordered scan", {}, {}},
                                {"update by key", {}, {}},               {"delete by key", {}, {}}};
    std::string cdbPath = dir + "/bench.dbs", sqlPath = dir + "/bench.sqlite";
    RunCdb(cdbPath, rows, probes, positions, lines);
    // BENCH_DB_ONLY skips the SQLite run, the printing and the file removal for this size.
    if (std::getenv("BENCH_DB_ONLY")) continue;
    RunSqlite(sqlPath, rows, probes, positions, offsetProbes, lines);
    std::printf("\n%ld rows of %d bytes, 2 numeric keys + 1 record key under one parent; %ld probes\n", n, kRowSize,
                m);
    std::printf("%-28s %14s %14s %8s\n", "operations per second", "Cdb", "SQLite", "ratio");
    for (const cLine& l : lines) Print(l);
    std::printf("file sizes: Cdb %lld bytes, SQLite %lld bytes\n", (long long)std::filesystem::file_size(cdbPath),
                (long long)std::filesystem::file_size(sqlPath));
    // A kept file gets its row count as a suffix, so the next size does not overwrite it, and the
    // folder is then left in place at the end.
    if (std::getenv("BENCH_DB_KEEP")) {  // for orbalux-tool check
      std::string kept = cdbPath + "." + std::to_string(n);
      std::filesystem::rename(cdbPath, kept);
      std::printf("kept %s\n", kept.c_str());
    } else {
      std::filesystem::remove(cdbPath);
    }
    std::filesystem::remove(sqlPath);
    // WAL mode leaves these side files beside the database file.
    std::filesystem::remove(sqlPath + "-wal");
    std::filesystem::remove(sqlPath + "-shm");
  }
  if (!std::getenv("BENCH_DB_KEEP")) std::filesystem::remove_all(dir);
  return 0;
}
