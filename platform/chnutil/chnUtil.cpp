/*
 * Keeps one process-wide message channel over a Linux abstract Unix stream socket, driven through
 * the C entry points below. Parameters are stored first under FParamMu. Run copies them, builds
 * the socket name from the peer name, a hash of a folder and an optional key, and then either
 * listens or connects again every 100 ms as a client. Loop polls a wake eventfd, the listener and
 * the connections, and splits the received bytes into frames with chn::TakeFrames. Each frame goes
 * either straight to the callback on the loop thread or through a queue to the delivery thread.
 * Stop wakes the loop, joins both threads and closes every descriptor.
 */
#include "chnUtil.h"

#include "chnFrames.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A frame that announces more text than 64 MiB ends the reading of its connection, and Send
// refuses texts longer than this.
constexpr uint32_t kMaxFrameText = 64u * 1024u * 1024u;
// Time between connect attempts in client mode. It is also the poll timeout while no connection is
// open.
constexpr int kReconnectMs = 100;

// The socket is told apart from other installations' by the folder it serves.
uint64_t Fnv1a(const std::string& AText) {
    // 64-bit FNV-1a: each byte is XORed in and the hash is multiplied by the prime. The same
    // folder text always gives the same 16-hex-digit part of the name.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : AText) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string OwnFolder() {
    // dladdr finds the file that contains chnRun, so the default folder is the folder of this
    // library, not the working directory. It returns empty when dladdr fails.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&chnRun), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec);
    if (ec) p = info.dli_fname;
    return p.parent_path().string();
}

