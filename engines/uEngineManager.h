// Owns the sound engine and, in client evaluation mode, the scoring kernel
// driver; collects one evaluation node per recorded answer and evaluates them
// all at the end of the exam in the configured mode.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/uEngineBase.h"
#include "engines/uEngineEval.h"
#include "foundation/uCommUtil.h"
#include "foundation/uThreadUtil.h"

using TEvalEndEvent = std::function<void(bool ASuc)>;

// How long the manager waits; tests shorten them.
struct TEngineManagerWaits {
    std::chrono::milliseconds QualityCheck{30000};  // one audio check of an answer
    std::chrono::milliseconds Audition{5000};       // the sound test's audio check
    std::chrono::milliseconds NodePause{200};       // between two nodes of a run
    std::chrono::milliseconds KernelStart{60000};   // a run waiting for a kernel start in progress
};

// When the client-evaluation kernel starts: in the constructor, or on a worker
// once StartEngineAsync asks for it (the seat's start-up does not wait).
enum class TKernelStart { Now, Later };

class TEngineManager {
  public:
    // EngineName is not used. Et_Client starts the kernel and throws
    // std::runtime_error("启动Kernel失败！") when it cannot. AEngine replaces the
    // sound engine over the real library (tests); AKernelWaits bounds the
    // kernel driver's waits. With TKernelStart::Later the constructor does not
    // start the kernel (and does not throw for it): see StartEngineAsync.
    TEngineManager(const std::string& EnginePath, const std::string& EngineName, int EvalMode,
                   std::unique_ptr<TEngineBase> AEngine = nullptr, const TEngineEvalWaits& AKernelWaits = {},
                   TKernelStart AKernelStart = TKernelStart::Now);
    ~TEngineManager();
    TEngineManager(const TEngineManager&) = delete;
    TEngineManager& operator=(const TEngineManager&) = delete;

    // Returns the node count minus one. A "read_chapter" node goes first.
    int AddEvalNode(const std::string& SectionName, const std::string& QuestionId, const std::string& WavFile,
                    const std::string& DistDatFile, const std::string& Param, const std::string& PprFile,
                    const std::string& UserModelFile, int SecIndex, int ItemIndex, int QuestionIndex,
                    int TimeLen);
    // A copy of the nodes in evaluation order.
    std::vector<TEvalNode> GetEvalNodeList();
    void ClearEvalNode();
    // Main thread. Starts the kernel left for later on a worker of its own,
    // once; does nothing otherwise. AOnFailed runs on that worker with the
    // error's text when the start fails (not when the manager is going away).
    void StartEngineAsync(std::function<void(const std::string& AError)> AOnFailed);
    // Evaluates every node on the calling thread (never the main thread: audio
    // check answers arrive there); true when the run completed.
    bool BeginEval();
    void TerminateEval();
    // One audio check of the sound test recording: its code, or NO_ANSWER_RTN.
    int AuditionQuality(const std::string& AAudio);

    TEngineBase* EngineHelper() const { return FEngineHelper.get(); }
    TEngineEval* Kernel() const { return FKernel.get(); }
    TEvalType EvalMode() const { return FEvalMode; }
    bool EvalSuccessed() const { return FEvalSuccessed; }
    bool EvalTerminated() const { return FEvalTerminated; }
    const TEvalEndEvent& OnEvalEnd() const { return FOnEvalEnd; }
    void SetOnEvalEnd(TEvalEndEvent AValue) { FOnEvalEnd = std::move(AValue); }
    void SetWaits(const TEngineManagerWaits& AWaits) { FWaits = AWaits; }

  private:
    void ClientEvaluating();
    void QualityEvaluating();
    void NoneEvaluating();
    void DoEvalSuc(bool ASuc);
    void DoAudioCheckEnd(int Identity, int ChkRtn);
    void StartEngine();
    void StopEngine();
    // Evaluation worker: waits (bounded by FWaits.KernelStart) for a kernel
    // start in progress; a kernel left for later and never started is
    // launched by the first request instead.
    void AwaitKernelStart();
    // Starts one audio check and waits for the answer with its identity.
    int CheckQuality(int AIdentity, const std::string& AFile, std::chrono::milliseconds AWait,
                     bool AStopOnTerminate);
    // Pause between nodes; returns early when the run is terminated.
    void NodePause();
    void EndRun();

    TQlrThreadList<TEvalNode> FEvalNodeList;
    std::unique_ptr<TEngineBase> FEngineHelper;
    std::string FEnginePath;
    std::atomic<bool> FEvalSuccessed{false};
    std::atomic<bool> FEvalTerminated{false};
    // A TerminateEval not yet consumed by a run (FEvalTerminated is also set
    // when a run ends, which must not stop the next run).
    std::atomic<bool> FStopRequested{false};
    TEvalType FEvalMode = Et_None;
    TEvalEndEvent FOnEvalEnd;
    std::unique_ptr<TEngineEval> FKernel;
    TEngineManagerWaits FWaits;

    // The audio-check event: the answer for FAwaitedIdentity, set on the main thread.
    std::mutex FMu;
    std::condition_variable FCv;
    bool FSignalled = false;
    int FAwaitedIdentity = -1;
    int FQualityRtn = NO_ANSWER_RTN;
    // Checks still inside CheckQuality (the sound test's may run on a worker
    // the manager does not own); the destructor wakes them and waits them out.
    int FChecksInFlight = 0;
    bool FClosing = false;

    // The kernel start left for later: not begun, on FKernelStarter, or over.
    enum class TStartState { NotBegun, Running, Over };
    std::mutex FStartMu;
    std::condition_variable FStartCv;
    TStartState FStartState = TStartState::Over;
    bool FStartAborted = false;  // the manager is going away
    std::unique_ptr<TWorkerThread> FKernelStarter;
};
