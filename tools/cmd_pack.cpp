// orbalux-tool pack / repair: the engine's maintenance of a whole file — a
// dense copy renamed over the database, and the repair of broken references
// and index counts followed by the full check.
#include <cstdio>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "app/Strings.h"
#include "store/Bbs.h"
#include "tools/Commands.h"

namespace {

constexpr const char* kPackUsage = "pack FILE";
constexpr const char* kRepairUsage = "repair FILE";

// The store's table names and its blanking of secrets in dumps; the engine
// is all that runs.
class cToolDb : public cBbs {};

int Fail(cToolDb& db, const char* cmd) {
  std::fprintf(stderr, "orbalux-tool %s: %s\n", cmd, Latin1ToUtf8(db.LastError()).c_str());
  return 1;
}

int CmdPack(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError(kPackUsage);
  cToolDb db;
  // Opens through the engine's Cdb::Open with flag 0 rather than through cBbs. If either the open
  // or BeginRead fails, the read is ended before the error is reported.
  if (db.Cdb::Open(args[0].c_str(), 0) != DB_OK || db.BeginRead() != DB_OK) {
    db.EndRead();
    return Fail(db, "pack");
  }
  long total = 0, used = 0;
  int rc = db.InitCompress(&total, &used);
  // A result of 1 is not an error: a stored message is printed and the command succeeds without
  // packing.
  if (rc == 1) {
    db.EndRead();
    std::printf("%s\n", Latin1ToUtf8(LoadString(1232)).c_str());
    return 0;
  }
  if (rc != 0) {
    db.EndRead();
    return Fail(db, "pack");
  }
  // The KB figure is the freed block count times two, so 100 freed blocks of 500 print "100 of 500
  // blocks will be freed (200 KB)".
  std::printf("%ld of %ld blocks will be freed (%ld KB)\n", total - used, total, (total - used) * 2);
  // Compress returns 0 while there is more to do and 1 when it has finished; any other value is an
  // error.
  while ((rc = db.Compress()) == 0) {
  }
  if (rc != 1) {
    std::string why = db.LastError();
    // The error text is saved first, before EndCompress(true) and EndRead run on this failure
    // path.
    db.EndCompress(true);
    db.EndRead();
    std::fprintf(stderr, "orbalux-tool pack: %s\n", Latin1ToUtf8(why).c_str());
    return 1;
  }
  db.EndRead();
  std::printf("packed: %ld blocks, %lld bytes\n", used, (long long)db.LogicalSize());
  db.Cdb::Close();
  return 0;
}

int CmdRepair(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError(kRepairUsage);
  cToolDb db;
  if (db.Cdb::Open(args[0].c_str(), 0) != DB_OK) {
    db.EndRead();
    return Fail(db, "repair");
  }
  // Opens a write transaction. If RepairFile returns a negative count, RollBack undoes everything
  // it did.
  if (db.Begin() != DB_OK) return Fail(db, "repair");
  long mended = db.RepairFile([](const std::string& line) { std::printf("%s\n", Latin1ToUtf8(line).c_str()); });
  if (mended < 0) {
    std::string why = db.LastError();
    db.RollBack();
    std::fprintf(stderr, "orbalux-tool repair: %s (nothing changed)\n", Latin1ToUtf8(why).c_str());
    return 1;
  }
  if (db.Commit() != DB_OK) return Fail(db, "repair");
  std::printf("%ld repaired\n", mended);
  // The check runs in a fresh read transaction after the commit, so it sees the repaired file. The
  // exit code is 1 while any fault remains, and the message reads "1 fault left" or "2 faults
  // left".
  if (db.BeginRead() != DB_OK) return Fail(db, "repair");
  long faults = db.VerifyFile([](const std::string& fault) { std::printf("%s\n", Latin1ToUtf8(fault).c_str()); });
  db.EndRead();
  db.Cdb::Close();
  if (faults) {
    std::printf("%ld fault%s left\n", faults, faults == 1 ? "" : "s");
    return 1;
  }
  std::printf("no faults\n");
  return 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(pack, kPackUsage, "pack a database into a dense file (renamed over it when complete)", CmdPack);
ORBALUX_TOOL_COMMAND(repair, kRepairUsage, "remove broken references, set index counts right, then check", CmdRepair);
