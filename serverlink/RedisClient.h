// A small Redis (RESP) client: one TCP connection, opened lazily and again
// after a connection error, whole exchanges serialised by a lock, every reply
// flattened into a list of strings. Text on the wire is in the system ANSI
// code page (GBK); the "$" lengths are its byte counts.
//
// Errors: an error reply raises ResponseError with its text ("ERR ...",
// "WRONGTYPE ...", also one inside an array, after the whole reply is read);
// "LOADING ..." raises ConnectionError. ConnectionError (and ReadNullError on
// a read time-out) closes the connection, and so does a reply that breaks the
// protocol (InvalidResponse, a count that is not a number), since its rest
// would otherwise be taken for the next command's reply. Nothing is logged
// here; callers log. The password is never part of an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/uThreadUtil.h"
#include "serverlink/RedisConnection.h"

// One-shot wait object with a payload: SetEvent stores the payload and then
// signals; a successful Wait consumes the signal (auto-reset).
template <typename T>
class TAutoEvent {
  public:
    explicit TAutoEvent(bool AInitialState = false) : FSignaled(AInitialState) {}
    TAutoEvent(const TAutoEvent&) = delete;
    TAutoEvent& operator=(const TAutoEvent&) = delete;

    void SetEvent(T ATag) {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FTag = std::move(ATag);
            FSignaled = true;
        }
        FCond.notify_all();
    }

    // True when signalled within the time; a negative time waits without bound.
    bool Wait(int ATimeOutMillseconds) {
        std::unique_lock<std::mutex> lock(FMutex);
        auto signaled = [this] { return FSignaled; };
        if (ATimeOutMillseconds < 0) {
            FCond.wait(lock, signaled);
        } else if (!FCond.wait_for(lock, std::chrono::milliseconds(ATimeOutMillseconds), signaled)) {
            return false;
        }
        FSignaled = false;
        return true;
    }

    T Tag() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FTag;
    }

  private:
    mutable std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignaled;
    T FTag;
};

// Bad argument count to HMGet/HMSet.
class RedisException : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The server answered with an error line (text without its "-").
class ResponseError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Connecting, writing or reading failed, or the server is still loading; the
// connection has been closed.
class ConnectionError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A reply line came back empty: the read time-out passed.
class ReadNullError : public ConnectionError {
    using ConnectionError::ConnectionError;
};
// A reply that is not RESP.
class InvalidResponse : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

using TRedisReply = std::vector<std::string>;

class TRedisClient {
  public:
    TRedisClient(std::string aHost, int aPort, std::string aPassword, int AConnectTimeout, int AReadTimeout);
    // Waits for time-out-mode workers still in an exchange, then closes.
    virtual ~TRedisClient();
    TRedisClient(const TRedisClient&) = delete;
    TRedisClient& operator=(const TRedisClient&) = delete;

    void Connect();
    void DisConnect();
    bool Connected();
    // AEvent hears of every link change (up, down), on the thread whose
    // command caused it, after the client's lock is released: a handler may
    // send commands itself.
    void RegisterNetStatusEvent(TNetStatusChangeEvent AEvent);

    // Local ports the connection may be bound to; empty: any port.
    std::vector<int>& BoundPorts() { return fBoundPorts; }
    int TryCount() const { return FTryCount; }
    void SetTryCount(int AValue) { FTryCount = AValue; }
    int Timeout() const { return FTimeout; }
    void SetTimeout(int AValue) { FTimeout = AValue; }
    bool EnableTimeout() const { return FEnableTimeout; }
    void SetEnableTimeout(bool AValue) { FEnableTimeout = AValue; }
    // With a password, the connection authenticates right after connecting
    // (AUTH password, or AUTH username password when a user name is set).
    const std::string& Username() const { return fUsername; }
    void SetUsername(const std::string& AValue) { fUsername = AValue; }
    // Index into BoundPorts of the port used last, -1 before the first choice.
    int PortIndex() const { return FPortIndex; }

