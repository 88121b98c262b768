// Small stores for the command queue: a service with one local user, its
// conferences and memberships, and texts written locally with their parts
// and recipients, put in with the engine's own calls the way the store
// files them.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "outgoing/Cmd.h"
#include "store/Catalogue.h"
#include "store/StoreFixture.h"

namespace queuetest {

using namespace store;

// One part of a text for AddText: the flags and name go into an object head record, and the data
// goes into a second object record of its own size.
struct cPart {
    uint32_t flags;
    std::string name;
    std::string data;
};

// The fields AddText copies into one Rece record, which is related to the text on key 1.
struct cRecipient {
    uint32_t flags;  // bit 0 cc, bit 1 bcc
    int32_t confId;
    int32_t userId;
    std::string name;
};

// A command client whose Busy answer the test sets directly; every Walk that builds its own cCmd
// hands it this client.
class cReady : public outgoing::cCmdClient {
public:
    bool busy = false;
    bool Busy() const override { return busy; }
};

// One command as FirstCmd or NextCmd reported it: the code and the three string arguments those
// calls filled.
struct cStep {
    int code;
    std::string arg1, arg2, arg3;
};

class cQueueTest : public cStoreTest {
protected:
    // Needs to run before every other helper here, because they all position through bbsId or
    // through the user that slot 0 selects. It makes a new store with one local user and adds a
    // service record of `type` with protocol version 10. AddBbs writes the new id into the record,
    // and the id is read back from there. Slot 0 is then pointed at that user and service.
    int32_t Setup(int type, const std::string& host = "kom.example.org") {
        NewStore(false);
        AddLocalUser("anna", "", "Anna Andersson");
        unsigned char bbs[Bbs::Size] = {};
        SetI16(bbs, Bbs::Type, int16_t(type));
        SetText(bbs, Bbs::Name, Bbs::NameCap, "Tjänst");
        SetText(bbs, Bbs::Host, Bbs::HostCap, host);
        SetI32(bbs, Bbs::ProtoVersion, 10);
        EXPECT_EQ(0, db->AddBbs(0, bbs)) << db->LastErrorLine();
        bbsId = GetI32(bbs, Bbs::Id);
        EXPECT_EQ(0, db->SelectLuser(0));
        EXPECT_EQ(0, db->SetBbs(0, bbsId));
        return bbsId;
    }
    // Reads the person currently in slot 0, so it is only meaningful after Setup has selected the
    // local user.
    int32_t Me() {
        std::vector<unsigned char> user(User::Size);
        db->GetSlotUser(0, user.data());
        return GetI32(user.data(), User::Id);
    }
    std::vector<unsigned char> MeRecord() {
        std::vector<unsigned char> user(User::Size);
        db->GetSlotUser(0, user.data());
        return user;
    }
    // Connection settings of the own person: exactly these bits.
    void SetSettings(std::initializer_list<int> bits) {
        auto user = MeRecord();
        uint32_t v = 0;
        for (int b : bits) v |= 1u << b;
        SetU32(user.data(), User::Settings, v);
        ASSERT_EQ(0, db->UpdUser(0, user.data())) << db->LastErrorLine();
    }
    uint32_t Settings() { return GetU32(MeRecord().data(), User::Settings); }

    // The returned vector is the record that was passed to AddConf, and callers later read its Id
    // from it. The number defaults to 0.
    std::vector<unsigned char> AddConf(const std::string& name, int32_t number = 0) {
        std::vector<unsigned char> conf(Conf::Size, 0);
        SetText(conf.data(), Conf::Name, Conf::NameCap, name);
        SetI32(conf.data(), Conf::Number, number);
        EXPECT_EQ(0, db->AddConf(0, conf.data(), false, -1)) << db->LastErrorLine();
        return conf;
    }
    // Adds the mailbox, then scans slot 0's mailboxes in order for the first one whose name
    // matches. If there is no match, the test is marked failed and a zeroed record comes back.
    std::vector<unsigned char> AddMailBox(const std::string& name) {
        EXPECT_EQ(0, db->AddMailBox(0, name, false, false, 0)) << db->LastErrorLine();
        std::vector<unsigned char> conf(Conf::Size, 0);
        for (int i = 0, n = db->CntMailBox(0); i < n; ++i) {
            EXPECT_GE(db->GetMailBox(0, conf.data(), i, false), 0);
            if (GetText(conf.data(), Conf::Name, Conf::NameCap) == name) return conf;
        }
        ADD_FAILURE() << "no mailbox " << name;
        return conf;
    }
    static int32_t Id(const std::vector<unsigned char>& conf) { return GetI32(conf.data(), Conf::Id); }

