// PackTest.cpp — packing: a file with half its rows deleted gets smaller and
// keeps every row under every relation; a dense file is left alone; a pack
// cancelled or failed half-way leaves the file byte for byte as it was; the
// copy takes the original's permissions and never collides with a file of
// the same name.
#include <sys/stat.h>

#include <map>

#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

// Rows: parents in table 1 (the "top" row and 3 more), children in table 2
// under each parent by numeric key (key id 0) and in table 5 by record key
// (key id 1), long rows of table 3 (several chunks, DB_SUBREC chains) under
// the top row by key id 2.
constexpr int kParents = 4;

std::string ChildRow(int i) { return std::string(4, (char)(i + 1)) + Noise(30 + (size_t)(i % 50), (unsigned)i); }
std::string NamedRow(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d", (i * 7919) % 10000);
  return std::string("\1\2\3\4") + name + Noise(20, (unsigned)i + 7);
}
std::string LongRow(int i) { return Noise(700 + (size_t)(i % 300), (unsigned)i + 99); }

// Everything reachable from the parents: per (parent, child table, key id)
// the children's rows in index order, and each child's first parent.
using cModel = std::map<std::string, std::vector<std::string>>;

cModel Snapshot(cTestDb& db) {
  cModel m;
  EXPECT_EQ(DB_OK, db.BeginRead());
  EXPECT_EQ(DB_OK, db.FindFirst(1));
  for (int p = 0;; ++p) {
    std::string parent = FetchRow(db, 1);
    for (auto [child, key] : {std::pair{2, 0}, std::pair{cTestDb::kNamed, 1}, std::pair{3, 2}}) {
      std::string name = parent + "/" + std::to_string(child) + "/" + std::to_string(key);
      long n = db.GetCount(child, 1, key);
      auto& rows = m[name];
      for (long i = 0; i < n; ++i) {
        uint32_t k = 0;
        EXPECT_EQ(DB_OK, db.FindIndex(child, 1, key, i, &k)) << db.LastError();
        rows.push_back(std::to_string(k) + ":" + FetchRow(db, child));
        // and back up to the parent
        EXPECT_EQ(DB_OK, db.SaveStatus(20, 1));
        EXPECT_EQ(DB_OK, db.FindParent(child, 1, key, 0)) << db.LastError();
        rows.back() += "^" + FetchRow(db, 1);
        EXPECT_EQ(DB_OK, db.RestoreStatus(20, 1));
      }
    }
    if (db.FindNext(1) != DB_OK) break;
  }
  std::string faults;
  EXPECT_EQ(0, db.VerifyFile([&](const std::string& f) { faults += f + "\n"; })) << faults;
  EXPECT_EQ(DB_OK, db.EndRead());
  return m;
}

std::string ParentName(int p) { return p == 0 ? "top" : "parent" + std::to_string(p); }

// Parent rows move when their object lists grow, so each is found by name.
void SelectParent(cTestDb& db, int p) {
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  while (FetchRow(db, 1) != ParentName(p)) ASSERT_EQ(DB_OK, db.FindNext(1));
}

