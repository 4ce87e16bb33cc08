// The flow manager moves the seat through the exam phases. It owns the current
// flow and a locked queue of phase-change events; a worker loop (RunEvent)
// carries out one event at a time: it stops the current flow on the main
// thread, waits until the flow and the page container are idle, frees the old
// flow, creates the new one on the main thread and tells the main window
// (WMPHASECHANGE). The queue refuses repeated or late requests and turns an
// unexpected request into the termination of the exam.
//
// Flows are created through a factory per phase (SetFlowFactory); the
// constructor installs the client's flows (InstallDefaultFlows). A phase
// without a factory creates no flow and logs an error, except the phases that
// have no flow by design (none, end, connect, exchange).
//
// Threads: AddEvent from any thread; flows are created, started and stopped on
// the main thread (through the service manager's UI bridge); the old flow is
// freed on the event thread. The destructor (main thread) ends the event
// thread first, then frees the flow and the queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flow/uFlowBase.h"
#include "foundation/uCommUtil.h"
#include "foundation/uThreadUtil.h"
#include "serverlink/uNetCmdManager.h"

class TServiceManager;

enum TEventStatus : uint8_t { es_Queued = 0, es_Changing = 1, es_Running = 2, es_Done = 3 };

// One queued phase change.
struct TFlowEvent {
    TPhaseMode FEventName = enum_None;
    uint8_t FStatus = es_Queued;
    int FRank = 0;   // only logged
    int FIndex = 0;  // only logged
};

using TFlowFactory = std::function<std::unique_ptr<TFlowBase>(TServiceManager* AServMngr)>;

class TFlowManager {
  public:
    // Binds the service manager's OnRecvNetCmd/OnNetStatusChange; no thread yet.
    explicit TFlowManager(TServiceManager* AServMngr);
    // Destroy: event thread first, then the current flow, then the queue.
    virtual ~TFlowManager();
    TFlowManager(const TFlowManager&) = delete;
    TFlowManager& operator=(const TFlowManager&) = delete;

    TFlowBase* CurFlow() const { return FCurFlow.get(); }
    // The phase whose flow is current (enum_None between flows).
    TPhaseMode CurFlowPhase() const { return FCurFlowPhase.load(); }

    // Queues the first phase and starts the event thread (call once).
    void StartFlow(TPhaseMode AStartPHaseMode);
    // The seat asks for the next phase itself.
    void ClientSetPhase();
    void ReStartFlow(TPhaseMode AStartPHaseMode);
    // Frees the current flow at once, empties the queue, queues AEventName.
    void ForceResetFlow(TPhaseMode AEventName);
    void SkipCurCmd();
    bool GetCanReAutoTest();
    // 1: the failed audio test counts as passed; 2: the audio test again.
    void ReAutoTest(int AType);

    // Server handlers (bound to the service manager's server-link callbacks).
    void PhaseChange(TPhaseMode CurPhase);
    void DoNetStatusChange(bool NetState);
    void DoReceiveNetCmd(const std::vector<TNetCmd>& ACmdList);
    bool DoLogout();
    void DoRestoreFlow();
    void RestoreFlow();

    // Queues a phase change under the acceptance rules; any thread.
    void AddEvent(TPhaseMode AEventName);
    // A copy of the queue (diagnostics and tests).
    std::vector<TFlowEvent> EventSnapshot();
    // Empties the queue unless (without force) its last event is connect,
    // terminate or exam-over; true when emptied.
    bool ClientClearPhase(bool AForce);

    // Registers (or, with an empty factory, removes) the flow of a phase.
    void SetFlowFactory(TPhaseMode APhase, TFlowFactory AFactory);

    static int GetEventRank(TPhaseMode APhase);
    static int GetEventIndex(TPhaseMode APhase);
    static std::string PhaseModeName(TPhaseMode APhase);

    // One pass of the event loop (the event thread calls it over and over).
    void RunEvent();

  private:
    void DoBeforePhaseChange(TPhaseMode APhase);
    void StopCurFlow(bool IsDirect);
    bool DoTestPhaseChange(TPhaseMode APhase);
    void DoPhaseChange(TPhaseMode APhase);
    void CreateFlow(TPhaseMode APhase);
    void DeleteEvent(size_t AIndex);
    void ClearEventList();
    // Removes every event behind the head, then the head by its status.
    // True when the running head was removed (its flow must be stopped directly).
    bool PurgeEvents(std::vector<TFlowEvent>& AList);
    void StopRunningFlowDirect();
    // Runs AProc on the main thread (through the service manager's UI bridge)
    // and waits; an exception of AProc is raised again here.
    void RunOnMain(const std::function<void()>& AProc);
    void WakeEventLoop();
    // Compares the server's exam-batch identifier with the seat's; false on a mismatch
    // (logged, IsErrBatch set, fet_SkipErr raised on the current flow).
    bool CheckBatchIdentify(const std::string& ABatchId);
    void FreeCurFlow();
    void Sleep(int AMs);

    void OnCurFlowEnd(bool SucFlag);
    void OnCurFlowInternErr(TFlowErrType ErrType);
    void DoTimePoint2End(int SecIndex);

    TServiceManager* FServMngr;
    std::unique_ptr<TFlowBase> FCurFlow;
    std::atomic<TPhaseMode> FCurFlowPhase{enum_None};
    TQlrThreadList<TFlowEvent> FEventList;
    std::unique_ptr<TLoopThread> FEventProcessThread;
    std::atomic<bool> FIsRestoring{false};
    std::mutex FProcessLock;
    bool FNetStatus = true;
    TPhaseMode FPrePhaseMode = enum_PMStartEcp;
    std::map<TPhaseMode, TFlowFactory> FFlowFactories;
    std::atomic<bool> FDestroying{false};
    // FCurFlow is replaced on the main thread only; other threads read it under this lock.
    std::mutex FFlowLock;
    std::atomic<uint64_t> FFlowGen{0};
    std::atomic<bool> FStopDirectPending{false};
    std::mutex FSleepLock;
    std::condition_variable FSleepCond;
    bool FWake = false;
    // Calls queued for the main thread find out through this whether the manager still exists.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

// Registers the client's flows with the flow manager (one factory per phase
// that has a flow). Called by the TFlowManager constructor.
void InstallDefaultFlows(TFlowManager& AFlowMgr);

// The one flow manager: created right after the service manager, freed before it.
extern std::unique_ptr<TFlowManager> FlowMgr;
