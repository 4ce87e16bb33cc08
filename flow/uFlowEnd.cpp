/*
 * Runs the two closing phases of an exam. TFlowEnd first checks the answer package on the packing
 * worker and loads its page only after that check has come back. It then serves three page-driven
 * steps: an upload (a silent wait whose early-end test packs the package and hands it over), a
 * client evaluation (whose scores are repacked on the packing worker), and a server evaluation (on
 * a thread command). The final report comes last. Workers take the shared block FShared and values
 * copied on the main thread, and post their results back through PostToMain. TFlowTerminate only
 * shows its page and, once the page has loaded, may emit an automation output.
 */
#include "flow/uFlowEnd.h"

#include <exception>
#include <stdexcept>

#include "commands/uCmdData.h"
#include "commands/uCmdMedia.h"
#include "commands/uCmdSection.h"
#include "content/uAnswerXML.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uStuInfo.h"
#include "engines/uEngineManager.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uClientCfg.h"
#include "foundation/uCommFunc.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"

namespace {

// Between two tries of a failed hand-over of the package to the room.
constexpr std::chrono::seconds kRoomRetryPause{5};

// Throws without global state. EvalMode and NewUploadCmd check GlobVar first. NewServerEvalCmd
// calls this only when the mode is non-zero, which already needs GlobVar.
TClientCfgInfo& CfgInfo() {
    if (!GlobVar) throw std::runtime_error("no global state");
    return *GlobVar->ClientCfg().ClientCfgInfo();
}

// Scoring mode, 0 without global state. In this code, 0 skips the server evaluation and the score
// packing, 1 asks SpeechEvaluate, any other non-zero value asks ServerEvaluate, and 2 also packs
// each node's files.
int EvalMode() {
    return GlobVar ? CfgInfo().IsEvalMode() : 0;
}

}  // namespace

// ---------------------------------------------------------------- TFlowEnd

namespace {

// One server evaluation: what it needs, copied on the main thread when the
// page asks for it, and what it found, read there when it has ended. The
// worker holds it, never the flow.
struct TServerEvalJob {
    int Mode = 0;
    bool Ready = false;        // client evaluation, upload and package all succeeded
    bool AlreadyDone = false;  // an earlier server evaluation succeeded
    // JSON holding one key, ExamineeID, built on the main thread.
    std::string Params;
    int TimeOutMs = 0;
    // Threshold from the configuration: a returned level at or above it marks the audio abnormal.
    int EvalLevel = 0;
    // A shared owner of the user information service, so it stays alive while the worker asks.
    std::shared_ptr<TUserInfoManager> UserInfo;
    // Outcome.
    bool HasLevel = false;
    std::string Level;
    bool Abnormal = false;
};

// The server evaluation's question (on its worker).
bool RunServerEvaluate(TServerEvalJob& AJob) {
    // The order of tests matters: mode 0 and an earlier success both succeed without asking the
    // server, while a step that is not ready fails.
    if (AJob.Mode == 0) return true;
    if (!AJob.Ready) return false;
    if (AJob.AlreadyDone) return true;
    if (!AJob.UserInfo) {
        GlobalLogError("服务器端评测失败! Err: %s", "no user information service");
        return false;
    }
    std::string msg;
    // On failure msg carries the error text; on success it carries the level as text.
    const bool ok = AJob.Mode == 1 ? AJob.UserInfo->SpeechEvaluate(AJob.Params, AJob.TimeOutMs, msg)
                                   : AJob.UserInfo->ServerEvaluate(AJob.Params, AJob.TimeOutMs, msg);
    if (!ok) {
        GlobalLogError("服务器端评测失败! Err: %s", msg.c_str());
        return false;
    }
    int level = 0;
    bool result = false;
    // Example: with EvalLevel 3, a reply of "3" sets Abnormal and Level "3", while "2" sets only
    // Level. A non-integer reply fails the step and leaves the outcome fields unset.
    if (TryToInt(msg, level)) {
        AJob.Abnormal = level >= AJob.EvalLevel;
        AJob.HasLevel = true;
        AJob.Level = msg;
        result = true;
    } else {
        GlobalLogError("服务器端评测返回评测结果处理错误! msg: %s", msg.c_str());
    }
    GlobalLogInfo("服务器端评测完成！ msg: %s", msg.c_str());
    return result;
}

}  // namespace

