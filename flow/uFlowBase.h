// A flow is the client's side of one exam phase: it owns the phase's page
// list, loads pages into the page container, receives every page command,
// turns the command name into a command object and runs it.
//
// TFlowBase holds what every flow shares: the page list, the command table and
// its dispatcher (DoRecvCmd), the current command and the commands running
// beside it, the one-entry list of refused command names, loading a page once
// the container is idle, stopping, and reporting the flow's end or failure to
// the flow manager through OnFlowEnd / OnFlowInternErr.
//
// Writing a concrete flow (a leaf class deriving from TFlowBase):
//   - constructor: TFlowBase(<class name>, AServMngr), then call InitLists()
//     first thing in the body (it runs the virtual InitCmdList/InitPageList of
//     the concrete class), then set the class's own fields;
//   - InitCmdList: call TFlowBase::InitCmdList() (the commands every flow
//     shares), then AddCmd(name, code[, creator]) for every name of the flow's
//     table (names are stored in lower case) or SetCmdCreator to give a shared
//     code ("record", "getdata") its command;
//   - InitPageList: fill FHtmlList with page file names;
//   - CreateCmd(code, args): the base creates the command registered for the
//     code (SetCurCmd); override for codes with another effect (no command,
//     extra wiring) and fall back to TFlowBase::CreateCmd for the rest;
//   - DoAloneCmd(code, args): return true for codes that run beside the
//     current command (use AddAloneCmd);
//   - GetAutoStepName, and StopFlowInner/RestoreFlow/ClearEvents as needed.
// Threads: a flow lives on the main thread, where every entry point asserts
// it runs. The handlers that commands may call from their workers
// (HandleCmdListEnd, HandleCmdErr, DoFlowEnd, StopFlowErr) post themselves to
// the main thread when called elsewhere (PostToFlow: dropped once the flow is
// gone), so OnFlowEnd and OnFlowInternErr always reach the flow manager there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/uCmdBase.h"
#include "foundation/uCommUtil.h"

class TServiceManager;
class TFlowBase;

using TFlowEndEvent = std::function<void(bool SucFlag)>;
using TFlowInternErrEvent = std::function<void(TFlowErrType ErrType)>;
// Creates the command object for a table entry from the page's argument text
// (may raise on bad arguments; the dispatcher logs it).
using TCmdCreator = std::function<std::unique_ptr<TCmdBase>(const std::string& CmdArgs)>;

// Codes of the command table of every flow.
enum TFlowCmdCode : int {
    fcc_PageLoadCompleted = 1,
    fcc_Play = 2,
    fcc_StopPlay = 3,
    fcc_SyncPlay = 4,
    fcc_Record = 5,
    fcc_StopRecord = 6,
    fcc_GetData = 7,
    fcc_WaitTime = 8,
    fcc_ShowStatus = 10,
    fcc_SaveData = 12,
};

class TFlowBase {
  public:
    // Binds DoRecvCmd as the page container's command receiver.
    TFlowBase(const char* AClassName, TServiceManager* AServMngr);
    // Logs "TFlowBase.Destroy begin/end %s"; clears the callbacks and the page
    // container's receiver; frees the commands beside and the current command.
    virtual ~TFlowBase();
    TFlowBase(const TFlowBase&) = delete;
    TFlowBase& operator=(const TFlowBase&) = delete;

    // Base: LoadPage.
    virtual void Start();
    // The first call only: logs "Flow: %s 强制终止", StopFlowInner, IsAlive := false.
    void StopFlow(bool IsDirect);
    // Base: logs "RestoreFlow begin".
    virtual void RestoreFlow();
    // Raises OnFlowInternErr(ErrType) when bound. Any thread (posted to the
    // main thread when called elsewhere).
    virtual void StopFlowErr(TFlowErrType ErrType);
    // The step name reported to the automation output.
    virtual std::string GetAutoStepName() = 0;

    // The page container's command receiver (main thread; the page's script
    // waits for the returned text).
    std::string DoRecvCmd(const std::string& CmdName, const std::string& CmdArgs);
    // Makes DoRecvCmd the page container's command receiver (the constructor does).
    void AttachRecvCmd();
    // Clears the page container's command receiver.
    void DetachRecvCmd();
    // True when a current command exists and is in progress, or a worker of
    // the flow still runs (also cached).
    bool GetFlowBusy();
    // True when the flow is idle and the page container is idle with its
    // document completely loaded.
    bool LoadPageDelayBreak();

    bool FlowBusy() { return GetFlowBusy(); }
    bool IsAlive() const { return FIsAlive; }
    // StopFlow has run (and the flow has not been restored since).
    bool FlowStoped() const { return FFlowStoped; }
    bool IsCanChangeNext() const { return FIsCanChangeNext; }
    void SetIsCanChangeNext(bool AValue) { FIsCanChangeNext = AValue; }
    TCmdBase* CurCmd() const { return FCurCmd.get(); }
    const std::string& ClassName() const { return FClassName; }
    const std::string& CurPage() const { return FCurPage; }
    int CurPageIndex() const { return FCurPageIndex; }
    const std::vector<std::string>& HtmlList() const { return FHtmlList; }
    size_t AloneCmdCount() const { return FAloneCmdList.size(); }
    // The code of a command name (looked up in lower case); 0 when unknown.
    int CmdCode(const std::string& CmdName) const;
    // The refused command name, empty when none.
    std::string DeniedCmd() const;

