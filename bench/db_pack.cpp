// db_pack.cpp — packing a large database against copying the same file.
//
//   bench_db_pack [MB] [DIR]
//       default: 500 MB, a fresh folder under /tmp
//
// Builds a database of at least MB megabytes (rows of about 1000 bytes under
// one parent, numeric keys), deletes half of the rows (every second run of
// 1000 keys, so that whole blocks come free as a cleaning would leave
// them), then copies the file with cp and packs it, and prints both times.
// cp runs first and reads the file the build has just written, as the pack
// does after it; both work from the page cache as far as it reaches. The
// pack's figure includes its fsync of the new file, so a second cp is
// timed with a sync of its copy.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/Cdb.h"
#include "platform/Process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTop = 1, kRows = 2;
constexpr int kRowBytes = 1000;
constexpr int kBatch = 20000;  // rows per transaction (about 20 MB)
constexpr int kRun = 1000;     // keys per deleted or kept run

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Mb(long long bytes) { return bytes / 1048576.0; }

long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

[[noreturn]] void Die(const char* what, Cdb& db) {
  std::fprintf(stderr, "bench_db_pack: %s: %s\n", what, db.LastError().c_str());
  std::exit(1);
}

std::string Row(uint32_t key, std::mt19937& rng) {
  std::string r(kRowBytes, '\0');
  std::memcpy(r.data(), &key, 4);
  for (size_t i = 4; i < r.size(); ++i) r[i] = (char)(1 + rng() % 250);
  return r;
}

// Rows until the file reaches target bytes; returns the number of rows.
uint32_t Build(Cdb& db, const std::string& path, long long target) {
  if (db.Create(path.c_str(), 0) != DB_OK) Die("Create", db);
  if (db.Begin() != DB_OK || db.CreateTable(kTop) != DB_OK || db.CreateTable(kRows) != DB_OK ||
      db.Insert(kTop, "top", 3) != DB_OK || db.Commit() != DB_OK)
    Die("tables", db);
  std::mt19937 rng(7);
  uint32_t n = 0;
  while (FileSize(path) < target) {
    if (db.Begin() != DB_OK || db.FindFirst(kTop) != DB_OK) Die("Begin", db);
    for (int i = 0; i < kBatch; ++i, ++n) {
      std::string r = Row(n, rng);
      if (db.Insert(kRows, r.data(), (int)r.size()) != DB_OK || db.Relate(kRows, kTop, 0, n) != DB_OK)
        Die("Insert", db);
    }
    if (db.Commit() != DB_OK) Die("Commit", db);
  }
  return n;
}

// Deletes every second run of kRun keys; returns the number deleted.
uint32_t DeleteHalf(Cdb& db, uint32_t rows) {
  uint32_t deleted = 0;
  for (uint32_t k = 0; k < rows;) {
    if (db.Begin() != DB_OK || db.FindFirst(kTop) != DB_OK) Die("Begin", db);
    for (int i = 0; i < kBatch && k < rows; ++k) {
      if ((k / kRun) % 2 == 0) continue;
      if (db.FindKey(kRows, kTop, 0, k) != DB_OK || db.UnRelate(kRows, kTop, 0, k) != DB_OK ||
          db.Delete(kRows) != DB_OK)
        Die("Delete", db);
      ++deleted;
      ++i;
    }
    if (db.Commit() != DB_OK) Die("Commit", db);
  }
  return deleted;
}

}  // namespace

int main(int argc, char** argv) {
  long long mb = argc > 1 ? std::atoll(argv[1]) : 500;
  if (mb <= 0) {
    std::fprintf(stderr, "usage: bench_db_pack [MB] [DIR]\n");
    return 2;
  }
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char tmpl[] = "/tmp/bench_db_packXXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  }
  std::string path = dir + "/pack.dbs";
  std::string copy = dir + "/copy.dbs";
  setenv("XDG_STATE_HOME", dir.c_str(), 0);

  uint32_t rows, deleted;
  {
    Cdb db;
    db.SetJournal(false);  // building is not what is measured
    auto t0 = Clock::now();
    rows = Build(db, path, mb * 1048576);
    auto t1 = Clock::now();
    deleted = DeleteHalf(db, rows);
    auto t2 = Clock::now();
    db.Close();
    std::printf("built %u rows of %d bytes in %.1f s; deleted %u in %.1f s; file %.1f MB\n", rows, kRowBytes,
                Seconds(t1 - t0), deleted, Seconds(t2 - t1), Mb(FileSize(path)));
  }
  long long before = FileSize(path);

  auto c0 = Clock::now();
  int rc = platform::RunProgram({"cp", path, copy});
  auto c1 = Clock::now();
  if (rc != 0) {
    std::fprintf(stderr, "bench_db_pack: cp failed (%d)\n", rc);
    return 1;
  }
  double cpSeconds = Seconds(c1 - c0);
  // The pack syncs its copy before the rename; so does this second copy.
  std::filesystem::remove(copy);
  auto s0 = Clock::now();
  rc = platform::RunProgram({"cp", path, copy});
  if (rc == 0) rc = platform::RunProgram({"sync", copy});
  auto s1 = Clock::now();
  double cpSyncSeconds = rc == 0 ? Seconds(s1 - s0) : -1;
  std::filesystem::remove(copy);

  Cdb db;
  long total = 0, used = 0;
  auto p0 = Clock::now();
  if (db.Open(path.c_str(), 0) != DB_OK || db.BeginRead() != DB_OK) Die("Open", db);
  rc = db.InitCompress(&total, &used);
  if (rc != 0) Die(rc == 1 ? "nothing to pack" : "InitCompress", db);
  while ((rc = db.Compress()) == 0) {
  }
  if (rc != 1) Die("Compress", db);
  db.EndRead();
  auto p1 = Clock::now();
  double packSeconds = Seconds(p1 - p0);
  long long after = FileSize(path);

  if (db.BeginRead() != DB_OK || db.FindFirst(kTop) != DB_OK) Die("BeginRead", db);
  long left = db.GetCount(kRows, kTop, 0);
  long faults = db.VerifyFile([](const std::string& f) { std::fprintf(stderr, "%s\n", f.c_str()); });
  db.EndRead();
  db.Close();

  std::printf("file %.1f MB, %ld blocks -> %.1f MB, %ld blocks (%.0f%% freed); %ld rows left, %ld faults\n",
              Mb(before), total, Mb(after), used, 100.0 * (double)(before - after) / (double)before, left, faults);
  std::printf("%-8s %10s %12s\n", "", "seconds", "MB/s read");
  std::printf("%-8s %10.2f %12.1f\n", "cp", cpSeconds, Mb(before) / cpSeconds);
  if (cpSyncSeconds > 0) std::printf("%-8s %10.2f %12.1f\n", "cp+sync", cpSyncSeconds, Mb(before) / cpSyncSeconds);
  std::printf("%-8s %10.2f %12.1f\n", "pack", packSeconds, Mb(before) / packSeconds);
  std::printf("pack / cp: %.2f", packSeconds / cpSeconds);
  if (cpSyncSeconds > 0) std::printf(", pack / (cp+sync): %.2f", packSeconds / cpSyncSeconds);
  std::printf("\n");
  if (argc <= 2) std::filesystem::remove_all(dir);
  else std::filesystem::remove(path);
  return faults ? 1 : 0;
}
