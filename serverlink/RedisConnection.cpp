/*
 * TTcpClient is a TCP client with its own receive buffer. Connect resolves the host and tries each
 * address in turn, with a non-blocking connect bounded by poll and an optional local port bind,
 * then switches the socket to blocking with send and receive time-outs. ReadLn and ReadBytes take
 * bytes from FBuffer, which Fill tops up one recv at a time, under one ReadTimeout deadline for
 * the whole line or block. TRedisConnection owns one TTcpClient, creates it in Connect and drops
 * it in Disconnect, and turns its connect and disconnect callbacks into FConnected and
 * FOnNetChange(true/false). Its ReadBytes also consumes a bulk string's closing CRLF and converts
 * non-ASCII data with AnsiToUtf8.
 */
#include "serverlink/RedisConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <chrono>

#include "foundation/uCodePage.h"
#include "foundation/uTextUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives both exception types one message form; a failed lookup of host h gives "Socket Error # 0
// Host not found: h".
std::string SocketMessage(int AErrorCode, const std::string& AText) {
    return "Socket Error # " + std::to_string(AErrorCode) + " " + AText;
}

// errno is read first so that building the message cannot overwrite it; unlike RaiseSocketError,
// this never marks the peer as gone.
[[noreturn]] void RaiseLastError() {
    int err = errno;
    throw ESocketError(err, SystemErrorText(err));
}

// Milliseconds left until ADeadline; -1 (no bound) when AUnbounded.
int RemainingMs(bool AUnbounded, Clock::time_point ADeadline) {
    // Clamped at 0 once the deadline has passed, because a negative poll time-out would wait
    // without bound.
    if (AUnbounded) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll() on one descriptor, restarted after signals with the time left.
int PollOne(int AFd, short AEvents, int ATimeoutMs, short* ARevents) {
    // The deadline is fixed once, so a restart after EINTR never stretches the total wait: with
    // 500 ms and a signal at 300 ms, the next poll gets about 200 ms.
    bool unbounded = ATimeoutMs < 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(unbounded ? 0 : ATimeoutMs);
    for (;;) {
        pollfd p{AFd, AEvents, 0};
        int rc = poll(&p, 1, RemainingMs(unbounded, deadline));
        if (rc < 0 && errno == EINTR) continue;
        // revents is also filled on a time-out (0) or a failure, so callers never read it
        // uninitialised.
        if (ARevents) *ARevents = p.revents;
        return rc;
    }
}

// Pure-ASCII data needs no conversion and is returned as read.
bool IsAscii(const std::string& AText) {
    for (unsigned char c : AText)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

ESocketError::ESocketError(int AErrorCode, const std::string& AMsg)
    : std::runtime_error(SocketMessage(AErrorCode, AMsg)), FErrorCode(AErrorCode) {}

ECouldNotBindSocket::ECouldNotBindSocket(int AErrorCode, const std::string& AMsg)
    : std::runtime_error("Could not bind socket. " + SocketMessage(AErrorCode, AMsg)),
      FErrorCode(AErrorCode) {}

// ---------------------------------------------------------------------------
// TTcpClient

TTcpClient::~TTcpClient() {
    CloseSocket();
}

// Clearing the buffer and counters keeps unread bytes from an old socket from being taken as
// replies on the next one; every failed connect attempt also passes through here.
void TTcpClient::CloseSocket() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
    FBuffer.clear();
    FBufferPos = 0;
    FReceivedSinceWrite = 0;
    FPeerGone = false;
}

// A reset or broken pipe means the peer has dropped the link, so FPeerGone is set before throwing.
void TTcpClient::RaiseSocketError() {
    int err = errno;
    if (err == EPIPE || err == ECONNRESET) FPeerGone = true;
    throw ESocketError(err, SystemErrorText(err));
}

void TTcpClient::Connect() {
    if (FSocket >= 0) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &hints, &found);
    // getaddrinfo errors are not errno values; only EAI_SYSTEM carries one, otherwise the code is
    // 0.
    if (gai != 0) throw ESocketError(gai == EAI_SYSTEM ? errno : 0, "Host not found: " + Host);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

    // Used only if the address list yields no attempt at all; each attempt otherwise records its
    // own error.
    int lastError = ECONNREFUSED;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Non-blocking so that connect can be bounded by ConnectTimeout through poll.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) RaiseLastError();
        // Stored at once so that CloseSocket closes this descriptor on every failure path below.
        FSocket = fd;
        // Binds the chosen local port on the wildcard address of the same family as the target
        // address.
        if (BoundPort > 0) {
            sockaddr_storage local{};
            socklen_t len;
            if (ai->ai_family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&local);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_any;
                a->sin6_port = htons(static_cast<uint16_t>(BoundPort));
                len = sizeof(sockaddr_in6);
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&local);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_ANY);
                a->sin_port = htons(static_cast<uint16_t>(BoundPort));
                len = sizeof(sockaddr_in);
            }
            // A bind failure ends the whole Connect; no further address is tried.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
                int err = errno;
                CloseSocket();
                throw ECouldNotBindSocket(err, SystemErrorText(err));
            }
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                short rev = 0;
                // ConnectTimeout of 0 or less waits without bound; a time-out throws at once
                // without trying later addresses.
                int rc = PollOne(fd, POLLOUT, ConnectTimeout > 0 ? ConnectTimeout : -1, &rev);
                if (rc == 0) {
                    CloseSocket();
                    throw ESocketError(ETIMEDOUT, "Connect timed out.");
                }
                socklen_t elen = sizeof(err);
                // SO_ERROR holds the result of the pending connect; if poll or getsockopt itself
                // fails, errno is taken instead.
                if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
            }
        }
        if (err == 0) {
            int one = 1;
            // Disables Nagle batching so that a short command is sent at once.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // Blocking from here on; the read time-out bounds reads and writes.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (ReadTimeout > 0) {
                // ReadTimeout 2500 gives {2, 500000}. With SO_SNDTIMEO a stalled send returns
                // EAGAIN, which Write reports as "Write timed out.".
                timeval tv{ReadTimeout / 1000, static_cast<suseconds_t>(ReadTimeout % 1000) * 1000};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            }
            // Fired only after the socket is fully set up, so the handler can use it.
            if (OnConnected) OnConnected();
            return;
        }
        // Records this address's failure and moves on to the next resolved address.
        lastError = err;
        CloseSocket();
        // An address-in-use failure belongs to the bound port, not to this
        // address of the host: the caller decides about another port.
        if (err == EADDRINUSE || err == EADDRNOTAVAIL) break;
    }
    throw ESocketError(lastError, SystemErrorText(lastError));
}

