/*
 * Collects the answers to score in a locked node list and scores them in the mode that EvalMode
 * picks: quality checks through the sound engine, client evaluation through a kernel driver, or
 * nothing. BeginEval runs the chosen loop on the caller's thread. It holds the list lock for the
 * whole run, pauses between nodes and finishes through EndRun, which raises OnEvalEnd.
 * TerminateEval may be called from any thread; it sets the stop flags and wakes every wait.
 * Quality answers come back through the engine's audio-check event into DoAudioCheckEnd, which
 * wakes CheckQuality under FMu.
 */
#include "engines/uEngineManager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "engines/uEngineSndUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {

// An empty path or a filesystem error counts as no recording.
bool HasRecording(const TEvalNode& ANode) {
    std::error_code ec;
    return !ANode.WavFile.empty() && std::filesystem::is_regular_file(ANode.WavFile, ec);
}

// Releases the node list's whole-run lock on every way out.
class TListLock {
  public:
    // LockList is taken on construction and UnlockList on destruction, so an exception thrown
    // during a run still releases the list.
    explicit TListLock(TQlrThreadList<TEvalNode>& AList) : FList(AList), FNodes(AList.LockList()) {}
    ~TListLock() { FList.UnlockList(); }
    std::vector<TEvalNode>& Nodes() { return FNodes; }

  private:
    TQlrThreadList<TEvalNode>& FList;
    std::vector<TEvalNode>& FNodes;
};

}  // namespace

TEngineManager::TEngineManager(const std::string& EnginePath, const std::string& /*EngineName*/, int EvalMode,
                               std::unique_ptr<TEngineBase> AEngine, const TEngineEvalWaits& AKernelWaits,
                               TKernelStart AKernelStart)
    : FEnginePath(EnginePath) {
    // A null engine falls back to the default sound engine.
    FEngineHelper = AEngine ? std::move(AEngine) : std::make_unique<TEngineSndUtil>();
    // EvalMode 1 selects quality, 2 selects client, and any other value selects none.
    switch (EvalMode) {
        case 1:
            FEvalMode = Et_Quality;
            break;
        case 2:
            FEvalMode = Et_Client;
            break;
        default:
            FEvalMode = Et_None;
            break;
    }
    // Set once here, on the thread that creates the manager, rather than from
    // the evaluation worker while the main thread may be raising the event.
    FEngineHelper->SetOnAudioCheckEnd(
        [this](int Identity, int ChkRtn) { DoAudioCheckEnd(Identity, ChkRtn); });
    // Only client mode gets a kernel. Unless start is deferred, it starts here synchronously, and
    // StartEngine's exception leaves the constructor when the kernel cannot be started. Later
    // leaves the start to StartEngineAsync or AwaitKernelStart.
    if (FEvalMode == Et_Client) {
        FKernel = std::make_unique<TEngineEval>(EnginePath, false);
        FKernel->SetWaits(AKernelWaits);
        if (AKernelStart == TKernelStart::Later)
            FStartState = TStartState::NotBegun;
        else
            StartEngine();
    }
}

TEngineManager::~TEngineManager() {
    // A kernel start still under way gives up; no kernel is launched after the Stop below.
    {
        std::lock_guard lk(FStartMu);
        // The starter thread reads this flag, so its failure callback is not raised for a manager
        // that is going away.
        FStartAborted = true;
    }
    if (FKernel) FKernel->AbortStart();
    // Waits for the starter thread to finish before anything it uses is freed.
    FreeThreadAndWait("FKernelStarter", std::move(FKernelStarter));
    // A check waiting on a thread of its own (the sound test's) is woken and
    // has left before the members it uses go.
    {
        std::unique_lock lk(FMu);
        FClosing = true;
        FCv.notify_all();
        // Once FClosing is set, every CheckQuality stops waiting; this waits until each one has
        // decremented the count.
        FCv.wait(lk, [this] { return FChecksInFlight == 0; });
    }
    ClearEvalNode();
    // The event is cleared before the engine is freed, so it no longer calls into this manager.
    if (FEngineHelper) FEngineHelper->SetOnAudioCheckEnd(nullptr);
    FEngineHelper.reset();
    if (FEvalMode == Et_Client) StopEngine();
}

