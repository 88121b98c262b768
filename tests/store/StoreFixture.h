// A scratch folder, scripted hooks and a store whose program end and repair
// are recorded instead of carried out; plus a builder for databases of the
// older store versions (8..11) written the way those versions wrote them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Hooks.h"
#include "app/Recording.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"
#include "store/Records.h"

class cTestBbs : public cBbs {
public:
    std::vector<int> endCodes;
    int repairResult = 0;
    int repairs = 0;
    int injectedKind = 0;  // an error kind to report with the next failure

protected:
    void EndProgram(int code) override { endCodes.push_back(code); }
    int TakeFailureKind() override {
        int real = cBbs::TakeFailureKind();
        int kind = injectedKind ? injectedKind : real;
        injectedKind = 0;
        return kind;
    }
    int RunRepair(int kind) override {
        ++repairs;
        return repairResult;
    }
};

class cStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/storetestXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        path = dir + "/t.dbs";
        util = std::make_unique<cUtil>();
        util->Settings().SetText("Database", "LysKOMHost", "127.0.0.1");
        util->Settings().SetText("Database", "MailHost", "127.0.0.1");
        util->Settings().SetText("Database", "PopHost", "127.0.0.1");
        util->Settings().SetText("Database", "NewsHost", "127.0.0.1");
        util->Settings().SetInt("Debug", "DbDump", 0);
        cHooks hooks;
        hooks.asker = &asker;
        hooks.sound = &sound;
        hooks.poster = &poster;
        InstallHooks(hooks);
    }
    void TearDown() override {
        if (db) db->Close();
        db.reset();
        ExpectFileChecks(path);
        ResetHooks();
        util.reset();
        std::filesystem::remove_all(dir);
    }

    cTestBbs& NewStore(bool services) {
        db = std::make_unique<cTestBbs>();
        EXPECT_EQ(0, db->New(path.c_str(), services)) << db->LastErrorLine();
        return *db;
    }
    cTestBbs& Reopen() {
        if (db) db->Close();
        db = std::make_unique<cTestBbs>();
        return *db;
    }

    // Every file a test leaves behind passes the engine's whole-file check
    // (blocks, record lists, every index), as `orbalux-tool check` runs it.
    void ExpectFileChecks(const std::string& file) {
        if (!std::filesystem::exists(file) || std::filesystem::file_size(file) < 2048) return;
        cBbs check;
        if (check.Cdb::Open(file.c_str(), 0) != DB_OK || check.BeginRead() != DB_OK) {
            check.EndRead();
            return;  // not a database (the tests that write such files)
        }
        std::vector<std::string> faults;
        long n = check.VerifyFile([&](const std::string& f) { faults.push_back(f); });
        check.EndRead();
        check.Cdb::Close();
        EXPECT_EQ(n, 0) << (faults.empty() ? std::string() : faults.front());
    }

    // A local user with identity, password and name; selected in every slot.
    int32_t AddLocalUser(const std::string& identity, const std::string& password,
                         const std::string& name) {
        unsigned char luser[store::Luser::Size] = {};
        store::SetText(luser, store::Luser::Identity, store::Luser::IdentityCap, identity);
        store::SetText(luser, store::Luser::Password, store::Luser::PasswordCap, password);
        store::SetText(luser, store::Luser::FullName, store::Luser::FullNameCap, name);
        EXPECT_EQ(0, db->AddLuser(0, luser)) << db->LastErrorLine();
        return store::GetI32(luser, store::Luser::Id);
    }

    // Rows of a table in the whole file.
    long RowCount(int table) {
        long n = 0;
        EXPECT_EQ(0, db->BeginRead());
        if (db->FindFirst(table) == 0) {
            ++n;
            while (db->FindNext(table) == 0) ++n;
        }
        db->ClearError();
        db->EndRead();
        return n;
    }

    // Every service's id in name order.
    std::vector<std::string> ServiceNames() {
        std::vector<std::string> names;
        int n = db->CntBbs(0);
        for (int i = 0; i < n; ++i) {
            unsigned char bbs[store::Bbs::Size];
            EXPECT_EQ(0, db->GetBbsIndex(0, bbs, i));
            names.push_back(store::GetText(bbs, store::Bbs::Name, store::Bbs::NameCap));
        }
        return names;
    }

    std::string dir, path;
    std::unique_ptr<cUtil> util;
    cScriptedAsker asker;
    cRecordingSound sound;
    cRecordingPoster poster;
    std::unique_ptr<cTestBbs> db;
};

// Writes a database of an older store version: tables 1..22 (plus those the
// version had), one LysKOM service, `persons` persons, one conference with
// `texts` texts by those persons, linked under their conference and, from
// `linkedTexts` on, not under their authors (version 11 and older did not
// relate texts to authors; an interrupted upgrade had linked the first ones).
struct cOldStore {
    int version = 8;
    int persons = 3;
    int texts = 7;
    int linkedTexts = 0;
};
void BuildOldStore(const std::string& path, const cOldStore& shape);
