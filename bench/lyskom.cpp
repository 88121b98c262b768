// The LysKOM client's fetch against the plainest fast Protocol A client, on
// the same private lyskomd: N texts of about 550 bytes in one conference,
// fetched once by a connection run into a fresh store (everything a run
// does: map, status, body, store, flush, read marks), and once by a raw
// client that pipelines get-text-stat (90) and get-text (25) with a window
// of 64 requests and stores nothing. Texts per second side by side, their
// ratio, and our requests per text from the run's trace.
//
// Then the same through a proxy on 127.0.0.1 that holds every piece of
// data back 20 ms in each direction, where round trips dominate: our run
// (another person, another store service) beside the raw pipelined client,
// and beside a raw client that asks 34, 90 and 25 one at a time (what a
// fetch costs without pipelining) on the first 100 texts.
//
//   bench_lyskom [TEXTS]   (default 20000; needs root to start lyskomd)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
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

// A TCP proxy on 127.0.0.1 to a local port that delays every piece of data
// it forwards by `delay` in each direction, keeping the order.
class cDelayProxy {
public:
    cDelayProxy(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) < 0 || listen(listen_, 8) < 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
            return;
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { AcceptLoop(); });
    }
    ~cDelayProxy() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        if (accept_.joinable()) accept_.join();
        for (auto& t : pumps_) t.join();
        close(listen_);
    }
    int Port() const { return port_; }

private:
    void AcceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept(listen_, nullptr, nullptr);
            if (client < 0) continue;
            int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(target_));
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
                close(client);
                close(server);
                continue;
            }
            auto open = std::make_shared<std::atomic<int>>(2);
            auto done = [open, client, server] {
                if (--*open == 0) {
                    close(client);
                    close(server);
                }
            };
            pumps_.emplace_back([this, client, server, done] { Pump(client, server); done(); });
            pumps_.emplace_back([this, client, server, done] { Pump(server, client); done(); });
        }
    }
    // Reads what arrives on `from` and writes each piece to `to` once it is
    // `delay_` old; the end of `from` is passed on after the last piece.
    void Pump(int from, int to) {
        using Clock = std::chrono::steady_clock;
        std::deque<std::pair<Clock::time_point, std::string>> held;
        bool ended = false;
        while (!stop_ && (!ended || !held.empty())) {
            int wait = 100;
            if (!held.empty())
                wait = int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 held.front().first - Clock::now()).count()));
            pollfd p{from, short(ended ? 0 : POLLIN), 0};
            if (poll(&p, 1, wait) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[65536];
                ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0)
                    ended = true;
                else
                    held.emplace_back(Clock::now() + delay_, std::string(buffer, size_t(n)));
            }
            while (!held.empty() && held.front().first <= Clock::now()) {
                const std::string& data = held.front().second;
                for (size_t at = 0; at < data.size();) {
                    ssize_t n = write(to, data.data() + at, data.size() - at);
                    if (n <= 0) return;
                    at += size_t(n);
                }
                held.pop_front();
            }
        }
        shutdown(to, SHUT_WR);
    }

    int target_, port_ = 0, listen_ = -1;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::vector<std::thread> pumps_;  // only the accepting thread adds to it
};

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

// A person who may read the conference and logs in with "bench-pw".
int ReaderOf(cLysKomServer& kom, cKomSession& admin, int conf, const std::string& name) {
    std::string error;
    int person = kom.CreatePerson(name + " " + std::to_string(getpid()), "bench-pw", &error);
    if (person <= 0) {
        std::fprintf(stderr, "bench_lyskom: %s\n", error.c_str());
        return 0;
    }
    admin.Request("100 " + std::to_string(conf) + " " + std::to_string(person) + " 100 0 00000000");
    return person;
}

struct cOurs {
    double seconds = 0;
    int fetched = 0;
    long requests = 0;
    std::string status;
};

// A LysKOM service of `person` at `port` in the store.
bool AddService(cGlobal& global, const std::string& name, int port, int person) {
    cBbs& db = global.Store();
    unsigned char bbs[Bbs::Size] = {};
    SetI16(bbs, Bbs::Type, Bbs::LysKOM);
    if (db.AddBbs(0, bbs) < 0) return false;
    int32_t id = GetI32(bbs, Bbs::Id);
    SetText(bbs, Bbs::Name, Bbs::NameCap, name);
    SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
    SetI16(bbs, Bbs::Port, int16_t(port));
    unsigned char lubbs[Lubbs::Size], user[User::Size];
    if (db.UpdBbs(0, bbs, id) < 0 || db.GetLubbs(0, lubbs, id) < 0) return false;
    SetBit(lubbs, Lubbs::Flags, 0, true);
    if (db.UpdLubbs(0, lubbs, id) < 0 || db.GetUserKey(0, user, uint32_t(GetI32(lubbs, Lubbs::UserId)), 3, false) < 0)
        return false;
    SetText(user, User::Login, User::LoginCap, std::to_string(person));
    SetText(user, User::Password, User::PasswordCap, "bench-pw");
    SetU32(user, User::Settings, OPT_FETCH_TEXTS);
    SetI32(user, User::FetchLimit, 0);
    return db.UpdUser(0, user) == 0;
}

