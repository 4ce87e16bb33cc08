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
// download failed. The two events arrive on different threads (the page
// command on the main thread, the download result on the worker); one lock
// serialises them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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
    // Hides the volume panel; ends a running download and waits for it.
    ~TFlowAudioTest() override;

    std::string GetAutoStepName() override { return "audiotest"; }
    // Only after the server's restore: downloads the paper again unless it is there.
    void RestoreFlow() override;

    // The failed audio test counts as passed: the flow ends with success.
    void ChangeAtdFailToSuc() override;
    bool AutoTestFailPrevi() const override { return FAutoTestFailPrevi.load(); }
    void SetAutoTestFailPrevi(bool AValue) override { FAutoTestFailPrevi.store(AValue); }
    bool CanReAutoTestCmd() const { return FCanReAutoTestCmd.load(); }
    void SetCanReAutoTestCmd(bool AValue) { FCanReAutoTestCmd.store(AValue); }
    // -1 not finished, 0 failed, 1 succeeded.
    int DownloadPaperComplete() const { return FDownloadPaperComplete.load(); }
    void SetDownloadPaperComplete(int AValue) { FDownloadPaperComplete.store(AValue); }
    int AutoTestCnt() const { return FAutoTestCnt.load(); }
    bool AudioResult() const { return FAudioResult.load(); }

    // 1 passed, 0 failed (the audition-result command), 2 the download has
    // finished (HandleDownloadResult). Any thread.
    void HandleAuditionResult(int ASucFlag);
    // The download command's result, on the download worker.
    void HandleDownloadResult(bool ASucFlag);

  protected:
    void InitPageList() override;
    void InitCmdList() override;
    void CreateCmd(int Code, const std::string& CmdArgs) override;
    void StopFlowInner() override;

  private:
    // The state table; the caller holds FResultLock.
    void DoAuditionResult(int ASucFlag);
    // A new download command and its (suspended) worker with the given log id.
    void CreateDownload(const char* ALogId);
    // Stops a download that has not finished, waits for it and frees it.
    void StopAndFreeDownload();
    void StartDownload();
    void NotifyUISync(const TVarArray& AArgs);
    void SendExamState(int AName, const std::string& AMessage);

    std::atomic<int> FAutoTestCnt{1};
    std::atomic<bool> FAutoTestFailPrevi{false};
    std::atomic<bool> FCanReAutoTestCmd{false};
    std::atomic<bool> FAudioResult{false};
    std::unique_ptr<TCmdDownLoadPaper> FTmpCmd;
    std::atomic<int> FDownloadPaperComplete{-1};
    std::unique_ptr<TExecuteThread> FDownLoadPaperThread;

    // Serialises the audition and download results (the state table).
    std::mutex FResultLock;
    // The flow has reported its end (guarded by FResultLock).
    bool FFlowEnded = false;
    // The flow is being stopped or destroyed: results are no longer acted on.
    std::atomic<bool> FClosing{false};
    // Guards FTmpCmd and FDownLoadPaperThread (page command vs. restore worker).
    std::mutex FDownloadLock;
};