class cPackTest : public cDbTest {
 protected:
  // Builds the rows, then deletes every second child of each relation.
  void BuildHalfDeleted(cTestDb& db, int perParent = 300) {
    MakeDb(db, path);
    ASSERT_EQ(DB_OK, db.Begin());
    for (int p = 1; p < kParents; ++p) {
      std::string name = ParentName(p);
      ASSERT_EQ(DB_OK, db.Insert(1, name.data(), (int)name.size()));
    }
    ASSERT_EQ(DB_OK, db.Commit());
    ASSERT_EQ(DB_OK, db.Begin());
    for (int p = 0; p < kParents; ++p) {
      SelectParent(db, p);
      for (int i = 0; i < perParent; ++i) {
        int n = p * perParent + i;
        std::string c = ChildRow(n), r = NamedRow(n);
        ASSERT_EQ(DB_OK, db.Insert(2, c.data(), (int)c.size()));
        ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, (uint32_t)(n * 3)));
        ASSERT_EQ(DB_OK, db.Insert(cTestDb::kNamed, r.data(), (int)r.size()));
        ASSERT_EQ(DB_OK, db.Relate(cTestDb::kNamed, 1, 1)) << db.LastError();
        if (i % 4 == 0) {
          std::string l = LongRow(n);
          ASSERT_EQ(DB_OK, db.Insert(3, l.data(), (int)l.size()));
          ASSERT_EQ(DB_OK, db.Relate(3, 1, 2, (uint32_t)n));
        }
      }
    }
    ASSERT_EQ(DB_OK, db.Commit());
    // Delete the later half of every relation (whole blocks come free).
    ASSERT_EQ(DB_OK, db.Begin());
    for (int p = 0; p < kParents; ++p) {
      SelectParent(db, p);
      for (auto [child, key] : {std::pair{2, 0}, std::pair{cTestDb::kNamed, 1}, std::pair{3, 2}}) {
        long n = db.GetCount(child, 1, key);
        for (long i = n - 1; i >= n / 2; --i) {
          ASSERT_EQ(DB_OK, db.FindIndex(child, 1, key, i)) << db.LastError();
          ASSERT_EQ(DB_OK, db.UnRelate(child, 1, key, -1)) << db.LastError();
          ASSERT_EQ(DB_OK, db.Delete(child)) << db.LastError();
        }
      }
    }
    ASSERT_EQ(DB_OK, db.Commit());
  }

  // Runs InitCompress and at most steps Compress steps (all when < 0).
  int Pack(cTestDb& db, long steps = -1, long* total = nullptr, long* used = nullptr) {
    long t = 0, u = 0;
    EXPECT_EQ(DB_OK, db.BeginRead());
    int rc = db.InitCompress(&t, &u);
    if (total) *total = t;
    if (used) *used = u;
    if (rc != 0) {
      db.EndRead();
      return rc;
    }
    for (long i = 0; steps < 0 || i < steps; ++i) {
      rc = db.Compress();
      if (rc != 0) break;
    }
    return rc;  // the read transaction stays open for the caller
  }

  bool TempFilesLeft() {
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("temp_", 0) == 0) return true;
    return false;
  }
};

}  // namespace

TEST_F(cPackTest, HalfDeletedFileGetsSmallerAndKeepsEveryRow) {
  cTestDb db;
  BuildHalfDeleted(db);
  cModel before = Snapshot(db);
  auto sizeBefore = std::filesystem::file_size(path);
  long total = 0, used = 0;
  ASSERT_EQ(1, Pack(db, -1, &total, &used)) << db.LastError();
  ASSERT_EQ(DB_OK, db.EndCompress(false));  // harmless after the finish
  ASSERT_EQ(DB_OK, db.EndRead());
  EXPECT_FALSE(TempFilesLeft());
  auto sizeAfter = std::filesystem::file_size(path);
  EXPECT_LT(sizeAfter, sizeBefore);
  EXPECT_EQ((uintmax_t)used * kBlockSize, sizeAfter);
  EXPECT_EQ((uintmax_t)total * kBlockSize, sizeBefore);
  EXPECT_EQ(before, Snapshot(db));  // the engine goes on with the new file

  // Tables lie together in table order, each by increasing bytes in use.
  ASSERT_EQ(DB_OK, db.BeginRead());
  int lastTable = 0, lastUsed = 0;
  for (int32_t b = 2; (int64_t)b * kBlockSize < db.LogicalSize(); ++b) {
    if ((b - 1) % kMapGroup == 0) continue;
    int t = 0, u = 0;
    ASSERT_EQ(DB_OK, db.GetMapEntry(b, &t, &u));
    ASSERT_NE(0, t) << "gap at block " << b;
    EXPECT_TRUE(t > lastTable || (t == lastTable && u >= lastUsed))
        << "block " << b << " table " << t << " used " << u << " after " << lastTable << "/" << lastUsed;
    lastTable = t;
    lastUsed = u;
  }
  ASSERT_EQ(DB_OK, db.EndRead());
  db.Close();

  cTestDb again;
  ASSERT_EQ(DB_OK, again.Open(path.c_str(), 0)) << again.LastError();
  EXPECT_EQ(before, Snapshot(again));
  // A second pack frees nothing and changes nothing.
  auto bytes = FileBytes();
  EXPECT_EQ(1, Pack(again));
  EXPECT_EQ(bytes, FileBytes());
  // The packed file takes new rows as any other.
  ASSERT_EQ(DB_OK, again.Begin());
  ASSERT_EQ(DB_OK, again.FindFirst(1));
  ASSERT_EQ(DB_OK, again.Insert(2, "after", 5));
  ASSERT_EQ(DB_OK, again.Relate(2, 1, 0, 1u));
  ASSERT_EQ(DB_OK, again.Commit());
  ASSERT_EQ(DB_OK, again.BeginRead());
  EXPECT_EQ(0, again.VerifyFile([](const std::string&) {}));
  ASSERT_EQ(DB_OK, again.EndRead());
}

