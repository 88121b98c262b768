// Starting, watching and stopping the real servers through their scripts in
// scripts/servers/, and the fixture helpers built on the scripts' commands.
#include "servers/ServerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "servers/LineClient.h"

#ifndef ORBALUX_SOURCE_DIR
#error "ORBALUX_SOURCE_DIR must name the source tree (for scripts/servers/)"
#endif

extern char** environ;

namespace {

// How long one script command may take before it is killed.
constexpr int kScriptTimeoutMs = 120000;
// A folder without an owner file this old is a start that died half-way.
constexpr int kOrphanAgeSeconds = 600;

bool EnvIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

std::string ScriptPath(const std::string& name) {
    return std::string(ORBALUX_SOURCE_DIR) + "/scripts/servers/" + name + ".sh";
}

// The start time of a process (field 22 of /proc/PID/stat), so that a PID
// reused by another program is not taken for the owner. 0 when it is gone.
unsigned long long StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // The name (field 2) is in parentheses and may hold blanks.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    char state = 0;
    fields >> state;
    if (state == 'Z' || state == 'X') return 0;
    // Fields 4..21, then 22.
    for (int i = 4; i <= 21; ++i) fields >> field;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// write() to a pipe whose reader has gone, with EPIPE instead of the
// SIGPIPE that would end the test program: the signal is blocked in this
// thread for the call, and one it raised is taken before unblocking.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
        int saved = errno;
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

// Runs argv with input on its standard input; collects standard output and
// error. Returns the exit status, 128+signal, or -1 when it could not run.
// Every other descriptor of this program is closed in the child, so the
// servers the scripts leave running hold nothing of ours.
int Spawn(const std::vector<std::string>& argv, const std::string& input, std::string* output,
          std::string* errors, int timeoutMs) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]), close(out[1]), close(err[1]);
    if (rc != 0) {
        close(in[1]), close(out[0]), close(err[0]);
        errno = rc;
        return -1;
    }
    // Feed the input while reading both outputs, so no pipe fills up.
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd), inFd = -1;
    } else {
        // Never block on the input while the child waits for us to read.
        fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    }
    std::string outText, errText;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    int open = 2;
    while (open > 0 || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out[0] >= 0) fds[outIndex = n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) fds[errIndex = n++] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[inIndex = n++] = {inFd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        int r = poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        auto drain = [&](int index, int& fd, std::string& into) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buffer[4096];
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                into.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
                --open;
            }
        };
        drain(outIndex, out[0], outText);
        drain(errIndex, err[0], errText);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = WriteNoSigpipe(inFd, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            if (put < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written >= input.size()) close(inFd), inFd = -1;
        }
    }
    if (inFd >= 0) close(inFd);
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    if (timedOut) {
        kill(pid, SIGKILL);
        errText += "\n(killed after " + std::to_string(timeoutMs / 1000) + " s)";
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (output) *output = outText;
    if (errors) *errors = errText;
    if (timedOut) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The folder that holds every instance: $ORBALUX_SERVER_ROOT or
// /tmp/orbalux-servers-UID. Mode 0711: the servers' own users (news, the
// mail user) reach their folders inside, nobody lists it. Refused when it is
// a link or someone else's.
bool ServerRoot(std::string& root, std::string& error) {
    const char* env = std::getenv("ORBALUX_SERVER_ROOT");
    root = env && *env ? env : "/tmp/orbalux-servers-" + std::to_string(getuid());
    if (mkdir(root.c_str(), 0711) != 0 && errno != EEXIST) {
        error = root + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        error = root + " is not a folder of this user";
        return false;
    }
    if ((st.st_mode & 07777) != 0711) chmod(root.c_str(), 0711);
    return true;
}

// Stops and removes every instance under root whose program has ended.
void CleanStale(const std::string& root) {
    DIR* d = opendir(root.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const auto& n : names) {
        size_t dash = n.find('-');
        if (dash == std::string::npos) continue;
        std::string server = n.substr(0, dash);
        if (server != "lyskomd" && server != "mail" && server != "inn") continue;
        std::string dir = root + "/" + n;
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::ifstream owner(dir + "/owner");
        long pid = 0;
        unsigned long long start = 0;
        bool stale;
        if (owner >> pid >> start) {
            stale = StartTime(static_cast<pid_t>(pid)) != start;
        } else {
            // No owner file: being created right now, or left by a start
            // that died; the latter only once it is old.
            stale = time(nullptr) - st.st_mtime > kOrphanAgeSeconds;
        }
        if (!stale) continue;
        std::string out, err;
        Spawn({"/bin/bash", ScriptPath(server), "stop", dir}, "", &out, &err, kScriptTimeoutMs);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::fprintf(stderr, "[servers] removed the stale %s instance %s\n", server.c_str(), dir.c_str());
    }
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string HexToken() {
    std::random_device rd;
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%08x%08x", rd(), rd());
    return buffer;
}

}  // namespace

bool cServerProcess::Required() { return EnvIs("ORBALUX_REQUIRE_SERVERS", "1"); }

void cServerProcess::CleanStaleInstances() {
    std::string root, error;
    if (ServerRoot(root, error)) CleanStale(root);
}

std::vector<std::string> cServerProcess::ListeningAddresses(int port) {
    std::vector<std::string> addresses;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.find(':');
            // State 0A is LISTEN.
            if (state != "0A" || colon == std::string::npos || local.substr(colon) != wanted) continue;
            std::string hex = local.substr(0, colon);
            // The kernel prints the address as 32-bit words in host order.
            unsigned char bytes[16];
            size_t n = hex.size() / 2;
            for (size_t w = 0; w < n / 4; ++w) {
                uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
                std::memcpy(bytes + w * 4, &word, 4);
            }
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
            addresses.push_back(text);
        }
    }
    return addresses;
}

