// Benchmark of the text store at the sizes of a large news or LysKOM
// store. Prints each figure per tenth of the run so that growth shows:
//   AddText + one part: 100,000 texts in 500 conferences by 5,000 authors,
//   30% comments, FlushLong every 500 (texts per second, file size), and
//   the same texts into SQLite with the rows and indexes the store keeps,
//   a durable commit every 500, as the ratio of the two;
//   20,000 texts of one conference stamped in the same second, as a client
//   fetches a group the server filled at once (texts per second);
//   the comment tree and NextText of a 20,000-text conference holding a
//   5,000-deep chain; MarkAll of every unread mark; the clean from 100,000 to
//   50,000 texts and a body search over 100,000, each with the longest
//   single hold of the store's lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef ORBALUX_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "app/Util.h"
#include "bench/StoreBench.h"
#include "store/Bbs.h"
#include "store/Records.h"

using namespace store;
using namespace storebench;

namespace {

struct cBench {
    cBbs db;
    int32_t bbsId = 0;
    std::vector<std::vector<unsigned char>> confs;
    std::mt19937 rng{7};

    int32_t Me() {
        std::vector<unsigned char> user(User::Size);
        db.GetSlotUser(0, user.data());
        return GetI32(user.data(), User::Id);
    }

    void Open(const std::string& path) {
        Check(db.New(path.c_str(), false), "New", db);
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "bench");
        Check(db.AddLuser(0, luser), "AddLuser", db);
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, Bbs::LysKOM);
        Check(db.AddBbs(0, bbs), "AddBbs", db);
        bbsId = GetI32(bbs, Bbs::Id);
        SetU32(bbs, Bbs::Flags, 1u);  // the clean may take unread texts
        SetI32(bbs, Bbs::KeepDays, 100000);
        // BENCH_MAX_TEXTS: the largest count per conference, so that a run
        // at a smaller scale still has the clean remove about half.
        const char* most = std::getenv("BENCH_MAX_TEXTS");
        SetI32(bbs, Bbs::MaxTexts, most ? std::atoi(most) : 100);
        Check(db.UpdBbs(0, bbs, bbsId), "UpdBbs", db);
        Check(db.SelectLuser(0), "SelectLuser", db);
        for (int slot = 0; slot < 3; ++slot) Check(db.SetBbs(slot, bbsId), "SetBbs", db);
    }

    std::vector<unsigned char> AddConf(const std::string& name) {
        std::vector<unsigned char> conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        Check(db.AddConf(0, conf.data(), false, -1), "AddConf", db);
        Check(db.JoinConf(0, conf.data(), Me(), false, false), "JoinConf", db);
        return conf;
    }

    // One fetched text with its body part, as a client stores it.
    void AddText(std::vector<unsigned char>& conf, int32_t number, int32_t comments, int author, int32_t date,
                 const std::string& body) {
        std::vector<unsigned char> text(Text::Size, 0), subj(Subj::Size, 0), user(User::Size, 0),
            commented(User::Size, 0);
        SetU32(text.data(), Text::Flags, 1u << 12);
        SetI32(text.data(), Text::Number, number);
        SetI32(text.data(), Text::Date, date);
        SetI32(text.data(), Text::CommentNo, comments);
        SetText(subj.data(), Subj::Text, Subj::TextCap, "\xC4mne " + std::to_string(number % 40));
        SetText(user.data(), User::Key, User::KeyCap, std::to_string(1000 + author));
        SetText(commented.data(), User::Key, User::KeyCap, std::to_string(1000 + (author + 1) % 5000));
        Check(db.BeginTrans(), "BeginTrans", db);
        int r = db.AddText(1, false, commented.data(), conf.data(), subj.data(), user.data(), text.data(), false);
        Check(r, "AddText", db);
        if (r == 0) {
            unsigned char header[Object::Size] = {};
            SetText(header, Object::Name, Object::NameCap, "lyskom.txt");
            Check(db.AddObject(1, header, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 0, 0,
                               false),
                  "AddObject", db);
        }
        Check(db.CommitTrans(), "CommitTrans", db);
    }
};

