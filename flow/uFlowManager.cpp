/*
 * Owns the current phase flow and a queue of phase events, stepped by a single-shot Qt timer on
 * the main thread. The queue head moves from queued (the old flow is stopped) to changing (waiting
 * until the old flow and the web container are idle, then the old flow is freed and the new
 * phase's flow built from its factory) to running. It becomes done once another event waits behind
 * it, and is then deleted. Flow ends, internal errors and section overruns become new events.
 * Server commands and network status changes arrive on other threads and reach the queue through
 * PostToMain or CallOnMain, and AddEvent's rules decide which requests are kept, purged or turned
 * into termination.
 */
#include "flow/uFlowManager.h"

#include <QTimer>

#include <chrono>
#include <exception>

#include "content/uGlobVar.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"
#include "foundation/uThreadUtil.h"
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"

std::unique_ptr<TFlowManager> FlowMgr;

namespace {

// The state machine's pace when it has nothing to do or waits for the old flow.
constexpr int kIdleStepMs = 200;

// A phase number sent by the server: a decimal integer naming a known phase.
bool ParsePhase(const std::string& AText, TPhaseMode& APhase) {
    // Text that is not an integer, or an integer outside enum_None..enum_PMExchange, is refused,
    // so the cast below only yields values in that range.
    int value = 0;
    if (!TryToInt(AText, value)) return false;
    if (value < enum_None || value > enum_PMExchange) return false;
    APhase = static_cast<TPhaseMode>(value);
    return true;
}

}  // namespace

TFlowManager::TFlowManager(TServiceManager* AServMngr) : FServMngr(AServMngr) {
    AssertMainThread("TFlowManager.Create");
    if (FServMngr != nullptr) {
        // These callbacks come from the service manager's network side, off the main thread.
        FServMngr->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& ACmd) { DoReceiveNetCmd(ACmd); });
        FServMngr->SetOnNetStatusChange([this](bool NetState) { DoNetStatusChange(NetState); });
    }
    FNetStatus = true;
    // The server phase starts as login; resync and "setphase" compare incoming phases with it.
    FPrePhaseMode = enum_PMStartEcp;
    InstallDefaultFlows(*this);
}

