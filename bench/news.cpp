// bench_news [ARTICLES]: one group of the private INN with ARTICLES
// articles (20,000 by default), fetched three ways in the same run:
//   orbalux  a connection run of the news client into a fresh store
//   suck     the Debian package, every article into a file of its own
//   raw      a bare pipelined ARTICLE loop that throws the articles away,
//            also over TLS (what the server gives encrypted)
// and printed as articles per second, with the ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Hooks.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "global/Clients.h"
#include "global/Global.h"
#include "servers/LineClient.h"
#include "servers/ServerProcess.h"
#include "store/Bbs.h"

using namespace store;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool Fill(int port, const std::string& group, long count) {
    cLineClient c;
    if (!c.Connect(port) || !c.ReadLine()) return false;
    std::string body;
    for (int i = 0; i < 20; ++i) body += "A line of an ordinary article body, as people write them " + std::to_string(i) + "\r\n";
    for (long i = 1; i <= count; ++i) {
        if (c.Command("POST").rfind("340", 0) != 0) return false;
        c.Send("From: bench@example.com\r\nNewsgroups: " + group + "\r\nSubject: article " + std::to_string(i) +
               "\r\n\r\n" + body + ".\r\n");
        if (c.ReadLine().value_or("").rfind("240", 0) != 0) return false;
    }
    return true;
}

// A connection run of our news client into a fresh store; `tlsMode` 2
// fetches over TLS at once.
double Orbalux(int port, const std::string& group, const std::string& dir, long& stored, int tlsMode = 0) {
    cGlobal global;
    cBbs& db = global.Store();
    // The static counter gives each call a store file of its own, so no round and no TLS run
    // reuses an earlier store; e.g. the third call with `tlsMode` 2 writes bench-3-tls.dbs.
    static int attempt = 0;
    std::string path = dir + "/bench-" + std::to_string(++attempt) + (tlsMode ? "-tls.dbs" : ".dbs");
    if (db.New(path.c_str(), false) != 0) return -1;
    unsigned char luser[Luser::Size] = {};
    SetText(luser, Luser::Identity, Luser::IdentityCap, "bench");
    db.AddLuser(0, luser);
    db.SelectLuser(0);
    global.DatabaseOpened();
    global.SetClientFactory(MakeServiceClient);
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::News);
    db.AddBbs(0, bbs);
    // The id is read only after AddBbs has filled it in; UpdBbs then writes the name, host, port
    // and TLS mode back under that id.
    int32_t id = GetI32(bbs, Bbs::Id);
    SetText(bbs, Bbs::Name, Bbs::NameCap, "news");
    SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
    SetI16(bbs, Bbs::Port, int16_t(port));
    SetTlsMode(bbs, 0, tlsMode);
    db.UpdBbs(0, bbs, id);
    unsigned char lubbs[Lubbs::Size];
    db.GetLubbs(0, lubbs, id);
    SetBit(lubbs, Lubbs::Flags, 0, true);
    db.UpdLubbs(0, lubbs, id);
    int32_t me = GetI32(lubbs, Lubbs::UserId);
    db.SetBbs(0, id);
    std::vector<unsigned char> user(User::Size);
    // The user is read, changed in two fields and written back with UpdUser, so its other fields
    // keep what the store gave them.
    db.GetUserKey(0, user.data(), uint32_t(me), 3, false);
    SetU32(user.data(), User::Settings, 0x2);
    SetI32(user.data(), User::FetchLimit, 0);
    db.UpdUser(0, user.data());
    unsigned char conf[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, group);
    db.AddConf(0, conf, false, -1);
    db.JoinConf(0, conf, me, false, false);
    global.LoadServices();
    auto start = Clock::now();
    // The clock runs from before StartRun to after WaitForRunEnd, so connecting and storing are
    // both timed; the wait is capped at one hour, given in milliseconds.
    global.StartRun(global.FindService("news"), false);
    global.WaitForRunEnd(3600 * 1000);
    double seconds = Seconds(start);
    cRunEntry& e = global.Runs().Entry(global.FindService("news"));
    // A run that did not end as done is reported on stderr but still timed and counted.
    if (e.status.load() != STATUS_DONE) std::fprintf(stderr, "orbalux run: %s\n", e.StatusText().c_str());
    stored = global.Result(global.FindService("news")).fetched;
    global.CloseDatabase();
    return seconds;
}

