// The Redis reply reader over a real loopback connection: the bytes are what
// the server sends, then it closes its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>

#include "serverlink/RedisClient.h"
#include "serverlink/RedisConnection.h"

namespace {

// A listening socket on a free loopback port, made once.
int Listener(int& APort) {
    static int port = 0;
    static const int fd = [] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 4) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            __builtin_trap();
        port = ntohs(addr.sin_port);
        return s;
    }();
    APort = port;
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    // Within one socket buffer, so the server's side never blocks.
    if (ASize > 60000) return 0;
    int port = 0;
    const int listener = Listener(port);
    TRedisConnection conn;
    conn.Connect("127.0.0.1", port, 0, 2000, 2000);
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) return 0;
    size_t done = 0;
    while (done < ASize) {
        const ssize_t n = send(server, AData + done, ASize - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(server);  // the reader meets the end of the stream after the bytes
    try {
        for (int i = 0; i < 4; ++i) TRedisClient::ReadReply(conn);
    } catch (const std::exception&) {
    }
    return 0;
}