TEST_F(cPackTest, CancelledOrFailedPackLeavesTheFileByteIdentical) {
  cTestDb db;
  BuildHalfDeleted(db, 120);
  db.Close();
  auto bytes = FileBytes();
  static const struct {
    const char* what;
    long steps;
    bool discard;
  } cases[] = {
      {"cancelled before the first block", 0, true},
      {"cancelled half-way", 40, true},
      {"kept while unfinished", 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cTestDb p;
    ASSERT_EQ(DB_OK, p.Open(path.c_str(), 0));
    ASSERT_EQ(0, Pack(p, c.steps)) << p.LastError();
    EXPECT_TRUE(TempFilesLeft());
    EXPECT_EQ(c.discard ? DB_OK : DB_ERROR, p.EndCompress(c.discard));
    ASSERT_EQ(DB_OK, p.EndRead());
    EXPECT_FALSE(TempFilesLeft());
    EXPECT_EQ(bytes, FileBytes());
    EXPECT_EQ(DB_ERROR, p.Compress());  // nothing left to continue
  }
  {
    // An engine destroyed in the middle of a pack removes its copy.
    cTestDb p;
    ASSERT_EQ(DB_OK, p.Open(path.c_str(), 0));
    ASSERT_EQ(0, Pack(p, 10));
    ASSERT_EQ(DB_OK, p.EndRead());
  }
  EXPECT_FALSE(TempFilesLeft());
  EXPECT_EQ(bytes, FileBytes());
}

TEST_F(cPackTest, BrokenReferenceStopsThePackBeforeTheFileChanges) {
  cTestDb db;
  BuildHalfDeleted(db, 60);
  // The top row's first DB_PARENT names a block past every allocated one.
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  int32_t b = db.CurrentBlock(1);
  uint16_t r = db.CurrentRecord(1);
  uint8_t* buf = db.Blk(b, true);
  int off = db.FindRec(buf, b, r);
  int objs = off + 2 + GetU16(buf + off + 2);
  ASSERT_LT(buf[objs], 0x80);
  PutI32(buf + objs + 2, (int32_t)(db.LogicalSize() / kBlockSize + 700));
  ASSERT_EQ(DB_OK, db.Commit());
  db.Close();
  auto bytes = FileBytes();
  cTestDb p;
  ASSERT_EQ(DB_OK, p.Open(path.c_str(), 0));
  int rc = Pack(p);
  EXPECT_EQ(DB_ERROR, rc);
  EXPECT_NE(std::string::npos, p.LastError().find("isn't allocated")) << p.LastError();
  p.EndCompress(true);
  ASSERT_EQ(DB_OK, p.EndRead());
  EXPECT_FALSE(TempFilesLeft());
  EXPECT_EQ(bytes, FileBytes());
}

// A wholly free map group between used ones: no gap inside any group, yet
// packing frees the group.
TEST_F(cPackTest, FreeMapGroupInTheMiddleIsPacked) {
  cTestDb db;
  MakeDb(db, path, 2);
  ASSERT_EQ(DB_OK, db.Begin());
  std::vector<int32_t> blocks;
  for (int i = 0; i < 3 * kMapEntries - 1; ++i) {
    int32_t b = db.AllocBlk(2);
    ASSERT_GT(b, 0) << db.LastError();
    blocks.push_back(b);
  }
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.Begin());
  for (int32_t b : blocks) {
    if (b > kMapGroup + 1 && b < 2 * kMapGroup + 1) {
      ASSERT_EQ(DB_OK, db.FreeBlk(b)) << b;
    }
  }
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.Checkpoint());
  auto sizeBefore = std::filesystem::file_size(path);
  ASSERT_EQ(1, Pack(db)) << db.LastError();
  ASSERT_EQ(DB_OK, db.EndRead());
  EXPECT_EQ(sizeBefore - (uintmax_t)kMapGroup * kBlockSize, std::filesystem::file_size(path));
  ASSERT_EQ(DB_OK, db.BeginRead());
  EXPECT_EQ(0, db.VerifyFile([](const std::string&) {}));
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  EXPECT_EQ("top", FetchRow(db, 1));
  ASSERT_EQ(DB_OK, db.EndRead());
}

