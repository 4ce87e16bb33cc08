/*
 * Provides loopback test peers that speak the Redis wire format. Free helpers pick a free port and
 * send one encoded command over a short-lived connection, reading only the first reply line.
 * TRedisTestServer runs redis-server as a child process on its own port and temporary folder, and
 * polls with PING until the server answers. TScriptedPeer binds an ephemeral listener and runs one
 * background thread that accepts connections one after another. That thread parses each incoming
 * command array, records it under FLock and answers from the reply script. FStop, set by the
 * destructor, ends every poll loop within about 50 ms.
 */
#include "support/RedisTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <stdexcept>

namespace {

int ConnectLoopback(int APort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(APort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // A 2 s receive timeout makes recv fail instead of blocking forever when the server never
    // answers.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Encodes a RESP array of bulk strings, so {"PING"} becomes "*1\r\n$4\r\nPING\r\n".
std::string EncodeCommand(const std::vector<std::string>& AArgs) {
    std::string out = "*" + std::to_string(AArgs.size()) + "\r\n";
    for (const auto& a : AArgs) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// Parses one complete RESP command array from the front of ABuf; false when
// more bytes are needed.
bool TakeCommand(std::string& ABuf, std::vector<std::string>& AArgs) {
    // pos walks the buffer without consuming it, and bytes are erased only once a whole command is
    // parsed, so a partial command stays in place for the next recv.
    size_t pos = 0;
    auto line = [&](std::string& out) {
        size_t e = ABuf.find("\r\n", pos);
        if (e == std::string::npos) return false;
        out = ABuf.substr(pos, e - pos);
        pos = e + 2;
        return true;
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return false;
    int n = atoi(head.c_str() + 1);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
        std::string len;
        if (!line(len)) return false;
        // A header of "$4" gives length 4, and the data plus its trailing "\r\n" must be fully
        // present; otherwise the function waits for more bytes.
        auto l = static_cast<size_t>(atoi(len.c_str() + 1));
        if (ABuf.size() < pos + l + 2) return false;
        args.push_back(ABuf.substr(pos, l));
        pos += l + 2;
    }
    ABuf.erase(0, pos);
    AArgs = std::move(args);
    return true;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so the port is only known to have been free at that moment.
int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(a.sin_port);
}

std::string RawRedisCommand(int APort, const std::vector<std::string>& AArgs) {
    int fd = ConnectLoopback(APort);
    if (fd < 0) return std::string();
    std::string cmd = EncodeCommand(AArgs);
    std::string reply;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. A short send leaves
    // the reply empty.
    if (::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
        char buf[4096];
        // Reads until the first line end arrives, the peer closes, or the receive timeout makes
        // recv fail.
        while (reply.find("\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    size_t e = reply.find("\r\n");
    return e == std::string::npos ? std::string() : reply.substr(0, e);
}

// ---------------------------------------------------------------------------
// TRedisTestServer

TRedisTestServer::TRedisTestServer(std::vector<std::string> AExtraArgs)
    : FPort(FreeLoopbackPort()), FExtraArgs(std::move(AExtraArgs)) {
    char tmpl[] = "/tmp/ec-redis-XXXXXX";
    if (mkdtemp(tmpl)) FDir = tmpl;
}

TRedisTestServer::~TRedisTestServer() {
    Kill();
    if (!FDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
}

bool TRedisTestServer::Start() {
    // The empty "--save" argument and "--appendonly no" turn persistence off. The extra arguments
    // are appended after these options.
    std::vector<std::string> argv{"redis-server",
                                  "--port",
                                  std::to_string(FPort),
                                  "--bind",
                                  "127.0.0.1",
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--loglevel",
                                  "warning",
                                  "--dir",
                                  FDir,
                                  "--daemonize",
                                  "no"};
    argv.insert(argv.end(), FExtraArgs.begin(), FExtraArgs.end());
    FProcess = std::make_unique<TChildProcess>();
    TProcessOptions options;
    options.workDir = FDir;
    if (!FProcess->Start(argv, options)) {
        FError = FProcess->ErrorText();
        return false;
    }
    // Ready once PING is answered (NOAUTH also means it is up).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string reply = RawRedisCommand(FPort, {"PING"});
        // rfind with position 0 is a prefix test, so any "-NOAUTH ..." error also counts as a
        // server that is up.
        if (reply == "+PONG" || reply.rfind("-NOAUTH", 0) == 0) return true;
        if (!FProcess->IsRunning()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FError = "redis-server did not answer: " + FProcess->Output();
    return false;
}

// The process is reset after it is killed so that Start can create a fresh one, which is what
// Restart relies on.
void TRedisTestServer::Kill() {
    if (FProcess) FProcess->Kill();
    FProcess.reset();
}

// ---------------------------------------------------------------------------
// TScriptedPeer

TScriptedPeer::TScriptedPeer(std::vector<std::string> AReplies) : FReplies(std::move(AReplies)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The zeroed address has port 0, so the kernel assigns the port. On failure the listener is
    // closed and the constructor throws before any thread starts.
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(FListen, 8) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(FListen);
        throw std::runtime_error("scripted peer: no loopback listener");
    }
    FPort = ntohs(a.sin_port);
    // The thread starts only after FPort and FListen are set, because Run reads FListen.
    FThread = std::thread([this] { Run(); });
}

// FStop makes Run and Serve leave their 50 ms poll loops, so join returns shortly. The listener is
// closed only after the thread has stopped using it.
TScriptedPeer::~TScriptedPeer() {
    FStop = true;
    FThread.join();
    ::close(FListen);
}

std::vector<std::vector<std::string>> TScriptedPeer::Commands() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCommands;
}

void TScriptedPeer::Run() {
    while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        // Polling with a 50 ms timeout instead of blocking in accept lets the loop notice FStop.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The counter is incremented before serving, so Connections() includes a connection that
        // is still being served.
        ++FConnections;
        // Serving inline means a second client waits in the listen backlog until the current
        // connection ends.
        Serve(fd);
        ::close(fd);
    }
}

void TScriptedPeer::Serve(int AFd) {
    std::string buf;
    // next starts at 0 for every connection, so each connection replays the script from its first
    // reply.
    size_t next = 0;
    while (!FStop && next < FReplies.size()) {
        pollfd p{AFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(AFd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        std::vector<std::string> args;
        // One recv can carry several commands, and each complete one takes the next reply. For
        // example, with replies {"+OK\r\n", kSilence}, the first command gets +OK and the second
        // is recorded but gets no answer.
        while (next < FReplies.size() && TakeCommand(buf, args)) {
            {
                std::lock_guard<std::mutex> lock(FLock);
                FCommands.push_back(args);
            }
            const std::string& reply = FReplies[next++];
            // Returning here lets Run close the socket, so the client sees the connection drop
            // without a reply.
            if (reply == kHangUp) return;
            if (reply != kSilence) ::send(AFd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    // Keep a silent connection open until the client gives up or the test ends.
    while (!FStop) {
        pollfd p{AFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char chunk[256];
        if (::recv(AFd, chunk, sizeof(chunk), 0) <= 0) return;
    }
}
