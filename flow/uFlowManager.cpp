#include "flow/uFlowManager.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cctype>
#include <exception>

#include "content/uGlobVar.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"

std::unique_ptr<TFlowManager> FlowMgr;

namespace {

// A phase number sent by the server: a decimal integer naming a known phase.
bool ParsePhase(const std::string& AText, TPhaseMode& APhase) {
    int value = 0;
    if (!TryToInt(AText, value)) return false;
    if (value < enum_None || value > enum_PMExchange) return false;
    APhase = static_cast<TPhaseMode>(value);
    return true;
}

// Holds the queue's lock for a scope.
class TListGuard {
  public:
    explicit TListGuard(TQlrThreadList<TFlowEvent>& AList) : FList(AList), FItems(AList.LockList()) {}
    ~TListGuard() { FList.UnlockList(); }
    std::vector<TFlowEvent>& Items() { return FItems; }

  private:
    TQlrThreadList<TFlowEvent>& FList;
    std::vector<TFlowEvent>& FItems;
};

}  // namespace

TFlowManager::TFlowManager(TServiceManager* AServMngr) : FServMngr(AServMngr) {
    if (FServMngr != nullptr) {
        FServMngr->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& ACmd) { DoReceiveNetCmd(ACmd); });
        FServMngr->SetOnNetStatusChange([this](bool NetState) { DoNetStatusChange(NetState); });
    }
    FNetStatus = true;
    FPrePhaseMode = enum_PMStartEcp;
    InstallDefaultFlows(*this);
}

