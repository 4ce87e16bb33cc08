// Section flow-control policies: which paper section the examination shows
// next, and when. The page ends a section (SectionEnd with the number of
// sections to move on); the policy decides whether to move, by how many, and
// whether to wait for a local deadline or for the exam room, then announces the
// next section (OnSectionChange) or the end of all sections (OnAllSecEnd).
//
// Policies that keep the seat in step with the room time each section on a
// worker with two deadlines, duration + 10 s and 2 x duration + 10 s, and
// report the section's state to the section synchronisation service.
//
// Threads: SectionEnd, SectionBegin, Start and StopPolicy come from the main
// thread, deadlines from the timing worker, GetNextSection from whatever
// learns the room's section. Every decision to change section is made under
// FChangeSectionCS; OnSectionChange and OnAllSecEnd are called with it held, so
// their handlers must not wait for the main thread. OnTimePoint2End is called
// without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/uCommUtil.h"
#include "foundation/uThreadUtil.h"

class TServiceManager;
class TSectionSyncManager;

using TAllSecEndEvent = std::function<void()>;
using TSectionChangeEvent = std::function<void(int SectionIndex)>;

// Creates, not started, the worker that times one section: it calls
// AOnTimePoint1End(ASecIndex) at ADurationMs + 10 s and AOnTimePoint2End(ASecIndex)
// at 2 x ADurationMs + 10 s after Start, on its own thread, unless Terminated first.
using TTimingWorkerFactory = std::function<std::unique_ptr<TWorkerThread>(
    int ASecIndex, int ADurationMs, TTimePointEndEvent AOnTimePoint1End,
    TTimePointEndEvent AOnTimePoint2End)>;
// The factory the policies use unless told otherwise: a TTimingThread.
std::unique_ptr<TWorkerThread> CreateTimingThread(int ASecIndex, int ADurationMs,
                                                  TTimePointEndEvent AOnTimePoint1End,
                                                  TTimePointEndEvent AOnTimePoint2End);

class TFlowControlPolicyBase {
  public:
    // Takes the seat's key and the paper's sections from the global state.
    explicit TFlowControlPolicyBase(TServiceManager* AServMngr);
    virtual ~TFlowControlPolicyBase();
    TFlowControlPolicyBase(const TFlowControlPolicyBase&) = delete;
    TFlowControlPolicyBase& operator=(const TFlowControlPolicyBase&) = delete;

    // The flow has switched to the section the policy asked for.
    virtual void SectionBegin(int SecIndex, const std::string& SecName);
    // Shows section 0; a paper without sections shows nothing and never reports.
    virtual void Start();
    // The room reports the section it is at; -1 and anything not past the last report are ignored.
    virtual void GetNextSection(int SecIndex);
    // The first call stops the policy (DoStopPolicy); later calls do nothing.
    virtual void StopPolicy();

    // The page has finished section SecIndex and asks to move nIndex sections on.
    void SectionEnd(int SecIndex, const std::string& SecName, int nIndex);
    // Moves on when the policy allows it; serialised under FChangeSectionCS.
    void JudgeSectionChange();
    int GetUseSecIndex() const { return FUseSecIndex.load(); }
    void ClearEvents();

    TSectionChangeEvent OnSectionChange() const;
    void SetOnSectionChange(TSectionChangeEvent AValue);
    TAllSecEndEvent OnAllSecEnd() const;
    void SetOnAllSecEnd(TAllSecEndEvent AValue);
    TTimePointEndEvent OnTimePoint2End() const;
    void SetOnTimePoint2End(TTimePointEndEvent AValue);

    // Replaces the timing worker (tests run the deadlines on a faster clock); set before Start.
    void SetTimingWorkerFactory(TTimingWorkerFactory AFactory);
    int SecCount() const { return FSecCount; }
    bool Stopped() const { return FStopped.load(); }

  protected:
    virtual void TimingSection();
    virtual void StopSectionTiming();
    // Deadline callbacks, run on the timing worker with FChangeSectionCS held;
    // OnTimePoint2End follows DoTimePoint2End once the lock is released.
    virtual void DoTimePoint1End(int SecIndex);
    virtual void DoTimePoint2End(int SecIndex);
    virtual void ChangeSection();
    virtual void TryChangeSection();
    virtual void DoStopPolicy();
    virtual void DoSectionEnd(int SecIndex, const std::string& SecName);
    void DoAllSecEnd();

