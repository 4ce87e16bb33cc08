/*
 * Implements the login and audio-test flows on top of TFlowBase's page and command tables.
 * TFlowLogin registers its page commands and, in CreateCmd, handles the entries that need no
 * command object before passing the rest to the base. TFlowAudioTest builds a paper-download
 * command and its worker in the constructor. The page's "downloadpaper" starts the worker, whose
 * result is posted to the main thread, and DoAuditionResult combines that result with the
 * audio-test result so the flow reports its end once. Stopping, restoring and destruction all go
 * through StopAndFreeDownload, which stops an unfinished download and waits for its worker.
 */
#include "flow/uFlowLogin.h"

#include <stdexcept>

#include "commands/uCmdData.h"
#include "commands/uCmdLogin.h"
#include "commands/uCmdMedia.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uPaper.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uThreadUtil.h"
#include "service/uServiceManager.h"

// ---------------------------------------------------------------- TFlowLogin

TFlowLogin::TFlowLogin(TServiceManager* AServMngr) : TFlowBase("TFlowLogin", AServMngr) {
    InitLists();
}

TFlowLogin::~TFlowLogin() = default;

void TFlowLogin::InitPageList() {
    FHtmlList = {"ExamineeLogin.html"};
}

void TFlowLogin::InitCmdList() {
    TFlowBase::InitCmdList();
    TServiceManager* S = FServMngr;
    AddCmd("getdata", fcc_GetData,
           [S](const std::string& A) { return std::make_unique<TCmdGetDataLogin>(A, S); });
    // No creator: CreateCmd answers this code itself and returns before the base sees it.
    AddCmd("startsuc", fcc_StartSuc);
    AddCmd("login", fcc_Login, [S](const std::string& A) { return std::make_unique<TCmdLogin>(A, S); });
    AddCmd("verify", fcc_Verify, [S](const std::string& A) { return std::make_unique<TCmdVerify>(A, S); });
    // The wait command's list end is the login flow's end: its result goes straight to
    // HandleCmdListEnd.
    AddCmd("waitaudition", fcc_WaitAudition, [this, S](const std::string&) {
        auto cmd = std::make_unique<TCmdWaitAudition>(wt_Silent, 1, S);
        cmd->SetOnCmdListEnd([this](bool ASucFlag) { HandleCmdListEnd(ASucFlag); });
        return cmd;
    });
}

void TFlowLogin::CreateCmd(int Code, const std::string& CmdArgs) {
    // Handled entirely here by reporting state 1 to the server; the base CreateCmd is never
    // reached for this code.
    if (Code == fcc_StartSuc) {
        if (FServMngr != nullptr) FServMngr->SendExamState(1, SetEcpState, "考试机启动成功", "", "");
        return;
    }
    // The login page is there: the scoring kernel may take the machine now.
    if (Code == fcc_PageLoadCompleted && FServMngr != nullptr) FServMngr->StartKernelInBackground();
    // Unlike fcc_StartSuc, this code still falls through to the base, which creates the verify
    // command.
    if (Code == fcc_Verify && FServMngr != nullptr && FServMngr->InvHelper() != nullptr) {
        // The headset must stay plugged in from now on.
        FServMngr->InvHelper()->NotifyUISync({WMHEADPHONECHECK, true});
    }
    TFlowBase::CreateCmd(Code, CmdArgs);
}

// ---------------------------------------------------------------- TFlowAudioTest

TFlowAudioTest::TFlowAudioTest(TServiceManager* AServMngr) : TFlowBase("TFlowAudioTest", AServMngr) {
    InitLists();
    // The download is only prepared here; its worker starts when the page sends "downloadpaper".
    SendExamState(0, "试音中");
    CreateDownload("DownloadPaper");
}

TFlowAudioTest::~TFlowAudioTest() {
    // Set first, so DoAuditionResult ignores any result that comes in while the download below is
    // being stopped.
    FClosing = true;
    try {
        NotifyUISync({WMVOICEADJUST, false, 0});
        StopAndFreeDownload();
    } catch (const std::exception& e) {
        GlobalLogError("TFlowAudioTest.Destroy err: %s", e.what());
    }
}

void TFlowAudioTest::InitPageList() {
    FHtmlList = {"HeadphoneGuide.html"};
}

