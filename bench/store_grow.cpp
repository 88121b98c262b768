// bench_store [PERSONS [CONFERENCES]]: grows a store to PERSONS persons
// (default 100,000) through AddUser and a news service to CONFERENCES
// groups (default 50,000) through AddConf, inside a long transaction as a
// connection run does, and prints the cost per call for each tenth of the
// growth. The cost must stay flat: the last tenth's time per call over the
// first tenth's is printed as "growth". Keys come in a scattered order, as
// authors and groups arrive from a server.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/Util.h"
#include "bench/StoreBench.h"
#include "store/Bbs.h"
#include "store/Records.h"

#ifdef ORBALUX_HAVE_SQLITE
#include <sqlite3.h>
#endif

using namespace store;
using storebench::CpuSeconds;
namespace {

// Runs `call(i)` for i in [0, n) and prints microseconds per call for each
// tenth; returns last tenth / first tenth.
template <typename F>
double Measure(const char* what, long n, F call) {
    std::vector<double> perCall;
    long step = n / 10 > 0 ? n / 10 : 1;
    for (long start = 0; start < n; start += step) {
        double t = CpuSeconds();
        for (long i = start; i < start + step && i < n; ++i)
            if (call(i) < 0) {
                std::fprintf(stderr, "%s failed at %li\n", what, i);
                std::exit(1);
            }
        perCall.push_back((CpuSeconds() - t) * 1e6 / double(step));
    }
    std::printf("%-34s", what);
    for (double us : perCall) std::printf(" %7.1f", us);
    double growth = perCall.back() / perCall.front();
    std::printf("   growth %.2f\n", growth);
    return growth;
}

#ifdef ORBALUX_HAVE_SQLITE
void SqlitePersons(const std::string& dir, long persons) {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/peer.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=MEMORY; CREATE TABLE person(id INTEGER PRIMARY KEY, key TEXT UNIQUE,"
                     " name TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *find = nullptr, *add = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM person WHERE key = ?", -1, &find, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO person(key, name) VALUES(?, ?)", -1, &add, nullptr);
    Measure("sqlite find-or-insert person (us)", persons, [&](long i) {
        std::string key = "user" + std::to_string(i * 7919 % persons) + "@example.org";
        sqlite3_bind_text(find, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        bool found = sqlite3_step(find) == SQLITE_ROW;
        sqlite3_reset(find);
        if (!found) {
            sqlite3_bind_text(add, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(add, 2, "Namn", -1, SQLITE_STATIC);
            sqlite3_step(add);
            sqlite3_reset(add);
        }
        return 0;
    });
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(find);
    sqlite3_finalize(add);
    sqlite3_close(db);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    long persons = argc > 1 ? std::atol(argv[1]) : 100000;
    long confs = argc > 2 ? std::atol(argv[2]) : 50000;
    char tmpl[] = "/tmp/benchstoreXXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    int status = 0;
    {
        cUtil util;
        util.Settings().SetInt("Debug", "DbDump", 0);
        cBbs db;
        std::string path = dir + "/bench.dbs";
        if (db.New(path.c_str(), true) < 0) return 1;
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "bench");
        if (db.AddLuser(0, luser) < 0 || db.SelectLuser(0) < 0) return 1;
        unsigned char bbs[Bbs::Size];
        db.GetBbsIndex(0, bbs, 2);  // the news service
        db.SetBbs(0, GetI32(bbs, Bbs::Id));
        std::printf("processor time per call for each tenth of the growth, microseconds\n");
        db.BeginLong();
        std::vector<unsigned char> user(User::Size);
        double g1 = Measure("AddUser (us)", persons, [&](long i) {
            std::fill(user.begin(), user.end(), 0);
            SetText(user.data(), User::Key, User::KeyCap,
                    "user" + std::to_string(i * 7919 % persons) + "@example.org");
            SetText(user.data(), User::FullName, User::FullNameCap, "Namn Namnsson");
            if (i % 2000 == 0) db.FlushLong();
            return db.AddUser(0, user.data(), true, false, false);
        });
        std::vector<unsigned char> conf(Conf::Size);
        double g2 = Measure("AddConf (us)", confs, [&](long i) {
            std::fill(conf.begin(), conf.end(), 0);
            long n = i * 7919 % confs;
            SetText(conf.data(), Conf::Name, Conf::NameCap,
                    "se.h" + std::to_string(n % 500) + ".group" + std::to_string(n));
            if (i % 2000 == 0) db.FlushLong();
            return db.AddConf(0, conf.data(), true, -1);
        });
        db.CommitLong();
        std::printf("persons %i, conferences %i, file %.1f MB\n", db.CntUser(0, 1), db.CntConfAll(0),
                    double(db.LogicalSize()) / 1e6);
        db.Close();
        if (g1 > 2.0 || g2 > 2.0) std::printf("the cost per call grew with the table\n");
#ifdef ORBALUX_HAVE_SQLITE
        SqlitePersons(dir, persons);
#endif
    }
    std::filesystem::remove_all(dir);
    return status;
}
