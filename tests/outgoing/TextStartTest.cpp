// A stored text written as a MIME message: the LysKOM file header, the
// header block of a fetched letter with the builder's own lines in place of
// its MIME lines, and the parser reading the file back to the same parts.
#include <cstdio>

#include "QueueFixture.h"
#include "mime/Message.h"
#include "mime/Mime.h"

using namespace store;
using namespace outgoing;
using namespace queuetest;

namespace {

class TextFile : public cQueueTest {
protected:
    // Makes the given text the database's current record, so that a cCmd built afterwards starts
    // from it: the key lookup runs inside one read, between RestoreStatus and SaveStatus with the
    // same arguments.
    void MakeCurrent(const std::vector<unsigned char>& conf, int32_t textId) {
        ASSERT_EQ(0, db->BeginRead());
        db->RestoreStatus(0, -1);
        PositionConf(conf);
        // A failing ASSERT here returns only from this helper, not from the test that called it.
        ASSERT_EQ(0, db->FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)));
        db->SaveStatus(0, -1);
        db->EndRead();
    }
    // Runs TextStart into a file opened in binary mode and reads it back. The test therefore sees
    // the bytes exactly as written, including whether lines end in LF or CRLF.
    std::string Save() {
        std::string file = dir + "/text.eml";
        FILE* f = std::fopen(file.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        cCmd cmd(*db, 0, nullptr);
        // With false and no callback, the output goes to the FILE; on failure the database's last
        // error line is printed with the expectation.
        EXPECT_EQ(0, cmd.TextStart(f, false)) << db->LastErrorLine();
        std::fclose(f);
        return ReadFile(file);
    }
    // mime::ForEachLine hands over each line without its ending. The callback copies it and
    // returns true every time, so every line is collected.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        mime::ForEachLine(text, [&](std::string_view l) {
            lines.emplace_back(l);
            return true;
        });
        return lines;
    }
};

// Two recipients give the Newsgroups line "Bilar,Cyklar": the conference names in recipient order,
// joined by a comma. A plain-text part next to an HTML part gives multipart/related with a
// multipart/alternative type.
TEST_F(TextFile, ALysKOMTextGetsAHeaderOfItsOwn) {
    Setup(Bbs::LysKOM);
    auto conf = AddConf("Bilar", 7);
    auto other = AddConf("Cyklar", 8);
    int32_t id = AddText(conf, "V\xE5rd\xE4" "ck", 0,
                         {{2, "text.txt", "Vanlig text\r\n"}, {2, "text.html", "<p>HTML</p>\r\n"}},
                         {{0, Id(conf), 0, ""}, {0, Id(other), 0, ""}}, 4711, 1700000000);
    MakeCurrent(conf, id);
    std::string file = Save();
    auto lines = Lines(file);
    // Ten lines are needed because indexes 0 through 9 are read below.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Date: 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(lines[1], "From: " + UserDisplayName(MeRecord().data()));
    // Checks the From line against UserDisplayName of the logged-in record and also against its
    // fixed start, so the record and the expected name agree.
    EXPECT_EQ(lines[1].rfind("From: Anna Andersson ", 0), 0u);
    EXPECT_EQ(lines[2], "Newsgroups: Bilar,Cyklar");
    EXPECT_EQ(lines[3], "Subject: V\xE5rd\xE4" "ck");
    EXPECT_EQ(lines[4], "Mime-Version: 1.0");
    EXPECT_EQ(lines[5], "Content-Transfer-Encoding: 8bit");
    EXPECT_EQ(lines[6], "Content-Type: multipart/related;");
    EXPECT_EQ(lines[7], "\ttype=\"multipart/alternative\";");
    // Only the start of the boundary is fixed, so only that prefix is compared.
    EXPECT_EQ(lines[8].rfind("\tboundary=\"Orbalux---1-", 0), 0u);
    EXPECT_EQ(lines[9], "");
    // The stored parts end in CRLF, yet the file holds no CR at all. The parser must still return
    // the HTML part with its CRLF, as the last check shows.
    EXPECT_EQ(file.find('\r'), std::string::npos);  // lines end in LF
    mime::cMime parser(0);
    ASSERT_EQ(0, mime::ParseMessage(parser, file, "text.txt"));
    ASSERT_EQ(parser.PartCount(), 2);
    EXPECT_EQ(parser.PartName(0), "text.txt");
    EXPECT_EQ(parser.PartData(1), "<p>HTML</p>\r\n");
}

