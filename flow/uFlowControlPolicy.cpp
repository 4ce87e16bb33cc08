/*
 * Implements the section policies declared in the header. The base constructor reads the key, the
 * section time list and the section count from the global state. Start picks section 0 and
 * ChangeSection stops the previous timing, announces the section and starts a timing worker, or
 * reports that all sections are done. The page's SectionEnd and the room's GetNextSection both
 * pass through JudgeSectionChange, where the concrete policy's TryChangeSection decides whether to
 * move. FChangeSectionCS is recursive because ChangeSection, TimingSection and the handlers take
 * it again while a caller already holds it.
 */
#include "flow/uFlowControlPolicy.h"

#include <cstdio>
#include <exception>

#include "content/uGlobVar.h"
#include "foundation/uClientCfg.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"
#include "serverlink/uSectionSyncManager.h"
#include "service/uServiceManager.h"

namespace {

using TLock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Only builds and configures the worker. TimingSection starts it once it is stored in FTimingList
// and FTimingObj.
std::unique_ptr<TWorkerThread> CreateTimingThread(int ASecIndex, int ADurationMs,
                                                  TTimePointEndEvent AOnTimePoint1End,
                                                  TTimePointEndEvent AOnTimePoint2End) {
    auto worker = std::make_unique<TTimingThread>();
    worker->SetSecIndex(ASecIndex);
    worker->SetDuration(ADurationMs);
    worker->SetOnTimePoint1End(std::move(AOnTimePoint1End));
    worker->SetOnTimePoint2End(std::move(AOnTimePoint2End));
    return worker;
}

// ---------------------------------------------------------------- TFlowControlPolicyBase

TFlowControlPolicyBase::TFlowControlPolicyBase(TServiceManager* AServMngr)
    : FServMngr(AServMngr), FTimingWorkerFactory(CreateTimingThread) {
    // Without global state the key and time list stay empty and FSecCount stays 0, so Start
    // returns at once and no section is ever announced.
    if (GlobVar) {
        FKey = GlobVar->Key();
        FTimeList = GlobVar->Paper().GetTimeList();
        FSecCount = GlobVar->Paper().GetSecCount();
    } else {
        GlobalLogError("TFlowControlPolicyBase.Create err: %s", "no global state");
    }
}

// DetachTimingCallbacks runs before anything is cleared, so a deadline that fires during
// destruction fails the generation check in TimePointReached instead of touching cleared fields.
TFlowControlPolicyBase::~TFlowControlPolicyBase() {
    std::vector<std::unique_ptr<TWorkerThread>> workers;
    try {
        DetachTimingCallbacks();
        TLock lock(FChangeSectionCS);
        ClearEvents();
        FTimeList.clear();
        FTimingObj = nullptr;
        workers.swap(FTimingList);
    } catch (...) {
        GlobalLogError("TFlowControlPolicyBase.Destroy err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
    // Outside the lock: a worker may be waiting for it before it can see Terminated.
    for (auto& worker : workers) FreeThreadSoft("TFlowControlPolicySync FTimingList", std::move(worker), 3);
}

// Callbacks carry the generation that was current when their worker was created, so after this
// increment every existing worker's deadlines are ignored.
void TFlowControlPolicyBase::DetachTimingCallbacks() {
    TLock lock(FChangeSectionCS);
    ++FTimingGeneration;
}

// Each getter returns a copy taken under the lock, so the caller keeps a whole handler even if
// another thread replaces it.
TSectionChangeEvent TFlowControlPolicyBase::OnSectionChange() const {
    TLock lock(FChangeSectionCS);
    return FOnSectionChange;
}
void TFlowControlPolicyBase::SetOnSectionChange(TSectionChangeEvent AValue) {
    TLock lock(FChangeSectionCS);
    FOnSectionChange = std::move(AValue);
}
TAllSecEndEvent TFlowControlPolicyBase::OnAllSecEnd() const {
    TLock lock(FChangeSectionCS);
    return FOnAllSecEnd;
}
void TFlowControlPolicyBase::SetOnAllSecEnd(TAllSecEndEvent AValue) {
    TLock lock(FChangeSectionCS);
    FOnAllSecEnd = std::move(AValue);
}
TTimePointEndEvent TFlowControlPolicyBase::OnTimePoint2End() const {
    TLock lock(FChangeSectionCS);
    return FOnTimePoint2End;
}
void TFlowControlPolicyBase::SetOnTimePoint2End(TTimePointEndEvent AValue) {
    TLock lock(FChangeSectionCS);
    FOnTimePoint2End = std::move(AValue);
}

// A null factory restores CreateTimingThread, so TimingSection always has a factory to call.
void TFlowControlPolicyBase::SetTimingWorkerFactory(TTimingWorkerFactory AFactory) {
    TLock lock(FChangeSectionCS);
    FTimingWorkerFactory = AFactory ? std::move(AFactory) : TTimingWorkerFactory(CreateTimingThread);
}

void TFlowControlPolicyBase::ClearEvents() {
    TLock lock(FChangeSectionCS);
    FOnSectionChange = nullptr;
    FOnAllSecEnd = nullptr;
    FOnTimePoint2End = nullptr;
}

// With no sections FUseSecIndex stays -1. AllComplete's DoStopPolicy relies on this to skip its
// report.
void TFlowControlPolicyBase::Start() {
    if (FSecCount <= 0) return;
    // Under the lock as well: a deadline of the first section must not overtake its announcement.
    TLock lock(FChangeSectionCS);
    FUseSecIndex = 0;
    ChangeSection();
}

// Callers hold FChangeSectionCS, either Start directly or JudgeSectionChange through
// TryChangeSection. Stopping the timing first means a late deadline from the old section cannot
// count against the new one. For example, with 3 sections an index of 3 goes to DoAllSecEnd.
// FCurSectionEnd is reset so the next move waits for the page's SectionEnd.
void TFlowControlPolicyBase::ChangeSection() {
    GlobalLogInfo("Change Section index: %d", FUseSecIndex.load());
    StopSectionTiming();
    if (FUseSecIndex < FSecCount) {
        FCurSectionEnd = false;
        // A copy: the handler may clear the policy's events (the flow stopping it).
        const TSectionChangeEvent handler = FOnSectionChange;
        if (handler) handler(FUseSecIndex);
        TimingSection();
    } else {
        DoAllSecEnd();
    }
}

void TFlowControlPolicyBase::DoAllSecEnd() {
    TLock lock(FChangeSectionCS);
    // A copy: the flow stops the policy from inside this handler.
    const TAllSecEndEvent handler = FOnAllSecEnd;
    if (handler) handler();
}

// The duration is stored in seconds, so Duration 60 becomes 60000 ms. If the index is past
// FTimeList, at() throws and the error is logged with no timing started. If the factory returns
// null, FTimingObj keeps its previous worker. Terminated workers stay in FTimingList until the
// destructor frees them.
void TFlowControlPolicyBase::TimingSection() {
    TLock lock(FChangeSectionCS);
    try {
        FPoint1Flag = false;
        FPoint2Flag = false;
        const int secIndex = FUseSecIndex;
        const int durationMs = FTimeList.at(static_cast<size_t>(secIndex)).Duration * 1000;
        const uint64_t generation = FTimingGeneration;
        auto worker = FTimingWorkerFactory(
            secIndex, durationMs,
            [this, generation](int SecIndex) { TimePointReached(generation, 1, SecIndex); },
            [this, generation](int SecIndex) { TimePointReached(generation, 2, SecIndex); });
        if (!worker) return;
        FTimingObj = worker.get();
        FTimingList.push_back(std::move(worker));
        GlobalLogInfo("Timing Section begin duration:%d", durationMs);
        FTimingObj->Start();
    } catch (...) {
        GlobalLogError("TFlowControlPolicyBase.TimingSection err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

void TFlowControlPolicyBase::StopSectionTiming() {
    GlobalLogInfo("StopSectionTiming begin");
    {
        TLock lock(FChangeSectionCS);
        if (FTimingObj != nullptr) {
            // The worker may be about to call back; advancing the generation
            // turns its callbacks into no-ops without touching the worker's
            // own fields while it runs.
            ++FTimingGeneration;
            FTimingObj->Terminate();
        }
    }
    GlobalLogInfo("StopSectionTiming end");
}

// Runs on the timing worker. For example, a worker created at generation 4 whose section was
// stopped (generation 5) returns here without effect. The point-2 handler is taken out under the
// lock and cleared, so it runs at most once per deadline.
void TFlowControlPolicyBase::TimePointReached(uint64_t AGeneration, int APoint, int SecIndex) {
    TTimePointEndEvent deferred;
    {
        TLock lock(FChangeSectionCS);
        if (AGeneration != FTimingGeneration) return;
        if (APoint == 1) {
            DoTimePoint1End(SecIndex);
        } else {
            DoTimePoint2End(SecIndex);
            deferred = std::move(FDeferredTimePoint2End);
            FDeferredTimePoint2End = nullptr;
        }
    }
    // The flow stops the sound engine here, which may need the main thread,
    // and the main thread may be waiting for the lock.
    if (deferred) deferred(SecIndex);
}

void TFlowControlPolicyBase::DoTimePoint1End(int SecIndex) {
    FPoint1Flag = true;
    GlobalLogInfo("DoTimePoint1End %d 本地1倍计时超时", SecIndex);
}

// Once FPoint2Flag is set, neither shown TryChangeSection moves on from this section. The flag is
// reset only when TimingSection starts the next timing.
void TFlowControlPolicyBase::DoTimePoint2End(int SecIndex) {
    FPoint2Flag = true;
    GlobalLogInfo("DoTimePoint2End %d 本地2倍计时超时", SecIndex);
    FDeferredTimePoint2End = FOnTimePoint2End;
}

// The increment is stored before DoSectionEnd so that a deadline arriving during the report
// already sees it. FCurSectionEnd is set only after the report.
void TFlowControlPolicyBase::SectionEnd(int SecIndex, const std::string& SecName, int nIndex) {
    GlobalLogInfo("Section:%d End, next section: %d!", SecIndex, nIndex);
    {
        TLock lock(FChangeSectionCS);
        FNextSectionInc = nIndex;
    }
    // Outside the lock: a waiting report would hold up the deadlines.
    DoSectionEnd(SecIndex, SecName);
    TLock lock(FChangeSectionCS);
    FCurSectionEnd = true;
    JudgeSectionChange();
}

// The last check blocks moves to index 0 or below. Index 0 with increment 0, the value before any
// SectionEnd, gives 0 and nothing moves. Index 1 with increment 2 gives 3 and moves.
void TFlowControlPolicyBase::JudgeSectionChange() {
    TLock lock(FChangeSectionCS);
    GlobalLogInfo("TFlowControlPolicyBase.JudgeSectionChange begin");
    try {
        // Once stopped, or once all sections are done, nothing moves any more:
        // all sections must be reported done only once.
        if (!FStopped && FUseSecIndex < FSecCount && FUseSecIndex + FNextSectionInc > 0) TryChangeSection();
    } catch (...) {
        GlobalLogError("TFlowControlPolicyBase.JudgeSectionChange err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
    GlobalLogInfo("TFlowControlPolicyBase.JudgeSectionChange end");
}

// The base policy never moves past the first section on its own.
void TFlowControlPolicyBase::TryChangeSection() {}

// FMonitorIndex only grows. With FMonitorIndex at 2, a report of 2 is ignored and a report of 3 is
// stored and judged.
void TFlowControlPolicyBase::GetNextSection(int SecIndex) {
    TLock lock(FChangeSectionCS);
    if (SecIndex == -1 || SecIndex <= FMonitorIndex) return;
    GlobalLogInfo("FMonitorIndex:%d,SecIndex:%d", FMonitorIndex, SecIndex);
    FMonitorIndex = SecIndex;
    JudgeSectionChange();
}

// exchange makes the stop happen once even when StopPolicy is called from two threads. Setting
// FStopped also makes JudgeSectionChange refuse every later move.
void TFlowControlPolicyBase::StopPolicy() {
    if (FStopped.exchange(true)) return;
    DoStopPolicy();
}

void TFlowControlPolicyBase::DoStopPolicy() {}

void TFlowControlPolicyBase::DoSectionEnd(int, const std::string&) {}

void TFlowControlPolicyBase::SectionBegin(int, const std::string&) {}

// ---------------------------------------------------------------- TFlowControlPolicyNoSync

void TFlowControlPolicyNoSync::TryChangeSection() {
    // Moves by the page's increment. For example, from section 1 with increment 2 it goes to 3.
    // With 3 sections that index reports all sections done.
    if (FCurSectionEnd && !FPoint2Flag) {
        FUseSecIndex = FUseSecIndex + FNextSectionInc;
        ChangeSection();
    }
}

// ---------------------------------------------------------------- TFlowControlPolicySync

TFlowControlPolicySync::TFlowControlPolicySync(TServiceManager* AServMngr)
    : TFlowControlPolicyBase(AServMngr) {
    // Without global state or local parameters the host and port stay empty and go into the
    // address as they are. Without a service manager the type is st_None.
    std::string host;
    std::string port;
    if (GlobVar) {
        if (GlobVar->ClientCfg().LocalParam() != nullptr)
            host = GlobVar->ClientCfg().LocalParam()->EmpIphost();
        port = GlobVar->Port();
    }
    FSectionSyncUrl = "http://" + host + ":" + port + "/lyreweb/SectionSynchronize.asmx";
    const TServiceType servType = FServMngr != nullptr ? FServMngr->ServType() : st_None;
    FSectionSyncServ = std::make_unique<TSectionSyncManager>(FSectionSyncUrl, FKey, servType);
}

// Detaches before the sync manager is released because a first deadline can still run
// JudgeSectionChange. The base destructor advances the generation again, which makes no
// difference.
TFlowControlPolicySync::~TFlowControlPolicySync() {
    DetachTimingCallbacks();
    try {
        FSectionSyncServ.reset();
    } catch (...) {
        GlobalLogError("TFlowControlPolicySync.Destroy err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

void TFlowControlPolicySync::SetSectionSyncServ(std::unique_ptr<TSectionSyncManager> AValue) {
    FSectionSyncServ = std::move(AValue);
}

void TFlowControlPolicySync::SectionBegin(int SecIndex, const std::string& SecName) {
    if (FSectionSyncServ) FSectionSyncServ->SetCurrentSection(FKey, SecIndex, SecName, ss_Begin, false);
}

// The first deadline may itself move on when the page has already ended the section. It runs with
// the lock held by TimePointReached.
void TFlowControlPolicySync::DoTimePoint1End(int SecIndex) {
    TFlowControlPolicyBase::DoTimePoint1End(SecIndex);
    JudgeSectionChange();
}

void TFlowControlPolicySync::TryChangeSection() {
    // Always moves exactly one section, whatever increment the page asked for; the increment only
    // matters for the gate in JudgeSectionChange. For example, at section 1 with the room at 3 and
    // the section ended, it moves to 2, and moves to 3 only after the page ends section 2.
    if (!FPoint2Flag && FCurSectionEnd && (FPoint1Flag || FUseSecIndex < FMonitorIndex)) {
        FUseSecIndex = FUseSecIndex + 1;
        ChangeSection();
    }
}

void TFlowControlPolicySync::DoStopPolicy() {
    StopSectionTiming();
}

// ---------------------------------------------------------------- TFlowControlPolicyAllCompleteSync

void TFlowControlPolicyAllCompleteSync::DoSectionEnd(int SecIndex, const std::string& SecName) {
    // Called from SectionEnd outside the lock, so a slow report does not hold up the deadlines.
    if (FSectionSyncServ) FSectionSyncServ->SetCurrentSection(FKey, SecIndex, SecName, ss_End, false);
}

// The exception report is sent only when the client is not closing, the current section has not
// been ended by the page, and Start has set a section.
void TFlowControlPolicyAllCompleteSync::DoStopPolicy() {
    TFlowControlPolicySync::DoStopPolicy();
    const bool closing = GlobVar && GlobVar->IsPrepareClose();
    // Before Start there is no section in use to abandon.
    if (closing || FCurSectionEnd || FUseSecIndex < 0) return;
    GlobalLogInfo("【ss_Exception】");
    if (FSectionSyncServ)
        FSectionSyncServ->SetCurrentSection(FKey, FUseSecIndex, "secName", ss_Exception, true);
}

// ---------------------------------------------------------------- policy numbers

std::unique_ptr<TFlowControlPolicyBase> CreateFlowControlPolicy(int APolicyNo, TServiceManager* AServMngr) {
    // Callers must handle nullptr for unknown numbers.
    switch (APolicyNo) {
        case POLICY_NO_SYNC:
            return std::make_unique<TFlowControlPolicyNoSync>(AServMngr);
        case POLICY_IN_TIME_SYNC:
            return std::make_unique<TFlowControlPolicyInTimeSync>(AServMngr);
        case POLICY_ALL_COMPLETE_SYNC:
            return std::make_unique<TFlowControlPolicyAllCompleteSync>(AServMngr);
        case POLICY_NO_SYNC_NO_SERV:
            return std::make_unique<TFlowControlPolicyNoSyncNoServ>(AServMngr);
        default:
            GlobalLogError("CreateFlowControlPolicy err: %s %d", "unknown policy number", APolicyNo);
            return nullptr;
    }
}
