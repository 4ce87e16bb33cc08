// The flow manager moves the seat through the exam phases. It owns the current
// flow and the queue of phase-change events, and carries out one event at a
// time as a state machine on the main thread: the head event goes queued ->
// changing (the old flow is stopped) -> running (once the old flow and the page
// container are idle, the old flow is freed, the new one created, and the main
// window told, WMPHASECHANGE) -> done (when another event waits) -> removed.
// RunEvent is the one transition function; a single-shot timer runs it again
// at once after a step, or after 200 ms when there was nothing to do or the old
// flow is still busy. The queue refuses repeated or late requests and turns an
// unexpected request into the termination of the exam.
//
// Flows are created through a factory per phase (SetFlowFactory); the
// constructor installs the client's flows (InstallDefaultFlows). A phase
// without a factory creates no flow and logs an error, except the phases that
// have no flow by design (none, end, connect, exchange).
//
// Threads: everything runs on the main thread, where the current flow lives;
// no lock guards it. AddEvent and PhaseChange may be called from any thread:
// off the main thread they post themselves there. The server-link handlers
// (DoNetStatusChange, DoReceiveNetCmd) run on the link's delivery thread and
// hand whatever touches the flows to the main thread. RestoreFlow's server
// question runs on its own worker.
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
#include "serverlink/uNetCmdManager.h"

class QTimer;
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
    // Main thread. Binds the service manager's OnRecvNetCmd/OnNetStatusChange;
    // nothing runs until StartFlow.
    explicit TFlowManager(TServiceManager* AServMngr);
    // Main thread: the state machine stops first, then the current flow is
    // freed (without waiting for its commands), then the queue.
    virtual ~TFlowManager();
    TFlowManager(const TFlowManager&) = delete;
    TFlowManager& operator=(const TFlowManager&) = delete;

    // Main thread.
    TFlowBase* CurFlow() const { return FCurFlow.get(); }
    // The phase whose flow is current (enum_None between flows). Main thread.
    TPhaseMode CurFlowPhase() const { return FCurFlowPhase; }

    // Main thread: queues the first phase and starts the state machine (call once).
    void StartFlow(TPhaseMode AStartPHaseMode);
    // Main thread: the seat asks for the next phase itself.
    void ClientSetPhase();
    // Main thread.
    void ReStartFlow(TPhaseMode AStartPHaseMode);
    // Main thread: frees the current flow at once, empties the queue, queues AEventName.
    void ForceResetFlow(TPhaseMode AEventName);
    // Main thread.
    void SkipCurCmd();
    bool GetCanReAutoTest();
    // Main thread. 1: the failed audio test counts as passed; 2: the audio test again.
    void ReAutoTest(int AType);

    // Server handlers (bound to the service manager's server-link callbacks).
    // Any thread.
    void PhaseChange(TPhaseMode CurPhase);
    // The link's delivery thread (never the main thread: it sleeps between
    // attempts); serialised.
    void DoNetStatusChange(bool NetState);
    // Any thread; the steps that touch a flow run on the main thread.
    void DoReceiveNetCmd(const std::vector<TNetCmd>& ACmdList);
    // Main thread.
    bool DoLogout();
    void DoRestoreFlow();
    // The "RestoreFlow" worker; the flow's restore runs on the main thread.
    void RestoreFlow();

    // Queues a phase change under the acceptance rules. On the main thread at
    // once; from any other thread it is posted there.
    void AddEvent(TPhaseMode AEventName);
    // A copy of the queue (diagnostics and tests). Main thread.
    std::vector<TFlowEvent> EventSnapshot() const { return FEventList; }
    // Main thread: empties the queue unless (without force) its last event is
    // connect, terminate or exam-over; true when emptied.
    bool ClientClearPhase(bool AForce);

    // Registers (or, with an empty factory, removes) the flow of a phase. Main thread.
    void SetFlowFactory(TPhaseMode APhase, TFlowFactory AFactory);

    static int GetEventRank(TPhaseMode APhase);
    static int GetEventIndex(TPhaseMode APhase);
    static std::string PhaseModeName(TPhaseMode APhase);

    // The transition function: one step of the head event (main thread).
    // Returns the delay before the next step: 0 at once, 200 ms when there was
    // nothing to do or the old flow is still busy.
    int RunEvent();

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
    bool PurgeEvents();
    void AddEventOnMain(TPhaseMode AEventName);
    // Runs RunEvent from the timer, one step at a time (a step that waits,
    // such as a page load, is not entered again), and arms the timer again.
    void OnStepTimer();
    // Asks for a step at once (after AddEvent).
    void Kick();
    // Compares the server's exam-batch identifier with the seat's; false on a
    // mismatch (logged, IsErrBatch set, fet_SkipErr raised on the current flow
    // on the main thread). Any thread.
    bool CheckBatchIdentify(const std::string& ABatchId);
    void RaiseBatchError();
    void FreeCurFlow();
    // Sleeps between the server re-synchronisation attempts; false when the
    // manager is being destroyed.
    bool ResyncBackOff(int AMs);

    void OnCurFlowEnd(TPhaseMode AFlowPhase, bool SucFlag);
    void OnCurFlowInternErr(TPhaseMode AFlowPhase, TFlowErrType ErrType);
    void DoTimePoint2End(int SecIndex);

    TServiceManager* FServMngr;
    std::unique_ptr<TFlowBase> FCurFlow;
    TPhaseMode FCurFlowPhase = enum_None;
    std::vector<TFlowEvent> FEventList;
    std::unique_ptr<QTimer> FStepTimer;
    bool FStarted = false;
    bool FInStep = false;
    // An event came while a step ran: the next step follows at once.
    bool FKickWanted = false;
    bool FIsRestoring = false;
    std::map<TPhaseMode, TFlowFactory> FFlowFactories;
    // The target of the calls that other threads post to this manager: it
    // goes with the manager, so calls still queued then are dropped.
    const std::shared_ptr<int> FAlive = std::make_shared<int>(0);

    // The server link's state, on its delivery thread.
    std::mutex FProcessLock;
    bool FNetStatus = true;
    std::atomic<TPhaseMode> FPrePhaseMode{enum_PMStartEcp};
    // Wakes the re-synchronisation back-off when the manager is destroyed.
    std::mutex FResyncLock;
    std::condition_variable FResyncCond;
    bool FDestroying = false;
};

// Registers the client's flows with the flow manager (one factory per phase
// that has a flow). Called by the TFlowManager constructor.
void InstallDefaultFlows(TFlowManager& AFlowMgr);

// The one flow manager: created right after the service manager, freed before it.
extern std::unique_ptr<TFlowManager> FlowMgr;