TFlowEnd::TFlowEnd(TServiceManager* AServMngr) : TFlowBase("TFlowEnd", AServMngr) {
    InitLists();
    // InitLists runs before the first state report; state 6 tells the room the upload is under
    // way.
    SendExamState(6, "正在上传答卷包");
    if (FServMngr == nullptr) {
        // Without a service manager the check counts as done, so Start loads the page at once.
        FPackageChecked = true;
        return;
    }
    // 7-Zip lists the package on the packing worker; the page is loaded
    // once the answer is in (Start).
    TServiceManager* serv = FServMngr;
    // The package path and the flow target are computed here on the main thread. The worker uses
    // only serv and posts the outcome back to the main thread.
    FServMngr->RunOnPackWorker([this, serv, package = PackageFile(), target = FlowTarget()] {
        const bool complete = serv->CheckAnswerOEF(package);
        PostToMain(target, [this, complete] { OnPackageChecked(complete); });
    });
}

TFlowEnd::~TFlowEnd() {
    // The steps' commands call back into this flow: end them while it is whole.
    ClearAloneCmd();
    StopAndFreeCurCmd(false);
}

void TFlowEnd::Start() {
    AssertMainThread("TFlowEnd.Start");
    // Start may arrive before or after the check; FStartWanted keeps the request so
    // OnPackageChecked can honour it later.
    FStartWanted = true;
    if (FPackageChecked) TFlowBase::Start();
}

void TFlowEnd::OnPackageChecked(bool AComplete) {
    if (!AComplete && FServMngr != nullptr) {
        GlobalLogError("答卷包文件不完整，请确认下列文件都存在！");
        // An incomplete package later makes the client evaluation fail at once and turns the final
        // report into 8.
        FServMngr->SetAnswerComplete(false);
    }
    FPackageChecked = true;
    // A flow that stopped while the check ran does not load its page.
    if (FStartWanted && !FlowStoped()) TFlowBase::Start();
}

std::string TFlowEnd::PackageFile() const {
    // Empty when any of the three is missing; otherwise, for example, "D:/ans/" plus "1001" gives
    // "D:/ans/1001.oef".
    if (FServMngr == nullptr || FServMngr->DatStruct() == nullptr || FServMngr->StuInfo() == nullptr)
        return "";
    return FServMngr->DatStruct()->StuAnsPath() + FServMngr->StuInfo()->ExamineeId() + ".oef";
}

int TFlowEnd::UploadCount() const {
    // Locked because upload passes on the wait's worker increment this count.
    std::lock_guard<std::mutex> lock(FShared->Lock);
    return FShared->UploadCount;
}

void TFlowEnd::InitPageList() {
    // Only an explicit IsOralNormal of 0 selects the failure page; -1, or no global state, gives
    // the normal one.
    const bool failed = GlobVar && GlobVar->IsOralNormal() == 0;
    FHtmlList = {failed ? "ExamOverFail.html" : "ExamOver.html"};
}

void TFlowEnd::InitCmdList() {
    TFlowBase::InitCmdList();
    TServiceManager* S = FServMngr;
    // The generic data command is replaced by the end-of-exam one.
    SetCmdCreator(fcc_GetData,
                  [S](const std::string& A) { return std::make_unique<TCmdGetDataExaminEnd>(A, S); });
    AddCmd("uploadanswer", fcc_UploadAnswer);
    AddCmd("cevaluate", fcc_CEvaluate);
    AddCmd("sevaluate", fcc_SEvaluate);
    AddCmd("uploadanswerback", fcc_UploadAnswerBack);
    AddCmd("cevaluateback", fcc_CEvaluateBack);
    AddCmd("sevaluateback", fcc_SEvaluateBack);
}

std::unique_ptr<TCmdBase> TFlowEnd::NewStepCmd(int AStep) {
    // The step index is the code's offset from the first step code, e.g. fcc_CEvaluate 71 - 70 =
    // 1. Any index of 2 or more builds the server evaluation.
    switch (AStep) {
        case 0:
            return NewUploadCmd();
        case 1:
            return NewClientEvalCmd();
        default:
            return NewServerEvalCmd();
    }
}