int TEngineManager::AddEvalNode(const std::string& SectionName, const std::string& QuestionId,
                                const std::string& WavFile, const std::string& DistDatFile,
                                const std::string& Param, const std::string& PprFile,
                                const std::string& UserModelFile, int SecIndex, int ItemIndex,
                                int QuestionIndex, int TimeLen) {
    TEvalNode node;
    node.SectionName = SectionName;
    node.QuestionId = QuestionId;
    node.WavFile = WavFile;
    node.Param = Param;
    node.SecIndex = SecIndex;
    node.ItemIndex = ItemIndex;
    node.QuestionIndex = QuestionIndex;
    node.TimeLen = TimeLen;
    // -1 marks a node that has not been scored yet.
    node.RtnCode = -1;
    // Kernel files are stored only in client mode; the other modes never read them.
    if (FEvalMode == Et_Client) {
        node.DistDatFile = DistDatFile;
        node.PprFile = PprFile;
        node.UserModelFile = UserModelFile;
    }
    TListLock lock(FEvalNodeList);
    auto& nodes = lock.Nodes();
    // For example, [A,B] plus a read_chapter node R gives [R,B,A]. Only the former first node
    // moves, and a second read_chapter node displaces the first one.
    if (LowerCase(Param) != "read_chapter" || nodes.empty()) {
        nodes.push_back(std::move(node));
    } else {
        // The read-aloud answer is scored first; the former first node moves to the end.
        nodes.push_back(std::move(nodes.front()));
        nodes.front() = std::move(node);
    }
    return static_cast<int>(nodes.size()) - 1;
}

std::vector<TEvalNode> TEngineManager::GetEvalNodeList() {
    TListLock lock(FEvalNodeList);
    // Returns a copy taken under the lock.
    return lock.Nodes();
}

// Only the first call made while the start has not begun launches the starter; any later call
// returns at once.
void TEngineManager::StartEngineAsync(std::function<void(const std::string& AError)> AOnFailed) {
    {
        std::lock_guard lk(FStartMu);
        if (FStartState != TStartState::NotBegun) return;
        FStartState = TStartState::Running;
    }
    GlobalLogInfo("TEngineManager.StartEngineAsync: starting the kernel");
    FKernelStarter = std::make_unique<TExecuteThread>(
        false, false,
        [this, onFailed = std::move(AOnFailed)] {
            std::string error;
            try {
                StartEngine();
                GlobalLogInfo("TEngineManager.StartEngineAsync: the kernel answers");
            } catch (const std::exception& e) {
                error = e.what();
            }
            bool aborted;
            {
                std::lock_guard lk(FStartMu);
                // The state becomes Over and waiters are notified whether the start succeeded or
                // failed.
                FStartState = TStartState::Over;
                aborted = FStartAborted;
                FStartCv.notify_all();
            }
            // The failure callback runs on the starter thread, and only when the start failed and
            // the manager is not closing.
            if (!error.empty() && !aborted && onFailed) onFailed(error);
        },
        "FKernelStarter");
}

void TEngineManager::AwaitKernelStart() {
    std::unique_lock lk(FStartMu);
    // If no start ever began, it is marked as over so that a later StartEngineAsync does nothing.
    // ClientEval then launches the kernel itself when needed.
    if (FStartState == TStartState::NotBegun) {
        FStartState = TStartState::Over;
        return;
    }
    // The wait is bounded by KernelStart and also ends early on a terminate request.
    if (!FStartCv.wait_for(lk, FWaits.KernelStart,
                           [this] { return FStartState == TStartState::Over || FEvalTerminated.load(); }))
        GlobalLogWarning("TEngineManager: the kernel start has not ended; the run goes on");
}

