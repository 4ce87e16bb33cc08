/*
 * Page commands that update the exam paper model, pass a section end to the flow, answer the
 * page's load end, and run the client evaluation against a time limit. Every command except the
 * evaluation finishes inside Execute, and each logs its errors rather than letting them escape.
 * The evaluation runs BeginEval on its own worker, with a silent wait as the timer. Its result,
 * the time-out and Stop all meet in DoClientEvalEnd on the main thread, and the IsInCmd check
 * there lets only the first of them report.
 */
#include "commands/uCmdSection.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "content/uGlobVar.h"
#include "engines/uEngineManager.h"
#include "foundation/uClientCfg.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "service/uServiceManager.h"

namespace {

// Throws when there is no global state; each caller catches this and logs it, and the command
// still finishes.
TPaper& CurPaper() {
    if (!GlobVar) throw std::runtime_error("no global state");
    return GlobVar->Paper();
}

}  // namespace

// ---------------------------------------------------------------- TCmdSectionEnd

TCmdSectionEnd::TCmdSectionEnd(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdSectionEnd", CmdArgs, AServMngr) {
    // Execute may come from any thread; the flow hears of it on the main thread.
    FExecutesOnWorker = true;
    GlobalLogInfo("TCmdSectionEnd.Create: CmdArgs: %s", CmdArgs.c_str());
    std::vector<std::string> fields = SplitByDelimiter(CmdArgs, "|");
    // Values read up to the first field that is not a number stay; the flag is then 0.
    int next = 0;
    int flag = 0;
    // For example, "3|x" leaves next 3 and flag 0, and "x|2" leaves both at 0, because the flag is
    // only read when the first field parsed.
    bool ok = !fields.empty() && TryToInt(fields[0], next);
    if (ok) FNextSection = next;
    if (ok && fields.size() >= 2) ok = TryToInt(fields[1], flag);
    if (ok && fields.size() >= 2) FSectionFlag = flag;
    if (!ok) GlobalLogWarning("TCmdSectionEnd.Create: not a number in '%s'", CmdArgs.c_str());
}

TCmdSectionEnd::~TCmdSectionEnd() = default;

std::string TCmdSectionEnd::Execute() {
    std::string result = TCmdBase::Execute();
    // Finished whatever the handler does: a command left in progress would
    // hold up every later page command and phase change.
    const auto notify = [this] {
        try {
            if (FOnSectionEnd && !FStoped.load()) FOnSectionEnd(FNextSection, FSectionFlag);
        } catch (...) {
            GlobalLogError("TCmdSectionEnd.Execute err: %s", ExceptionText(std::current_exception()).c_str());
        }
    };
    if (IsMainThread()) {
        notify();
    } else {
        CallOnMain(notify);
    }
    SetIsInCmd(false);
    return result;
}

// ---------------------------------------------------------------- TCmdSaveQuestionAnswer

TCmdSaveQuestionAnswer::TCmdSaveQuestionAnswer(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdSaveQuestionAnswer", CmdArgs, AServMngr) {
    std::vector<std::string> fields = SplitByDelimiter(CmdArgs, "|");
    // Missing fields leave the id or the answer empty; an empty id is then simply not found.
    if (!fields.empty()) FQuestionId = fields[0];
    if (fields.size() >= 2) FAnswer = fields[1];
}

TCmdSaveQuestionAnswer::~TCmdSaveQuestionAnswer() = default;

std::string TCmdSaveQuestionAnswer::Execute() {
    std::string result = TCmdBase::Execute();
    GlobalLogInfo("SaveQuesAnswer:QuestionId:%s", FQuestionId.c_str());
    try {
        // Find hands back the stored answer slot, so the assignment below changes the section's
        // listening answers in place.
        std::string* answer = CurPaper().CurrentSection().ListeningAnswers().Find(FQuestionId);
        if (answer != nullptr) {
            *answer = FAnswer;
        } else {
            GlobalLogWarning("SaveQuesAnswer: QuestionId %s is not a listening question of the section",
                             FQuestionId.c_str());
        }
    } catch (...) {
        GlobalLogError("SaveQuesAnswer err:%s", ExceptionText(std::current_exception()).c_str());
    }
    SetIsInCmd(false);
    return result;
}

// ---------------------------------------------------------------- TCmdSendQuestionIndex

TCmdSendQuestionIndex::TCmdSendQuestionIndex(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdSendQuestionIndex", CmdArgs, AServMngr) {
    std::vector<std::string> fields = SplitByDelimiter(CmdArgs, "|");
    if (fields.size() < 4) {
        throw std::invalid_argument("TCmdSendQuestionIndex: 4 fields expected in '" + CmdArgs + "'");
    }
    if (!TryToInt(fields[0], FItemIndex) || !TryToInt(fields[1], FQuestionIndex)) {
        throw std::invalid_argument("TCmdSendQuestionIndex: indexes are not integers in '" + CmdArgs + "'");
    }
    FItemId = fields[2];
    FQuestionId = fields[3];
}

TCmdSendQuestionIndex::~TCmdSendQuestionIndex() = default;

std::string TCmdSendQuestionIndex::Execute() {
    std::string result = TCmdBase::Execute();
    // The order matters: the current item must be set before CurrentItem reads it, and the
    // question id before CurQuestion reads it.
    try {
        TSection& section = CurPaper().CurrentSection();
        section.SetCurItemId(FItemId);
        TItem& item = section.CurrentItem();
        item.SetItemIndex(FItemIndex);
        item.SetCurQuestionId(FQuestionId);
        item.CurQuestion().SetQuestionIndex(FQuestionIndex);
    } catch (...) {
        // A failure part way through leaves the earlier setters applied.
        GlobalLogError("sendquestionindex err:%s", ExceptionText(std::current_exception()).c_str());
    }
    SetIsInCmd(false);
    return result;
}

