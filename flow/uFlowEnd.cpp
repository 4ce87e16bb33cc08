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
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"

namespace {

TClientCfgInfo& CfgInfo() {
    if (!GlobVar) throw std::runtime_error("no global state");
    return *GlobVar->ClientCfg().ClientCfgInfo();
}

int EvalMode() {
    return GlobVar ? CfgInfo().IsEvalMode() : 0;
}

}  // namespace

// ---------------------------------------------------------------- TFlowEnd

TFlowEnd::TFlowEnd(TServiceManager* AServMngr) : TFlowBase("TFlowEnd", AServMngr) {
    InitLists();
    SendExamState(6, "正在上传答卷包");
    if (FServMngr != nullptr && !FServMngr->CheckAnswerOEF(PackageFile())) {
        GlobalLogError("答卷包文件不完整，请确认下列文件都存在！");
        FServMngr->SetAnswerComplete(false);
    }
}

TFlowEnd::~TFlowEnd() {
    // The steps' commands call back into this flow: end them while it is whole.
    ClearAloneCmd();
    StopAndFreeCurCmd();
}

std::string TFlowEnd::PackageFile() const {
    if (FServMngr == nullptr || FServMngr->DatStruct() == nullptr || FServMngr->StuInfo() == nullptr)
        return "";
    return FServMngr->DatStruct()->StuAnsPath() + FServMngr->StuInfo()->ExamineeId() + ".oef";
}

std::string TFlowEnd::SpeechLevel() const {
    std::lock_guard<std::mutex> lock(FTextLock);
    return FSpeechLevel;
}

void TFlowEnd::InitPageList() {
    const bool failed = GlobVar && GlobVar->IsOralNormal() == 0;
    FHtmlList = {failed ? "ExamOverFail.html" : "ExamOver.html"};
}

void TFlowEnd::InitCmdList() {
    TFlowBase::InitCmdList();
    TServiceManager* S = FServMngr;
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
    if (Code < fcc_UploadAnswerBack || Code > fcc_SEvaluateBack) return false;
    std::unique_ptr<TCmdBase> cmd = NewStepCmd(Code - fcc_UploadAnswerBack);
    const bool started = cmd != nullptr;
    if (started) AddAloneCmd(std::move(cmd));
    if (Code == fcc_SEvaluateBack && started && FServMngr != nullptr)
        FServMngr->DoOutputData("examover", "examover");
    StopAndFreeCurCmd();
    return true;
}

void TFlowEnd::CreateCmd(int Code, const std::string& CmdArgs) {
    if (Code < fcc_UploadAnswer || Code > fcc_SEvaluate) {
        TFlowBase::CreateCmd(Code, CmdArgs);
        return;
    }
    std::unique_ptr<TCmdBase> cmd = NewStepCmd(Code - fcc_UploadAnswer);
    if (!cmd) return;
    SetCurCmd(std::move(cmd));
    if (Code == fcc_SEvaluate && FServMngr != nullptr) FServMngr->DoOutputData("examover", "examover");
}

std::unique_ptr<TCmdBase> TFlowEnd::NewUploadCmd() {
    const int waitMs = (GlobVar ? CfgInfo().ExamEndWaitTime() : 60) * 1000;
    auto cmd = std::make_unique<TCmdSilentWaitTime>(wt_Silent, waitMs, FServMngr);
    cmd->SetOnInnerStop([this] { return UploadAnswer(); });
    cmd->SetOnWaitEnd([this] { NotifyExamEnd(); });
    return cmd;
}

std::unique_ptr<TCmdBase> TFlowEnd::NewClientEvalCmd() {
    FClientEvalProcessing.store(true);
    if (FClientEvalResult.load()) {
        HandleClientEvalEnd(true);
        return nullptr;
    }
    if (FServMngr == nullptr || !FServMngr->AnswerComplete()) {
        HandleClientEvalEnd(false);
        return nullptr;
    }
    auto cmd = std::make_unique<TCmdClientEval>("", FServMngr);
    cmd->SetOnEvalResult([this](bool ASucFlag) {
        if (ASucFlag) PackScores();
        HandleClientEvalEnd(ASucFlag);
    });
    if (FClientEvalSetup) FClientEvalSetup(*cmd);
    return cmd;
}

std::unique_ptr<TCmdBase> TFlowEnd::NewServerEvalCmd() {
    auto cmd = std::make_unique<TCmdThreadProc>(FServMngr);
    cmd->SetOnThreadFunc([this] { return DoServerEvaluate(); });
    cmd->SetOnProcEnd([this](bool ASucFlag) { HandleServerEvalEnd(ASucFlag); });
    return cmd;
}

