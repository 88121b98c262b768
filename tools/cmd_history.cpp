// orbalux-tool log: the connection log of a store, oldest entry first, one
// line per connection run or dial-up connection.
#include <ctime>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "app/Strings.h"
#include "store/Bbs.h"
#include "store/Records.h"
#include "tools/Commands.h"

using namespace store;

namespace {

constexpr const char* kLogUsage = "log FILE";

// Zero means no time was recorded and prints as "-". The value is read as unsigned 32-bit, so
// values with the top bit set stay positive instead of falling before the epoch. gmtime_r gives
// UTC, which matches the column headers.
std::string UtcTime(int32_t seconds) {
    if (seconds == 0) return "-";
    std::time_t t = std::time_t(uint32_t(seconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The run-table's status words ("Klar", "Fel", ...), by value.
std::string StatusWord(int status) {
    // Values 0 to 6 map to consecutive strings starting at resource 1016; any other value prints
    // as its number.
    return status >= 0 && status <= 6 ? LoadString(1016 + status) : std::to_string(status);
}

int CmdLog(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError(kLogUsage);
    cBbs db;
    if (db.Open(args[0].c_str()) < 0) {
        std::fprintf(stderr, "orbalux-tool log: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
        return 1;
    }
    // Every later failure closes the store before returning 1.
    auto fail = [&db]() {
        std::fprintf(stderr, "orbalux-tool log: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
        db.Close();
        return 1;
    };
    // Service names are read once into a map by id, so each log row can name its service without
    // another store read.
    std::map<int32_t, std::string> services;
    int nBbs = db.CntBbs(0);
    if (nBbs < 0) return fail();
    for (int i = 0; i < nBbs; ++i) {
        unsigned char bbs[Bbs::Size];
        if (db.GetBbsIndex(0, bbs, i) < 0) return fail();
        services[GetI32(bbs, Bbs::Id)] = GetText(bbs, Bbs::Name, Bbs::NameCap);
    }
    int n = db.CntLog(0, -1);
    if (n < 0) return fail();
    std::printf("%-19s  %-19s  %-9s %-20s %7s %5s %5s  %s\n", "start (UTC)", "end (UTC)", "status",
                "service", "fetched", "sent", "new", "text");
    for (int i = 0; i < n; ++i) {
        unsigned char log[Log::Size];
        if (db.GetLog(0, log, i, -1) < 0) return fail();
        int32_t bbsId = GetI32(log, Log::BbsId);
        // A BbsId of -1 marks a dial-up entry, and an id not among the current services prints as
        // #id.
        std::string service = bbsId == -1 ? "(dial-up)"
                              : services.count(bbsId) ? services[bbsId]
                                                      : "#" + std::to_string(bbsId);
        // The numbers are widened to long to match %li, and every text field passes through
        // Latin1ToUtf8 before printing.
        std::printf("%-19s  %-19s  %-9s %-20s %7li %5li %5li  %s\n", UtcTime(GetI32(log, Log::Start)).c_str(),
                    UtcTime(GetI32(log, Log::End)).c_str(),
                    Latin1ToUtf8(StatusWord(GetI16(log, Log::Status))).c_str(), Latin1ToUtf8(service).c_str(),
                    long(GetI32(log, Log::Fetched)), long(GetI32(log, Log::Sent)),
                    long(GetI32(log, Log::Created)), Latin1ToUtf8(GetText(log, Log::Text, Log::TextCap)).c_str());
    }
    // The store is closed on the success path too.
    db.Close();
    return 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(log, kLogUsage, "print the connection log of a store", CmdLog);