// ---------------------------------------------------------------- TCmdPageLoadCompleted

TCmdPageLoadCompleted::TCmdPageLoadCompleted(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdPageLoadCompleted", CmdArgs, AServMngr) {}

TCmdPageLoadCompleted::~TCmdPageLoadCompleted() = default;

std::string TCmdPageLoadCompleted::Execute() {
    std::string result = TCmdBase::Execute();
    // The command finishes at once after answering; it waits for nothing from the page.
    NotifyJsCmdEnd("documentReady", "");
    SetIsInCmd(false);
    return result;
}

// ---------------------------------------------------------------- TCmdClientEval

TCmdClientEval::TCmdClientEval(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdClientEval", CmdArgs, AServMngr) {
    FEvalEndFlag = false;
    FTimeOutFlag = false;
    FEvalThread = std::make_unique<TExecuteThread>(
        true, false, [this] { Evaluate(); }, "FEvalThread", false);
    // Taken before the worker can start (Execute starts it), so the worker only ever reads this
    // weak copy.
    FResultTarget = FLife;
}

TCmdClientEval::~TCmdClientEval() {
    // A result the worker hands over from now on finds the command gone.
    FLife.reset();
    FWaitCmd.reset();
    // The worker calls back into this object: wait until BeginEval has returned.
    FreeThreadAndWait("FEvalThread", std::move(FEvalThread));
}

std::string TCmdClientEval::Execute() {
    std::string result = TCmdBase::Execute();
    int limitMs = FTimeLimitMs;
    if (limitMs < 0) {
        // A negative limit means use the configuration, in seconds: for example, maxCEvalTime 30
        // gives 30000 ms. Without global state the limit is 0.
        limitMs = GlobVar ? GlobVar->ClientCfg().ClientCfgInfo()->MaxCEvalTime() * 1000 : 0;
    }
    FWaitCmd = std::make_unique<TCmdSilentWaitTime>(wt_Silent, limitMs, FServMngr);
    FWaitCmd->SetOnWaitEnd([this] { DoTimeOut(); });
    FWaitCmd->Execute();
    // The timer runs before the worker starts, so the evaluation is always timed.
    FEvalThread->Start();
    return result;
}

bool TCmdClientEval::BeginEval() {
    // The test hook takes precedence. A missing engine manager throws, and Evaluate turns that
    // into a failed result.
    if (FBeginEval) return FBeginEval();
    TEngineManager* engine = FServMngr != nullptr ? FServMngr->EngineMgr() : nullptr;
    if (engine == nullptr) throw std::runtime_error("no engine manager");
    return engine->BeginEval();
}

void TCmdClientEval::TerminateEval() {
    // Errors are swallowed so that the time-out and Stop still go on to report their end.
    try {
        if (FTerminateEval) {
            FTerminateEval();
        } else if (FServMngr != nullptr && FServMngr->EngineMgr() != nullptr) {
            FServMngr->EngineMgr()->TerminateEval();
        }
    } catch (...) {
        GlobalLogError("TCmdClientEval.TerminateEval err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

void TCmdClientEval::Evaluate() {
    GlobalLogInfo("TCmdClientEval 【Evaluate】 Begin!");
    bool r = false;
    try {
        r = BeginEval();
    } catch (...) {
        GlobalLogError("TCmdClientEval 【Evaluate】 err: %s",
                       ExceptionText(std::current_exception()).c_str());
        r = false;
    }
    // The end is decided on the main thread, where the time limit and Stop
    // run; the worker does not wait for it.
    PostToMain(FResultTarget, [this, r] { DoClientEvalEnd(r); });
    GlobalLogInfo("TCmdClientEval 【Evaluate】 End!");
}

void TCmdClientEval::DoTimeOut() {
    AssertMainThread("TCmdClientEval.DoTimeOut");
    GlobalLogInfo("DoTimeOut Begin:");
    // Set first so that DoClientEvalEnd does not stop the wait that has just ended.
    FTimeOutFlag = true;
    // Termination is only asked while the worker has not yet reported.
    if (!FEvalEndFlag) TerminateEval();
    DoClientEvalEnd(false);
    GlobalLogInfo("DoTimeOut End.");
}

void TCmdClientEval::DoClientEvalEnd(bool ASuc) {
    AssertMainThread("TCmdClientEval.DoClientEvalEnd");
    GlobalLogInfo("DoClientEvalEnd Begin：%s", ASuc ? "true" : "false");
    // Only the first of result, time-out or stop passes this check; the later ones find the
    // command finished and report nothing.
    if (IsInCmd()) {
        FEvalEndFlag = true;
        if (!FTimeOutFlag && FWaitCmd) {
            // The handler is cleared before stopping, so the stopped wait cannot reach DoTimeOut.
            FWaitCmd->SetOnWaitEnd(nullptr);
            FWaitCmd->Stop(false);
        }
        // The command is marked finished before the handler runs, so an end that arrives while the
        // handler runs is already ignored.
        SetIsInCmd(false);
        if (FOnEvalResult) FOnEvalResult(ASuc);
    }
    GlobalLogInfo("DoClientEvalEnd End.");
}

void TCmdClientEval::StopInner() {
    GlobalLogInfo("TCmdClientEval.StopInner begin");
    TCmdBase::StopInner();
    // A stop reports failure. If the worker's result comes later, it finds the command finished.
    if (!FEvalEndFlag) TerminateEval();
    DoClientEvalEnd(false);
    GlobalLogInfo("TCmdClientEval.StopInner end");
}