bool TFlowEnd::UploadAnswer() {
    std::lock_guard<std::mutex> lock(FUploadLock);
    if (FAnswerChecked.load()) return true;
    const bool result = DoUploadAnswer();
    FAnswerChecked.store(result);
    return result;
}

bool TFlowEnd::DoUploadAnswer() {
    const std::string package = PackageFile();
    bool result = false;
    try {
        if (FServMngr == nullptr) throw std::runtime_error("no service manager");
        if (FUploadCount.load() == 0) {
            if (!FServMngr->CheckAnswerOEF(package)) {
                GlobalLogError("上传之前检测答卷包文件不完整，请确认下列文件都存在！");
                FServMngr->SetAnswerComplete(false);
            }
            TAnswerXML* sheet = FServMngr->AnswerInfoFile();
            if (sheet == nullptr) {
                // Nothing to close or pack; retrying cannot help.
                GlobalLogError("答卷包文件生成失败！ no answer sheet");
                FServMngr->SetAnswerComplete(false);
                std::lock_guard<std::mutex> text(FTextLock);
                FCRCCode.clear();
                return true;
            }
            const int mode = EvalMode();
            std::vector<TEvalNode> nodes;
            if (mode != 0 && FServMngr->EngineMgr() != nullptr)
                nodes = FServMngr->EngineMgr()->GetEvalNodeList();
            if (mode != 0) sheet->WriteEvaluateInfo(nodes);
            sheet->WriteExamInfo({"status=0", "enddate=" + NowText(),
                                  std::string("datastatus=") + (FServMngr->AnswerComplete() ? "0" : "1")});
            if (!FServMngr->CreateAnswerOEF(package, PackedFiles(*sheet, nodes, mode))) {
                GlobalLogError("答卷包文件生成失败！");
                FServMngr->SetAnswerComplete(false);
                std::lock_guard<std::mutex> text(FTextLock);
                FCRCCode.clear();
                return true;
            }
        }
        const int pass = ++FUploadCount;
        result = true;
        std::string crc;
        {
            std::lock_guard<std::mutex> text(FTextLock);
            crc = FCRCCode;
        }
        GlobalLogInfo("第%d次上传，答卷包%s校验成功！ CRCCode[%s]", pass, package.c_str(), crc.c_str());
    } catch (...) {
        GlobalLogError("第%d次上传上传答卷包%s异常，err: %s", FUploadCount.load() + (result ? 0 : 1),
                       package.c_str(), ExceptionText(std::current_exception()).c_str());
    }
    return result;
}

void TFlowEnd::PackScores() {
    std::lock_guard<std::mutex> lock(FUploadLock);
    const int mode = EvalMode();
    if (mode == 0 || !FAnswerChecked.load() || FUploadCount.load() == 0 || FServMngr == nullptr) return;
    const std::string package = PackageFile();
    try {
        // Without an engine nothing was scored.
        if (FServMngr->EngineMgr() == nullptr) return;
        TAnswerXML* sheet = FServMngr->AnswerInfoFile();
        if (sheet == nullptr) throw std::runtime_error("no answer sheet");
        const std::vector<TEvalNode> nodes = FServMngr->EngineMgr()->GetEvalNodeList();
        sheet->ReplaceEvaluateInfo(nodes);
        if (FServMngr->CreateAnswerOEF(package, PackedFiles(*sheet, nodes, mode))) return;
        GlobalLogError("答卷包文件生成失败！");
    } catch (...) {
        GlobalLogError("答卷包文件生成失败！ %s", ExceptionText(std::current_exception()).c_str());
    }
    FServMngr->SetAnswerComplete(false);
}

std::vector<std::string> TFlowEnd::PackedFiles(const TAnswerXML& ASheet, const std::vector<TEvalNode>& ANodes,
                                               int AMode) {
    std::vector<std::string> files = {ASheet.FileName()};
    if (AMode != 2) return files;
    for (const TEvalNode& node : ANodes) {
        if (!node.DistDatFile.empty()) files.push_back(node.DistDatFile);
        if (!node.PprFile.empty()) files.push_back(node.PprFile);
    }
    return files;
}

void TFlowEnd::NotifyExamEnd() {
    if (FServMngr == nullptr) return;
    const bool stopped = FlowStoped() || FIsRestore.load();
    FServMngr->NotifyJsCmdEnd("OnExamEnd", stopped ? "0" : "1");
}

