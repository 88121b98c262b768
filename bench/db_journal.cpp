// db_journal.cpp — what the journal costs: the latency of a small
// commit (one row of about 300 bytes inserted, or one row updated) and the
// throughput of such commits, and the time of a long transaction of the
// kind a connection run makes (rows inserted, a flush per 2048 dirty
// blocks, CommitLong), each with the journal and without it.
//
//   bench_db_journal [DIR] [COMMITS] [LONG_ROWS]
//       default: a fresh folder under /tmp, 1000 commits, 200000 rows
//
// Without the journal the engine issues no sync at all, so the figures show
// the price of durability as well as of the journal itself. The file lives
// on DIR's file system; put it where the real database would be.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/Cdb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTop = 1, kRows = 2;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Row(uint32_t id, std::mt19937& rng) {
  std::string r(300, '\0');
  std::memcpy(r.data(), &id, 4);
  for (size_t i = 4; i < r.size(); ++i) r[i] = (char)('a' + rng() % 26);
  return r;
}

bool Check(int rc, Cdb& db, const char* what) {
  if (rc == DB_OK) return true;
  std::fprintf(stderr, "bench_db_journal: %s: %s\n", what, db.LastError().c_str());
  std::exit(1);
}

void Setup(Cdb& db, const std::string& path, bool journal, uint32_t rows) {
  db.SetJournal(journal);
  Check(db.Create(path.c_str(), 0), db, "Create");
  Check(db.Begin(), db, "Begin");
  Check(db.CreateTable(kTop), db, "CreateTable");
  Check(db.CreateTable(kRows), db, "CreateTable");
  Check(db.Insert(kTop, "top", 3), db, "Insert");
  Check(db.Commit(), db, "Commit");
  std::mt19937 rng(1);
  Check(db.BeginLong(), db, "BeginLong");
  for (uint32_t id = 1; id <= rows; ++id) {
    std::string r = Row(id, rng);
    Check(db.Begin(), db, "Begin");
    Check(db.FindFirst(kTop), db, "FindFirst");
    Check(db.Insert(kRows, r.data(), (int)r.size()), db, "Insert");
    Check(db.Relate(kRows, kTop, 0, id), db, "Relate");
    Check(db.Commit(), db, "Commit");
  }
  Check(db.CommitLong(), db, "CommitLong");
}

struct cFigures {
  double mean = 0, p50 = 0, p99 = 0, perSecond = 0;
};

cFigures Summarise(std::vector<double>& ms, double totalMs) {
  std::sort(ms.begin(), ms.end());
  cFigures f;
  double sum = 0;
  for (double v : ms) sum += v;
  f.mean = sum / (double)ms.size();
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.perSecond = (double)ms.size() / (totalMs / 1000.0);
  return f;
}

// Small commits on a database of 10,000 rows: inserts, or updates of
// random rows.
cFigures SmallCommits(const std::string& path, bool journal, int commits, bool update) {
  Cdb db;
  const uint32_t base = 10000;
  Setup(db, path, journal, base);
  std::mt19937 rng(2);
  std::vector<double> ms;
  ms.reserve((size_t)commits);
  auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    auto t0 = Clock::now();
    Check(db.Begin(), db, "Begin");
    Check(db.FindFirst(kTop), db, "FindFirst");
    if (update) {
      uint32_t id = 1 + rng() % base;
      Check(db.FindKey(kRows, kTop, 0, id), db, "FindKey");
      std::string r = Row(id, rng);
      Check(db.Update(kRows, r.data(), (int)r.size()), db, "Update");
    } else {
      uint32_t id = base + 1 + (uint32_t)i;
      std::string r = Row(id, rng);
      Check(db.Insert(kRows, r.data(), (int)r.size()), db, "Insert");
      Check(db.Relate(kRows, kTop, 0, id), db, "Relate");
    }
    Check(db.Commit(), db, "Commit");
    ms.push_back(Ms(Clock::now() - t0));
  }
  double total = Ms(Clock::now() - start);
  db.Close();
  return Summarise(ms, total);
}

// A connection run: rows inserted in one long transaction, a commit per
// row, the engine flushing every 2048 dirty blocks, CommitLong at the end.
double LongRun(const std::string& path, bool journal, uint32_t rows) {
  Cdb db;
  db.SetJournal(journal);
  auto t0 = Clock::now();
  Setup(db, path, journal, rows);
  double ms = Ms(Clock::now() - t0);
  db.Close();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool own = false;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/bench_journalXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    own = true;
  }
  int commits = argc > 2 ? std::max(10, std::atoi(argv[2])) : 1000;
  uint32_t longRows = argc > 3 ? (uint32_t)std::max(1000, std::atoi(argv[3])) : 200000;
  std::string path = dir + "/bench_journal.dbs";

  std::printf("small commits on %u rows, %d each (ms per commit; commits per second)\n", 10000u, commits);
  std::printf("%-22s %10s %10s %10s %12s\n", "", "mean", "median", "p99", "commits/s");
  for (bool update : {false, true}) {
    for (bool journal : {false, true}) {
      cFigures f = SmallCommits(path, journal, commits, update);
      char label[64];
      std::snprintf(label, sizeof label, "%s, %s", update ? "update" : "insert", journal ? "journal" : "no journal");
      std::printf("%-22s %10.3f %10.3f %10.3f %12.0f\n", label, f.mean, f.p50, f.p99, f.perSecond);
    }
  }
  std::printf("\nlong transaction: %u rows of 300 bytes, flush per 2048 dirty blocks\n", longRows);
  double without = LongRun(path, false, longRows);
  double with = LongRun(path, true, longRows);
  std::printf("%-22s %10.0f ms %10.0f rows/s\n", "no journal", without, longRows / (without / 1000.0));
  std::printf("%-22s %10.0f ms %10.0f rows/s\n", "journal", with, longRows / (with / 1000.0));
  std::printf("%-22s %10.1f %%\n", "journal cost", (with - without) / without * 100.0);
  std::filesystem::remove(path);
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
