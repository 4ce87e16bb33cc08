/*
 * Worker threads built on std::thread around a shared core of mutex, condition variable and state
 * flags, plus a job queue, a reentrant lock and helpers that release workers. Each worker runs its
 * Execute on its own thread; Terminate only raises a flag that Execute loops poll and that wakes
 * SleepUnlessTerminated. Callbacks go through CallGuarded so that SuppressCallbacks can stop new
 * ones and wait for running ones before release. A worker still running at release is stored in
 * its core's SelfOwner and deleted on its own thread once Execute returns. WaitFor returns true at
 * once for a worker never started.
 */
#include "foundation/uThreadUtil.h"

#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"

int64_t GetTickCountMs() {
    using namespace std::chrono;
    // steady_clock is monotonic, so deadlines and elapsed times here do not jump when the wall
    // clock is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// State shared by the worker object and its thread. The thread keeps it alive,
// so a worker released by its own thread (FreeThread, StartFreeOnTerminate)
// never touches freed memory.
struct TWorkerThread::TCore {
    std::mutex Mutex;
    std::condition_variable Cond;
    std::thread Thread;
    // Written both by the new thread and by Start, so IsCurrentThread is right whichever runs
    // first; it holds the default id until then.
    std::atomic<std::thread::id> ThreadId{};
    std::atomic<bool> Terminated{false};
    std::atomic<bool> Started{false};
    std::atomic<bool> Finished{false};
    std::atomic<bool> FreeOnTerminate{false};
    // Set by SuppressCallbacks and never cleared: every later CallGuarded returns false without
    // running its callable.
    bool Suppressed = false;                   // guarded by Mutex
    // Number of CallGuarded callables running now; SuppressCallbacks waits for it to reach zero.
    int InCallback = 0;                        // guarded by Mutex
    // Holds a worker handed over while still running; its thread takes it out and deletes it after
    // Execute returns.
    std::unique_ptr<TWorkerThread> SelfOwner;  // guarded by Mutex
};

TWorkerThread::TWorkerThread(bool AFreeOnTerminate) : FCore(std::make_shared<TCore>()) {
    FCore->FreeOnTerminate = AFreeOnTerminate;
}

TWorkerThread::~TWorkerThread() {
    // Derived destructors call Terminate + WaitFor first (their fields must
    // outlive the work); this is the last line of defence.
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(FCore->Mutex);
        // Moved out under the mutex so a Start on another thread cannot race with it; a worker
        // that was never started leaves nothing to join.
        thread = std::move(FCore->Thread);
    }
    if (!thread.joinable()) return;
    // Joining the current thread throws std::system_error, so a worker deleted from its own thread
    // (through SelfOwner) is detached instead.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // freed by its own thread: the thread is about to return
    } else {
        // Wakes a thread sleeping in SleepUnlessTerminated so join does not wait out the sleep;
        // Execute still has to notice the flag.
        FCore->Terminated = true;
        FCore->Cond.notify_all();
        thread.join();
    }
}

void TWorkerThread::Start() {
    std::lock_guard<std::mutex> lock(FCore->Mutex);
    if (FCore->Started) {
        GlobalLogWarning("TWorkerThread.Start: already started");
        return;
    }
    // The lambda holds its own shared_ptr, so the core outlives this object when the worker is
    // deleted from its own thread.
    std::shared_ptr<TCore> core = FCore;
    TWorkerThread* self = this;
    // Set before the thread exists so Execute already sees Started true; it is reset when
    // std::thread throws, so Start can be tried again.
    FCore->Started = true;
    try {
        FCore->Thread = std::thread([core, self]() {
            core->ThreadId = std::this_thread::get_id();
            try {
                self->Execute();
            } catch (...) {
                GlobalLogError("TWorkerThread.Execute err: %s",
                               ExceptionText(std::current_exception()).c_str());
            }
            std::unique_ptr<TWorkerThread> owned;
            {
                std::lock_guard<std::mutex> guard(core->Mutex);
                core->Finished = true;
                // Taken under the mutex together with setting Finished, so HandOver either sees
                // the thread finished and deletes the worker itself, or stores it before this
                // point and it is deleted here.
                owned = std::move(core->SelfOwner);
            }
            core->Cond.notify_all();
            owned.reset();  // a released worker is freed here, on its own thread
        });
    } catch (...) {
        FCore->Started = false;
        throw;
    }
    FCore->ThreadId = FCore->Thread.get_id();
}

