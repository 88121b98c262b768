// A TCP dialogue with a line-based server on 127.0.0.1 (SMTP, POP3, NNTP,
// Protocol A), for tests that check a real server, or what a client left on
// it, without the project's own client code. Blocking, with a time limit on
// every read. TLS can be put under it (OpenSSL, directly): at once for an
// implicit-TLS port, or after the server agreed to STARTTLS or STLS.
#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class cLineClient {
public:
    cLineClient() = default;
    ~cLineClient() { Close(); }
    cLineClient(const cLineClient&) = delete;
    cLineClient& operator=(const cLineClient&) = delete;

    // Connects to 127.0.0.1:port.
    bool Connect(int port, int timeoutMs = 5000);
    void Close();
    bool Connected() const { return fd_ >= 0; }
    // What went wrong last (a closed connection, a time-out, errno's text).
    const std::string& Error() const { return error_; }

    // Sends the bytes as they are, in one write where the system allows.
    bool Send(const std::string& bytes);
    // Sends the line with CR LF.
    bool SendLine(const std::string& line) { return Send(line + "\r\n"); }

    // The next line without its LF (and a CR before it); nothing when the
    // connection closed or no whole line came within timeoutMs.
    std::optional<std::string> ReadLine(int timeoutMs = 5000);
    // The lines of a multi-line answer up to the line "." (not included),
    // with dot-stuffing undone.
    std::optional<std::vector<std::string>> ReadDotBlock(int timeoutMs = 5000);
    // SendLine, then the next line.
    std::string Command(const std::string& line, int timeoutMs = 5000);

    // The TLS handshake, trusting only the certificates in caFile and
    // checking the server's certificate against hostName (a name, also
    // sent as SNI, or an IP address). Refused when the server sent anything
    // not yet read. False when it failed; VerifyResult() then says whether
    // the certificate was the reason, Error() what OpenSSL said.
    bool StartTls(const std::string& caFile, const std::string& hostName, int timeoutMs = 5000);
    bool Encrypted() const { return ssl_ != nullptr && handshakeDone_; }
    // X509_V_OK, or the X509_V_ERR_... code of the certificate's fault.
    long VerifyResult() const { return verifyResult_; }
    // The server certificate's SHA-256 fingerprint ("AB:CD:..."), its
    // subject ("CN=...") and its issuer, once the server sent it (also
    // after a refusal).
    const std::string& PeerSha256() const { return peerSha256_; }
    const std::string& PeerSubject() const { return peerSubject_; }
    const std::string& PeerIssuer() const { return peerIssuer_; }

private:
    // Waits until the socket is ready for events, up to the deadline.
    bool Wait(short events, int timeoutMs);
    // One read of at most size bytes (through TLS when on): > 0 bytes,
    // 0 closed, -1 failed, -2 nothing yet (EAGAIN: wait for readEvents).
    long ReadSome(char* into, size_t size, short& readEvents);
    void EndTls();
    // Keeps the server's certificate, which a refused handshake drops.
    static int KeepPeer(int preverified, X509_STORE_CTX* store);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool handshakeDone_ = false;
    long verifyResult_ = 0;
    std::string peerSha256_, peerSubject_, peerIssuer_;
    std::string buffer_;
    std::string error_;
};
