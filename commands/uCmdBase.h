// Page commands: the base every command derives from, and the waiting commands.
//
// A flow creates one command object per page command (name + one argument
// text), wires its callbacks, calls Execute and keeps it as its current
// command until the next page command replaces it. Life cycle:
//   created (IsInCmd false) -> Execute (IsInCmd true) -> finished (IsInCmd false)
// with the side flag Stoped, set once by Stop. Ways to end early:
//   Stop(IsDirect)  the flow replaces or abandons the command; no page callback.
//   Skip            the activity is cut short and ends the normal way, callback included.
//   ForceEnd        for commands still waiting for the sound library's stop answer.
// Commands are created, executed, stopped, skipped and destroyed on the main
// thread (each of these asserts it); their workers reach the window and the
// page only through the service manager's UI bridge and NotifyJsCmdEnd. A command reports to its flow only
// through the callbacks below (commands never include flow headers).
//
// Writing a command: derive from TCmdBase, pass the class name to the base
// constructor (it names the command in the log), call the base Execute first,
// and make StopInner end the activity and clear IsInCmd (now or when the
// activity reports its end), or the flow's next command waits for it forever.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/InvokeHelper.h"
#include "foundation/uCommUtil.h"
#include "foundation/uThreadUtil.h"

class TServiceManager;

// Callbacks to the flow (empty until set; called only when set).
using TAddDenyCmdEvent = std::function<void(const std::string& CmdName)>;
using TClearDenyCmdEvent = std::function<void()>;
using TCmdListEndEvent = std::function<void(bool ASucFlag)>;
using TCmdErrEvent = std::function<void(TCmdErrType ErrType)>;
using TNotifyEvent = std::function<void()>;

class TCmdBase {
  public:
    // Logs "Cmd: %s begin" with AClassName. The base does not keep CmdArgs.
    TCmdBase(const char* AClassName, const std::string& CmdArgs, TServiceManager* AServMngr);
    // Logs "Cmd: %s end", clears the callbacks.
    virtual ~TCmdBase();
    TCmdBase(const TCmdBase&) = delete;
    TCmdBase& operator=(const TCmdBase&) = delete;

    // Base: IsInCmd := true, empty result. Every command calls it first. The
    // result is the page's immediate answer to its send call.
    virtual std::string Execute();
    // Base: logs "Cmd: %s 强制终止 begin".
    virtual void ForceEnd();

    // Once only: sets Stoped and the direct flag, then StopInner. Errors are logged.
    void Stop(bool IsDirect);
    // SkipInner between begin/end log lines; errors are logged.
    void Skip();
    // On the main thread: waits with SyncDelay (the window keeps working)
    // until IsInCmd is false. Elsewhere it returns at once.
    void MainThreadWaitFor();
    // Calls OnCmdListEnd(ASucFlag) when set.
    void DoCmdListEnd(bool ASucFlag);

    bool IsInCmd() const { return GetIsInCmd(); }
    // Clearing it from a worker wakes the main thread, so MainThreadWaitFor
    // and page-load waits notice at once.
    void SetIsInCmd(bool AValue);
    bool IsNeedForceEnd() const { return FIsNeedForceEnd.load(); }
    void SetIsNeedForceEnd(bool AValue) { FIsNeedForceEnd.store(AValue); }
    bool Stoped() const { return FStoped.load(); }
    bool IsStopDirect() const { return FIsStopDirect.load(); }
    TCmdErrType ErrType() const { return FErrType; }
    const std::string& ClassName() const { return FClassName; }
    TServiceManager* ServMngr() const { return FServMngr; }

    const TAddDenyCmdEvent& OnAddDenyCmd() const { return FOnAddDenyCmd; }
    void SetOnAddDenyCmd(TAddDenyCmdEvent AValue) { FOnAddDenyCmd = std::move(AValue); }
    const TClearDenyCmdEvent& OnClearDenyCmd() const { return FOnClearDenycmd; }
    void SetOnClearDenyCmd(TClearDenyCmdEvent AValue) { FOnClearDenycmd = std::move(AValue); }
    const TCmdListEndEvent& OnCmdListEnd() const { return FOnCmdListEnd; }
    void SetOnCmdListEnd(TCmdListEndEvent AValue) { FOnCmdListEnd = std::move(AValue); }
    const TCmdErrEvent& OnCmdErr() const { return FOnCmdErr; }
    void SetOnCmdErr(TCmdErrEvent AValue) { FOnCmdErr = std::move(AValue); }

