// Builder of databases as older store versions left them.
#include "StoreFixture.h"

using namespace store;

// Table count by version: 11 or more gives 27, 10 gives 26, 9 gives 25 and anything lower 22. For
// example, version 9 creates tables 1 to 25.
void BuildOldStore(const std::string& path, const cOldStore& shape) {
    cBbs db;
    ASSERT_EQ(0, db.Create(path.c_str(), 0));
    ASSERT_EQ(0, db.Begin());
    int lastTable = shape.version >= 11 ? 27 : shape.version == 10 ? 26 : shape.version == 9 ? 25 : 22;
    for (int t = 1; t <= lastTable; ++t) ASSERT_EQ(0, db.CreateTable(t));
    unsigned char top[Top::Size] = {};
    SetI32(top, Top::Version, shape.version);
    SetI32(top, Top::LogDays, 60);
    ASSERT_EQ(0, db.Insert(TABLE_TOP, top, Top::Size));
    unsigned char bbs[Bbs::Size] = {};
    SetText(bbs, Bbs::Name, Bbs::NameCap, "Gammal KOM");
    SetI32(bbs, Bbs::Id, int32_t(db.GenerateKey(0)));
    ASSERT_EQ(0, db.Insert(TABLE_BBS, bbs, Bbs::Size));
    ASSERT_EQ(0, db.Relate(TABLE_BBS, TABLE_TOP, 1));
    ASSERT_EQ(0, db.Relate(TABLE_BBS, TABLE_TOP, 2, uint32_t(GetI32(bbs, Bbs::Id))));
    std::vector<int32_t> ids;
    for (int p = 0; p < shape.persons; ++p) {
        // Users are inserted as rows of User::ShortSize bytes, not User::Size.
        unsigned char user[User::ShortSize] = {};
        // Keys run "100", "101", and so on, and relation 4 gets the same numbers.
        SetText(user, User::Key, User::KeyCap, std::to_string(100 + p));
        NormalizeUserKey(user);
        int32_t id = int32_t(db.GenerateKey(0));
        SetI32(user, User::Id, id);
        ASSERT_EQ(0, db.Insert(TABLE_USER, user, User::ShortSize));
        ASSERT_EQ(0, db.Relate(TABLE_USER, TABLE_BBS, 1));
        ASSERT_EQ(0, db.Relate(TABLE_USER, TABLE_BBS, 5));
        ASSERT_EQ(0, db.Relate(TABLE_USER, TABLE_BBS, 3, uint32_t(id)));
        ASSERT_EQ(0, db.Relate(TABLE_USER, TABLE_BBS, 4, uint32_t(100 + p)));
        ids.push_back(id);
    }
    unsigned char conf[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, "Inl\xE4gg");
    SetI32(conf, Conf::Id, int32_t(db.GenerateKey(0)));
    SetI32(conf, Conf::BbsId, GetI32(bbs, Bbs::Id));
    ASSERT_EQ(0, db.Insert(TABLE_CONF, conf, Conf::Size));
    ASSERT_EQ(0, db.Relate(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf, Conf::Id))));
    // Texts are numbered 1000 and up, dated 1700000000 plus t, and authored round robin, so text t
    // belongs to person t modulo persons. Any shape with texts needs at least one person, because
    // the index is taken modulo ids.size().
    for (int t = 0; t < shape.texts; ++t) {
        unsigned char text[Text::Size] = {};
        int32_t id = int32_t(db.GenerateKey(0));
        SetI32(text, Text::Id, id);
        SetI32(text, Text::Number, 1000 + t);
        SetI32(text, Text::Date, 1700000000 + t);
        SetI32(text, Text::ConfId, GetI32(conf, Conf::Id));
        SetI32(text, Text::Author, ids[size_t(t) % ids.size()]);
        ASSERT_EQ(0, db.Insert(TABLE_TEXT, text, Text::Size));
        // The conference row is found again before each text's relations are added, and the
        // author's row before its date link.
        ASSERT_EQ(0, db.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(conf, Conf::Id))));
        ASSERT_EQ(0, db.Relate(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)));
        ASSERT_EQ(0, db.Relate(TABLE_TEXT, TABLE_CONF, 1, uint32_t(1000 + t)));
        // Only the first linkedTexts texts get the link under their author, keyed on their date.
        if (t < shape.linkedTexts) {
            ASSERT_EQ(0, db.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(GetI32(text, Text::Author))));
            ASSERT_EQ(0, db.Relate(TABLE_TEXT, TABLE_USER, 5, uint32_t(GetI32(text, Text::Date))));
        }
    }
    ASSERT_EQ(0, db.Commit());
    ASSERT_EQ(0, db.Close());
}