    // Joins the slot-0 person to the conference. `send` is passed straight through to JoinConf.
    void Join(const std::vector<unsigned char>& conf, bool send = false) {
        ASSERT_EQ(0, db->JoinConf(0, conf.data(), Me(), send, false)) << db->LastErrorLine();
    }
    // Adds (or sets) bits of the membership's flags; joins when needed.
    void SetLocoBits(const std::vector<unsigned char>& conf, std::initializer_list<int> bits) {
        unsigned char loco[Loco::Size];
        if (db->GetLocoKey(0, loco, Id(conf)) != 0) {
            Join(conf);
            ASSERT_EQ(0, db->GetLocoKey(0, loco, Id(conf)));
        }
        for (int b : bits) SetBit(loco, Loco::Flags, b, true);
        ASSERT_EQ(0, db->UpdLoco(0, loco, Id(conf)));
    }
    // Returns true and fills `loco` when the slot-0 person has a membership in the conference.
    bool Loco(const std::vector<unsigned char>& conf, unsigned char* loco) {
        return db->GetLocoKey(0, loco, Id(conf)) == 0;
    }

    // A text in the conference with its subject, parts and recipients; with
    // `local` written locally (under the membership and the writer's list).
    // The text id.
    int32_t AddText(const std::vector<unsigned char>& conf, const std::string& subject, uint32_t flags,
                    const std::vector<cPart>& parts, const std::vector<cRecipient>& recipients = {},
                    int32_t number = 0, int32_t date = 0, int32_t commentNo = 0,
                    const std::string& commentIdent = "") {
        // Bit 0 of the text flags decides whether the text is also filed under the writer and the
        // membership.
        bool local = flags & 1u;
        // A zero date means the current time. The same value becomes the text's Order and Date,
        // and also its date keys.
        if (date == 0) date = int32_t(CurrentTime());
        unsigned char text[Text::Size] = {};
        SetU32(text, Text::Flags, flags);
        SetI32(text, Text::Number, number);
        SetI32(text, Text::Order, date);
        SetI32(text, Text::Date, date);
        SetI32(text, Text::CommentNo, commentNo);
        SetText(text, Text::CommentIdent, Text::IdentCap, commentIdent);
        SetI32(text, Text::BbsId, bbsId);
        SetI32(text, Text::ConfId, Id(conf));
        SetI32(text, Text::Author, Me());
        EXPECT_EQ(0, db->Begin());
        // The key is generated inside the transaction, so the text and all of its relations are
        // committed together.
        int32_t textId = int32_t(db->GenerateKey(TABLE_TEXT));
        SetI32(text, Text::Id, textId);
        PositionConf(conf);
        // The subject: found by its text under the conference, else new.
        unsigned char subj[Subj::Size] = {};
        SetText(subj, Subj::Text, Subj::TextCap, subject);
        // Looks up a subject with this text under the current conference on key 1. If none is
        // found, the error is cleared and a new subject is inserted and related. Either way the
        // subject is current when the text is related below.
        if (db->FindRecord(TABLE_SUBJ, TABLE_CONF, 1, subj, Subj::Size) != 0) {
            db->ClearError();
            SetI32(subj, Subj::Id, int32_t(db->GenerateKey(TABLE_SUBJ)));
            EXPECT_EQ(0, db->Insert(TABLE_SUBJ, subj, Subj::Size));
            EXPECT_EQ(0, db->Relate(TABLE_SUBJ, TABLE_CONF, 1));
        }
        EXPECT_EQ(0, db->Insert(TABLE_TEXT, text, Text::Size));
        // The text is filed under both the conference and the subject: key 0 by id, key 1 by
        // number, and keys 2 and 4 by date.
        for (int parent : {TABLE_CONF, TABLE_SUBJ}) {
            EXPECT_EQ(0, db->Relate(TABLE_TEXT, parent, 0, uint32_t(textId)));
            EXPECT_EQ(0, db->Relate(TABLE_TEXT, parent, 1, uint32_t(number)));
            EXPECT_EQ(0, db->Relate(TABLE_TEXT, parent, 2, uint32_t(date)));
            EXPECT_EQ(0, db->Relate(TABLE_TEXT, parent, 4, uint32_t(date)));
        }
        // Each part takes the next value before it is used, so the first part gets 257 and the
        // second 258. Its head (key 1) and its data (key 2) share that value, which keeps heads
        // and data at the same index when read back.
        uint32_t value = 256;
        for (const auto& p : parts) {
            ++value;
            unsigned char head[Object::Size] = {};
            SetU32(head, Object::Flags, p.flags);
            SetText(head, Object::Name, Object::NameCap, p.name);
            EXPECT_EQ(0, db->Insert(TABLE_OBJECT, head, Object::Size));
            EXPECT_EQ(0, db->Relate(TABLE_OBJECT, TABLE_TEXT, 1, value));
            EXPECT_EQ(0, db->Insert(TABLE_OBJECT, p.data.data(), int(p.data.size())));
            EXPECT_EQ(0, db->Relate(TABLE_OBJECT, TABLE_TEXT, 2, value));
        }
        for (const auto& r : recipients) {
            unsigned char rece[Rece::Size] = {};
            SetU32(rece, Rece::Flags, r.flags);
            SetI32(rece, Rece::ConfId, r.confId);
            SetI32(rece, Rece::UserId, r.userId);
            SetText(rece, Rece::Name, Rece::NameCap, r.name);
            EXPECT_EQ(0, db->Insert(TABLE_RECE, rece, Rece::Size));
            EXPECT_EQ(0, db->Relate(TABLE_RECE, TABLE_TEXT, 1));
        }
        // A local text is also filed under the own person on key 3 by date, and under the person's
        // membership of this conference on key 1 by text id. That membership then gets its written
        // bit. The conference must already be joined, or FindKey fails.
        if (local) {
            PositionMe();
            EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_USER, 3, uint32_t(date)));
            EXPECT_EQ(0, db->FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(Id(conf))));
            EXPECT_EQ(0, db->Relate(TABLE_TEXT, TABLE_LOCO, 1, uint32_t(textId)));
            unsigned char loco[Loco::Size];
            EXPECT_GE(db->Fetch(TABLE_LOCO, loco, Loco::Size), 0);
            SetBit(loco, Loco::Flags, Loco::WrittenBit, true);
            EXPECT_EQ(0, db->Update(TABLE_LOCO, loco, Loco::Size));
        }
        EXPECT_EQ(0, db->Commit()) << db->LastError();
        return textId;
    }
    // Puts the text on one of the own person's lists (key 2 or 4) or the
    // service's recipient-change list (service key 4).
    void Link(const std::vector<unsigned char>& conf, int32_t textId, int parent, int key, uint32_t value = 0) {
        ASSERT_EQ(0, db->Begin());
        PositionConf(conf);
        ASSERT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)));
        if (parent == TABLE_USER) PositionMe();
        ASSERT_EQ(0, db->Relate(TABLE_TEXT, parent, key, value ? value : uint32_t(textId)));
        ASSERT_EQ(0, db->Commit());
    }
    // Adds a fetch request under the service on key 1, keyed by the text number.
    void AddFetch(int32_t number, uint32_t flags = 0, int32_t window = 0) {
        unsigned char f[Fetch::Size] = {};
        SetU32(f, Fetch::Flags, flags);
        SetI32(f, Fetch::TextNo, number);
        SetI32(f, Fetch::Window, window);
        ASSERT_EQ(0, db->Begin());
        ASSERT_EQ(0, db->FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        ASSERT_EQ(0, db->Insert(TABLE_FETCH, f, Fetch::Size));
        ASSERT_EQ(0, db->Relate(TABLE_FETCH, TABLE_BBS, 1, uint32_t(number)));
        ASSERT_EQ(0, db->Commit());
    }
    // The stored text, or an empty vector.
    std::vector<unsigned char> StoredText(const std::vector<unsigned char>& conf, int32_t textId) {
        std::vector<unsigned char> text;
        EXPECT_EQ(0, db->BeginRead());
        PositionConf(conf);
        if (db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) == 0) {
            text.assign(Text::Size, 0);
            db->Fetch(TABLE_TEXT, text.data(), Text::Size);
        }
        db->ClearError();
        db->EndRead();
        return text;
    }
    // Positions on the service and then as `parent` needs: on the own person for TABLE_USER, on
    // the conference when `conf` is given, and on that conference's membership for TABLE_LOCO. It
    // then counts the children on `key`.
    long Count(int child, int parent, int key, const std::vector<unsigned char>* conf = nullptr) {
        EXPECT_EQ(0, db->BeginRead());
        EXPECT_EQ(0, db->FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        if (parent == TABLE_USER) PositionMe();
        if (conf) {
            PositionConf(*conf);
            if (parent == TABLE_LOCO) {
                PositionMe();
                EXPECT_EQ(0, db->FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(Id(*conf))));
            }
        }
        long n = db->GetCount(child, parent, key);
        db->EndRead();
        return n;
    }

    // Walks the queue, answering each command with `answer` (0 CmdOk with
    // result `okResult`, 1 CmdErr); the codes and arguments in order.
    std::vector<cStep> Walk(int type, bool noSend = false, std::function<int(const cStep&)> answer = {},
                            int okResult = 0, outgoing::cCmd* use = nullptr) {
        outgoing::cCmd own(*db, 0, &client);
        outgoing::cCmd& cmd = use ? *use : own;
        std::vector<cStep> steps;
        cStep s;
        int code = cmd.FirstCmd(type, s.arg1, s.arg2, s.arg3, 500, noSend, false);
        for (int guard = 0; code >= 0 && guard < 10000; ++guard) {
            s.code = code;
            steps.push_back(s);
            if (code == outgoing::CMD_END) break;
            int how = answer ? answer(s) : 0;
            if (how == 0) {
                if (code == outgoing::CMD_SEND && okResult == 1)
                    cmd.SetText(1700000000, "<sent." + std::to_string(steps.size()) + "@example.org>");
                EXPECT_EQ(0, cmd.CmdOk(okResult)) << db->LastErrorLine();
            } else if (how == 1) {
                EXPECT_EQ(0, cmd.CmdErr("550 relay not permitted")) << db->LastErrorLine();
            }
            code = cmd.NextCmd(type, s.arg1, s.arg2, s.arg3, 500, false);
        }
        EXPECT_GE(code, 0) << db->LastErrorLine();
        return steps;
    }
    static std::vector<int> Codes(const std::vector<cStep>& steps) {
        std::vector<int> codes;
        for (const auto& s : steps) codes.push_back(s.code);
        return codes;
    }
    // Codes without the body lines and part ends.
    static std::vector<int> Commands(const std::vector<cStep>& steps) {
        std::vector<int> codes;
        for (const auto& s : steps)
            if (s.code != outgoing::CMD_LINE && s.code != outgoing::CMD_PART_END) codes.push_back(s.code);
        return codes;
    }

    // Reads the whole file as bytes. A file that can't be opened yields an empty string.
    static std::string ReadFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The service is found under the top record on key 2, then the conference under it on key 1 by
    // id.
    void PositionConf(const std::vector<unsigned char>& conf) {
        ASSERT_EQ(0, db->FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        ASSERT_EQ(0, db->FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(Id(conf))));
    }
    // The own person is found under the service on key 3.
    void PositionMe() {
        ASSERT_EQ(0, db->FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId)));
        ASSERT_EQ(0, db->FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(Me())));
    }

    // Stays 0 until Setup runs.
    int32_t bbsId = 0;
    cReady client;
};

}  // namespace queuetest
