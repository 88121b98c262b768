// The rule filter: the types that the service clients hand cBbs::FilterText
// and cBbs::RuleFilter for every incoming text, the result bits, and the
// interface through which the filter has automatic comments, answers and
// forwards written (the composer implements it; the tests script it).
//
// Loop protection of automatic answers lives here too: a text that is
// itself automatic (Auto-Submitted, Precedence bulk/list/junk, a list
// message, a bounce, or one of our own) is never answered, and each sender
// of a service gets at most one automatic answer per kAnswerInterval.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/Records.h"

// Where FilterText goes on: phase 0 the service's rules, 1 the rules of
// the text's conference (or of the user's mailbox for a letter), 2 done.
struct cFilterCursor {
    int phase = 0;
    long index = 0;
};

// One incoming text as the client holds it before (and after) storing it.
struct cFilterText {
    unsigned char* text = nullptr;          // TABLE_TEXT; actions may change its flags
    const unsigned char* author = nullptr;  // TABLE_USER of the author, or null
    std::string subject;
    const char* header = nullptr;           // the whole header block, or null
    size_t headerLen = 0;
    const char* body = nullptr;             // the first part, or null while not read
    size_t bodyLen = 0;
};

// FilterText results (the action that applied).
enum FilterAction : int {
    FILTER_NONE = 0, FILTER_IGNORE = 1, FILTER_COMMENT = 2, FILTER_ANSWER = 3,
    FILTER_PERSONAL = 4, FILTER_FORWARD = 5, FILTER_CHANGED = 6, FILTER_READ = 7,
};
// RuleFilter result bits.
enum FilterBits : int {
    FILTER_BIT_IGNORE = 1,  // do not store the text
    FILTER_BIT_READ = 2,    // store it as read
    FILTER_BIT_SEND = 4,    // a text to send was created on this service: run the queue again
};

// Largest compared header and body (bytes); longer ones are cut.
constexpr size_t kFilterHeaderMax = 32767;
constexpr size_t kFilterBodyMax = 32768;
// One automatic answer per sender and service within this time (seconds).
constexpr int64_t kAnswerInterval = 7 * 24 * 3600;

// What the filter asks the composer to write, without asking the user.
struct cAutoText {
    int kind = 0;              // FILTER_COMMENT, FILTER_ANSWER, FILTER_PERSONAL, FILTER_FORWARD
    int32_t bbsId = 0;         // the service to write on (the mail service for FILTER_PERSONAL)
    const unsigned char* text = nullptr;    // the text answered or forwarded (TABLE_TEXT)
    const unsigned char* author = nullptr;  // its author (TABLE_USER), or null
    const unsigned char* conf = nullptr;    // its conference (TABLE_CONF)
    std::string subject;
    std::string body;          // the rule's action text (a forward's note)
    // A forward's addressees: the rule's entries (TABLE_SENR).
    std::vector<std::array<unsigned char, store::Senr::Size>> recipients;
    bool held = false;         // store it excluded from sending (text flag bit 4)
    bool automatic = true;     // mark it as an automatic answer (Auto-Submitted: auto-replied)
};

class cTextCreator {
public:
    virtual ~cTextCreator() = default;
    // Stores the new local text; 0 stored (`created` gets its TABLE_TEXT
    // record), 1 not created, -1 store error (already reported).
    virtual int CreateText(int slot, const cAutoText& request, unsigned char* created) = 0;
};

namespace store {

// Whether `pattern` ("?" any one character, "*" any run) occurs anywhere in
// `text`. Time O(text length x pattern length), no backtracking.
bool PatternOccurs(const std::string& pattern, const char* text, size_t len);

// Whether a header block marks its message as automatic (an auto-reply, a
// bulk, list or junk message, a bounce): such messages are never answered.
bool HeaderIsAutomatic(const char* header, size_t len);

}  // namespace store
