// Replays the saved fuzz inputs (seeds and every crasher found) through the
// fuzz targets' bodies, so that each stays fixed in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/MimeFuzz.h"

namespace {

template <typename F>
int Replay(const char* folder, F&& body) {
  std::filesystem::path dir = std::filesystem::path(ORBALUX_SOURCE_DIR) / "tests/mime/corpus" / folder;
  int count = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    body(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  return count;
}

TEST(Corpus, MessagesReplayCleanly) { EXPECT_GT(Replay("message", mimefuzz::Message), 0); }
TEST(Corpus, HeaderValuesReplayCleanly) { EXPECT_GT(Replay("header", mimefuzz::Header), 0); }
TEST(Corpus, CodecInputsReplayCleanly) { EXPECT_GT(Replay("codecs", mimefuzz::Codecs), 0); }

}  // namespace