    // No deadline callback runs after this returns. The most derived
    // destructor of a policy with timing workers calls it first, so no virtual
    // operation runs on a half-destroyed policy.
    void DetachTimingCallbacks();

    TAllSecEndEvent FOnAllSecEnd;
    TSectionChangeEvent FOnSectionChange;
    std::string FKey;
    std::atomic<bool> FStopped{false};
    mutable std::recursive_mutex FChangeSectionCS;
    TTimePointEndEvent FOnTimePoint2End;
    int FNextSectionInc = 0;
    TServiceManager* FServMngr;
    int FSecCount = 0;
    std::atomic<int> FUseSecIndex{-1};
    int FMonitorIndex = -1;
    std::vector<TSecNode> FTimeList;
    std::atomic<bool> FCurSectionEnd{false};
    TWorkerThread* FTimingObj = nullptr;  // one of FTimingList
    std::vector<std::unique_ptr<TWorkerThread>> FTimingList;
    std::atomic<bool> FPoint1Flag{false};
    std::atomic<bool> FPoint2Flag{false};

  private:
    // Entry of the timing worker's callbacks: ignored unless AGeneration is the
    // current timing (removing a worker's callbacks advances the generation).
    void TimePointReached(uint64_t AGeneration, int APoint, int SecIndex);

    TTimingWorkerFactory FTimingWorkerFactory;
    uint64_t FTimingGeneration = 0;  // under FChangeSectionCS
    // Set by DoTimePoint2End, called by TimePointReached once the lock is released.
    TTimePointEndEvent FDeferredTimePoint2End;
};

// The page alone drives the sections; no timing.
class TFlowControlPolicyNoSync : public TFlowControlPolicyBase {
  public:
    using TFlowControlPolicyBase::TFlowControlPolicyBase;

  protected:
    void TimingSection() override {}
    // Moves on by the page's increment, unless the double deadline has passed.
    void TryChangeSection() override;
};

// As the no-sync policy, without even stopping a timing.
class TFlowControlPolicyNoSyncNoServ : public TFlowControlPolicyNoSync {
  public:
    using TFlowControlPolicyNoSync::TFlowControlPolicyNoSync;

  protected:
    void StopSectionTiming() override {}
};

// Timed sections: a section the page has ended is left, one section on, once
// its single deadline has passed or the room has moved past it.
class TFlowControlPolicySync : public TFlowControlPolicyBase {
  public:
    explicit TFlowControlPolicySync(TServiceManager* AServMngr);
    ~TFlowControlPolicySync() override;

    // Reports ss_Begin without waiting.
    void SectionBegin(int SecIndex, const std::string& SecName) override;

    TSectionSyncManager* SectionSyncServ() const { return FSectionSyncServ.get(); }
    // Replaces the sync manager (the server link, tests); set before Start.
    void SetSectionSyncServ(std::unique_ptr<TSectionSyncManager> AValue);
    // The address handed to the sync manager.
    const std::string& SectionSyncUrl() const { return FSectionSyncUrl; }

  protected:
    void DoTimePoint1End(int SecIndex) override;
    void TryChangeSection() override;
    void DoStopPolicy() override;

    std::unique_ptr<TSectionSyncManager> FSectionSyncServ;

  private:
    std::string FSectionSyncUrl;
};

class TFlowControlPolicyInTimeSync : public TFlowControlPolicySync {
  public:
    using TFlowControlPolicySync::TFlowControlPolicySync;
};

// As the sync policy; also reports the page's section ends and, when the
// policy stops inside an open section, the abandoned section.
class TFlowControlPolicyAllCompleteSync : public TFlowControlPolicySync {
  public:
    using TFlowControlPolicySync::TFlowControlPolicySync;

  protected:
    void DoSectionEnd(int SecIndex, const std::string& SecName) override;
    void DoStopPolicy() override;
};

// The policy numbers the examination flow chooses from.
enum : int {
    POLICY_NO_SYNC = 1,
    POLICY_IN_TIME_SYNC = 2,
    POLICY_ALL_COMPLETE_SYNC = 3,
    POLICY_NO_SYNC_NO_SERV = 4,
};
// The number the examination flow uses.
inline constexpr int kExamFlowPolicyNo = POLICY_NO_SYNC;

// The policy of a number above; nullptr (logged) for any other number.
std::unique_ptr<TFlowControlPolicyBase> CreateFlowControlPolicy(int APolicyNo, TServiceManager* AServMngr);
