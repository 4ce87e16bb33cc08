// The command channel between the seat and the exam-room server. Every message
// is one TNetCmd record in compact JSON, published on a Redis channel.
//
// Channels:
//   - requests of the user-information service go to "CoreCmdList", one-way
//     status commands to "ShellCmdList" (the caller names the channel);
//   - the seat's own channel is ClientCmdChannelPrefix followed by the seat key
//     (ClientChannelName), e.g. "Ecp.Cmd." + "EcpKey" -> "Ecp.Cmd.EcpKey". It is
//     the manager's From text: it goes into "From" of everything the seat sends,
//     so the server publishes its responses and its own commands ("heartbeat",
//     "setphase", "logout", "restore") there. The status reports carry the prefix
//     ("ClientChannel") and the key ("EcpKey"), from which the server forms it.
//
// Connections: a TRedisClient publishes (and serves the direct hash reads of
// the user-information service); a second connection, owned by the receiver
// worker, is subscribed to the seat's channel. The receiver hands responses to
// the waiting request at once (CmdAutoEvents.SetEvent) and queues incoming
// commands and link-state changes for a delivery worker, which calls
// OnRecvNetCmd and OnNetStatusChange in arrival order. The handlers may
// therefore send requests of their own and wait for the responses.
//
// Link state: true once the subscription stands, false when it is lost (or the
// first attempt fails). After a loss the receiver connects and subscribes again
// every ReconnectInterval milliseconds until the server is back. An idle
// subscription is checked with PING every PingInterval milliseconds, so a server
// that vanished without closing the connection is noticed too.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/uThreadUtil.h"
#include "serverlink/RedisClient.h"

enum TNetCmdType : uint8_t { ctRequest = 0, ctRespose = 1 };
enum TNetFlagType : uint8_t { ftSuccess = 0, ftFail = 1 };

// One command record, copied by value.
struct TNetCmd {
    std::string sFrom;  // channel of the sender; responses go there
    std::string sID;    // command identifier; a response carries its request's
    std::string sName;  // command name (empty in a response)
    TNetCmdType eType = ctRequest;
    TNetFlagType eFlag = ftSuccess;
    std::string sFlagMsg;  // error text of a failed response
    std::string sData;     // arguments or result
    bool bIsOneWay = false;
    // Time stamps; never on the wire.
    std::chrono::system_clock::time_point QueueTime{};
    std::chrono::system_clock::time_point DeQueueTime{};
    std::chrono::system_clock::time_point DoTime{};
    std::chrono::system_clock::time_point FinishTime{};
};

using TOnReceiveNetCmd = std::function<void(const std::vector<TNetCmd>& ACmd)>;
using TNetStateChangeEvent = std::function<void(bool NetState)>;

// The wire text: {"From":..,"ID":..,"Name":..,"Type":0,"Flag":0,"FlagMsg":..,
// "Data":..,"IsOneWay":false}, compact, only " \ / and NUL escaped.
std::string NetCmdToJson(const TNetCmd& ACmd);
// The record of a wire text; members are looked up by name, a missing text
// member reads as empty. Raises std::runtime_error when the text is not JSON,
// not an object, or "ID"/"Type" are missing or "Type"/"Flag" are not 0 or 1.
// Control characters inside strings (which the writer leaves raw) are accepted.
TNetCmd NetCmdFromJson(const std::string& AText);
// Bounds on a command read from the channel (checked before it is parsed).
inline constexpr size_t kMaxNetCmdBytes = size_t{4} * 1024 * 1024;
inline constexpr int kMaxNetCmdDepth = 64;
// A new command identifier: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewCmdId();

// Registry of pending requests, keyed by command identifier. Every operation
// runs under FLock; Wait waits outside it. Entries are shared with the waiter,
// so replacing or removing an entry never frees a wait object in use.
class TCmdAutoEventDictionary {
  public:
    using TEvent = TAutoEvent<TNetCmd>;
    using TEventPtr = std::shared_ptr<TEvent>;

    TCmdAutoEventDictionary() = default;
    ~TCmdAutoEventDictionary() { Clear(); }
    TCmdAutoEventDictionary(const TCmdAutoEventDictionary&) = delete;
    TCmdAutoEventDictionary& operator=(const TCmdAutoEventDictionary&) = delete;

    bool ContainsKey(const std::string& AKey);
    void Add(const std::string& AKey, TEventPtr AEvent);
    TEventPtr Add(const std::string& AKey);
    void Remove(const std::string& AKey);
    TEventPtr Find(const std::string& AKey);
    // Hands the record to the entry's wait object; false when there is none.
    bool SetEvent(const std::string& AKey, const TNetCmd& ANetCmd);
    // False when there is no entry or on time-out.
    bool Wait(const std::string& AKey, int ATimeOutMillseconds);
    void Clear();
    size_t Count();

