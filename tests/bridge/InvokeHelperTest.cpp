#include "foundation/InvokeHelper.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the main thread's events until APred holds; false after the deadline.
bool PumpUntil(const std::function<bool()>& APred, int AMs = 20000) {
    QDeadlineTimer deadline(AMs);
    while (!APred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Spins without running events (the main thread is "busy") until APred holds.
bool SpinUntil(const std::function<bool()>& APred, int AMs = 20000) {
    QDeadlineTimer deadline(AMs);
    while (!APred()) {
        if (deadline.hasExpired()) return false;
        std::this_thread::yield();
    }
    return true;
}

class InvokeHelperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(FHelper.Init()); }
    TInvokeHelper FHelper;
};

TEST(TVariantTest, KindsAndConversions) {
    EXPECT_EQ(TVariant(WMWAITBEGIN).Kind(), TVariant::vkInt);
    EXPECT_EQ(TVariant(7L).AsInt(), 7);
    EXPECT_TRUE(TVariant(true).IsBool());
    EXPECT_TRUE(TVariant(0.25).IsReal());
    EXPECT_TRUE(TVariant("x").IsString());
    EXPECT_TRUE(TVariant(std::string("x")).IsString());

    EXPECT_EQ(TVariant(2.6).AsInt(), 3);
    EXPECT_EQ(TVariant(" 42 ").AsInt(), 42);
    EXPECT_EQ(TVariant("12.5").AsInt(), 13);
    EXPECT_EQ(TVariant("abc").AsInt(), 0);
    EXPECT_DOUBLE_EQ(TVariant("0.5").AsReal(), 0.5);
    EXPECT_TRUE(TVariant("TRUE").AsBool());
    EXPECT_TRUE(TVariant("1").AsBool());
    EXPECT_FALSE(TVariant("0").AsBool());
    EXPECT_FALSE(TVariant("no").AsBool());
    EXPECT_EQ(TVariant(-3).AsString(), "-3");
    EXPECT_EQ(TVariant(0.5).AsString(), "0.5");
    EXPECT_EQ(TVariant(true).AsString(), "True");
    EXPECT_EQ(TVariant("听力").AsString(), "听力");
}

TEST_F(InvokeHelperTest, MainThreadSyncIsImmediateAndAsyncRunsLater) {
    std::vector<int> seen;
    FHelper.SetOnNofityUI([&](const TVarArray& a) { seen.push_back(static_cast<int>(a.at(0).AsInt())); });

    FHelper.NotifyUISync({WMWAITBEGIN, 1, 100});
    ASSERT_EQ(seen, std::vector<int>({WMWAITBEGIN}));

    bool ran = false;
    FHelper.InvokeSync({}, [&](const TVarArray&) { ran = true; });
    EXPECT_TRUE(ran);

    FHelper.NotifyUIASync({WMWAITEND, 1});
    EXPECT_EQ(seen.size(), 1u) << "an asynchronous notification must not run before the call returns";
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), WMWAITEND);
}

TEST_F(InvokeHelperTest, SyncFromWorkerOvertakesQueuedAsyncCalls) {
    std::vector<std::string> order;
    auto record = [&](const TVarArray& a) { order.push_back(a.at(0).AsString()); };
    // The main thread is busy: three calls wait in its queue.
    for (const char* name : {"a1", "a2", "a3"}) FHelper.InvokeAsync({name}, record);

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        FHelper.InvokeSync({"sync"}, record);
        returned = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return FHelper.WaitingSyncCalls() == 1; }));
    EXPECT_FALSE(returned);

    ASSERT_TRUE(PumpUntil([&] { return order.size() == 4; }));
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(order, std::vector<std::string>({"sync", "a1", "a2", "a3"}));
}

TEST_F(InvokeHelperTest, SyncFromWorkerOvertakesTheRestOfABatchBeingDelivered) {
    std::vector<std::string> order;
    auto record = [&](const TVarArray& a) { order.push_back(a.at(0).AsString()); };
    std::thread worker;
    // While the first queued call runs, a worker asks for a synchronous call;
    // it must run before the calls queued behind the running one.
    FHelper.InvokeAsync({"a1"}, [&](const TVarArray& a) {
        record(a);
        worker = std::thread([&] { FHelper.InvokeSync({"sync"}, record); });
        SpinUntil([&] { return FHelper.WaitingSyncCalls() == 1; });
    });
    for (const char* name : {"a2", "a3"}) FHelper.InvokeAsync({name}, record);
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 4; }));
    worker.join();
    EXPECT_EQ(order, std::vector<std::string>({"a1", "sync", "a2", "a3"}));
}

