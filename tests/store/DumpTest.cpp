// DumpTest.cpp — the engine's block dumps in DATABASE.TRC never show the
// password of a local user (TABLE_LUSER) or of an own person (TABLE_USER),
// neither in clear nor in the packed form the block holds; other tables
// are dumped as raw bytes.
#include <fstream>
#include <iterator>

#include "StoreFixture.h"
#include "db/Format.h"

using namespace store;

namespace {

const std::string kSecret = "Hemligt42xyzQ";

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// Every 4-byte piece of the secret, as text and as the dump's hex, in clear
// and scrambled the way rows are packed.
std::vector<std::string> Pieces() {
  std::vector<std::string> pieces;
  std::string scrambled = kSecret;
  for (auto& c : scrambled) c = (char)(c ^ dbformat::kScramble);
  for (const std::string* s : {&kSecret, (const std::string*)&scrambled}) {
    for (size_t i = 0; i + 4 <= s->size(); ++i) {
      pieces.push_back(s->substr(i, 4));
      pieces.push_back(Hex(s->substr(i, 4)));
    }
  }
  return pieces;
}

class cDumpTest : public cStoreTest {
 protected:
  std::string Trace() {
    std::ifstream f(dir + "/trace/DATABASE.TRC");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Dumps the block that holds the first row of the table.
  void DumpFirstRowBlock(cBbs& bbs, int table) {
    ASSERT_EQ(DB_OK, bbs.BeginRead());
    ASSERT_EQ(DB_OK, bbs.FindFirst(table)) << bbs.LastError();
    int32_t b = bbs.CurrentBlock(table);
    const uint8_t* buf = bbs.Blk(b, false);
    ASSERT_NE(nullptr, buf);
    bbs.DumpBlock(buf);
    ASSERT_EQ(DB_OK, bbs.EndRead());
  }
};

}  // namespace

TEST_F(cDumpTest, PasswordsOfLocalUsersAndOwnPersonsNeverReachTheDump) {
  cTestBbs& bbs = NewStore(false);
  unsigned char luser[Luser::Size] = {};
  SetText(luser, Luser::Identity, Luser::IdentityCap, "me");
  SetText(luser, Luser::Password, Luser::PasswordCap, kSecret);
  SetText(luser, Luser::FullName, Luser::FullNameCap, "Mig Själv");
  ASSERT_EQ(0, bbs.AddLuser(0, luser)) << bbs.LastErrorLine();
  std::vector<unsigned char> user(User::Size, 0);
  SetText(user.data(), User::Key, User::KeyCap, "person");
  SetText(user.data(), User::Password, User::PasswordCap, kSecret);
  ASSERT_EQ(DB_OK, bbs.Begin());
  ASSERT_EQ(DB_OK, bbs.Insert(TABLE_USER, user.data(), User::Size));
  ASSERT_EQ(DB_OK, bbs.Commit());

  std::filesystem::create_directories(dir + "/trace");
  bbs.SetTraceDir(dir + "/trace");
  ASSERT_EQ(DB_OK, bbs.SetTrace(DB_TRACE_DUMP));
  DumpFirstRowBlock(bbs, TABLE_LUSER);
  DumpFirstRowBlock(bbs, TABLE_USER);
  bbs.SetTrace(0);
  std::string trace = Trace();
  ASSERT_NE(std::string::npos, trace.find("Dump of block")) << trace;
  // The rows are there, decoded, with the rest of their contents.
  EXPECT_NE(std::string::npos, trace.find(Hex("Mig S"))) << trace;
  EXPECT_NE(std::string::npos, trace.find(Hex("person"))) << trace;
  for (const std::string& piece : Pieces()) EXPECT_EQ(std::string::npos, trace.find(piece)) << piece;
}

TEST_F(cDumpTest, UnreadableBlockOfASecretTableShowsItsHeaderOnly) {
  cTestBbs& bbs = NewStore(false);
  unsigned char luser[Luser::Size] = {};
  SetText(luser, Luser::Identity, Luser::IdentityCap, "me");
  SetText(luser, Luser::Password, Luser::PasswordCap, kSecret);
  ASSERT_EQ(0, bbs.AddLuser(0, luser)) << bbs.LastErrorLine();
  std::filesystem::create_directories(dir + "/trace");
  bbs.SetTraceDir(dir + "/trace");
  ASSERT_EQ(DB_OK, bbs.SetTrace(DB_TRACE_DUMP));
  ASSERT_EQ(DB_OK, bbs.BeginRead());
  ASSERT_EQ(DB_OK, bbs.FindFirst(TABLE_LUSER));
  int32_t b = bbs.CurrentBlock(TABLE_LUSER);
  std::vector<uint8_t> copy(bbs.Blk(b, false), bbs.Blk(b, false) + DB_BLOCKSIZE);
  ASSERT_EQ(DB_OK, bbs.EndRead());
  // A record length that runs past the block: nothing after it is walkable.
  dbformat::PutU16(copy.data() + 2, 0xFFF0);
  bbs.DumpBlock(copy.data(), b, TABLE_LUSER);
  bbs.DumpBlock(copy.data(), -1, -1);  // a buffer of no known block or table
  bbs.SetTrace(0);
  std::string trace = Trace();
  EXPECT_NE(std::string::npos, trace.find("rest not shown")) << trace;
  EXPECT_EQ(std::string::npos, trace.find("0000  ")) << trace;  // no raw hex lines
  for (const std::string& piece : Pieces()) EXPECT_EQ(std::string::npos, trace.find(piece)) << piece;
}

TEST_F(cDumpTest, OtherTablesAreDumpedRaw) {
  cTestBbs& bbs = NewStore(true);
  std::filesystem::create_directories(dir + "/trace");
  bbs.SetTraceDir(dir + "/trace");
  ASSERT_EQ(DB_OK, bbs.SetTrace(DB_TRACE_DUMP));
  DumpFirstRowBlock(bbs, TABLE_BBS);
  bbs.SetTrace(0);
  std::string trace = Trace();
  EXPECT_NE(std::string::npos, trace.find("0000  ")) << trace;
  EXPECT_NE(std::string::npos, trace.find("07F0  ")) << trace;
  EXPECT_NE(std::string::npos, trace.find("----------End of dump-----------------")) << trace;
}