// One connection run of the service; requests counted in its trace.
cOurs RunOurs(cGlobal& global, const std::string& stateDir, const std::string& name) {
    cOurs r;
    int index = global.FindService(name);
    auto t0 = Clock::now();
    if (!global.StartRun(index, true)) return r;
    while (global.Runs().runningCount.load() > 0) global.WaitForRunEnd(100);
    global.WaitForRunEnd(0);
    r.seconds = Seconds(t0);
    r.fetched = global.Result(index).fetched;
    r.status = global.Runs().Entry(index).StatusText();
    std::ifstream in(stateDir + "/lyskom_" + std::to_string(index) + ".trc", std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("1 ", 0) == 0 || line.rfind("2 ", 0) == 0) ++r.requests;
    return r;
}

struct cRaw {
    double seconds = 0;
    long bytes = 0;
};

cRaw RunRaw(int port, int person, const std::vector<std::string>& requests, size_t window) {
    cKomSession raw(port);
    raw.Login(person, "bench-pw");
    auto t0 = Clock::now();
    cRaw r;
    r.bytes = Pipelined(raw, requests, window);
    r.seconds = Seconds(t0);
    return r;
}

void PrintOurs(const char* label, const cOurs& o, int texts, double rawRate) {
    double rate = o.fetched / std::max(o.seconds, 1e-9);
    std::printf("%-28s %8.0f texts/s  (%d of %d texts in %.2f s, %.1f requests per text%s%s)\n", label, rate,
                o.fetched, texts, o.seconds, double(o.requests) / std::max(o.fetched, 1), o.status.empty() ? "" : ", ",
                o.status.c_str());
    std::printf("%-28s %8.2f\n", "  ratio to raw pipelined", rate / rawRate);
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
    // The texts, written by the administrator in one pipelined stream.
    cKomSession admin(kom.Port());
    admin.Login(cLysKomServer::kAdmin, cLysKomServer::kAdminPassword);
    int conf = Number(admin.Request("88 " + KomHollerith("Bench conference " + std::to_string(getpid())) + " 00000000 0 { }"));
    int person = ReaderOf(kom, admin, conf, "Bench");
    int viaProxy = ReaderOf(kom, admin, conf, "Bench far");
    if (person <= 0 || viaProxy <= 0) return 1;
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
    cDelayProxy proxy(kom.Port(), std::chrono::milliseconds(20));

    // Ours: connection runs into a fresh store, straight and through the proxy.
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
    if (!AddService(global, "KOM", kom.Port(), person) || !AddService(global, "FAR", proxy.Port(), viaProxy) ||
        !global.LoadServices())
        return 1;
    cOurs ours = RunOurs(global, env.StateDir(), "KOM");
    cOurs far = RunOurs(global, env.StateDir(), "FAR");
    global.CloseDatabase();

    // The raw clients: 90 and 25 for every text, 64 in flight; one at a time
    // for the serial reference.
    std::vector<std::string> reads, serial;
    for (int n = first; n < first + texts; ++n) {
        reads.push_back("1 90 " + std::to_string(n));
        reads.push_back("1 25 " + std::to_string(n) + " 0 2000");
    }
    const int serialTexts = std::min(texts, 100);
    for (int local = 1; local <= serialTexts; ++local) {
        serial.push_back("1 34 " + std::to_string(conf) + " " + std::to_string(local) + " 1");
        serial.push_back(reads[size_t(2 * local - 2)]);
        serial.push_back(reads[size_t(2 * local - 1)]);
    }
    cRaw raw = RunRaw(kom.Port(), person, reads, 64);
    cRaw rawFar = RunRaw(proxy.Port(), person, reads, 64);
    cRaw serialFar = RunRaw(proxy.Port(), person, serial, 1);

    double rawRate = texts / raw.seconds, rawFarRate = texts / rawFar.seconds;
    std::printf("texts                        %d in one conference\n", texts);
    std::printf("-- loopback\n");
    PrintOurs("orbalux run", ours, texts, rawRate);
    std::printf("%-28s %8.0f texts/s  (%.2f s, %ld body bytes)\n", "raw pipelined 90+25", rawRate, raw.seconds,
                raw.bytes);
    std::printf("-- through a proxy holding each piece of data back 20 ms each way\n");
    PrintOurs("orbalux run", far, texts, rawFarRate);
    std::printf("%-28s %8.0f texts/s  (%.2f s)\n", "raw pipelined 90+25", rawFarRate, rawFar.seconds);
    std::printf("%-28s %8.1f texts/s  (%d texts in %.2f s: 3 round trips a text)\n", "raw serial 34, 90, 25",
                serialTexts / serialFar.seconds, serialTexts, serialFar.seconds);
    return 0;
}