bool TFlowEnd::DoAloneCmd(int Code, const std::string& CmdArgs) {
    (void)CmdArgs;
    // Codes outside 73..75 return false and are left to the base dispatcher.
    if (Code < fcc_UploadAnswerBack || Code > fcc_SEvaluateBack) return false;
    std::unique_ptr<TCmdBase> cmd = NewStepCmd(Code - fcc_UploadAnswerBack);
    const bool started = cmd != nullptr;
    if (started) AddAloneCmd(std::move(cmd));
    // "examover" is emitted only when a server-evaluation command was actually made.
    if (Code == fcc_SEvaluateBack && started && FServMngr != nullptr)
        FServMngr->DoOutputData("examover", "examover");
    // The current command is stopped and freed whether or not a step command was added.
    StopAndFreeCurCmd();
    return true;
}

void TFlowEnd::CreateCmd(int Code, const std::string& CmdArgs) {
    // Codes 70..72 become the current command; all other codes go to the base flow.
    if (Code < fcc_UploadAnswer || Code > fcc_SEvaluate) {
        TFlowBase::CreateCmd(Code, CmdArgs);
        return;
    }
    std::unique_ptr<TCmdBase> cmd = NewStepCmd(Code - fcc_UploadAnswer);
    // A step that answered at once (client evaluation) leaves no current command.
    if (!cmd) return;
    SetCurCmd(std::move(cmd));
    if (Code == fcc_SEvaluate && FServMngr != nullptr) FServMngr->DoOutputData("examover", "examover");
}

std::unique_ptr<TCmdBase> TFlowEnd::NewUploadCmd() {
    // ExamEndWaitTime is in seconds, with 60 used without global state, giving 60000 ms.
    const int waitMs = (GlobVar ? CfgInfo().ExamEndWaitTime() : 60) * 1000;
    auto cmd = std::make_unique<TCmdSilentWaitTime>(wt_Silent, waitMs, FServMngr);
    // The early-end test runs UploadAnswer. True ends the wait early; false lets the next test
    // retry.
    cmd->SetOnInnerStop([this] { return UploadAnswer(); });
    cmd->SetOnWaitEnd([this] { NotifyExamEnd(); });
    return cmd;
}

std::unique_ptr<TCmdBase> TFlowEnd::NewClientEvalCmd() {
    // Set before a possible immediate answer; HandleClientEvalEnd clears it, and RestoreFlow reads
    // it.
    FClientEvalProcessing = true;
    // An earlier success is reported again without scoring anew.
    if (FClientEvalResult) {
        HandleClientEvalEnd(true);
        return nullptr;
    }
    if (FServMngr == nullptr || !FServMngr->AnswerComplete()) {
        HandleClientEvalEnd(false);
        return nullptr;
    }
    auto cmd = std::make_unique<TCmdClientEval>("", FServMngr);
    // A failure is reported directly. A success is reported only after PackScores has run on the
    // packing worker.
    cmd->SetOnEvalResult([this](bool ASucFlag) {
        if (!ASucFlag) {
            HandleClientEvalEnd(false);
            return;
        }
        // The scores go into the package on the packing worker; the page hears
        // of the evaluation's end once they are packed.
        TServiceManager* serv = FServMngr;
        // Capturing FShared by shared_ptr keeps the block alive for the worker even if the flow
        // goes away.
        serv->RunOnPackWorker([this, serv, shared = FShared, package = PackageFile(), target = FlowTarget()] {
            PackScores(serv, *shared, package);
            PostToMain(target, [this] { HandleClientEvalEnd(true); });
        });
    });
    if (FClientEvalSetup) FClientEvalSetup(*cmd);
    return cmd;
}

std::unique_ptr<TCmdBase> TFlowEnd::NewServerEvalCmd() {
    auto job = std::make_shared<TServerEvalJob>();
    job->Mode = EvalMode();
    // The server evaluation needs client success, a checked upload and a complete answer.
    job->Ready = FClientEvalResult && FShared->AnswerChecked.load() && FServMngr != nullptr &&
                 FServMngr->AnswerComplete();
    job->AlreadyDone = FServerEvalResult;
    // Parameters are filled only when the server will really be asked.
    if (job->Mode != 0 && job->Ready && !job->AlreadyDone) {
        job->Params = TJsonUtil::ToJson({"ExamineeID"}, {TVariant(FServMngr->StuInfo()->ExamineeId())});
        // Seconds to milliseconds, e.g. 30 gives 30000.
        job->TimeOutMs = CfgInfo().MaxSEvalTime() * 1000;
        job->EvalLevel = CfgInfo().EvalLevel();
        job->UserInfo = FServMngr->SharedUserInfoMgr();
    }
    auto cmd = std::make_unique<TCmdThreadProc>(FServMngr);
    cmd->SetOnThreadFunc([job] { return RunServerEvaluate(*job); });
    // Runs on the main thread after the worker has ended. FAudioAbnormal is only ever set here,
    // never cleared, and FSpeechLevel keeps "-1" when no level came back.
    cmd->SetOnProcEnd([this, job](bool ASucFlag) {
        if (job->HasLevel) {
            if (job->Abnormal) FAudioAbnormal = true;
            FSpeechLevel = job->Level;
        }
        HandleServerEvalEnd(ASucFlag);
    });
    return cmd;
}

