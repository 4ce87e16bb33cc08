// The command base life cycle and the waiting commands, driven on the main
// thread with the real UI bridge; notifications and page callbacks are
// recorded by the scripted page.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>

#include "commands/uCmdBase.h"
#include "content/uAnswerManifest.h"
#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "support/LogCapture.h"
#include "support/ScriptedPage.h"

namespace fs = std::filesystem;

namespace {

// Slack added on top of each nominal wait, e.g. 2000 + kLong for a 2 s countdown, so that a slow
// machine does not turn timing into a failure.
constexpr int kLong = 10000;  // generous bound for anything expected within about a second

// Each test gets a fresh ScriptedSeat: its page records every notification and page callback, and
// Serv() hands the seat's own service manager to the commands under test.
class WaitCmdTest : public ::testing::Test {
  protected:
    // Page() dereferences the seat's page without a check, so a missing page stops the test here.
    void SetUp() override { ASSERT_NE(Seat.Page, nullptr); }
    ScriptedPage& Page() { return *Seat.Page; }
    TServiceManager* Serv() { return Seat.Serv.get(); }

    // Values of the WMWAITPROGRESS notifications, in order.
    std::vector<int> ProgressValues() {
        // Other notification codes are skipped; the second value (index 1) of each progress
        // notification is its position, kept in recording order.
        std::vector<int> values;
        for (const auto& n : Page().Notifications()) {
            if (n.Code() == WMWAITPROGRESS) values.push_back(static_cast<int>(n.Values[1].AsInt()));
        }
        return values;
    }

    ScriptedSeat Seat;
};

TEST_F(WaitCmdTest, JsWaitTimeArgumentsAreCheckedInTheConstructor) {
    struct Case {
        const char* Args;
        bool Valid;
        int WaitMs;
    };
    // Arguments are "callback|seconds|rest". Spaces round the number are allowed ("cb| 2 |x" gives
    // 2000 ms) and an empty last field is fine ("cb|3|" gives 3000). Two fields only, empty text,
    // a non-number, a fraction, an empty seconds field and 99999999 all throw.
    const Case cases[] = {
        {"cb|0|x", true, 0},    {"cb| 2 |x", true, 2000}, {"cb|3|", true, 3000},
        {"cb|5", false, 0},     {"", false, 0},           {"cb|abc|x", false, 0},
        {"cb|1.5|x", false, 0}, {"cb||x", false, 0},      {"cb|99999999|x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        if (c.Valid) {
            // Built only for valid cases; the invalid ones are constructed inside
            // EXPECT_ANY_THROW.
            TCmdJsWaitTime cmd(wt_CountDown, c.Args, Serv());
            EXPECT_EQ(cmd.WaitTime(), c.WaitMs);
            // The callback data is the first field; the third is not used.
            EXPECT_EQ(cmd.CallBackData(), "cb");
        } else {
            EXPECT_ANY_THROW(TCmdJsWaitTime(wt_CountDown, c.Args, Serv()));
        }
    }
}

TEST_F(WaitCmdTest, ZeroWaitTimeEndsInsideExecute) {
    // With 0 seconds no WMWAITBEGIN or progress is sent: the command clears the status and ends
    // before Execute returns.
    TCmdJsWaitTime cmd(wt_CountDown, "back text|0|ignored", Serv());
    EXPECT_EQ(cmd.Execute(), "");
    // Everything but the page callback has happened before Execute returned.
    EXPECT_FALSE(cmd.IsInCmd());
    EXPECT_EQ(Page().NotificationCodes(), (std::vector<int>{WMCLEARSTATUS, WMWAITEND}));
    for (const auto& n : Page().Notifications()) {
        EXPECT_TRUE(n.OnMainThread);
        // The last value of each notification carries the wait type.
        EXPECT_EQ(n.Values.back().AsInt(), wt_CountDown);
    }
    ASSERT_TRUE(Page().WaitForCallback("OnWaitTimeEnd", kLong));
    EXPECT_EQ(Page().Callbacks("OnWaitTimeEnd")[0].Args, "back text");
    EXPECT_TRUE(Page().Callbacks("OnWaitTimeEnd")[0].OnMainThread);
}

TEST_F(WaitCmdTest, CountdownShowsSecondsLeftThenCallsThePageBack) {
    // Execute returns at once and the worker counts down two seconds.
    TCmdJsWaitTime cmd(wt_CountDown, "cd|2|x", Serv());
    cmd.Execute();
    EXPECT_TRUE(cmd.IsInCmd());
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !cmd.IsInCmd(); }, 2000 + kLong));
    ASSERT_TRUE(Page().WaitForCallback("OnWaitTimeEnd", kLong));

    const std::vector<int> codes = Page().NotificationCodes();
    // At least a begin, one progress, the status clear and the end.
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes.front(), WMWAITBEGIN);
    // The begin notification's third value is the maximum, in seconds.
    EXPECT_EQ(Page().Notifications().front().Values[2].AsInt(), 2);  // maximum: 2 seconds
    EXPECT_EQ(codes[codes.size() - 2], WMCLEARSTATUS);
    EXPECT_EQ(codes.back(), WMWAITEND);
    // Every 100 ms a position: 2 during the first second, then 1; never 0.
    const std::vector<int> values = ProgressValues();
    // About 20 steps of 100 ms fit into 2 s; 10 leaves room for late ticks.
    ASSERT_GE(values.size(), 10u);
    EXPECT_EQ(values.front(), 2);
    EXPECT_EQ(values.back(), 1);
    // Sorted over reversed iterators means the values never rise.
    EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend()));
    for (const auto& n : Page().Notifications()) EXPECT_TRUE(n.OnMainThread);
    EXPECT_EQ(Page().Callbacks("OnWaitTimeEnd")[0].Args, "cd");
}

