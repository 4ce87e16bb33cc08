#include "flow/uFlowExamin.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "commands/uCmdData.h"
#include "commands/uCmdMedia.h"
#include "commands/uCmdSection.h"
#include "content/uAnswerXML.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uPaper.h"
#include "content/uStuInfo.h"
#include "engines/uEngineBase.h"
#include "engines/uEngineManager.h"
#include "flow/uFlowControlPolicy.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "service/uServiceManager.h"

namespace {

TPaper& CurPaper() {
    if (!GlobVar) throw std::runtime_error("no global state");
    return GlobVar->Paper();
}

}  // namespace

TFlowExamin::TFlowExamin(TServiceManager* AServMngr) : TFlowBase("TFlowExamin", AServMngr) {
    InitLists();
    if (FServMngr == nullptr || FServMngr->DatStruct() == nullptr || FServMngr->StuInfo() == nullptr)
        throw std::runtime_error("TFlowExamin: no service manager");
    if (TInvokeHelper* helper = FServMngr->InvHelper()) helper->NotifyUISync({WMHEADPHONECHECK, false});
    GlobVar->SetIsOralNormal(-1);
    FServMngr->OralList().clear();

    TPaper& paper = CurPaper();
    if (!paper.Inited()) {
        const std::string paperXml = FServMngr->DatStruct()->StuPaperPath() + "paper.xml";
        if (!paper.LoadPaper(paperXml)) throw std::runtime_error("TFlowExamin: cannot load " + paperXml);
        paper.SetInited(true);
        InitPageList();
    }

    const std::string sheetFile = FServMngr->GetAutoTestInfoFileName();
    // A sheet already there: this examinee sat on this seat before and the
    // client ended without finishing (a crash, a kill, a power cut). The
    // sheet keeps every answer given; the exam goes on with it.
    std::error_code ec;
    const bool resumed = std::filesystem::is_regular_file(sheetFile, ec);
    if (resumed) GlobalLogInfo("考生答卷%s已存在，保留已完成的答案继续考试", sheetFile.c_str());
    FServMngr->SetAnswerInfoFile(std::make_unique<TAnswerXML>(sheetFile));
    TAnswerXML& sheet = *FServMngr->AnswerInfoFile();
    sheet.WriteUserInfo(FServMngr->StuInfo()->GetStuInfoList());
    if (resumed) {
        sheet.WriteExamInfo({"status=1", "datastatus=1", "enddate="});  // the first start and last item stay
    } else {
        sheet.WriteExamInfo({"status=1", "datastatus=1", "startdate=" + NowText(), "enddate=", "lastitem="});
    }
    const size_t slash = sheetFile.find_last_of('/');
    FServMngr->AddAnswerFile(slash == std::string::npos ? sheetFile : sheetFile.substr(slash + 1));
    sheet.WriteAudition(FServMngr->AuditionInfo());

    std::unique_ptr<TFlowControlPolicyBase> policy = CreateFlowControlPolicy(kExamFlowPolicyNo, FServMngr);
    if (!policy) throw std::runtime_error("TFlowExamin: no section policy");
    policy->SetOnSectionChange([this](int SectionIndex) { DoSectionChange(SectionIndex); });
    policy->SetOnAllSecEnd([this] { HandleAllSecEnd(); });
    policy->SetOnTimePoint2End([this](int SecIndex) { HandleTimePoint2End(SecIndex); });
    FFlowCtrl = std::move(policy);

    // The package is built on the packing worker. The policy starts (and shows
    // the first section) as soon as that is queued: the worker packs in order,
    // so nothing the section packs can overtake it, and the sheet is on disk.
    const std::string ansPath = FServMngr->DatStruct()->StuAnsPath();
    const std::string package = ansPath + FServMngr->StuInfo()->ExamineeId() + ".oef";
    if (resumed) {
        // The package of the earlier session is checked against the sheet
        // first: what it lacks is packed from the answer folder, and one
        // 7-Zip cannot update is set aside and rebuilt.
        FServMngr->RecordExamEvent("resumed", {FServMngr->StuInfo()->ExamineeId()});
        TServiceManager* serv = FServMngr;
        FServMngr->RunOnPackWorker([serv, package] {
            if (!serv->CheckAnswerOEF(package))
                GlobalLogError("恢复考试：答卷包%s不完整，考试结束时再次检查", package.c_str());
        });
    }
    FServMngr->CreateAnswerOEFAsync(package, {sheetFile, ansPath + "AudioTest.wov"}, FlowTarget(), nullptr);
    StartPolicy();
}