// One text of the add phase, drawn before either store gets it.
struct cPlan {
    int32_t number, comments;
    int conf, author;
    bool needle;  // the body carries the words the search looks for
};

}  // namespace

#ifdef ORBALUX_BENCH_SQLITE
// The add phase in SQLite, the well-known peer: the same texts into tables
// that hold what AddText and AddObject store (text row, part, subject,
// author and the author's per-conference row, comment links, the unread
// mark and its four counters) with an index for each list the store keeps
// of a text, one savepoint per text and a durable commit every 500.
namespace peer {

void Die(sqlite3* db, const char* what) {
    std::fprintf(stderr, "SQLite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

struct cSql {
    sqlite3* db = nullptr;
    std::vector<sqlite3_stmt*> all;
    void Exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, sql);
    }
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die(db, sql);
        all.push_back(s);
        return s;
    }
    // Binds integers (and blobs given as strings) in order, steps once.
    // SQLITE_ROW or SQLITE_DONE; the statement stays on its row until Done.
    int Step(sqlite3_stmt* s, std::initializer_list<int64_t> ints, const std::string* blob = nullptr) {
        int i = 1;
        for (int64_t v : ints) sqlite3_bind_int64(s, i++, v);
        if (blob) sqlite3_bind_blob(s, i, blob->data(), int(blob->size()), SQLITE_STATIC);
        int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Die(db, sqlite3_sql(s));
        return rc;
    }
    void Done(sqlite3_stmt* s) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    int64_t Id(sqlite3_stmt* s, std::initializer_list<int64_t> ints) {  // first column, or 0
        int64_t id = Step(s, ints) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        Done(s);
        return id;
    }
    void Run(sqlite3_stmt* s, std::initializer_list<int64_t> ints, const std::string* blob = nullptr) {
        Step(s, ints, blob);
        Done(s);
    }
    ~cSql() {
        for (auto* s : all) sqlite3_finalize(s);
        if (db) sqlite3_close(db);
    }
};