void TFlowEnd::HandleClientEvalEnd(bool ASucFlag) {
    FClientEvalResult.store(ASucFlag);
    if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd("OnClientEvalEnd", "1");
    FClientEvalProcessing.store(false);
}

bool TFlowEnd::DoServerEvaluate() {
    const int mode = EvalMode();
    if (mode == 0) return true;
    if (!FClientEvalResult.load() || !FAnswerChecked.load() || FServMngr == nullptr ||
        !FServMngr->AnswerComplete())
        return false;
    if (FServerEvalResult.load()) return true;
    TUserInfoManager* userInfo = FServMngr->UserInfoMgr();
    if (userInfo == nullptr) {
        GlobalLogError("服务器端评测失败! Err: %s", "no user information service");
        return false;
    }
    const std::string params =
        TJsonUtil::ToJson({"ExamineeID"}, {TVariant(FServMngr->StuInfo()->ExamineeId())});
    const int timeOutMs = CfgInfo().MaxSEvalTime() * 1000;
    std::string msg;
    const bool ok = mode == 1 ? userInfo->SpeechEvaluate(params, timeOutMs, msg)
                              : userInfo->ServerEvaluate(params, timeOutMs, msg);
    if (!ok) {
        GlobalLogError("服务器端评测失败! Err: %s", msg.c_str());
        return false;
    }
    int level = 0;
    bool result = false;
    if (TryToInt(msg, level)) {
        if (level >= CfgInfo().EvalLevel()) FAudioAbnormal.store(true);
        std::lock_guard<std::mutex> text(FTextLock);
        FSpeechLevel = msg;
        result = true;
    } else {
        GlobalLogError("服务器端评测返回评测结果处理错误! msg: %s", msg.c_str());
    }
    GlobalLogInfo("服务器端评测完成！ msg: %s", msg.c_str());
    return result;
}

void TFlowEnd::HandleServerEvalEnd(bool ASucFlag) {
    if (FServMngr == nullptr) return;
    FServMngr->ShowStatusImg("");
    FServerEvalResult.store(ASucFlag);
    if (FServMngr->InvHelper() != nullptr) FServMngr->InvHelper()->NotifyUIASync({WMEXAMEND});
    if (GlobVar) GlobVar->SetIsExamEnd(true);
    std::string crc;
    std::string level;
    {
        std::lock_guard<std::mutex> text(FTextLock);
        crc = FCRCCode;
        level = FSpeechLevel;
    }
    if (FAnswerChecked.load() && FServMngr->AnswerComplete() && FClientEvalResult.load() &&
        FServerEvalResult.load()) {
        const int oral = GlobVar ? GlobVar->IsOralNormal() : -1;
        if (oral == 0 || (oral == -1 && FAudioAbnormal.load())) {
            SendExamState(10, "语音异常", crc, level);
        } else {
            SendExamState(7, "考试完成", crc, level);
        }
    } else if (!(FlowStoped() && FIsRestore.load())) {
        SendExamState(8, "答卷包不完整", crc, level);
    }
    FServMngr->NotifyJsCmdEnd("OnServerEvalEnd", FlowStoped() ? "0" : "1");
    GlobalLogInfo("考试成功完成！");
}

void TFlowEnd::RestoreFlow() {
    TFlowBase::RestoreFlow();
    if (FClientEvalProcessing.load() || dynamic_cast<TCmdPlay*>(CurCmd()) != nullptr ||
        !FClientEvalResult.load() || (FAnswerChecked.load() && FServerEvalResult.load()))
        return;
    FIsRestore.store(true);
    DetachRecvCmd();
    const bool oralNormal = !GlobVar || GlobVar->IsOralNormal() != 0;
    if (oralNormal) {
        StopFlow(true);
        if (TCmdBase* cmd = CurCmd()) cmd->MainThreadWaitFor();
    } else {
        ClearAloneCmd();
    }
    GlobalLogInfo("RestoreFlow: 结束之前的处理流程，重新开始新的流程操作");
    SendExamState(6, "正在上传答卷包");
    if (!FAnswerChecked.load()) {
        std::lock_guard<std::mutex> text(FTextLock);
        FCRCCode.clear();
    }
    ClearFlowStoped();
    FIsRestore.store(false);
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
    if (Code != fcc_PageLoadCompleted) {
        TFlowBase::CreateCmd(Code, CmdArgs);
        return;
    }
    // The automation output tells the room's tooling that the seat has stopped;
    // while an examinee is logged in the seat is still his.
    if (GlobVar && !GlobVar->IsCheat() && !GlobVar->IsLogined() && FServMngr != nullptr)
        FServMngr->DoOutputData("terminate", "terminate");
}
