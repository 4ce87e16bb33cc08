// Section synchronisation: delivery worker, retries, one delivery at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/uThreadUtil.h"
#include "policy/PolicyTestUtil.h"
#include "serverlink/uSectionSyncManager.h"
#include "support/LogCapture.h"

using namespace policytest;

namespace {

constexpr const char* kSeatKey = "127.0.0.1_07";

// The manager is built from a service address and st_None rather than a service object, and every
// report is expected to be delivered right away: two service lines, no error lines, and empty
// duration text.
TEST(SectionSyncManager, NoServiceDeliversEveryReportAtOnce) {
    LogCapture log;
    TSectionSyncManager manager("http://127.0.0.1:80/lyreweb/SectionSynchronize.asmx", kSeatKey, st_None);
    manager.SetCurrentSection(kSeatKey, 1, "s1", ss_Begin, /*IsSync=*/true);
    manager.SetCurrentSection(kSeatKey, 1, "s1", ss_End, /*IsSync=*/true);
    EXPECT_EQ(manager.GetSectionDuration(), "");
    manager.ClearSection();

    EXPECT_TRUE(log.Contains("", "SetCurrentSection enter,SecName: s1; SecState: ss_Begin"));
    EXPECT_TRUE(log.Contains("", "SetCurrentSectionService, SecName: s1; SecState: ss_Begin"));
    EXPECT_TRUE(log.Contains("", "SetCurrentSectionService成功！, SecName: s1; SecState: ss_Begin"));
    EXPECT_TRUE(log.Contains("", "SetCurrentSectionService成功！, SecName: s1; SecState: ss_End"));
    // The trailing comma matches only the attempt lines. In the success line "成功！" comes between
    // the name and the comma, so the two ss_Begin/ss_End reports count exactly 2.
    EXPECT_EQ(log.Count("SetCurrentSectionService,"), 2);
    EXPECT_EQ(log.Count("[ERR]"), 0);
}

TEST(SectionSyncManager, FailingServiceIsTriedFiveTimesThenGivenUp) {
    LogCapture log;
    auto calls = std::make_shared<TSyncCalls>();
    // The predicate returns true for every call, so each delivery attempt raises inside the
    // recording service.
    TSectionSyncManager manager(
        std::make_unique<TRecordingSyncServ>(calls, [](const TSyncCall&) { return true; }), kSeatKey);
    const auto t0 = std::chrono::steady_clock::now();
    // IsSync=true makes this call block until the worker has run through all its attempts, which
    // is what makes the elapsed time measurable here.
    manager.SetCurrentSection(kSeatKey, 2, "s2", ss_Exception, /*IsSync=*/true);
    const auto waited = std::chrono::steady_clock::now() - t0;

    // The waiting report returns only after the last attempt: four gaps of 200 ms.
    EXPECT_EQ(calls->Calls().size(), 5u);
    // Five attempts have four gaps between them, so the lower bound is 4 × kRetryGapMs. Sleeping
    // is not counted for the attempts themselves.
    EXPECT_GE(waited, std::chrono::milliseconds(4 * TSetCurrentSectionTh::kRetryGapMs));
    for (const auto& call : calls->Calls()) {
        EXPECT_EQ(call.Key, kSeatKey);
        EXPECT_EQ(call.SecIndex, 2);
        EXPECT_EQ(call.SecName, "s2");
        EXPECT_EQ(call.SecState, ss_Exception);
    }
    // Each of the five raised attempts leaves exactly one error line, and none of them ever logs
    // success.
    EXPECT_EQ(log.Count("TSectionSyncServ.SetCurrentSection err: room unreachable"), 5);
    EXPECT_EQ(log.Count("成功"), 0);
}

TEST(SectionSyncManager, NewReportEndsTheRetriesOfTheOldOne) {
    LogCapture log;
    auto calls = std::make_shared<TSyncCalls>();
    // Report A never gets through; its first attempt is held until report B
    // has begun ending A's worker, so A is still retrying when B comes.
    auto failA = [&log](const TSyncCall& ACall) {
        // Only report A fails; B's attempts return normally, so B succeeds on its first try.
        if (ACall.SecName != "A") return false;
        const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
        // Polls the captured log every 5 ms until B's call logs that it is freeing A's worker.
        // After kWaitLimit it gives up and still reports failure.
        while (log.Count("FreeThreadAndWait 释放线程: FSetSyncTh begin") == 0 &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    TSectionSyncManager manager(std::make_unique<TRecordingSyncServ>(calls, failA), kSeatKey);
    // Asynchronous, so the call returns while A's worker keeps attempting in the background.
    manager.SetCurrentSection(kSeatKey, 0, "A", ss_Begin, /*IsSync=*/false);
    // Makes sure A's worker is inside its first attempt before B is sent.
    ASSERT_TRUE(calls->WaitCount(1));
    manager.SetCurrentSection(kSeatKey, 0, "B", ss_End, /*IsSync=*/true);

    const auto got = calls->Calls();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().SecName, "B");
    // Every recorded call except the last belongs to A. Fewer than five shows that B cut A's
    // retries short instead of waiting for them.
    const size_t attemptsA = got.size() - 1;
    EXPECT_LT(attemptsA, 5u);
    for (size_t i = 0; i < attemptsA; ++i) EXPECT_EQ(got[i].SecName, "A");
    EXPECT_TRUE(log.Contains("", "SetCurrentSectionService成功！, SecName: B; SecState: ss_End"));
}

TEST(SectionSyncManager, DestroyingTheManagerEndsAPendingDelivery) {
    auto calls = std::make_shared<TSyncCalls>();
    {
        TSectionSyncManager manager(
            std::make_unique<TRecordingSyncServ>(calls, [](const TSyncCall&) { return true; }), kSeatKey);
        // Asynchronous; the manager's destructor at the end of this scope must end the
        // still-retrying worker.
        manager.SetCurrentSection(kSeatKey, 0, "s0", ss_Begin, /*IsSync=*/false);
        ASSERT_TRUE(calls->WaitCount(1));
    }
    // The worker was asked to stop; nothing reaches the freed service afterwards.
    EXPECT_LT(calls->Calls().size(), 5u);
}

TEST(SectionSyncManager, ServiceErrorOnDurationsGivesEmptyText) {
    LogCapture log;
    auto calls = std::make_shared<TSyncCalls>();
    // The recording service asks the predicate with an empty TSyncCall. Here the predicate always
    // raises, so the manager returns "" and logs the exception text.
    TSectionSyncManager failing(
        std::make_unique<TRecordingSyncServ>(calls, [](const TSyncCall&) { return true; }), kSeatKey);
    EXPECT_EQ(failing.GetSectionDuration(), "");
    EXPECT_TRUE(log.Contains("[ERR]", "Get Section Duration Err:room unreachable"));

    // With no predicate the service returns its fixed "60,90". Duration requests are never
    // recorded in calls.
    TSectionSyncManager working(std::make_unique<TRecordingSyncServ>(calls), kSeatKey);
    EXPECT_EQ(working.GetSectionDuration(), "60,90");
}

TEST(SetCurrentSectionTh, RaisingFunctionCountsAsAFailedAttempt) {
    LogCapture log;
    int attempts = 0;
    TSetCurrentSectionTh worker;
    worker.SetSyncInfo(std::make_unique<TSecSyncInfo>(kSeatKey, 3, "s3", ss_End));
    worker.SetSetSyncFunc(
        [&attempts](const std::string& AKey, int AIndex, const std::string& AName, TSecState AState) {
            EXPECT_EQ(AKey, kSeatKey);
            EXPECT_EQ(AIndex, 3);
            EXPECT_EQ(AName, "s3");
            EXPECT_EQ(AState, ss_End);
            // Attempts 1 and 2 throw and attempt 3 returns true. That gives exactly three attempts
            // and two logged errors.
            if (++attempts < 3) throw std::runtime_error("no route");
            return true;
        });
    worker.Start();
    // WaitFor without an argument blocks until Execute has finished all its attempts.
    worker.WaitFor();
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(log.Count("SetSyncFunc err: no route"), 2);
}

TEST(SetCurrentSectionTh, WithoutFunctionDoesNothing) {
    TSetCurrentSectionTh worker;
    worker.SetSyncInfo(std::make_unique<TSecSyncInfo>(kSeatKey, 0, "s0", ss_Begin));
    worker.Start();
    // With no sync function the worker must end on its own within the 20000 limit.
    EXPECT_TRUE(worker.WaitFor(20000));
}

}  // namespace
