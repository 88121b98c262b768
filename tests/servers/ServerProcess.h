// The real servers the client tests talk to: lyskomd (LysKOM), exim and
// dovecot (SMTP and POP3 over the same maildirs) and INN (NNTP), each a
// private instance on 127.0.0.1 started by its script in scripts/servers/.
//
// A test program asks for a server by name; the first call starts it, every
// later call in the same program gets the same instance, and it is stopped by
// PID when the program ends. When the program dies instead, a watcher process
// stops it, and the next program to start a server also cleans up any
// instance whose program is gone.
//
//   TEST(LysKomLogin, AloneOnTheServer) {
//       cLysKomServer kom;
//       ORBALUX_REQUIRE_SERVER(kom);   // skips, or fails in CI, when it could not start
//       ... connect to 127.0.0.1:kom.Port() ...
//   }
//
// A server that this machine cannot run (not root, packages missing: see
// scripts/deps.sh --with-servers) skips the tests that need it, with the
// reason; with ORBALUX_REQUIRE_SERVERS=1 (scripts/test.sh sets it) they fail
// instead, so CI never skips them silently. A server that could run but did
// not start fails them always.
//
// Instances live under $ORBALUX_SERVER_ROOT (default /tmp/orbalux-servers-UID,
// mode 0711), one folder each; ORBALUX_KEEP_SERVERS=1 keeps the folders (with
// the servers' logs) after the servers are stopped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The certificates the TLS ports of mail and inn serve, made afresh for each
// instance by its script (make_test_certs in scripts/servers/lib.sh) with a
// test CA of its own. Good is for 127.0.0.1 and localhost, signed by that
// CA; WrongHost is signed by it for wrong.invalid only; Expired is signed by
// it and ran out in 2020; UnknownCa comes with a CA nobody trusts (OpenSSL:
// "self-signed certificate in certificate chain"); SelfSigned is its own
// issuer ("self-signed certificate").
enum class eTestCert { Good, WrongHost, Expired, UnknownCa, SelfSigned };

class cServerProcess {
public:
    // The program's instance of "lyskomd", "mail" or "inn", started on the
    // first call. Thread-safe.
    static cServerProcess& Get(const std::string& name);

    // True when ORBALUX_REQUIRE_SERVERS=1: a server that cannot start fails
    // the tests instead of skipping them.
    static bool Required();

    // For ORBALUX_REQUIRE_SERVER, which takes this or one of the classes below.
    cServerProcess& Process() { return *this; }

    const std::string& Name() const { return name_; }
    bool Running() const { return running_; }
    // True when the machine cannot run this server at all (not root, packages
    // missing); false when it could but did not start.
    bool Unavailable() const { return unavailable_; }
    // Why the server is not running, with the end of its logs.
    const std::string& Error() const { return error_; }

    // The port the script printed as NAME=PORT (0 when there is none):
    // lyskomd LYSKOM; mail SMTP, SMTP_AUTH, POP3; inn NNTP, NNTP_AUTH.
    int Port(const std::string& key) const;
    const std::map<std::string, int>& Ports() const { return ports_; }
    // The instance folder and a path inside it.
    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
    // The PIDs of the server's processes ("pid" command of the script; the
    // first is the main one), empty when not running.
    std::vector<pid_t> Pids() const;

    // Runs the server's script: SCRIPT COMMAND DIR ARGS..., with input on its
    // standard input. Returns its exit status (-1 when it could not run);
    // output and errors receive its standard output and error.
    int Run(const std::string& command, const std::vector<std::string>& args = {},
            std::string* output = nullptr, std::string* errors = nullptr,
            const std::string& input = std::string()) const;

    // "reset": back to the state right after the first start (the script
    // says what that costs; the ports stay the same). False with Error() set.
    bool Reset();
    // Stops the server and starts it again on the same ports, keeping its
    // data (lyskomd saves on the stop).
    bool Restart();
    // Stops the server by PID (at the end of the program this happens by
    // itself).
    void Stop();

    // ---- TLS (mail and inn) ----
    // The test CA's certificate (PEM): the one thing a client should trust
    // to talk to this instance's TLS ports (SSL_CERT_FILE, or passed on).
    std::string CaFile() const { return Path("tls/ca.pem"); }
    // A server certificate (PEM; UnknownCa's with its CA after it) and its
    // SHA-256 fingerprint, "AB:CD:..." (what a user pins); "" when missing.
    std::string CertFile(eTestCert cert) const;
    std::string Fingerprint(eTestCert cert) const;
    // "good", "wronghost", "expired", "unknownca", "selfsigned".
    static const char* CertName(eTestCert cert);