    // Set, cleared and called on the main thread.
    const TFlowEndEvent& OnFlowEnd() const { return FOnFlowEnd; }
    void SetOnFlowEnd(TFlowEndEvent AValue) { FOnFlowEnd = std::move(AValue); }
    const TFlowInternErrEvent& OnFlowInternErr() const { return FOnFlowInternErr; }
    void SetOnFlowInternErr(TFlowInternErrEvent AValue) { FOnFlowInternErr = std::move(AValue); }

    // Handlers bound to every command the flow creates (main thread).
    void HandleAddDenyCmd(const std::string& CmdName);
    void HandleClearDenyCmd();
    // Any thread (posted to the main thread when called elsewhere).
    void HandleCmdErr(TCmdErrType ErrType);
    // Bound by the commands that end a phase: IsCanChangeNext := ASucFlag, then
    // DoFlowEnd. Any thread (posted to the main thread when called elsewhere).
    void HandleCmdListEnd(bool ASucFlag);
    void DoFlowEnd(bool SucFlag);

  protected:
    // Fills the command table and the page list through the virtual slots;
    // concrete flows call it first in their constructor body.
    void InitLists();

    // Virtual slots.
    virtual void InitPageList();
    virtual bool DoAloneCmd(int Code, const std::string& CmdArgs);
    virtual void CreateCmd(int Code, const std::string& CmdArgs);
    virtual void InitCmdList();
    // Logs begin/end; ClearAloneCmd; stops a running current command with the
    // stop's direct flag. Subclasses extend it.
    virtual void StopFlowInner();
    // Clears OnFlowEnd and OnFlowInternErr.
    virtual void ClearEvents();

    // Adds a table entry (name stored in lower case); a creator makes the
    // base CreateCmd produce that command for the code.
    void AddCmd(const std::string& CmdName, int Code, TCmdCreator ACreator = nullptr);
    // Registers or replaces the creator of a code.
    void SetCmdCreator(int Code, TCmdCreator ACreator);
    // Makes ACmd the current command (the previous one must have been freed).
    void SetCurCmd(std::unique_ptr<TCmdBase> ACmd);
    // Adds ACmd to the commands beside the current one, binds the flow's
    // handlers and executes it (its result is not returned to the page).
    void AddAloneCmd(std::unique_ptr<TCmdBase> ACmd);
    std::vector<std::unique_ptr<TCmdBase>>& AloneCmdList() { return FAloneCmdList; }
    // Binds OnAddDenyCmd, OnClearDenyCmd and OnCmdErr to the flow's handlers.
    void BindCmdHandlers(TCmdBase& ACmd);

    // Stops the current command, waits for it (SyncDelay: the window keeps
    // working) unless AWait is false, and frees it. Without waiting, a
    // command still busy is freed as it is (its late events find it gone).
    void StopAndFreeCurCmd(bool AWait = true);
    void ClearAloneCmd();
    // A restored flow runs again: the stopped mark is cleared and it is alive.
    void ClearFlowStoped();
    // Waits (SyncDelay: the window keeps working) until the flow and the
    // container are idle, then loads the page FHtmlList[FCurPageIndex] from
    // the modules folder. False, with nothing loaded, when the flow was
    // stopped meanwhile.
    bool LoadPage();
    // Work of the flow still running on a worker; counts as busy (GetFlowBusy).
    virtual bool WorkerBusy() const { return false; }
    // Runs AProc on the main thread on a later turn, unless the flow is gone by
    // then. Any thread.
    void PostToFlow(std::function<void()> AProc) const;
    // The target of such calls, for services that call the flow back later.
    std::weak_ptr<const void> FlowTarget() const { return FLife; }

    TServiceManager* FServMngr;
    std::vector<std::string> FHtmlList;
    int FCurPageIndex = 0;
    std::string FCurPage;
    bool FIsStopDirect = false;

  private:
    TFlowEndEvent FOnFlowEnd;
    bool FIsCanChangeNext = false;
    std::map<std::string, int> FCmdList;
    std::map<int, TCmdCreator> FCmdCreators;
    std::unique_ptr<TCmdBase> FCurCmd;
    bool FFlowBusy = false;
    bool FIsAlive = true;
    bool FFlowStoped = false;
    std::vector<std::unique_ptr<TCmdBase>> FAloneCmdList;
    std::map<std::string, std::string> FDenyCmdList;
    TFlowInternErrEvent FOnFlowInternErr;
    std::string FClassName;
    bool FListsReady = false;
    // Commands taken out of FCurCmd and still being waited for.
    int FFreeingCmds = 0;
    // The target of the calls posted to this flow; goes with the flow.
    const std::shared_ptr<int> FLife = std::make_shared<int>(0);
};

// Implemented by the audio-test flow: what the flow manager's re-test
// operations need from it.
class TAutoTestFlowIntf {
  public:
    virtual ~TAutoTestFlowIntf() = default;
    virtual bool AutoTestFailPrevi() const = 0;
    virtual void SetAutoTestFailPrevi(bool AValue) = 0;
    virtual void ChangeAtdFailToSuc() = 0;
};

// Implemented by the examination flow: the section time-out the flow manager binds.
class TTimePointFlowIntf {
  public:
    virtual ~TTimePointFlowIntf() = default;
    virtual void SetOnTimePoint2End(TTimePointEndEvent AValue) = 0;
};
