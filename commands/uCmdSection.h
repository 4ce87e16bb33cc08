// Page commands of the examination and end pages: where the page is in the
// paper ("sendquestionindex"), listening answers ("savequestionanswer"), the
// end of a section ("sectionend"), the page's load end (":PageLoadCompleted"),
// and the end-of-exam scoring on the seat under a time limit (TCmdClientEval).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/uCmdBase.h"
#include "foundation/uThreadUtil.h"

// Section end to the flow: the next section number and the page's flag.
using TNotifySectionEndEvent = std::function<void(int nIndex, int nFlag)>;
// The end of the client evaluation; ASucFlag false on failure, time-out or stop.
using TCmdEvalEndEvent = std::function<void(bool ASucFlag)>;

// "sectionend": "next|flag"; hands both to OnSectionEnd on the main thread
// before Execute returns (from another thread Execute waits for it). Fields
// that are not integers read as 0. The command is finished when Execute
// returns, also when OnSectionEnd raised (the error is logged).
class TCmdSectionEnd : public TCmdBase {
  public:
    TCmdSectionEnd(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdSectionEnd() override;

    std::string Execute() override;

    int NextSection() const { return FNextSection; }
    int SectionFlag() const { return FSectionFlag; }
    const TNotifySectionEndEvent& OnSectionEnd() const { return FOnSectionEnd; }
    void SetOnSectionEnd(TNotifySectionEndEvent AValue) { FOnSectionEnd = std::move(AValue); }

  private:
    int FNextSection = 0;
    int FSectionFlag = 0;
    TNotifySectionEndEvent FOnSectionEnd;
};

// "savequestionanswer": "questionId|answer"; replaces the answer of a question
// already listed in the current section's listening answers (others ignored).
class TCmdSaveQuestionAnswer : public TCmdBase {
  public:
    TCmdSaveQuestionAnswer(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdSaveQuestionAnswer() override;

    std::string Execute() override;

    const std::string& QuestionId() const { return FQuestionId; }
    const std::string& Answer() const { return FAnswer; }

  private:
    std::string FQuestionId;
    std::string FAnswer;
};

// "sendquestionindex": "itemIndex|questionIndex|itemId|questionId"; moves the
// paper model's current item and question. Raises on missing fields or
// indexes that are not integers.
class TCmdSendQuestionIndex : public TCmdBase {
  public:
    TCmdSendQuestionIndex(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdSendQuestionIndex() override;

    std::string Execute() override;

    int ItemIndex() const { return FItemIndex; }
    int QuestionIndex() const { return FQuestionIndex; }
    const std::string& ItemId() const { return FItemId; }
    const std::string& QuestionId() const { return FQuestionId; }

  private:
    int FItemIndex = 0;
    int FQuestionIndex = 0;
    std::string FItemId;
    std::string FQuestionId;
};

// ":PageLoadCompleted": answers the page with "documentReady".
class TCmdPageLoadCompleted : public TCmdBase {
  public:
    TCmdPageLoadCompleted(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdPageLoadCompleted() override;

    std::string Execute() override;
};

// "cevaluate"/"cevaluateback": scores the recorded answers on a worker under
// the configured time limit. Exactly one of evaluation end, time-out or stop
// reports through OnEvalResult, always on the main thread, where all three
// are decided (the worker hands its result there); the others find the
// command finished.
class TCmdClientEval : public TCmdBase {
  public:
    TCmdClientEval(const std::string& CmdArgs, TServiceManager* AServMngr);
    // Waits until the evaluation has returned.
    ~TCmdClientEval() override;

    std::string Execute() override;

    const TCmdEvalEndEvent& OnEvalResult() const { return FOnEvalResult; }
    void SetOnEvalResult(TCmdEvalEndEvent AValue) { FOnEvalResult = std::move(AValue); }

    // Replace the engine manager's BeginEval/TerminateEval (tests); set before Execute.
    void SetEvaluator(TThreadFunc ABeginEval, TThreadProc ATerminateEval) {
        FBeginEval = std::move(ABeginEval);
        FTerminateEval = std::move(ATerminateEval);
    }
    // The time limit in milliseconds instead of maxCEvalTime seconds (tests); set before Execute.
    void SetTimeLimitMs(int AValue) { FTimeLimitMs = AValue; }

  protected:
    void StopInner() override;

  private:
    void Evaluate();
    void DoTimeOut();
    void DoClientEvalEnd(bool ASuc);
    bool BeginEval();
    void TerminateEval();

    std::unique_ptr<TCmdSilentWaitTime> FWaitCmd;
    bool FEvalEndFlag = false;
    bool FTimeOutFlag = false;
    TCmdEvalEndEvent FOnEvalResult;
    std::unique_ptr<TExecuteThread> FEvalThread;
    TThreadFunc FBeginEval;
    TThreadProc FTerminateEval;
    int FTimeLimitMs = -1;
    // The target of the worker's result, posted to the main thread; the worker
    // reads only the weak copy, set before it starts.
    std::shared_ptr<int> FLife = std::make_shared<int>(0);
    std::weak_ptr<const void> FResultTarget;
};