// Runs suck as a child process with its data, temp and message directories under `dir`, starting
// the group at 0 through sucknewsrc. It counts the regular files left in msgs and returns -1 if
// the child did not exit normally or exited with 127.
double Suck(int port, const std::string& group, const std::string& dir, long& files) {
    for (const char* d : {"/data", "/tmp", "/msgs"}) std::filesystem::create_directories(dir + d);
    std::ofstream(dir + "/data/sucknewsrc") << group << " 0\n";
    auto start = Clock::now();
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, stdout goes to /dev/null and stderr to suck.log; a failure here exits with
        // 127, the same code as a failed exec.
        if (!freopen("/dev/null", "w", stdout) || !freopen((dir + "/suck.log").c_str(), "w", stderr)) _exit(127);
        std::string host = "127.0.0.1:" + std::to_string(port);
        execlp("suck", "suck", host.c_str(), "-M", "-m", "-q", "-dd", (dir + "/data").c_str(), "-dt",
               (dir + "/tmp").c_str(), "-dm", (dir + "/msgs").c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = Seconds(start);
    files = 0;
    // The files are counted before the status is checked, so `files` is set even when -1 is
    // returned.
    for (auto& entry : std::filesystem::directory_iterator(dir + "/msgs")) files += entry.is_regular_file();
    // 127 comes from the child's own _exit, so main then prints the install hint instead of a
    // time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return seconds;
}

// `caFile` set: the connection is encrypted at once (an NNTPS port).
double Raw(int port, const std::string& group, long& read, const std::string& caFile = "") {
    // Reads every article of the group over one connection, counting those answered 220 with a
    // complete dot block. With `caFile` given, TLS is started and checked for the name localhost
    // before the greeting is read. It returns -1 on a failed connect, handshake, greeting or GROUP
    // reply.
    cLineClient c;
    if (!c.Connect(port) || (!caFile.empty() && !c.StartTls(caFile, "localhost")) || !c.ReadLine()) return -1;
    // Timing starts after the greeting, so connecting and the TLS handshake fall outside the
    // measured time.
    auto start = Clock::now();
    c.Command("MODE READER");
    std::string reply = c.Command("GROUP " + group);
    long first = 0, last = 0, n = 0;
    // The 211 reply gives count, first and last; only first and last drive the loop, so a missing
    // number just gives a non-220 reply that counts nothing.
    if (std::sscanf(reply.c_str(), "211 %ld %ld %ld", &n, &first, &last) != 3) return -1;
    // BENCH_WINDOW sets how many ARTICLE commands are sent in one write before their replies are
    // read; 100 when it is unset.
    const long window = std::getenv("BENCH_WINDOW") ? std::atol(std::getenv("BENCH_WINDOW")) : 100;
    read = 0;
    for (long a = first; a <= last; a += window) {
        std::string batch;
        // E.g. first 1, last 250 and window 100 give the batches 1–100, 101–200 and 201–250.
        long end = std::min(last, a + window - 1);
        for (long i = a; i <= end; ++i) batch += "ARTICLE " + std::to_string(i) + "\r\n";
        c.Send(batch);
        // Replies are read in the order the commands were sent; ReadDotBlock is called only after
        // a 220 status, since other replies carry no body.
        for (long i = a; i <= end; ++i) {
            std::string status = c.ReadLine().value_or("");
            if (status.rfind("220", 0) == 0 && c.ReadDotBlock()) ++read;
        }
    }
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 20000;
    cUtil util;
    cNewsServer news;
    if (!news.Process().Running()) {
        std::fprintf(stderr, "INN did not start: %s\n", news.Process().Error().c_str());
        return 1;
    }
    // The process id in the group name keeps runs against the same server from sharing a group.
    std::string group = "bench.big" + std::to_string(getpid());
    if (!news.AddGroup(group)) return 1;
    auto start = Clock::now();
    if (!Fill(news.Port(), group, count)) {
        std::fprintf(stderr, "could not post the articles\n");
        return 1;
    }
    std::printf("bench_news: %ld articles posted in %.1f s\n", count, Seconds(start));
    char pattern[] = "/tmp/bench-news-XXXXXX";
    std::string dir = mkdtemp(pattern);
    // Other work on the machine only ever slows a run down, so each way is
    // timed in several rounds, the ways taking turns, and the best is kept.
    const int rounds = std::max(1, std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 2);
    // Keeps the smallest positive time, so a failed run (-1) never replaces a good one; e.g. kept
    // -1, then 3.2 gives 3.2, then 2.9 gives 2.9, then -1 leaves 2.9.
    auto best = [](double& kept, double seconds) {
        if (seconds > 0 && (kept <= 0 || seconds < kept)) kept = seconds;
    };
    // Each round overwrites these counts, so the counts printed are from the last round, while the
    // times are the best round's.
    long stored = 0, files = 0, read = 0, storedTls = 0, readTls = 0;
    double ours = -1, suck = -1, raw = -1, tls = -1, rawTls = -1;
    const std::string caFile = news.Process().CaFile();
    // Our TLS trusts the test CA only.
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    // Pointing SSL_CERT_DIR at a path that does not exist leaves the CA file as the only source of
    // trust.
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    for (int round = 0; round < rounds; ++round) {
        best(ours, Orbalux(news.Port(), group, dir, stored));
        best(tls, Orbalux(news.NntpsPort(), group, dir, storedTls, 2));
        best(raw, Raw(news.Port(), group, read));
        // The same bare reader over TLS: what the server itself gives encrypted.
        best(rawTls, Raw(news.NntpsPort(), group, readTls, caFile));
        // Suck runs only in round 0, so its time is that one run, not a best of rounds.
        if (round == 0) suck = Suck(news.Port(), group, dir, files);
    }
    std::printf("best of %d rounds\n", rounds);
    // A time of zero or less gives a rate of 0, so a failed way never divides by it.
    auto rate = [](long n, double s) { return s > 0 ? n / s : 0.0; };
    std::printf("%-12s %8ld articles %8.2f s %10.0f articles/s\n", "orbalux", stored, ours, rate(stored, ours));
    std::printf("%-12s %8ld articles %8.2f s %10.0f articles/s\n", "orbalux/tls", storedTls, tls, rate(storedTls, tls));
    if (suck >= 0)
        std::printf("%-12s %8ld articles %8.2f s %10.0f articles/s\n", "suck", files, suck, rate(files, suck));
    else
        std::printf("suck         not run (install it: scripts/deps.sh --with-bench)\n");
    if (raw > 0) std::printf("%-12s %8ld articles %8.2f s %10.0f articles/s\n", "raw", read, raw, rate(read, raw));
    if (rawTls > 0)
        std::printf("%-12s %8ld articles %8.2f s %10.0f articles/s\n", "raw/tls", readTls, rawTls, rate(readTls, rawTls));
    // A ratio above 1 means our client fetched more articles per second than the other way.
    if (suck > 0) std::printf("orbalux / suck = %.2f\n", rate(stored, ours) / rate(files, suck));
    if (raw > 0) std::printf("orbalux / raw  = %.2f\n", rate(stored, ours) / rate(read, raw));
    if (ours > 0 && tls > 0) std::printf("tls / plain    = %.2f\n", rate(storedTls, tls) / rate(stored, ours));
    if (raw > 0 && rawTls > 0)
        std::printf("raw tls / raw plain = %.2f (the server's own cost of encryption)\n", rate(readTls, rawTls) / rate(read, raw));
    std::filesystem::remove_all(dir);
    return 0;
}