TEST_F(WaitCmdTest, ProgressRunsStepsAheadCappedAtTotal) {
    // 2500 ms in 100 ms steps gives TotalCnt 25; the positions only rise, start two steps ahead (2
    // or 3) and stop at 25.
    TCmdWaitTimeBase cmd(wt_Prg, 2500, Serv());
    cmd.Execute();
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !cmd.IsInCmd(); }, 2500 + kLong));
    EXPECT_EQ(cmd.TotalCnt(), 25);
    const std::vector<int> values = ProgressValues();
    ASSERT_GE(values.size(), 10u);
    EXPECT_GE(values.front(), 2);  // two steps ahead from the first position
    EXPECT_LE(values.front(), 3);
    EXPECT_EQ(values.back(), 25);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    for (int v : values) EXPECT_LE(v, 25);
    EXPECT_EQ(Page().NotificationCodes().back(), WMWAITEND);
    // No page callback at all: only the subclasses call the page.
    EXPECT_TRUE(Page().CallbackNames().empty());  // the base calls no page function
}

// Stop(false) ends the wait synchronously and marks the command stopped, with one status clear and
// one end even after a repeated Stop, and no page callback. Skip leaves the worker to end at its
// next step, calls the page back with the callback data and does not mark it stopped.
TEST_F(WaitCmdTest, StopEndsTheWaitWithoutPageCallbackSkipEndsItWithOne) {
    {
        SCOPED_TRACE("stop");
        TCmdJsWaitTime cmd(wt_CountDown, "stopped|60|x", Serv());
        cmd.Execute();
        ASSERT_TRUE(Page().WaitForNotification(WMWAITBEGIN, kLong));
        cmd.Stop(false);
        EXPECT_FALSE(cmd.IsInCmd());  // finished at once
        EXPECT_TRUE(cmd.Stoped());
        cmd.Stop(false);  // a second stop does nothing
        const std::vector<int> codes = Page().NotificationCodes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), int(WMCLEARSTATUS)), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), int(WMWAITEND)), 1);
    }
    // Events are run first so that an empty list means the callback was never sent, not merely not
    // delivered yet.
    ScriptedPage::RunEventsFor(300);
    EXPECT_TRUE(Page().Callbacks("OnWaitTimeEnd").empty());

    // The skip case counts its callbacks from an empty record.
    Page().ClearRecords();
    {
        SCOPED_TRACE("skip");
        TCmdJsWaitTime cmd(wt_CountDown, "skipped|60|x", Serv());
        cmd.Execute();
        ASSERT_TRUE(Page().WaitForNotification(WMWAITBEGIN, kLong));
        cmd.Skip();
        // Far sooner than the 60 s wait: the worker ends at its next step.
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !cmd.IsInCmd(); }, kLong));
        ASSERT_TRUE(Page().WaitForCallback("OnWaitTimeEnd", kLong));
        EXPECT_EQ(Page().Callbacks("OnWaitTimeEnd")[0].Args, "skipped");
        EXPECT_FALSE(cmd.Stoped());
    }
}