cServerProcess& cServerProcess::Get(const std::string& name) {
    static std::mutex mutex;
    // Never destroyed before the program's other statics: the instances are
    // stopped by their destructors when the program ends.
    static std::map<std::string, std::unique_ptr<cServerProcess>> instances;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = instances[name];
    if (!slot) {
        slot.reset(new cServerProcess(name));
        slot->Start();
    }
    return *slot;
}

cServerProcess::cServerProcess(std::string name) : name_(std::move(name)), owner_(getpid()) {}

cServerProcess::~cServerProcess() {
    // A child process of the test program (fork without exec) ends without
    // touching the parent's servers.
    if (getpid() == owner_) Stop();
}

std::string cServerProcess::Script() const { return ScriptPath(name_); }

int cServerProcess::Port(const std::string& key) const {
    auto it = ports_.find(key);
    return it == ports_.end() ? 0 : it->second;
}

int cServerProcess::Run(const std::string& command, const std::vector<std::string>& args,
                        std::string* output, std::string* errors, const std::string& input) const {
    std::vector<std::string> argv = {"/bin/bash", Script(), command, dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, input, output, errors, kScriptTimeoutMs);
}

std::vector<pid_t> cServerProcess::Pids() const {
    std::vector<pid_t> pids;
    std::string out;
    if (dir_.empty() || Run("pid", {}, &out) != 0) return pids;
    std::istringstream in(out);
    long pid;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

bool cServerProcess::ParsePorts(const std::string& output) {
    ports_.clear();
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        int port = std::atoi(line.c_str() + eq + 1);
        if (port > 0 && port < 65536) ports_[line.substr(0, eq)] = port;
    }
    return !ports_.empty();
}

bool cServerProcess::StartScript(const std::vector<std::string>& args) {
    std::string out, err;
    auto began = std::chrono::steady_clock::now();
    int rc = Run(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), &out, &err);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    running_ = rc == 0 && ParsePorts(out);
    if (running_) {
        std::string list;
        for (const auto& [key, port] : ports_) list += " " + key + "=" + std::to_string(port);
        std::fprintf(stderr, "[servers] %s %s in %.2f s:%s (%s)\n", name_.c_str(),
                     args.front() == "start" ? "started" : "restarted", seconds, list.c_str(), dir_.c_str());
        error_.clear();
        return true;
    }
    unavailable_ = rc == 77;
    error_ = Trim(err.empty() ? out : err);
    if (error_.empty()) error_ = "the script ended with status " + std::to_string(rc);
    std::fprintf(stderr, "[servers] %s not started (%s): %s\n", name_.c_str(),
                 unavailable_ ? "cannot run on this machine" : "failed", error_.c_str());
    return false;
}

void cServerProcess::Start() {
    std::string root;
    if (access(Script().c_str(), R_OK) != 0) {
        unavailable_ = true;
        error_ = "no script " + Script();
        return;
    }
    if (!ServerRoot(root, error_)) return;
    CleanStale(root);
    dir_ = root + "/" + name_ + "-" + std::to_string(getpid()) + "-" + HexToken();
    if (mkdir(dir_.c_str(), 0711) != 0) {
        error_ = dir_ + ": " + std::strerror(errno);
        dir_.clear();
        return;
    }
    chmod(dir_.c_str(), 0711);
    {
        std::ofstream owner(dir_ + "/owner");
        owner << getpid() << " " << StartTime(getpid()) << "\n";
    }
    StartWatcher();
    if (!StartScript({"start"})) {
        // Keep nothing of a failed start but what explains it.
        Run("stop");
    }
}

