// Benchmark of the service export and import at the size of a large
// LysKOM store: 100,000 texts in 100 conferences by 2,000 authors, 30%
// comments, each with a two-line body part and one conference recipient.
// Prints the time of the export (with the outgoing builder writing the
// bodies) and of the import into a fresh database, texts per second, the
// file's size, and for each the longest time a second thread (standing in
// for the windows, which read the store every few milliseconds) waited for
// the store's lock: the longest single hold the job caused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/Util.h"
#include "bench/StoreBench.h"
#include "outgoing/ExportText.h"
#include "store/Bbs.h"
#include "store/Records.h"

using namespace store;
using namespace storebench;

namespace {

// Creates a store at `path` with one local user and one LysKOM service, selects both and returns
// the service's id; each step goes through Check.
int32_t NewStore(cBbs& db, const std::string& path) {
    Check(db.New(path.c_str(), false), "New", db);
    unsigned char luser[Luser::Size] = {};
    SetText(luser, Luser::Identity, Luser::IdentityCap, "bench");
    Check(db.AddLuser(0, luser), "AddLuser", db);
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::LysKOM);
    Check(db.AddBbs(0, bbs), "AddBbs", db);
    // The id is read after AddBbs has filled it in, and SetBbs then selects the service under that
    // id.
    int32_t id = GetI32(bbs, Bbs::Id);
    Check(db.SelectLuser(0), "SelectLuser", db);
    Check(db.SetBbs(0, id), "SetBbs", db);
    return id;
}

