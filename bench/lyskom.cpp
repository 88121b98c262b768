// The LysKOM client's fetch against the plainest fast Protocol A client, on
// the same private lyskomd: N texts of about 550 bytes in one conference,
// fetched once by a connection run into a fresh store (everything a run
// does: map, status, body, store, flush, read marks), and once by a raw
// client that pipelines get-text-stat (90) and get-text (25) with a window
// of 64 requests and stores nothing. Texts per second side by side, their
// ratio, and our requests per text from the run's trace.
//
//   bench_lyskom [TEXTS]   (default 20000; needs root to start lyskomd)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "app/Util.h"
#include "clients/SrvThread.h"
#include "global/Global.h"
#include "servers/KomSession.h"
#include "servers/ServerProcess.h"
#include "store/Bbs.h"

using namespace store;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int Number(const std::string& reply) {
    size_t blank = reply.find(' ');
    return !reply.empty() && reply[0] == '=' && blank != std::string::npos ? std::atoi(reply.c_str() + blank + 1) : 0;
}

// Sends the requests with at most `window` unanswered; counts the answers.
// Asynchronous lines are skipped; a get-text answer's body is read whole.
long Pipelined(cKomSession& s, const std::vector<std::string>& requests, size_t window) {
    size_t sent = 0, answered = 0;
    long bytes = 0;
    while (answered < requests.size()) {
        std::string batch;
        while (sent < requests.size() && sent - answered < window) batch += requests[sent++] + "\n";
        if (!batch.empty()) s.client.Send(batch);
        auto line = s.client.ReadLine(20000);
        if (!line) return -1;
        if (line->empty() || (*line)[0] == ':') continue;
        // A Hollerith body may hold line feeds: read on until its length is in.
        size_t h = line->find('H');
        if ((*line)[0] == '=' && h != std::string::npos && line->find(' ') < h) {
            size_t blank = line->find(' ');
            size_t len = std::strtoul(line->c_str() + blank + 1, nullptr, 10);
            std::string body = line->substr(h + 1);
            while (body.size() < len) {
                auto more = s.client.ReadLine(20000);
                if (!more) return -1;
                body += "\n" + *more;
            }
            bytes += long(body.size());
        }
        ++answered;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int texts = argc > 1 ? std::atoi(argv[1]) : 20000;
    cServerProcess& process = cServerProcess::Get("lyskomd");
    if (!process.Running()) {
        std::fprintf(stderr, "bench_lyskom: lyskomd did not start: %s\n", process.Error().c_str());
        return 1;
    }
    cLysKomServer kom;
    std::string error;
    int person = kom.CreatePerson("Bench " + std::to_string(getpid()), "bench-pw", &error);
    if (person <= 0) {
        std::fprintf(stderr, "bench_lyskom: %s\n", error.c_str());
        return 1;
    }
    // The texts, written by the administrator in one pipelined stream.
    cKomSession admin(kom.Port());
    admin.Login(cLysKomServer::kAdmin, cLysKomServer::kAdminPassword);
    int conf = Number(admin.Request("88 " + KomHollerith("Bench conference " + std::to_string(getpid())) + " 00000000 0 { }"));
    admin.Request("100 " + std::to_string(conf) + " " + std::to_string(person) + " 100 0 00000000");
    std::string body(520, 'x');
    for (size_t i = 0; i < body.size(); i += 60) body[i] = '\n';
    std::vector<std::string> writes;
    for (int i = 0; i < texts; ++i) {
        std::string text = "Text " + std::to_string(i) + "\n" + body;
        writes.push_back("9 86 " + KomHollerith(text) + " 1 { 0 " + std::to_string(conf) + " } 0 { }");
    }
    std::string reply = admin.Request("86 " + KomHollerith("First\nx") + " 1 { 0 " + std::to_string(conf) + " } 0 { }");
    int first = Number(reply);
    if (conf <= 0 || first <= 0) {
        std::fprintf(stderr, "bench_lyskom: conference %d, first text: %s\n", conf, reply.c_str());
        return 1;
    }
    if (Pipelined(admin, writes, 64) < 0) {
        std::fprintf(stderr, "bench_lyskom: writing the texts failed\n");
        return 1;
    }
    ++texts;

    // Ours: a connection run into a fresh store.
    cTestEnv env;
    cUtil util;
    util.Settings().SetInt("Debug", "DbDump", 0);
    util.Settings().SetInt("Debug", "Net", 1);
    cGlobal global;
    cBbs& db = global.Store();
    std::string path = env.Path("bench.dbs");
    unsigned char luser[Luser::Size] = {};
    SetText(luser, Luser::Identity, Luser::IdentityCap, "bench");
    if (db.New(path.c_str(), false) < 0 || db.AddLuser(0, luser) < 0 || db.SelectLuser(0) < 0) return 1;
    global.DatabaseOpened();
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::LysKOM);
    if (db.AddBbs(0, bbs) < 0) return 1;
    int32_t id = GetI32(bbs, Bbs::Id);
    SetText(bbs, Bbs::Name, Bbs::NameCap, "KOM");
    SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
    SetI16(bbs, Bbs::Port, int16_t(kom.Port()));
    unsigned char lubbs[Lubbs::Size], user[User::Size];
    if (db.UpdBbs(0, bbs, id) < 0 || db.GetLubbs(0, lubbs, id) < 0) return 1;
    SetBit(lubbs, Lubbs::Flags, 0, true);
    if (db.UpdLubbs(0, lubbs, id) < 0 || db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false) < 0)
        return 1;
    SetText(user, User::Login, User::LoginCap, std::to_string(person));
    SetText(user, User::Password, User::PasswordCap, "bench-pw");
    SetU32(user, User::Settings, OPT_FETCH_TEXTS);
    SetI32(user, User::FetchLimit, 0);
    if (db.UpdUser(0, user) < 0 || !global.LoadServices()) return 1;
    auto t0 = Clock::now();
    if (!global.StartRun(global.FindService("KOM"), true)) return 1;
    while (global.Runs().runningCount.load() > 0) global.WaitForRunEnd(100);
    global.WaitForRunEnd(0);
    double ours = Seconds(t0);
    int fetched = global.Result(global.FindService("KOM")).fetched;
    std::string status = global.Runs().Entry(global.FindService("KOM")).StatusText();
    global.CloseDatabase();
    std::ifstream in(env.StateDir() + "/lyskom_0.trc", std::ios::binary);
    std::stringstream trace;
    trace << in.rdbuf();
    long requests = 0;
    std::string line;
    while (std::getline(trace, line))
        if (line.rfind("1 ", 0) == 0 || line.rfind("2 ", 0) == 0) ++requests;

    // The raw client: 90 and 25 for every text, 64 in flight.
    cKomSession raw(kom.Port());
    raw.Login(person, "bench-pw");
    std::vector<std::string> reads;
    for (int n = first; n < first + texts; ++n) {
        reads.push_back("1 90 " + std::to_string(n));
        reads.push_back("1 25 " + std::to_string(n) + " 0 2000");
    }
    auto t1 = Clock::now();
    long bytes = Pipelined(raw, reads, 64);
    double plain = Seconds(t1);

    std::printf("texts                 %d (fetched by the run: %d%s%s)\n", texts, fetched, status.empty() ? "" : ", ",
                status.c_str());
    std::printf("orbalux run           %8.0f texts/s  (%.2f s, %.1f requests per text)\n", fetched / ours, ours,
                double(requests) / std::max(fetched, 1));
    std::printf("raw pipelined 90+25   %8.0f texts/s  (%.2f s, %ld body bytes)\n", texts / plain, plain, bytes);
    std::printf("ratio                 %8.2f\n", (fetched / ours) / (texts / plain));
    return 0;
}