void TWorkerThread::Terminate() {
    {
        std::lock_guard<std::mutex> lock(FCore->Mutex);
        FCore->Terminated = true;
    }
    FCore->Cond.notify_all();
}

void TWorkerThread::WaitFor() {
    WaitFor(-1);
}

bool TWorkerThread::WaitFor(int ATimeoutMs) {
    // A worker never started has nothing to wait for and counts as ended.
    if (!FCore->Started) return true;
    // Waiting on itself could never succeed, so the current state is returned without waiting.
    if (IsCurrentThread()) return FCore->Finished;
    const bool mainThread = IsMainThread();
    // Example: ATimeoutMs 500 at tick 10000 gives deadline 10500; a negative value means no limit.
    const int64_t deadline = ATimeoutMs < 0 ? INT64_MAX : GetTickCountMs() + ATimeoutMs;
    std::unique_lock<std::mutex> lock(FCore->Mutex);
    while (!FCore->Finished) {
        int64_t left = deadline - GetTickCountMs();
        if (left <= 0) return false;
        // On the main thread the calls queued for it, this worker's Synchronize calls included,
        // would not run during a plain wait, so it runs them and polls every 10 ms.
        if (mainThread) {
            // Keep synchronised calls of the worker running while the main thread waits.
            lock.unlock();
            CheckSynchronize();
            lock.lock();
            if (FCore->Finished) break;
            left = std::min<int64_t>(left, 10);
        }
        // Only a background thread with no limit sleeps until Finished is signalled; every other
        // case wakes at the deadline or at the 10 ms poll.
        if (ATimeoutMs < 0 && !mainThread) {
            FCore->Cond.wait(lock);
        } else {
            FCore->Cond.wait_for(lock, std::chrono::milliseconds(left));
        }
    }
    return true;
}

void TWorkerThread::TerminateAndWait() {
    // From its own thread the wait could never end, so nothing is done, not even Terminate.
    if (IsCurrentThread()) return;
    Terminate();
    WaitFor();
}

bool TWorkerThread::Terminated() const {
    return FCore->Terminated;
}
bool TWorkerThread::Started() const {
    return FCore->Started;
}
bool TWorkerThread::Finished() const {
    return FCore->Finished;
}
bool TWorkerThread::IsRunning() const {
    return FCore->Started && !FCore->Finished;
}
bool TWorkerThread::IsCurrentThread() const {
    return FCore->Started && FCore->ThreadId.load() == std::this_thread::get_id();
}
bool TWorkerThread::FreeOnTerminate() const {
    return FCore->FreeOnTerminate;
}
void TWorkerThread::SetFreeOnTerminate(bool AValue) {
    FCore->FreeOnTerminate = AValue;
}

bool TWorkerThread::SleepUnlessTerminated(int AMs) {
    std::unique_lock<std::mutex> lock(FCore->Mutex);
    // The predicate is checked under the mutex that Terminate also takes, so a Terminate between
    // check and sleep is not lost. Returns false once terminated and true after a full sleep.
    FCore->Cond.wait_for(lock, std::chrono::milliseconds(AMs), [this] { return FCore->Terminated.load(); });
    return !FCore->Terminated;
}

bool TWorkerThread::CallGuarded(const std::function<void()>& AProc) {
    {
        std::lock_guard<std::mutex> lock(FCore->Mutex);
        // Once suppressed, no new callable starts; the count lets SuppressCallbacks wait for those
        // already running.
        if (FCore->Suppressed) return false;
        ++FCore->InCallback;
    }
    // The count drops and waiters wake even when AProc throws; the exception still reaches the
    // caller.
    struct TLeave {
        TCore& Core;
        ~TLeave() {
            {
                std::lock_guard<std::mutex> lock(Core.Mutex);
                --Core.InCallback;
            }
            Core.Cond.notify_all();
        }
    } leave{*FCore};
    if (AProc) AProc();
    return true;
}

