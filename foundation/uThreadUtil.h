// Worker threads of the client: one class per pattern of background work, a
// locked list with an idempotent unlock, and the three ways to end a worker.
//
// All workers derive from TWorkerThread (the platform worker base): created
// started or suspended, Start, Terminate (a request flag only; it never
// interrupts the work), WaitFor, Finished, and Synchronize, which runs a
// procedure on the main (Qt) thread and waits for it. Destroying a worker that
// has started and not finished sets Terminated and waits for it; a worker that
// was never started never runs its work.
//
// Ownership: the owner holds a std::unique_ptr. To let a worker free itself
// when its work returns, hand it over with StartFreeOnTerminate. The end
// functions take the worker by value and release it. A worker's own work must
// not destroy its worker object directly; it may hand it to an end function.
// A class derived from TWorkerThread whose work reads its fields calls
// TerminateAndWait() first in its destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Callbacks bound to an object (empty until set; called only when set).
using TThreadProc = std::function<void()>;
using TThreadFunc = std::function<bool()>;
using TThreadCallBackProc = std::function<void(bool ASuc)>;
using TPosBeginEvent = std::function<void(int Max)>;
using TPosEvent = std::function<void(int APos)>;
using TPosEndEvent = std::function<void()>;
using TInnerStopEvent = std::function<bool()>;
using TTimePointEndEvent = std::function<void(int SecIndex)>;

// Milliseconds from a monotonic clock (the tick count the waits measure against).
int64_t GetTickCountMs();

class TWorkerThread {
  public:
    virtual ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    // Starts the work; does nothing (and logs a warning) when already started.
    void Start();
    // Sets Terminated; the work looks at it where its class says.
    void Terminate();
    // Blocks until the work has returned (at once when never started). On the
    // main thread, synchronised calls of the worker keep running meanwhile.
    // Called on the worker's own thread it returns at once.
    void WaitFor();
    // The same with a limit; true when the work has returned (or never started).
    bool WaitFor(int ATimeoutMs);

    bool Terminated() const;
    bool Started() const;
    bool Finished() const;
    // Started and not yet returned.
    bool IsRunning() const;
    // True when called on the worker's own thread.
    bool IsCurrentThread() const;

    bool FreeOnTerminate() const;
    void SetFreeOnTerminate(bool AValue);

    // Runs AProc on the main thread and returns once it has run (CallOnMain
    // of the main-thread door); an exception from AProc is raised again in the
    // caller. Called on the main thread, or when there is no application
    // object, AProc runs at once in the caller. When the application goes
    // away before the call runs, it is dropped.
    static void Synchronize(const TThreadProc& AProc);
    // Runs the calls of workers waiting for the main thread; main thread only.
    static void CheckSynchronize();

  protected:
    TWorkerThread(bool AFreeOnTerminate);
    // The work; exceptions escaping it are logged.
    virtual void Execute() = 0;
    // For destructors of derived classes whose work reads their fields: sets
    // Terminated and waits for the work, except on the worker's own thread.
    void TerminateAndWait();
    // Sleeps AMs milliseconds; wakes early when Terminate is called. Returns
    // false when Terminated.
    bool SleepUnlessTerminated(int AMs);
    // Calls AProc unless callbacks were suppressed (FreeThread); true when called.
    bool CallGuarded(const std::function<void()>& AProc);

  private:
    struct TCore;
    friend void FreeThread(const std::string& Name, std::unique_ptr<TWorkerThread> Thread, int TimeoutSec);
    friend void StartFreeOnTerminate(std::unique_ptr<TWorkerThread> AThread);
    friend void FreeThreadSoft(const std::string& Name, std::unique_ptr<TWorkerThread> Thread,
                               int TimeoutSec);
    friend void FreeThreadAndWait(const std::string& Name, std::unique_ptr<TWorkerThread> Thread);

    // No further guarded callback starts; waits up to ATimeoutMs for one in progress.
    void SuppressCallbacks(int ATimeoutMs);
    // Gives ownership to the worker's thread: freed when its work returns (here at once
    // when it has already returned or never started).
    static void HandOver(std::unique_ptr<TWorkerThread> AThread);