// The stored header block (the part of kind 1) keeps its own lines in their order. Its
// Content-Type, together with the tab-led continuation line under it, its Mime-Version and its
// Content-Transfer-Encoding are dropped, so Subject moves up to the second line. The builder's
// four MIME lines follow.
TEST_F(TextFile, TheHeaderBlockKeepsAllButItsMimeLines) {
    Setup(Bbs::Mail);
    auto box = AddMailBox("Inkorg");
    std::string header =
        "From: bo@example.org\r\n"
        "Content-Type: text/plain;\r\n"
        "\tcharset=us-ascii\r\n"
        "Subject: Hej\r\n"
        "Mime-Version: 1.0\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "X-Note: kvar\r\n";
    int32_t id = AddText(box, "Hej", 2, {{1, "header.txt", header}, {0, "mail.txt", "Br\xF6" "d\r\n"},
                                        {0, "bild.png", std::string("\x89PNG\r\n\x1A\n", 8)}});
    MakeCurrent(box, id);
    std::vector<std::string> lines;
    cCmd cmd(*db, 0, nullptr);
    // With no FILE and true, each line goes to the callback without its line end, and a return of
    // 0 lets the writing go on.
    ASSERT_EQ(0, cmd.TextStart(nullptr, true, [&](const std::string& l) {
        lines.push_back(l);
        return 0;
    }));
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "From: bo@example.org");
    EXPECT_EQ(lines[1], "Subject: Hej");
    EXPECT_EQ(lines[2], "X-Note: kvar");
    EXPECT_EQ(lines[3], "Mime-Version: 1.0");
    EXPECT_EQ(lines[4], "Content-Transfer-Encoding: 8bit");
    EXPECT_EQ(lines[5], "Content-Type: multipart/mixed;");
    // The boundary is only known after the call, so it is read from the command.
    EXPECT_EQ(lines[6], "\tboundary=\"" + cmd.Boundary() + "\"");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines.back(), "--" + cmd.Boundary() + "--");
    std::string message;
    // Rejoining the lines with CRLF rebuilds a message the parser can read. Of the three stored
    // parts, only the two body parts come back: the header block does not.
    for (const auto& l : lines) message += l + "\r\n";
    mime::cMime parser(0);
    ASSERT_EQ(0, mime::ParseMessage(parser, message, "mail.txt"));
    ASSERT_EQ(parser.PartCount(), 2);
    EXPECT_EQ(parser.PartData(0), "Br\xF6" "d\r\n");
    EXPECT_EQ(parser.PartName(1), "bild.png");
    // The eight binary bytes, including CR and LF, must survive the round trip unchanged.
    EXPECT_EQ(parser.PartData(1), std::string("\x89PNG\r\n\x1A\n", 8));
}

// The import reads a letter as a whole message: without a stored header
// block the export writes the builder's own MIME lines first, or the body
// would be read as header lines.
TEST_F(TextFile, ASinglePartLetterForTheExportHasNoBoundary) {
    Setup(Bbs::Mail);
    auto box = AddMailBox("Inkorg");
    int32_t id = AddText(box, "Kort", 2, {{0, "mail.txt", "En rad\r\n"}});
    MakeCurrent(box, id);
    std::vector<std::string> lines;
    cCmd cmd(*db, 0, nullptr);
    ASSERT_EQ(0, cmd.TextStart(nullptr, true, [&](const std::string& l) {
        lines.push_back(l);
        return 0;
    }));
    // Without a stored header block and with one part, exactly five lines come out: three MIME
    // header lines, the blank line, and the body with its CRLF gone.
    EXPECT_EQ(lines, (std::vector<std::string>{"Mime-Version: 1.0", "Content-Type: text/plain; charset=iso-8859-1",
                                               "Content-Transfer-Encoding: quoted-printable", "", "En rad"}));
    EXPECT_EQ(cmd.ContentType(), "text/plain");
    // The text is not touched by being written out.
    auto text = StoredText(box, id);
    // The flags stay 2, the value given to AddText.
    EXPECT_EQ(GetU32(text.data(), Text::Flags), 2u);
}

// Each export line is written as "22", a tab, the text unchanged (inner tabs and high bytes
// included) and LF. An empty line still gets its prefix.
TEST_F(TextFile, ExportLines) {
    std::string file = dir + "/export.exp";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(0, WriteExportLine(f, "--gr\xE4ns\tmed tabb"));
    EXPECT_EQ(0, WriteExportLine(f, ""));
    std::fclose(f);
    EXPECT_EQ(ReadFile(file), "22\t--gr\xE4ns\tmed tabb\n22\t\n");
}

// Every write to /dev/full fails, so TextStart must report -1 rather than finish silently.
TEST_F(TextFile, AFailedWriteIsReported) {
    Setup(Bbs::Mail);
    auto box = AddMailBox("Inkorg");
    int32_t id = AddText(box, "Kort", 2, {{0, "mail.txt", "En rad\r\n"}});
    MakeCurrent(box, id);
    FILE* full = std::fopen("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // With no buffering, the failure shows up in TextStart's own writes instead of at fclose.
    // setvbuf has to come before any other operation on the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    cCmd cmd(*db, 0, nullptr);
    EXPECT_EQ(-1, cmd.TextStart(full, false));
    std::fclose(full);
}

}  // namespace