// A process outside this program's process group and tree that waits for
// the end of this program (its pipe closes however the program ends) and
// then stops the server and removes the folder, unless Stop() did so.
void cServerProcess::StartWatcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    static const char* body =
        "cat >/dev/null\n"
        "[ -e \"$1/owner\" ] || exit 0\n"
        "/bin/bash \"$2\" stop \"$1\" >/dev/null 2>&1\n"
        "rm -rf \"$1\"\n";
    // setsid --fork: the watcher is a new session whose parent exits at
    // once, so killing this program's tree or group does not reach it.
    std::vector<std::string> argv = {"setsid", "--fork", "/bin/bash", "-c", body, "watcher", dir_, Script()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    watcherFd_ = fds[1];
}

bool cServerProcess::Reset() {
    if (dir_.empty()) return false;
    std::string out, err;
    int rc = Run("reset", {}, &out, &err);
    if (rc != 0) {
        running_ = false;
        error_ = "reset failed: " + Trim(err);
        return false;
    }
    // A reset that restarts prints the ports again; they stay the same.
    std::map<std::string, int> before = ports_;
    if (!Trim(out).empty() && (!ParsePorts(out) || ports_ != before)) {
        error_ = "reset changed the ports: " + Trim(out);
        return false;
    }
    running_ = true;
    return true;
}

bool cServerProcess::Restart() {
    if (dir_.empty()) return false;
    std::vector<std::string> args = {"start"};
    for (const auto& [key, port] : ports_) args.push_back(key + "=" + std::to_string(port));
    Run("stop");
    running_ = false;
    return StartScript(args);
}

void cServerProcess::Stop() {
    if (dir_.empty()) return;
    Run("stop");
    running_ = false;
    std::error_code ec;
    std::filesystem::remove(dir_ + "/owner", ec);
    if (!EnvIs("ORBALUX_KEEP_SERVERS", "1")) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
    if (watcherFd_ >= 0) close(watcherFd_), watcherFd_ = -1;
}

// ---- TLS and log-ins