    std::shared_ptr<TCore> FCore;
};

// Runs one procedure once.
class TExecuteThread final : public TWorkerThread {
  public:
    TExecuteThread(bool ACreateSuspended, bool AFreeOnTerminate, TThreadProc AThreadProc,
                   std::string ALogId = "", bool ASynFlag = false);
    ~TExecuteThread() override;

  protected:
    void Execute() override;

  private:
    TThreadProc FThreadProc;
    bool FSynFlag;
    std::string FLogId;
};

// Runs one procedure over and over until Terminated; the procedure paces itself.
class TLoopThread final : public TWorkerThread {
  public:
    TLoopThread(bool ACreateSuspended, bool AFreeOnTerminate, TThreadProc AThreadProc, bool ASynFlag = false);
    ~TLoopThread() override;

  protected:
    void Execute() override;

  private:
    TThreadProc FThreadProc;
    bool FSynFlag;
};

// A timed wait with progress: OnPosBegin(total positions), OnPos every 100 ms,
// OnPosEnd always at the end. Created suspended; set the properties, then Start.
// Callbacks run in the worker.
class TWaitThread final : public TWorkerThread {
  public:
    TWaitThread();
    ~TWaitThread() override;

    int WaitGap() const { return FWaitGap; }
    void SetWaitGap(int AValue) { FWaitGap = AValue; }  // positive multiple of 100
    int WaitTime() const { return FWaitTime; }
    void SetWaitTime(int AValue) { FWaitTime = AValue; }
    const TInnerStopEvent& OnInnerStop() const { return FOnInnerStop; }
    void SetOnInnerStop(TInnerStopEvent AValue) { FOnInnerStop = std::move(AValue); }
    const TPosBeginEvent& OnPosBegin() const { return FOnPosBegin; }
    void SetOnPosBegin(TPosBeginEvent AValue) { FOnPosBegin = std::move(AValue); }
    const TPosEvent& OnPos() const { return FOnPos; }
    void SetOnPos(TPosEvent AValue) { FOnPos = std::move(AValue); }
    const TPosEndEvent& OnPosEnd() const { return FOnPosEnd; }
    void SetOnPosEnd(TPosEndEvent AValue) { FOnPosEnd = std::move(AValue); }
    // The wait is paused (may be set from any thread while it runs).
    bool OnPause() const { return FIsPause.load(); }
    void SetOnPause(bool AValue) { FIsPause.store(AValue); }

  protected:
    void Execute() override;

  private:
    void UpdatePos();

    int FWaitGap = 100;
    int FWaitTime = 0;
    int FCurWaitTime = 0;
    int64_t FTickBegin = 0;
    int FCurPos = 0;
    int FPrePos = -1;
    int FTotalPos = 0;
    int FMult = 1;
    TInnerStopEvent FOnInnerStop;
    TPosEvent FOnPos;
    TPosEndEvent FOnPosEnd;
    TPosBeginEvent FOnPosBegin;
    std::atomic<bool> FIsPause{false};
};

// Fires two deadlines after a section starts: Duration + 10 s and 2 x Duration + 10 s.
// Created suspended; set the properties, then Start. Callbacks run in the worker.
class TTimingThread final : public TWorkerThread {
  public:
    TTimingThread();
    ~TTimingThread() override;

    int Duration() const { return FDuration; }  // milliseconds
    void SetDuration(int AValue) { FDuration = AValue; }
    int SecIndex() const { return FSecIndex; }
    void SetSecIndex(int AValue) { FSecIndex = AValue; }
    const TTimePointEndEvent& OnTimePoint1End() const { return FOnTimePoint1End; }
    void SetOnTimePoint1End(TTimePointEndEvent AValue) { FOnTimePoint1End = std::move(AValue); }
    const TTimePointEndEvent& OnTimePoint2End() const { return FOnTimePoint2End; }
    void SetOnTimePoint2End(TTimePointEndEvent AValue) { FOnTimePoint2End = std::move(AValue); }

