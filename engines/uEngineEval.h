// Driver of the scoring kernel process (kernel/kernel2): finds, starts,
// restarts and stops the installation's own kernel, does the channel
// handshake and sends one JSON request per recorded answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engines/uChnUtilDriver.h"
#include "foundation/uCommUtil.h"

// How long the driver waits; tests shorten them.
struct TEngineEvalWaits {
    std::chrono::milliseconds Handshake{10000};    // probing for the kernel's answer
    std::chrono::milliseconds ClientEval{300000};  // one client evaluation
    std::chrono::milliseconds ServerEval{300000};  // one score check
    std::chrono::milliseconds Probe{200};          // between handshake probes
    std::chrono::milliseconds Liveness{1000};      // how often a wait checks that the kernel still runs
};

// The environment variable that carries the channel key to the kernel (an
// environment is readable by its own user only, a command line by anybody).
inline constexpr const char* kKernelChannelKeyEnv = "EC_KERNEL_CHANNEL_KEY";

class TEngineEval {
  public:
    TEngineEval(const std::string& AKernelPath, bool AIsShow);
    ~TEngineEval();
    TEngineEval(const TEngineEval&) = delete;
    TEngineEval& operator=(const TEngineEval&) = delete;

    bool Start();
    bool IsStarted();
    bool RestartKernel();
    void Stop();
    // The reply's err_code, or NO_ANSWER_RTN (39321) on time-out, a kernel that
    // ended, or a send failure. Throws std::runtime_error for a reply that is
    // not JSON or lacks "identity"/"err_code".
    int ClientEval(TEvalNode* APNode);
    // errCode := the reply's err_code (NO_ANSWER_RTN on time-out); score := its
    // "total_score" when present.
    void ServerEval(const std::string& ADatFile, int& errCode, double& score);

    // Any thread: ends a wait for the kernel's reply at once and makes later
    // waits fail until ResetCancel (a scoring run that was stopped).
    void CancelWaits();
    void ResetCancel();
    // Any thread: a handshake in progress, and every later one, gives up at
    // once (the driver's owner is going away).
    void AbortStart();

    void SetWaits(const TEngineEvalWaits& AWaits) { FWaits = AWaits; }
    const std::string& KernelFile() const { return FKernelFile; }
    // The random part of the channel name, made for this driver and handed to
    // the kernel it starts in its environment (kKernelChannelKeyEnv).
    const std::string& ChannelKey() const { return FChannelKey; }

  private:
    bool KernelRunning() const;
    bool Launch();
    bool Handshake();
    void OnKernelMsg(int AKey, const std::string& AValue);
    // Waits for a 2900 reply whose identity is AIdentity (any identity when
    // AAnyIdentity); false on time-out, when the kernel ended or when cancelled.
    bool WaitReply(int AIdentity, bool AAnyIdentity, std::chrono::milliseconds AWait, std::string& AReply);

    bool FIsShow;
    std::atomic<bool> FStartSuc{false};
    std::string FKernelPath;  // with a trailing '/'
    std::string FKernelFile;
    std::string FChannelKey;
    TEngineEvalWaits FWaits;

    // The reply event: set by the channel thread, taken by the waiting request.
    std::mutex FMu;
    std::condition_variable FCv;
    bool FSignalled = false;
    bool FCancelled = false;
    bool FAborted = false;
    std::string FCallBackJson;

    std::unique_ptr<TChnUtilDriver> FChn;
    bool FChannelOpen = false;
};
