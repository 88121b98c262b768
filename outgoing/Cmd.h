// cCmd: the command queue of one connection run (or of one text written to
// a file). It is no table of commands: it is a cursor that walks the store
// for what the user did offline and yields one command at a time.
//
// A connection client uses it so:
//   cCmd cmd(bbs, slot, &client);      // the slot's service and own person
//   int code = cmd.FirstCmd(type, a1, a2, a3, lineSize, noSend, false);
//   while (code != CMD_END) {
//       carry out `code` with a1, a2, a3 (and GetRece, Text(), ...)
//       ok ? cmd.CmdOk(result) : cmd.CmdErr(serverLine);
//       code = cmd.NextCmd(type, a1, a2, a3, lineSize, false);   // -1: failure
//   }
// A text comes as 6, 7, 10, 11 or 12 (subject in a3), then 13 for every
// body line (the line in a1), 14 after each part and 15 when it is complete.
//
// The walk, in order: read confirmations to send (9) and read checks (8) of
// own texts, recipient changes (5) - LysKOM only; memberships: creations and
// deletions of conferences (3, 4) in a first LysKOM pass, then joins and
// leaves (0, 1) and each membership's locally written texts; texts asked
// for by number (16); fetch new texts (19); list conferences (17), look for
// new ones (18), list persons (20); texts whose sending failed before, once
// more; stay connected (21); end (23, for every further call).
//
// A refused command never stops the walk: CmdErr marks it and the walk goes
// on with the next one. A text the server refused keeps flag bit 10 (shown
// as failed) and is offered again in every run, but after the fetching, so
// that a text that can never be delivered does not keep new texts away.
//
// Every step is one store transaction of its own (or the caller's, with
// `held`), so the windows can work between commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "outgoing/Builder.h"
#include "store/Bbs.h"
#include "store/Records.h"

class cTextLineSink;

namespace outgoing {

enum CmdCode : int {
    CMD_JOIN = 0, CMD_LEAVE = 1, CMD_CREATE_CONF = 3, CMD_DELETE_CONF = 4, CMD_MOVE_TEXT = 5,
    CMD_LETTER = 6, CMD_REPLY_LETTER = 7, CMD_READ_CHECK = 8, CMD_READ_CONFIRM = 9, CMD_TEXT = 10,
    CMD_COMMENT = 11, CMD_COMMENT2 = 12, CMD_LINE = 13, CMD_PART_END = 14, CMD_SEND = 15,
    CMD_FETCH_TEXT = 16, CMD_LIST_CONFS = 17, CMD_NEW_CONFS = 18, CMD_FETCH_NEW = 19,
    CMD_LIST_PERSONS = 20, CMD_WAIT = 21, CMD_STEP = 22, CMD_END = 23,
};

enum RunType : int { RUN_LYSKOM = 0, RUN_MAIL = 1, RUN_NEWS = 2, RUN_CURRENT_TEXT = 3 };

// Connection-settings bits of the own person (TABLE_USER offset 344).
enum SettingBit : int {
    SET_FETCH_NEW = 1, SET_SEND = 2, SET_LIST_CONFS = 3, SET_NEW_CONFS = 4, SET_FETCH_MAIL = 5,
    SET_SEND_MAIL = 6, SET_QUOTED_PRINTABLE = 11, SET_STAY = 12, SET_LIST_PERSONS = 15,
};

// What the queue asks of the client it serves.
class cCmdClient {
public:
    virtual ~cCmdClient() = default;
    // True while the client handles something else: texts wait.
    virtual bool Busy() const = 0;
};

class cCmd {
public:
    static constexpr int kMaxRestart = 2000;

    cCmd(cBbs& bbs, int slot, cCmdClient* client);

    int FirstCmd(int type, std::string& arg1, std::string& arg2, std::string& arg3, size_t lineSize,
                 bool noSend, bool held);
    int NextCmd(int type, std::string& arg1, std::string& arg2, std::string& arg3, size_t lineSize,
                bool held);
    int CmdOk(int result);
    // The same inside the caller's BeginTrans (its writes commit with the
    // caller's other writes, or not at all).
    int CmdOk(int result, bool heldTrans);
    int CmdErr(const std::string& error);
    // The client's result of the current command; zero or empty values keep
    // what was recorded.
    void SetText(long numberOrTime, const std::string& ident, long value1 = 0, long value2 = 0);

    // The index-th recipient of the current text (To, then Cc, then Bcc).
    // mode 0: LysKOM numbers; other modes: names. endOfKind: the last of its
    // kind. 0, kNotFound past the end, -1 on a store failure.
    int GetRece(int mode, long index, unsigned char* rece, bool& endOfKind, std::string& text, bool held);
    int RecipientCount() const { return int(receipts_.size()); }
    // The message identifier for the current text's letter or article.
    int GetHeader(std::string& id);

    // Writes the slot's current text (the text cursor of the slot) as a MIME
    // message: with a LysKOM header of its own unless for the export, where
    // every line goes to `exportLine` instead. 0, or -1 (reported).
    int TextStart(FILE* file, bool toExport, const std::function<int(const std::string&)>& exportLine = {});
    // The service export's form (store/TextLines.h): the text under the
    // engine's text cursor, inside the caller's open transaction, its lines
    // whole and with MIME header lines wherever the body alone would not
    // read back into the same parts. 0, or -1.
    int ExportText(cTextLineSink& sink);