void TWorkerThread::SuppressCallbacks(int ATimeoutMs) {
    std::unique_lock<std::mutex> lock(FCore->Mutex);
    FCore->Suppressed = true;
    // On the worker's own thread no wait is done: a callback it is running would keep InCallback
    // above zero until the time-out.
    if (IsCurrentThread()) return;  // called from inside a callback of this worker
    // Waits at most ATimeoutMs (a negative value counts as zero) for running callables to end; any
    // still running after that are left to finish.
    FCore->Cond.wait_for(lock, std::chrono::milliseconds(std::max(ATimeoutMs, 0)),
                         [this] { return FCore->InCallback == 0; });
}

void TWorkerThread::HandOver(std::unique_ptr<TWorkerThread> AThread) {
    if (!AThread) return;
    std::shared_ptr<TCore> core = AThread->FCore;
    {
        std::lock_guard<std::mutex> lock(core->Mutex);
        // Checked under the mutex the thread takes to set Finished, so a running worker is deleted
        // by its thread and a finished one right here.
        if (core->Started && !core->Finished) {
            core->SelfOwner = std::move(AThread);
            return;
        }
    }
    AThread.reset();
}

void TWorkerThread::Synchronize(const TThreadProc& AProc) {
    if (!AProc) return;
    // When CallOnMain reports failure, the call is dropped with a warning and not run on this
    // thread.
    if (!CallOnMain(AProc)) GlobalLogWarning("TWorkerThread.Synchronize: application gone, call dropped");
}

void TWorkerThread::CheckSynchronize() {
    RunWaitingCalls();
}

// ---------------------------------------------------------------- TExecuteThread

TExecuteThread::TExecuteThread(bool ACreateSuspended, bool AFreeOnTerminate, TThreadProc AThreadProc,
                               std::string ALogId, bool ASynFlag)
    : TWorkerThread(AFreeOnTerminate),
      FThreadProc(std::move(AThreadProc)),
      FSynFlag(ASynFlag),
      FLogId(std::move(ALogId)) {
    // Started in this constructor, after every field is set; a suspended worker waits for an
    // explicit Start.
    if (!ACreateSuspended) Start();
}

TExecuteThread::~TExecuteThread() {
    // Waits without limit, so FThreadProc must end for this destructor to return; from its own
    // thread it does not wait.
    TerminateAndWait();
}

void TExecuteThread::Execute() {
    if (!FThreadProc) return;
    try {
        // With FSynFlag the worker thread only passes FThreadProc to the main thread, and the call
        // runs there.
        if (FSynFlag) {
            Synchronize(FThreadProc);
        } else {
            FThreadProc();
        }
    } catch (...) {
        GlobalLogError("TExecuteThread.Execute err: %s,logid:%s",
                       ExceptionText(std::current_exception()).c_str(), FLogId.c_str());
    }
}

// ---------------------------------------------------------------- TLoopThread

TLoopThread::TLoopThread(bool ACreateSuspended, bool AFreeOnTerminate, TThreadProc AThreadProc, bool ASynFlag)
    : TWorkerThread(AFreeOnTerminate), FThreadProc(std::move(AThreadProc)), FSynFlag(ASynFlag) {
    if (!ACreateSuspended) Start();
}

TLoopThread::~TLoopThread() {
    TerminateAndWait();
}

