// cTextMaker: the one way a new text or letter comes into being. It decides
// the service a letter goes through, the conference of a post, the
// recipients of an answer, the flags, and stores the new local text with
// its recipients and body parts, to be sent by the next connection run.
//
// The decisions are the core's; whatever needs the user (a question, the
// service, recipient and conference choosers, the new-text dialog, the
// text windows that must let go of their texts) goes through
// cCreateQuestions, which the windows implement with their dialogs, the
// command line answers from its options and the tests script. A request
// that is not interactive asks nothing.
//
// Method: every question is asked and every choice made before anything is
// written; the text, its recipients and its parts are then stored in one
// group transaction (BeginTrans .. CommitTrans; inside a caller's group,
// in that group). A cancel therefore leaves nothing behind, no store lock
// is held while a dialog is open, and a failure half-way rolls the whole
// text back.
//
// Slots: the request's slot is the one the text is stored through (the
// windows use 4, a connection thread's rule filter its own slot). When a
// letter goes through another service than the slot's, the slot is set
// to that service for the store calls and set back at the end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "store/Filter.h"
#include "store/Records.h"

class cBbs;

// A body part or attachment stored with a new text (TABLE_OBJECT).
struct cCreatePart {
    std::string name;  // file name, or the MIME name
    std::string data;  // the bytes as stored
    uint32_t flags = 0;
};

// The text flag bits the new-text dialog decides: HTML (16), no comments
// wanted (17), personal comments wanted (18), read confirmation asked
// (19), a conference's FAQ (24).
constexpr uint32_t kDialogFlags = 1u << 16 | 1u << 17 | 1u << 18 | 1u << 19 | 1u << 24;

// A recipient: a TABLE_SENR row. A person or conference by id (on the
// service the text is written on), else an address or person key by its
// key text and full name. Flags as a recipient's (TABLE_RECE): bit 0 a
// carbon copy, bit 1 a blind copy, bit 2 the main recipient of a post.
using cRecipient = std::array<unsigned char, store::Senr::Size>;
enum RecipientBit : int { RECE_CC = 0, RECE_BCC = 1, RECE_MAIN = 2 };

// What the new-text dialog shows and gives back.
struct cNewTextChoices {
    std::string subject;
    uint32_t flags = 0;        // kDialogFlags bits
    bool htmlOffered = false;  // "&Formatera texten med HTML" may be chosen
    bool textVersion = false;  // "Skapa även en &textversion"
};

struct cCreateRequest {
    int slot = 4;                             // the store slot the text goes through
    bool letter = false;                      // a letter rather than a post
    // The text answered or forwarded, or none: its record (TABLE_TEXT),
    // its author (TABLE_USER), its conference (TABLE_CONF) and subject text.
    const unsigned char* text = nullptr;
    const unsigned char* author = nullptr;
    const unsigned char* conf = nullptr;
    std::string subject;                      // preset subject (an answer's: the text's)
    bool forward = false;                     // a letter with the text's parts copied
    bool presentation = false;                // the user's presentation (LysKOM post)
    const unsigned char* recipient = nullptr; // one given recipient (cRecipient bytes), or null
    bool hasBody = false;                     // `body` is the start text; else the default one
    std::string body;                         // ISO 8859-1
    std::string htmlBody;                     // the HTML body, when HTML is chosen; else made from `body`
    bool interactive = false;                 // questions and dialogs may be shown
    bool sendList = false;                    // the slot's send list gives recipients
    int32_t bbsId = -1;                       // the service to write on; -1 the slot's
    std::vector<cRecipient> recipients;       // further recipients
    bool open = false;                        // open it in a text window when stored
    bool html = false;                        // HTML may be chosen in the dialog
    bool askRecipients = false;               // open the recipient chooser when none is given
    uint32_t flags = 0;                       // without the dialog: kDialogFlags bits; bit 4 holds it
    std::vector<cCreatePart> attachments;     // stored after the body parts
    unsigned char* result = nullptr;          // out: the stored TABLE_TEXT record, or null
};

// What CreateText needs of the user. The defaults: the program's message
// boxes (through the hooks' asker) for questions and notices, every chooser
// cancelled, the dialog confirmed as preset, nothing opened.
class cCreateQuestions {
public:
    virtual ~cCreateQuestions() = default;
    // Every open text window lets go of its text (one with unsaved changes
    // asks first); false ends the request.
    virtual bool TextWindowsLetGo() { return true; }
    // A string-table question (IDYES, IDNO, IDCANCEL).
    virtual int Ask(int stringId, unsigned type);
    // A notice (ISO 8859-1).
    virtual void Tell(const std::string& text);
    // The mail service a letter goes through, preset with the address; -1 cancelled.
    virtual int32_t ChooseService(const std::string& address) { return -1; }
    // Edits the recipients; false cancelled.
    virtual bool ChooseRecipients(int32_t bbsId, std::vector<cRecipient>& recipients) { return false; }
    // The conference a conference presentation presents; false cancelled.
    virtual bool ChooseConference(int32_t bbsId, unsigned char* conf) { return false; }
    // The new-text dialog; false cancelled. Called again after a refusal
    // (an empty subject not confirmed, a FAQ with several recipients).
    virtual bool NewTextDialog(const cCreateRequest& request, cNewTextChoices& choices) { return true; }
    // The text was stored by a request with the open flag.
    virtual void Opened(const unsigned char* text) {}
};

class cTextMaker : public cTextCreator {
public:
    explicit cTextMaker(cBbs& db) : db_(db) {}

    // 0 stored, 1 not stored (cancelled, or nowhere to store it; said
    // through `questions`), -1 store error (reported).
    int Create(cCreateRequest& request, cCreateQuestions& questions);

    // The rule filter's automatic comment, answer or forward: a request
    // that asks nothing, through the caller's slot.
    int CreateText(int slot, const cAutoText& request, unsigned char* created) override;

private:
    struct cDraft;
    int CreateLetter(cCreateRequest& r, cCreateQuestions& q, cDraft& d);
    int CreatePost(cCreateRequest& r, cCreateQuestions& q, cDraft& d);
    int ChooseLetterService(cCreateRequest& r, cCreateQuestions& q, const unsigned char* cur, int32_t& bbsId);
    int AnswerRecipients(cCreateRequest& r, cCreateQuestions& q, cDraft& d);
    int PostRecipients(cCreateRequest& r, cCreateQuestions& q, cDraft& d);
    int ReadText(const unsigned char* text);
    int ReadRecipients(const unsigned char* text, bool ordinaryOnly, std::vector<cRecipient>& out);
    int ReadParts(const unsigned char* text, cCreateQuestions& q, std::vector<cCreatePart>& out);
    int RunDialog(cCreateRequest& r, cCreateQuestions& q, cDraft& d);
    void FillRecord(const cCreateRequest& r, cDraft& d);
    void BuildBody(const cCreateRequest& r, cDraft& d);
    int Store(cCreateRequest& r, cDraft& d);
    int StoreRecipients(cDraft& d);
    int StoreParts(cDraft& d);
    int32_t ActiveMailService(int slot, int& count);
    int Fail(const char* call);

    cBbs& db_;
};