TEST_F(cPackTest, CopyKeepsPermissionsAndIsNeverAnExistingFile) {
  cTestDb db;
  BuildHalfDeleted(db, 60);
  db.Close();
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  // Whatever lies around under the old fixed name stays as it is.
  std::string decoy = dir + "/temp_xxx.dbs";
  std::filesystem::create_symlink(dir + "/elsewhere", decoy);
  cTestDb p;
  ASSERT_EQ(DB_OK, p.Open(path.c_str(), 0));
  ASSERT_EQ(1, Pack(p)) << p.LastError();
  ASSERT_EQ(DB_OK, p.EndRead());
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_TRUE(std::filesystem::is_symlink(decoy));
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
}

TEST_F(cPackTest, RefusedWhileAJournalLiesBesideTheFile) {
  cTestDb db;
  BuildHalfDeleted(db, 60);
  // Opened again, so that the journal this engine wrote is gone and the one
  // planted below is another's.
  db.Close();
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
  auto bytes = FileBytes();
  ASSERT_EQ(DB_OK, db.BeginRead());
  { std::ofstream(path + "-journal") << "x"; }
  long t, u;
  EXPECT_EQ(DB_ERROR, db.InitCompress(&t, &u));
  EXPECT_NE(std::string::npos, db.LastError().find("Journal")) << db.LastError();
  ASSERT_EQ(DB_OK, db.EndRead());
  std::filesystem::remove(path + "-journal");
  EXPECT_EQ(bytes, FileBytes());
  // Outside a read transaction there is no pack either.
  EXPECT_EQ(DB_ERROR, db.InitCompress(&t, &u));
  EXPECT_EQ("InitCompress:  BeginRead not executed", db.LastError());
}

// Packed through a link in another folder, the file itself is replaced in
// its own folder and the link stays a link to it.
TEST_F(cPackTest, ThroughALinkThePackReplacesTheFileItself) {
  cTestDb db;
  BuildHalfDeleted(db, 60);
  cModel before = Snapshot(db);
  db.Close();
  auto sizeBefore = std::filesystem::file_size(path);
  std::string other = dir + "/andra";
  std::filesystem::create_directory(other);
  std::string link = other + "/l.dbs";
  std::filesystem::create_symlink(path, link);
  cTestDb p;
  ASSERT_EQ(DB_OK, p.Open(link.c_str(), 0));
  ASSERT_EQ(1, Pack(p)) << p.LastError();
  ASSERT_EQ(DB_OK, p.EndRead());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_LT(std::filesystem::file_size(path), sizeBefore);
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(other), {}));  // no copy beside the link
  EXPECT_EQ(before, Snapshot(p));
  p.Close();
  cTestDb again;
  ASSERT_EQ(DB_OK, again.Open(path.c_str(), 0));
  EXPECT_EQ(before, Snapshot(again));
}