TEST_F(InvokeHelperTest, AsyncCallsFromAWorkerKeepTheirOrderAndTheirCopies) {
    constexpr int kCalls = 1000;
    std::vector<int> order;
    std::vector<std::string> texts;
    Qt::HANDLE mainThread = QThread::currentThreadId();
    bool allOnMain = true;
    std::thread worker([&] {
        for (int i = 0; i < kCalls; ++i) {
            std::string text = "第" + std::to_string(i) + "条 \"quoted\" \\ \r\n";
            FHelper.InvokeAsync({i, text, true, 0.5}, [&](const TVarArray& a) {
                allOnMain = allOnMain && QThread::currentThreadId() == mainThread;
                order.push_back(static_cast<int>(a.at(0).AsInt()));
                texts.push_back(a.at(1).AsString());
            });
            text.assign("overwritten");  // the queued call holds its own copy
        }
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(order.size()) == kCalls; }));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(order[i], i);
        ASSERT_EQ(texts[i], "第" + std::to_string(i) + "条 \"quoted\" \\ \r\n");
    }
}

TEST_F(InvokeHelperTest, NotificationsReachTheReceiverOrAreConsumedWithoutOne) {
    // No receiver: consumed without effect, from any thread, both ways.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        FHelper.NotifyUISync({WMEXAMEND});
        FHelper.NotifyUIASync({WMRECORDEND});
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    QCoreApplication::processEvents();

    std::vector<TVarArray> got;
    FHelper.SetOnNofityUI([&](const TVarArray& a) { got.push_back(a); });
    std::thread worker2([&] { FHelper.NotifyUISync({WMVOICEADJUST, true, 3}); });
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 1; }));
    worker2.join();
    EXPECT_EQ(got[0], TVarArray({WMVOICEADJUST, true, 3}));
}

TEST_F(InvokeHelperTest, AThrowingCallStillReleasesTheWorker) {
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        FHelper.InvokeSync({}, [](const TVarArray&) { throw std::runtime_error("boom"); });
        returned = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    worker.join();
}

TEST(InvokeHelperLifeTest, InitRefusesAWorkerThreadAndCallsWithoutWindowDoNothing) {
    TInvokeHelper helper;
    bool initResult = true;
    bool ran = false;
    std::thread worker([&] {
        initResult = helper.Init();
        helper.InvokeSync({}, [&](const TVarArray&) { ran = true; });  // no window: dropped
        helper.InvokeAsync({}, [&](const TVarArray&) { ran = true; });
    });
    worker.join();
    EXPECT_FALSE(initResult);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(InvokeHelperLifeTest, DestroyingTheHelperReleasesAWaitingWorker) {
    auto helper = std::make_unique<TInvokeHelper>();
    ASSERT_TRUE(helper->Init());
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        helper->InvokeSync({}, [&](const TVarArray&) { ran = true; });
        returned = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return helper->WaitingSyncCalls() == 1; }));
    helper.reset();  // the main thread never ran its events
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(InvokeHelperLifeTest, AfterTheApplicationQuitsWorkersAreNotBlocked) {
    TInvokeHelper helper;
    ASSERT_TRUE(helper.Init());
    std::atomic<int> ran{0};
    std::atomic<bool> waiting{false};
    std::thread worker;
    // Inside the event loop a worker blocks on a call that the loop will not
    // run before it quits; leaving exec() must release it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            worker = std::thread([&] {
                waiting = true;
                helper.InvokeSync({}, [&](const TVarArray&) { ++ran; });
            });
            SpinUntil([&] { return helper.WaitingSyncCalls() == 1; });
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
    QCoreApplication::exec();
    // The call may have run before exec() returned or have been dropped; the
    // worker must be free either way, and later calls must not block.
    worker.join();
    EXPECT_LE(ran.load(), 1);
    std::thread late([&] { helper.InvokeSync({}, [&](const TVarArray&) { ++ran; }); });
    late.join();
}

// Asynchronous calls follow the synchronous ones: once the application has
// left its loop, a worker's call is dropped instead of queued for a main
// thread that is tearing down the objects the call would touch.
TEST(InvokeHelperLifeTest, AfterTheApplicationQuitsAsyncCallsAreDropped) {
    TInvokeHelper helper;
    ASSERT_TRUE(helper.Init());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QCoreApplication::exec();
    std::atomic<int> ran{0};
    std::thread worker([&] {
        helper.InvokeAsync({}, [&](const TVarArray&) { ++ran; });
        helper.NotifyUIASync({WMEXAMEND});
    });
    worker.join();
    helper.SetOnNofityUI([&](const TVarArray&) { ++ran; });
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