void TFlowExamin::StartPolicy() {
    AssertMainThread("TFlowExamin.StartPolicy");
    // A flow stopped meanwhile has given its policy up.
    if (FlowStoped() || !FFlowCtrl) return;
    FFlowCtrl->Start();
}

TFlowExamin::~TFlowExamin() {
    GlobalLogInfo("TFlowExamin.Destroy begin");
    try {
        FreeFlowCtrl();
        FStoppedFlowCtrl.reset();
    } catch (...) {
        GlobalLogError("TFlowExamin.Destroy err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowExamin.Destroy end");
}

int TFlowExamin::SectionKind(const std::string& AType) {
    if (AType == "listen") return sk_Listen;
    if (AType == "oral") return sk_Oral;
    if (AType == "confirm") return sk_Confirm;
    return sk_Other;
}

std::string TFlowExamin::GetAutoStepName() {
    AssertMainThread("TFlowExamin.GetAutoStepName");
    std::string result = FFlowCtrl ? std::to_string(FFlowCtrl->GetUseSecIndex()) : std::string();
    GlobalLogInfo("GetAutoStepName: %s", result.c_str());
    return result;
}

void TFlowExamin::SetOnTimePoint2End(TTimePointEndEvent AValue) {
    FOnTimePoint2End = std::move(AValue);
}

void TFlowExamin::ClearEvents() {
    TFlowBase::ClearEvents();
    FOnTimePoint2End = nullptr;
}

void TFlowExamin::InitPageList() {
    FHtmlList.clear();
    if (!GlobVar || !GlobVar->Paper().Inited()) return;
    for (const auto& section : GlobVar->Paper().Sections())
        FHtmlList.push_back(section->Category() + ".html");
}

void TFlowExamin::InitCmdList() {
    TFlowBase::InitCmdList();
    TServiceManager* S = FServMngr;
    SetCmdCreator(fcc_Record,
                  [S](const std::string& A) { return std::make_unique<TCmdRecord>(rp_Answer, A, S); });
    SetCmdCreator(fcc_GetData, [this, S](const std::string& A) {
        auto cmd = std::make_unique<TCmdGetDataExamin>(A, S);
        cmd->FNextSection = FSectionFlag;
        return cmd;
    });
    AddCmd("savequestionanswer", fcc_SaveQuestionAnswer);
    AddCmd("sectionend", fcc_SectionEnd, [this, S](const std::string& A) {
        auto cmd = std::make_unique<TCmdSectionEnd>(A, S);
        cmd->SetOnSectionEnd([this](int nIndex, int nFlag) { HandleSectionEnd(nIndex, nFlag); });
        return cmd;
    });
    AddCmd("sendquestionindex", fcc_SendQuestionIndex,
           [S](const std::string& A) { return std::make_unique<TCmdSendQuestionIndex>(A, S); });
    AddCmd("interrupt", fcc_Interrupt);
    AddCmd("countdown", fcc_CountDown);
    AddCmd("audioabnormal", fcc_AudioAbnormal);
    AddCmd("playvideo", fcc_PlayVideo,
           [S](const std::string& A) { return std::make_unique<TCmdPlayVideo>(A, S); });
}

bool TFlowExamin::DoAloneCmd(int Code, const std::string& CmdArgs) {
    if (Code != fcc_SaveQuestionAnswer && Code != fcc_Interrupt && Code != fcc_CountDown) return false;
    // Handled here rather than by the dispatcher: its error path would mark
    // the current command (a recording still running) as finished.
    try {
        switch (Code) {
            case fcc_SaveQuestionAnswer:
                AddAloneCmd(std::make_unique<TCmdSaveQuestionAnswer>(CmdArgs, FServMngr));
                break;
            case fcc_Interrupt:
                AddAloneCmd(std::make_unique<TCmdInterrupt>(CmdArgs, FServMngr));
                break;
            default:
                AddAloneCmd(std::make_unique<TCmdJsWaitTime>(wt_CountDown, CmdArgs, FServMngr));
                break;
        }
    } catch (...) {
        GlobalLogError("TFlowBase.DoRecvCmd err: %s", ExceptionText(std::current_exception()).c_str());
    }
    return true;
}

void TFlowExamin::CreateCmd(int Code, const std::string& CmdArgs) {
    switch (Code) {
        case fcc_AudioAbnormal: {
            int value = 0;
            if (TryToInt(CmdArgs, value)) {
                GlobVar->SetIsOralNormal(value);
            } else {
                GlobalLogWarning("audioabnormal: not an integer: '%s'", CmdArgs.c_str());
            }
            return;
        }
        case fcc_SendQuestionIndex:
            StopPreCmdInterrupt();
            TFlowBase::CreateCmd(Code, CmdArgs);
            return;
        default:
            TFlowBase::CreateCmd(Code, CmdArgs);
    }
}

void TFlowExamin::StopFlowInner() {
    FreeFlowCtrl();
    TFlowBase::StopFlowInner();
}

void TFlowExamin::FreeFlowCtrl() {
    if (!FFlowCtrl) return;
    // Kept until the flow goes: the flow may be stopped from inside the
    // policy's own "all sections done" call.
    FStoppedFlowCtrl = std::move(FFlowCtrl);
    FStoppedFlowCtrl->ClearEvents();
    FStoppedFlowCtrl->StopPolicy();
}

void TFlowExamin::DoSectionChange(int SectionIndex) {
    // Always on a later turn, also from the main thread: the policy announces
    // sections with its lock held.
    PostToFlow([this, SectionIndex] { ChangeSection(SectionIndex); });
}

void TFlowExamin::ChangeSection(int SectionIndex) {
    AssertMainThread("TFlowExamin.ChangeSection");
    try {
        if (FlowStoped()) return;
        TPaper& paper = CurPaper();
        if (SectionIndex < 0 || SectionIndex >= paper.GetSecCount())
            throw std::out_of_range("section " + std::to_string(SectionIndex) + " Outside Range");
        paper.SetSectionIndex(SectionIndex);
        FCurPageIndex = SectionIndex;
        const TSection& section = paper.CurrentSection();
        const std::string displayTitle = section.DisplayTitle();
        const std::string name = section.Name();
        const int kind = SectionKind(section.SecType());
        // The playback volume panel is shown before a listening section.
        if (kind == sk_Other && SectionIndex + 1 < paper.GetSecCount()) {
            const int nextKind = SectionKind(paper.Sections()[SectionIndex + 1]->SecType());
            NotifyUIASync({nextKind == sk_Listen ? WMSHOWLSNVOLUME : WMHIDELSNVOLUME});
        }
        ShowSectionType(kind);
        if (TFlowControlPolicyBase* policy = FlowCtrl()) policy->SectionBegin(SectionIndex, name);
        // A stop while the page load waited: the section does not begin.
        if (!LoadPage()) return;
        if (FServMngr != nullptr) {
            FServMngr->SendExamState(5, SetExamState,
                                     kind == sk_Confirm ? displayTitle : displayTitle + " 答题中", "", "");
        }
        GlobalLogInfo("Section:【%s】 begin ******", name.c_str());
    } catch (...) {
        GlobalLogError("TFlowExamin.DoSectionChange err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

void TFlowExamin::ShowSectionType(int AKind) {
    NotifyUIASync({WMSECTIONTYPE, AKind});
}

void TFlowExamin::HandleSectionEnd(int nIndex, int nFlag) {
    AssertMainThread("TFlowExamin.HandleSectionEnd");
    TPaper& paper = CurPaper();
    const TSection& section = paper.CurrentSection();
    if (FServMngr != nullptr) FServMngr->RecordExamEvent("section end", {section.Name()});
    // Listening answers go into the sheet here and into the package on the
    // packing worker; the section ends without waiting for that pack: the
    // sheet is on disk already, the worker packs in order, and a seat that
    // stops before the pack is done packs the sheet when it resumes.
    if (!section.ListeningAnswers().Empty() && FServMngr != nullptr)
        FServMngr->SaveListeningAnswerToIni(FlowTarget(), nullptr);
    const int kind = SectionKind(section.SecType());
    if ((kind == sk_Listen || kind == sk_Oral) && FServMngr != nullptr &&
        FServMngr->AnswerInfoFile() != nullptr) {
        try {
            FServMngr->AnswerInfoFile()->WriteExamInfo({"lastitem=" + section.CurItemId()});
        } catch (...) {
            // The section still ends; the sheet keeps its earlier "lastitem".
            GlobalLogError("TFlowExamin.HandleSectionEnd err: %s",
                           ExceptionText(std::current_exception()).c_str());
        }
    }
    FSectionFlag = nFlag;
    EndSection(nIndex);
}

void TFlowExamin::EndSection(int nIndex) {
    AssertMainThread("TFlowExamin.EndSection");
    TFlowControlPolicyBase* policy = FlowCtrl();
    if (policy == nullptr) return;
    TPaper& paper = CurPaper();
    policy->SectionEnd(paper.SectionIndex(), paper.CurrentSection().Name(), nIndex);
}

void TFlowExamin::HandleAllSecEnd() {
    HandleCmdListEnd(true);
    NotifyUIASync({WMHIDELSNVOLUME});
}

void TFlowExamin::HandleTimePoint2End(int SecIndex) {
    // The policy's timing worker: the sound engine and the flow manager are
    // reached on the main thread.
    if (!IsMainThread()) {
        PostToFlow([this, SecIndex] { DoTimePoint2EndOnMain(SecIndex); });
        return;
    }
    DoTimePoint2EndOnMain(SecIndex);
}

void TFlowExamin::DoTimePoint2EndOnMain(int SecIndex) {
    try {
        TEngineManager* engine = FServMngr != nullptr ? FServMngr->EngineMgr() : nullptr;
        if (engine != nullptr && engine->EngineHelper() != nullptr) engine->EngineHelper()->Stop();
    } catch (...) {
        GlobalLogError("TFlowExamin.HandleTimePoint2End err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
    const TTimePointEndEvent handler = FOnTimePoint2End;
    if (handler) handler(SecIndex);
    NotifyUIASync({WMANSWERERROR, SecIndex});
}

void TFlowExamin::StopPreCmdInterrupt() {
    AssertMainThread("TFlowExamin.StopPreCmdInterrupt");
    GlobalLogInfo("【TFlowExamin.StopPreCmdInterrupt Begin】");
    try {
        for (const std::unique_ptr<TCmdBase>& cmd : AloneCmdList()) {
            const bool pause = dynamic_cast<TCmdInterrupt*>(cmd.get()) != nullptr ||
                               dynamic_cast<TCmdJsWaitTime*>(cmd.get()) != nullptr;
            if (pause && cmd->IsInCmd()) cmd->Stop(false);
        }
    } catch (...) {
        GlobalLogError("StopPreCmdInterrupt Err: %s", ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("【TFlowExamin.StopPreCmdInterrupt end】");
}

void TFlowExamin::NotifyUIASync(const TVarArray& AArgs) {
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr)
        FServMngr->InvHelper()->NotifyUIASync(AArgs);
}
