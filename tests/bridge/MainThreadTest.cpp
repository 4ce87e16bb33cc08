// The main-thread door: posts, posts to a target that may be gone, calls that
// a worker waits for, and the thread checks.
#include "foundation/uMainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool PumpUntil(const std::function<bool()>& APred, int AMs = 20000) {
    QDeadlineTimer deadline(AMs);
    while (!APred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

TEST(MainThreadDoor, PostsRunOnTheMainThreadUnlessTheirTargetIsGone) {
    std::vector<std::string> order;
    bool allOnMain = true;
    auto kept = std::make_shared<int>(1);
    auto dropped = std::make_shared<int>(2);
    std::thread worker([&] {
        auto note = [&](const char* AName) {
            return [&, AName] {
                allOnMain = allOnMain && IsMainThread();
                order.emplace_back(AName);
            };
        };
        EXPECT_TRUE(PostToMain(note("plain")));
        EXPECT_TRUE(PostToMain(std::weak_ptr<const void>(kept), note("kept")));
        EXPECT_TRUE(PostToMain(std::weak_ptr<const void>(dropped), note("dropped")));
        EXPECT_TRUE(PostToMain(note("last")));
    });
    worker.join();
    dropped.reset();  // gone before the main thread got to its call
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"plain", "kept", "last"}));
    EXPECT_TRUE(allOnMain);

    // On the main thread a post runs on a later turn, never inside the call.
    bool ran = false;
    PostToMain([&] { ran = true; });
    EXPECT_FALSE(ran);
    ASSERT_TRUE(PumpUntil([&] { return ran; }));
}

TEST(MainThreadDoor, AWaitingCallRunsOnTheMainThreadAndHandsBackItsError) {
    std::atomic<bool> onMain{false};
    std::atomic<bool> done{false};
    std::string error;
    std::thread worker([&] {
        EXPECT_TRUE(CallOnMain([&] { onMain = IsMainThread(); }));
        try {
            CallOnMain([] { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        auto gone = std::make_shared<int>(0);
        std::weak_ptr<const void> weak = gone;
        gone.reset();
        EXPECT_FALSE(CallOnMain(weak, [] { ADD_FAILURE() << "a call on a gone target ran"; }));
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(error, "boom");

    // On the main thread the call runs at once.
    bool ran = false;
    EXPECT_TRUE(CallOnMain([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A main thread that waits for a worker runs the worker's waiting call without
// running anything else (no event loop): the posted call stays queued.
TEST(MainThreadDoor, RunWaitingCallsRunsOnlyTheCallsOfWaitingWorkers) {
    bool posted = false;
    PostToMain([&] { posted = true; });
    std::atomic<bool> called{false};
    std::thread worker([&] { CallOnMain([&] { called = true; }); });
    QDeadlineTimer deadline(20000);
    while (!called && !deadline.hasExpired()) {
        RunWaitingCalls();
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_TRUE(called);
    EXPECT_FALSE(posted);
    ASSERT_TRUE(PumpUntil([&] { return posted; }));
}

TEST(MainThreadDoor, ThreadChecksCountCallsOnTheWrongSide) {
    const int before = ThreadCheckViolations();
    AssertMainThread("MainThreadDoor test");
    EXPECT_EQ(ThreadCheckViolations(), before);
    AssertOffMainThread("MainThreadDoor test");
    EXPECT_EQ(ThreadCheckViolations(), before + 1);
    std::thread worker([] {
        AssertOffMainThread("MainThreadDoor test");
        AssertMainThread("MainThreadDoor test");
    });
    worker.join();
    EXPECT_EQ(ThreadCheckViolations(), before + 2);
}

}  // namespace