  private:
    std::map<std::string, TEventPtr> FDictionary;
    std::mutex FLock;
};

// The process-wide registry of pending requests.
extern TCmdAutoEventDictionary CmdAutoEvents;

// The two failures of a request: nothing reached, no response in time.
class TWaitTimeOutException : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TNetCmdManager {
  public:
    // AFrom: the seat's own channel (ClientChannelName). Nothing connects until
    // the first command, or Start for the receiving side.
    TNetCmdManager(const std::string& AHost, int APort, const std::string& APassword, int AConnectTimeout,
                   int AReadTimeout, std::string AFrom);
    ~TNetCmdManager();
    TNetCmdManager(const TNetCmdManager&) = delete;
    TNetCmdManager& operator=(const TNetCmdManager&) = delete;

    // ClientCmdChannelPrefix followed by the seat key.
    static std::string ClientChannelName(const std::string& AClientCmdChannelPrefix, const std::string& AKey);

    const std::string& From() const { return FFrom; }
    // The publishing client (also used for the server's ConfigTable reads).
    TRedisClient& RedisClient() { return *FRedis; }

    // Handlers; may be set before or after Start. They run on the delivery worker.
    void SetOnRecvNetCmd(TOnReceiveNetCmd AEvent);
    void SetOnNetStatusChange(TNetStateChangeEvent AEvent);
    // Milliseconds between attempts to subscribe again after a loss (1000).
    void SetReconnectInterval(int AMs) { FReconnectInterval = AMs; }
    // Milliseconds of silence before the subscription is checked with PING (10000).
    void SetPingInterval(int AMs) { FPingInterval = AMs; }

    // Starts the receiving side (subscription and delivery workers).
    void Start();
    // Ends both workers and closes the subscription (also done by the destructor).
    void Stop();
    // True while the subscription to From stands.
    bool Subscribed() const;
    // Waits until the subscription stands; false after ATimeoutMs.
    bool WaitSubscribed(int ATimeoutMs);

    bool SendRequestCmd(const std::string& AChannel, const std::string& AName, const std::string& AData,
                        TNetFlagType& AFlag, std::string& AFlagMsg, std::string& AResult, int ATimeOut);
    bool SendOneWayCmd(const std::string& AChannel, const std::string& AName, const std::string& AData);
    bool SendResponseCmd(const std::string& AChannel, const std::string& AID, const std::string& AData,
                         TNetFlagType AFlag, const std::string& AFlagMsg);
    // Up to 20 publishes 150 ms apart; true when a subscriber received it.
    bool PublishCmd(const std::string& AChannel, const TNetCmd& ACmd);

  private:
    struct TDelivery {
        bool IsStatus = false;
        bool Status = false;
        TNetCmd Cmd;
    };

    void ReceivePass();
    void DeliverPass();
    void Subscribe();
    void DropSubscription(const std::string& AReason);
    void Dispatch(const std::string& AText);
    void QueueStatus(bool AStatus);
    void Queue(TDelivery ADelivery);

    std::string FHost;
    int FPort;
    std::string FPassword;
    int FConnectTimeout;
    int FReadTimeout;
    std::string FFrom;
    std::unique_ptr<TRedisClient> FRedis;

    // Receiver state; touched only by the receiver worker (and Stop after it).
    std::unique_ptr<TRedisConnection> FSubConn;
    std::chrono::steady_clock::time_point FNextAttempt{};
    std::chrono::steady_clock::time_point FLastTraffic{};
    std::chrono::steady_clock::time_point FPingSent{};
    bool FPingPending = false;
    bool FFailureLogged = false;
    int FReconnectInterval = 1000;
    int FPingInterval = 10000;

    mutable std::mutex FStateLock;
    std::condition_variable FStateChanged;
    bool FSubscribed = false;
    std::optional<bool> FReportedStatus;
    std::deque<TDelivery> FQueue;
    bool FStopping = false;
    TOnReceiveNetCmd FOnRecvNetCmd;
    TNetStateChangeEvent FOnNetStatusChange;

    std::unique_ptr<TWorkerThread> FReceiver;
    std::unique_ptr<TWorkerThread> FDeliverer;
};

// The process-wide command manager; absent unless the server link is in service.
extern std::unique_ptr<TNetCmdManager> NetCmdMgr;