bool TFlowEnd::UploadAnswer() {
    // The lock is held across the whole pass, so PackScores waits for it.
    std::lock_guard<std::mutex> lock(FShared->Lock);
    // Once checked, later early-end tests return true without another pass. A failed pass stores
    // false, so the next test tries again.
    if (FShared->AnswerChecked.load()) return true;
    const bool result = DoUploadAnswer();
    FShared->AnswerChecked.store(result);
    return result;
}

// With FShared->Lock held.
bool TFlowEnd::DoUploadAnswer() {
    const std::string package = PackageFile();
    bool result = false;
    TEndFlowShared& shared = *FShared;
    try {
        if (FServMngr == nullptr) throw std::runtime_error("no service manager");
        if (!shared.Packed) {
            // Set before the work, so a pass that fails later at the room hand-over does not close
            // and pack the sheet again.
            shared.Packed = true;
            if (!FServMngr->CheckAnswerOEF(package)) {
                GlobalLogError("上传之前检测答卷包文件不完整，请确认下列文件都存在！");
                FServMngr->SetAnswerComplete(false);
            }
            TAnswerXML* sheet = FServMngr->AnswerInfoFile();
            if (sheet == nullptr) {
                // Nothing to close or pack; retrying cannot help.
                GlobalLogError("答卷包文件生成失败！ no answer sheet");
                FServMngr->SetAnswerComplete(false);
                shared.CRCCode.clear();
                // Counts as checked, but UploadCount stays unchanged and the answer is incomplete,
                // so the final report is 8.
                return true;
            }
            const int mode = EvalMode();
            std::vector<TEvalNode> nodes;
            if (mode != 0 && FServMngr->EngineMgr() != nullptr)
                nodes = FServMngr->EngineMgr()->GetEvalNodeList();
            // Evaluation info is written only in a scoring mode; without an engine manager the
            // node list is empty.
            if (mode != 0) sheet->WriteEvaluateInfo(nodes);
            sheet->WriteExamInfo({"status=0", "enddate=" + NowText(),
                                  std::string("datastatus=") + (FServMngr->AnswerComplete() ? "0" : "1")});
            if (!FServMngr->CreateAnswerOEF(package, PackedFiles(*sheet, nodes, mode))) {
                GlobalLogError("答卷包文件生成失败！");
                FServMngr->SetAnswerComplete(false);
                shared.CRCCode.clear();
                return true;
            }
        }
        // Only the REDIS server type hands the package to the room. A false result leaves
        // AnswerChecked false so the wait retries.
        if (FServMngr->ServType() == st_REDIS && !HandToRoom(package)) return false;
        // Counts successful passes: 1 on the first, 2 on the next, and so on.
        const int pass = ++shared.UploadCount;
        result = true;
        GlobalLogInfo("第%d次上传，答卷包%s校验成功！ CRCCode[%s]", pass, package.c_str(),
                      shared.CRCCode.c_str());
    } catch (...) {
        // Logs the pass number. After the increment it is the count; before it, the pass under
        // way, e.g. a count of 0 logs pass 1.
        GlobalLogError("第%d次上传上传答卷包%s异常，err: %s", shared.UploadCount + (result ? 0 : 1),
                       package.c_str(), ExceptionText(std::current_exception()).c_str());
    }
    return result;
}

