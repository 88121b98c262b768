/*
 * A TCP line client for tests on the loopback address, with optional TLS through OpenSSL. The
 * socket is non-blocking: Send and ReadSome each take the TLS path when ssl_ is set and the plain
 * socket path otherwise, and signal a need to wait, which Wait turns into a poll. ReadLine gathers
 * bytes into buffer_ and hands out one line per call. StartTls may only follow Connect while
 * nothing is buffered. During its handshake KeepPeer records the peer certificate, and Close and
 * EndTls reset the connection state. A failure leaves its text in error_.
 */
#include "servers/LineClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/TestCerts.h"

namespace {

// Drains the whole OpenSSL error queue, joining the entries with "; ". If the queue is empty it
// returns a fixed text, so a TLS failure never leaves an empty error.
std::string OpenSslError() {
    unsigned long e = ERR_get_error();
    std::string text;
    while (e != 0) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
        e = ERR_get_error();
    }
    return text.empty() ? "TLS failed" : text;
}

// Prints the name in RFC 2253 form into a memory BIO. The BIO's data is not NUL-terminated, so the
// string is built from the returned length; a null name gives an empty string.
std::string NameText(X509_NAME* name) {
    if (!name) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}


}  // namespace

// Drops any earlier connection first. A non-blocking connect normally returns EINPROGRESS, so
// success is judged only after a poll for writability.
bool cLineClient::Connect(int port, int timeoutMs) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            error_ = std::strerror(errno);
            Close();
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        int soError = 0;
        socklen_t len = sizeof soError;
        // Writability alone means the connect has ended; SO_ERROR tells whether it succeeded.
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
            soError != 0) {
            // If the poll times out or fails, soError stays 0 and the text reads as a timeout.
            error_ = soError ? std::strerror(soError) : "connect timed out";
            Close();
            return false;
        }
    }
    // Small request/answer dialogues: no Nagle delay on our side.
    int one = 1;
    // The return value is ignored: a failure here only leaves the Nagle delay on.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// EndTls runs first so the SSL object is freed before its descriptor is closed. Clearing buffer_
// keeps stale bytes out of a later connection.
void cLineClient::Close() {
    EndTls();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffer_.clear();
}

// Retries on EINTR with the full timeout again. It returns true when poll reports the descriptor,
// error events included, and false on timeout or failure.
bool cLineClient::Wait(short events, int timeoutMs) {
    pollfd p{fd_, events, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r == 1;
    }
}

// Loops until every byte is out. Each stall may wait up to 5000 ms, but the whole call has no
// overall limit.
bool cLineClient::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) {
            error_ = "not connected";
            return false;
        }
        short waitFor = POLLOUT;
        if (ssl_) {
            // Clearing the queue first makes SSL_get_error and OpenSslError reflect only this
            // call.
            ERR_clear_error();
            int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                error_ = OpenSslError();
                return false;
            }
            // TLS can need to read before it can write, so the wait follows what SSL_get_error
            // asked for.
            waitFor = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE.
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                error_ = n == 0 ? "nothing sent" : std::strerror(errno);
                return false;
            }
        }
        if (!Wait(waitFor, 5000)) {
            error_ = "send timed out";
            return false;
        }
    }
    return true;
}

// Returns the byte count if above 0, 0 on an orderly close, -2 when the caller should poll for
// readEvents, and -1 on error with error_ set.
long cLineClient::ReadSome(char* into, size_t size, short& readEvents) {
    readEvents = POLLIN;
    if (ssl_) {
        ERR_clear_error();
        int n = SSL_read(ssl_, into, static_cast<int>(size));
        if (n > 0) return n;
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            readEvents = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return -2;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        error_ = OpenSslError();
        return -1;
    }
    ssize_t n = recv(fd_, into, size, 0);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -2;
    error_ = std::strerror(errno);
    return -1;
}