TFlowManager::~TFlowManager() {
    AssertMainThread("TFlowManager.Destroy");
    GlobalLogInfo("TFlowManager.Destroy begin");
    try {
        if (FServMngr != nullptr) {
            // Detached first, so no new network callback begins while the manager is torn down.
            FServMngr->SetOnRecvNetCmd(nullptr);
            FServMngr->SetOnNetStatusChange(nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(FResyncLock);
            // Set under the lock that ResyncBackOff waits on, and then notified, so a back-off in
            // progress wakes at once and gives up.
            FDestroying = true;
        }
        FResyncCond.notify_all();
        // A server re-synchronisation in progress leaves at its next look
        // (its server questions have their own time limits).
        { std::lock_guard<std::mutex> wait(FProcessLock); }
        // The state machine stops first (the log keeps the lines of the
        // event loop's end that monitoring tools look for).
        GlobalLogInfo("FreeThreadAndWait 释放线程: %s begin", "FEventProcessThread");
        // With FStarted false and the timer gone, no further step can run while the flow is freed.
        FStarted = false;
        FStepTimer.reset();
        GlobalLogInfo("FreeThreadAndWait 释放线程: %s end", "FEventProcessThread");
        // The flow is freed before the queue is cleared.
        FreeCurFlow();
        ClearEventList();
    } catch (...) {
        GlobalLogError("TFlowManager.Destroy err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowManager.Destroy end");
}

void TFlowManager::SetFlowFactory(TPhaseMode APhase, TFlowFactory AFactory) {
    AssertMainThread("TFlowManager.SetFlowFactory");
    // An empty factory removes the phase, and CreateFlow then builds no flow for it.
    if (AFactory) {
        FFlowFactories[APhase] = std::move(AFactory);
    } else {
        FFlowFactories.erase(APhase);
    }
}

// Rank and index are stored with each event; in this file they are only logged, and the queue
// rules decide by phase name alone.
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
    // Values outside the enumeration are logged as their number.
    return std::to_string(static_cast<int>(APhase));
}

// ---------------------------------------------------------------- queue

void TFlowManager::StartFlow(TPhaseMode AStartPHaseMode) {
    AssertMainThread("TFlowManager.StartFlow");
    // Added before FStarted is set: AddEvent's own Kick returns early, and the Kick below arms the
    // timer once it exists.
    AddEvent(AStartPHaseMode);
    if (!FStepTimer) {
        FStepTimer = std::make_unique<QTimer>();
        // Single shot, so each step re-arms the timer with the delay that RunEvent returned.
        FStepTimer->setSingleShot(true);
        QObject::connect(FStepTimer.get(), &QTimer::timeout, [this] { OnStepTimer(); });
    }
    FStarted = true;
    Kick();
    if (FServMngr != nullptr) FServMngr->StartPhase(AStartPHaseMode);
}

void TFlowManager::Kick() {
    if (!FStarted || !FStepTimer) return;
    if (FInStep) {
        FKickWanted = true;  // the step in progress arms the timer at once
        return;
    }
    // A zero delay runs the next step on the event loop's next pass rather than inside the caller.
    FStepTimer->start(0);
}

void TFlowManager::OnStepTimer() {
    // A step that waits (a page load keeps the event loop running) must not
    // be entered again from inside; the outer step arms the timer afterwards.
    if (FInStep || !FStarted) return;
    FInStep = true;
    FKickWanted = false;
    // Used when RunEvent throws, so the machine keeps stepping at the idle pace.
    int delay = kIdleStepMs;
    try {
        delay = RunEvent();
    } catch (...) {
        GlobalLogError("RunEvent err: %s", ExceptionText(std::current_exception()).c_str());
    }
    FInStep = false;
    // A Kick during the step asks for the next step at once instead of after the step's own delay.
    if (FKickWanted) delay = 0;
    if (FStarted && FStepTimer) FStepTimer->start(delay);
}

// Keeps only the head. A queued head has not begun and is simply dropped (false). A running head
// is dropped too and true tells the caller to stop its flow. A head still changing or done is
// kept.
bool TFlowManager::PurgeEvents() {
    if (FEventList.size() > 1) FEventList.erase(FEventList.begin() + 1, FEventList.end());
    if (FEventList.empty()) return false;
    switch (FEventList.front().FStatus) {
        case es_Queued:
            FEventList.erase(FEventList.begin());
            return false;
        case es_Running:
            FEventList.erase(FEventList.begin());
            return true;
        default:
            return false;
    }
}

void TFlowManager::AddEvent(TPhaseMode AEventName) {
    if (!IsMainThread()) {
        // Flows, commands and timers of other threads ask through the main thread.
        PostToMain(std::weak_ptr<const void>(FAlive), [this, AEventName] { AddEventOnMain(AEventName); });
        return;
    }
    AddEventOnMain(AEventName);
}

void TFlowManager::AddEventOnMain(TPhaseMode AEventName) {
    GlobalLogInfo("AddEvent Begin AEventName: %s", PhaseModeName(AEventName).c_str());
    bool stopRunning = false;
    TPhaseMode newName = AEventName;
    try {
        // Built before the rules run, because the termination branch below may replace it.
        TFlowEvent ev{AEventName, es_Queued, GetEventRank(AEventName), GetEventIndex(AEventName)};
        bool append = false;
        // enum_None is never queued.
        if (AEventName == enum_None) {
            // Not a phase: on an empty queue it would only stop and free the current flow.
            append = false;
        } else if (FEventList.empty()) {
            append = true;
        } else {
            const TPhaseMode last = FEventList.back().FEventName;
            // After enum_PMEndExam nothing more is queued, and a request equal to the last event
            // is dropped as a duplicate.
            if (last == enum_PMEndExam || last == AEventName || AEventName == enum_None) {
                append = false;
            } else if (last == enum_PMTerminateExam) {
                // Once termination is queued, only the end of the exam may follow it.
                append = AEventName == enum_PMEndExam;
            } else if (AEventName == enum_PMEndExam || AEventName == enum_PMTerminateExam ||
                       AEventName == enum_PMExaminOver) {
                // Example: queue [StartExam running] and enum_PMTerminateExam arrives. The head is
                // running, so it is erased and true returned, Terminate is appended as the only
                // event, and the exam flow is stopped below.
                stopRunning = PurgeEvents();
                append = true;
            } else {
                // Any other phase is taken only when a current flow allows a change. Without a
                // flow, or when the flow refuses, the queue is purged and termination is queued
                // instead.
                if (!(FCurFlow && FCurFlow->IsCanChangeNext())) {
                    stopRunning = PurgeEvents();
                    newName = enum_PMTerminateExam;
                    ev = TFlowEvent{newName, es_Queued, GetEventRank(newName), GetEventIndex(newName)};
                }
                append = true;
            }
        }
        if (append) {
            FEventList.push_back(ev);
            GlobalLogInfo("AddEvent:%s,FRank: %d, FIndex: %d", PhaseModeName(ev.FEventName).c_str(), ev.FRank,
                          ev.FIndex);
        }
    } catch (...) {
        GlobalLogError("AddEvent err: %s", ExceptionText(std::current_exception()).c_str());
    }
    try {
        // These reports do not block the request: the StartExam event is queued all the same.
        if (AEventName == enum_PMStartExam) {
            const bool logined = GlobVar && GlobVar->IsLogined();
            const bool prepared = GlobVar && GlobVar->IsPrepareStart();
            GlobalLogInfo("AddEvent:,IsLogined: %s, IsPrepareStart: %s", BoolToText(logined, true).c_str(),
                          BoolToText(prepared, true).c_str());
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
    // After the queue is consistent: stopping a flow may end commands whose
    // callbacks queue events themselves.
    if (stopRunning) StopCurFlow(true);
    // Every call kicks the state machine, even when nothing was appended.
    Kick();
    GlobalLogInfo("AddEvent end");
}

void TFlowManager::DeleteEvent(size_t AIndex) {
    GlobalLogInfo("DeleteEvent begin");
    if (AIndex < FEventList.size()) FEventList.erase(FEventList.begin() + static_cast<ptrdiff_t>(AIndex));
    GlobalLogInfo("DeleteEvent end");
}

void TFlowManager::ClearEventList() {
    try {
        FEventList.clear();
    } catch (...) {
        GlobalLogError("ClearEventList err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

bool TFlowManager::ClientClearPhase(bool AForce) {
    AssertMainThread("TFlowManager.ClientClearPhase");
    try {
        // An empty queue counts as cleared.
        if (FEventList.empty()) return true;
        const TPhaseMode last = FEventList.back().FEventName;
        // Without AForce, a queue whose last event is connect, terminate or exam-over is kept and
        // false returned.
        if (AForce || (last != enum_PMConnect && last != enum_PMTerminateExam && last != enum_PMExaminOver)) {
            FEventList.clear();
            GlobalLogInfo("ClientClearPhase");
            return true;
        }
        return false;
    } catch (...) {
        GlobalLogError("ClearEventList err: %s", ExceptionText(std::current_exception()).c_str());
        return false;
    }
}

// ---------------------------------------------------------------- state machine

int TFlowManager::RunEvent() {
    // Returns the delay before the next step: 0 when the head moved on, kIdleStepMs when it is
    // waiting.
    AssertMainThread("TFlowManager.RunEvent");
    try {
        if (FEventList.empty()) return kIdleStepMs;
        TFlowEvent& head = FEventList.front();
        const TPhaseMode name = head.FEventName;
        const uint8_t status = head.FStatus;
        const size_t count = FEventList.size();
        switch (status) {
            case es_Queued:
                // One step stops the old flow; the next step begins testing whether it has
                // settled.
                head.FStatus = es_Changing;
                DoBeforePhaseChange(name);
                return 0;
            case es_Changing:
                // Retried every kIdleStepMs until the old flow, the container and the page are
                // idle.
                if (!DoTestPhaseChange(name)) return kIdleStepMs;
                // The test may have forced a command's end, whose callbacks
                // can purge the queue: advance only the head that was tested.
                if (FEventList.empty() || FEventList.front().FEventName != name ||
                    FEventList.front().FStatus != es_Changing)
                    return 0;
                FEventList.front().FStatus = es_Running;
                DoPhaseChange(name);
                return 0;
            case es_Running:
                // A running phase stays at the head while it is alone. Its flow is not freed here;
                // the next event's queued and running steps stop and free it.
                if (count <= 1) return kIdleStepMs;
                head.FStatus = es_Done;
                return 0;
            default:
                // Done events and any unknown status are removed one per step.
                DeleteEvent(0);
                return 0;
        }
    } catch (...) {
        GlobalLogError("RunEvent err: %s", ExceptionText(std::current_exception()).c_str());
        return kIdleStepMs;
    }
}

void TFlowManager::DoBeforePhaseChange(TPhaseMode APhase) {
    GlobalLogInfo("DoBeforePhaseChange begin");
    bool direct = false;
    // Only enum_PMConnect stops the current flow with the direct flag, and it also marks the
    // client as preparing to close.
    if (APhase == enum_PMConnect) {
        if (GlobVar) GlobVar->SetIsPrepareClose(true);
        direct = true;
    }
    try {
        if (FCurFlow) FCurFlow->DetachRecvCmd();
        StopCurFlow(direct);
    } catch (...) {
        GlobalLogError("DoBeforePhaseChange err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("DoBeforePhaseChange end");
}

void TFlowManager::StopCurFlow(bool IsDirect) {
    if (FCurFlow) FCurFlow->StopFlow(IsDirect);
}

bool TFlowManager::DoTestPhaseChange(TPhaseMode APhase) {
    try {
        // Without a flow the change can happen at once.
        if (!FCurFlow) return true;
        const bool alive = FCurFlow->IsAlive();
        const bool flowBusy = FCurFlow->GetFlowBusy();
        TWebCommBase* web = FServMngr != nullptr ? FServMngr->WebContainer() : nullptr;
        const bool containerBusy = web != nullptr && web->ContainerBusy();
        const bool cmdBusy = web != nullptr && web->CmdBusy();
        const bool complete = web == nullptr || web->IsDocumentComplete();
        GlobalLogInfo("IsAlive: %s,FlowBusy:%s,containerbusy:%s,cmdbusy:%s", BoolToText(alive, false).c_str(),
                      BoolToText(flowBusy, false).c_str(), BoolToText(containerBusy, false).c_str(),
                      BoolToText(cmdBusy, false).c_str());
        // Only for connect and termination is the busy flow's current command forced to end, and
        // only when that command says it needs it.
        if ((APhase == enum_PMConnect || APhase == enum_PMTerminateExam) && flowBusy) {
            TCmdBase* cmd = FCurFlow->CurCmd();
            if (cmd != nullptr && cmd->IsNeedForceEnd()) cmd->ForceEnd();
        }
        // A missing web container counts as idle and complete.
        return !alive && !flowBusy && !containerBusy && !cmdBusy && complete;
    } catch (...) {
        GlobalLogError("DoTestPhaseChange err: %s", ExceptionText(std::current_exception()).c_str());
        return false;
    }
}

void TFlowManager::DoPhaseChange(TPhaseMode APhase) {
    GlobalLogInfo("Do PhaseChange begin! PhaseMode:%s", PhaseModeName(APhase).c_str());
    try {
        // The old flow is freed before the new one is built. A phase without a factory leaves no
        // flow while its event still becomes running.
        FreeCurFlow();
        CreateFlow(APhase);
        if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr) {
            // The UI is told of the phase even when no flow was created.
            FServMngr->InvHelper()->NotifyUISync({WMPHASECHANGE, APhase});
        }
        GlobalLogInfo("Do PhaseChange end! PhaseMode:%s", PhaseModeName(APhase).c_str());
    } catch (...) {
        GlobalLogError("DoPhaseChange err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowManager.DoPhaseChange end");
}

void TFlowManager::FreeCurFlow() {
    // Cleared first: whatever the flow's destruction triggers finds no flow.
    std::unique_ptr<TFlowBase> old = std::move(FCurFlow);
    FCurFlowPhase = enum_None;
    old.reset();
}

void TFlowManager::CreateFlow(TPhaseMode APhase) {
    auto it = FFlowFactories.find(APhase);
    if (it == FFlowFactories.end()) {
        // Phases that are expected to have no flow are not logged as errors.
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
        // Only flows with section time points get this callback, and their overrun terminates the
        // exam.
        timed->SetOnTimePoint2End([this](int SecIndex) { DoTimePoint2End(SecIndex); });
    }
    // The flow reports on the main thread; its phase goes with the report, so
    // a report that arrives after its flow was replaced asks for the right successor.
    flow->SetOnFlowEnd([this, APhase](bool SucFlag) { OnCurFlowEnd(APhase, SucFlag); });
    flow->SetOnFlowInternErr([this, APhase](TFlowErrType ErrType) { OnCurFlowInternErr(APhase, ErrType); });
    FCurFlow = std::move(flow);
    FCurFlowPhase = APhase;
    TFlowBase* raw = FCurFlow.get();
    // Started only after it is installed as the current flow with its phase.
    raw->Start();
    GlobalLogInfo("Flow Begin : 【%s】 **********", raw->ClassName().c_str());
    GlobalLogInfo("    ");
}

// ---------------------------------------------------------------- flow callbacks (main thread)

void TFlowManager::OnCurFlowEnd(TPhaseMode AFlowPhase, bool SucFlag) {
    // The successor depends on the phase that ended, not on success. Example: the exam ends with
    // success, so exam-over is queued here; ClientSetPhase then asks for exam-over again, and
    // AddEvent drops it as a duplicate of the last event.
    switch (AFlowPhase) {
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
    // Success also lets the server know the next phase, through ClientSetPhase.
    if (SucFlag) ClientSetPhase();
}

void TFlowManager::OnCurFlowInternErr(TPhaseMode AFlowPhase, TFlowErrType ErrType) {
    // A recording error terminates only during the examination, while a skip error terminates in
    // any phase.
    if (ErrType == fet_RecErr) {
        if (AFlowPhase == enum_PMStartExam) AddEvent(enum_PMTerminateExam);
    } else if (ErrType == fet_SkipErr) {
        AddEvent(enum_PMTerminateExam);
    }
}

void TFlowManager::DoTimePoint2End(int SecIndex) {
    (void)SecIndex;
    AddEvent(enum_PMTerminateExam);
}

void TFlowManager::ClientSetPhase() {
    AssertMainThread("TFlowManager.ClientSetPhase");
    // Goes by FCurFlowPhase, the phase of the flow still installed.
    switch (FCurFlowPhase) {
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
    AssertMainThread("TFlowManager.ReStartFlow");
    if (FServMngr != nullptr) FServMngr->Reset();
    // The forced clear does not stop the running flow; the new event's queued step does.
    ClientClearPhase(true);
    AddEvent(AStartPHaseMode);
    if (FServMngr != nullptr) FServMngr->StartPhase(AStartPHaseMode);
}

void TFlowManager::ForceResetFlow(TPhaseMode AEventName) {
    AssertMainThread("TFlowManager.ForceResetFlow");
    try {
        // The flow is freed without being stopped and without the idle test that a normal phase
        // change waits for.
        FreeCurFlow();
    } catch (...) {
        GlobalLogError("ForceResetFlow err: %s", ExceptionText(std::current_exception()).c_str());
    }
    ClearEventList();
    AddEvent(AEventName);
}

void TFlowManager::SkipCurCmd() {
    AssertMainThread("TFlowManager.SkipCurCmd");
    try {
        if (FCurFlow && FCurFlow->CurCmd() != nullptr) FCurFlow->CurCmd()->Skip();
    } catch (...) {
        GlobalLogError("SkipCurCmd err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

bool TFlowManager::GetCanReAutoTest() {
    AssertMainThread("TFlowManager.GetCanReAutoTest");
    auto* test = dynamic_cast<TAutoTestFlowIntf*>(FCurFlow.get());
    return test != nullptr && test->AutoTestFailPrevi();
}

void TFlowManager::ReAutoTest(int AType) {
    AssertMainThread("TFlowManager.ReAutoTest");
    try {
        auto* test = dynamic_cast<TAutoTestFlowIntf*>(FCurFlow.get());
        if (test == nullptr) return;
        test->SetAutoTestFailPrevi(false);
        // Type 1 counts the failed test as passed; type 2 asks for the audio-test phase again.
        if (AType == 1) {
            test->ChangeAtdFailToSuc();
        } else if (AType == 2) {
            AddEvent(enum_PMCheckAudioDevice);
        }
    } catch (...) {
        GlobalLogError("ReAutoTest err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- server handlers

void TFlowManager::PhaseChange(TPhaseMode CurPhase) {
    GlobalLogInfo("tmpPhaseMode:%s,FPrePhaseMode:%s", PhaseModeName(CurPhase).c_str(),
                  PhaseModeName(FPrePhaseMode.load()).c_str());
    // Recorded before queueing; resync and "setphase" compare the server's next phase with it.
    FPrePhaseMode = CurPhase;
    AddEvent(CurPhase);
}

bool TFlowManager::CheckBatchIdentify(const std::string& ABatchId) {
    // An empty id or missing globals passes, and the first id seen is adopted.
    if (ABatchId.empty() || !GlobVar) return true;
    if (GlobVar->BatchIdentify().empty()) {
        GlobVar->SetBatchIdentify(ABatchId);
        return true;
    }
    if (GlobVar->BatchIdentify() == ABatchId) return true;
    GlobalLogError("TFlowManager.DoNetStateChange Error: 当前场次信息不匹配，终止考试！");
    // On a mismatch the new id is adopted, the service manager is flagged, and false tells the
    // caller to stop handling the server's data.
    GlobVar->SetBatchIdentify(ABatchId);
    if (FServMngr != nullptr) FServMngr->SetIsErrBatch(true);
    // The current flow lives on the main thread: the error is raised there.
    if (IsMainThread()) {
        RaiseBatchError();
    } else {
        PostToMain(std::weak_ptr<const void>(FAlive), [this] { RaiseBatchError(); });
    }
    return false;
}

void TFlowManager::RaiseBatchError() {
    if (FCurFlow) {
        FCurFlow->StopFlowErr(fet_SkipErr);
    } else {
        // No flow to raise it on: the exam is terminated all the same.
        AddEvent(enum_PMTerminateExam);
    }
}

bool TFlowManager::ResyncBackOff(int AMs) {
    std::unique_lock<std::mutex> lock(FResyncLock);
    // The predicate returns at once when destruction has already begun, and keeps spurious
    // wake-ups from ending the wait early.
    FResyncCond.wait_for(lock, std::chrono::milliseconds(AMs), [this] { return FDestroying; });
    return !FDestroying;
}

void TFlowManager::DoNetStatusChange(bool NetState) {
    AssertOffMainThread("TFlowManager.DoNetStatusChange");
    // The destructor takes this lock, so it waits for a resync in progress to finish.
    std::lock_guard<std::mutex> lock(FProcessLock);
    GlobalLogInfo("TFlowManager.DoNetStateChange Begin: %s", BoolToText(NetState, false).c_str());
    try {
        // Offline reports, and an online report while FNetStatus still has its initial true, only
        // clear the flag. Every later online report resynchronises, and the flag is not set back
        // here.
        if (!NetState || FNetStatus) {
            FNetStatus = false;
        } else {
            TUserInfoManager* userInfo = FServMngr != nullptr ? FServMngr->UserInfoMgr() : nullptr;
            // Up to five attempts, backing off 1, 2, 3, 4 and 5 seconds after each failed one: at
            // most 15 seconds in all.
            for (int attempt = 1; attempt <= 5 && userInfo != nullptr; ++attempt) {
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
                        const TPhaseMode previous = FPrePhaseMode.load();
                        // Phases compare by enum value: the same phase restores the current flow
                        // on the main thread, a later phase is changed to, and an earlier one is
                        // ignored.
                        if (phase == previous) {
                            PostToMain(std::weak_ptr<const void>(FAlive), [this] { DoRestoreFlow(); });
                        } else if (phase > previous) {
                            PhaseChange(phase);
                        }
                        return;
                    }
                }
                // false means the manager is being destroyed.
                if (!ResyncBackOff(attempt * 1000)) break;
            }
        }
    } catch (...) {
        GlobalLogError("TFlowManager.DoNetStateChange err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowManager.DoNetStateChange End.");
}

void TFlowManager::DoReceiveNetCmd(const std::vector<TNetCmd>& ACmdList) {
    const std::weak_ptr<const void> alive = FAlive;
    for (const TNetCmd& cmd : ACmdList) {
        try {
            const std::string name = LowerCase(cmd.sName);
            // Heartbeats are skipped without logging.
            if (name == "heartbeat") continue;
            if (name == "setphase") {
                GlobalLogInfo("OnReceiveNetCmd Begin!%s--%s", cmd.sFrom.c_str(), cmd.sName.c_str());
                TPhaseMode phase = enum_None;
                // A "setphase" to the end of the exam bypasses the batch check and drops the rest
                // of the list.
                if (ParsePhase(cmd.sData, phase) && phase == enum_PMEndExam) {
                    PhaseChange(enum_PMEndExam);
                    return;
                }
            }
            GlobalLogInfo("OnReceiveNetCmd Begin!%s--%s", cmd.sFrom.c_str(), cmd.sName.c_str());
            TUserInfoManager* userInfo = FServMngr != nullptr ? FServMngr->UserInfoMgr() : nullptr;
            // Every other command needs a matching batch; a mismatch drops the rest of the list.
            if (userInfo != nullptr && !CheckBatchIdentify(userInfo->GetBatchIdentify())) return;
            if (name == "logout") {
                // The flows are changed on the main thread; the answer goes out from here.
                bool ok = false;
                // ok is captured by reference and read after the call; when CallOnMain reports
                // false, the rest of the list is dropped.
                if (!CallOnMain(alive, [this, &ok] { ok = DoLogout(); })) return;
                if (NetCmdMgr) {
                    NetCmdMgr->SendResponseCmd(cmd.sFrom, cmd.sID, ok ? "退出登录成功" : "",
                                               ok ? ftSuccess : ftFail, ok ? "" : "退出登录失败");
                } else {
                    GlobalLogError("[OnReceiveNetCmd]: no command channel to answer %s", cmd.sName.c_str());
                }
            } else if (name == "restore") {
                if (IsMainThread()) {
                    DoRestoreFlow();
                } else {
                    PostToMain(alive, [this] { DoRestoreFlow(); });
                }
            } else if (name == "setphase") {
                TPhaseMode phase = enum_None;
                if (!ParsePhase(cmd.sData, phase)) {
                    GlobalLogError("[OnReceiveNetCmd]: bad phase in setphase: %s", cmd.sData.c_str());
                } else if (phase != FPrePhaseMode.load()) {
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
    AssertMainThread("TFlowManager.DoLogout");
    // Logout is refused outside the login and audio-test phases.
    if (FCurFlowPhase != enum_PMStartEcp && FCurFlowPhase != enum_PMCheckAudioDevice) {
        GlobalLogInfo("OnReceiveNetCmd Logout error phase step!");
        return false;
    }
    // Back to login, with the current flow freed and the queue cleared.
    ForceResetFlow(enum_PMStartEcp);
    if (FServMngr != nullptr) {
        FServMngr->Reset();
        FServMngr->CleanStuFolder();
    }
    return true;
}

void TFlowManager::DoRestoreFlow() {
    AssertMainThread("TFlowManager.DoRestoreFlow");
    const std::string dashes(46, '-');
    GlobalLogInfo("%s", dashes.c_str());
    GlobalLogInfo("TFlowManager.RestoreFlow Begin");
    GlobalLogInfo("%s", dashes.c_str());
    if (FServMngr != nullptr) FServMngr->ReSendExamState();
    // FIsRestoring keeps restores from overlapping; it is cleared on the main thread when the
    // restore finishes.
    if (FIsRestoring) {
        GlobalLogInfo("现在正处于恢复过程之中，不重复进行该操作！");
    } else {
        FIsRestoring = true;
        // The server is asked on a worker thread; the job does nothing when the manager is already
        // gone.
        StartFreeOnTerminate(std::make_unique<TExecuteThread>(
            true, true,
            [this, alive = std::weak_ptr<const void>(FAlive)] {
                if (alive.expired()) return;
                RestoreFlow();
            },
            "RestoreFlow"));
    }
    GlobalLogInfo("TFlowManager.RestoreFlow End.");
}

void TFlowManager::RestoreFlow() {
    GlobalLogInfo("TFlowManager.DoRestoreFlow Begin");
    bool restore = false;
    try {
        // An exception counts as no restore.
        restore = FServMngr != nullptr && FServMngr->GetRestoreInfo();
    } catch (...) {
        GlobalLogError("TFlowManager.DoRestoreFlow err: %s", ExceptionText(std::current_exception()).c_str());
    }
    // The flows' restore steps stop commands and load pages: main thread.
    auto finish = [this, restore] {
        try {
            // The flow restores only when the server reported a restore.
            if (restore && FCurFlow) FCurFlow->RestoreFlow();
        } catch (...) {
            GlobalLogError("TFlowManager.DoRestoreFlow err: %s",
                           ExceptionText(std::current_exception()).c_str());
        }
        // Cleared in every case, so a later restore request can run.
        FIsRestoring = false;
        GlobalLogInfo("TFlowManager.DoRestoreFlow End.");
    };
    if (IsMainThread()) {
        finish();
    } else {
        PostToMain(std::weak_ptr<const void>(FAlive), finish);
    }
}
