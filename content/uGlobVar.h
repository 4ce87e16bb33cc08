// The process-wide state every part reads: the seat's identity, the server
// channel names, the exam-batch identifier, the paper model, the client
// configuration, and the run-state flags the flows and commands set and poll.
//
// Threads: the flags are atomics, each written by one party and polled by
// others. The strings are written during start-up and by the service routines
// before the workers that read them start; the object has no lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "content/uPaper.h"

class TClientCfg;

class TGlobVar {
  public:
    // Creates the configuration (with its defaults) first and the paper second.
    TGlobVar();
    // Frees the configuration, then the paper.
    virtual ~TGlobVar();
    TGlobVar(const TGlobVar&) = delete;
    TGlobVar& operator=(const TGlobVar&) = delete;

    // Reads the configuration file; false (logged) on any failure, never throws.
    bool InitCfg(const std::string& LocalConfigFile);
    // Takes the three values only when all are non-empty; the port becomes "6379".
    void ReadVar(const std::string& ecpKey, const std::string& channelName,
                 const std::string& agentChannelName);
    // Start-up defaults before the configuration file is read. The path is not used.
    void InitDefault(const std::string& APaperPath);
    // Back to the state after start-up for the next examinee. The path is not used.
    void Reset(const std::string& APaperPath);
    // A new, empty paper (before the paper is downloaded again).
    void ResetPaper();

    const std::string& Key() const { return FKey; }
    void SetKey(const std::string& AValue) { FKey = AValue; }
    const std::string& MacKey() const { return FMacKey; }
    void SetMacKey(const std::string& AValue) { FMacKey = AValue; }
    const std::string& LocalIP() const { return FLocalIP; }
    void SetLocalIP(const std::string& AValue) { FLocalIP = AValue; }
    // Reset and ResetPaper replace the paper: fetch it again rather than keep the reference.
    TPaper& Paper() const { return *FPaper; }
    TClientCfg& ClientCfg() const { return *FClientCfg; }
    bool IsLogined() const { return FIsLogined.load(); }
    void SetIsLogined(bool AValue) { FIsLogined.store(AValue); }
    bool IsExamEnd() const { return FIsExamEnd.load(); }
    void SetIsExamEnd(bool AValue) { FIsExamEnd.store(AValue); }
    const std::string& Port() const { return FPort; }
    void SetPort(const std::string& AValue) { FPort = AValue; }
    bool IsCheat() const { return FIsCheat.load(); }
    void SetIsCheat(bool AValue) { FIsCheat.store(AValue); }
    bool IsForceEnd() const { return FIsForceEnd.load(); }
    void SetIsForceEnd(bool AValue) { FIsForceEnd.store(AValue); }
    bool IsLeave() const { return FIsLeave.load(); }
    void SetIsLeave(bool AValue) { FIsLeave.store(AValue); }
    bool IsPrepareClose() const { return FIsPrepareClose.load(); }
    void SetIsPrepareClose(bool AValue) { FIsPrepareClose.store(AValue); }
    bool IsPrepareStart() const { return FIsPrepareStart.load(); }
    void SetIsPrepareStart(bool AValue) { FIsPrepareStart.store(AValue); }
    const std::string& ClientCmdChannelPrefix() const { return FClientCmdChannelPrefix; }
    void SetClientCmdChannelPrefix(const std::string& AValue) { FClientCmdChannelPrefix = AValue; }
    const std::string& ClientCmdListChannel() const { return FClientCmdListChannel; }
    void SetClientCmdListChannel(const std::string& AValue) { FClientCmdListChannel = AValue; }
    const std::string& AgentCmdChannelPrefix() const { return FAgentCmdChannelPrefix; }
    void SetAgentCmdChannelPrefix(const std::string& AValue) { FAgentCmdChannelPrefix = AValue; }
    const std::string& CoreCmdChannel() const { return FCoreCmdChannel; }
    void SetCoreCmdChannel(const std::string& AValue) { FCoreCmdChannel = AValue; }
    const std::string& ShellCmdListChannel() const { return FShellCmdListChannel; }
    void SetShellCmdListChannel(const std::string& AValue) { FShellCmdListChannel = AValue; }
    const std::string& HeartbeatChannel() const { return FHeartbeatChannel; }
    void SetHeartbeatChannel(const std::string& AValue) { FHeartbeatChannel = AValue; }
    int BoundPortStart() const { return FBoundPortStart; }
    void SetBoundPortStart(int AValue) { FBoundPortStart = AValue; }
    int BoundPortCount() const { return FBoundPortCount; }
    void SetBoundPortCount(int AValue) { FBoundPortCount = AValue; }
    int RedisConnectTimeout() const { return FRedisConnectTimeout; }
    void SetRedisConnectTimeout(int AValue) { FRedisConnectTimeout = AValue; }
    int RedisReadTimeout() const { return FRedisReadTimeout; }
    void SetRedisReadTimeout(int AValue) { FRedisReadTimeout = AValue; }
    const std::string& BatchIdentify() const { return FBatchIdentify; }
    void SetBatchIdentify(const std::string& AValue) { FBatchIdentify = AValue; }
    // -1 not judged; otherwise the value the examination page reported.
    int IsOralNormal() const { return FIsOralNormal.load(); }
    void SetIsOralNormal(int AValue) { FIsOralNormal.store(AValue); }
    const std::string& OeeFile() const { return FOeeFile; }
    void SetOeeFile(const std::string& AValue) { FOeeFile = AValue; }

  private:
    std::string FKey = "127.0.0.1_123";
    std::string FMacKey;
    std::string FLocalIP = "127.0.0.1";
    std::unique_ptr<TPaper> FPaper;
    std::unique_ptr<TClientCfg> FClientCfg;
    std::atomic<bool> FIsLogined{false};
    std::atomic<bool> FIsExamEnd{false};
    std::string FPort = "80";
    std::atomic<bool> FIsCheat{false};
    std::atomic<bool> FIsForceEnd{false};
    std::atomic<bool> FIsLeave{false};
    std::atomic<bool> FIsPrepareClose{false};
    std::atomic<bool> FIsPrepareStart{false};
    std::string FClientCmdChannelPrefix;
    std::string FClientCmdListChannel;
    std::string FAgentCmdChannelPrefix;
    std::string FCoreCmdChannel;
    std::string FShellCmdListChannel;
    std::string FHeartbeatChannel;
    int FBoundPortStart = 25200;
    int FBoundPortCount = 100;
    int FRedisConnectTimeout = 6000;  // milliseconds
    int FRedisReadTimeout = 5000;     // milliseconds
    std::string FBatchIdentify;
    std::atomic<int> FIsOralNormal{-1};
    std::string FOeeFile;
};

// The one global state: created by the program entry, freed (and cleared) by
// the service manager's destructor.
extern std::unique_ptr<TGlobVar> GlobVar;