// error_ is cleared only while connected, so the reason for an earlier close stays readable. Lines
// already buffered are still handed out after a close, and one deadline covers the whole call.
std::optional<std::string> cLineClient::ReadLine(int timeoutMs) {
    if (fd_ >= 0) error_.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            // Strips one trailing CR, so CRLF and LF lines come out alike.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (fd_ < 0) {
            if (error_.empty()) error_ = "not connected";
            return std::nullopt;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            error_ = "no line within " + std::to_string(timeoutMs) + " ms";
            return std::nullopt;
        }
        // Linux clears TCP_QUICKACK after use: arm it before each read so the
        // server's next reply is not held back by our delayed ACK.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        char chunk[16384];
        short events = POLLIN;
        long n = ReadSome(chunk, sizeof chunk, events);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
        } else if (n == -2) {
            // The result is ignored because the loop checks the deadline again anyway.
            Wait(events, static_cast<int>(left));
        } else {
            if (n == 0) error_ = "connection closed";
            // Close also clears buffer_, so a partial line is lost. The next pass finds no
            // descriptor and returns nullopt with this reason.
            std::string why = error_;
            Close();
            error_ = why;
        }
    }
}

// Reads a block ended by a line holding only ".", removing one leading dot from other lines. Each
// line gets its own timeout, and a failure partway returns nullopt and drops the lines already
// read.
std::optional<std::vector<std::string>> cLineClient::ReadDotBlock(int timeoutMs) {
    std::vector<std::string> lines;
    for (;;) {
        auto line = ReadLine(timeoutMs);
        if (!line) return std::nullopt;
        if (*line == ".") return lines;
        if (!line->empty() && (*line)[0] == '.') line->erase(0, 1);
        lines.push_back(*line);
    }
}

// An empty result stands both for a failed send and for no reply.
std::string cLineClient::Command(const std::string& line, int timeoutMs) {
    if (!SendLine(line)) return "";
    return ReadLine(timeoutMs).value_or("");
}

// Resets the peer details first, so they describe only this handshake.
bool cLineClient::StartTls(const std::string& caFile, const std::string& hostName, int timeoutMs) {
    EndTls();
    verifyResult_ = X509_V_OK;
    peerSha256_.clear(), peerSubject_.clear(), peerIssuer_.clear();
    if (fd_ < 0) {
        error_ = "not connected";
        return false;
    }
    // What came in the clear before the handshake would otherwise be taken
    // as said inside it.
    if (!buffer_.empty()) {
        error_ = "data ahead of the TLS handshake";
        return false;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
        error_ = "cannot set up TLS with " + caFile + ": " + OpenSslError();
        EndTls();
        return false;
    }
    // KeepPeer returns the library's verdict unchanged, so with SSL_VERIFY_PEER a certificate that
    // fails verification fails the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, KeepPeer);
    ssl_ = SSL_new(ctx_);
    // App data points back to this object so the static KeepPeer can find it.
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set_app_data(ssl_, this) != 1) {
        error_ = OpenSslError();
        EndTls();
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in_addr ip{};
    // An IPv4 literal is checked against the certificate's IP addresses. A name gets a host check
    // without partial wildcards, and SNI is sent only for a name.
    if (inet_pton(AF_INET, hostName.c_str(), &ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_, hostName.c_str());
        SSL_set_tlsext_host_name(ssl_, hostName.c_str());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        int e = SSL_get_error(ssl_, r);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && left > 0) {
            Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left));
            continue;
        }
        // The verify result is read before Close frees ssl_.
        verifyResult_ = SSL_get_verify_result(ssl_);
        error_ = left <= 0 ? "TLS handshake timed out" : OpenSslError();
        if (verifyResult_ != X509_V_OK) error_ += " (" + std::string(X509_verify_cert_error_string(verifyResult_)) + ")";
        // Nothing more may go over this connection.
        Close();
        error_ = error_.empty() ? "TLS handshake failed" : error_;
        return false;
    }
    verifyResult_ = SSL_get_verify_result(ssl_);
    handshakeDone_ = true;
    return true;
}

// Called for each certificate in the chain. get0_cert returns the certificate being verified, not
// the current one in the chain, and the empty check records its details once per handshake.
int cLineClient::KeepPeer(int preverified, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<cLineClient*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (self && leaf && self->peerSha256_.empty()) {
        self->peerSha256_ = CertificateSha256(leaf);
        self->peerSubject_ = NameText(X509_get_subject_name(leaf));
        self->peerIssuer_ = NameText(X509_get_issuer_name(leaf));
    }
    return preverified;
}

// Frees the SSL object before its context and leaves the socket open; the pointers are nulled, so
// a second call does nothing more.
void cLineClient::EndTls() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    handshakeDone_ = false;
}