TFlowManager::~TFlowManager() {
    GlobalLogInfo("TFlowManager.Destroy begin");
    try {
        FDestroying.store(true);
        FSleepCond.notify_all();
        if (FServMngr != nullptr) {
            FServMngr->SetOnRecvNetCmd(nullptr);
            FServMngr->SetOnNetStatusChange(nullptr);
        }
        if (FEventProcessThread) {
            FEventProcessThread->Terminate();
            // The event thread may be inside a synchronous call to this thread.
            if (IsOnMainThread()) {
                while (!FEventProcessThread->WaitFor(10)) QCoreApplication::processEvents();
            }
            FreeThreadAndWait("FEventProcessThread", std::move(FEventProcessThread));
        }
        if (IsOnMainThread()) {
            while (FIsRestoring.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        FreeCurFlow();
        ClearEventList();
    } catch (...) {
        GlobalLogError("TFlowManager.Destroy err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowManager.Destroy end");
}

void TFlowManager::SetFlowFactory(TPhaseMode APhase, TFlowFactory AFactory) {
    if (AFactory) {
        FFlowFactories[APhase] = std::move(AFactory);
    } else {
        FFlowFactories.erase(APhase);
    }
}

int TFlowManager::GetEventRank(TPhaseMode APhase) {
    switch (APhase) {
        case enum_PMStartEcp:
        case enum_PMStartExam:
        case enum_PMCheckAudioDevice:
            return 1;
        case enum_PMConnect:
            return 5;
        case enum_PMTerminateExam:
            return 3;
        case enum_PMExaminOver:
            return 2;
        case enum_PMExchange:
            return 4;
        default:
            return 0;
    }
}

int TFlowManager::GetEventIndex(TPhaseMode APhase) {
    switch (APhase) {
        case enum_PMStartExam:
            return 2;
        case enum_PMEndExam:
        case enum_PMCheckAudioDevice:
            return 1;
        default:
            return 0;
    }
}

std::string TFlowManager::PhaseModeName(TPhaseMode APhase) {
    switch (APhase) {
        case enum_None:
            return "enum_None";
        case enum_PMStartEcp:
            return "enum_PMStartEcp";
        case enum_PMStartExam:
            return "enum_PMStartExam";
        case enum_PMEndExam:
            return "enum_PMEndExam";
        case enum_PMConnect:
            return "enum_PMConnect";
        case enum_PMCheckAudioDevice:
            return "enum_PMCheckAudioDevice";
        case enum_PMTerminateExam:
            return "enum_PMTerminateExam";
        case enum_PMExaminOver:
            return "enum_PMExaminOver";
        case enum_PMExchange:
            return "enum_PMExchange";
    }
    return std::to_string(static_cast<int>(APhase));
}

void TFlowManager::RunOnMain(const std::function<void()>& AProc) {
    std::exception_ptr err;
    auto call = [&AProc, &err](const TVarArray&) {
        try {
            AProc();
        } catch (...) {
            err = std::current_exception();
        }
    };
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr && !IsOnMainThread()) {
        FServMngr->InvHelper()->InvokeSync({}, call);
    } else {
        call({});
    }
    if (err) std::rethrow_exception(err);
}

void TFlowManager::Sleep(int AMs) {
    std::unique_lock<std::mutex> lock(FSleepLock);
    FSleepCond.wait_for(lock, std::chrono::milliseconds(AMs), [this] { return FDestroying.load() || FWake; });
    FWake = false;
}

void TFlowManager::WakeEventLoop() {
    {
        std::lock_guard<std::mutex> lock(FSleepLock);
        FWake = true;
    }
    FSleepCond.notify_all();
}

// ---------------------------------------------------------------- queue

void TFlowManager::StartFlow(TPhaseMode AStartPHaseMode) {
    AddEvent(AStartPHaseMode);
    if (!FEventProcessThread) {
        FEventProcessThread = std::make_unique<TLoopThread>(false, false, [this] { RunEvent(); });
    }
    if (FServMngr != nullptr) FServMngr->StartPhase(AStartPHaseMode);
}

bool TFlowManager::PurgeEvents(std::vector<TFlowEvent>& AList) {
    if (AList.size() > 1) AList.erase(AList.begin() + 1, AList.end());
    if (AList.empty()) return false;
    switch (AList.front().FStatus) {
        case es_Queued:
            AList.erase(AList.begin());
            return false;
        case es_Running:
            AList.erase(AList.begin());
            return true;
        default:
            return false;
    }
}

void TFlowManager::StopRunningFlowDirect() {
    if (IsOnMainThread()) {
        if (FCurFlow) FCurFlow->StopFlow(true);
        return;
    }
    // Off the main thread: the flow is stopped there. The next phase change
    // may get there first (a synchronous call overtakes this one), so it
    // takes over the direct stop.
    FStopDirectPending.store(true);
    const uint64_t gen = FFlowGen.load();
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr) {
        std::weak_ptr<bool> alive = FAlive;
        FServMngr->InvHelper()->InvokeAsync({}, [this, gen, alive](const TVarArray&) {
            if (alive.expired() || FDestroying.load()) return;
            if (FCurFlow && FFlowGen.load() == gen) FCurFlow->StopFlow(true);
        });
    }
}

void TFlowManager::AddEvent(TPhaseMode AEventName) {
    GlobalLogInfo("AddEvent Begin AEventName: %s", PhaseModeName(AEventName).c_str());
    bool stopRunning = false;
    {
        TListGuard guard(FEventList);
        std::vector<TFlowEvent>& list = guard.Items();
        TPhaseMode newName = AEventName;
        try {
            TFlowEvent ev{AEventName, es_Queued, GetEventRank(AEventName), GetEventIndex(AEventName)};
            bool append = false;
            if (AEventName == enum_None) {
                // Not a phase: on an empty queue it would only stop and free the current flow.
                append = false;
            } else if (list.empty()) {
                append = true;
            } else {
                const TPhaseMode last = list.back().FEventName;
                if (last == enum_PMEndExam || last == AEventName || AEventName == enum_None) {
                    append = false;
                } else if (last == enum_PMTerminateExam) {
                    append = AEventName == enum_PMEndExam;
                } else if (AEventName == enum_PMEndExam || AEventName == enum_PMTerminateExam ||
                           AEventName == enum_PMExaminOver) {
                    stopRunning = PurgeEvents(list);
                    append = true;
                } else {
                    bool canChange = false;
                    {
                        std::lock_guard<std::mutex> lock(FFlowLock);
                        canChange = FCurFlow && FCurFlow->IsCanChangeNext();
                    }
                    if (!canChange) {
                        stopRunning = PurgeEvents(list);
                        newName = enum_PMTerminateExam;
                        ev = TFlowEvent{newName, es_Queued, GetEventRank(newName), GetEventIndex(newName)};
                    }
                    append = true;
                }
            }
            if (append) {
                list.push_back(ev);
                GlobalLogInfo("AddEvent:%s,FRank: %d, FIndex: %d", PhaseModeName(ev.FEventName).c_str(),
                              ev.FRank, ev.FIndex);
            }
        } catch (...) {
            GlobalLogError("AddEvent err: %s", ExceptionText(std::current_exception()).c_str());
        }
        try {
            if (AEventName == enum_PMStartExam) {
                const bool logined = GlobVar && GlobVar->IsLogined();
                const bool prepared = GlobVar && GlobVar->IsPrepareStart();
                GlobalLogInfo("AddEvent:,IsLogined: %s, IsPrepareStart: %s",
                              BoolToText(logined, true).c_str(), BoolToText(prepared, true).c_str());
                if (FServMngr != nullptr) {
                    if (!logined) {
                        FServMngr->SendExamState(2, SetEcpState, "未登录", "", "");
                    } else if (!prepared) {
                        FServMngr->SendExamState(4, SetExamState, "未准备就绪", "", "");
                    }
                }
            }
            // A start-of-exam request turned into termination reports the
            // termination as well, so the seat's last state is the real one.
            if (newName == enum_PMTerminateExam && FServMngr != nullptr) {
                FServMngr->SendExamState(9, SetExamState, "考试终止", "", "");
            }
        } catch (...) {
            GlobalLogError("AddEvent err: %s", ExceptionText(std::current_exception()).c_str());
        }
    }
    // Outside the queue's lock: stopping a flow may end commands whose
    // callbacks queue events themselves.
    if (stopRunning) StopRunningFlowDirect();
    WakeEventLoop();
    GlobalLogInfo("AddEvent end");
}

std::vector<TFlowEvent> TFlowManager::EventSnapshot() {
    TListGuard guard(FEventList);
    return guard.Items();
}

void TFlowManager::DeleteEvent(size_t AIndex) {
    GlobalLogInfo("DeleteEvent begin");
    {
        TListGuard guard(FEventList);
        if (AIndex < guard.Items().size()) guard.Items().erase(guard.Items().begin() + AIndex);
    }
    GlobalLogInfo("DeleteEvent end");
}

void TFlowManager::ClearEventList() {
    try {
        TListGuard guard(FEventList);
        guard.Items().clear();
    } catch (...) {
        GlobalLogError("ClearEventList err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

bool TFlowManager::ClientClearPhase(bool AForce) {
    try {
        TListGuard guard(FEventList);
        std::vector<TFlowEvent>& list = guard.Items();
        if (list.empty()) return true;
        const TPhaseMode last = list.back().FEventName;
        if (AForce || (last != enum_PMConnect && last != enum_PMTerminateExam && last != enum_PMExaminOver)) {
            list.clear();
            GlobalLogInfo("ClientClearPhase");
            return true;
        }
        return false;
    } catch (...) {
        GlobalLogError("ClearEventList err: %s", ExceptionText(std::current_exception()).c_str());
        return false;
    }
}

// ---------------------------------------------------------------- event loop

void TFlowManager::RunEvent() {
    try {
        if (FDestroying.load()) return;
        TPhaseMode name = enum_None;
        uint8_t status = es_Queued;
        size_t count = 0;
        {
            TListGuard guard(FEventList);
            std::vector<TFlowEvent>& list = guard.Items();
            count = list.size();
            if (count > 0) {
                name = list.front().FEventName;
                status = list.front().FStatus;
                if (status == es_Queued) list.front().FStatus = es_Changing;
            }
        }
        if (count == 0) {
            Sleep(200);
            return;
        }
        // Moves the head from one status to the next, unless a purge replaced it meanwhile.
        auto advanceHead = [this, name](uint8_t AFrom, uint8_t ATo) {
            TListGuard guard(FEventList);
            std::vector<TFlowEvent>& list = guard.Items();
            if (list.empty() || list.front().FEventName != name || list.front().FStatus != AFrom)
                return false;
            list.front().FStatus = ATo;
            return true;
        };
        switch (status) {
            case es_Queued:
                DoBeforePhaseChange(name);
                break;
            case es_Changing:
                if (DoTestPhaseChange(name)) {
                    if (advanceHead(es_Changing, es_Running)) DoPhaseChange(name);
                } else {
                    Sleep(200);
                }
                break;
            case es_Running:
                if (count > 1) {
                    advanceHead(es_Running, es_Done);
                } else {
                    Sleep(200);
                }
                break;
            default:
                DeleteEvent(0);
                break;
        }
    } catch (...) {
        GlobalLogError("RunEvent err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

void TFlowManager::DoBeforePhaseChange(TPhaseMode APhase) {
    GlobalLogInfo("DoBeforePhaseChange begin");
    bool direct = false;
    if (APhase == enum_PMConnect) {
        if (GlobVar) GlobVar->SetIsPrepareClose(true);
        direct = true;
    }
    if (FStopDirectPending.exchange(false)) direct = true;
    try {
        // Detaching and stopping both touch the page container: main thread.
        RunOnMain([this, direct] {
            if (FDestroying.load()) return;
            if (FCurFlow) FCurFlow->DetachRecvCmd();
            StopCurFlow(direct);
        });
    } catch (...) {
        GlobalLogError("DoBeforePhaseChange err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("DoBeforePhaseChange end");
}

void TFlowManager::StopCurFlow(bool IsDirect) {
    if (FCurFlow) FCurFlow->StopFlow(IsDirect);
}

bool TFlowManager::DoTestPhaseChange(TPhaseMode APhase) {
    bool result = false;
    try {
        // The flow's command and the container's flags belong to the main thread.
        RunOnMain([this, APhase, &result] {
            if (FDestroying.load()) return;
            if (!FCurFlow) {
                result = true;
                return;
            }
            const bool alive = FCurFlow->IsAlive();
            const bool flowBusy = FCurFlow->GetFlowBusy();
            TWebCommBase* web = FServMngr != nullptr ? FServMngr->WebContainer() : nullptr;
            const bool containerBusy = web != nullptr && web->ContainerBusy();
            const bool cmdBusy = web != nullptr && web->CmdBusy();
            const bool complete = web == nullptr || web->IsDocumentComplete();
            GlobalLogInfo("IsAlive: %s,FlowBusy:%s,containerbusy:%s,cmdbusy:%s",
                          BoolToText(alive, false).c_str(), BoolToText(flowBusy, false).c_str(),
                          BoolToText(containerBusy, false).c_str(), BoolToText(cmdBusy, false).c_str());
            if ((APhase == enum_PMConnect || APhase == enum_PMTerminateExam) && flowBusy) {
                TCmdBase* cmd = FCurFlow->CurCmd();
                if (cmd != nullptr && cmd->IsNeedForceEnd()) cmd->ForceEnd();
            }
            result = !alive && !flowBusy && !containerBusy && !cmdBusy && complete;
        });
    } catch (...) {
        GlobalLogError("DoTestPhaseChange err: %s", ExceptionText(std::current_exception()).c_str());
        result = false;
    }
    return result;
}

void TFlowManager::DoPhaseChange(TPhaseMode APhase) {
    GlobalLogInfo("Do PhaseChange begin! PhaseMode:%s", PhaseModeName(APhase).c_str());
    try {
        RunOnMain([this] { FreeCurFlow(); });
        RunOnMain([this, APhase] {
            if (!FDestroying.load()) CreateFlow(APhase);
        });
        if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr && !FDestroying.load()) {
            FServMngr->InvHelper()->NotifyUISync({WMPHASECHANGE, APhase});
        }
        GlobalLogInfo("Do PhaseChange end! PhaseMode:%s", PhaseModeName(APhase).c_str());
    } catch (...) {
        GlobalLogError("DoPhaseChange err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowManager.DoPhaseChange end");
}

void TFlowManager::FreeCurFlow() {
    std::unique_ptr<TFlowBase> old;
    {
        std::lock_guard<std::mutex> lock(FFlowLock);
        old = std::move(FCurFlow);
        FCurFlowPhase.store(enum_None);
        ++FFlowGen;
    }
    old.reset();
}

void TFlowManager::CreateFlow(TPhaseMode APhase) {
    auto it = FFlowFactories.find(APhase);
    if (it == FFlowFactories.end()) {
        if (APhase != enum_None && APhase != enum_PMEndExam && APhase != enum_PMConnect &&
            APhase != enum_PMExchange) {
            GlobalLogError("TFlowManager.CreateFlow err: no flow for phase %s",
                           PhaseModeName(APhase).c_str());
        }
        return;
    }
    std::unique_ptr<TFlowBase> flow = it->second(FServMngr);
    if (!flow) {
        GlobalLogError("TFlowManager.CreateFlow err: the factory of phase %s made no flow",
                       PhaseModeName(APhase).c_str());
        return;
    }
    if (auto* timed = dynamic_cast<TTimePointFlowIntf*>(flow.get())) {
        timed->SetOnTimePoint2End([this](int SecIndex) { DoTimePoint2End(SecIndex); });
    }
    flow->SetOnFlowEnd([this](bool SucFlag) { OnCurFlowEnd(SucFlag); });
    flow->SetOnFlowInternErr([this](TFlowErrType ErrType) { OnCurFlowInternErr(ErrType); });
    TFlowBase* raw = flow.get();
    {
        std::lock_guard<std::mutex> lock(FFlowLock);
        FCurFlow = std::move(flow);
        FCurFlowPhase.store(APhase);
        ++FFlowGen;
    }
    raw->Start();
    GlobalLogInfo("Flow Begin : 【%s】 **********", raw->ClassName().c_str());
    GlobalLogInfo("    ");
}

// ---------------------------------------------------------------- flow callbacks

void TFlowManager::OnCurFlowEnd(bool SucFlag) {
    switch (FCurFlowPhase.load()) {
        case enum_PMStartExam:
            AddEvent(enum_PMExaminOver);
            break;
        case enum_PMStartEcp:
            AddEvent(enum_PMCheckAudioDevice);
            break;
        case enum_PMCheckAudioDevice:
            AddEvent(enum_PMStartExam);
            break;
        default:
            break;
    }
    if (SucFlag) ClientSetPhase();
}

void TFlowManager::OnCurFlowInternErr(TFlowErrType ErrType) {
    if (ErrType == fet_RecErr) {
        if (FCurFlowPhase.load() == enum_PMStartExam) AddEvent(enum_PMTerminateExam);
    } else if (ErrType == fet_SkipErr) {
        AddEvent(enum_PMTerminateExam);
    }
}

void TFlowManager::DoTimePoint2End(int SecIndex) {
    (void)SecIndex;
    AddEvent(enum_PMTerminateExam);
}

void TFlowManager::ClientSetPhase() {
    switch (FCurFlowPhase.load()) {
        case enum_PMStartExam:
            AddEvent(enum_PMExaminOver);
            break;
        case enum_PMStartEcp:
            if (FServMngr != nullptr) FServMngr->ClientSetPhase(enum_PMCheckAudioDevice);
            break;
        case enum_PMCheckAudioDevice:
            if (FServMngr != nullptr) FServMngr->ClientSetPhase(enum_PMStartExam);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- interface operations

void TFlowManager::ReStartFlow(TPhaseMode AStartPHaseMode) {
    if (FServMngr != nullptr) FServMngr->Reset();
    ClientClearPhase(true);
    AddEvent(AStartPHaseMode);
    if (FServMngr != nullptr) FServMngr->StartPhase(AStartPHaseMode);
}

void TFlowManager::ForceResetFlow(TPhaseMode AEventName) {
    try {
        RunOnMain([this] { FreeCurFlow(); });
    } catch (...) {
        GlobalLogError("ForceResetFlow err: %s", ExceptionText(std::current_exception()).c_str());
    }
    ClearEventList();
    AddEvent(AEventName);
}

void TFlowManager::SkipCurCmd() {
    try {
        RunOnMain([this] {
            if (FCurFlow && FCurFlow->CurCmd() != nullptr) FCurFlow->CurCmd()->Skip();
        });
    } catch (...) {
        GlobalLogError("SkipCurCmd err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

bool TFlowManager::GetCanReAutoTest() {
    std::lock_guard<std::mutex> lock(FFlowLock);
    auto* test = dynamic_cast<TAutoTestFlowIntf*>(FCurFlow.get());
    return test != nullptr && test->AutoTestFailPrevi();
}

void TFlowManager::ReAutoTest(int AType) {
    try {
        bool again = false;
        RunOnMain([this, AType, &again] {
            auto* test = dynamic_cast<TAutoTestFlowIntf*>(FCurFlow.get());
            if (test == nullptr) return;
            test->SetAutoTestFailPrevi(false);
            if (AType == 1) {
                test->ChangeAtdFailToSuc();
            } else if (AType == 2) {
                again = true;
            }
        });
        if (again) AddEvent(enum_PMCheckAudioDevice);
    } catch (...) {
        GlobalLogError("ReAutoTest err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- server handlers

void TFlowManager::PhaseChange(TPhaseMode CurPhase) {
    GlobalLogInfo("tmpPhaseMode:%s,FPrePhaseMode:%s", PhaseModeName(CurPhase).c_str(),
                  PhaseModeName(FPrePhaseMode).c_str());
    FPrePhaseMode = CurPhase;
    AddEvent(CurPhase);
}

bool TFlowManager::CheckBatchIdentify(const std::string& ABatchId) {
    if (ABatchId.empty() || !GlobVar) return true;
    if (GlobVar->BatchIdentify().empty()) {
        GlobVar->SetBatchIdentify(ABatchId);
        return true;
    }
    if (GlobVar->BatchIdentify() == ABatchId) return true;
    GlobalLogError("TFlowManager.DoNetStateChange Error: 当前场次信息不匹配，终止考试！");
    GlobVar->SetBatchIdentify(ABatchId);
    if (FServMngr != nullptr) FServMngr->SetIsErrBatch(true);
    TFlowBase* flow = nullptr;
    {
        std::lock_guard<std::mutex> lock(FFlowLock);
        flow = FCurFlow.get();
    }
    if (flow != nullptr) {
        flow->StopFlowErr(fet_SkipErr);
    } else {
        // No flow to raise it on: the exam is terminated all the same.
        AddEvent(enum_PMTerminateExam);
    }
    return false;
}

void TFlowManager::DoNetStatusChange(bool NetState) {
    std::lock_guard<std::mutex> lock(FProcessLock);
    GlobalLogInfo("TFlowManager.DoNetStateChange Begin: %s", BoolToText(NetState, false).c_str());
    try {
        if (!NetState || FNetStatus) {
            FNetStatus = false;
        } else {
            TUserInfoManager* userInfo = FServMngr != nullptr ? FServMngr->UserInfoMgr() : nullptr;
            for (int attempt = 1; attempt <= 5 && userInfo != nullptr && !FDestroying.load(); ++attempt) {
                const std::string phaseText = userInfo->GetPhase();
                TPhaseMode phase = enum_None;
                if (phaseText.empty()) {
                    GlobalLogInfo("TFlowManager.DoNetStateChange: 没有获取到当前的阶段或者场次标识！%s|%s",
                                  phaseText.c_str(), GlobVar ? GlobVar->BatchIdentify().c_str() : "");
                } else if (!ParsePhase(phaseText, phase)) {
                    GlobalLogError("TFlowManager.DoNetStateChange err: bad phase from the server: %s",
                                   phaseText.c_str());
                } else if (phase == enum_PMEndExam) {
                    PhaseChange(enum_PMEndExam);
                    return;
                } else {
                    const std::string batch = userInfo->GetBatchIdentify();
                    if (!batch.empty()) {
                        if (!CheckBatchIdentify(batch)) return;
                        if (phase == enum_None) return;
                        if (phase == FPrePhaseMode) {
                            DoRestoreFlow();
                        } else if (phase > FPrePhaseMode) {
                            PhaseChange(phase);
                        }
                        return;
                    }
                }
                Sleep(attempt * 1000);
            }
        }
    } catch (...) {
        GlobalLogError("TFlowManager.DoNetStateChange err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowManager.DoNetStateChange End.");
}

void TFlowManager::DoReceiveNetCmd(const std::vector<TNetCmd>& ACmdList) {
    for (const TNetCmd& cmd : ACmdList) {
        try {
            const std::string name = LowerCase(cmd.sName);
            if (name == "heartbeat") continue;
            if (name == "setphase") {
                GlobalLogInfo("OnReceiveNetCmd Begin!%s--%s", cmd.sFrom.c_str(), cmd.sName.c_str());
                TPhaseMode phase = enum_None;
                if (ParsePhase(cmd.sData, phase) && phase == enum_PMEndExam) {
                    PhaseChange(enum_PMEndExam);
                    return;
                }
            }
            GlobalLogInfo("OnReceiveNetCmd Begin!%s--%s", cmd.sFrom.c_str(), cmd.sName.c_str());
            TUserInfoManager* userInfo = FServMngr != nullptr ? FServMngr->UserInfoMgr() : nullptr;
            if (userInfo != nullptr && !CheckBatchIdentify(userInfo->GetBatchIdentify())) return;
            if (name == "logout") {
                const bool ok = DoLogout();
                if (NetCmdMgr) {
                    NetCmdMgr->SendResponseCmd(cmd.sFrom, cmd.sID, ok ? "退出登录成功" : "",
                                               ok ? ftSuccess : ftFail, ok ? "" : "退出登录失败");
                } else {
                    GlobalLogError("[OnReceiveNetCmd]: no command channel to answer %s", cmd.sName.c_str());
                }
            } else if (name == "restore") {
                DoRestoreFlow();
            } else if (name == "setphase") {
                TPhaseMode phase = enum_None;
                if (!ParsePhase(cmd.sData, phase)) {
                    GlobalLogError("[OnReceiveNetCmd]: bad phase in setphase: %s", cmd.sData.c_str());
                } else if (phase != FPrePhaseMode) {
                    PhaseChange(phase);
                }
            }
            GlobalLogInfo("OnReceiveNetCmd End");
        } catch (...) {
            GlobalLogError("[OnReceiveNetCmd]: %s", ExceptionText(std::current_exception()).c_str());
        }
    }
}

bool TFlowManager::DoLogout() {
    const TPhaseMode phase = FCurFlowPhase.load();
    if (phase != enum_PMStartEcp && phase != enum_PMCheckAudioDevice) {
        GlobalLogInfo("OnReceiveNetCmd Logout error phase step!");
        return false;
    }
    ForceResetFlow(enum_PMStartEcp);
    if (FServMngr != nullptr) {
        FServMngr->Reset();
        FServMngr->CleanStuFolder();
    }
    return true;
}

void TFlowManager::DoRestoreFlow() {
    const std::string dashes(46, '-');
    GlobalLogInfo("%s", dashes.c_str());
    GlobalLogInfo("TFlowManager.RestoreFlow Begin");
    GlobalLogInfo("%s", dashes.c_str());
    if (FServMngr != nullptr) FServMngr->ReSendExamState();
    if (FIsRestoring.exchange(true)) {
        GlobalLogInfo("现在正处于恢复过程之中，不重复进行该操作！");
    } else {
        StartFreeOnTerminate(std::make_unique<TExecuteThread>(
            true, true, [this] { RestoreFlow(); }, "RestoreFlow"));
    }
    GlobalLogInfo("TFlowManager.RestoreFlow End.");
}

void TFlowManager::RestoreFlow() {
    GlobalLogInfo("TFlowManager.DoRestoreFlow Begin");
    try {
        if (FServMngr != nullptr && FServMngr->GetRestoreInfo()) {
            // The flows' restore steps stop commands and wait for them: main thread.
            RunOnMain([this] {
                if (FDestroying.load()) return;
                if (FCurFlow) FCurFlow->RestoreFlow();
            });
        }
    } catch (...) {
        GlobalLogError("TFlowManager.DoRestoreFlow err: %s", ExceptionText(std::current_exception()).c_str());
    }
    FIsRestoring.store(false);
    GlobalLogInfo("TFlowManager.DoRestoreFlow End.");
}
