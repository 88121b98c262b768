// orbalux-tool create / check / stat: the database engine's own tools — an
// empty database file, a whole-file check, and what the file holds.
#include <cstdio>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "store/Bbs.h"
#include "tools/Commands.h"

namespace {

constexpr const char* kCreateUsage = "create FILE";
constexpr const char* kCheckUsage = "check FILE";
constexpr const char* kStatUsage = "stat FILE";

// The store's names for the tables; the engine itself is all that runs.
class cToolDb : public cBbs {};

// Opens the engine file directly with Cdb::Open rather than cBbs's Open, then starts a read; if
// either step fails, EndRead is still called before returning 1.
int OpenForReading(cToolDb& db, const std::string& path, const char* cmd) {
  if (db.Cdb::Open(path.c_str(), 0) != DB_OK || db.BeginRead() != DB_OK) {
    std::fprintf(stderr, "orbalux-tool %s: %s\n", cmd, Latin1ToUtf8(db.LastError()).c_str());
    db.EndRead();
    return 1;
  }
  return 0;
}

int CmdCreate(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError(kCreateUsage);
  Cdb db;
  // Never over an existing file: creating truncates it and drops its journal.
  if (db.Create(args[0].c_str(), 0, true) != DB_OK) {
    std::fprintf(stderr, "orbalux-tool create: %s\n", Latin1ToUtf8(db.LastError()).c_str());
    return 1;
  }
  db.Close();
  return 0;
}

int CmdCheck(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError(kCheckUsage);
  cToolDb db;
  if (OpenForReading(db, args[0], "check")) return 1;
  // VerifyFile reports each fault through the callback, printed in UTF-8 on standard output, and
  // returns how many there were.
  long faults = db.VerifyFile([](const std::string& fault) { std::printf("%s\n", Latin1ToUtf8(fault).c_str()); });
  db.EndRead();
  // The read is ended before the file is closed.
  db.Cdb::Close();
  if (faults) {
    // Example: 1 prints "1 fault" and 3 prints "3 faults"; any fault makes the exit code 1.
    std::printf("%ld fault%s\n", faults, faults == 1 ? "" : "s");
    return 1;
  }
  std::printf("no faults\n");
  return 0;
}

int CmdStat(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError(kStatUsage);
  cToolDb db;
  if (OpenForReading(db, args[0], "stat")) return 1;
  cDbFileStats st;
  // Here faults go to standard error unconverted, and the same pass fills st with per-table
  // counts.
  long faults = db.VerifyFile([](const std::string& fault) { std::fprintf(stderr, "%s\n", fault.c_str()); }, &st);
  // LogicalSize is read while the read begun in OpenForReading is still open.
  int64_t size = db.LogicalSize();
  db.EndRead();
  std::printf("%-8s %-12s %10s %10s %14s\n", "table", "name", "blocks", "rows", "bytes");
  long blocks = 0, rows = 0;
  long long bytes = 0;
  for (int t = DB_TABLE_MIN; t <= DB_TABLE_MAX; ++t) {
    const auto& s = st.tables[t];
    // Tables with no blocks are left out of both the listing and the totals.
    if (!s.blocks) continue;
    std::printf("%-8d %-12s %10ld %10ld %14lld\n", t, db.TableName(t).c_str(), s.blocks, s.rows, s.bytes);
    blocks += s.blocks;
    rows += s.rows;
    bytes += s.bytes;
  }
  // The label spans the 8 + 1 + 12 characters of the table and name columns, so the totals line up
  // under their columns.
  std::printf("%-21s %10ld %10ld %14lld\n", "all tables", blocks, rows, bytes);
  // The file size in blocks is rounded down by integer division.
  std::printf("free blocks %ld, map blocks %ld, indexes %ld, file %lld bytes (%lld blocks)\n", st.freeBlocks,
              st.mapBlocks, st.indexes, (long long)size, (long long)(size / DB_BLOCKSIZE));
  db.Cdb::Close();
  // Even with faults the statistics are printed first, then a hint, and the exit code is 1.
  if (faults) std::fprintf(stderr, "%ld fault%s: run orbalux-tool check\n", faults, faults == 1 ? "" : "s");
  return faults ? 1 : 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(create, kCreateUsage, "create an empty database file", CmdCreate);
ORBALUX_TOOL_COMMAND(check, kCheckUsage, "check every block, record list and index of a database", CmdCheck);
ORBALUX_TOOL_COMMAND(stat, kStatUsage, "blocks, rows and bytes per table, and free blocks", CmdStat);
