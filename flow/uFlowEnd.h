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
// Neither asks for a further phase. The end flow's flags are atomics with one
// writer each: the upload step writes on the wait's worker, the server
// evaluation on its worker, the client evaluation's end on the main thread.
#pragma once

#include <atomic>
#include <functional>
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

class TFlowEnd : public TFlowBase {
  public:
    explicit TFlowEnd(TServiceManager* AServMngr);
    ~TFlowEnd() override;

    std::string GetAutoStepName() override { return "examover"; }
    void RestoreFlow() override;

    // The upload step (the wait's early-end test); true once it has finished.
    bool UploadAnswer();
    // The upload wait's end (main thread): "OnExamEnd" to the page.
    void NotifyExamEnd();
    void HandleClientEvalEnd(bool ASucFlag);
    // The server evaluation (on its worker).
    bool DoServerEvaluate();
    // The final report.
    void HandleServerEvalEnd(bool ASucFlag);

    int UploadCount() const { return FUploadCount.load(); }
    bool AnswerChecked() const { return FAnswerChecked.load(); }
    std::string SpeechLevel() const;
    bool ClientEvalProcessing() const { return FClientEvalProcessing.load(); }
    bool ClientEvalResult() const { return FClientEvalResult.load(); }
    bool ServerEvalResult() const { return FServerEvalResult.load(); }
    bool AudioAbnormal() const { return FAudioAbnormal.load(); }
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
    // After a successful scoring run that ended after the upload step had
    // packed: its results go into the sheet and the package as well.
    void PackScores();
    // The sheet and, in client-scoring mode, every scoring entry's files.
    static std::vector<std::string> PackedFiles(const TAnswerXML& ASheet,
                                                const std::vector<TEvalNode>& ANodes, int AMode);
    void SendExamState(int AName, const std::string& AMessage, const std::string& ACRCCode = "",
                       const std::string& ASpeechLevel = "");

    std::atomic<int> FUploadCount{0};
    std::atomic<bool> FAnswerChecked{false};
    std::atomic<bool> FIsRestore{false};
    // Written and read on different workers.
    mutable std::mutex FTextLock;
    std::string FCRCCode;
    std::string FSpeechLevel = "-1";
    std::atomic<bool> FClientEvalProcessing{false};
    std::atomic<bool> FClientEvalResult{false};
    std::atomic<bool> FServerEvalResult{false};
    std::atomic<bool> FAudioAbnormal{false};
    std::function<void(TCmdClientEval&)> FClientEvalSetup;
    // One upload pass at a time: "uploadanswer" and "uploadanswerback" may both wait.
    std::mutex FUploadLock;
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