void TLoopThread::Execute() {
    if (!FThreadProc) return;
    try {
        // The proc is called back to back with no pause; any sleeping must come from FThreadProc,
        // and Terminate takes effect only between calls.
        while (!Terminated()) {
            try {
                if (FSynFlag) {
                    Synchronize(FThreadProc);
                } else {
                    FThreadProc();
                }
            } catch (...) {
                GlobalLogError("TLoopThread.Execute err: %s",
                               ExceptionText(std::current_exception()).c_str());
            }
        }
        GlobalLogInfo("TLoopThread.Execute end");
    } catch (...) {
        GlobalLogError("TLoopThread err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- TWaitThread

TWaitThread::TWaitThread() : TWorkerThread(false) {}

TWaitThread::~TWaitThread() {
    TerminateAndWait();
}

void TWaitThread::UpdatePos() {
    // Positions are first counted in 100 ms units. With FMult 1 and a prior position of 3, at 500
    // ms the step is 2 and the position becomes 4; at 300 ms the step is 0 and it also becomes 4.
    // A late or early tick thus moves it by one.
    FCurPos = FCurWaitTime / 100;
    const int step = FCurPos - FPrePos;
    if (step == 0) {
        FCurPos += 1;
    } else if (step == 2) {
        FCurPos -= 1;
    }
    FCurPos = FCurPos / FMult;
    // Clamped so the callbacks never see more than the total passed to FOnPosBegin.
    if (FCurPos > FTotalPos) FCurPos = FTotalPos;
    FPrePos = FCurPos;
    if (FOnPos) CallGuarded([this] { FOnPos(FCurPos); });
}

void TWaitThread::Execute() {
    try {
        FCurWaitTime = 0;
        if (FWaitGap < 100) {
            // Positions are counted in 100 ms units; a smaller gap would divide by zero.
            GlobalLogError("TWaitThread.Execute err: WaitGap %d below 100, 100 used", FWaitGap);
            FWaitGap = 100;
        }
        // Example: FWaitTime 30000 and FWaitGap 1000 give FTotalPos 30 and FMult 10, one position
        // per second.
        FTotalPos = FWaitTime / FWaitGap;
        FMult = FWaitGap / 100;
        // Built before FOnPosBegin runs, so FOnPosEnd is called on every way out below, a break,
        // termination or an exception included, unless callbacks were suppressed.
        struct TEndGuard {
            TWaitThread& Owner;
            ~TEndGuard() {
                try {
                    if (Owner.FOnPosEnd) Owner.CallGuarded(Owner.FOnPosEnd);
                } catch (...) {
                    GlobalLogError("TWaitThread.Execute err: %s",
                                   ExceptionText(std::current_exception()).c_str());
                }
            }
        } endGuard{*this};
        if (FOnPosBegin) CallGuarded([this] { FOnPosBegin(FTotalPos); });
        FTickBegin = GetTickCountMs();
        FPrePos = -1;
        FCurPos = 0;
        int64_t pausedMs = 0;
        // One round is up to ten steps of 100 ms, so FOnInnerStop is asked about once a second.
        while (!Terminated() && FCurWaitTime < FWaitTime) {
            bool innerStop = false;
            if (FOnInnerStop) CallGuarded([this, &innerStop] { innerStop = FOnInnerStop(); });
            if (innerStop) {
                GlobalLogInfo("OnInnerStop");
                break;
            }
            try {
                for (int i = 0; i < 10; ++i) {
                    if (FIsPause) {
                        pausedMs += 100;  // counted, not measured
                    } else {
                        // Elapsed time minus the counted pause, so pausing holds the position
                        // where it was.
                        FCurWaitTime = static_cast<int>(GetTickCountMs() - FTickBegin - pausedMs);
                        UpdatePos();
                        if (FCurWaitTime >= FWaitTime || Terminated()) break;
                    }
                    if (!SleepUnlessTerminated(100)) break;
                }
            } catch (...) {
                GlobalLogError("Wait Thread err: %s", ExceptionText(std::current_exception()).c_str());
            }
        }
        if (Terminated()) GlobalLogInfo("TWaitThread terminated!");
    } catch (...) {
        GlobalLogError("TWaitThread.Execute err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- TTimingThread

TTimingThread::TTimingThread() : TWorkerThread(false) {}

TTimingThread::~TTimingThread() {
    TerminateAndWait();
}

void TTimingThread::Execute() {
    try {
        const int64_t t0 = GetTickCountMs();
        // Times are in milliseconds: FDuration 60000 puts the first point 70000 ms and the second
        // 130000 ms after the start.
        const int64_t point1 = static_cast<int64_t>(FDuration) + 10000;
        const int64_t point2 = point1 + FDuration;
        int64_t elapsed = 0;
        while (!Terminated() && elapsed < point1) {
            // Polling in 200 ms steps means a point can fire up to about 200 ms late.
            SleepUnlessTerminated(200);
            elapsed = GetTickCountMs() - t0;
        }
        // Terminated before the first point: neither callback runs.
        if (Terminated()) return;
        if (FOnTimePoint1End) CallGuarded([this] { FOnTimePoint1End(FSecIndex); });
        while (!Terminated() && elapsed < point2) {
            SleepUnlessTerminated(200);
            elapsed = GetTickCountMs() - t0;
        }
        if (!Terminated() && FOnTimePoint2End) CallGuarded([this] { FOnTimePoint2End(FSecIndex); });
    } catch (...) {
        GlobalLogError("TTimingThread.Execute err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- TCallBackExecuteThread

TCallBackExecuteThread::TCallBackExecuteThread(bool ACreateSuspended, bool AFreeOnTerminate,
                                               TThreadFunc AThreadFunc, TThreadCallBackProc ACallBackProc)
    : TWorkerThread(AFreeOnTerminate),
      FThreadFunc(std::move(AThreadFunc)),
      FCallBackProc(std::move(ACallBackProc)) {
    if (!ACreateSuspended) Start();
}

TCallBackExecuteThread::~TCallBackExecuteThread() {
    TerminateAndWait();
}

void TCallBackExecuteThread::Execute() {
    if (!FThreadFunc) return;
    try {
        const bool r = FThreadFunc();
        // The result is dropped when Terminate came while FThreadFunc ran; the log line below
        // appears only when the callback actually ran.
        if (Terminated()) return;
        if (FCallBackProc && CallGuarded([this, r] { FCallBackProc(r); })) {
            GlobalLogInfo("TCallBackExecuteThread.Execute end");
        }
    } catch (...) {
        GlobalLogError("TCallBackExecuteThread err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- TJobThread

TJobThread::TJobThread(std::string ALogId) : TWorkerThread(false), FLogId(std::move(ALogId)) {
    // Started at once; no Terminate is needed, since closing drains the queue.
    Start();
}

TJobThread::~TJobThread() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // After FClosing no job is accepted, and Execute returns only once the queue is empty, so
        // every job queued before this runs before WaitFor returns.
        FClosing = true;
    }
    FCond.notify_all();
    // Not Terminate: the queued jobs finish first.
    WaitFor();
}

bool TJobThread::Queue(TThreadProc AJob) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // False once the destructor has begun; the job is then not run.
        if (FClosing) return false;
        FJobs.push_back(std::move(AJob));
    }
    FCond.notify_all();
    return true;
}

int TJobThread::Pending() {
    std::lock_guard<std::mutex> lock(FLock);
    // Includes the job running now, so zero means nothing is queued or in progress.
    return static_cast<int>(FJobs.size()) + FRunning;
}

void TJobThread::Execute() {
    for (;;) {
        TThreadProc job;
        {
            std::unique_lock<std::mutex> lock(FLock);
            FCond.wait(lock, [this] { return FClosing || !FJobs.empty(); });
            // Jobs left in the queue still run after closing; only an empty queue ends the thread.
            if (FJobs.empty()) return;  // closing and nothing left
            job = std::move(FJobs.front());
            FJobs.pop_front();
            ++FRunning;
        }
        try {
            if (job) job();
        } catch (...) {
            GlobalLogError("TJobThread.Execute err: %s,logid:%s",
                           ExceptionText(std::current_exception()).c_str(), FLogId.c_str());
        }
        // Decremented under the lock, so Pending never sees the job as neither queued nor running.
        std::lock_guard<std::mutex> lock(FLock);
        --FRunning;
    }
}

// ---------------------------------------------------------------- TReentrantLock

void TReentrantLock::Lock() {
    std::unique_lock<std::mutex> lock(FMutex);
    const std::thread::id me = std::this_thread::get_id();
    // The owner re-entering only raises the count; any other thread waits until the count is back
    // to zero.
    if (FCount > 0 && FOwner == me) {
        ++FCount;
        return;
    }
    FCond.wait(lock, [this] { return FCount == 0; });
    FOwner = me;
    FCount = 1;
}

void TReentrantLock::Unlock() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Unlock with no lock held is ignored; the lock is freed only when the count reaches zero.
        if (FCount == 0) return;
        if (--FCount > 0) return;
        FOwner = std::thread::id();
    }
    FCond.notify_one();
}

// ---------------------------------------------------------------- end functions

void StartFreeOnTerminate(std::unique_ptr<TWorkerThread> AThread) {
    if (!AThread) return;
    // The flag is only recorded; ownership passes through SelfOwner below or through HandOver.
    AThread->SetFreeOnTerminate(true);
    TWorkerThread* raw = AThread.get();
    const bool needStart = !raw->Started();
    if (!needStart) {
        TWorkerThread::HandOver(std::move(AThread));
        return;
    }
    // Hold ownership in the core before the thread can finish.
    {
        std::lock_guard<std::mutex> lock(raw->FCore->Mutex);
        raw->FCore->SelfOwner = std::move(AThread);
    }
    try {
        raw->Start();
    } catch (...) {
        // Start failed, so no thread will take ownership: it is taken back, and the worker is
        // deleted when back leaves scope.
        std::unique_ptr<TWorkerThread> back;
        {
            std::lock_guard<std::mutex> lock(raw->FCore->Mutex);
            back = std::move(raw->FCore->SelfOwner);
        }
        GlobalLogError("StartFreeOnTerminate err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

void FreeThread(const std::string& Name, std::unique_ptr<TWorkerThread> Thread, int TimeoutSec) {
    if (!Thread) return;
    try {
        if (Thread->IsRunning()) {
            // No forced kill exists for a std::thread: ask it to stop, keep its
            // callbacks from running, wait the bounded time, and let a worker
            // that is still busy be freed by its own thread.
            const int timeoutMs = std::max(TimeoutSec, 0) * 1000;
            // One budget covers both steps: time spent in SuppressCallbacks shortens the WaitFor
            // that follows.
            const int64_t deadline = GetTickCountMs() + timeoutMs;
            Thread->Terminate();
            Thread->SuppressCallbacks(timeoutMs);
            if (!Thread->IsCurrentThread()) {
                Thread->WaitFor(static_cast<int>(std::max<int64_t>(deadline - GetTickCountMs(), 0)));
            }
            GlobalLogInfo("线程退出：%s", Name.c_str());
            // Deleted now if it finished in time, otherwise by its own thread when Execute
            // returns.
            TWorkerThread::HandOver(std::move(Thread));
        } else {
            Thread.reset();
        }
    } catch (...) {
        GlobalLogError("FreeThread err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

void FreeThreadSoft(const std::string& Name, std::unique_ptr<TWorkerThread> Thread, int TimeoutSec) {
    if (!Thread) return;
    GlobalLogInfo("FreeThreadSoft id: %s", Name.c_str());
    try {
        if (Thread->IsRunning()) {
            Thread->Terminate();
            if (Thread->IsCurrentThread()) {
                // Ending itself from its own work: it is freed when the work returns.
                GlobalLogInfo("线程中止：%s", Name.c_str());
                TWorkerThread::HandOver(std::move(Thread));
                return;
            }
            // Bounded wait; the reset afterwards runs the destructor, which for the workers here
            // waits through TerminateAndWait.
            Thread->WaitFor(std::max(TimeoutSec, 0) * 1000);
            GlobalLogInfo("线程中止：%s", Name.c_str());
            Thread.reset();
        } else {
            Thread.reset();
            GlobalLogInfo("线程释放：%s", Name.c_str());
        }
    } catch (...) {
        GlobalLogError("FreeThreadSoft err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

void FreeThreadAndWait(const std::string& Name, std::unique_ptr<TWorkerThread> Thread) {
    if (!Thread) return;
    GlobalLogInfo("FreeThreadAndWait 释放线程: %s begin", Name.c_str());
    try {
        Thread->Terminate();
        // From its own thread it cannot wait on itself, so it is handed over and deleted when its
        // work returns.
        if (Thread->IsCurrentThread()) {
            TWorkerThread::HandOver(std::move(Thread));
        } else {
            Thread->WaitFor();
            Thread.reset();
        }
        GlobalLogInfo("FreeThreadAndWait 释放线程: %s end", Name.c_str());
    } catch (...) {
        GlobalLogError("FreeThreadAndWait err: %s", ExceptionText(std::current_exception()).c_str());
    }
}
