// Replays the saved fuzz inputs (seed databases and every crasher found)
// through the fuzz target's body, so that each stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/DbFuzz.h"

TEST(DbCorpus, SavedFilesReplayCleanly) {
  std::filesystem::path dir = std::filesystem::path(ORBALUX_SOURCE_DIR) / "tests/db/corpus";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    dbfuzz::File(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  EXPECT_GT(count, 0);
}