// Texts per second per tenth into `tenths`; the whole time.
double Add(const std::string& path, const std::vector<cPlan>& plan, int confCount, const std::string& body,
           int32_t firstDate, std::vector<double>& tenths) {
    cSql q;
    if (sqlite3_open(path.c_str(), &q.db) != SQLITE_OK) Die(q.db, "open");
    q.Exec("PRAGMA journal_mode=WAL");
    q.Exec("PRAGMA synchronous=FULL");
    q.Exec("CREATE TABLE person(id INTEGER PRIMARY KEY, key INTEGER UNIQUE, unread INTEGER)");
    q.Exec("CREATE TABLE folder(id INTEGER PRIMARY KEY, unread INTEGER)");
    q.Exec("CREATE TABLE loco(conf INTEGER PRIMARY KEY, unread INTEGER)");
    q.Exec("CREATE TABLE subj(id INTEGER PRIMARY KEY, conf INTEGER, name INTEGER, UNIQUE(conf, name))");
    q.Exec("CREATE TABLE losu(subj INTEGER PRIMARY KEY, unread INTEGER)");
    q.Exec("CREATE TABLE usco(person INTEGER, conf INTEGER, PRIMARY KEY(person, conf))");
    q.Exec("CREATE TABLE text(id INTEGER PRIMARY KEY, conf INTEGER, subj INTEGER, number INTEGER, date INTEGER, "
           "author INTEGER, commentno INTEGER, commentid INTEGER, row BLOB)");
    int n = 0;
    for (const char* index : {"conf, number", "conf, date", "subj, id", "subj, number", "subj, date", "number",
                              "author, conf, date", "author, date", "conf, commentno"})
        q.Exec(("CREATE INDEX text_" + std::to_string(n++) + " ON text(" + index + ")").c_str());
    q.Exec("CREATE TABLE part(text INTEGER, n INTEGER, header BLOB, data BLOB, PRIMARY KEY(text, n))");
    q.Exec("CREATE TABLE reply(text INTEGER, number INTEGER, comment INTEGER)");
    q.Exec("CREATE INDEX reply_text ON reply(text, number)");
    q.Exec("CREATE TABLE mark(text INTEGER PRIMARY KEY, conf INTEGER, subj INTEGER, date INTEGER)");
    q.Exec("CREATE INDEX mark_conf ON mark(conf, date)");
    q.Exec("CREATE INDEX mark_subj ON mark(subj, date)");
    q.Exec("INSERT INTO person(id, key, unread) VALUES(1, 0, 0)");
    q.Exec("INSERT INTO folder VALUES(1, 0)");
    q.Exec("BEGIN");
    for (int c = 1; c <= confCount; ++c) q.Exec(("INSERT INTO loco VALUES(" + std::to_string(c) + ", 0)").c_str());
    q.Exec("COMMIT");

    auto findPerson = q.Prepare("SELECT id FROM person WHERE key = ?");
    auto addPerson = q.Prepare("INSERT INTO person(key, unread) VALUES(?, 0)");
    auto findSubj = q.Prepare("SELECT id FROM subj WHERE conf = ? AND name = ?");
    auto addSubj = q.Prepare("INSERT INTO subj(conf, name) VALUES(?, ?)");
    auto duplicate = q.Prepare("SELECT id, row FROM text WHERE conf = ? AND number = ?");
    auto commented = q.Prepare("SELECT id FROM text WHERE number = ?");
    auto addText = q.Prepare("INSERT INTO text(conf, subj, number, date, author, commentno, commentid, row) "
                             "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    auto addReply = q.Prepare("INSERT INTO reply VALUES(?, ?, ?)");
    auto addUsco = q.Prepare("INSERT OR IGNORE INTO usco VALUES(?, ?)");
    auto waiting = q.Prepare("SELECT id, number FROM text WHERE conf = ? AND commentno = ? AND commentid = 0");
    auto linkWaiting = q.Prepare("UPDATE text SET commentid = ? WHERE id = ?");
    auto addMark = q.Prepare("INSERT INTO mark VALUES(?, ?, ?, ?)");
    auto countLoco = q.Prepare("UPDATE loco SET unread = unread + 1 WHERE conf = ?");
    auto addLosu = q.Prepare("INSERT OR IGNORE INTO losu VALUES(?, 0)");
    auto countLosu = q.Prepare("UPDATE losu SET unread = unread + 1 WHERE subj = ?");
    auto countFolder = q.Prepare("UPDATE folder SET unread = unread + 1 WHERE id = 1");
    auto countPerson = q.Prepare("UPDATE person SET unread = unread + 1 WHERE id = 1");
    auto addPart = q.Prepare("INSERT INTO part VALUES(?, 1, ?, ?)");

    const std::string row(Text::Size, 'r'), header(Object::Size, 'h');
    auto person = [&](int64_t key) {
        int64_t id = q.Id(findPerson, {key});
        if (id == 0) {
            q.Run(addPerson, {key});
            id = sqlite3_last_insert_rowid(q.db);
        }
        return id;
    };
    auto t0 = Clock::now();
    long tenth = long(plan.size()) / 10 > 0 ? long(plan.size()) / 10 : 1;
    auto s0 = Clock::now();
    q.Exec("BEGIN");
    for (size_t i = 0; i < plan.size(); ++i) {
        const cPlan& p = plan[i];
        int64_t conf = p.conf + 1, date = firstDate + int64_t(i);
        q.Exec("SAVEPOINT t");
        if (p.comments) person(1000 + (p.author + 1) % 5000);
        int64_t author = person(1000 + p.author);
        int64_t subj = q.Id(findSubj, {conf, p.number % 40});
        if (subj == 0) {
            q.Run(addSubj, {conf, p.number % 40});
            subj = sqlite3_last_insert_rowid(q.db);
        }
        q.Id(duplicate, {conf, p.number});
        int64_t parent = p.comments ? q.Id(commented, {p.comments}) : 0;
        q.Run(addText, {conf, subj, p.number, date, author, p.comments, parent}, &row);
        int64_t id = sqlite3_last_insert_rowid(q.db);
        if (parent) q.Run(addReply, {parent, p.number, id});
        q.Run(addUsco, {author, conf});
        std::vector<std::pair<int64_t, int64_t>> found;
        while (q.Step(waiting, {conf, p.number}) == SQLITE_ROW)
            found.emplace_back(sqlite3_column_int64(waiting, 0), sqlite3_column_int64(waiting, 1));
        q.Done(waiting);
        for (const auto& w : found) {
            q.Run(linkWaiting, {id, w.first});
            q.Run(addReply, {id, w.second, w.first});
        }
        q.Run(addMark, {id, conf, subj, date});
        q.Run(countLoco, {conf});
        q.Run(addLosu, {subj});
        q.Run(countLosu, {subj});
        q.Run(countFolder, {});
        q.Run(countPerson, {});
        std::string data = p.needle ? body + " n\xE5l i h\xF6stacken" : body;
        sqlite3_bind_int64(addPart, 1, id);
        sqlite3_bind_blob(addPart, 2, header.data(), int(header.size()), SQLITE_STATIC);
        sqlite3_bind_blob(addPart, 3, data.data(), int(data.size()), SQLITE_STATIC);
        if (sqlite3_step(addPart) != SQLITE_DONE) Die(q.db, "part");
        q.Done(addPart);
        q.Exec("RELEASE t");
        if ((i + 1) % 500 == 0) {
            q.Exec("COMMIT");
            q.Exec("BEGIN");
        }
        if ((long(i) + 1) % tenth == 0) {
            tenths.push_back(double(tenth) / Seconds(s0));
            s0 = Clock::now();
        }
    }
    q.Exec("COMMIT");
    return Seconds(t0);
}

}  // namespace peer
#endif

