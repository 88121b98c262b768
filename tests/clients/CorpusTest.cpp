// Replays the saved fuzz inputs of the Protocol A token reader (seeds and
// every crasher found), so that each stays fixed in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TestEnv.h"
#include "fuzz/ProtocolAFuzz.h"

namespace {

TEST(Corpus, ProtocolATokensReplayCleanly) {
  cTestEnv env;
  std::filesystem::path dir = std::filesystem::path(ORBALUX_SOURCE_DIR) / "tests/clients/corpus/protocol-a";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    protocolafuzz::Tokens(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
