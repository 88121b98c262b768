/*
 * Tests uninstall::Run with a fake launcher that either records the command or returns a chosen
 * errno, and tests SpawnDetached with real programs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "uninstall/Uninstall.h"

namespace {

TEST(Uninstall, StartsTheFixedRemovalCommandAndReturnsAStartedCode) {
  std::vector<std::vector<std::string>> started;
  int code = uninstall::Run([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return 0;
  });
  // A launcher result of 0 means started, and Run then returns a code above 31, which no value in
  // the failure table below reaches.
  EXPECT_GT(code, 31);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], uninstall::RemovalCommand());
  EXPECT_EQ(started[0].back(), uninstall::kPackageName);
}

TEST(Uninstall, StartFailuresBecomeTheOldErrorValues) {
  static const struct {
    int error;
    int code;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {ENOEXEC, 11}, {ENOMEM, 0}, {EIO, 31}};
  for (const auto& c : cases) {
    int code = uninstall::Run([&](const std::vector<std::string>&) { return c.error; });
    EXPECT_EQ(code, c.code) << c.error;
    EXPECT_LE(code, 31);
  }
}

TEST(Uninstall, SpawnDoesNotWaitForTheProgram) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(uninstall::SpawnDetached({"/bin/sleep", "5"}), 0);
  // sleep runs for 5 seconds, so a return within 2 shows that SpawnDetached does not wait; a
  // missing program yields ENOENT from the call itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(uninstall::SpawnDetached({"/nonexistent/program"}), ENOENT);
}

}  // namespace