// Silent when no socket is open, so a second call raises no second down event.
void TTcpClient::Disconnect() {
    if (FSocket < 0) return;
    ::shutdown(FSocket, SHUT_RDWR);
    CloseSocket();
    if (OnDisconnected) OnDisconnected();
}

bool TTcpClient::Connected() {
    if (FSocket < 0) return false;
    // Unread buffered bytes count as connected without touching the socket.
    if (FBufferPos < FBuffer.size()) return true;
    char c;
    // A non-blocking peek: data or EAGAIN means the link is open; 0 (orderly close) or any other
    // error means it is not.
    ssize_t n = ::recv(FSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
}

void TTcpClient::Write(const std::string& ABytes) {
    if (FSocket < 0) throw ESocketError(ENOTCONN, "Not Connected");
    // Resets the count of bytes received for this exchange.
    FReceivedSinceWrite = 0;
    size_t sent = 0;
    while (sent < ABytes.size()) {
        // MSG_NOSIGNAL turns a dead peer into EPIPE instead of SIGPIPE, so RaiseSocketError can
        // record it.
        ssize_t n = ::send(FSocket, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw ESocketError(ETIMEDOUT, "Write timed out.");
        RaiseSocketError();
    }
}

bool TTcpClient::Fill(bool AFirst, int ATimeoutMs) {
    if (FSocket < 0) throw ESocketError(ENOTCONN, "Not Connected");
    // A fully consumed buffer is emptied; more than 64 KiB of consumed prefix is erased, so the
    // buffer never grows without bound while the unread tail is kept.
    if (FBufferPos > 0 && FBufferPos == FBuffer.size()) {
        FBuffer.clear();
        FBufferPos = 0;
    } else if (FBufferPos > 65536) {
        FBuffer.erase(0, FBufferPos);
        FBufferPos = 0;
    }
    // The socket is blocking with SO_RCVTIMEO = ReadTimeout, so the first read
    // of a line or block is one system call; later reads of the same line wait
    // only for the time left, through poll.
    if (!AFirst) {
        // Later reads wait only for the time left; a time-out returns false.
        int rc = PollOne(FSocket, POLLIN, ATimeoutMs, nullptr);
        if (rc == 0) return false;
        if (rc < 0) RaiseLastError();
    }
    for (;;) {
        char chunk[16384];
        ssize_t n = ::recv(FSocket, chunk, sizeof(chunk), 0);
        if (n > 0) {
            FBuffer.append(chunk, static_cast<size_t>(n));
            FReceivedSinceWrite += static_cast<size_t>(n);
            return true;
        }
        // recv returning 0 means the peer closed the connection.
        if (n == 0) {
            FPeerGone = true;
            throw ESocketError(ECONNRESET, "Connection Closed Gracefully.");
        }
        if (errno == EINTR) continue;
        // EAGAIN here is the SO_RCVTIMEO time-out, reported as false rather than thrown.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        RaiseSocketError();
    }
}

// On a time-out it returns an empty string, which is the same result as an empty line.
std::string TTcpClient::ReadLn() {
    bool unbounded = ReadTimeout <= 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(unbounded ? 0 : ReadTimeout);
    size_t searchFrom = FBufferPos;
    bool first = true;
    for (;;) {
        size_t lf = FBuffer.find('\n', searchFrom);
        if (lf != std::string::npos) {
            size_t end = lf;
            // end > FBufferPos keeps a bare "\n" from looking before the start of the line.
            if (end > FBufferPos && FBuffer[end - 1] == '\r') --end;
            std::string line = FBuffer.substr(FBufferPos, end - FBufferPos);
            FBufferPos = lf + 1;
            return line;
        }
        size_t scanned = FBuffer.size() - FBufferPos;
        // Unread bytes with no LF beyond kMaxLineBytes end the read with EMSGSIZE.
        if (scanned > kMaxLineBytes)
            throw ESocketError(EMSGSIZE,
                               "reply line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        if (!Fill(first, RemainingMs(unbounded, deadline))) return std::string();
        first = false;
        // Fill may compact the buffer and move FBufferPos, so the scan resumes from the new
        // position: 10 unread bytes without LF are not searched again.
        searchFrom = FBufferPos + scanned;
    }
}

// Unlike ReadLn, a time-out here throws, because a partial block cannot be returned.
std::string TTcpClient::ReadBytes(size_t ACount) {
    bool unbounded = ReadTimeout <= 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(unbounded ? 0 : ReadTimeout);
    bool first = true;
    while (FBuffer.size() - FBufferPos < ACount) {
        if (!Fill(first, RemainingMs(unbounded, deadline))) throw ESocketError(ETIMEDOUT, "Read timed out.");
        first = false;
    }
    std::string bytes = FBuffer.substr(FBufferPos, ACount);
    FBufferPos += ACount;
    return bytes;
}

bool TTcpClient::WaitReadable(int ATimeoutMs) {
    if (FSocket < 0) throw ESocketError(ENOTCONN, "Not Connected");
    // Buffered bytes count as readable without polling.
    if (FBufferPos < FBuffer.size()) return true;
    short rev = 0;
    int rc = PollOne(FSocket, POLLIN, ATimeoutMs, &rev);
    if (rc < 0) RaiseLastError();
    return rc > 0;
}

// ---------------------------------------------------------------------------
// TRedisConnection

TRedisConnection::~TRedisConnection() {
    // Disconnect runs the net-change handler, so exceptions are swallowed to keep them out of the
    // destructor.
    try {
        Disconnect();
    } catch (...) {
    }
}

TTcpClient& TRedisConnection::Client() {
    if (!fClient) throw ESocketError(ENOTCONN, "Not Connected");
    return *fClient;
}

void TRedisConnection::Connect(const std::string& aHost, int aPort, int aBoundPort, int AConnectTimeout,
                               int AReadTimeout) {
    // Does nothing while a client object exists.
    if (fClient) return;
    fClient = std::make_unique<TTcpClient>();
    fClient->ConnectTimeout = AConnectTimeout;
    // The callbacks capture this; they live in the TTcpClient this connection owns.
    fClient->OnConnected = [this] {
        FConnected = true;
        if (FOnNetChange) FOnNetChange(true);
    };
    fClient->OnDisconnected = [this] {
        FConnected = false;
        if (FOnNetChange) FOnNetChange(false);
    };
    fClient->ReadTimeout = AReadTimeout;
    fClient->Host = aHost;
    fClient->Port = aPort;
    fClient->BoundPort = aBoundPort;
    fClient->Connect();
}

void TRedisConnection::Disconnect() {
    if (!fClient) return;
    // Moved out first so that fClient is already null when OnDisconnected runs, and IsConnected is
    // false inside the handler; the client is destroyed at the end of the scope.
    std::unique_ptr<TTcpClient> client = std::move(fClient);
    client->Disconnect();
}

bool TRedisConnection::IsConnected() {
    return fClient && fClient->Connected();
}

void TRedisConnection::WriteLn(const std::string& aText) {
    Client().Write(aText);
}

std::string TRedisConnection::ReadLn() {
    return Client().ReadLn();
}

std::string TRedisConnection::ReadBytes(int count) {
    // RESP marks a null bulk string with -1; any negative count gives an empty string without
    // reading.
    if (count < 0) return std::string();
    // Reads the closing CRLF as well and then drops it: "$3" followed by "abc\r\n" reads 5 bytes
    // and keeps "abc".
    std::string bytes = Client().ReadBytes(static_cast<size_t>(count) + 2);
    bytes.resize(static_cast<size_t>(count));
    return IsAscii(bytes) ? bytes : AnsiToUtf8(bytes);
}

bool TRedisConnection::WaitReadable(int ATimeoutMs) {
    return Client().WaitReadable(ATimeoutMs);
}
