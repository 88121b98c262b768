// The private lyskomd the LysKOM client tests use: it answers on 127.0.0.1
// only, without the wait an unanswered name lookup would cost, the shipped
// administrator logs in, persons with Latin-1 names can be created, a
// restart keeps the data and a reset brings the shipped database back. And
// the harness itself: a test program that dies leaves no server behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "servers/KomSession.h"
#include "servers/LineClient.h"
#include "servers/ServerProcess.h"

namespace {

class cLysKomServerTest : public ::testing::Test {
protected:
    void SetUp() override { ORBALUX_REQUIRE_SERVER(kom); }
    cLysKomServer kom;
};

TEST_F(cLysKomServerTest, StaysOnLoopback) { ExpectLoopbackOnly(kom.Process()); }

TEST_F(cLysKomServerTest, GreetsAndServesGetTimeAtOnce) {
    // The server looks up every client's address; answered by the loopback
    // answerer this costs nothing, unanswered it would cost about 28 s.
    auto began = std::chrono::steady_clock::now();
    cKomSession s(kom.Port());
    EXPECT_EQ(s.greeting, "LysKOM");
    std::string time = s.Request("35");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // "=1 sec min hour mday mon year wday yday isdst"
    std::istringstream fields(time.substr(time.find(' ') + 1));
    int values[9];
    int n = 0;
    while (n < 9 && fields >> values[n]) ++n;
    EXPECT_EQ(time.rfind("=1 ", 0), 0u) << time;
    EXPECT_EQ(n, 9) << time;
    EXPECT_LT(seconds, 3.0);
}

TEST_F(cLysKomServerTest, ShippedAdministratorLogsIn) {
    cKomSession s(kom.Port());
    EXPECT_EQ(s.Login(cLysKomServer::kAdmin, cLysKomServer::kAdminPassword), "=1");
    cKomSession wrong(kom.Port());
    EXPECT_EQ(wrong.Login(cLysKomServer::kAdmin, "not-gazonk").rfind("%1 4 ", 0), 0u);
}

TEST_F(cLysKomServerTest, CreatesPersonsWithLatin1NamesThatLogIn) {
    std::string error;
    // "Kåre Östlund" in ISO 8859-1: refused (error 18) unless the server
    // forces ISO 8859-1.
    int person = kom.CreatePerson("K\xe5re \xd6stlund " + std::to_string(getpid()), "kare-pw", &error);
    ASSERT_GT(person, cLysKomServer::kAdmin) << error;
    cKomSession s(kom.Port());
    EXPECT_EQ(s.Login(person, "kare-pw"), "=1");
    // The same name again: person-exists (21).
    EXPECT_EQ(kom.CreatePerson("K\xe5re \xd6stlund " + std::to_string(getpid()), "x", &error), 0);
    EXPECT_EQ(error.rfind("%1 21 ", 0), 0u) << error;
}

TEST_F(cLysKomServerTest, RestartKeepsWhatWasCreated) {
    std::string error;
    int person = kom.CreatePerson("Restart " + std::to_string(getpid()), "restart-pw", &error);
    ASSERT_GT(person, 0) << error;
    int port = kom.Port();
    ASSERT_TRUE(kom.Process().Restart()) << kom.Process().Error();
    EXPECT_EQ(kom.Port(), port);
    cKomSession s(kom.Port());
    EXPECT_EQ(s.Login(person, "restart-pw"), "=1");
}

TEST_F(cLysKomServerTest, ResetBringsBackTheShippedDatabase) {
    std::string error;
    ASSERT_GT(kom.CreatePerson("Before reset " + std::to_string(getpid()), "pw", &error), 0) << error;
    ASSERT_TRUE(kom.Process().Reset()) << kom.Process().Error();
    // New persons are numbered from 6 again, and the name is free again.
    EXPECT_EQ(kom.CreatePerson("Before reset " + std::to_string(getpid()), "pw", &error), 6) << error;
    cKomSession s(kom.Port());
    EXPECT_EQ(s.Login(cLysKomServer::kAdmin, cLysKomServer::kAdminPassword), "=1");
}

// ---- the harness

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Run by HarnessTest.KilledProgramLeavesNoServer in a child process: starts
// its own lyskomd, says where, and dies by SIGKILL (no destructor runs).
TEST(HarnessChild, DISABLED_StartThenDie) {
    if (!std::getenv("ORBALUX_HARNESS_CHILD")) GTEST_SKIP();
    auto& p = cServerProcess::Get("lyskomd");
    ASSERT_TRUE(p.Running()) << p.Error();
    std::printf("DIR=%s\n", p.Dir().c_str());
    for (pid_t pid : p.Pids()) std::printf("PID=%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    raise(SIGKILL);
}

TEST(HarnessTest, KilledProgramLeavesNoServer) {
    // Skips with the reason when this machine cannot run lyskomd.
    cLysKomServer kom;
    ORBALUX_REQUIRE_SERVER(kom);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("ORBALUX_HARNESS_CHILD", "1", 1);
        execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests",
              "--gtest_filter=HarnessChild.DISABLED_StartThenDie", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text;
    std::string dir;
    std::vector<pid_t> pids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("DIR=", 0) == 0) dir = line.substr(4);
        if (line.rfind("PID=", 0) == 0) pids.push_back(std::atoi(line.c_str() + 4));
    }
    ASSERT_FALSE(dir.empty()) << text;
    ASSERT_FALSE(pids.empty()) << text;
    // The watcher stops the server by PID and removes its folder.
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir); }, 20000)) << dir;
    for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST(HarnessTest, StaleInstanceIsStoppedAndRemoved) {
    cLysKomServer kom;
    ORBALUX_REQUIRE_SERVER(kom);
    // An instance whose owner is a program that has ended: started by the
    // script directly, as a program that died before its watcher ran would
    // leave it.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    std::string root = std::filesystem::path(kom.Process().Dir()).parent_path().string();
    std::string dir = root + "/lyskomd-" + std::to_string(gone) + "-stale";
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/owner") << gone << " 1\n";
    std::string script = std::string(ORBALUX_SOURCE_DIR) + "/scripts/servers/lyskomd.sh";
    ASSERT_EQ(std::system(("bash " + script + " start " + dir + " >/dev/null").c_str()), 0);
    std::ifstream pidFile(dir + "/run/lyskomd.pid");
    pid_t pid = 0;
    pidFile >> pid;
    ASSERT_TRUE(pid > 0 && Alive(pid));

    cServerProcess::CleanStaleInstances();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }, 5000)) << pid;
    // This program's own instance is not touched.
    EXPECT_TRUE(std::filesystem::exists(kom.Process().Dir()));
    cKomSession s(kom.Port());
    EXPECT_EQ(s.greeting, "LysKOM");
}

}  // namespace
