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
// Threads: construction, page commands, DoSectionChange's work and stopping
// run on the main thread; the policy may announce sections and overruns from
// its own threads, so DoSectionChange re-posts itself to the main thread and
// the other handlers touch only locked queues and the UI bridge.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

    // The policy's handlers (any thread) and the section-end command's (main thread).
    void DoSectionChange(int SectionIndex);
    void HandleSectionEnd(int nIndex, int nFlag);
    void HandleAllSecEnd();
    void HandleTimePoint2End(int SecIndex);

    int SectionFlag() const { return FSectionFlag.load(); }
    // The policy, while the flow has one (tests and diagnostics).
    TFlowControlPolicyBase* FlowCtrl() const;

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
    void ShowSectionType(int AKind);
    // Stops the countdowns and pauses still running beside the current command.
    void StopPreCmdInterrupt();
    void FreeFlowCtrl();
    void NotifyUIASync(const TVarArray& AArgs);

    std::unique_ptr<TFlowControlPolicyBase> FFlowCtrl;
    // A stopped policy is kept until the flow is destroyed: the flow is
    // stopped from inside the policy's own "all sections done" call.
    std::unique_ptr<TFlowControlPolicyBase> FStoppedFlowCtrl;
    mutable std::mutex FFlowCtrlLock;
    TTimePointEndEvent FOnTimePoint2End;
    mutable std::mutex FTimePointLock;
    std::atomic<int> FSectionFlag{0};
    // Cleared by the destructor: a section change posted to the main thread
    // before the flow was freed finds it gone (both run on the main thread).
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
