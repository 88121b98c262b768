// DbTestUtil.h — a scratch folder per test and a small engine subclass with
// its own record comparison, as the message store will have.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/Cdb.h"

// Rows of table kNamed compare by the text after their 4-byte id; other
// tables by the engine's default.
class cTestDb : public Cdb {
 public:
  static constexpr int kNamed = 5;
  int Compare(int childTable, int keyId, const uint8_t* a, int alen, const uint8_t* b, int blen) override {
    ++compares;
    if (childTable == kNamed && alen >= 4 && blen >= 4) {
      int n = std::min(alen, blen) - 4;
      int c = std::memcmp(a + 4, b + 4, (size_t)std::max(n, 0));
      if (c) return c;
      return (alen > blen) - (alen < blen);
    }
    return Cdb::Compare(childTable, keyId, a, alen, b, blen);
  }
  long compares = 0;
};

class cDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbtestXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/t.dbs";
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<uint8_t> FileBytes(const std::string& p = "") {
    std::ifstream f(p.empty() ? path : p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  void WriteFile(const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
  }

  std::string dir;
  std::string path;
};

// Creates a database with tables 1..kTables and one parent row in table 1.
inline void MakeDb(cTestDb& db, const std::string& path, int tables = 6) {
  ASSERT_EQ(DB_OK, db.Create(path.c_str(), 0)) << db.LastError();
  ASSERT_EQ(DB_OK, db.Begin());
  for (int t = 1; t <= tables; ++t) ASSERT_EQ(DB_OK, db.CreateTable(t)) << db.LastError();
  ASSERT_EQ(DB_OK, db.Insert(1, "top", 3)) << db.LastError();
  ASSERT_EQ(DB_OK, db.Commit());
}

inline std::string FetchRow(Cdb& db, int table) {
  std::vector<char> buf(1 << 16);
  int n = db.Fetch(table, buf.data(), (int)buf.size());
  if (n < 0) return "<error:" + db.LastError() + ">";
  return std::string(buf.data(), (size_t)n);
}

// Bytes that pack to their own length: below 0xFF and without runs to speak of.
inline std::string Noise(size_t n, unsigned seed) {
  std::string s(n, 0);
  std::mt19937 rng(seed);
  for (auto& c : s) c = (char)(rng() % 200 + 1);
  return s;
}