  protected:
    void Execute() override;

  private:
    int FDuration = 0;
    int FSecIndex = 0;
    TTimePointEndEvent FOnTimePoint1End;
    TTimePointEndEvent FOnTimePoint2End;
};

// Runs a function in the worker and hands its result to a callback, also in the
// worker, unless Terminated by then.
class TCallBackExecuteThread final : public TWorkerThread {
  public:
    TCallBackExecuteThread(bool ACreateSuspended, bool AFreeOnTerminate, TThreadFunc AThreadFunc,
                           TThreadCallBackProc ACallBackProc);
    ~TCallBackExecuteThread() override;

  protected:
    void Execute() override;

  private:
    TThreadFunc FThreadFunc;
    TThreadCallBackProc FCallBackProc;
};

// Runs queued jobs one after another on one worker, in the order they were
// queued (the packing of answer packages, so that two packs never update one
// package at once). Started by the constructor. The destructor takes no new
// jobs, lets the queued ones finish, then ends the worker; exceptions of a job
// are logged and the next job runs.
class TJobThread final : public TWorkerThread {
  public:
    explicit TJobThread(std::string ALogId);
    ~TJobThread() override;

    // Any thread; false (the job dropped) once the worker is ending.
    bool Queue(TThreadProc AJob);
    // Jobs queued and not yet finished.
    int Pending();

  protected:
    void Execute() override;

  private:
    std::string FLogId;
    std::mutex FLock;
    std::condition_variable FCond;
    std::deque<TThreadProc> FJobs;
    int FRunning = 0;
    bool FClosing = false;
};

// A lock that the same thread may take again, and that any thread may release
// (the list's IsLocked flag is not owned by a thread).
class TReentrantLock {
  public:
    void Lock();
    void Unlock();  // releases one level; does nothing when not held

  private:
    std::mutex FMutex;
    std::condition_variable FCond;
    std::thread::id FOwner;
    int FCount = 0;
};

// A lock-protected list. LockList takes the lock and sets IsLocked; UnlockList
// releases only when IsLocked is set, so a second unlock is harmless.
template <class T>
class TQlrThreadList {
  public:
    std::vector<T>& LockList() {
        FLock.Lock();
        FIsLocked = true;
        return FList;
    }
    void UnlockList() {
        if (FIsLocked.exchange(false)) FLock.Unlock();
    }
    bool IsLocked() const { return FIsLocked.load(); }
    void SetIsLocked(bool AValue) { FIsLocked = AValue; }

    // Single operations under the lock (they leave IsLocked alone).
    void Add(T AItem) {
        FLock.Lock();
        FList.push_back(std::move(AItem));
        FLock.Unlock();
    }
    void Clear() {
        FLock.Lock();
        FList.clear();
        FLock.Unlock();
    }
    size_t Count() {
        FLock.Lock();
        size_t n = FList.size();
        FLock.Unlock();
        return n;
    }

  private:
    TReentrantLock FLock;
    std::vector<T> FList;
    std::atomic<bool> FIsLocked{false};
};

// Hands a worker to its own thread, which frees it when the work returns;
// starts it when it was created suspended.
void StartFreeOnTerminate(std::unique_ptr<TWorkerThread> AThread);

// Hard end: sets Terminated, suppresses every callback not yet begun, waits up to
// TimeoutSec seconds; a worker still running then is released by its own thread
// when its work returns (never killed). Logs "线程退出：%s". Null: nothing.
void FreeThread(const std::string& Name, std::unique_ptr<TWorkerThread> Thread, int TimeoutSec);
// Bounded cooperative end: sets Terminated, waits up to TimeoutSec seconds, then
// destroys the worker (which waits for it). Null: nothing.
void FreeThreadSoft(const std::string& Name, std::unique_ptr<TWorkerThread> Thread, int TimeoutSec);
// Unbounded cooperative end: sets Terminated, waits, destroys. Null: nothing.
void FreeThreadAndWait(const std::string& Name, std::unique_ptr<TWorkerThread> Thread);
