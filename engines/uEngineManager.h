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
};

class TEngineManager {
  public:
    // EngineName is not used. Et_Client starts the kernel and throws
    // std::runtime_error("启动Kernel失败！") when it cannot. AEngine replaces the
    // sound engine over the real library (tests); AKernelWaits bounds the
    // kernel driver's waits.
    TEngineManager(const std::string& EnginePath, const std::string& EngineName, int EvalMode,
                   std::unique_ptr<TEngineBase> AEngine = nullptr, const TEngineEvalWaits& AKernelWaits = {});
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
};
