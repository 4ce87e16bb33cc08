/*
 * Commands run by the exam flow on the main thread. Each marks itself in command on Execute and
 * clears the mark when its work ends, and MainThreadWaitFor blocks until then. Stop runs StopInner
 * at most once; Skip runs SkipInner and logs its errors. The wait commands start a TWaitThread
 * whose begin, position and end callbacks turn into UI notifications, with FinishWait making the
 * end happen only once, and subclasses override DoWaitEnd to add JS notices, an end callback or
 * the answer-folder check. TCmdThreadProc runs its work on a thread and hands the result back to
 * the main thread guarded by a lifetime token.
 */
#include "commands/uCmdBase.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"
#include "service/uServiceManager.h"

namespace {

// The "seconds" field of the waiting page commands: a decimal integer, blanks
// removed, in milliseconds. Raises with a clear text otherwise.
int SecondsFieldToMs(const std::string& AField, const char* ACmd) {
    // Blanks and tabs are stripped first, so " 5 " becomes 5000. A value such as "1.5" fails
    // TryToInt64 and raises invalid_argument.
    std::string text;
    for (char c : AField) {
        if (c != ' ' && c != '\t') text += c;
    }
    int64_t seconds = 0;
    if (!TryToInt64(text, seconds)) {
        throw std::invalid_argument(std::string(ACmd) + ": seconds field is not an integer: '" + AField +
                                    "'");
    }
    // Checked before multiplying so the result fits an int; with a 32-bit int, 2147483 s is
    // accepted and 2147484 raises out_of_range.
    if (seconds > INT_MAX / 1000 || seconds < INT_MIN / 1000) {
        throw std::out_of_range(std::string(ACmd) + ": seconds field out of range: '" + AField + "'");
    }
    return static_cast<int>(seconds * 1000);
}

std::vector<std::string> SplitArgs(const std::string& CmdArgs, size_t ANeeded, const char* ACmd) {
    // Extra fields are allowed; only too few raise.
    std::vector<std::string> fields = SplitByDelimiter(CmdArgs, "|");
    if (fields.size() < ANeeded) {
        throw std::invalid_argument(std::string(ACmd) + ": " + std::to_string(ANeeded) +
                                    " fields expected in '" + CmdArgs + "'");
    }
    return fields;
}

int JsWaitTimeMs(const std::string& CmdArgs) {
    // Needs at least three fields, though only field 1 (seconds) is read here: "cb|5|x" gives
    // 5000.
    return SecondsFieldToMs(SplitArgs(CmdArgs, 3, "TCmdJsWaitTime")[1], "TCmdJsWaitTime");
}

std::string LocalStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    char buf[32];
    // The stamp (YYYYMMDDhhmmss) names the backup folder of an earlier run's answers.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmNow);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------- TCmdBase

TCmdBase::TCmdBase(const char* AClassName, const std::string& CmdArgs, TServiceManager* AServMngr)
    : FServMngr(AServMngr), FClassName(AClassName ? AClassName : "TCmdBase") {
    (void)CmdArgs;
    AssertMainThread("TCmdBase.Create");
    GlobalLogInfo("Cmd: %s begin", FClassName.c_str());
}

TCmdBase::~TCmdBase() {
    AssertMainThread("TCmdBase.Destroy");
    GlobalLogInfo("Cmd: %s end", FClassName.c_str());
    ClearEvents();
}

std::string TCmdBase::Execute() {
    // Subclasses call this first and then start their work; FIsInCmd stays true until
    // SetIsInCmd(false).
    if (!FExecutesOnWorker) AssertMainThread("TCmdBase.Execute");
    FIsInCmd.store(true);
    return "";
}

void TCmdBase::ForceEnd() {
    AssertMainThread("TCmdBase.ForceEnd");
    GlobalLogInfo("Cmd: %s 强制终止 begin", FClassName.c_str());
}

void TCmdBase::Stop(bool IsDirect) {
    AssertMainThread("TCmdBase.Stop");
    // A second Stop returns at once. FStoped is set before StopInner, so code reached from it sees
    // the stopped state: DoWaitPos returns, and JS end notices are skipped. Exceptions are logged,
    // not passed on.
    if (FStoped.load()) return;
    try {
        GlobalLogInfo("Cmd: %s 中止 begin", FClassName.c_str());
        FStoped.store(true);
        FIsStopDirect.store(IsDirect);
        StopInner();
    } catch (...) {
        GlobalLogError("Cmd: %s stop err: %s", FClassName.c_str(),
                       ExceptionText(std::current_exception()).c_str());
    }
}

void TCmdBase::Skip() {
    AssertMainThread("TCmdBase.Skip");
    GlobalLogInfo("Cmd: %s 跳过 begin", FClassName.c_str());
    try {
        // Unlike Stop, Skip sets no flag and can run again.
        SkipInner();
    } catch (...) {
        GlobalLogError("Cmd: %s Skip err: %s", FClassName.c_str(),
                       ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("Cmd: %s 跳过 end", FClassName.c_str());
}

void TCmdBase::MainThreadWaitFor() {
    // Blocks in SyncDelay until the command has left its command state; SetIsInCmd(false) wakes it
    // through WakeSyncDelay.
    SyncDelay(0, 0, [this](int, int) { return !IsInCmd(); });
}

void TCmdBase::DoCmdListEnd(bool ASucFlag) {
    if (FOnCmdListEnd) FOnCmdListEnd(ASucFlag);
}

void TCmdBase::SetIsInCmd(bool AValue) {
    FIsInCmd.store(AValue);
    // Only a false value can end MainThreadWaitFor, so only then is the wait woken.
    if (!AValue) WakeSyncDelay();
}

void TCmdBase::ClearEvents() {
    FOnAddDenyCmd = nullptr;
    FOnClearDenycmd = nullptr;
    FOnCmdListEnd = nullptr;
    FOnCmdErr = nullptr;
}

void TCmdBase::StopInner() {
    GlobalLogInfo("Cmd: %s StopInner begin", FClassName.c_str());
}

void TCmdBase::NotifyUISync(const TVarArray& AArgs) {
    // Without a service manager or invoke helper, the notification is dropped.
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr)
        FServMngr->InvHelper()->NotifyUISync(AArgs);
}

void TCmdBase::NotifyUIASync(const TVarArray& AArgs) {
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr)
        FServMngr->InvHelper()->NotifyUIASync(AArgs);
}

void TCmdBase::InvokeSync(const TVarArray& AArgs, const TSyncMethod& AMethod) {
    if (FServMngr != nullptr && FServMngr->InvHelper() != nullptr) {
        FServMngr->InvHelper()->InvokeSync(AArgs, AMethod);
    } else if (AMethod) {
        AMethod(AArgs);
    }
}

void TCmdBase::NotifyJsCmdEnd(const std::string& CmdName, const std::string& CmdArgs) {
    if (FServMngr != nullptr) FServMngr->NotifyJsCmdEnd(CmdName, CmdArgs);
}

// ---------------------------------------------------------------- TCmdWaitTimeBase

TCmdWaitTimeBase::TCmdWaitTimeBase(TWaitType WaitType, int WaitTime, TServiceManager* AServMngr)
    : TCmdWaitTimeBase("TCmdWaitTimeBase", WaitType, WaitTime, AServMngr) {}

TCmdWaitTimeBase::TCmdWaitTimeBase(const char* AClassName, TWaitType WaitType, int WaitTime,
                                   TServiceManager* AServMngr)
    : TCmdBase(AClassName, "", AServMngr), FWaitTime(WaitTime), FWaitType(WaitType) {}

TCmdWaitTimeBase::~TCmdWaitTimeBase() {
    GlobalLogInfo("TCmdWaitTimeBase.Destroy begin");
    FreeWaitWorker();
    GlobalLogInfo("TCmdWaitTimeBase.Destroy end");
}

std::string TCmdWaitTimeBase::Execute() {
    std::string result = TCmdBase::Execute();
    StartWait();
    return result;
}

void TCmdWaitTimeBase::StartWait() {
    // A zero or negative wait ends at once, without starting a worker.
    if (FWaitTime <= 0) {
        FinishWait();
        return;
    }
    // Countdown and audition waits tick every second, the others every 100 ms. A wt_Prg wait of
    // 2500 ms gives 25 ticks; a countdown of 5000 ms gives 5.
    const int gap = (FWaitType == wt_CountDown || FWaitType == wt_Audition) ? 1000 : 100;
    FTotalCnt = FWaitTime / gap;
    if (FWaitType == wt_Prg) {
        // The gain pushes the bar ahead: under 20 ticks by 1, 20 to 29 ticks by 2, otherwise by 3;
        // 25 ticks give 2.
        FPrgGain = FTotalCnt < 20 ? 1 : (FTotalCnt < 30 ? 2 : 3);
    }
    StartWorker(gap, true);
}

void TCmdWaitTimeBase::StartWorker(int AWaitGap, bool AShowPositions) {
    FWaitTh = std::make_unique<TWaitThread>();
    FWaitTh->SetWaitGap(AWaitGap);
    FWaitTh->SetWaitTime(FWaitTime);
    if (FOnInnerStop) {
        // Every callback checks FWorkerDetached first, so a detached worker no longer reaches the
        // command's notifications or end.
        FWaitTh->SetOnInnerStop([this] { return !FWorkerDetached.load() && FOnInnerStop && FOnInnerStop(); });
    }
    if (AShowPositions) {
        FWaitTh->SetOnPosBegin([this](int Max) {
            if (!FWorkerDetached.load()) DoWaitBegin(Max);
        });
        FWaitTh->SetOnPos([this](int APos) {
            if (!FWorkerDetached.load()) DoWaitPos(APos);
        });
    }
    FWaitTh->SetOnPosEnd([this] {
        if (!FWorkerDetached.load()) FinishWait();
    });
    FWaitTh->Start();
}

void TCmdWaitTimeBase::DetachWorker() {
    FWorkerDetached.store(true);
}

void TCmdWaitTimeBase::FreeWaitWorker() {
    if (!FWaitTh) return;
    // Detached before freeing, so callbacks the worker fires while ending do nothing.
    DetachWorker();
    // The worker ends within one step; a synchronous UI call it may be
    // waiting in runs meanwhile (the wait runs the calls of waiting workers).
    FreeThreadAndWait("FWaitTh", std::move(FWaitTh));
}

void TCmdWaitTimeBase::FinishWait() {
    // exchange lets DoWaitEnd run at most once, whether the end comes from the worker, StopInner
    // or a zero wait.
    if (FWaitEnded.exchange(true)) return;
    DoWaitEnd();
}

void TCmdWaitTimeBase::DoWaitBegin(int Max) {
    GlobalLogInfo("TCmdWaitTimeBase.DoWaitBegin");
    NotifyUISync({WMWAITBEGIN, FWaitType, Max});
}

void TCmdWaitTimeBase::DoWaitPos(int APos) {
    if (FStoped.load()) return;
    int shown = 0;
    switch (FWaitType) {
        case wt_Prg:
            // Progress is the position plus the gain, capped at the total: with a total of 25 and
            // a gain of 2, position 24 shows 25.
            shown = std::min(APos + FPrgGain, FTotalCnt);
            break;
        case wt_CountDown:
        case wt_Audition:
            // Counts down from the total and never below 1: with a total of 5, position 0 shows 5,
            // and position 4 or 7 shows 1.
            shown = FTotalCnt - std::min(APos, FTotalCnt - 1);
            break;
        default:
            return;  // silent waits show no positions
    }
    NotifyUISync({WMWAITPROGRESS, shown, FWaitType});
}

void TCmdWaitTimeBase::DoWaitEnd() {
    GlobalLogInfo("TCmdWaitTimeBase.DoWaitEnd");
    NotifyUISync({WMWAITEND, FWaitType});
    // Cleared after the UI has been told, which ends MainThreadWaitFor.
    SetIsInCmd(false);
}

void TCmdWaitTimeBase::StopInner() {
    try {
        TCmdBase::StopInner();
        // The worker is detached, so its own end callback is suppressed; FinishWait is called here
        // so the end is still reported.
        DetachWorker();
        if (FWaitTh) FWaitTh->Terminate();
        FinishWait();
    } catch (...) {
        GlobalLogError("TCmdWaitTimeBase.StopInner err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

void TCmdWaitTimeBase::SkipInner() {
    try {
        // The worker ends within one step and reports its end as at a normal end.
        if (IsInCmd() && FWaitTh) FWaitTh->Terminate();
    } catch (...) {
        GlobalLogError("TCmdWaitTimeBase.SkipInner err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- TCmdSilentWaitTime

TCmdSilentWaitTime::TCmdSilentWaitTime(TWaitType WaitType, int WaitTime, TServiceManager* AServMngr)
    : TCmdSilentWaitTime("TCmdSilentWaitTime", WaitType, WaitTime, AServMngr) {}

TCmdSilentWaitTime::TCmdSilentWaitTime(const char* AClassName, TWaitType WaitType, int WaitTime,
                                       TServiceManager* AServMngr)
    : TCmdWaitTimeBase(AClassName, WaitType, WaitTime, AServMngr) {}

TCmdSilentWaitTime::~TCmdSilentWaitTime() {
    // A wait end already handed to the main thread finds no callback any more.
    FOnWaitEnd = nullptr;
    // Freed while this class's overrides still exist; the base destructor then finds FWaitTh moved
    // out and returns.
    FreeWaitWorker();
}

void TCmdSilentWaitTime::StartWait() {
    if (FWaitTime <= 0) {
        FinishWait();
        return;
    }
    // Ticks each second with no begin or position callbacks; only the end is reported.
    FTotalCnt = FWaitTime / 1000;
    StartWorker(1000, false);
}

void TCmdSilentWaitTime::DoWaitEnd() {
    GlobalLogInfo("TCmdSilentWaitTime.DoWaitEnd");
    // Once the command state is cleared, OnWaitEnd is not called.
    if (!IsInCmd()) return;
    // The command counts as finished only after OnWaitEnd has run, so that the
    // flow cannot free it while the main thread still runs the callback.
    InvokeSync({}, [this](const TVarArray&) {
        if (FOnWaitEnd) FOnWaitEnd();
    });
    SetIsInCmd(false);
}

// ---------------------------------------------------------------- TCmdWaitAudition

TCmdWaitAudition::TCmdWaitAudition(TWaitType WaitType, int WaitTime, TServiceManager* AServMngr)
    : TCmdSilentWaitTime("TCmdWaitAudition", WaitType, WaitTime, AServMngr) {}

TCmdWaitAudition::~TCmdWaitAudition() {
    FreeWaitWorker();
}

void TCmdWaitAudition::DoWaitEnd() {
    TCmdSilentWaitTime::DoWaitEnd();
    GlobalLogInfo("TCmdWaitAudition begin");
    try {
        // All three are needed for the answer-folder check; without them the command goes straight
        // to the list end.
        if (FServMngr != nullptr && FServMngr->DatStruct() != nullptr && FServMngr->StuInfo() != nullptr) {
            namespace fs = std::filesystem;
            const std::string ansDir = FServMngr->DatStruct()->StuAnsPath();
            // StuAnsPath ends in a separator, since names are appended to it directly.
            const std::string backupDir = ansDir + LocalStamp() + "/";
            const std::string package = ansDir + FServMngr->StuInfo()->ExamineeId() + ".oef";
            const std::string sheet = FServMngr->GetAutoTestInfoFileName();
            std::error_code ec;
            // The examinee's exam on this seat never reached its final status
            // (the client was killed or crashed, before or after the upload):
            // his answers stay where they are and the exam goes on with them.
            const std::string status = TAnswerXML::ExamStatus(sheet);
            const std::string last = TAnswerManifest::LastExamEvent(ansDir);
            // The final status is written to the folder's chain before the
            // pack that carries it: until the package holds it, the exam has
            // not ended as far as its answers are concerned.
            const bool unfinished =
                !last.empty() &&
                (last != "final status" || FServMngr->PackagedExamEvent(package) != "final status");
            // Traced: status "0", last "final status" and the package's event "final status" give
            // unfinished = false, so existing files are moved aside. Status "1" always keeps them.
            if (status == "1" || (status == "0" && unfinished)) {
                GlobalLogInfo("TCmdWaitAudition: 考生上次考试未结束，保留答题文件 %s", ansDir.c_str());
                // A pack the crash cut short may have left the folder's
                // manifest ahead of the package.
                FServMngr->RestoreEvidenceAsync(package);
            } else if (fs::exists(sheet, ec) || fs::exists(package, ec)) {
                // Answer files of an earlier run are kept aside; the new run starts empty.
                for (const char* mask : {"*.xml", "*.wov", "*.dat", "*.oef"}) {
                    // Only these four kinds of answer file are moved.
                    MoveFilesByMask(ansDir + mask, backupDir);
                }
                // Their evidence goes with them; the new run's chain starts
                // with this login.
                for (const char* name : {TAnswerManifest::kManifestFile, TAnswerManifest::kEventsFile}) {
                    // error_code overloads keep a missing or failed rename from raising.
                    if (fs::exists(ansDir + name, ec)) fs::rename(ansDir + name, backupDir + name, ec);
                }
                // The login is recorded as the first event of the new chain.
                FServMngr->RecordExamEvent("login", {FServMngr->StuInfo()->ExamineeId()});
            }
        }
    } catch (...) {
        GlobalLogError("TCmdWaitAudition err: %s", ExceptionText(std::current_exception()).c_str());
    }
    // The list end is reported as success even when the check above raised, since the catch only
    // logs.
    DoCmdListEnd(true);
    SetIsInCmd(false);
    GlobalLogInfo("TCmdWaitAudition end");
}

// ---------------------------------------------------------------- TCmdJsWaitTime

TCmdJsWaitTime::TCmdJsWaitTime(TWaitType WaitType, const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdWaitTimeBase("TCmdJsWaitTime", WaitType, JsWaitTimeMs(CmdArgs), AServMngr),
      FCallBackData(SplitByDelimiter(CmdArgs, "|")[0]) {}

TCmdJsWaitTime::~TCmdJsWaitTime() {
    FreeWaitWorker();
}

void TCmdJsWaitTime::DoWaitEnd() {
    NotifyUISync({WMCLEARSTATUS, FWaitType});
    // The JS callback hears of the end only when the wait was not stopped.
    if (!FStoped.load()) NotifyJsCmdEnd("OnWaitTimeEnd", FCallBackData);
    TCmdWaitTimeBase::DoWaitEnd();
}

// ---------------------------------------------------------------- TCmdInterrupt

TCmdInterrupt::TCmdInterrupt(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdInterrupt", CmdArgs, AServMngr) {
    // Field 0 is the callback data and field 1 the seconds; too few fields or a bad number raise
    // from the constructor.
    std::vector<std::string> fields = SplitArgs(CmdArgs, 2, "TCmdInterrupt");
    FCallBackData = fields[0];
    FWaitTime = SecondsFieldToMs(fields[1], "TCmdInterrupt");
}

TCmdInterrupt::~TCmdInterrupt() {
    FWaitCmd.reset();
}

std::string TCmdInterrupt::Execute() {
    std::string result = TCmdBase::Execute();
    // Timing is delegated to a silent wait whose end callback finishes this command.
    FWaitCmd = std::make_unique<TCmdSilentWaitTime>(wt_Silent, FWaitTime, FServMngr);
    FWaitCmd->SetOnWaitEnd([this] { DoInterruptEnd(); });
    FWaitCmd->Execute();
    return result;
}

void TCmdInterrupt::DoInterruptEnd() {
    if (!FStoped.load()) NotifyJsCmdEnd("OnInterruptEnd", FCallBackData);
    SetIsInCmd(false);
}

void TCmdInterrupt::StopInner() {
    TCmdBase::StopInner();
    if (FWaitCmd) {
        // The callback is cleared before stopping, so the inner stop cannot call DoInterruptEnd.
        FWaitCmd->SetOnWaitEnd(nullptr);
        FWaitCmd->Stop(false);
    }
    SetIsInCmd(false);
}

// ---------------------------------------------------------------- TCmdThreadProc

TCmdThreadProc::TCmdThreadProc(TServiceManager* AServMngr) : TCmdBase("TCmdThreadProc", "", AServMngr) {}

TCmdThreadProc::~TCmdThreadProc() {
    GlobalLogInfo("TCmdThreadProc.Destroy begin");
    // Resetting FLife expires the weak_ptr the worker's callback carries, so a result posted later
    // finds no command.
    FLife.reset();
    // Not waited for: the work may run long; its callback is suppressed.
    if (FProcTh) FreeThread("FProcTh", std::move(FProcTh), 0);
    GlobalLogInfo("TCmdThreadProc.Destroy end");
}

std::string TCmdThreadProc::Execute() {
    std::string result = TCmdBase::Execute();
    // A missing work function is replaced by one that returns false, so the command still ends and
    // reports failure.
    TThreadFunc work = FOnThreadFunc;
    if (!work) {
        GlobalLogError("TCmdThreadProc.Execute err: no work given");
        work = [] { return false; };
    }
    // The worker's callback touches nothing of the command: the result is
    // handed to the main thread, where it finds the command or not.
    FProcTh = std::make_unique<TCallBackExecuteThread>(
        true, false, std::move(work), [this, life = std::weak_ptr<const void>(FLife)](bool ASuc) {
            GlobalLogInfo("TCmdThreadProc.ThreadCallBack begin");
            PostToMain(life, [this, ASuc] { DoWaitEnd(ASuc); });
            GlobalLogInfo("TCmdThreadProc.ThreadCallBack end");
        });
    FProcTh->Start();
    return result;
}

void TCmdThreadProc::DoWaitEnd(bool ASuc) {
    GlobalLogInfo("TCmdThreadProc.DoWaitEnd");
    if (!IsInCmd()) return;  // stopped or skipped meanwhile
    if (FOnProcEnd) FOnProcEnd(ASuc);
    SetIsInCmd(false);
}

void TCmdThreadProc::StopInner() {
    GlobalLogInfo("TCmdThreadProc.StopInner begin");
    try {
        TCmdBase::StopInner();
        // SetIsInCmd(false) follows even if freeing raised, so MainThreadWaitFor is released.
        if (IsInCmd() && FProcTh) FreeThread("FProcTh", std::move(FProcTh), 1);
    } catch (...) {
        GlobalLogError("TCmdThreadProc.StopInner err: %s", ExceptionText(std::current_exception()).c_str());
    }
    SetIsInCmd(false);
    GlobalLogInfo("TCmdThreadProc.StopInner end");
}

void TCmdThreadProc::SkipInner() {
    try {
        if (IsInCmd() && FProcTh) {
            // Leaving the command state here makes a result already posted to the main thread
            // return in DoWaitEnd without calling FOnProcEnd.
            FreeThread("FProcTh", std::move(FProcTh), 1);
            SetIsInCmd(false);
        }
    } catch (...) {
        GlobalLogError("TCmdThreadProc.SkipInner err: %s", ExceptionText(std::current_exception()).c_str());
    }
}