    // Writes `ident` as the current text's identifier (a letter's or
    // article's Message-ID, kept for every attempt). 0, or -1 (reported).
    int KeepIdent(const std::string& ident);
    // The current text's parts as they are sent (without stored header
    // lines of letters and articles).
    const cMimeWriter& Writer() const { return writer_; }

    // The program dialled the connection itself: no command 21.
    void SetDialled(bool dialled) { dialled_ = dialled; }

    // The current text and its MIME shape, for the clients' headers.
    const unsigned char* Text() const { return text_; }
    const unsigned char* Conf() const { return conf_; }
    int PartCount() const { return writer_.PartCount(); }
    std::string ContentType() const;
    bool Alternative() const { return writer_.Alternative(); }
    const std::string& Boundary() const { return writer_.OuterBoundary(); }
    int CurrentCode() const { return code_; }
    // Server numbers of the conferences with membership bit 7.
    const std::vector<int32_t>& RestartConfs() const { return restart_; }
    // The values the client recorded with SetText.
    long ResultNumber() const { return resultNumber_; }
    const std::string& ResultIdent() const { return resultIdent_; }

private:
    enum State {
        ST_CONFIRM, ST_READ_CHECK, ST_MOVE, ST_MEMBERS, ST_MEMBER_JOIN, ST_MEMBER_LEAVE,
        ST_MEMBER_CREATE, ST_MEMBER_DELETE, ST_MEMBER_TEXTS, ST_STREAM, ST_FETCH, ST_FETCH_NEW,
        ST_LIST, ST_NEW_CONFS, ST_PERSONS, ST_RETRY, ST_WAIT, ST_END, ST_CURRENT_TEXT,
    };

    int Step(std::string& arg1, std::string& arg2, std::string& arg3, size_t lineSize);
    int StreamText(bool toExport, bool held, const std::function<int(const std::string&)>& write,
                   cTextLineSink* sink);
    int StepConfirm(std::string& arg1);
    int StepReadCheck(std::string& arg1);
    int StepMove(std::string& arg1);
    int StepMembers();
    int StepMemberCommand(int code, int bit, std::string& arg1);
    int StepMemberTexts(std::string& arg2, std::string& arg3);
    int StepStream(std::string& arg1, size_t lineSize);
    int StepFetch(std::string& arg1, std::string& arg2);
    int StepSettings(int bit, int code, State next);
    int Go(State next);
    static std::string ProgramLine();

    int PositionService();
    int PositionOwnPerson();
    int PositionMembership();
    int PositionText();
    int ReadOwnPerson();
    bool Setting(int bit) const;
    bool AllowsText(bool letter) const;
    int BeginText(std::string& arg2, std::string& arg3);
    int LoadPart(int index);
    int ReadRecipients();
    int Fail(const char* op, const char* call);

    int OkMembership(int code);
    int OkMoveText();
    int OkReadConfirm();
    int OkSent(int result);
    int OkFetch();
    int OkListConfs();

    cBbs& bbs_;
    int slot_;
    cCmdClient* client_;
    int type_ = RUN_LYSKOM;
    bool lyskom_ = false;
    bool secondPass_ = false;
    bool noSend_ = false;
    bool dialled_ = false;
    State state_ = ST_END;
    int code_ = CMD_END;

    int32_t bbsId_ = 0;
    int32_t userId_ = 0;
    unsigned char bbs_rec_[store::Bbs::Size] = {};
    unsigned char user_[store::User::Size] = {};
    bool userChanged_ = false;

    long index_ = 0;        // position in the own person's or service's list
    long moveSkipped_ = 0;  // recipient changes refused in this run
    long memberIndex_ = 0, memberCount_ = 0;
    long textIndex_ = 0;
    long fetchIndex_ = 0;
    bool retrying_ = false;  // the pass over texts that failed before
    bool entered_ = false;
    bool answered_ = false;
    bool partLoaded_ = false;
    bool programLineAdded_ = false;
    bool textActive_ = false;
    bool textFailed_ = false;
    int partIndex_ = 0;
    int64_t listStart_ = 0;

    unsigned char conf_[store::Conf::Size] = {};
    unsigned char loco_[store::Loco::Size] = {};
    unsigned char text_[store::Text::Size] = {};
    unsigned char subj_[store::Subj::Size] = {};
    unsigned char fetch_[store::Fetch::Size] = {};
    std::vector<std::vector<unsigned char>> receipts_;  // sorted by kind
    bool receiptsRead_ = false;
    std::vector<int32_t> restart_;
    std::vector<int32_t> refusedNow_;  // texts refused in this run: not again
    cMimeWriter writer_;
    std::vector<long> partObjects_;  // the object index of each part sent

    long resultNumber_ = 0;
    std::string resultIdent_;
    long resultValue1_ = 0, resultValue2_ = 0;
};

// The commands a connection run of the slot's service would carry out, each
// given to `show` (code and the three arguments), without changing the
// store: the walk runs in one transaction that is rolled back, and no
// command is confirmed. 0, or -1 (reported).
int PreviewQueue(cBbs& bbs, int slot, int type,
                 const std::function<void(int code, const std::string& arg1, const std::string& arg2,
                                          const std::string& arg3)>& show);

// One line of a text in its MIME form as the service export writes it:
// record type 22, a tab, the line, LF. 0, or -1 when the write failed.
constexpr long kExportTextLine = 22;
int WriteExportLine(FILE* file, const std::string& line);

// The run type of a service type (TABLE_BBS offset 4): LysKOM, mail or news;
// -1 for a service that has no queue (the test service).
int RunTypeOf(int serviceType);

}  // namespace outgoing