    int64_t LPush(const std::string& AName, const std::string& AData);
    int64_t RPush(const std::string& AName, const std::string& AData);
    std::string LPop(const std::string& AName);
    std::string RPop(const std::string& AName);
    std::string GetValue(const std::string& AKey);
    bool SetValue(const std::string& AKey, const std::string& AValue);
    int64_t Publish(const std::string& AChannel, const std::string& AData);
    std::vector<std::string> Keys(const std::string& APattern);
    bool Expire(const std::string& AKey, int ASecond);
    bool Del(const std::string& AKey);
    bool Exists(const std::string& AKey);
    bool FlushDb();
    bool FlushAll();
    bool Ping();
    std::map<std::string, std::string> HGetAll(const std::string& AName);
    std::vector<std::string> HMGet(const std::string& AName, const std::vector<std::string>& AKeys);
    std::string HGet(const std::string& AName, const std::string& AKey);
    bool HSet(const std::string& AName, const std::string& AKey, const std::string& AValue);
    bool HMSet(const std::string& AName, const std::vector<std::string>& AKeyValues);
    int64_t HDel(const std::string& AName, const std::string& AKey);
    int64_t HLen(const std::string& AName);
    bool HExists(const std::string& AName, const std::string& AKey);
    std::vector<std::string> HKeys(const std::string& AName);
    std::vector<std::string> HVals(const std::string& AName);
    int64_t SAdd(const std::string& AName, const std::string& AValue);
    std::vector<std::string> SMembers(const std::string& AName);
    int64_t SCard(const std::string& AName);

    // Any command through the dispatcher (time-out mode or not); the flat reply.
    TRedisReply ExecuteCommand(const std::vector<std::string>& AArgs);
    // One locked exchange of an encoded command (connect, write, read).
    TRedisReply ExecuteCmd(const std::string& ACmd);

    // RESP array of bulk strings, in the ANSI code page.
    static std::string BuildCmd(const std::vector<std::string>& AArgs);
    // One reply, arrays flattened, bulk strings converted to UTF-8.
    static TRedisReply ReadReply(TRedisConnection& AConnection);
    // AUTH on a freshly opened connection; ConnectionError when refused.
    static void Authenticate(TRedisConnection& AConnection, const std::string& AUsername,
                             const std::string& APassword);

  private:
    friend class TExecuteCmdThread;

    TRedisReply ExecuteCmdWithTimeout(const std::string& ACmd);
    void WriteCmd(const std::string& ACmd);
    void ConnectWithRetry(int n);
    int NextBoundPort();
    bool IsConnectedNoLock();
    void DisConnectNoLock();
    void WorkerStarted();
    void WorkerEnded();
    // Reports the link changes noted under FLock; call without it.
    void ReportNetChanges();
    // Reports the link changes of a locked exchange once its lock is released
    // (declared before the lock's guard).
    struct TNetChangeReport {
        TRedisClient& Client;
        ~TNetChangeReport() { Client.ReportNetChanges(); }
    };

    std::string fHost;
    std::string fPassword;
    int fPort;
    std::string fUsername;
    std::vector<int> fBoundPorts;
    std::unique_ptr<TRedisConnection> fClient;
    std::mutex FLock;
    int FPortIndex = -1;
    int FTryCount = 5;
    int FTimeout = 5000;
    bool FEnableTimeout = false;
    int FConnectTimeout;
    int FReadTimeout;
    TNetStatusChangeEvent FOnNetStatusChange;
    // Link changes the connection reported while FLock was held, not yet told.
    std::vector<bool> FNetChanges;
    std::mt19937 FRandom;

    // Time-out-mode workers still running; the destructor waits for them.
    std::mutex FWorkerLock;
    std::condition_variable FWorkerDone;
    int FWorkerCount = 0;
};

// Worker of the time-out mode: runs one exchange and hands the reply to the
// caller's wait object. It frees itself when it ends; errors are swallowed (the
// caller then sees its time-out). The wait object is shared, so a reply that
// arrives after the caller gave up is freed with the worker.
class TExecuteCmdThread final : public TWorkerThread {
  public:
    TExecuteCmdThread(std::shared_ptr<TAutoEvent<TRedisReply>> ASign, TRedisClient* ARedis, std::string ACmd);
    ~TExecuteCmdThread() override;

  protected:
    void Execute() override;

  private:
    std::shared_ptr<TAutoEvent<TRedisReply>> FSign;
    TRedisClient* FRedis;
    std::string FCmd;
};