TEST_F(WaitCmdTest, MainThreadWaitForReturnsWhenTheWorkerFinishes) {
    // MainThreadWaitFor blocks until the 300 ms worker has ended; by then OnWaitEnd has run
    // exactly once.
    TCmdSilentWaitTime cmd(wt_Silent, 300, Serv());
    int ends = 0;
    cmd.SetOnWaitEnd([&] { ++ends; });
    cmd.Execute();
    EXPECT_TRUE(cmd.IsInCmd());
    cmd.MainThreadWaitFor();
    EXPECT_FALSE(cmd.IsInCmd());
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(Page().Notifications().empty());  // a silent wait shows nothing
}

// Three ways to end a silent wait, each running OnWaitEnd once: a zero wait inside Execute (a
// later Stop adds nothing), Stop on a 60 s wait (at once, on the main thread, and not again after
// events) and OnInnerStop answering true.
TEST_F(WaitCmdTest, SilentWaitEndsOnceOnTheMainThread) {
    {
        SCOPED_TRACE("zero wait: inside Execute");
        TCmdSilentWaitTime cmd(wt_Silent, 0, Serv());
        int ends = 0;
        cmd.SetOnWaitEnd([&] { ++ends; });
        cmd.Execute();
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(cmd.IsInCmd());
        cmd.Stop(false);
        EXPECT_EQ(ends, 1);
    }
    {
        SCOPED_TRACE("stopped: OnWaitEnd runs too, once");
        TCmdSilentWaitTime cmd(wt_Silent, 60000, Serv());
        int ends = 0;
        bool onMain = false;
        cmd.SetOnWaitEnd([&] {
            ++ends;
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        cmd.Execute();
        cmd.Stop(false);
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(onMain);
        ScriptedPage::RunEventsFor(300);
        EXPECT_EQ(ends, 1);
    }
    {
        SCOPED_TRACE("early end by OnInnerStop");
        TCmdSilentWaitTime cmd(wt_Silent, 60000, Serv());
        std::atomic<int> polls{0};
        bool onMain = false;
        // False on the first poll, true from the second on, so the 60 s wait ends long before its
        // time.
        cmd.SetOnInnerStop([&] { return ++polls >= 2; });
        cmd.SetOnWaitEnd(
            [&] { onMain = QThread::currentThread() == QCoreApplication::instance()->thread(); });
        cmd.Execute();
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !cmd.IsInCmd(); }, kLong));
        // Even when the poll ends the wait, OnWaitEnd runs on the main thread.
        EXPECT_TRUE(onMain);
    }
}

TEST_F(WaitCmdTest, InterruptCallsBackUnlessStopped) {
    // The constructor needs "callback|seconds": a lone callback and a non-number seconds field
    // both throw.
    EXPECT_ANY_THROW(TCmdInterrupt("only-callback", Serv()));
    EXPECT_ANY_THROW(TCmdInterrupt("cb|x", Serv()));
    {
        TCmdInterrupt cmd("pause-1|1", Serv());
        cmd.Execute();
        EXPECT_TRUE(cmd.IsInCmd());
        // A 1 s pause, then OnInterruptEnd with the callback text.
        ASSERT_TRUE(Page().WaitForCallback("OnInterruptEnd", 1000 + kLong));
        EXPECT_EQ(Page().Callbacks("OnInterruptEnd")[0].Args, "pause-1");
        EXPECT_FALSE(cmd.IsInCmd());
    }
    Page().ClearRecords();
    {
        TCmdInterrupt cmd("pause-2|1", Serv());
        cmd.Execute();
        // Stopped before the pause is over; 1500 ms of events outlasts the 1 s pause, and still no
        // callback comes.
        cmd.Stop(false);
        EXPECT_FALSE(cmd.IsInCmd());
        ScriptedPage::RunEventsFor(1500);
        EXPECT_TRUE(Page().Callbacks("OnInterruptEnd").empty());
    }
}