  protected:
    // Sets the four callbacks to none (the destructor calls it).
    virtual void ClearEvents();
    virtual bool GetIsInCmd() const { return FIsInCmd.load(); }
    // Base: logs "Cmd: %s StopInner begin".
    virtual void StopInner();
    // Base: nothing.
    virtual void SkipInner() {}

    // Helpers for commands: UI notifications and page callbacks through the
    // service manager (nothing happens without a service manager).
    void NotifyUISync(const TVarArray& AArgs);
    void NotifyUIASync(const TVarArray& AArgs);
    void InvokeSync(const TVarArray& AArgs, const TSyncMethod& AMethod);
    void NotifyJsCmdEnd(const std::string& CmdName, const std::string& CmdArgs);

    std::atomic<bool> FStoped{false};
    std::atomic<bool> FIsInCmd{false};
    std::atomic<bool> FIsNeedForceEnd{false};
    std::atomic<bool> FIsStopDirect{false};
    TServiceManager* FServMngr;
    TCmdErrType FErrType = cet_None;
    // Execute may run off the main thread by design (the paper download runs
    // on its worker; the section end hops to the main thread itself); every
    // other command executes on the main thread.
    bool FExecutesOnWorker = false;

  private:
    std::string FClassName;
    TAddDenyCmdEvent FOnAddDenyCmd;
    TClearDenyCmdEvent FOnClearDenycmd;
    TCmdListEndEvent FOnCmdListEnd;
    TCmdErrEvent FOnCmdErr;
};

// A timed wait shown by the main window: notification WMWAITBEGIN (type, max),
// WMWAITPROGRESS (shown value, type) per position, WMWAITEND (type) at the end.
// Used directly by the recording command for its progress (wt_Prg, wt_Audition).
class TCmdWaitTimeBase : public TCmdBase {
  public:
    // WaitTime in milliseconds; 0 or less ends the wait inside Execute.
    TCmdWaitTimeBase(TWaitType WaitType, int WaitTime, TServiceManager* AServMngr);
    ~TCmdWaitTimeBase() override;

    std::string Execute() override;

    // Polled by the wait worker while it waits; true ends the wait early.
    const TInnerStopEvent& OnInnerStop() const { return FOnInnerStop; }
    void SetOnInnerStop(TInnerStopEvent AValue) { FOnInnerStop = std::move(AValue); }
    int WaitTime() const { return FWaitTime; }
    TWaitType WaitType() const { return FWaitType; }
    int TotalCnt() const { return FTotalCnt; }

  protected:
    TCmdWaitTimeBase(const char* AClassName, TWaitType WaitType, int WaitTime, TServiceManager* AServMngr);

    void StopInner() override;
    void SkipInner() override;

    // Called in the wait worker (DoWaitEnd also from StopInner or inside Execute).
    virtual void DoWaitBegin(int Max);
    virtual void DoWaitPos(int APos);
    virtual void DoWaitEnd();
    virtual void StartWait();

    // Runs DoWaitEnd at most once, whichever of worker end, stop or zero wait comes first.
    void FinishWait();
    // Creates the worker with the given step; the worker's callbacks go through
    // this command until DetachWorker. AShowPositions: begin/position callbacks too.
    void StartWorker(int AWaitGap, bool AShowPositions);
    // The worker no longer calls this command (a call in progress completes).
    void DetachWorker();
    // Ends the worker and waits for it, keeping the main thread's events
    // running meanwhile (the worker may be blocked in a synchronous UI call).
    // Every class that overrides the wait callbacks calls it in its destructor.
    void FreeWaitWorker();

    std::unique_ptr<TWaitThread> FWaitTh;
    int FWaitTime;
    TWaitType FWaitType;
    int FTotalCnt = 0;
    int FPrgGain = 1;
    TInnerStopEvent FOnInnerStop;