int main(int argc, char** argv) {
    double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::string dir = "/tmp/bench_store_texts_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    cUtil util;
    util.Settings().SetInt("Debug", "DbDump", 0);
    std::string path = dir + "/bench.dbs";
    cBench b;
    b.Open(path);
    const long texts = long(100000 * scale);
    const int confCount = 500, authors = 5000;
    for (int c = 0; c < confCount; ++c) b.confs.push_back(b.AddConf("M\xF6te " + std::to_string(c)));
    const std::string body =
        "Det h\xE4r \xE4r en vanlig text med n\xE5gra rader.\nDen andra raden s\xE4ger lite mer om saken.\n"
        "Och s\xE5 en tredje rad, f\xF6r att texten ska likna en riktig.\n";

    // ---- AddText ----
    std::printf("AddText + part, texts/s per tenth of %li:", texts);
    Check(b.db.BeginLong(), "BeginLong", b.db);
    auto all = Clock::now();
    double cpuAll = CpuSeconds(), writtenAll = WrittenMegabytes();
    long tenth = texts / 10 > 0 ? texts / 10 : 1;
    int32_t date = 1600000000;
    std::vector<cPlan> plan;
    for (long i = 0; i < texts; ++i) {
        int32_t comments = (b.rng() % 10 < 3 && i > 0) ? int32_t(1 + b.rng() % i) : 0;
        int conf = int(b.rng() % confCount);
        plan.push_back({int32_t(i + 1), comments, conf, int(b.rng() % authors), i % 1000 == 0});
    }
    const int32_t firstDate = date;
    for (long i = 0; i < texts;) {
        auto t0 = Clock::now();
        for (long k = 0; k < tenth && i < texts; ++k, ++i) {
            const cPlan& p = plan[size_t(i)];
            b.AddText(b.confs[size_t(p.conf)], p.number, p.comments, p.author, date++,
                      p.needle ? body + " n\xE5l i h\xF6stacken" : body);
            if ((i + 1) % 500 == 0) Check(b.db.FlushLong(), "FlushLong", b.db);
        }
        std::printf(" %.0f", double(tenth) / Seconds(t0));
        std::fflush(stdout);
    }
    Check(b.db.CommitLong(), "CommitLong", b.db);
    double addSeconds = Seconds(all), addCpu = CpuSeconds() - cpuAll;
    std::printf("\n  %li texts in %.2f s wall, %.2f s CPU (%.0f texts/s of CPU), file %.1f MB, %.0f MB written\n",
                texts, addSeconds, addCpu, double(texts) / addCpu, double(b.db.LogicalSize()) / 1e6,
                WrittenMegabytes() - writtenAll);
#ifdef ORBALUX_BENCH_SQLITE
    if (!std::getenv("BENCH_NO_PEER")) {  // a long run may leave the peer out
        std::vector<double> tenths;
        double written = WrittenMegabytes();
        double peerSeconds = peer::Add(dir + "/peer.sqlite", plan, confCount, body, firstDate, tenths);
        std::printf("SQLite, the same texts, rows and index entries, texts/s per tenth:");
        for (double t : tenths) std::printf(" %.0f", t);
        std::printf("\n  %li texts in %.2f s wall, %.0f MB written; ours/SQLite (texts/s): %.2f\n", texts,
                    peerSeconds, WrittenMegabytes() - written, peerSeconds / addSeconds);
    }
#endif

    // ---- one conference fetched within one second ----
    // As a client stores a group or conference whose texts the server
    // stamped in the same second: every date equal, a comment now and then
    // fetched before the text it comments.
    {
        const long burst = long(20000 * scale);
        auto conf = b.AddConf("Samma sekund");
        std::printf("Same second, texts/s per tenth of %li:", burst);
        Check(b.db.BeginLong(), "BeginLong", b.db);
        auto t0 = Clock::now();
        const int32_t first = int32_t(texts + long(20000 * scale) + 1), second = date++;
        long step = burst / 10 > 0 ? burst / 10 : 1;
        for (long i = 0; i < burst;) {
            auto s0 = Clock::now();
            for (long k = 0; k < step && i < burst; ++k, ++i) {
                // Every seventh text comments the one after it.
                int32_t number = first + int32_t(i);
                b.AddText(conf, number, i % 7 == 3 ? number + 1 : 0, int(i % authors), second, body);
                if ((i + 1) % 500 == 0) Check(b.db.FlushLong(), "FlushLong", b.db);
            }
            std::printf(" %.0f", double(step) / Seconds(s0));
            std::fflush(stdout);
        }
        Check(b.db.CommitLong(), "CommitLong", b.db);
        std::printf("\n  %li texts in %.2f s\n", burst, Seconds(t0));
    }

    if (std::getenv("BENCH_ADD_ONLY")) {  // for profiling the fetch path alone
        b.db.Close();
        std::filesystem::remove_all(dir);
        return 0;
    }

    // ---- comment tree and NextText of a deep conference ----
    {
        const long treeTexts = long(20000 * scale), chain = long(5000 * scale);
        auto conf = b.AddConf("Kedja");
        Check(b.db.BeginLong(), "BeginLong", b.db);
        for (long i = 0; i < treeTexts; ++i) {
            int32_t number = int32_t(texts + 1 + i);
            int32_t comments = i == 0 ? 0 : i < chain ? number - 1 : int32_t(texts + 1 + b.rng() % i);
            b.AddText(conf, number, comments, int(i % authors), date++, body);
            if ((i + 1) % 500 == 0) Check(b.db.FlushLong(), "FlushLong", b.db);
        }
        Check(b.db.CommitLong(), "CommitLong", b.db);
        Check(b.db.GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true), "GetConfKey", b.db);
        auto t0 = Clock::now();
        Check(b.db.BuildComTree(0, false), "BuildComTree", b.db);
        double build = Seconds(t0);
        auto tree = b.db.ComTree();
        int depth = 0;
        for (const auto& n : tree) depth = n.depth > depth ? n.depth : depth;
        t0 = Clock::now();
        Check(b.db.BuildComTree(0, false), "BuildComTree", b.db);
        double reuse = Seconds(t0);
        Check(b.db.SetTextRelation(0, 1), "SetTextRelation", b.db);
        long folder = 0, confPos = 0, subj = 0, index = -1;
        // The reader's three calls, each timed: first each mark a
        // transaction of its own that waits for the disk, as a window marks
        // a text read, then inside a long transaction, which shows the
        // store's own work without the wait.
        const int nexts = 200;
        double parts[2][3] = {};
        for (int round = 0; round < 2; ++round) {
            if (round == 1) Check(b.db.BeginLong(), "BeginLong", b.db);
            for (int i = 0; i < nexts; ++i) {
                std::vector<unsigned char> text(Text::Size);
                folder = confPos = subj = 0;
                auto c0 = Clock::now();
                Check(b.db.NextText(0, &folder, &confPos, &subj, &index, nullptr, conf.data(), nullptr, false,
                                    false),
                      "NextText", b.db);
                auto c1 = Clock::now();
                Check(b.db.GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true), "GetConfKey", b.db);
                Check(b.db.GetTextAt(0, index, text.data()), "GetText", b.db);
                auto c2 = Clock::now();
                Check(b.db.MarkText(0, text.data()), "MarkText", b.db);
                parts[round][0] += std::chrono::duration<double>(c1 - c0).count() / nexts;
                parts[round][1] += std::chrono::duration<double>(c2 - c1).count() / nexts;
                parts[round][2] += Seconds(c2) / nexts;
            }
            if (round == 1) Check(b.db.CommitLong(), "CommitLong", b.db);
        }
        double next = parts[0][0] + parts[0][1] + parts[0][2];
        t0 = Clock::now();
        folder = confPos = subj = 0;
        Check(b.db.NextText(0, &folder, &confPos, &subj, &index, nullptr, conf.data(), nullptr, true, false),
              "NextText", b.db);
        double nextTree = Seconds(t0);
        std::printf("Comment tree of %zu texts, depth %i: build %.3f s, reuse %.6f s\n", tree.size(), depth, build,
                    reuse);
        std::printf("NextText + GetText + MarkText: %.3f ms each (%.3f + %.3f + %.3f); inside a long transaction "
                    "%.3f ms (%.3f + %.3f + %.3f)\n",
                    next * 1e3, parts[0][0] * 1e3, parts[0][1] * 1e3, parts[0][2] * 1e3,
                    (parts[1][0] + parts[1][1] + parts[1][2]) * 1e3, parts[1][0] * 1e3, parts[1][1] * 1e3,
                    parts[1][2] * 1e3);
        std::printf("NextText in comment order (tree build) %.3f s\n", nextTree);
    }

    // ---- MarkAll ----
    {
        auto conf = b.confs[0];
        std::vector<unsigned char> loco(Loco::Size);
        long before = 0;
        // Every unread mark of the user's memberships.
        unsigned char group[Group::Size];
        Check(b.db.GetConfKey(0, conf.data(), GetI32(conf.data(), Conf::Id), 1, true), "GetConfKey", b.db);
        (void)group;
        std::vector<unsigned char> user(User::Size);
        b.db.GetSlotUser(0, user.data());
        before = GetI32(user.data(), User::Unread);
        auto t0 = Clock::now();
        double c0 = CpuSeconds();
        // As the window's command runs it: inside a long transaction, so
        // that the commit after each subject does not wait for the disk.
        Check(b.db.BeginLong(), "BeginLong", b.db);
        Check(b.db.MarkAll(0, -1), "MarkAll", b.db);
        Check(b.db.CommitLong(), "CommitLong", b.db);
        double s = Seconds(t0), cpu = CpuSeconds() - c0;
        b.db.GetSlotUser(0, user.data());
        std::printf("MarkAll of %li marks: %.3f s wall, %.3f s CPU, %i left\n", before, s, cpu,
                    GetI32(user.data(), User::Unread));
    }

    // ---- body search ----
    {
        auto t0 = Clock::now();
        Check(b.db.StartFindText(2, "n\xE5l i h\xF6stacken", false, false, true, false, false, 0, 0, 0),
              "StartFindText", b.db);
        b.db.JoinSearch();
        double s = Seconds(t0);
        Check(b.db.SetTextRelation(2, 4), "SetTextRelation", b.db);
        std::printf("Body search over %li texts: %.2f s, %i found, longest lock hold %.1f ms\n",
                    texts + long(40000 * scale), s, b.db.CntText(2), double(b.db.LongestHoldMicros()) / 1e3);
        Check(b.db.FindClear(2), "FindClear", b.db);
    }

    // ---- the clean ----
    {
        auto t0 = Clock::now();
        double c0 = CpuSeconds();
        // As a window should drive it when no connection run is going: the
        // steps are short transactions inside a long one that is made
        // durable every 2,048 changed blocks, so that a step does not wait
        // for the disk and no flush holds the lock long.
        // The flush holds the store's lock too; its longest time is shown.
        Check(b.db.BeginLong(), "BeginLong", b.db);
        double longestFlush = 0;
        int flushes = 0;
        auto flush = [&](bool last) {
            auto f0 = Clock::now();
            Check(last ? b.db.CommitLong() : b.db.FlushLong(), "FlushLong", b.db);
            double took = Seconds(f0);
            longestFlush = took > longestFlush ? took : longestFlush;
            ++flushes;
        };
        Check(b.db.StartClean(0, b.bbsId), "StartClean", b.db);
        int r = 0, steps = 0;
        // The longest step, with its phase and its own CPU time: on a busy
        // machine a step's wall time is mostly waiting for the processor or
        // the disk.
        double longest = 0, longestCpu = 0;
        int longestPhase = 0;
        for (;;) {
            int phase = b.db.CleanCounts().phase;
            auto s0 = Clock::now();
            timespec c{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
            double cpu0 = double(c.tv_sec) + double(c.tv_nsec) / 1e9;
            r = b.db.Clean(0, 1);
            double wall = Seconds(s0);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
            if (wall > longest) {
                longest = wall;
                longestCpu = double(c.tv_sec) + double(c.tv_nsec) / 1e9 - cpu0;
                longestPhase = phase;
            }
            if (r != 0) break;
            ++steps;
            if (b.db.DirtyBlocks() >= 2048) flush(false);
        }
        Check(r, "Clean", b.db);
        Check(b.db.Clean(0, 2), "Clean", b.db);
        flush(true);
        double s = Seconds(t0);
        auto counts = b.db.CleanCounts();
        std::printf("Clean: %li texts removed in %.2f s wall, %.2f s CPU (%i steps), longest lock hold %.1f ms, "
                    "file %.1f MB\n",
                    counts.texts, s, CpuSeconds() - c0, steps, double(b.db.LongestHoldMicros()) / 1e3,
                    double(b.db.LogicalSize()) / 1e6);
        std::printf("  longest step: phase %i, %.1f ms wall, %.1f ms CPU; %i flushes, longest %.1f ms\n",
                    longestPhase, longest * 1e3, longestCpu * 1e3, flushes, longestFlush * 1e3);
    }
    b.db.Close();
    if (std::getenv("BENCH_KEEP")) {  // for a check of the file afterwards
        std::printf("Kept %s\n", path.c_str());
        return 0;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
