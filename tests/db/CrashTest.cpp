// CrashTest.cpp — a child process runs random grouped and long
// transactions and reports every completed commit through a pipe; it is
// killed with SIGKILL at a random moment. The parent reopens the file, runs
// the whole-file check (VerifyFile, as orbalux-tool check does) and compares
// the rows with the model of the completed commits: nothing completed may
// be missing, and the commit in flight may have landed or not.
//
// The short run is part of test_db; the long one (1,000 rounds and more)
// is the test db_crash_stress with the label "stress":
//   test_db --gtest_also_run_disabled_tests --gtest_filter='*CrashStress*'
// ORBALUX_CRASH_ROUNDS sets its number of rounds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "CrashWorkload.h"
#include "DbTestUtil.h"

namespace {

class cCrashRunner {
 public:
  explicit cCrashRunner(const std::string& path) : m_path(path) {}

  bool Start(std::string* why) {
    Cdb db;
    if (CrashCreate(db, m_path.c_str()) != DB_OK) {
      *why = db.LastError();
      return false;
    }
    db.Close();
    m_model = cCrashModel();
    return true;
  }

  // One round: fork, let the child work for delay, kill it, check the file.
  bool Round(uint32_t seed, std::chrono::microseconds delay, std::string* why) {
    int fds[2];
    if (::pipe(fds) != 0) return Fail(why, "pipe");
    pid_t pid = ::fork();
    if (pid < 0) return Fail(why, "fork");
    if (pid == 0) {
      ::close(fds[0]);
      RunChild(seed, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long lastDurable = -1;
    uint32_t n = 0;
    while (::read(fds[0], &n, sizeof n) == (ssize_t)sizeof n) lastDurable = (long)n;
    ::close(fds[0]);
    if (!WIFSIGNALED(status)) {
      *why = "the child stopped by itself with status " + std::to_string(WEXITSTATUS(status));
      return false;
    }
    return Check(seed, lastDurable, why);
  }

  long landed = 0;  // rounds where the commit in flight reached the file

 private:
  static bool Fail(std::string* why, const char* what) {
    *why = what;
    return false;
  }

  [[noreturn]] void RunChild(uint32_t seed, int fd) {
    Cdb db;
    if (db.Open(m_path.c_str(), 0) != DB_OK) ::_exit(3);
    cCrashModel m = m_model;
    cCrashWorkload w(m, seed, &db);
    uint32_t durable = 0;
    for (;;) {
      bool ok = w.Step([&](bool d) {
        if (!d) return;
        if (::write(fd, &durable, sizeof durable) != (ssize_t)sizeof durable) ::_exit(5);
        ++durable;
      });
      if (!ok) ::_exit(4);
    }
  }

  bool Check(uint32_t seed, long lastDurable, std::string* why) {
    Cdb db;
    if (db.Open(m_path.c_str(), 0) != DB_OK) {
      *why = "open: " + db.LastError();
      return false;
    }
    if (db.BeginRead() != DB_OK) return Fail(why, "BeginRead");
    std::string faults;
    long n = db.VerifyFile([&](const std::string& f) { faults += f + "\n"; });
    cCrashModel got;
    std::string snapWhy;
    bool snap = n == 0 && CrashSnapshot(db, &got, &snapWhy);
    db.EndRead();
    db.Close();
    if (n) {
      *why = "check: " + faults;
      return false;
    }
    if (!snap) {
      *why = "rows: " + snapWhy;
      return false;
    }
    cCrashReplay replay;
    replay.Run(m_model, seed, lastDurable);
    size_t from = 0;  // the state of the last completed commit
    for (long d = -1, i = 1; lastDurable >= 0 && i < (long)replay.states.size(); ++i) {
      if (replay.durable[(size_t)i]) ++d;
      if (d == lastDurable) {
        from = (size_t)i;
        break;
      }
    }
    // The latest matching state: its id counter goes on in the next round.
    long match = -1;
    for (size_t i = from; i < replay.states.size(); ++i) {
      if (replay.states[i].SameRows(got)) match = (long)i;
      if (i > from && replay.durable[i]) break;
    }
    if (match < 0) {
      *why = "the rows match no state between the last completed commit (" + std::to_string(lastDurable) +
             ") and the next";
      return false;
    }
    if ((size_t)match > from) ++landed;
    m_model = replay.states[(size_t)match];
    return true;
  }

  std::string m_path;
  cCrashModel m_model;
};

// Runs rounds; a failed round starts again from a new file. Returns the
// number of failed rounds; the first reasons go to the test log.
long RunRounds(const std::string& path, int rounds, uint32_t seed0, long* landed) {
  cCrashRunner runner(path);
  std::string why;
  if (!runner.Start(&why)) {
    ADD_FAILURE() << why;
    return rounds;
  }
  std::mt19937 rng(seed0);
  long failed = 0;
  for (int r = 0; r < rounds; ++r) {
    // Mostly short lives, now and then a longer one that grows the file.
    unsigned us = rng() % 8 == 0 ? 40000 + rng() % 160000 : 500 + rng() % 30000;
    if (!runner.Round(seed0 * 100003u + (uint32_t)r, std::chrono::microseconds(us), &why)) {
      if (failed++ < 5) ADD_FAILURE() << "round " << r << ": " << why;
      runner.Start(&why);
    }
  }
  *landed = runner.landed;
  return failed;
}

}  // namespace

TEST_F(cDbTest, CrashKilledChildLosesNoCompletedCommit) {
  long landed = 0;
  EXPECT_EQ(0, RunRounds(path, 30, 11, &landed));
}

TEST_F(cDbTest, DISABLED_CrashStress) {
  int rounds = 1000;
  if (const char* env = std::getenv("ORBALUX_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  long landed = 0;
  long failed = RunRounds(path, rounds, (uint32_t)time(nullptr), &landed);
  std::printf("%d rounds, %ld failed (%ld with the commit in flight landed)\n", rounds, failed, landed);
  EXPECT_EQ(0, failed);
}