  private:
    std::atomic<bool> FWorkerDetached{false};
    std::atomic<bool> FWaitEnded{false};
};

// A wait that shows nothing and runs OnWaitEnd on the main thread when it ends
// (also when stopped, unless the owner removed OnWaitEnd before stopping).
class TCmdSilentWaitTime : public TCmdWaitTimeBase {
  public:
    TCmdSilentWaitTime(TWaitType WaitType, int WaitTime, TServiceManager* AServMngr);
    ~TCmdSilentWaitTime() override;

    // Read and set on the main thread.
    const TNotifyEvent& OnWaitEnd() const { return FOnWaitEnd; }
    void SetOnWaitEnd(TNotifyEvent AValue) { FOnWaitEnd = std::move(AValue); }

  protected:
    TCmdSilentWaitTime(const char* AClassName, TWaitType WaitType, int WaitTime, TServiceManager* AServMngr);

    void DoWaitEnd() override;
    void StartWait() override;

  private:
    TNotifyEvent FOnWaitEnd;
};

// The login flow's "waitaudition" step: a 1 ms silent wait whose end moves
// answer files left from an earlier run into a time-stamped folder and ends
// the login step (OnCmdListEnd(true), in the worker).
class TCmdWaitAudition : public TCmdSilentWaitTime {
  public:
    TCmdWaitAudition(TWaitType WaitType, int WaitTime, TServiceManager* AServMngr);
    ~TCmdWaitAudition() override;

  protected:
    void DoWaitEnd() override;
};

// The page's "waittime"/"countdown": arguments "callback|seconds|ignored";
// at the end WMCLEARSTATUS (type), the page callback "OnWaitTimeEnd" with the
// callback text unless stopped, then WMWAITEND. Raises on missing fields or a
// seconds field that is not a decimal integer.
class TCmdJsWaitTime : public TCmdWaitTimeBase {
  public:
    TCmdJsWaitTime(TWaitType WaitType, const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdJsWaitTime() override;

    const std::string& CallBackData() const { return FCallBackData; }

  protected:
    void DoWaitEnd() override;

  private:
    std::string FCallBackData;
};

// The page's "interrupt": arguments "callback|seconds"; a silent pause that
// calls the page back with "OnInterruptEnd" unless stopped.
class TCmdInterrupt : public TCmdBase {
  public:
    TCmdInterrupt(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdInterrupt() override;

    std::string Execute() override;
    const std::string& CallBackData() const { return FCallBackData; }

  protected:
    void StopInner() override;

  private:
    void DoInterruptEnd();

    std::string FCallBackData;
    int FWaitTime = 0;
    std::unique_ptr<TCmdSilentWaitTime> FWaitCmd;
};

// Runs a flow-supplied function on a worker and hands its result to OnProcEnd
// on the main thread (dropped once the command is gone). The function must not
// use the flow: after a stop or skip the worker is given up (it ends alone,
// its result unused), and the flow may be gone before the function returns.
class TCmdThreadProc : public TCmdBase {
  public:
    explicit TCmdThreadProc(TServiceManager* AServMngr);
    // Gives a running worker up without waiting (its result is not used).
    ~TCmdThreadProc() override;

    std::string Execute() override;

    const TThreadFunc& OnThreadFunc() const { return FOnThreadFunc; }
    void SetOnThreadFunc(TThreadFunc AValue) { FOnThreadFunc = std::move(AValue); }
    const TThreadCallBackProc& OnProcEnd() const { return FOnProcEnd; }
    void SetOnProcEnd(TThreadCallBackProc AValue) { FOnProcEnd = std::move(AValue); }

  protected:
    void StopInner() override;
    void SkipInner() override;

  private:
    // Main thread: the worker's result.
    void DoWaitEnd(bool ASuc);

    TThreadFunc FOnThreadFunc;
    std::unique_ptr<TCallBackExecuteThread> FProcTh;
    TThreadCallBackProc FOnProcEnd;
    // The target of the worker's result, posted to the main thread.
    std::shared_ptr<int> FLife = std::make_shared<int>(0);
};