void TFlowAudioTest::InitCmdList() {
    TFlowBase::InitCmdList();
    TServiceManager* S = FServMngr;
    // These codes get the audio-test versions of their commands. The test count travels through
    // callbacks: the get-data command reads FAutoTestCnt and the save-data command writes it.
    SetCmdCreator(fcc_Record,
                  [S](const std::string& A) { return std::make_unique<TCmdRecord>(rp_AudioTest, A, S); });
    SetCmdCreator(fcc_GetData, [this, S](const std::string& A) {
        auto cmd = std::make_unique<TCmdGetDataAutoTest>(A, S);
        cmd->SetOnGetAutoTestCnt([this] { return FAutoTestCnt; });
        cmd->SetDownLoadTTPResult(FDownloadPaperComplete);
        return cmd;
    });
    SetCmdCreator(fcc_SaveData, [this, S](const std::string& A) {
        auto cmd = std::make_unique<TCmdSaveData>(A, S);
        cmd->SetOnSetAutoTestCnt([this](int Value) { FAutoTestCnt = Value; });
        return cmd;
    });
    // The three entries without a creator are answered in CreateCmd below.
    AddCmd("downloadpaper", fcc_DownloadPaper);
    AddCmd("auditionresult", fcc_AuditionResult, [this, S](const std::string& A) {
        auto cmd = std::make_unique<TCmdAuditionResult>(A, S);
        cmd->SetOnAuditionResult([this](int ASucFlag) { HandleAuditionResult(ASucFlag); });
        cmd->SetOnCmdListEnd([this](bool ASucFlag) { HandleCmdListEnd(ASucFlag); });
        return cmd;
    });
    AddCmd("auditionover", fcc_AuditionOver);
    AddCmd("prewaitend", fcc_PreWaitEnd);
    AddCmd("checkaudio", fcc_CheckAudio,
           [S](const std::string& A) { return std::make_unique<TCmdCheckAudio>(A, S); });
}

void TFlowAudioTest::CreateCmd(int Code, const std::string& CmdArgs) {
    switch (Code) {
        case fcc_DownloadPaper:
            // Throws when the worker has been released or was already started, so a repeated
            // "downloadpaper" cannot start a second download.
            StartDownload();
            return;
        case fcc_AuditionOver:
            NotifyUISync({WMVOICEADJUST, false, 0});
            return;
        case fcc_PreWaitEnd:
            NotifyUISync({WMVOICEADJUST, true, 0});
            return;
        default:
            TFlowBase::CreateCmd(Code, CmdArgs);
    }
}

void TFlowAudioTest::StopFlowInner() {
    FClosing = true;
    // The download is told to stop but not waited for here: the flow counts
    // as busy until its worker has ended (WorkerBusy), so the next phase waits
    // for it while the window keeps working.
    if (FTmpCmd && FDownLoadPaperThread && FDownLoadPaperThread->IsRunning() && FDownloadPaperComplete == -1)
        FTmpCmd->Stop(true);
    TFlowBase::StopFlowInner();
}

bool TFlowAudioTest::WorkerBusy() const {
    return FDownLoadPaperThread && FDownLoadPaperThread->IsRunning();
}

void TFlowAudioTest::RestoreFlow() {
    TFlowBase::RestoreFlow();
    // Nothing to redo when the paper is already there or the flow is closing.
    if (FDownloadPaperComplete == 1 || FClosing) return;
    StopAndFreeDownload();
    // The download may have reported its success just before it was stopped.
    if (FDownloadPaperComplete == 1) return;
    // Drops a partly loaded paper before the new download fills it again.
    if (GlobVar && GlobVar->Paper().Inited()) GlobVar->ResetPaper();
    // The page is only told about the restart once the test has passed, since before that it is
    // not yet waiting for the download.
    if (FAudioResult) {
        SendExamState(1, "下载试卷包");
        if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd("OnDownloadPaperRestart", "");
    }
    FDownloadPaperComplete = -1;
    CreateDownload("RestoreDownloadPaper");
    // The new worker starts at once instead of waiting for the page's "downloadpaper".
    FDownLoadPaperThread->Start();
}

void TFlowAudioTest::ChangeAtdFailToSuc() {
    AssertMainThread("TFlowAudioTest.ChangeAtdFailToSuc");
    SetIsCanChangeNext(true);
    NotifyUISync({WMVOICEADJUST, false, 0});
    if (FServMngr != nullptr && FServMngr->WebContainer() != nullptr && FServMngr->DatStruct() != nullptr)
        FServMngr->WebContainer()->Load(FServMngr->DatStruct()->ModulesPath() + "AuditionSuccess.html");
    // The success page is loaded even after the flow has ended; the flow's end itself is reported
    // at most once.
    if (FFlowEnded) return;
    FFlowEnded = true;
    HandleCmdListEnd(true);
}

void TFlowAudioTest::HandleAuditionResult(int ASucFlag) {
    AssertMainThread("TFlowAudioTest.HandleAuditionResult");
    DoAuditionResult(ASucFlag);
}