    // ---- log-in attempts (mail and inn) ----
    // The servers log each user name a log-in was tried with (a password
    // given, right or wrong): exim's authenticators, dovecot's log-ins and
    // INN's authenticator. A mark is where those logs end now;
    // LoginAttempted looks only at what was logged after it.
    using cLogMark = std::map<std::string, uintmax_t>;
    cLogMark LoginLogMark() const;
    // Whether an attempt by user was logged after mark. Waits up to waitMs
    // for one (dovecot logs a failed log-in when the connection ends): a
    // test that expects none passes a short wait too.
    bool LoginAttempted(const std::string& user, const cLogMark& mark, int waitMs = 0) const;

    // Stops and removes every instance folder whose test program has ended
    // (done by the first Get() of each program).
    static void CleanStaleInstances();
    // The local addresses ("127.0.0.1", "::ffff:127.0.0.1", "0.0.0.0", ...)
    // of the TCP sockets listening on port, from /proc/net/tcp and tcp6.
    static std::vector<std::string> ListeningAddresses(int port);
    // The name servers a process's resolver asks: the "nameserver" lines of
    // /etc/resolv.conf as that process sees it (in its mount namespace).
    static std::vector<std::string> NameServers(pid_t pid);

    ~cServerProcess();
    cServerProcess(const cServerProcess&) = delete;
    cServerProcess& operator=(const cServerProcess&) = delete;

private:
    explicit cServerProcess(std::string name);
    void Start();
    bool StartScript(const std::vector<std::string>& args);
    bool ParsePorts(const std::string& output);
    void StartWatcher();
    std::string Script() const;

    std::string name_;
    std::string dir_;
    std::map<std::string, int> ports_;
    bool running_ = false;
    bool unavailable_ = false;
    std::string error_;
    pid_t owner_ = 0;     // the program that started it
    int watcherFd_ = -1;  // write end of the watcher's pipe
};

// Skips the current test (fails it when Required()) unless the server runs.
// Use in a test body or a fixture's SetUp.
#define ORBALUX_REQUIRE_SERVER(server)                                                  \
    do {                                                                                \
        const cServerProcess& orbaluxServer_ = (server).Process();                      \
        if (!orbaluxServer_.Running()) {                                                \
            if (orbaluxServer_.Unavailable() && !cServerProcess::Required())            \
                GTEST_SKIP() << "[server unavailable] " << orbaluxServer_.Name() << ": " \
                             << orbaluxServer_.Error();                                 \
            else                                                                        \
                GTEST_FAIL() << "server " << orbaluxServer_.Name()                      \
                             << " did not start: " << orbaluxServer_.Error();           \
        }                                                                               \
    } while (0)

// Checks, as failures of the current test, that the server listens on
// 127.0.0.1 only on every port it printed, and that each of its processes
// resolves names only through loopback addresses.
void ExpectLoopbackOnly(const cServerProcess& server);

// lyskomd 2.1.2 with the shipped database (Swedish conference names):
// conferences 1-4, person 5 the administrator with every privilege; new
// persons and conferences are numbered from 6, texts from 1.
class cLysKomServer {
public:
    static constexpr int kAdmin = 5;
    static constexpr const char* kAdminPassword = "gazonk";

    cLysKomServer() : process_(cServerProcess::Get("lyskomd")) {}
    cServerProcess& Process() const { return process_; }
    int Port() const { return process_.Port("LYSKOM"); }

    // Creates a person (create-person, before any log-in) with an ISO 8859-1
    // name and returns its number; 0 with the server's answer in error.
    int CreatePerson(const std::string& name, const std::string& password,
                     std::string* error = nullptr) const;

private:
    cServerProcess& process_;
};