// With FShared->Lock held; the upload step's or the score packing's worker.
bool TFlowEnd::HandToRoom(const std::string& APackage) {
    TEndFlowShared& shared = *FShared;
    const auto now = std::chrono::steady_clock::now();
    // Example of the pause: after a failure at t, a try at t+2s returns false without contacting
    // the room, and a try at t+5s sends again.
    if (now < shared.NextRoomTry) return false;
    std::string crc, error;
    if (FServMngr->SendAnswerToRoom(APackage, crc, error)) {
        // The room's CRC is kept for the final report.
        shared.CRCCode = crc;
        return true;
    }
    // Tried again while the upload step lasts, a few seconds apart; the room sees why.
    shared.NextRoomTry = now + kRoomRetryPause;
    GlobalLogError("答卷包提交考场服务器失败，稍后重试：%s", error.c_str());
    SendExamState(6, "正在上传答卷包：" + error + "，重试中");
    return false;
}

void TFlowEnd::PackScores(TServiceManager* AServMngr, TEndFlowShared& AShared, const std::string& APackage) {
    // Static and given its inputs explicitly, so it never touches the flow. The lock serialises it
    // with the upload passes.
    std::lock_guard<std::mutex> lock(AShared.Lock);
    const int mode = EvalMode();
    // Skipped when there is no scoring mode or the upload has not yet had a successful pass, so
    // the closing pack always comes first.
    if (mode == 0 || !AShared.AnswerChecked.load() || AShared.UploadCount == 0 || AServMngr == nullptr)
        return;
    try {
        // Without an engine nothing was scored.
        if (AServMngr->EngineMgr() == nullptr) return;
        TAnswerXML* sheet = AServMngr->AnswerInfoFile();
        if (sheet == nullptr) throw std::runtime_error("no answer sheet");
        const std::vector<TEvalNode> nodes = AServMngr->EngineMgr()->GetEvalNodeList();
        // Replaces the evaluation info written during the upload.
        sheet->ReplaceEvaluateInfo(nodes);
        if (AServMngr->CreateAnswerOEF(APackage, PackedFiles(*sheet, nodes, mode))) {
            // The room holds the package sent before scoring: it gets the scored one too.
            if (AServMngr->ServType() != st_REDIS) return;
            std::string crc, error;
            if (AServMngr->SendAnswerToRoom(APackage, crc, error)) {
                AShared.CRCCode = crc;
                return;
            }
            GlobalLogError("答卷包提交考场服务器失败：%s", error.c_str());
            // A failed second hand-over is not retried here; it only marks the answer incomplete.
            AServMngr->SetAnswerComplete(false);
            return;
        }
        GlobalLogError("答卷包文件生成失败！");
    } catch (...) {
        GlobalLogError("答卷包文件生成失败！ %s", ExceptionText(std::current_exception()).c_str());
    }
    // Reached after a failed repack or an exception.
    AServMngr->SetAnswerComplete(false);
}

std::vector<std::string> TFlowEnd::PackedFiles(const TAnswerXML& ASheet, const std::vector<TEvalNode>& ANodes,
                                               int AMode) {
    // The sheet always comes first. Mode 2 adds each node's non-empty files, e.g. two nodes with
    // both files give 5 entries.
    std::vector<std::string> files = {ASheet.FileName()};
    if (AMode != 2) return files;
    for (const TEvalNode& node : ANodes) {
        if (!node.DistDatFile.empty()) files.push_back(node.DistDatFile);
        if (!node.PprFile.empty()) files.push_back(node.PprFile);
    }
    return files;
}

void TFlowEnd::NotifyExamEnd() {
    AssertMainThread("TFlowEnd.NotifyExamEnd");
    if (FServMngr == nullptr) return;
    // Sends "0" when stopped or while a restore is running, "1" otherwise.
    const bool stopped = FlowStoped() || FIsRestore;
    FServMngr->NotifyJsCmdEnd("OnExamEnd", stopped ? "0" : "1");
}

void TFlowEnd::HandleClientEvalEnd(bool ASucFlag) {
    AssertMainThread("TFlowEnd.HandleClientEvalEnd");
    FClientEvalResult = ASucFlag;
    // The page always hears "1"; the outcome is kept in FClientEvalResult.
    if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd("OnClientEvalEnd", "1");
    FClientEvalProcessing = false;
}

