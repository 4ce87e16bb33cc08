// Test peers for the server link: a real redis-server on a free loopback port,
// and a scripted TCP peer that answers each received RESP command with the
// next canned reply (for replies a real server never sends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uProcess.h"

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

class TRedisTestServer {
  public:
    explicit TRedisTestServer(std::vector<std::string> AExtraArgs = {});
    ~TRedisTestServer();

    // Starts redis-server on Port() and waits until it answers PING.
    bool Start();
    // SIGKILL, as a crash would.
    void Kill();
    bool Restart() {
        Kill();
        return Start();
    }
    int Port() const { return FPort; }
    const std::string& ErrorText() const { return FError; }

  private:
    int FPort;
    std::vector<std::string> FExtraArgs;
    std::string FDir;
    std::unique_ptr<TChildProcess> FProcess;
    std::string FError;
};

// Sends one raw command over a fresh connection and returns the first reply
// line ("+PONG", ":3" ...); empty when nothing came. Independent of the
// client under test.
std::string RawRedisCommand(int APort, const std::vector<std::string>& AArgs);

class TScriptedPeer {
  public:
    // A reply that is never sent: the peer stays silent for that command.
    static constexpr const char* kSilence = "<silence>";
    // The peer closes the connection after reading that command, unanswered.
    static constexpr const char* kHangUp = "<hang up>";

    // Connections are served one at a time, each from the start of the same
    // script; after the last reply the peer only reads until the client closes.
    explicit TScriptedPeer(std::vector<std::string> AReplies);
    ~TScriptedPeer();

    int Port() const { return FPort; }
    // Commands received so far (each as its argument list).
    std::vector<std::vector<std::string>> Commands() const;
    int Connections() const { return FConnections.load(); }

  private:
    void Run();
    void Serve(int AFd);

    std::vector<std::string> FReplies;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    mutable std::mutex FLock;
    std::vector<std::vector<std::string>> FCommands;
    std::thread FThread;
};

// Waits (bounded) until APred holds, re-checking on every Notify.
class TEventRecorder {
  public:
    void Notify(const std::function<void()>& AChange = {}) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (AChange) AChange();
        }
        FCond.notify_all();
    }
    bool WaitFor(const std::function<bool()>& APred, int ATimeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(FLock);
        return FCond.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), APred);
    }
    std::mutex& Lock() { return FLock; }

  private:
    std::mutex FLock;
    std::condition_variable FCond;
};