TEST_F(WaitCmdTest, DestroyingARunningWaitEndsItsWorker) {
    LogCapture log;
    {
        // Destroyed while its 60 s worker is still stepping: the log must show the command both
        // beginning and ending, and no page callback may follow.
        TCmdJsWaitTime cmd(wt_CountDown, "gone|60|x", Serv());
        cmd.Execute();
        // A progress notification proves the worker has started before the command goes out of
        // scope.
        ASSERT_TRUE(Page().WaitForNotification(WMWAITPROGRESS, kLong));
    }
    EXPECT_TRUE(log.Contains("", "Cmd: TCmdJsWaitTime begin"));
    EXPECT_TRUE(log.Contains("", "Cmd: TCmdJsWaitTime end"));
    ScriptedPage::RunEventsFor(300);
    EXPECT_TRUE(Page().Callbacks("OnWaitTimeEnd").empty());
}

// Each test gets its own temporary folder as the answer path and examinee id 2024001; TearDown
// removes the folder with all it holds.
class WaitAuditionTest : public WaitCmdTest {
  protected:
    void SetUp() override {
        WaitCmdTest::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "ec_waitaudition_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in the buffer itself, so tmpl then holds the created
        // folder's name; nullptr means it failed.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        // The trailing slash lets paths be built as FDir + name.
        FDir = tmpl + "/";
        Serv()->DatStruct()->SetStuAnsPath(FDir);
        Serv()->StuInfo()->SetExamineeId("2024001");
    }
    void TearDown() override { fs::remove_all(FDir); }
    // Each file holds its own name, so none is empty.
    void Touch(const std::string& AName) { std::ofstream(FDir + AName) << AName; }

    // Runs the step; true when it reported the login step's end with success.
    bool RunStep() {
        // Success needs the command to have ended and OnCmdListEnd to have reported true exactly
        // once.
        TCmdWaitAudition cmd(wt_Silent, 1, Serv());
        std::atomic<int> ends{0};
        std::atomic<bool> suc{false};
        cmd.SetOnCmdListEnd([&](bool ASucFlag) {
            suc = ASucFlag;
            ++ends;
        });
        cmd.Execute();
        // EXPECT rather than ASSERT, because the helper returns a value.
        EXPECT_TRUE(ScriptedPage::WaitUntil([&] { return !cmd.IsInCmd() && ends > 0; }, kLong));
        return ends == 1 && suc;
    }
    // Only folders directly inside FDir; moved files land in one of them.
    std::vector<std::string> SubDirs() {
        std::vector<std::string> dirs;
        for (const auto& e : fs::directory_iterator(FDir)) {
            if (e.is_directory()) dirs.push_back(e.path().filename().string());
        }
        return dirs;
    }

    std::string FDir;
};

TEST_F(WaitAuditionTest, NothingLeftOverMovesNothing) {
    Touch("notes.txt");
    Touch("AudioTest.wov");  // no package and no audio-test record: not an earlier run
    EXPECT_TRUE(RunStep());
    EXPECT_TRUE(SubDirs().empty());
    EXPECT_TRUE(fs::exists(FDir + "AudioTest.wov"));
}

TEST_F(WaitAuditionTest, LeftoverPackageMovesAnswerFilesIntoATimeStampedFolder) {
    // The examinee's .oef and .xml plus the .wov and .dat files move into one new folder named
    // "20" and twelve more digits; notes.txt is not an answer file and stays.
    for (const char* name : {"2024001.oef", "2024001.xml", "q1.wov", "q1.dat", "notes.txt"}) Touch(name);
    EXPECT_TRUE(RunStep());
    const std::vector<std::string> dirs = SubDirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(std::regex_match(dirs[0], std::regex("20[0-9]{12}")));
    for (const char* name : {"2024001.oef", "2024001.xml", "q1.wov", "q1.dat"}) {
        EXPECT_TRUE(fs::exists(FDir + dirs[0] + "/" + name)) << name;
        EXPECT_FALSE(fs::exists(FDir + name)) << name;
    }
    EXPECT_TRUE(fs::exists(FDir + "notes.txt"));
}