// weakly_canonical resolves the existing part of the path and keeps the input on error. Trailing
// slashes are trimmed so "/a/b/" and "/a/b" hash alike, while "/" itself is kept.
std::string CanonicalFolder(const std::string& ADir) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(ADir), ec);
    std::string s = ec ? ADir : p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool SameUserPeer(int AFd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A failing getsockopt counts as a different user, so such a peer is refused.
    if (getsockopt(AFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

using chn::PutU32;

struct TFrame {
    int Msg;
    std::string Text;
    // The connection the frame arrived on, used to route replies sent from its callback.
    int Fd;
};

// Set only while a callback runs on this thread, so that chnSendMsg called inside a callback
// answers on the connection the message came from. It is -1 at all other times.
thread_local int tlsCurrentFd = -1;

class TChannel {
  public:
    ~TChannel() { Stop(); }

    // Returns 1 for a known key with an accepted value and 0 otherwise. Flags are true only for
    // the exact text "1". Values are read at the next Run, except recv_msg, which each delivery
    // reads again.
    int SetParam(const std::string& AKey, const std::string& AValue) {
        std::lock_guard lk(FParamMu);
        if (AKey == "recv_msg") {
            char* end = nullptr;
            // Base-10 digits only, and the whole text must parse: "12ab" or an empty text is
            // refused.
            unsigned long long addr = std::strtoull(AValue.c_str(), &end, 10);
            if (end == AValue.c_str() || *end != '\0') return 0;
            // The callback comes as a number: the channel's parameters are texts.
            FRecv = reinterpret_cast<TChnRecvMsg>(  // NOLINT(performance-no-int-to-ptr): see above
                static_cast<uintptr_t>(addr));
            return 1;
        }
        if (AKey == "recv_msg_on_thread") {
            FRecvOnThread = AValue == "1";
            return 1;
        }
        if (AKey == "run_on_thread") {
            FRunOnThread = AValue == "1";
            return 1;
        }
        if (AKey == "listen") {
            FListen = AValue == "1";
            return 1;
        }
        if (AKey == "channel_dir") {
            FDir = AValue;
            return 1;
        }
        if (AKey == "channel_key") {
            // Up to 64 letters or digits. An empty key is accepted and leaves the key part out of
            // the name.
            if (AValue.size() > 64) return 0;
            for (char c : AValue)
                if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
            FKey = AValue;
            return 1;
        }
        return 0;
    }

    int Run(const std::string& AName) {
        // A second Run first shuts down the channel that was running.
        Stop();
        bool runOnThread;
        {
            std::lock_guard lk(FParamMu);
            std::string dir = FDir.empty() ? OwnFolder() : CanonicalFolder(FDir);
            char hex[17];
            std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(Fnv1a(dir)));
            // Abstract name: "\0" + peer + "." + folder hash [+ "." + key]. The
            // key is a secret shared by the two ends, so that nobody can take
            // the name before the listening end does.
            FSockName = std::string(1, '\0') + AName + "." + hex;
            if (!FKey.empty()) FSockName += "." + FKey;
            // The whole name, including its leading NUL, must fit in sun_path. Otherwise Run fails
            // before it opens anything.
            if (FSockName.size() >= sizeof(sockaddr_un::sun_path)) return 0;
            // The settings are copied into the run's own fields, so SetParam calls made while the
            // channel runs do not change the running mode.
            FListenMode = FListen;
            FRecvDirect = FRecvOnThread;
            runOnThread = FRunOnThread;
        }
        FStopFlag = false;
        // The eventfd exists only so that Stop can wake a poll that is waiting with no timeout.
        FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FWakeFd < 0) return 0;
        if (FListenMode && !OpenListener()) {
            CloseAll();
            return 0;
        }
        // The delivery thread is started only when callbacks are not run directly on the loop
        // thread.
        if (!FRecvDirect) FDeliver = std::thread([this] { DeliverLoop(); });
        if (runOnThread) {
            FLoop = std::thread([this] { Loop(); });
            return 1;
        }
        // Without run_on_thread, Run blocks the caller in Loop until Stop sets the stop flag, and
        // only then tears down.
        Loop();
        // The flag and the notify let DeliverLoop leave its wait so that the join can finish.
        FStopFlag = true;
        FQueueCv.notify_all();
        if (FDeliver.joinable()) FDeliver.join();
        CloseAll();
        return 1;
    }

    void Stop() {
        FStopFlag = true;
        if (FWakeFd >= 0) {
            uint64_t one = 1;
            // Any write makes the eventfd readable, which ends a poll that is waiting.
            [[maybe_unused]] auto n = write(FWakeFd, &one, sizeof(one));
        }
        FQueueCv.notify_all();
        // A callback may ask to stop the channel it runs on: it ends after the callback.
        if (FLoop.joinable()) {
            if (FLoop.get_id() == std::this_thread::get_id()) return;
            FLoop.join();
        }
        if (FDeliver.joinable()) {
            if (FDeliver.get_id() == std::this_thread::get_id()) return;
            FDeliver.join();
        }
        CloseAll();
    }

    // Builds one frame (message number, length, text); a null text sends an empty text. Returns 0
    // when no connection is open or a send fails, including after the 5 s send timeout set by
    // AddConn.
    int Send(int AMsg, const char* AText) {
        std::string frame;
        size_t len = AText ? std::strlen(AText) : 0;
        if (len > kMaxFrameText) return 0;
        frame.reserve(8 + len);
        PutU32(frame, static_cast<uint32_t>(AMsg));
        PutU32(frame, static_cast<uint32_t>(len));
        frame.append(AText ? AText : "", len);

        std::lock_guard lk(FConnMu);
        int fd = -1;
        // Reply target in order: the connection of the frame whose callback is running, then the
        // connection that last delivered a frame, then the newest connection. Each is used only
        // while it is still in FConns.
        if (tlsCurrentFd >= 0 && IsOpen(tlsCurrentFd))
            fd = tlsCurrentFd;
        else if (FLastFd >= 0 && IsOpen(FLastFd))
            fd = FLastFd;
        else if (!FConns.empty())
            fd = FConns.back();
        if (fd < 0) return 0;
        size_t off = 0;
        while (off < frame.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // The loop resends until the whole frame is written.
            ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            off += static_cast<size_t>(n);
        }
        return 1;
    }

  private:
    // Bytes received on one connection that do not yet make a whole frame. It is owned by Loop's
    // local vector only.
    struct TConnBuf {
        int Fd;
        std::string In;
    };

    bool IsOpen(int AFd) const {
        for (int fd : FConns)
            if (fd == AFd) return true;
        return false;
    }

    sockaddr_un Address(socklen_t& ALen) const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, FSockName.data(), FSockName.size());
        // The length counts the name bytes exactly, with its leading NUL and no terminator, as
        // abstract socket names need.
        ALen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + FSockName.size());
        return addr;
    }

    bool OpenListener() {
        FListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FListenFd < 0) return false;
        socklen_t len;
        sockaddr_un addr = Address(len);
        // bind fails while another process listens on the same name, and Run then returns 0.
        if (bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(FListenFd, 8) != 0) {
            close(FListenFd);
            FListenFd = -1;
            return false;
        }
        return true;
    }

    int TryConnect() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        socklen_t len;
        sockaddr_un addr = Address(len);
        // connect fails while no end listens. Loop then tries again after kReconnectMs.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || !SameUserPeer(fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void AddConn(int AFd, std::vector<TConnBuf>& ABufs) {
        timeval tv{5, 0};  // a peer that stops reading must not block a sender for ever
        setsockopt(AFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::lock_guard lk(FConnMu);
        FConns.push_back(AFd);
        ABufs.push_back({AFd, {}});
    }

    // Clears FLastFd so that Send never picks a descriptor that has just been closed.
    void DropConn(int AFd) {
        std::lock_guard lk(FConnMu);
        std::erase(FConns, AFd);
        if (FLastFd == AFd) FLastFd = -1;
        close(AFd);
    }

    void Dispatch(TFrame&& AFrame) {
        if (FRecvDirect) {
            TChnRecvMsg cb;
            {
                std::lock_guard lk(FParamMu);
                cb = FRecv;
            }
            if (!cb) return;
            tlsCurrentFd = AFrame.Fd;
            cb(AFrame.Msg, AFrame.Text.c_str());
            tlsCurrentFd = -1;
            return;
        }
        std::lock_guard lk(FQueueMu);
        FQueue.push_back(std::move(AFrame));
        FQueueCv.notify_one();
    }

    void DeliverLoop() {
        for (;;) {
            TFrame f;
            {
                std::unique_lock lk(FQueueMu);
                FQueueCv.wait(lk, [this] { return FStopFlag || !FQueue.empty(); });
                // Frames still queued when the stop flag is set are dropped, and CloseAll clears
                // them.
                if (FStopFlag) return;
                f = std::move(FQueue.front());
                FQueue.pop_front();
            }
            TChnRecvMsg cb;
            {
                std::lock_guard lk(FParamMu);
                cb = FRecv;
            }
            // Frames that arrive before a callback is set are discarded.
            if (!cb) continue;
            tlsCurrentFd = f.Fd;
            cb(f.Msg, f.Text.c_str());
            tlsCurrentFd = -1;
        }
    }

    // Reads what is there; returns false when the connection is finished.
    bool ReadConn(TConnBuf& AConn) {
        char buf[65536];
        ssize_t n = recv(AConn.Fd, buf, sizeof(buf), 0);
        // A read of 0 bytes means the peer closed, and an error other than EINTR or EAGAIN also
        // ends the connection.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        AConn.In.append(buf, static_cast<size_t>(n));
        // Returns false for an oversized frame, so the connection is dropped with its buffered
        // bytes. Once the stop flag is set, no more frames are taken and the rest stay in the
        // buffer.
        return chn::TakeFrames(AConn.In, kMaxFrameText, [&](int AMsg, std::string AText) {
            {
                std::lock_guard lk(FConnMu);
                FLastFd = AConn.Fd;
            }
            Dispatch(TFrame{AMsg, std::move(AText), AConn.Fd});
            return !FStopFlag;
        });
    }

    void Loop() {
        std::vector<TConnBuf> bufs;
        auto nextTry = std::chrono::steady_clock::now();
        while (!FStopFlag) {
            // In client mode only one connection is kept. A new attempt is made only when none is
            // open and the retry time has come.
            if (!FListenMode && bufs.empty() && std::chrono::steady_clock::now() >= nextTry) {
                int fd = TryConnect();
                if (fd >= 0)
                    AddConn(fd, bufs);
                else
                    nextTry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReconnectMs);
            }
            std::vector<pollfd> fds;
            fds.push_back({FWakeFd, POLLIN, 0});
            if (FListenFd >= 0) fds.push_back({FListenFd, POLLIN, 0});
            for (auto& c : bufs) fds.push_back({c.Fd, POLLIN, 0});
            // While listening or connected, poll has no timeout and returns only for data, a new
            // connection or the wake eventfd.
            int timeout = (!FListenMode && bufs.empty()) ? kReconnectMs : -1;
            int rc = poll(fds.data(), fds.size(), timeout);
            if (rc < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (FStopFlag) break;
            // Index 0 is the wake eventfd. Only Stop writes it, after setting the stop flag, so it
            // is never read here.
            size_t idx = 1;
            if (FListenFd >= 0) {
                if (fds[idx].revents & POLLIN) {
                    int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        if (SameUserPeer(fd))
                            AddConn(fd, bufs);
                        else
                            close(fd);
                    }
                }
                ++idx;
            }
            // Finished connections are removed after the scan, so bufs keeps the entries the fds
            // indexes refer to while they are read.
            std::vector<int> finished;
            for (size_t i = 0; idx + i < fds.size(); ++i) {
                if (fds[idx + i].revents == 0) continue;
                int fd = fds[idx + i].fd;
                for (auto& c : bufs) {
                    if (c.Fd == fd && !ReadConn(c)) finished.push_back(fd);
                }
                if (FStopFlag) break;
            }
            for (int fd : finished) {
                std::erase_if(bufs, [fd](const TConnBuf& c) { return c.Fd == fd; });
                DropConn(fd);
            }
        }
        for (auto& c : bufs) DropConn(c.Fd);
    }

    // Closes whatever is left, whether Loop ended normally or was never run, and drops undelivered
    // frames.
    void CloseAll() {
        {
            std::lock_guard lk(FConnMu);
            for (int fd : FConns) close(fd);
            FConns.clear();
            FLastFd = -1;
        }
        if (FListenFd >= 0) close(FListenFd);
        FListenFd = -1;
        if (FWakeFd >= 0) close(FWakeFd);
        FWakeFd = -1;
        std::lock_guard lk(FQueueMu);
        FQueue.clear();
    }

    std::mutex FParamMu;
    TChnRecvMsg FRecv = nullptr;
    bool FRecvOnThread = false;
    bool FRunOnThread = false;
    bool FListen = false;
    std::string FKey;
    std::string FDir;

    std::string FSockName;
    bool FListenMode = false;
    bool FRecvDirect = false;
    std::atomic<bool> FStopFlag{false};
    int FWakeFd = -1;
    int FListenFd = -1;
    std::thread FLoop;
    std::thread FDeliver;

    std::mutex FConnMu;
    std::vector<int> FConns;
    int FLastFd = -1;

    std::mutex FQueueMu;
    std::condition_variable FQueueCv;
    std::deque<TFrame> FQueue;
};

TChannel& Channel() {
    // One channel per process, built on first use. Its destructor calls Stop when the program
    // exits.
    static TChannel channel;
    return channel;
}

}  // namespace

extern "C" {

int chnSetParam(const char* AKey, const char* AValue) {
    // A null key or value returns 0 without touching the channel.
    if (!AKey || !AValue) return 0;
    return Channel().SetParam(AKey, AValue);
}

int chnSendMsg(int AMsg, const char* AText) {
    return Channel().Send(AMsg, AText);
}

int chnRun(const char* AName, int /*AReserved*/) {
    // A null or empty peer name returns 0. The second argument is not used.
    if (!AName || !*AName) return 0;
    return Channel().Run(AName);
}

void chnStop(void) {
    Channel().Stop();
}
}
