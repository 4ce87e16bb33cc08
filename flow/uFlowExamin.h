// The examination itself (enum_PMStartExam).
//
// TFlowExamin loads the paper when nobody has yet, opens the examinee's answer
// sheet and answer package, and hands the walk through the sections to a
// section flow-control policy: the policy announces each section
// (DoSectionChange, which shows the section's page, "<category>.html"), the
// page ends it ("sectionend" -> HandleSectionEnd -> the policy), and the policy
// reports the end of all sections (the flow ends with success) or a section
// overrun (the exam is terminated through OnTimePoint2End). Inside a page the
// page itself walks items and questions with its commands.
//
// Threads: the flow lives on the main thread. The policy may announce
// sections and overruns from its own threads; its handlers post themselves to
// the main thread. The answer package is packed on the service manager's
// packing worker: the policy starts (and the first section shows) once the
// package has been built, and a section with listening answers moves on once
// they are packed.
#pragma once

#include <memory>
#include <string>

#include "flow/uFlowBase.h"

class TFlowControlPolicyBase;

// Codes of the examination flow's own table entries.
enum TExamFlowCmdCode : int {
    fcc_SaveQuestionAnswer = 60,
    fcc_SectionEnd = 61,
    fcc_SendQuestionIndex = 62,
    fcc_Interrupt = 63,
    fcc_CountDown = 64,
    fcc_AudioAbnormal = 65,
    fcc_PlayVideo = 66,
};

// Section kinds from the section's type text.
enum TSectionKind : int {
    sk_Other = 0,
    sk_Listen = 1,
    sk_Oral = 2,
    sk_Confirm = 3,
};

class TFlowExamin : public TFlowBase, public TTimePointFlowIntf {
  public:
    // Raises when the paper must be loaded and cannot be.
    explicit TFlowExamin(TServiceManager* AServMngr);
    ~TFlowExamin() override;

    // Nothing: the policy, started by the constructor, announces the first section.
    void Start() override {}
    // The policy's current section index as text; empty without a policy.
    std::string GetAutoStepName() override;
    void SetOnTimePoint2End(TTimePointEndEvent AValue) override;

    // "listen" 1, "oral" 2, "confirm" 3, anything else 0.
    static int SectionKind(const std::string& AType);

    // The policy's handlers (any thread; they run on the main thread) and the
    // section-end command's (main thread).
    void DoSectionChange(int SectionIndex);
    void HandleSectionEnd(int nIndex, int nFlag);
    void HandleAllSecEnd();
    void HandleTimePoint2End(int SecIndex);

    int SectionFlag() const { return FSectionFlag; }
    // The policy, while the flow has one (tests and diagnostics).
    TFlowControlPolicyBase* FlowCtrl() const { return FFlowCtrl.get(); }

  protected:
    void InitPageList() override;
    bool DoAloneCmd(int Code, const std::string& CmdArgs) override;
    void CreateCmd(int Code, const std::string& CmdArgs) override;
    void InitCmdList() override;
    void StopFlowInner() override;
    void ClearEvents() override;

  private:
    // The section change itself, on the main thread.
    void ChangeSection(int SectionIndex);
    // After the package was built: the policy announces the first section.
    void StartPolicy();
    // After the section's listening answers were packed: the policy ends the section.
    void EndSection(int nIndex);
    void DoTimePoint2EndOnMain(int SecIndex);
    void ShowSectionType(int AKind);
    // Stops the countdowns and pauses still running beside the current command.
    void StopPreCmdInterrupt();
    void FreeFlowCtrl();
    void NotifyUIASync(const TVarArray& AArgs);

    std::unique_ptr<TFlowControlPolicyBase> FFlowCtrl;
    // A stopped policy is kept until the flow is destroyed: the flow is
    // stopped from inside the policy's own "all sections done" call.
    std::unique_ptr<TFlowControlPolicyBase> FStoppedFlowCtrl;
    TTimePointEndEvent FOnTimePoint2End;
    int FSectionFlag = 0;
};