// exim delivering every recipient into DIR/mail/LOCALPART/Maildir (the
// catch-all "catchall" for unknown local parts; "refuse" is refused with
// 550), dovecot serving those maildirs over POP3. SmtpAuthPort() demands
// AUTH PLAIN or LOGIN before MAIL (530). The same log-ins serve POP3 and
// SMTP AUTH.
//
// TLS (the certificates and CA of eTestCert; Process().CaFile()):
// SmtpPort() and SmtpAuthPort() offer STARTTLS, SmtpNoTlsPort() is the same
// open port without it (a server that drops STARTTLS). SmtpsPort() speaks
// TLS at once and demands AUTH like SmtpAuthPort(); SmtpsPort(cert) is such
// a port serving that certificate (one for each faulty one). Pop3Port()
// offers STLS and takes a password without TLS as well; Pop3sPort() speaks
// TLS at once; Pop3TlsOnlyPort() offers STLS and refuses every log-in
// before it ("-ERR [AUTH] Authentication failed.", as dovecot with
// ssl = required does for a remote client).
class cMailServer {
public:
    struct cUser {
        const char* name;
        const char* password;
    };
    static constexpr cUser kUsers[] = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}};
    static constexpr const char* kRefused = "refuse";
    static constexpr const char* kCatchAll = "catchall";

    cMailServer() : process_(cServerProcess::Get("mail")) {}
    cServerProcess& Process() const { return process_; }
    int SmtpPort() const { return process_.Port("SMTP"); }
    int SmtpAuthPort() const { return process_.Port("SMTP_AUTH"); }
    int Pop3Port() const { return process_.Port("POP3"); }
    int SmtpNoTlsPort() const { return process_.Port("SMTP_NOTLS"); }
    int SmtpsPort(eTestCert cert = eTestCert::Good) const;
    int Pop3sPort() const { return process_.Port("POP3S"); }
    int Pop3TlsOnlyPort() const { return process_.Port("POP3_TLSONLY"); }

    // DIR/mail/USER/Maildir.
    std::string Maildir(const std::string& user) const;
    // Puts a letter (the bytes as they are; LF line ends as a real maildir
    // holds them) into the user's Maildir/new; returns its path, "" on error.
    std::string Deliver(const std::string& user, const std::string& letter) const;
    // A new mailbox with its log-in (lower-case name).
    bool AddUser(const std::string& user, const std::string& password) const;
    // The letters in the user's Maildir (new and cur), oldest first by file
    // name, each as its bytes.
    std::vector<std::string> Letters(const std::string& user) const;
    // Waits until the user's Maildir holds at least count letters (exim
    // delivers just after its 250 reply); returns them, or what there is
    // after timeoutMs.
    std::vector<std::string> WaitForLetters(const std::string& user, size_t count,
                                            int timeoutMs = 10000) const;
    // Empties every mailbox; the servers run on.
    bool Reset() const { return process_.Reset(); }

private:
    cServerProcess& process_;
};

// INN 2.7: innd on Port() hands every client from 127.0.0.1 to a reader that
// may read, post and use NEWNEWS without logging in, and may log in;
// AuthPort() is an nnrpd that answers 480 until AUTHINFO USER/PASS. Both
// offer STARTTLS (the Good certificate of eTestCert); NntpsPort() is a
// reader like Port()'s that speaks TLS at once.
class cNewsServer {
public:
    struct cUser {
        const char* name;
        const char* password;
    };
    static constexpr cUser kUsers[] = {{"alice", "alice-pw"}, {"bob", "bob-pw"}};
    // The groups of a fresh instance (names are case-sensitive).
    static constexpr const char* kGroups[] = {"test.a", "test.b", "test.Mixed"};

    cNewsServer() : process_(cServerProcess::Get("inn")) {}
    cServerProcess& Process() const { return process_; }
    int Port() const { return process_.Port("NNTP"); }
    int AuthPort() const { return process_.Port("NNTP_AUTH"); }
    int NntpsPort() const { return process_.Port("NNTPS"); }

    // A new group at run time (flag 'y' open, 'n' no posting, 'm' moderated).
    bool AddGroup(const std::string& name, char flag = 'y', std::string* error = nullptr) const;
    // Feeds an article (LF line ends; it needs Path, From, Newsgroups,
    // Subject, Date and Message-ID, and an empty line before the body, which
    // may be empty) as a peer would: raw 8-bit headers and long lines get in.
    // False with innd's answer in error when refused.
    bool Inject(const std::string& article, std::string* error = nullptr) const;
    // Every group empty again (a restart, about two seconds).
    bool Reset() const { return process_.Reset(); }

private:
    cServerProcess& process_;
};
