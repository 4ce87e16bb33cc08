/*
 * Tests the worker-thread helpers: the progress reports of TWaitThread under pause, inner stop,
 * Terminate and destruction; the two time points of TTimingThread; whether TCallBackExecuteThread
 * hands its result on; the FreeThread family's timeouts and log lines; exception logging and
 * main-thread execution in TExecuteThread; and the lock of TQlrThreadList. TWaitProbe records
 * callbacks under a mutex and condition variable, so tests wait on events with generous bounds
 * rather than fixed sleeps. TFreedSignal shows when a worker's callable has been destroyed.
 * LogCapture checks the lines the helpers log.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "foundation/uCommFunc.h"
#include "foundation/uThreadUtil.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

// Records the callbacks of a wait worker; Wait* block on events with generous bounds.
struct TWaitProbe {
    // Guards every field below, because the callbacks run on the worker thread while the test
    // reads from its own.
    std::mutex M;
    std::condition_variable C;
    std::vector<int> Begins, Positions;
    int Ends = 0;
    // Set by the test; PositionsWhilePaused counts positions that arrive while it is true, so a
    // pause that leaks progress shows up as a nonzero count.
    bool Paused = false;
    int PositionsWhilePaused = 0;

    // Each test attaches before Start, so the callbacks are in place before the worker can report
    // anything.
    void Attach(TWaitThread& t) {
        t.SetOnPosBegin([this](int max) {
            std::lock_guard<std::mutex> l(M);
            Begins.push_back(max);
        });
        t.SetOnPos([this](int pos) {
            std::lock_guard<std::mutex> l(M);
            Positions.push_back(pos);
            if (Paused) ++PositionsWhilePaused;
            // Wakes WaitPositions; the end callback wakes WaitEnd in the same way.
            C.notify_all();
        });
        t.SetOnPosEnd([this] {
            std::lock_guard<std::mutex> l(M);
            ++Ends;
            C.notify_all();
        });
    }
    // Returns false if the limit passes with no end; the predicate also covers an end that came
    // before the wait began.
    bool WaitEnd(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(M);
        return C.wait_for(l, limit, [this] { return Ends > 0; });
    }
    // True once at least n positions have been recorded, so earlier positions also satisfy it.
    bool WaitPositions(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(M);
        return C.wait_for(l, limit, [&] { return Positions.size() >= n; });
    }
};

// Sets a promise when the last copy of the callable that holds it goes away,
// i.e. when the worker that owns the callable has been freed.
struct TFreedSignal {
    // The destructor sets the promise exactly once, when the last shared_ptr to this object is
    // dropped.
    std::shared_ptr<std::promise<void>> P = std::make_shared<std::promise<void>>();
    ~TFreedSignal() { P->set_value(); }
};

// Milliseconds elapsed since t0, both read from GetTickCountMs.
int64_t MsSince(int64_t t0) {
    return GetTickCountMs() - t0;
}

}  // namespace

// With the default gap, a 1000 ms wait is announced as a maximum of 10; the 900 ms lower bound
// leaves slack for the tick clock.
TEST(ThreadWait, ReportsPositionsUpToTotalThenEnds) {
    TWaitProbe probe;
    TWaitThread t;
    t.SetWaitTime(1000);
    probe.Attach(t);
    const int64_t t0 = GetTickCountMs();
    t.Start();
    ASSERT_TRUE(probe.WaitEnd(20s));
    const int64_t elapsed = MsSince(t0);
    // Joins the worker before the fields are read, so no callback can still be writing.
    t.WaitFor();
    EXPECT_GE(elapsed, 900);
    std::lock_guard<std::mutex> l(probe.M);
    EXPECT_EQ(probe.Begins, std::vector<int>{10});
    EXPECT_EQ(probe.Ends, 1);
    ASSERT_FALSE(probe.Positions.empty());
    for (size_t i = 0; i < probe.Positions.size(); ++i) {
        EXPECT_LE(probe.Positions[i], 10);
        if (i > 0) {
            EXPECT_GE(probe.Positions[i], probe.Positions[i - 1]);
        }
    }
    // A late measurement is smoothed by one step, so the last position may stay one short.
    EXPECT_GE(probe.Positions.back(), 9);
}

// A wait time of zero still sends one begin (maximum 0) and one end, with no positions in between.
TEST(ThreadWait, ZeroTimeAndGapOfOneSecond) {
    {
        TWaitProbe probe;
        TWaitThread t;
        probe.Attach(t);
        t.Start();
        ASSERT_TRUE(probe.WaitEnd(10s));
        t.WaitFor();
        EXPECT_EQ(probe.Begins, std::vector<int>{0});
        EXPECT_TRUE(probe.Positions.empty());
    }
    {
        TWaitProbe probe;
        TWaitThread t;
        // A 1000 ms gap over 10000 ms also gives a maximum of 10, so the maximum is the wait time
        // divided by the gap.
        t.SetWaitGap(1000);
        t.SetWaitTime(10000);
        probe.Attach(t);
        t.Start();
        ASSERT_TRUE(probe.WaitPositions(1, 10s));
        // Terminates after the first position arrives, so at most one second has been measured
        // when it stops.
        t.Terminate();
        ASSERT_TRUE(probe.WaitEnd(10s));
        t.WaitFor();
        EXPECT_EQ(probe.Begins, std::vector<int>{10});
        for (int p : probe.Positions) EXPECT_LE(p, 1);  // only the first second was measured
    }
}

// Paused time is not counted as waiting: no position arrives during the 700 ms pause, and the
// total must be at least 1000 ms.
TEST(ThreadWait, PauseStopsProgressAndExtendsTheWait) {
    TWaitProbe probe;
    TWaitThread t;
    t.SetWaitTime(500);
    probe.Attach(t);
    {
        // Paused is set under the lock before the pause begins, so any position reported during
        // the pause is counted.
        std::lock_guard<std::mutex> l(probe.M);
        probe.Paused = true;
    }
    // Pausing before Start means the worker begins paused.
    t.SetOnPause(true);
    const int64_t t0 = GetTickCountMs();
    t.Start();
    std::this_thread::sleep_for(700ms);  // hold the pause; only a lower bound is checked
    {
        std::lock_guard<std::mutex> l(probe.M);
        EXPECT_EQ(probe.PositionsWhilePaused, 0);
        EXPECT_EQ(probe.Ends, 0);
        probe.Paused = false;
    }
    t.SetOnPause(false);
    ASSERT_TRUE(probe.WaitEnd(20s));
    EXPECT_GE(MsSince(t0), 1000);  // 500 ms of waiting plus the counted pause
    EXPECT_FALSE(probe.Positions.empty());
}

TEST(ThreadWait, InnerStopAndTerminateEndEarlyWithEndCallback) {
    // One capture spans all three blocks, so Contains also sees lines logged by earlier blocks.
    LogCapture log;
    {
        TWaitProbe probe;
        TWaitThread t;
        t.SetWaitTime(60000);
        std::atomic<bool> stop{false};
        // The worker polls this callback; once it returns true, the 60 s wait ends early, the end
        // callback runs and an info line naming OnInnerStop is logged.
        t.SetOnInnerStop([&stop] { return stop.load(); });
        probe.Attach(t);
        t.Start();
        ASSERT_TRUE(probe.WaitPositions(1, 10s));
        const int64_t t0 = GetTickCountMs();
        stop = true;
        ASSERT_TRUE(probe.WaitEnd(20s));
        EXPECT_LT(MsSince(t0), 20000);
        t.WaitFor();
        EXPECT_TRUE(log.Contains("[INF]", "OnInnerStop"));
    }
    {
        TWaitProbe probe;
        auto t = std::make_unique<TWaitThread>();
        t->SetWaitTime(60000);
        probe.Attach(*t);
        t->Start();
        ASSERT_TRUE(probe.WaitPositions(1, 10s));
        t->Terminate();
        ASSERT_TRUE(t->WaitFor(10000));
        EXPECT_EQ(probe.Ends, 1);
        EXPECT_TRUE(log.Contains("[INF]", "TWaitThread terminated!"));
    }
    {
        // Destroying a running wait terminates it and waits; the end callback still runs.
        TWaitProbe probe;
        auto t = std::make_unique<TWaitThread>();
        t->SetWaitTime(60000);
        probe.Attach(*t);
        t->Start();
        // The destructor terminates and joins the worker, so Ends is already 1 when reset returns.
        t.reset();
        EXPECT_EQ(probe.Ends, 1);
    }
}

// Terminated right after Start with a 60 s duration, neither point has come, so neither callback
// may run.
TEST(ThreadTiming, TerminatedBeforeFirstPointCallsNeither) {
    std::atomic<int> calls{0};
    TTimingThread t;
    t.SetDuration(60000);
    t.SetSecIndex(3);
    t.SetOnTimePoint1End([&](int) { ++calls; });
    t.SetOnTimePoint2End([&](int) { ++calls; });
    t.Start();
    t.Terminate();
    EXPECT_TRUE(t.WaitFor(10000));
    EXPECT_EQ(calls, 0);
}

// Point 1 fires before point 2, and both receive the section index set with SetSecIndex.
TEST(ThreadTiming, BothPointsFireInOrderWithTheSection) {
    // Duration 0: both points fall 10 s after the start.
    std::mutex m;
    std::condition_variable c;
    std::vector<std::pair<int, int>> calls;  // (point, section)
    TTimingThread t;
    t.SetDuration(0);
    t.SetSecIndex(7);
    t.SetOnTimePoint1End([&](int sec) {
        std::lock_guard<std::mutex> l(m);
        calls.emplace_back(1, sec);
    });
    t.SetOnTimePoint2End([&](int sec) {
        std::lock_guard<std::mutex> l(m);
        calls.emplace_back(2, sec);
        c.notify_all();
    });
    const int64_t t0 = GetTickCountMs();
    t.Start();
    std::unique_lock<std::mutex> l(m);
    // Only the second callback notifies, so the wait ends when both have been recorded; 120 s is a
    // generous bound.
    ASSERT_TRUE(c.wait_for(l, 120s, [&] { return calls.size() == 2; }));
    // 9900 rather than 10000 ms allows for tick-clock granularity.
    EXPECT_GE(MsSince(t0), 9900);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 7}, {2, 7}}));
}

TEST(ThreadCallBack, ResultReachesCallbackUnlessTerminated) {
    {
        std::promise<bool> got;
        // Created not suspended, so the work starts at once and its true result reaches the
        // callback.
        TCallBackExecuteThread t(
            false, false, [] { return true; }, [&](bool ok) { got.set_value(ok); });
        auto f = got.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    {
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::atomic<int> callbacks{0};
        TCallBackExecuteThread t(
            false, false,
            [gate] {
                gate.wait();
                return true;
            },
            [&](bool) { ++callbacks; });
        // Terminate comes while the work is blocked on the gate; once released, the work returns
        // true, yet the callback must not run.
        t.Terminate();
        release.set_value();
        ASSERT_TRUE(t.WaitFor(10000));
        EXPECT_EQ(callbacks, 0);
    }
    {
        // Created suspended and destroyed before Start: the work never runs.
        std::atomic<int> runs{0};
        {
            // A first argument of true creates the worker suspended; it is destroyed without
            // Start, so runs stays 0.
            TCallBackExecuteThread t(
                true, false, [&] { return ++runs > 0; }, nullptr);
        }
        EXPECT_EQ(runs, 0);
    }
}

TEST(ThreadFree, FreeThreadReturnsWithinTimeoutAndSuppressesCallback) {
    // The worker's function never returns until the test lets it go.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    auto callbacks = std::make_shared<std::atomic<int>>(0);
    auto freed = std::make_shared<TFreedSignal>();
    std::future<void> freedFuture = freed->P->get_future();
    auto t = std::make_unique<TCallBackExecuteThread>(
        false, false,
        [gate, freed] {
            gate.wait();
            return true;
        },
        [callbacks](bool) { ++*callbacks; });
    // Dropping the test's reference leaves the lambda as the only owner, so freedFuture becomes
    // ready only when the worker's callable is destroyed.
    freed.reset();

    LogCapture log;
    const int64_t t0 = GetTickCountMs();
    // With a timeout of 1, FreeThread gives up on the blocked worker after roughly a second, logs
    // an info line naming the id and returns without freeing it.
    FreeThread("NeverEnding", std::move(t), 1);
    const int64_t took = MsSince(t0);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 10000);
    EXPECT_TRUE(log.Contains("[INF]", "线程退出：NeverEnding"));

    // The worker is released by its own thread once its work returns.
    EXPECT_NE(freedFuture.wait_for(0ms), std::future_status::ready);
    release->set_value();
    ASSERT_EQ(freedFuture.wait_for(20s), std::future_status::ready);
    // The work returned true after release, but the abandoned worker still suppresses its
    // callback.
    EXPECT_EQ(*callbacks, 0);
}

// A null worker is a no-op for all three free functions: none of them logs anything with the id.
TEST(ThreadFree, FreeThreadOnFinishedOrNullWorker) {
    LogCapture log;
    FreeThread("Null", nullptr, 1);
    FreeThreadSoft("Null", nullptr, 1);
    FreeThreadAndWait("Null", nullptr);
    EXPECT_EQ(log.Count("Null"), 0);

    std::promise<bool> got;
    auto t = std::make_unique<TCallBackExecuteThread>(
        false, false, [] { return false; }, [&](bool ok) { got.set_value(ok); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(t->WaitFor(10000));
    const int64_t t0 = GetTickCountMs();
    // The worker has already finished, so FreeThread returns well inside its 5-unit timeout.
    FreeThread("Done", std::move(t), 5);
    EXPECT_LT(MsSince(t0), 4000);  // nothing to wait for
}

TEST(ThreadFree, SoftAndWaitingEndsStopCooperativeWorkers) {
    LogCapture log;
    {
        auto passes = std::make_shared<std::atomic<int>>(0);
        auto t = std::make_unique<TLoopThread>(false, false, [passes] {
            ++*passes;
            std::this_thread::sleep_for(20ms);
        });
        while (*passes == 0) std::this_thread::sleep_for(5ms);
        FreeThreadSoft("Loop", std::move(t), 5);
        const int after = *passes;
        std::this_thread::sleep_for(100ms);
        // No pass during the next 100 ms shows that FreeThreadSoft stopped the loop before
        // returning.
        EXPECT_EQ(*passes, after);  // the loop has ended
        EXPECT_TRUE(log.Contains("[INF]", "FreeThreadSoft id: Loop"));
        EXPECT_TRUE(log.Contains("[INF]", "线程中止：Loop"));
        EXPECT_TRUE(log.Contains("[INF]", "TLoopThread.Execute end"));
    }
    {
        TWaitProbe probe;
        auto t = std::make_unique<TWaitThread>();
        t->SetWaitTime(60000);
        probe.Attach(*t);
        t->Start();
        // Returns only after the 60 s wait has been ended and the worker has reported its end.
        FreeThreadAndWait("Wait", std::move(t));
        EXPECT_EQ(probe.Ends, 1);  // waited for the worker, which still reported its end
        EXPECT_TRUE(log.Contains("[INF]", "FreeThreadAndWait 释放线程: Wait end"));
    }
    {
        auto t = std::make_unique<TExecuteThread>(
            false, false, [] {}, "Quick");
        ASSERT_TRUE(t->WaitFor(10000));
        // An already finished worker is freed at once, with the release line logged.
        FreeThreadSoft("Quick", std::move(t), 1);
        EXPECT_TRUE(log.Contains("[INF]", "线程释放：Quick"));
    }
}

TEST(ThreadFree, FreeOnTerminateWorkerFreesItself) {
    auto freed = std::make_shared<TFreedSignal>();
    std::future<void> freedFuture = freed->P->get_future();
    // The worker is created suspended and set to free itself; StartFreeOnTerminate hands it over,
    // and freedFuture shows that it was deleted after running.
    StartFreeOnTerminate(std::make_unique<TExecuteThread>(
        true, true, [freed] {}, "RestoreFlow"));
    freed.reset();
    EXPECT_EQ(freedFuture.wait_for(20s), std::future_status::ready);
}

// An exception from the work is caught by the worker and logged as an error, with the log id
// appended to the message.
TEST(ThreadExecute, ExceptionIsLoggedWithLogId) {
    LogCapture log;
    TExecuteThread t(
        false, false, [] { throw std::runtime_error("boom"); }, "FEvalThread");
    ASSERT_TRUE(t.WaitFor(10000));
    EXPECT_TRUE(log.Contains("[ERR]", "TExecuteThread.Execute err: boom,logid:FEvalThread"));
}

TEST(ThreadExecute, SynchronisedWorkRunsOnTheMainThread) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // The worker needs a main thread with a Qt application; the last constructor argument true
    // runs the work there instead of on the worker thread.
    QCoreApplication app(argc, argv);
    QThread* mainThread = QThread::currentThread();

    // The main thread pumps events in SyncDelay until the work has run there.
    std::atomic<bool> ran{false};
    std::atomic<bool> onMain{false};
    TExecuteThread t(
        false, false,
        [&] {
            onMain = QThread::currentThread() == mainThread;
            ran = true;
        },
        "Sync", true);
    SyncDelay(0, 0, [&](int, int) { return ran.load(); });
    EXPECT_TRUE(onMain);
    t.WaitFor();

    // Destroying a worker blocked in a synchronised call from the main thread,
    // with no event loop running, neither deadlocks nor skips the call.
    std::atomic<bool> ran2{false};
    auto t2 = std::make_unique<TExecuteThread>(
        false, false, [&] { ran2 = QThread::currentThread() == mainThread; }, "Sync2", true);
    // Destroyed on the main thread while its synchronised call is pending: the destructor must
    // still get the work run on the main thread before it returns.
    t2.reset();
    EXPECT_TRUE(ran2);
}

// LockList returns the locked container; a second UnlockList does nothing; the lock may be
// released by a thread other than its holder, and it is re-entrant on one thread.
TEST(ThreadList, SecondUnlockIsHarmlessAndAnyThreadMayRelease) {
    TQlrThreadList<int> list;
    list.LockList().push_back(1);
    EXPECT_TRUE(list.IsLocked());
    list.UnlockList();
    list.UnlockList();
    EXPECT_FALSE(list.IsLocked());

    // Another thread can take it now.
    auto other = std::async(std::launch::async, [&] {
        list.LockList().push_back(2);
        list.UnlockList();
    });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(list.Count(), 2u);

    // A lock left held by a worker is released by a cleanup path that checks IsLocked.
    std::async(std::launch::async, [&] { list.LockList(); }).wait();
    EXPECT_TRUE(list.IsLocked());
    if (list.IsLocked()) list.UnlockList();
    auto again = std::async(std::launch::async, [&] {
        list.LockList();
        list.UnlockList();
    });
    // Had the cleanup unlock not released it, this task would block and the wait would time out.
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);

    // Re-entrant on one thread.
    auto& items = list.LockList();
    // Add locks again on the thread that already holds the lock, so it must not deadlock; items
    // sees the new element.
    list.Add(3);
    EXPECT_EQ(items.size(), 3u);
    list.UnlockList();
}
