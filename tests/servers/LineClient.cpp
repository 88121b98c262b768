#include "servers/LineClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
            soError != 0) {
            error_ = soError ? std::strerror(soError) : "connect timed out";
            Close();
            return false;
        }
    }
    // Small request/answer dialogues: no Nagle delay on our side.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void cLineClient::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffer_.clear();
}

bool cLineClient::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) {
            error_ = "not connected";
            return false;
        }
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 5000) != 1) {
                error_ = "send timed out";
                return false;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error_ = std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::optional<std::string> cLineClient::ReadLine(int timeoutMs) {
    if (fd_ >= 0) error_.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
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
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // Linux clears TCP_QUICKACK after use: arm it before each read so the
        // server's next reply is not held back by our delayed ACK.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        char chunk[16384];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            error_ = "connection closed";
            close(fd_);
            fd_ = -1;
        } else if (errno != EAGAIN && errno != EINTR) {
            error_ = std::strerror(errno);
            close(fd_);
            fd_ = -1;
        }
    }
}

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

std::string cLineClient::Command(const std::string& line, int timeoutMs) {
    if (!SendLine(line)) return "";
    return ReadLine(timeoutMs).value_or("");
}
