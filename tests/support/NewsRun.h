// A store with one local user and a news service, run by the run control
// the way the windows run it: for the news client's tests against INN and
// against a scripted server.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "global/Clients.h"
#include "global/Global.h"
#include "store/Bbs.h"

namespace newstest {

using namespace store;
using Row = std::vector<unsigned char>;

// Each test owns its env, util and global; SetUpStore must run with the server's port before the
// other helpers, because they use the bbsId and me it sets.
class cNewsRunTest : public ::testing::Test {
protected:
    // A store with one local user and a news service on 127.0.0.1:port.
    void SetUpStore(int port) {
        util.Settings().SetInt("Debug", "DbDump", 0);
        util.Settings().SetInt("Debug", "Net", 1);
        // The counter gives each store in one test its own file, news1.dbs, news2.dbs and so on,
        // so a table of cases can open a fresh store after CloseStore.
        path = env.Path("news" + std::to_string(++stores) + ".dbs");
        cBbs& db = global.Store();
        // An ASSERT failure returns only from this helper; the test itself goes on.
        ASSERT_EQ(0, db.New(path.c_str(), false)) << db.LastErrorLine();
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
        ASSERT_EQ(0, db.AddLuser(0, luser));
        ASSERT_EQ(0, db.SelectLuser(0));
        global.DatabaseOpened();
        global.SetClientFactory(MakeServiceClient);
        AddService(port);
    }
    // Closes the store of the last case (for tables of cases).
    void CloseStore() {
        global.CancelRun(-1);
        global.CloseDatabase();
    }
    void TearDown() override {
        global.CancelRun(-1);
        global.CloseDatabase();
    }

