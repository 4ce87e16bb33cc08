// The two closing phases.
//
// TFlowEnd (enum_PMExaminOver) follows a completed examination. Its page runs
// three steps in order: "uploadanswer" closes the answer sheet and packs the
// answer package (on a silent wait's worker, retried until it succeeds or the
// wait's time is up), "cevaluate" scores the recordings on the seat, and
// "sevaluate" asks the server's evaluation when the scoring mode wants one and
// makes the final report: 7 "考试完成", 10 "语音异常", or 8 "答卷包不完整"
// whenever a step is missing or failed. The "...back" names run the same step
// beside the current command.
//
// TFlowTerminate (enum_PMTerminateExam) only shows the termination page.
//
// Neither asks for a further phase.
//
// Threads: the end flow lives on the main thread; its steps' results and the
// final report are handled there. Archive work never runs there: the package
// check at the start and the repacking after scoring run on the service
// manager's packing worker, the upload pass on the silent wait's worker, and
// the server evaluation's question on its worker. What those workers share
// with the flow is kept in a shared block (TEndFlowShared) that a worker holds
// while it runs, so a worker still running after a stop never touches the
// freed flow.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flow/uFlowBase.h"

class TAnswerXML;
class TCmdClientEval;
struct TEvalNode;

// Codes of the end flow's own table entries: the three steps in page order,
// then the same steps run beside the current command.
enum TEndFlowCmdCode : int {
    fcc_UploadAnswer = 70,
    fcc_CEvaluate = 71,
    fcc_SEvaluate = 72,
    fcc_UploadAnswerBack = 73,
    fcc_CEvaluateBack = 74,
    fcc_SEvaluateBack = 75,
};

// The upload state the end flow shares with the workers of its steps: one
// upload pass or repacking at a time (Lock), and what they leave behind.
struct TEndFlowShared {
    std::mutex Lock;
    int UploadCount = 0;  // under Lock
    std::string CRCCode;  // under Lock
    bool Packed = false;  // under Lock: the closing pack is done
    // Under Lock: when the next try of a failed hand-over to the room is due.
    std::chrono::steady_clock::time_point NextRoomTry{};
    std::atomic<bool> AnswerChecked{false};
};

class TFlowEnd : public TFlowBase {
  public:
    // Starts the package check on the packing worker.
    explicit TFlowEnd(TServiceManager* AServMngr);
    ~TFlowEnd() override;

    // Loads the page once the package check at the start is done.
    void Start() override;
    std::string GetAutoStepName() override { return "examover"; }
    void RestoreFlow() override;

    // The upload step (the wait's early-end test, on its worker); true once it has finished.
    bool UploadAnswer();
    // The upload wait's end (main thread): "OnExamEnd" to the page.
    void NotifyExamEnd();
    // Main thread.
    void HandleClientEvalEnd(bool ASucFlag);
    // The final report (main thread).
    void HandleServerEvalEnd(bool ASucFlag);

    int UploadCount() const;
    bool AnswerChecked() const { return FShared->AnswerChecked.load(); }
    std::string SpeechLevel() const { return FSpeechLevel; }
    bool ClientEvalProcessing() const { return FClientEvalProcessing; }
    bool ClientEvalResult() const { return FClientEvalResult; }
    bool ServerEvalResult() const { return FServerEvalResult; }
    bool AudioAbnormal() const { return FAudioAbnormal; }
    // The package check at the start has been done.
    bool PackageChecked() const { return FPackageChecked; }
    // The answer package's path.
    std::string PackageFile() const;

    // Adjusts each client-evaluation command before it runs (tests replace
    // its evaluator or time limit).
    void SetClientEvalSetup(std::function<void(TCmdClientEval&)> AValue) {
        FClientEvalSetup = std::move(AValue);
    }

  protected:
    void InitPageList() override;
    bool DoAloneCmd(int Code, const std::string& CmdArgs) override;
    void CreateCmd(int Code, const std::string& CmdArgs) override;
    void InitCmdList() override;

  private:
    // The command of step 0 (upload), 1 (client evaluation) or 2 (server
    // evaluation); nullptr when the step answers at once.
    std::unique_ptr<TCmdBase> NewStepCmd(int AStep);
    std::unique_ptr<TCmdBase> NewUploadCmd();
    std::unique_ptr<TCmdBase> NewClientEvalCmd();
    std::unique_ptr<TCmdBase> NewServerEvalCmd();
    bool DoUploadAnswer();
    // Room link: uploads the package, has the room verify it; false to try again later.
    bool HandToRoom(const std::string& APackage);
    // After a successful scoring run that ended after the upload step had
    // packed: its results go into the sheet and the package as well (on the
    // packing worker).
    static void PackScores(TServiceManager* AServMngr, TEndFlowShared& AShared, const std::string& APackage);
    // The sheet and, in client-scoring mode, every scoring entry's files.
    static std::vector<std::string> PackedFiles(const TAnswerXML& ASheet,
                                                const std::vector<TEvalNode>& ANodes, int AMode);
    void OnPackageChecked(bool AComplete);
    void SendExamState(int AName, const std::string& AMessage, const std::string& ACRCCode = "",
                       const std::string& ASpeechLevel = "");

    const std::shared_ptr<TEndFlowShared> FShared = std::make_shared<TEndFlowShared>();
    bool FIsRestore = false;
    std::string FSpeechLevel = "-1";
    bool FClientEvalProcessing = false;
    bool FClientEvalResult = false;
    bool FServerEvalResult = false;
    bool FAudioAbnormal = false;
    bool FPackageChecked = false;
    bool FStartWanted = false;
    std::function<void(TCmdClientEval&)> FClientEvalSetup;
};

class TFlowTerminate : public TFlowBase {
  public:
    explicit TFlowTerminate(TServiceManager* AServMngr);
    ~TFlowTerminate() override;

    std::string GetAutoStepName() override { return "terminate"; }

  protected:
    void InitPageList() override;
    void CreateCmd(int Code, const std::string& CmdArgs) override;
};
