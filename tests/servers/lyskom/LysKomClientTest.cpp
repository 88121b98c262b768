// The LysKOM client against the real lyskomd: log-in (alone on the server,
// a wrong password), listings, fetching in both modes with limits,
// comments, anonymous texts and letters, and what the server's read state
// says afterwards. The other persons are raw sessions of the tests' own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "global/Global.h"
#include "servers/KomSession.h"
#include "servers/ServerProcess.h"
#include "store/Bbs.h"

using namespace store;

namespace {

int gNames = 0;
std::string Unique(const std::string& what) {
    return what + " " + std::to_string(getpid()) + "-" + std::to_string(++gNames);
}

class LysKomClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORBALUX_REQUIRE_SERVER(kom);
        util.Settings().SetInt("Debug", "DbDump", 0);
        util.Settings().SetInt("Debug", "Net", 1);
        path = env.Path("kom.dbs");
        cBbs& db = global.Store();
        ASSERT_EQ(0, db.New(path.c_str(), false)) << db.LastErrorLine();
        unsigned char luser[Luser::Size] = {};
        SetText(luser, Luser::Identity, Luser::IdentityCap, "anna");
        SetText(luser, Luser::Password, Luser::PasswordCap, "pw");
        ASSERT_EQ(0, db.AddLuser(0, luser)) << db.LastErrorLine();
        ASSERT_EQ(0, db.SelectLuser(0));
        global.DatabaseOpened();
        std::string error;
        person = kom.CreatePerson(Unique("Anna"), password, &error);
        ASSERT_GT(person, 0) << error;
    }
    void TearDown() override {
        global.CancelRun(-1);
        global.CloseDatabase();
    }

    // The LysKOM service "KOM" on the test server, logged in as `person`.
    void AddService(uint32_t options, const std::string& pw) {
        cBbs& db = global.Store();
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, Bbs::LysKOM);
        ASSERT_EQ(0, db.AddBbs(0, bbs)) << db.LastErrorLine();
        int32_t id = GetI32(bbs, Bbs::Id);
        SetText(bbs, Bbs::Name, Bbs::NameCap, "KOM");
        SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
        SetI16(bbs, Bbs::Port, int16_t(kom.Port()));
        ASSERT_EQ(0, db.UpdBbs(0, bbs, id));
        unsigned char lubbs[Lubbs::Size];
        ASSERT_EQ(0, db.GetLubbs(0, lubbs, id));
        SetBit(lubbs, Lubbs::Flags, 0, true);
        ASSERT_EQ(0, db.UpdLubbs(0, lubbs, id));
        unsigned char user[User::Size];
        ASSERT_EQ(0, db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false)) << db.LastErrorLine();
        std::string number = std::to_string(person);
        SetText(user, User::Login, User::LoginCap, number);
        SetText(user, User::Password, User::PasswordCap, pw);
        SetText(user, User::Key, User::KeyCap, number);
        SetI32(user, User::Number, person);
        SetBit(user, User::Flags, User::NumericBit, true);
        SetU32(user, User::Settings, options);
        ASSERT_EQ(0, db.UpdUser(0, user)) << db.LastErrorLine();
        bbsId = id;
        ASSERT_TRUE(global.LoadServices());
    }

    // One run of the service; false when it did not end in time.
    bool Run(int seconds = 60) {
        int index = global.FindService("KOM");
        if (index < 0 || !global.StartRun(index, true)) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (global.Runs().runningCount.load() > 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            global.WaitForRunEnd(100);
        }
        global.WaitForRunEnd(0);
        return true;
    }
    cRunEntry& Entry() { return global.Runs().Entry(global.FindService("KOM")); }
    std::string Trace() {
        std::ifstream in(env.StateDir() + "/lyskom_" + std::to_string(global.FindService("KOM")) + ".trc",
                         std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    cTestEnv env;
    cUtil util;
    cGlobal global;
    cLysKomServer kom;
    std::string path;
    std::string password = "anna-pw";
    int person = 0;
    int32_t bbsId = 0;
};

TEST_F(LysKomClientTest, LogsInAloneOnTheServerAndStoresTheServerInfo) {
    AddService(0, password);
    ASSERT_TRUE(Run());
    EXPECT_EQ(Entry().status.load(), STATUS_DONE) << Entry().StatusText();
    EXPECT_EQ(Entry().StatusText(), "");
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, global.Store().GetBbs(3, bbs, bbsId));
    EXPECT_EQ(GetI32(bbs, Bbs::ProtoVersion), 11);
    EXPECT_EQ(GetI32(bbs, Bbs::PresConf), 1);
    EXPECT_EQ(GetI32(bbs, Bbs::PersPresConf), 2);
    EXPECT_EQ(GetI32(bbs, Bbs::MotdConf), 3);
    EXPECT_EQ(GetI32(bbs, Bbs::NewsConf), 4);
    std::string trace = Trace();
    EXPECT_NE(trace.find("1 62 " + std::to_string(person) + " *****"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(password), std::string::npos);
    EXPECT_NE(trace.find("1 83 1 0 0"), std::string::npos);
    EXPECT_NE(trace.find("1 55 "), std::string::npos);
}

TEST_F(LysKomClientTest, WrongPasswordIsReportedOnceAndNotRetried) {
    AddService(OPT_STAY | OPT_RECONNECT, "not-" + password);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run(30));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(Entry().status.load(), STATUS_ERROR);
    EXPECT_NE(Entry().StatusText().find("Wrong or illegal password"), std::string::npos) << Entry().StatusText();
    EXPECT_EQ(Count(Trace(), "1 62 "), 1u);
}

}  // namespace
