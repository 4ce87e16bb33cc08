/*
 * Base of a page flow: it receives named commands from the web container and runs them as command
 * objects on the main thread. A command name is lowercased and mapped to a code (FCmdList), and
 * the code to a creator (FCmdCreators). DoRecvCmd ends the current command, creates the new one,
 * wires its deny and error events back to the flow, and executes it. Alone commands run beside the
 * current one until cleared. Errors and ends from any thread are reposted to the main thread and
 * reported through FOnFlowInternErr and FOnFlowEnd.
 */
#include "flow/uFlowBase.h"

#include <exception>

#include "commands/uCmdData.h"
#include "commands/uCmdMedia.h"
#include "commands/uCmdSection.h"
#include "content/uDataStruct.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"
#include "service/uServiceManager.h"

// A null class name falls back to "TFlowBase" in the log lines.
TFlowBase::TFlowBase(const char* AClassName, TServiceManager* AServMngr)
    : FServMngr(AServMngr), FClassName(AClassName ? AClassName : "TFlowBase") {
    AssertMainThread("TFlowBase.Create");
    AttachRecvCmd();
}

// The posted call is bound to a weak reference to FLife rather than to the flow itself.
void TFlowBase::PostToFlow(std::function<void()> AProc) const {
    PostToMain(std::weak_ptr<const void>(FLife), std::move(AProc));
}

// Replaces whatever command handler the container had, so commands go to the flow that attached
// last.
void TFlowBase::AttachRecvCmd() {
    AssertMainThread("TFlowBase.AttachRecvCmd");
    if (FServMngr != nullptr && FServMngr->WebContainer() != nullptr) {
        FServMngr->WebContainer()->SetOnRecvCmd(
            [this](const std::string& CmdName, const std::string& CmdArgs) {
                return DoRecvCmd(CmdName, CmdArgs);
            });
    }
}