void TEngineManager::ClearEvalNode() {
    FEvalNodeList.Clear();
    // Clearing the list also drops a pending stop request.
    FStopRequested = false;
}

bool TEngineManager::BeginEval() {
    try {
        // The flag an earlier run left set must not stop this one; a stop
        // requested before this run began still does.
        FEvalTerminated = FStopRequested.load();
        // The kernel's cancel is reset only when no stop is pending, so a cancel requested before
        // the run keeps the run stopped.
        if (FKernel && !FEvalTerminated) FKernel->ResetCancel();
        switch (FEvalMode) {
            case Et_Quality:
                QualityEvaluating();
                break;
            case Et_Client:
                ClientEvaluating();
                break;
            default:
                NoneEvaluating();
                break;
        }
        return FEvalSuccessed;
    } catch (const std::exception& e) {
        GlobalLogError("TEngineManager.BeginEval: %s", e.what());
        return false;
    }
}

void TEngineManager::TerminateEval() {
    // FStopRequested survives until the run ends or the list is cleared. FEvalTerminated is the
    // flag that the loops and waits check.
    FStopRequested = true;
    FEvalTerminated = true;
    // A kernel busy with an answer may take minutes: the run stops waiting now.
    if (FKernel) FKernel->CancelWaits();
    {
        std::lock_guard lk(FStartMu);
        FStartCv.notify_all();
    }
    // Notifying under FMu ensures that a waiter between its predicate check and its wait cannot
    // miss the wake-up.
    std::lock_guard lk(FMu);
    FCv.notify_all();
}

// Marks the run as over, drops the stop request and reports the run's result.
void TEngineManager::EndRun() {
    FEvalTerminated = true;
    FStopRequested = false;
    DoEvalSuc(FEvalSuccessed);
}

// No node is scored; success is reported at once.
void TEngineManager::NoneEvaluating() {
    FEvalSuccessed = true;
    FEvalTerminated = true;
    FStopRequested = false;
    DoEvalSuc(true);
}

// Waits for the NodePause delay, or less if the run is terminated.
void TEngineManager::NodePause() {
    std::unique_lock lk(FMu);
    FCv.wait_for(lk, FWaits.NodePause, [this] { return FEvalTerminated.load(); });
}

void TEngineManager::ClientEvaluating() {
    GlobalLogInfo("TEngineManager.ClientEvaluating: begin");
    FEvalSuccessed = false;
    AwaitKernelStart();
    try {
        TListLock lock(FEvalNodeList);
        auto& nodes = lock.Nodes();
        bool completed = true;
        for (auto& node : nodes) {
            // A run stopped between nodes has not scored them all.
            if (FEvalTerminated) {
                completed = false;
                break;
            }
            if (HasRecording(node)) {
                // Without a kernel, the node gets no answer. ClientEval may throw on a malformed
                // reply; that is caught below and fails the run.
                node.RtnCode = FKernel ? FKernel->ClientEval(&node) : NO_ANSWER_RTN;
            } else {
                GlobalLogError("小题%s缺少录音文件", node.QuestionId.c_str());
            }
            // A missing recording keeps RtnCode at -1 and the run goes on, while an answer of
            // NO_ANSWER_RTN ends the run as incomplete.
            if (FEvalTerminated || node.RtnCode == NO_ANSWER_RTN) {
                completed = false;
                break;
            }
            NodePause();
        }
        FEvalSuccessed = completed;
    } catch (const std::exception& e) {
        GlobalLogError("TEngineManager.Evaluating: %s", e.what());
        FEvalSuccessed = false;
    }
    EndRun();
    GlobalLogInfo("TEngineManager.ClientEvaluating: end");
}

