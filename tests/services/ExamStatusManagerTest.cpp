/*
 * Tests the exam-status path from report to service. TExamStatus builds one report and its JSON
 * text. TExamStatusManager queues reports and hands each to a TExamStatusServ once Start has been
 * called. RecordingServ logs every RaiseEvent under its own mutex and wakes waiting test threads,
 * so a test can block until a given number of deliveries has arrived. The tests cover queue order
 * and spacing by SendInterval, the per-report try count with its end callback, the logging path
 * when there is no server service, and resending a stored report by index.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/uThreadUtil.h"
#include "serverlink/uExamStatusManager.h"
#include "support/LogCapture.h"

namespace {

// Records what the sender delivers; fails the first `failures` attempts.
class RecordingServ : public TExamStatusServ {
  public:
    // FFailures counts down: the first `failures` calls return 0 and later calls return 1.
    explicit RecordingServ(int failures = 0) : FFailures(failures) {}
    // Each call is recorded with its tick time before the result is chosen, so failed attempts
    // show up in WaitCalls too. With failures=2, calls one and two return 0 and call three returns
    // 1.
    int RaiseEvent(TStatusHandler key, const std::string& args, const std::string&) override {
        std::lock_guard<std::mutex> lock(FLock);
        FCalls.push_back({key, args, GetTickCountMs()});
        // Notifying while the lock is held is fine, because a woken waiter only rechecks its
        // predicate after this scope releases FLock.
        FCond.notify_all();
        if (FFailures > 0) {
            --FFailures;
            return 0;
        }
        return 1;
    }
    struct Call {
        TStatusHandler key;
        std::string args;
        int64_t at;
    };
    // Waits at most 30 s for at least n recorded calls, then returns a copy of them all. After a
    // time-out the result is shorter than n, which the callers' size assertions catch.
    std::vector<Call> WaitCalls(size_t n) {
        std::unique_lock<std::mutex> lock(FLock);
        FCond.wait_for(lock, std::chrono::seconds(30), [&] { return FCalls.size() >= n; });
        return FCalls;
    }

  private:
    std::mutex FLock;
    std::condition_variable FCond;
    std::vector<Call> FCalls;
    int FFailures;
};

// Every field is fixed except status code, message and try count; `tries` goes in as the last
// SetStatus argument, and the handler is always SetExamState.
std::unique_ptr<TExamStatus> Report(int code, const std::string& msg, int tries = 0) {
    auto s = std::make_unique<TExamStatus>();
    s->SetStatus("127.0.0.1_123", "07", "10.0.0.7", "agent", "client", "11111111001", "张三", code,
                 SetExamState, msg, "", "{BATCH}", "P1", "", "0", tries);
    return s;
}

}  // namespace

// A default report must serialize with every string empty, status -1 and speechlevel "0", in
// exactly this key order.
TEST(ExamStatus, FreshReportWireText) {
    TExamStatus s;
    EXPECT_EQ(s.ToJson(),
              "{\"ecpkey\":\"\",\"ecpid\":\"\",\"IPAddr\":\"\",\"AgentChannel\":\"\",\"ClientChannel\":\"\","
              "\"stuid\":\"\",\"stuname\":\"\",\"status\":-1,\"message\":\"\",\"CRCCode\":\"\","
              "\"roundIdentity\":\"\",\"papercode\":\"\",\"tips\":\"\",\"speechlevel\":\"0\"}");
    // Embedded double quotes must come out escaped as \" while the non-ASCII text passes through
    // unescaped.
    auto r = Report(5, "Part \"A\" 答题中");
    EXPECT_NE(r->ToJson().find("\"status\":5,\"message\":\"Part \\\"A\\\" 答题中\""), std::string::npos);
    // A clone must serialize to the same text as its source.
    EXPECT_EQ(r->Clone()->ToJson(), r->ToJson());
}

TEST(ExamStatusManager, SendsInQueueOrderAtLeastOneIntervalApart) {
    // What the callback touches outlives the manager, whose sender may still be running.
    std::mutex m;
    std::vector<std::pair<int, bool>> ends;
    auto serv = std::make_unique<RecordingServ>();
    RecordingServ* rec = serv.get();
    TExamStatusManager mgr(std::move(serv), "");
    mgr.SetOnSendExamStatusEnd([&](int code, bool suc) {
        std::lock_guard<std::mutex> lock(m);
        ends.emplace_back(code, suc);
    });
    // Both reports are queued before Start, so their order comes from the queue and not from send
    // timing.
    mgr.SendExamStatus(Report(0, "试音中"));
    mgr.SendExamStatus(Report(3, "准备就绪"));
    mgr.Start();
    auto calls = rec->WaitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].args.find("试音中"), std::string::npos);
    EXPECT_NE(calls[1].args.find("准备就绪"), std::string::npos);
    EXPECT_EQ(calls[0].key, SetExamState);
    // Delivery timestamps must be at least one SendInterval apart, less 20 ms of slack.
    EXPECT_GE(calls[1].at - calls[0].at,
              mgr.SendInterval() - 20);  // steady-clock ms, small slack for rounding
}

// With failures=100 every attempt fails, so each report uses up all its tries and ends
// unsuccessful.
TEST(ExamStatusManager, FailingServiceUsesTryCountThenDropsAndReportsFailure) {
    LogCapture log;
    auto serv = std::make_unique<RecordingServ>(/*failures=*/100);
    RecordingServ* rec = serv.get();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, bool>> ends;
    {
        // The manager lives in an inner scope so that it is destroyed, with its sender stopped,
        // before the log lines are counted.
        TExamStatusManager mgr(std::move(serv), "");
        mgr.SetOnSendExamStatusEnd([&](int code, bool suc) {
            std::lock_guard<std::mutex> lock(m);
            ends.emplace_back(code, suc);
            cv.notify_all();
        });
        mgr.SendExamStatus(Report(6, "正在上传答卷包", /*tries=*/2));
        mgr.SendExamStatus(Report(7, "考试完成", /*tries=*/0));
        mgr.Start();
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ends.size() >= 2; }));
        // Two tries for the first report; the second waits behind it and gets one.
        EXPECT_EQ(ends, (std::vector<std::pair<int, bool>>{{6, false}, {7, false}}));
        // The calls add up to three: two tries for the first report and one for the second.
        EXPECT_EQ(rec->WaitCalls(3).size(), 3u);
    }
    // One failure log line per failed attempt, three in all.
    EXPECT_EQ(log.Count("发送状态失败"), 3);
}