// Events are cleared first so commands being stopped cannot report back to the flow manager during
// teardown. The command handler is detached next, then alone commands and the current command are
// stopped.
TFlowBase::~TFlowBase() {
    AssertMainThread("TFlowBase.Destroy");
    GlobalLogInfo("TFlowBase.Destroy begin %s", FClassName.c_str());
    try {
        TFlowBase::ClearEvents();
        DetachRecvCmd();
        ClearAloneCmd();
        // No waiting here: the flow manager frees a flow once it is idle; a
        // command still busy now (shutdown, a forced reset) goes as it is.
        StopAndFreeCurCmd(false);
    } catch (...) {
        GlobalLogError("TFlowBase.Destroy err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowBase.Destroy end %s", FClassName.c_str());
}

// Called lazily by DoRecvCmd on the first command. Rebuilds both command tables and the page list,
// and resets the page index to 0.
void TFlowBase::InitLists() {
    FCmdList.clear();
    FCmdCreators.clear();
    InitCmdList();
    FHtmlList.clear();
    InitPageList();
    FCurPageIndex = 0;
    FListsReady = true;
}

void TFlowBase::InitPageList() {
    FHtmlList.clear();
}

// Returning false sends every code on to the current-command path.
bool TFlowBase::DoAloneCmd(int Code, const std::string& CmdArgs) {
    (void)Code;
    (void)CmdArgs;
    return false;
}

// A code without a creator, such as "record" or "getdata" here, leaves no current command.
// DoRecvCmd has already freed the previous one by then.
void TFlowBase::CreateCmd(int Code, const std::string& CmdArgs) {
    auto it = FCmdCreators.find(Code);
    if (it == FCmdCreators.end() || !it->second) {
        GlobalLogInfo("%s.CreateCmd: no command for code %d", FClassName.c_str(), Code);
        return;
    }
    SetCurCmd(it->second(CmdArgs));
}

// Creators capture the service manager pointer, not the flow.
void TFlowBase::InitCmdList() {
    TServiceManager* S = FServMngr;
    AddCmd(":PageLoadCompleted", fcc_PageLoadCompleted,
           [S](const std::string& A) { return std::make_unique<TCmdPageLoadCompleted>(A, S); });
    AddCmd("play", fcc_Play, [S](const std::string& A) { return std::make_unique<TCmdPlay>(A, S); });
    AddCmd("stopplay", fcc_StopPlay,
           [S](const std::string& A) { return std::make_unique<TCmdPlayStop>(A, S); });
    AddCmd("syncplay", fcc_SyncPlay,
           [S](const std::string& A) { return std::make_unique<TCmdSyncPlay>(A, S); });
    // "record" and "getdata" mean something different in every flow.
    AddCmd("record", fcc_Record);
    AddCmd("stoprecord", fcc_StopRecord,
           [S](const std::string& A) { return std::make_unique<TCmdRecordStop>(A, S); });
    AddCmd("getdata", fcc_GetData);
    AddCmd("waittime", fcc_WaitTime, [S](const std::string& CmdArgs) {
        return std::make_unique<TCmdJsWaitTime>(wt_CountDown, CmdArgs, S);
    });
    AddCmd("showstatus", fcc_ShowStatus,
           [S](const std::string& A) { return std::make_unique<TCmdShowStatus>(A, S); });
    AddCmd("savedata", fcc_SaveData,
           [S](const std::string& A) { return std::make_unique<TCmdSaveData>(A, S); });
}

// Names are keyed in lowercase. A null creator registers only the name and keeps any creator
// already set for the code.
void TFlowBase::AddCmd(const std::string& CmdName, int Code, TCmdCreator ACreator) {
    FCmdList[LowerCase(CmdName)] = Code;
    if (ACreator) FCmdCreators[Code] = std::move(ACreator);
}

// A null creator removes the code's creator, so CreateCmd then logs and creates nothing.
void TFlowBase::SetCmdCreator(int Code, TCmdCreator ACreator) {
    if (ACreator) {
        FCmdCreators[Code] = std::move(ACreator);
    } else {
        FCmdCreators.erase(Code);
    }
}

// Lookup is case-insensitive. 0 means unknown, so every registered code must be nonzero.
int TFlowBase::CmdCode(const std::string& CmdName) const {
    auto it = FCmdList.find(LowerCase(CmdName));
    return it == FCmdList.end() ? 0 : it->second;
}

// HandleAddDenyCmd keeps at most one name, so the first entry is the only one.
std::string TFlowBase::DeniedCmd() const {
    return FDenyCmdList.empty() ? std::string() : FDenyCmdList.begin()->first;
}

void TFlowBase::Start() {
    AssertMainThread("TFlowBase.Start");
    LoadPage();
}

// Runs once until ClearFlowStoped. FIsStopDirect is set before StopFlowInner so the command's Stop
// receives it.
void TFlowBase::StopFlow(bool IsDirect) {
    AssertMainThread("TFlowBase.StopFlow");
    if (FFlowStoped) return;
    FFlowStoped = true;
    try {
        GlobalLogInfo("Flow: %s 强制终止", FClassName.c_str());
        FIsStopDirect = IsDirect;
        StopFlowInner();
        FIsAlive = false;
    } catch (...) {
        GlobalLogError("Flow: %s stop err: %s", FClassName.c_str(),
                       ExceptionText(std::current_exception()).c_str());
    }
}

void TFlowBase::ClearFlowStoped() {
    FFlowStoped = false;
    FIsAlive = true;
}

// Stops the current command but keeps it, unlike StopAndFreeCurCmd.
void TFlowBase::StopFlowInner() {
    GlobalLogInfo("StopFlowInner begin");
    try {
        ClearAloneCmd();
        if (FCurCmd && FCurCmd->IsInCmd()) FCurCmd->Stop(FIsStopDirect);
    } catch (...) {
        GlobalLogError("TFlowBase.StopFlowInner err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("StopFlowInner end");
}

// Safe to call from any thread: off the main thread it reposts itself.
void TFlowBase::StopFlowErr(TFlowErrType ErrType) {
    if (!IsMainThread()) {
        PostToFlow([this, ErrType] { StopFlowErr(ErrType); });
        return;
    }
    GlobalLogInfo("StopFlowErr begin");
    // A copy: the handler may replace the flow, and with it this binding.
    const TFlowInternErrEvent handler = FOnFlowInternErr;
    if (handler) handler(ErrType);
    GlobalLogInfo("StopFlowErr end");
}

void TFlowBase::RestoreFlow() {
    AssertMainThread("TFlowBase.RestoreFlow");
    GlobalLogInfo("RestoreFlow begin");
}

void TFlowBase::ClearEvents() {
    FOnFlowEnd = nullptr;
    FOnFlowInternErr = nullptr;
}

void TFlowBase::DetachRecvCmd() {
    AssertMainThread("TFlowBase.DetachRecvCmd");
    if (FServMngr != nullptr && FServMngr->WebContainer() != nullptr)
        FServMngr->WebContainer()->SetOnRecvCmd(nullptr);
}

// FFreeingCmds counts commands being stopped inside StopAndFreeCurCmd, so the flow stays busy
// while one is waited for even though FCurCmd is already empty.
bool TFlowBase::GetFlowBusy() {
    AssertMainThread("TFlowBase.GetFlowBusy");
    const bool busy = FFreeingCmds > 0 || (FCurCmd && FCurCmd->IsInCmd()) || WorkerBusy();
    FFlowBusy = busy;
    return busy;
}

// True when the page may load: flow idle, and container idle with its document complete. With no
// container it returns true at once. An exception returns false.
bool TFlowBase::LoadPageDelayBreak() {
    try {
        if (GetFlowBusy()) return false;
        TWebCommBase* web = FServMngr != nullptr ? FServMngr->WebContainer() : nullptr;
        if (web == nullptr) return true;
        return !web->ContainerBusy() && !web->CmdBusy() && web->IsDocumentComplete();
    } catch (...) {
        GlobalLogError("LoadPageDelayBreak err: %s", ExceptionText(std::current_exception()).c_str());
        return false;
    }
}

// The deny check compares the raw name (case-sensitive) before lowering. Unknown names are
// reported as cet_SkipErr, which becomes fet_SkipErr. On an exception the current command is
// marked not in command so GetFlowBusy does not stay true.
std::string TFlowBase::DoRecvCmd(const std::string& CmdName, const std::string& CmdArgs) {
    AssertMainThread("TFlowBase.DoRecvCmd");
    try {
        if (FDenyCmdList.count(CmdName) != 0) {
            GlobalLogInfo("DoRecvCmd Denied Cmd CmdName: 【%s】;CmdArgs: %s", CmdName.c_str(),
                          CmdArgs.c_str());
            return "";
        }
        GlobalLogInfo("DoRecvCmd CmdName: 【%s】;CmdArgs: %s", CmdName.c_str(), CmdArgs.c_str());
        if (!FListsReady) InitLists();
        const int code = CmdCode(CmdName);
        if (code == 0) {
            GlobalLogError("%s.DoRecvCmd: unknown command 【%s】", FClassName.c_str(), CmdName.c_str());
            HandleCmdErr(cet_SkipErr);
            return "";
        }
        if (DoAloneCmd(code, CmdArgs)) return "";
        StopAndFreeCurCmd();
        CreateCmd(code, CmdArgs);
        TCmdBase* cmd = CurCmd();
        if (cmd == nullptr) return "";
        BindCmdHandlers(*cmd);
        return cmd->Execute();
    } catch (...) {
        if (TCmdBase* cmd = CurCmd()) cmd->SetIsInCmd(false);
        GlobalLogError("TFlowBase.DoRecvCmd err: %s", ExceptionText(std::current_exception()).c_str());
        return "";
    }
}

void TFlowBase::BindCmdHandlers(TCmdBase& ACmd) {
    ACmd.SetOnAddDenyCmd([this](const std::string& Name) { HandleAddDenyCmd(Name); });
    ACmd.SetOnClearDenyCmd([this] { HandleClearDenyCmd(); });
    ACmd.SetOnCmdErr([this](TCmdErrType ErrType) { HandleCmdErr(ErrType); });
}

// Normally FCurCmd is already empty, since DoRecvCmd frees it before CreateCmd.
void TFlowBase::SetCurCmd(std::unique_ptr<TCmdBase> ACmd) {
    // A command created while another dispatch waited (a nested page command)
    // is ended first rather than leaked or overwritten.
    if (CurCmd() != nullptr) StopAndFreeCurCmd();
    FCurCmd = std::move(ACmd);
}

// Handlers are bound before execution so events raised during Execute reach the flow. Execute's
// result is discarded.
void TFlowBase::AddAloneCmd(std::unique_ptr<TCmdBase> ACmd) {
    if (!ACmd) return;
    TCmdBase* cmd = ACmd.get();
    BindCmdHandlers(*cmd);
    FAloneCmdList.push_back(std::move(ACmd));
    cmd->Execute();
}

// The TFreeing guard decrements FFreeingCmds even when Stop or the wait throws.
void TFlowBase::StopAndFreeCurCmd(bool AWait) {
    AssertMainThread("TFlowBase.StopAndFreeCurCmd");
    GlobalLogInfo("StopAndFreeCurCmd begin");
    try {
        // Taken out first: events run while it is waited for, and a page
        // command arriving meanwhile must not find it again.
        std::unique_ptr<TCmdBase> cmd = std::move(FCurCmd);
        if (cmd) {
            ++FFreeingCmds;
            struct TFreeing {
                int& Count;
                ~TFreeing() { --Count; }
            } freeing{FFreeingCmds};
            if (cmd->IsInCmd()) cmd->Stop(false);
            if (AWait) cmd->MainThreadWaitFor();
            cmd.reset();
        }
    } catch (...) {
        GlobalLogError("StopAndFreeCurCmd Err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("StopAndFreeCurCmd end");
}

// The list is moved out, so alone commands added while these are stopped go to the fresh list and
// survive. clear() leaves the moved-from vector empty.
void TFlowBase::ClearAloneCmd() {
    AssertMainThread("TFlowBase.ClearAloneCmd");
    GlobalLogInfo("【TFlowBase.ClearAloneCmd Begin】");
    try {
        std::vector<std::unique_ptr<TCmdBase>> list = std::move(FAloneCmdList);
        FAloneCmdList.clear();
        for (std::unique_ptr<TCmdBase>& cmd : list) {
            GlobalLogInfo("Name: %s", cmd->ClassName().c_str());
            if (cmd->IsInCmd()) cmd->Stop(false);
            cmd.reset();
        }
    } catch (...) {
        GlobalLogError("ClearAloneCmd Err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("【TFlowBase.ClearAloneCmd end】");
}

// Only a stop that happens during the wait aborts the load; a flow already stopped on entry still
// loads. A bad page index or a missing container is only logged and still returns true. For
// example, index 2 with two pages logs and returns true.
bool TFlowBase::LoadPage() {
    AssertMainThread("TFlowBase.LoadPage");
    GlobalLogInfo("LoadPage begin");
    const bool stoppedBefore = FFlowStoped;
    ClearAloneCmd();
    StopAndFreeCurCmd();
    SyncDelay(0, 0, [this](int, int) { return LoadPageDelayBreak(); });
    if (FFlowStoped && !stoppedBefore) {
        // Stopped while it waited: the next phase owns the page container now.
        GlobalLogInfo("%s.LoadPage: the flow was stopped, no page loaded", FClassName.c_str());
        GlobalLogInfo("LoadPage end");
        return false;
    }
    if (FCurPageIndex < 0 || static_cast<size_t>(FCurPageIndex) >= FHtmlList.size()) {
        GlobalLogError("%s.LoadPage err: no page at index %d (%d pages)", FClassName.c_str(), FCurPageIndex,
                       static_cast<int>(FHtmlList.size()));
    } else if (FServMngr == nullptr || FServMngr->WebContainer() == nullptr ||
               FServMngr->DatStruct() == nullptr) {
        GlobalLogError("%s.LoadPage err: no page container", FClassName.c_str());
    } else {
        FCurPage = FServMngr->DatStruct()->ModulesPath() + FHtmlList[FCurPageIndex];
        FServMngr->WebContainer()->Load(FCurPage);
    }
    GlobalLogInfo("LoadPage end");
    return true;
}

// Replaces the set, so only one command name is denied at a time.
void TFlowBase::HandleAddDenyCmd(const std::string& CmdName) {
    AssertMainThread("TFlowBase.HandleAddDenyCmd");
    FDenyCmdList.clear();
    FDenyCmdList[CmdName] = CmdName;
}

void TFlowBase::HandleClearDenyCmd() {
    AssertMainThread("TFlowBase.HandleClearDenyCmd");
    FDenyCmdList.clear();
}

// Only cet_RecErr and cet_SkipErr are forwarded; other error types are dropped.
void TFlowBase::HandleCmdErr(TCmdErrType ErrType) {
    if (!IsMainThread()) {
        PostToFlow([this, ErrType] { HandleCmdErr(ErrType); });
        return;
    }
    const TFlowInternErrEvent handler = FOnFlowInternErr;
    if (!handler) return;
    if (ErrType == cet_RecErr) {
        handler(fet_RecErr);
    } else if (ErrType == cet_SkipErr) {
        handler(fet_SkipErr);
    }
}

// FIsCanChangeNext is recorded before the end event so its handler can read it.
void TFlowBase::HandleCmdListEnd(bool ASucFlag) {
    if (!IsMainThread()) {
        PostToFlow([this, ASucFlag] { HandleCmdListEnd(ASucFlag); });
        return;
    }
    FIsCanChangeNext = ASucFlag;
    DoFlowEnd(ASucFlag);
}

void TFlowBase::DoFlowEnd(bool SucFlag) {
    if (!IsMainThread()) {
        PostToFlow([this, SucFlag] { DoFlowEnd(SucFlag); });
        return;
    }
    // A copy: the flow manager may replace the flow, and with it this binding.
    const TFlowEndEvent handler = FOnFlowEnd;
    if (handler) handler(SucFlag);
}