// Waits for the store's lock every millisecond while a job runs; the
// longest wait in microseconds.
class cLockProbe {
public:
    // The thread starts in the constructor, so probing begins as soon as the probe exists;
    // m_thread is declared last, so the other fields are set before Run reads them.
    explicit cLockProbe(cBbs& db) : m_db(db), m_thread([this] { Run(); }) {}
    // Stop must be called before the probe is destroyed, since destroying a joinable std::thread
    // ends the program.
    long long Stop() {
        m_stop = true;
        m_thread.join();
        return m_longest;
    }

private:
    void Run() {
        while (!m_stop) {
            auto t0 = Clock::now();
            // The time taken by BeginRead is the wait for the lock; EndRead is called only when
            // BeginRead returned 0.
            if (m_db.BeginRead() == 0) m_db.EndRead();
            long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            // Only the probe thread writes m_longest, and Stop reads it after join, so it needs no
            // atomic.
            m_longest = std::max(m_longest, us);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    cBbs& m_db;
    std::atomic<bool> m_stop{false};
    long long m_longest = 0;
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    long texts = argc > 1 ? std::atol(argv[1]) : 100000;
    const int confCount = 100, authors = 2000;
    std::string dir = std::filesystem::temp_directory_path() / ("bench_export_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The XDG directories point into the temporary directory, so settings and state written during
    // the run are removed with it.
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    cUtil util;
    // The fixed seed gives the same comments and authors in every run.
    std::mt19937 rng(7);

    std::string file = dir + "/bench.exp";
    {
        cBbs db;
        int32_t bbsId = NewStore(db, dir + "/a.dbs");
        std::vector<unsigned char> own(User::Size);
        db.GetSlotUser(0, own.data());
        std::vector<std::vector<unsigned char>> confs;
        for (int c = 0; c < confCount; ++c) {
            std::vector<unsigned char> conf(Conf::Size, 0);
            SetText(conf.data(), Conf::Name, Conf::NameCap, "M\xF6te " + std::to_string(c));
            SetI32(conf.data(), Conf::Number, 1000 + c);
            Check(db.AddConf(0, conf.data(), false, -1), "AddConf", db);
            Check(db.JoinConf(0, conf.data(), GetI32(own.data(), User::Id), false, false), "JoinConf", db);
            confs.push_back(conf);
        }
        auto t0 = Clock::now();
        Check(db.BeginLong(), "BeginLong", db);
        std::vector<unsigned char> text(Text::Size), subj(Subj::Size), user(User::Size), commented(User::Size);
        for (long i = 0; i < texts; ++i) {
            auto& conf = confs[size_t(i % confCount)];
            int32_t number = int32_t(i + 1);
            // Comments start at i 100 and occur for about 30% of texts; each one comments number -
            // 100, the text before it in the same conference, since conferences take turns. E.g. i
            // 250 is number 251 in conference 50 and comments 151, which is i 150, also in
            // conference 50.
            bool comment = i >= confCount && rng() % 10 < 3;
            std::fill(text.begin(), text.end(), 0);
            std::fill(subj.begin(), subj.end(), 0);
            std::fill(user.begin(), user.end(), 0);
            std::fill(commented.begin(), commented.end(), 0);
            SetU32(text.data(), Text::Flags, 1u << 12);
            SetI32(text.data(), Text::Number, number);
            // Each text is one second younger than the one before it.
            SetI32(text.data(), Text::Date, 1600000000 + number);
            if (comment) SetI32(text.data(), Text::CommentNo, number - confCount);
            SetText(subj.data(), Subj::Text, Subj::TextCap, "\xC4mne " + std::to_string(i % 500));
            // Authors are keys 10 to 2009; subjects repeat every 500 texts.
            std::string author = std::to_string(10 + rng() % authors);
            SetText(user.data(), User::Key, User::KeyCap, author);
            SetText(user.data(), User::FullName, User::FullNameCap, "Person " + author);
            SetText(commented.data(), User::Key, User::KeyCap, "10");
            Check(db.AddText(0, false, commented.data(), conf.data(), subj.data(), user.data(), text.data(), true),
                  "AddText", db);
            unsigned char rece[Rece::Size] = {};
            SetI32(rece, Rece::ConfId, GetI32(conf.data(), Conf::Id));
            Check(db.AddRece(0, rece, false), "AddRece", db);
            unsigned char head[Object::Size] = {};
            SetText(head, Object::Name, Object::NameCap, "text.txt");
            std::string body = "Text nummer " + std::to_string(number) + " med en rad som \xE4r lagom l\xE5ng.\r\n"
                               "Och en andra rad.\r\n";
            Check(db.AddObject(0, head, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 0, 0,
                               false),
                  "AddObject", db);
            // FlushLong every 500 texts keeps the long transaction's pending changes bounded.
            if ((i + 1) % 500 == 0) Check(db.FlushLong(), "FlushLong", db);
        }
        Check(db.CommitLong(), "CommitLong", db);
        std::printf("store of %li texts built in %.1f s\n", texts, Seconds(t0));

        outgoing::cExportTextWriter lines;
        // The probe runs only around ExportBbs, so its longest wait belongs to the export alone.
        cLockProbe probe(db);
        double c0 = CpuSeconds();
        t0 = Clock::now();
        Check(db.ExportBbs(0, bbsId, file.c_str(), &lines), "ExportBbs", db);
        double wall = Seconds(t0), cpu = CpuSeconds() - c0;
        // The wait comes back in microseconds and is printed in milliseconds.
        long long wait = probe.Stop();
        std::printf("export: %.2f s wall, %.2f s CPU, %.0f texts/s, file %.1f MB, longest lock wait %.1f ms\n", wall,
                    cpu, double(texts) / wall, double(std::filesystem::file_size(file)) / 1e6, double(wait) / 1000);
        db.Close();
    }
    {
        cBbs db;
        // The import goes into a fresh store with a service id of its own, reading the file the
        // export wrote.
        int32_t bbsId = NewStore(db, dir + "/b.dbs");
        cLockProbe probe(db);
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        Check(db.ImportBbs(0, bbsId, file.c_str(), true), "ImportBbs", db);
        double wall = Seconds(t0), cpu = CpuSeconds() - c0;
        long long wait = probe.Stop();
        // Texts per second are computed from the count asked for on the command line, not from the
        // count actually imported.
        std::printf("import: %.2f s wall, %.2f s CPU, %.0f texts/s, longest lock wait %.1f ms\n", wall, cpu,
                    double(texts) / wall, double(wait) / 1000);
        db.Close();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