void TEngineManager::QualityEvaluating() {
    FEvalSuccessed = false;
    try {
        TListLock lock(FEvalNodeList);
        auto& nodes = lock.Nodes();
        bool completed = true;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (FEvalTerminated) {
                completed = false;
                break;
            }
            auto& node = nodes[i];
            if (HasRecording(node)) {
                // The node's index serves as the check identity. Unlike client mode, neither a
                // missing recording nor an unanswered check stops the run.
                node.RtnCode = CheckQuality(static_cast<int>(i), node.WavFile, FWaits.QualityCheck, true);
            } else {
                GlobalLogError("小题%s缺少录音文件", node.QuestionId.c_str());
                node.RtnCode = NO_ANSWER_RTN;
            }
            if (FEvalTerminated) {
                completed = false;
                break;
            }
            NodePause();
        }
        FEvalSuccessed = completed;
    } catch (const std::exception& e) {
        GlobalLogError("TEngineManager.QualityEvaluating: %s", e.what());
        FEvalSuccessed = false;
    }
    EndRun();
}

int TEngineManager::CheckQuality(int AIdentity, const std::string& AFile, std::chrono::milliseconds AWait,
                                 bool AStopOnTerminate) {
    {
        // The awaited identity is set before AudioCheck so that an answer arriving before the wait
        // starts is still kept.
        std::lock_guard lk(FMu);
        if (FClosing) return NO_ANSWER_RTN;
        ++FChecksInFlight;
        FSignalled = false;
        FAwaitedIdentity = AIdentity;
        FQualityRtn = NO_ANSWER_RTN;
    }
    try {
        FEngineHelper->AudioCheck(std::to_string(AIdentity), AFile);
    } catch (...) {
        std::lock_guard lk(FMu);
        FAwaitedIdentity = -1;
        --FChecksInFlight;
        FCv.notify_all();
        throw;
    }
    std::unique_lock lk(FMu);
    // The wait ends on the answer, on closing, or on a terminate request when AStopOnTerminate is
    // set. Without an answer, the result is NO_ANSWER_RTN.
    FCv.wait_for(lk, AWait,
                 [&] { return FSignalled || FClosing || (AStopOnTerminate && FEvalTerminated.load()); });
    const int rtn = FSignalled ? FQualityRtn : NO_ANSWER_RTN;
    FAwaitedIdentity = -1;
    FSignalled = false;
    // Last touch of the manager: a destructor waiting for it may go on once the lock is free.
    --FChecksInFlight;
    FCv.notify_all();
    return rtn;
}

int TEngineManager::AuditionQuality(const std::string& AAudio) {
    try {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(AAudio, ec)) {
            GlobalLogError("缺少试音音频文件");
            return NO_ANSWER_RTN;
        }
        // The sound test is no run: a terminate request does not cut it short.
        return CheckQuality(1, AAudio, FWaits.Audition, false);
    } catch (const std::exception& e) {
        GlobalLogError("TEngineManager.AuditionQuality: %s", e.what());
        return NO_ANSWER_RTN;
    }
}

void TEngineManager::DoEvalSuc(bool ASuc) {
    if (FOnEvalEnd) FOnEvalEnd(ASuc);
}

// This runs on whichever thread raises the engine's event. The identity, sent to AudioCheck as
// text, comes back here as an int.
void TEngineManager::DoAudioCheckEnd(int Identity, int ChkRtn) {
    GlobalLogInfo("TEngineManager.DoAudioCheckEndValue: [%d, %d]", Identity, ChkRtn);
    std::lock_guard lk(FMu);
    // An answer to an earlier check whose wait has ended answers nothing now.
    if (Identity != FAwaitedIdentity) {
        GlobalLogWarning("TEngineManager.DoAudioCheckEnd: answer for %d ignored, waiting for %d", Identity,
                         FAwaitedIdentity);
        return;
    }
    FQualityRtn = ChkRtn;
    FSignalled = true;
    FCv.notify_all();
}

void TEngineManager::StartEngine() {
    // Throws in any mode without a kernel as well as when the start fails.
    if (!FKernel || !FKernel->Start()) throw std::runtime_error("启动Kernel失败！");
}

void TEngineManager::StopEngine() {
    if (FKernel) FKernel->Stop();
}