namespace {

// The logs where each server records log-in attempts as "user=<NAME>".
std::vector<std::string> LoginLogs(const std::string& server) {
    if (server == "mail") return {"exim/log/mainlog", "dovecot/log/dovecot.log"};
    if (server == "inn") return {"log/logins.log"};
    return {};
}

uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

const char* cServerProcess::CertName(eTestCert cert) {
    switch (cert) {
        case eTestCert::Good: return "good";
        case eTestCert::WrongHost: return "wronghost";
        case eTestCert::Expired: return "expired";
        case eTestCert::UnknownCa: return "unknownca";
        case eTestCert::SelfSigned: return "selfsigned";
    }
    return "";
}

std::string cServerProcess::CertFile(eTestCert cert) const {
    std::string path = Path(std::string("tls/") + CertName(cert) + ".pem");
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

std::string cServerProcess::Fingerprint(eTestCert cert) const {
    std::ifstream in(Path(std::string("tls/") + CertName(cert) + ".sha256"));
    std::string line;
    std::getline(in, line);
    return Trim(line);
}

cServerProcess::cLogMark cServerProcess::LoginLogMark() const {
    cLogMark mark;
    for (const auto& log : LoginLogs(name_)) mark[log] = FileSize(Path(log));
    return mark;
}

bool cServerProcess::LoginAttempted(const std::string& user, const cLogMark& mark, int waitMs) const {
    const std::string wanted = "user=<" + user + ">";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        for (const auto& log : LoginLogs(name_)) {
            std::ifstream in(Path(log), std::ios::binary);
            auto it = mark.find(log);
            uintmax_t from = it == mark.end() ? 0 : it->second;
            // A log that shrank was started afresh (a reset): all of it is new.
            if (from > FileSize(Path(log))) from = 0;
            in.seekg(static_cast<std::streamoff>(from));
            std::string line;
            while (std::getline(in, line)) {
                // dovecot names the user of a connection that ended before
                // any password was given as well.
                if (line.find(wanted) != std::string::npos && line.find("no auth attempts") == std::string::npos)
                    return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> cServerProcess::NameServers(pid_t pid) {
    std::vector<std::string> servers;
    std::ifstream in("/proc/" + std::to_string(pid) + "/root/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, address;
        if (fields >> key >> address && key == "nameserver") servers.push_back(address);
    }
    return servers;
}

void ExpectLoopbackOnly(const cServerProcess& server) {
    EXPECT_FALSE(server.Ports().empty());
    for (const auto& [key, port] : server.Ports()) {
        auto addresses = cServerProcess::ListeningAddresses(port);
        EXPECT_FALSE(addresses.empty()) << key << " " << port << " has no listening socket";
        for (const auto& a : addresses)
            EXPECT_TRUE(a == "127.0.0.1" || a == "::ffff:127.0.0.1") << key << " listens on " << a;
    }
    auto pids = server.Pids();
    EXPECT_FALSE(pids.empty());
    for (pid_t pid : pids) {
        auto servers = cServerProcess::NameServers(pid);
        EXPECT_FALSE(servers.empty()) << "process " << pid << " has no name server";
        for (const auto& s : servers) EXPECT_EQ(s.rfind("127.", 0), 0u) << "process " << pid << " asks " << s;
    }
}

// ---- lyskomd

namespace {

// A Protocol A string: its length in bytes, "H", the bytes.
std::string Hollerith(const std::string& s) { return std::to_string(s.size()) + "H" + s; }

}  // namespace

int cLysKomServer::CreatePerson(const std::string& name, const std::string& password,
                                std::string* error) const {
    cLineClient c;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return 0;
    };
    if (!process_.Running()) return fail("lyskomd is not running");
    if (!c.Connect(Port())) return fail("cannot connect: " + c.Error());
    c.Send("A" + Hollerith("orbalux-tests") + "\n");
    auto greeting = c.ReadLine();
    if (!greeting || *greeting != "LysKOM") return fail("greeting: " + greeting.value_or(c.Error()));
    c.Send("1 89 " + Hollerith(name) + " " + Hollerith(password) + " 00000000 0 { }\n");
    // Asynchronous messages (":...") may come before the reply.
    for (;;) {
        auto line = c.ReadLine();
        if (!line) return fail("no reply: " + c.Error());
        if (line->rfind("=1 ", 0) == 0) return std::atoi(line->c_str() + 3);
        if (line->rfind("%1 ", 0) == 0) return fail(*line);
    }
}

// ---- mail

std::string cMailServer::Maildir(const std::string& user) const { return process_.Path("mail/" + user + "/Maildir"); }

std::string cMailServer::Deliver(const std::string& user, const std::string& letter) const {
    std::string out;
    if (process_.Run("deliver", {user}, &out, nullptr, letter) != 0) return "";
    return Trim(out);
}

bool cMailServer::AddUser(const std::string& user, const std::string& password) const {
    return process_.Run("adduser", {user, password}) == 0;
}

std::vector<std::string> cMailServer::Letters(const std::string& user) const {
    std::vector<std::string> paths;
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(Maildir(user) + sub, ec))
            if (e.is_regular_file()) paths.push_back(e.path().string());
    }
    // Maildir names begin with the delivery time in seconds and
    // microseconds: by file name (without the folder) is by age.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind('/') + 1) < b.substr(b.rfind('/') + 1);
    });
    std::vector<std::string> letters;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        letters.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return letters;
}

std::vector<std::string> cMailServer::WaitForLetters(const std::string& user, size_t count, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto letters = Letters(user);
        if (letters.size() >= count || std::chrono::steady_clock::now() >= deadline) return letters;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int cMailServer::SmtpsPort(eTestCert cert) const {
    switch (cert) {
        case eTestCert::Good: return process_.Port("SMTPS");
        case eTestCert::WrongHost: return process_.Port("SMTPS_WRONGHOST");
        case eTestCert::Expired: return process_.Port("SMTPS_EXPIRED");
        case eTestCert::UnknownCa: return process_.Port("SMTPS_UNKNOWNCA");
        case eTestCert::SelfSigned: return process_.Port("SMTPS_SELFSIGNED");
    }
    return 0;
}

// ---- INN

bool cNewsServer::AddGroup(const std::string& name, char flag, std::string* error) const {
    std::string out, err;
    int rc = process_.Run("newgroup", {name, std::string(1, flag)}, &out, &err);
    if (rc != 0 && error) *error = Trim(err + out);
    return rc == 0;
}

bool cNewsServer::Inject(const std::string& article, std::string* error) const {
    std::string out, err;
    int rc = process_.Run("inject", {}, &out, &err, article);
    if (rc != 0 && error) *error = Trim(err + out);
    return rc == 0;
}
