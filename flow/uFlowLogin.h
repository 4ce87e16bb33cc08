// The first two phases of an exam.
//
// TFlowLogin (enum_PMStartEcp) shows the login page, where the examinee types
// his id and the seat checks him; it ends when the page sends "waitaudition".
//
// TFlowAudioTest (enum_PMCheckAudioDevice) shows the headphone guide page,
// where the examinee listens, records a test answer and hears it back, while
// the paper package is unpacked on the flow's download worker. It ends exactly
// once, at the later of "test passed" and "download finished": with success
// when the paper is there, with failure (the exam is terminated) when the
// download failed. The download result arrives on the worker and is handed
// to the main thread, where the page commands run, so the state table is
// followed one event at a time without a lock.
#pragma once

#include <memory>
#include <string>

#include "flow/uFlowBase.h"

class TCmdDownLoadPaper;
class TExecuteThread;

// Codes of the login and audio-test flows' own table entries.
enum TLoginFlowCmdCode : int {
    fcc_StartSuc = 13,
    fcc_Login = 20,
    fcc_Verify = 21,
    fcc_DownloadPaper = 22,
    fcc_WaitAudition = 23,
    fcc_AuditionResult = 40,
    fcc_AuditionOver = 51,
    fcc_PreWaitEnd = 52,
    fcc_CheckAudio = 53,
};

class TFlowLogin : public TFlowBase {
  public:
    explicit TFlowLogin(TServiceManager* AServMngr);
    ~TFlowLogin() override;

    std::string GetAutoStepName() override { return "login"; }

  protected:
    void InitPageList() override;
    void InitCmdList() override;
    void CreateCmd(int Code, const std::string& CmdArgs) override;
};

class TFlowAudioTest : public TFlowBase, public TAutoTestFlowIntf {
  public:
    explicit TFlowAudioTest(TServiceManager* AServMngr);
    // Hides the volume panel; ends a running download and waits for its
    // worker (no event loop: the flow manager frees the flow only once the
    // download has ended, see WorkerBusy, so this waits only at a forced reset
    // or at shutdown).
    ~TFlowAudioTest() override;

    std::string GetAutoStepName() override { return "audiotest"; }
    // Only after the server's restore: downloads the paper again unless it is there.
    void RestoreFlow() override;

    // The failed audio test counts as passed: the flow ends with success.
    void ChangeAtdFailToSuc() override;
    bool AutoTestFailPrevi() const override { return FAutoTestFailPrevi; }
    void SetAutoTestFailPrevi(bool AValue) override { FAutoTestFailPrevi = AValue; }
    bool CanReAutoTestCmd() const { return FCanReAutoTestCmd; }
    void SetCanReAutoTestCmd(bool AValue) { FCanReAutoTestCmd = AValue; }
    // -1 not finished, 0 failed, 1 succeeded.
    int DownloadPaperComplete() const { return FDownloadPaperComplete; }
    void SetDownloadPaperComplete(int AValue) { FDownloadPaperComplete = AValue; }
    int AutoTestCnt() const { return FAutoTestCnt; }
    bool AudioResult() const { return FAudioResult; }

    // 1 passed, 0 failed (the audition-result command), 2 the download has
    // finished (HandleDownloadResult). Main thread.
    void HandleAuditionResult(int ASucFlag);
    // The download command's result: any thread (the download worker); the
    // state table runs on the main thread.
    void HandleDownloadResult(bool ASucFlag);

  protected:
    void InitPageList() override;
    void InitCmdList() override;
    void CreateCmd(int Code, const std::string& CmdArgs) override;
    void StopFlowInner() override;
    // The download worker still runs.
    bool WorkerBusy() const override;

  private:
    // The state table.
    void DoAuditionResult(int ASucFlag);
    // A new download command and its (suspended) worker with the given log id.
    void CreateDownload(const char* ALogId);
    // Stops a download that has not finished, waits for its worker (no event
    // loop: the calls the worker waits for still run) and frees it.
    void StopAndFreeDownload();
    void StartDownload();
    void NotifyUISync(const TVarArray& AArgs);
    void SendExamState(int AName, const std::string& AMessage);

    int FAutoTestCnt = 1;
    bool FAutoTestFailPrevi = false;
    bool FCanReAutoTestCmd = false;
    bool FAudioResult = false;
    std::unique_ptr<TCmdDownLoadPaper> FTmpCmd;
    int FDownloadPaperComplete = -1;
    std::unique_ptr<TExecuteThread> FDownLoadPaperThread;

    // The flow has reported its end.
    bool FFlowEnded = false;
    // The flow is being stopped or destroyed: results are no longer acted on.
    bool FClosing = false;
};