void TFlowEnd::HandleServerEvalEnd(bool ASucFlag) {
    AssertMainThread("TFlowEnd.HandleServerEvalEnd");
    if (FServMngr == nullptr) return;
    FServMngr->ShowStatusImg("");
    FServerEvalResult = ASucFlag;
    if (FServMngr->InvHelper() != nullptr) FServMngr->InvHelper()->NotifyUIASync({WMEXAMEND});
    if (GlobVar) GlobVar->SetIsExamEnd(true);
    std::string crc;
    {
        std::lock_guard<std::mutex> lock(FShared->Lock);
        crc = FShared->CRCCode;
    }
    const std::string level = FSpeechLevel;
    // All four results ok gives 10 when IsOralNormal is 0, or when it is -1 and the server level
    // was abnormal; otherwise 7. Any missing result gives 8, except when stopped during a restore.
    if (FShared->AnswerChecked.load() && FServMngr->AnswerComplete() && FClientEvalResult &&
        FServerEvalResult) {
        const int oral = GlobVar ? GlobVar->IsOralNormal() : -1;
        if (oral == 0 || (oral == -1 && FAudioAbnormal)) {
            SendExamState(10, "语音异常", crc, level);
        } else {
            SendExamState(7, "考试完成", crc, level);
        }
    } else if (!(FlowStoped() && FIsRestore)) {
        SendExamState(8, "答卷包不完整", crc, level);
    }
    FServMngr->NotifyJsCmdEnd("OnServerEvalEnd", FlowStoped() ? "0" : "1");
    GlobalLogInfo("考试成功完成！");
}

void TFlowEnd::RestoreFlow() {
    TFlowBase::RestoreFlow();
    // Restarts only when client scoring succeeded and is not running, no playback is current, and
    // the upload or the server evaluation is still missing.
    if (FClientEvalProcessing || dynamic_cast<TCmdPlay*>(CurCmd()) != nullptr || !FClientEvalResult ||
        (FShared->AnswerChecked.load() && FServerEvalResult))
        return;
    // While set, NotifyExamEnd sends "0", and a stopped flow reports no 8.
    FIsRestore = true;
    // Page commands are held off during the restart and re-attached at the end.
    DetachRecvCmd();
    const bool oralNormal = !GlobVar || GlobVar->IsOralNormal() != 0;
    if (oralNormal) {
        // The current command is stopped, then waited for on the main thread.
        StopFlow(true);
        if (TCmdBase* cmd = CurCmd()) cmd->MainThreadWaitFor();
    } else {
        ClearAloneCmd();
    }
    GlobalLogInfo("RestoreFlow: 结束之前的处理流程，重新开始新的流程操作");
    SendExamState(6, "正在上传答卷包");
    if (!FShared->AnswerChecked.load()) {
        // A stale CRC from an unfinished upload must not reach the final report.
        std::lock_guard<std::mutex> lock(FShared->Lock);
        FShared->CRCCode.clear();
    }
    ClearFlowStoped();
    FIsRestore = false;
    // With normal audio the page is re-initialised and the upload becomes the current command;
    // otherwise it runs beside the current command.
    if (oralNormal) {
        if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd("Init", "0");
        DoRecvCmd("uploadanswer", "");
    } else {
        DoRecvCmd("uploadanswerback", "");
    }
    AttachRecvCmd();
}

void TFlowEnd::SendExamState(int AName, const std::string& AMessage, const std::string& ACRCCode,
                             const std::string& ASpeechLevel) {
    if (FServMngr != nullptr) FServMngr->SendExamState(AName, SetExamState, AMessage, ACRCCode, ASpeechLevel);
}

// ---------------------------------------------------------------- TFlowTerminate

TFlowTerminate::TFlowTerminate(TServiceManager* AServMngr) : TFlowBase("TFlowTerminate", AServMngr) {
    InitLists();
}

TFlowTerminate::~TFlowTerminate() = default;

void TFlowTerminate::InitPageList() {
    FHtmlList = {"ExamTerminate.html"};
}

void TFlowTerminate::CreateCmd(int Code, const std::string& CmdArgs) {
    // Only the page-load-completed code is handled here. The output requires global state, no
    // cheat flag, no logged-in examinee and a service manager.
    if (Code != fcc_PageLoadCompleted) {
        TFlowBase::CreateCmd(Code, CmdArgs);
        return;
    }
    // The automation output tells the room's tooling that the seat has stopped;
    // while an examinee is logged in the seat is still his.
    if (GlobVar && !GlobVar->IsCheat() && !GlobVar->IsLogined() && FServMngr != nullptr)
        FServMngr->DoOutputData("terminate", "terminate");
}
