// Helpers for the policy and section-sync tests: a journal that tests can wait
// on, a virtual clock with a timing worker that keeps the section deadlines
// (duration + 10 s, 2 x duration + 10 s) against it, and a section-sync
// service that records every delivery attempt and fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/uThreadUtil.h"
#include "serverlink/uSectionSyncManager.h"

namespace policytest {

constexpr auto kWaitLimit = std::chrono::seconds(20);

class TJournal {
  public:
    void Add(const std::string& AEntry) {
        std::lock_guard<std::mutex> lock(FLock);
        FEntries.push_back(AEntry);
        FCond.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(FLock);
        FEntries.clear();
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock(FLock);
        return FEntries;
    }
    int Count(const std::string& AEntry) const {
        std::lock_guard<std::mutex> lock(FLock);
        return static_cast<int>(std::count(FEntries.begin(), FEntries.end(), AEntry));
    }
    // True once AEntry has been added (within the generous limit).
    bool WaitFor(const std::string& AEntry) const {
        std::unique_lock<std::mutex> lock(FLock);
        return FCond.wait_for(lock, kWaitLimit, [&] {
            return std::find(FEntries.begin(), FEntries.end(), AEntry) != FEntries.end();
        });
    }

  private:
    mutable std::mutex FLock;
    mutable std::condition_variable FCond;
    std::vector<std::string> FEntries;
};

// Milliseconds that move only when the test says so.
class TVirtualClock {
  public:
    int64_t Now() const {
        std::lock_guard<std::mutex> lock(FLock);
        return FNow;
    }
    void AdvanceTo(int64_t AMs) {
        std::lock_guard<std::mutex> lock(FLock);
        FNow = AMs;
        FCond.notify_all();
    }
    // Waits until AMs have passed since AFrom; false when AStop(now) says so first.
    bool WaitElapsed(int64_t AFrom, int64_t AMs, const std::function<bool(int64_t ANow)>& AStop) const {
        std::unique_lock<std::mutex> lock(FLock);
        for (;;) {
            if (AStop(FNow)) return false;
            if (FNow - AFrom >= AMs) return true;
            FCond.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

  private:
    mutable std::mutex FLock;
    mutable std::condition_variable FCond;
    int64_t FNow = 0;
};

// The section deadlines on the virtual clock, from the moment of creation.
// A deaf worker ignores Terminate until the clock reaches kReleaseAtMs: it
// stands for a worker already past its last look at the flag when the policy
// drops its callbacks. Tests with deaf workers stop the policy and advance the
// clock to kReleaseAtMs before destroying it.
class TVirtualTimingThread final : public TWorkerThread {
  public:
    static constexpr int64_t kReleaseAtMs = 1000000000;

    TVirtualTimingThread(const TVirtualClock& AClock, int ASecIndex, int ADurationMs,
                         TTimePointEndEvent AOnPoint1, TTimePointEndEvent AOnPoint2, bool ADeaf,
                         TJournal* AJournal)
        : TWorkerThread(false),
          FClock(AClock),
          FT0(AClock.Now()),
          FSecIndex(ASecIndex),
          FDurationMs(ADurationMs),
          FOnPoint1(std::move(AOnPoint1)),
          FOnPoint2(std::move(AOnPoint2)),
          FDeaf(ADeaf),
          FJournal(AJournal) {}
    ~TVirtualTimingThread() override { TerminateAndWait(); }

  protected:
    void Execute() override {
        const int64_t point1 = static_cast<int64_t>(FDurationMs) + 10000;
        const int64_t point2 = point1 + FDurationMs;
        auto stop = [this](int64_t ANow) { return Terminated() && (!FDeaf || ANow >= kReleaseAtMs); };
        if (!FClock.WaitElapsed(FT0, point1, stop)) return;
        Fire(FOnPoint1, "p1");
        if (!FClock.WaitElapsed(FT0, point2, stop)) return;
        Fire(FOnPoint2, "p2");
    }

  private:
    void Fire(const TTimePointEndEvent& AEvent, const char* AName) {
        if (AEvent) AEvent(FSecIndex);
        if (FJournal != nullptr)
            FJournal->Add(std::string("worker ") + AName + " " + std::to_string(FSecIndex));
    }

    const TVirtualClock& FClock;
    const int64_t FT0;
    const int FSecIndex;
    const int FDurationMs;
    TTimePointEndEvent FOnPoint1;
    TTimePointEndEvent FOnPoint2;
    const bool FDeaf;
    TJournal* FJournal;
};

// One delivery attempt as the service saw it.
struct TSyncCall {
    std::string Key;
    int SecIndex = 0;
    std::string SecName;
    TSecState SecState = ss_None;
};

// The attempts of a recording service; outlives the service the manager owns.
class TSyncCalls {
  public:
    void Add(const TSyncCall& ACall) {
        std::lock_guard<std::mutex> lock(FLock);
        FCalls.push_back(ACall);
        FCond.notify_all();
    }
    std::vector<TSyncCall> Calls() const {
        std::lock_guard<std::mutex> lock(FLock);
        return FCalls;
    }
    bool WaitCount(size_t ACount) const {
        std::unique_lock<std::mutex> lock(FLock);
        return FCond.wait_for(lock, kWaitLimit, [&] { return FCalls.size() >= ACount; });
    }

  private:
    mutable std::mutex FLock;
    mutable std::condition_variable FCond;
    std::vector<TSyncCall> FCalls;
};

// Records every attempt; raises for the attempts FFail picks.
class TRecordingSyncServ : public TSectionSyncServ {
  public:
    TRecordingSyncServ(std::shared_ptr<TSyncCalls> ACalls, std::function<bool(const TSyncCall&)> AFail = {})
        : FCalls(std::move(ACalls)), FFail(std::move(AFail)) {}

    void SetCurrentSection(const std::string& AKey, int ASecIndex, const std::string& ASecName,
                           TSecState ASecState) override {
        const TSyncCall call{AKey, ASecIndex, ASecName, ASecState};
        FCalls->Add(call);
        if (FFail && FFail(call)) throw std::runtime_error("room unreachable");
    }
    void ClearSection() override {}
    std::string GetSectionDuration() override {
        if (FFail && FFail(TSyncCall{})) throw std::runtime_error("room unreachable");
        return "60,90";
    }

  private:
    std::shared_ptr<TSyncCalls> FCalls;
    std::function<bool(const TSyncCall&)> FFail;
};

}  // namespace policytest