// With st_None there is no server: each report only produces a success log line and the end
// callback.
TEST(ExamStatusManager, NoServerServiceLogsEveryReportAsSentAndDestroyDropsTheRest) {
    LogCapture log;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    {
        TExamStatusManager mgr("ShellCmdList", "", st_None);
        mgr.Start();
        auto r = Report(1, "下载试卷包");
        // The JSON is taken before the report is moved into the manager, so it can be matched
        // against the log afterwards.
        const std::string json = r->ToJson();
        mgr.SetOnSendExamStatusEnd([&](int, bool) {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        mgr.SendExamStatus(std::move(r));
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
        }
        EXPECT_TRUE(log.Contains("[INF]", "状态:" + json + " 发送成功！"));
        // Fifty reports are left queued when the scope ends; destruction must still complete and
        // log its end line rather than wait for them to send.
        for (int i = 0; i < 50; ++i) mgr.SendExamStatus(Report(5, "x"));
    }
    EXPECT_TRUE(log.Contains("[INF]", "TExamStatusServ.Destroy end"));
}

// AddExamStatus stores a report without sending it and returns its index; SendExamStatusByTempId
// queues the stored report with that index.
TEST(ExamStatusManager, StoredReportsResentByIndex) {
    auto serv = std::make_unique<RecordingServ>();
    RecordingServ* rec = serv.get();
    TExamStatusManager mgr(std::move(serv), "");
    int idx = mgr.AddExamStatus(Report(4, "未准备就绪"));
    mgr.SendExamStatusByTempId(idx + 5);  // invalid: nothing queued
    mgr.SendExamStatusByTempId(idx);
    mgr.Start();
    // The first delivery must be the stored report, sent through its valid index.
    auto calls = rec->WaitCalls(1);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_NE(calls[0].args.find("未准备就绪"), std::string::npos);
}