// An exam that never reached its final status in its package (the client was
// killed during the exam, while scoring after the upload, or before the final
// status was packed): its answers stay for the examinee to sit on; those of an
// ended exam are moved aside as before.
TEST_F(WaitAuditionTest, AnUnfinishedExamKeepsItsAnswerFilesInPlace) {
    // Per case: the status written into the package's xml, the first event of a three-entry event
    // log, and whether the files stay. Only status 0 with no event log moves them.
    const struct {
        const char* Status;
        const char* LastEvent;  // nullptr: no event log
        bool Kept;
    } cases[] = {{"1", nullptr, true},
                 {"0", "section end", true},
                 // The folder's chain ended, but the package (not even an
                 // archive here) does not hold that final status: the pack
                 // that carried it was cut short, so the exam goes on.
                 {"0", "final status", true},
                 {"0", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Status) + " " + (c.LastEvent ? c.LastEvent : "-"));
        // Clears the folder between cases, including any folder the previous case created.
        for (const auto& e : fs::directory_iterator(FDir)) fs::remove_all(e.path());
        std::ofstream(FDir + "2024001.xml") << "<?xml version=\"1.0\"?><examination><examinfo><status>"
                                            << c.Status << "</status></examinfo></examination>";
        Touch("2024001.oef");
        if (c.LastEvent) {
            // The log ends with the case's event, then "packed", then "login" with the examinee
            // id.
            TAnswerManifest::AppendEvent(FDir, c.LastEvent, {});
            TAnswerManifest::AppendEvent(FDir, "packed", {});
            TAnswerManifest::AppendEvent(FDir, "login", {"2024001"});
        }
        EXPECT_TRUE(RunStep());
        const bool kept = c.Kept;
        // Kept means no new folder and both package files in place.
        EXPECT_EQ(SubDirs().empty(), kept);
        EXPECT_EQ(fs::exists(FDir + "2024001.xml"), kept);
        EXPECT_EQ(fs::exists(FDir + "2024001.oef"), kept);
        if (c.LastEvent) {
            // Every case with a log is kept here, so all three events must survive.
            EXPECT_EQ(TAnswerManifest::Events(FDir).size(), kept ? 3u : 1u);
        }
    }
}

TEST_F(WaitCmdTest, ThreadProcHandsItsResultOverOrIsSkipped) {
    {
        // The thread function's result reaches OnProcEnd once, and the command has ended by then.
        TCmdThreadProc cmd(Serv());
        std::atomic<int> ends{0};
        std::atomic<bool> result{false};
        cmd.SetOnThreadFunc([] { return true; });
        cmd.SetOnProcEnd([&](bool ASuc) {
            result = ASuc;
            ++ends;
        });
        cmd.Execute();
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !cmd.IsInCmd(); }, kLong));
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(result);
    }
    {
        // Shared and captured by value, so the blocked thread function can still read it after the
        // command and this scope are gone; it is set only after the command is destroyed.
        auto release = std::make_shared<std::atomic<bool>>(false);
        std::atomic<int> ends{0};
        {
            TCmdThreadProc cmd(Serv());
            cmd.SetOnThreadFunc([release] {
                while (!*release) QThread::msleep(5);
                return true;
            });
            cmd.SetOnProcEnd([&](bool) { ++ends; });
            cmd.Execute();
            // Skipped while its thread function is blocked; IsInCmd is already false after the
            // call.
            cmd.Skip();
            EXPECT_FALSE(cmd.IsInCmd());  // finished after at most the 1 s grace
        }
        *release = true;
        ScriptedPage::RunEventsFor(200);
        // Even once the thread function returns, OnProcEnd never runs for a skipped command.
        EXPECT_EQ(ends, 0);
    }
}

}  // namespace