void TFlowAudioTest::HandleDownloadResult(bool ASucFlag) {
    // Posting keeps FDownloadPaperComplete and the state table on the main thread, so no lock is
    // needed.
    if (!IsMainThread()) {
        PostToFlow([this, ASucFlag] { HandleDownloadResult(ASucFlag); });
        return;
    }
    FDownloadPaperComplete = ASucFlag ? 1 : 0;
    // The result is recorded before the table runs with code 2, so the switch below sees it.
    DoAuditionResult(2);
}

void TFlowAudioTest::DoAuditionResult(int ASucFlag) {
    try {
        if (FFlowEnded || FClosing) return;
        // Each row of the state table acts once: the pass itself, or the
        // download's end after a pass. A failed test changes nothing.
        if (ASucFlag == 1 && !FAudioResult) {
            FAudioResult = true;
            SendExamState(0, "试音完成");
            // Keeps the volume the examinee chose.
            NotifyUISync({WMSAVEVOLUME});
        } else if (!(ASucFlag == 2 && FAudioResult)) {
            return;
        }
        // Example: the test passes while the download runs, so state 1 is sent and nothing ends.
        // Later HandleDownloadResult(true) sets 1 and calls with 2, and case 1 ends the flow with
        // success. If the download ends first, code 2 returns early because FAudioResult is false,
        // and the later pass reaches case 1 directly.
        switch (FDownloadPaperComplete) {
            case -1:
                SendExamState(1, "下载试卷包");
                break;
            case 0:
                if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd("OnDownloadPaperEnd", "试卷下载失败");
                SendExamState(2, "试卷下载失败");
                FFlowEnded = true;
                HandleCmdListEnd(false);
                break;
            case 1:
                if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd("OnDownloadPaperEnd", "");
                SendExamState(3, "准备就绪");
                // The flow manager reads this flag when the examination phase is requested.
                if (GlobVar) GlobVar->SetIsPrepareStart(true);
                FFlowEnded = true;
                HandleCmdListEnd(true);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        GlobalLogError("TFlowAudioTest.HandleAuditionResult err: %s", e.what());
    }
}

void TFlowAudioTest::CreateDownload(const char* ALogId) {
    // FTmpCmd owns the command while the worker's job holds only a raw pointer to it, so the
    // worker must end before the command is freed, which is the order StopAndFreeDownload keeps.
    FTmpCmd = std::make_unique<TCmdDownLoadPaper>("", FServMngr, Dpt_Normal);
    FTmpCmd->SetOnDownloadResult([this](bool ASucFlag) { HandleDownloadResult(ASucFlag); });
    TCmdDownLoadPaper* cmd = FTmpCmd.get();
    // Created suspended: StartDownload or RestoreFlow starts it.
    FDownLoadPaperThread = std::make_unique<TExecuteThread>(
        true, false, [cmd] { cmd->Execute(); }, ALogId, false);
}

void TFlowAudioTest::StartDownload() {
    if (!FDownLoadPaperThread)
        throw std::runtime_error("downloadpaper: the download worker has been released");
    if (FDownLoadPaperThread->Started())
        throw std::runtime_error("downloadpaper: the paper download has already been started");
    FDownLoadPaperThread->Start();
}

void TFlowAudioTest::StopAndFreeDownload() {
    AssertMainThread("TFlowAudioTest.StopAndFreeDownload");
    // A finished worker is left in place together with its command.
    if (!FDownLoadPaperThread || FDownLoadPaperThread->Finished()) return;
    // Both are taken out of the members before the wait, so the flow holds neither while its
    // worker is ending.
    std::unique_ptr<TExecuteThread> worker = std::move(FDownLoadPaperThread);
    std::unique_ptr<TCmdDownLoadPaper> cmd = std::move(FTmpCmd);
    // A worker never started has nothing to stop or wait for. One whose result
    // has already come is only waited for: stopping it would discard the
    // loaded paper when the command is freed. A stopped download goes on to
    // its end but reports nothing; its end is the worker's end.
    if (cmd && worker->Started() && FDownloadPaperComplete == -1) cmd->Stop(true);
    // The worker is waited for and freed before the command it executes.
    FreeThreadAndWait("FDownLoadPaperThread", std::move(worker));
    cmd.reset();
}

void TFlowAudioTest::NotifyUISync(const TVarArray& AArgs) {
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr)
        FServMngr->InvHelper()->NotifyUISync(AArgs);
}

void TFlowAudioTest::SendExamState(int AName, const std::string& AMessage) {
    if (FServMngr != nullptr) FServMngr->SendExamState(AName, SetExamState, AMessage, "", "");
}