    void AddService(int port) {
        cBbs& db = global.Store();
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, Bbs::News);
        ASSERT_EQ(0, db.AddBbs(0, bbs)) << db.LastErrorLine();
        // Read right after AddBbs, which writes the new id into the row; name, host and port are
        // filled in afterwards and written with UpdBbs.
        bbsId = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, "news");
        SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
        SetI16(bbs, Bbs::Port, int16_t(port));
        SetPlainPassword(bbs, true);  // the test servers listen unencrypted, on 127.0.0.1 only
        ASSERT_EQ(0, db.UpdBbs(0, bbs, bbsId));
        unsigned char lubbs[Lubbs::Size];
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, bbsId));
        SetBit(lubbs, Lubbs::Flags, 0, true);
        ASSERT_EQ(0, db.UpdLubbs(0, lubbs, bbsId));
        // me is the user id from the service's lubbs row; EditMe and Write look the user up by it.
        me = GetI32(lubbs, Lubbs::UserId);
        ASSERT_EQ(0, db.SetBbs(0, bbsId));
        EditMe([](unsigned char* u) {
            SetText(u, User::Key, User::KeyCap, "anna@example.com");
            SetText(u, User::FullName, User::FullNameCap, "Anna Andersson");
            SetU32(u, User::Settings, 0x2 | 0x4);
        });
    }
    // Rewrites only the port, for cases where a test moves to another server between runs.
    void SetPort(int port) {
        unsigned char bbs[Bbs::Size];
        ASSERT_EQ(0, global.Store().GetBbs(0, bbs, bbsId));
        SetI16(bbs, Bbs::Port, int16_t(port));
        ASSERT_EQ(0, global.Store().UpdBbs(0, bbs, bbsId));
    }
    template <typename F>
    void EditMe(F edit) {
        // The user row is read by me, changed in place by `edit`, and written back whole.
        Row u(User::Size);
        ASSERT_EQ(0, global.Store().GetUserKey(0, u.data(), uint32_t(me), 3, false));
        edit(u.data());
        ASSERT_EQ(0, global.Store().UpdUser(0, u.data())) << global.Store().LastErrorLine();
    }
    // The group as a conference the user follows.
    Row Follow(const std::string& name) {
        cBbs& db = global.Store();
        Row conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        // EXPECT rather than ASSERT because the helper returns a value; the returned row carries
        // the id AddConf assigned, which Loco, Stored and Parts read.
        EXPECT_GE(db.AddConf(0, conf.data(), false, -1), 0) << db.LastErrorLine();
        EXPECT_EQ(0, db.JoinConf(0, conf.data(), me, false, false)) << db.LastErrorLine();
        return conf;
    }
    Row Loco(const Row& conf) {
        Row loco(Loco::Size, 0);
        EXPECT_EQ(0, global.Store().GetLocoKey(0, loco.data(), GetI32(conf.data(), Conf::Id)));
        return loco;
    }
    // The stored texts of a conference: their order keys (article numbers).
    std::vector<long> Stored(const Row& conf, std::vector<Row>* texts = nullptr) {
        cBbs& db = global.Store();
        std::vector<long> numbers;
        EXPECT_EQ(0, db.BeginRead());
        // The service is found by bbsId, then the conference by its id, then each text is fetched
        // by position in index 4, so the numbers come in that index's order.
        EXPECT_EQ(0, db.FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        EXPECT_EQ(0, db.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
        long n = db.GetCount(TABLE_TEXT, TABLE_CONF, 4);
        for (long i = 0; i < n; ++i) {
            EXPECT_EQ(0, db.FindIndex(TABLE_TEXT, TABLE_CONF, 4, i));
            Row text(Text::Size);
            db.Fetch(TABLE_TEXT, text.data(), Text::Size);
            numbers.push_back(GetI32(text.data(), Text::Order));
            // When `texts` is given, rows are appended to it and nothing already there is cleared.
            if (texts) texts->push_back(text);
        }
        db.EndRead();
        return numbers;
    }
    // The parts of a stored text: name and data.
    std::vector<std::pair<std::string, std::string>> Parts(const Row& conf, int32_t textId) {
        cBbs& db = global.Store();
        std::vector<std::pair<std::string, std::string>> parts;
        EXPECT_EQ(0, db.BeginRead());
        EXPECT_EQ(0, db.FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        EXPECT_EQ(0, db.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf.data(), Conf::Id))));
        EXPECT_EQ(0, db.FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)));
        long n = db.GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
        for (long i = 0; i < n; ++i) {
            unsigned char head[Object::Size] = {};
            EXPECT_EQ(0, db.FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, i));
            db.Fetch(TABLE_OBJECT, head, Object::Size);
            EXPECT_EQ(0, db.FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, i));
            // A fetch with no buffer returns the length; a negative length leaves the data empty.
            // Name and data come from indexes 1 and 2 at the same position i.
            int len = db.Fetch(TABLE_OBJECT, nullptr, 0);
            std::string data(size_t(std::max(len, 0)), '\0');
            if (len > 0) db.Fetch(TABLE_OBJECT, data.data(), len);
            parts.emplace_back(GetText(head, Object::Name, Object::NameCap), data);
        }
        db.EndRead();
        return parts;
    }
    // A local article in `conf` to the groups, with a plain body.
    void Write(const Row& conf, const std::vector<Row>& groups, const std::string& subject, const std::string& body,
               const std::string& ident = "") {
        cBbs& db = global.Store();
        Row text(Text::Size, 0), subj(Subj::Size, 0), author(User::Size), commented(User::Size, 0);
        ASSERT_EQ(0, db.GetUserKey(0, author.data(), uint32_t(me), 3, false));
        uint32_t now = uint32_t(time(nullptr)) | 0x80000000u;
        SetU32(text.data(), Text::Flags, 1u | 1u << 12);
        SetU32(text.data(), Text::Number, now);
        SetU32(text.data(), Text::Date, now);
        SetText(text.data(), Text::Ident, Text::IdentCap, ident);
        SetText(subj.data(), Subj::Text, Subj::TextCap, subject);
        // A copy because AddText takes a modifiable conference row.
        Row c = conf;
        ASSERT_EQ(0, db.AddText(0, true, commented.data(), c.data(), subj.data(), author.data(), text.data(), false))
            << db.LastErrorLine();
        unsigned char head[Object::Size] = {};
        SetText(head, Object::Name, Object::NameCap, "text.txt");
        // The body is stored as one part named text.txt, added right after AddText.
        ASSERT_EQ(0, db.AddObject(0, head, reinterpret_cast<const unsigned char*>(body.data()), int(body.size()), 0, 0,
                                  false));
        // One recipient row per group, holding its id and name.
        for (const auto& g : groups) {
            unsigned char rece[Rece::Size] = {};
            SetI32(rece, Rece::ConfId, GetI32(g.data(), Conf::Id));
            SetText(rece, Rece::Name, Rece::NameCap, GetText(g.data(), Conf::Name, Conf::NameCap));
            ASSERT_EQ(0, db.AddRece(0, rece, false)) << db.LastErrorLine();
        }
    }
    // One run of the service to its end.
    cRunEntry& Run(int maxMs = 60000) {
        // LoadServices comes first so the service added by SetUpStore is found by name; the
        // returned entry is the run entry at that index after Reap.
        EXPECT_TRUE(global.LoadServices());
        int index = global.FindService("news");
        EXPECT_TRUE(global.StartRun(index, false));
        EXPECT_TRUE(global.WaitForRunEnd(maxMs));
        global.Reap();
        return global.Runs().Entry(index);
    }
    std::string Trace() {
        // The trace file name is built from the state directory and the service's index.
        std::ifstream in(env.StateDir() + "/news_" + std::to_string(global.FindService("news")) + ".trc",
                         std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    cTestEnv env;
    cUtil util;
    cGlobal global;
    std::string path;
    int stores = 0;
    int32_t bbsId = 0, me = 0;
};

}  // namespace newstest
