// The section, answer and evaluation commands driven on the main thread with
// the real UI bridge and a scripted page; the client evaluation also over a
// controllable evaluator, so each of its three ends can be made to come first.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/uCmdSection.h"
#include "content/uGlobVar.h"
#include "engines/uEngineManager.h"
#include "engines/uEngineSndUtil.h"
#include "foundation/uClientCfg.h"
#include "soundengine/FakeSndUtil.h"
#include "support/LogCapture.h"
#include "support/ScriptedPage.h"

namespace fs = std::filesystem;

namespace {

// Used both as the bound for every wait in these tests and as a time limit long enough that it
// never strikes while a test is still steering the evaluation.
constexpr int kLong = 20000;  // generous bound for anything expected within about two seconds

// Compares the calling thread with the application's thread; the callbacks record it so the tests
// can check that the commands deliver their reports on the main thread.
bool OnMain() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A private folder holding an empty bin folder and a one-section paper: S1 has item I1 with Q1 and
// Q2 and item I2 with Q3, which is where the three listening answers and the ids used below come
// from.
class SeatDir {
  public:
    SeatDir() {
        std::string tmpl = (fs::temp_directory_path() / "ec_sectioncmds_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place; throwing here fails the fixture instead of leaving
        // a root that would resolve to relative paths.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        FRoot = tmpl + "/";
        fs::create_directories(FRoot + "bin");
        std::ofstream(FRoot + "paper.xml") << R"(<paper>
  <section name="S1" type="listen"><title>Listening</title>
    <item id="I1"><group><question id="Q1" num="1"/><question id="Q2" num="2"/></group></item>
    <item id="I2"><group><question id="Q3" num="3"/></group></item>
  </section>
</paper>)";
    }
    ~SeatDir() {
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    // Copying is deleted so that two objects never remove the same folder.
    SeatDir(const SeatDir&) = delete;
    SeatDir& operator=(const SeatDir&) = delete;
    std::string Root() const { return FRoot; }
    std::string Bin() const { return FRoot + "bin/"; }
    std::string Paper() const { return FRoot + "paper.xml"; }

  private:
    std::string FRoot;
};

class SectionCmdTest : public ::testing::Test {
  protected:
    // Seat is built from Dir's bin folder, so Dir must be declared before Seat: members are
    // constructed in declaration order.
    SectionCmdTest() : Seat(Dir.Bin()) {}

    void SetUp() override {
        ASSERT_NE(Seat.Page, nullptr);
        // GlobVar is shared by every test in the process, so each test clears the paper, reloads
        // it and selects section 0, which starts it with three blank answers.
        GlobVar->ResetPaper();
        ASSERT_TRUE(GlobVar->Paper().LoadPaper(Dir.Paper()));
        GlobVar->Paper().SetSectionIndex(0);
    }

    TSection& Section() { return GlobVar->Paper().CurrentSection(); }
    TServiceManager* Serv() { return Seat.Serv.get(); }

    SeatDir Dir;
    ScriptedSeat Seat;
};

// ---------------------------------------------------------------- sectionend

TEST_F(SectionCmdTest, SectionEndHandsNumberAndFlagToTheFlowOnceBeforeExecuteReturns) {
    // Each case gives the arguments and the section number and flag the flow must receive.
    struct Case {
        const char* Args;
        int Next;
        int Flag;
    };
    // Fields are trimmed (" 4 | 2 " gives 4 and 2). A field that is not a number gives 0 without
    // failing the command: "3|y" gives 3 and 0, "x|1" gives 0 and 0, and "" gives 0 and 0.
    const Case cases[] = {{"3", 3, 0},   {"3|1", 3, 1}, {" 4 | 2 ", 4, 2},
                          {"3|y", 3, 0}, {"x|1", 0, 0}, {"", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        TCmdSectionEnd cmd(c.Args, Serv());
        std::vector<std::pair<int, int>> calls;
        bool onMain = false;
        cmd.SetOnSectionEnd([&](int nIndex, int nFlag) {
            calls.emplace_back(nIndex, nFlag);
            onMain = OnMain();
        });
        // The checks right after Execute show that, on the main thread, the callback has already
        // run exactly once and the command is finished when Execute returns.
        cmd.Execute();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], std::make_pair(c.Next, c.Flag));
        EXPECT_TRUE(onMain);
        EXPECT_FALSE(cmd.IsInCmd());
    }
}

TEST_F(SectionCmdTest, SectionEndFromAWorkerRunsTheCallbackOnTheMainThread) {
    LogCapture log;
    TCmdSectionEnd cmd("2|1", Serv());
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    cmd.SetOnSectionEnd([&](int, int) {
        ++calls;
        onMain = OnMain();
    });
    // From a worker, the callback is expected to reach the main thread, so the main thread polls
    // until it has run there and the command is no longer in progress.
    std::thread worker([&cmd] { cmd.Execute(); });
    EXPECT_TRUE(ScriptedPage::WaitUntil([&] { return calls.load() == 1 && !cmd.IsInCmd(); }, kLong));
    worker.join();
    EXPECT_TRUE(onMain.load());
    // Creating the command logs its arguments as received.
    EXPECT_TRUE(log.Contains("", "TCmdSectionEnd.Create: CmdArgs: 2|1"));
}

// A section end whose handler fails (a section without a current item, a
// sheet that cannot be written) still finishes: a command left in progress
// would hold up every later page command and phase change.
TEST_F(SectionCmdTest, ASectionEndWhoseHandlerRaisesStillFinishes) {
    LogCapture log;
    // The same throwing handler is run once on the main thread and once from a worker; both must
    // leave the command finished.
    for (bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker" : "on the main thread");
        TCmdSectionEnd cmd("2|1", Serv());
        cmd.SetOnSectionEnd([](int, int) { throw std::runtime_error("no current item"); });
        if (fromWorker) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                cmd.Execute();
                done = true;
            });
            EXPECT_TRUE(ScriptedPage::WaitUntil([&] { return done.load(); }, kLong));
            worker.join();
        } else {
            cmd.Execute();
        }
        EXPECT_FALSE(cmd.IsInCmd());
    }
    // One error line per pass, carrying the exception's text: 2 in all.
    EXPECT_EQ(log.Count("TCmdSectionEnd.Execute err: no current item"), 2);
}

TEST_F(SectionCmdTest, StoppedSectionEndDoesNotReachTheFlow) {
    TCmdSectionEnd cmd("2", Serv());
    int calls = 0;
    cmd.SetOnSectionEnd([&](int, int) { ++calls; });
    // Stopping before Execute keeps Execute from reaching the flow, and the command still ends up
    // not in progress.
    cmd.Stop(false);
    cmd.Execute();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(cmd.IsInCmd());
}

// ---------------------------------------------------------------- savequestionanswer

TEST_F(SectionCmdTest, SaveQuestionAnswerReplacesOnlyListedAnswers) {
    LogCapture log;
    // One entry per question of the section: Q1, Q2 and Q3.
    ASSERT_EQ(Section().ListeningAnswers().Count(), 3u);

    // Arguments are the question id, then the answer; a later save for the same id replaces the
    // earlier one, including non-ASCII text.
    TCmdSaveQuestionAnswer("Q2|B", Serv()).Execute();
    EXPECT_EQ(*Section().ListeningAnswers().Find("Q2"), "B");
    EXPECT_TRUE(log.Contains("[INF]", "SaveQuesAnswer:QuestionId:Q2"));

    TCmdSaveQuestionAnswer("Q2|答案C", Serv()).Execute();
    EXPECT_EQ(*Section().ListeningAnswers().Find("Q2"), "答案C");

    TCmdSaveQuestionAnswer("Q2", Serv()).Execute();  // no answer field: cleared
    EXPECT_EQ(*Section().ListeningAnswers().Find("Q2"), "");

    // An id that is not in the section adds no entry; the count stays 3, and Q1, never saved, is
    // still blank.
    TCmdSaveQuestionAnswer cmd("Q9|D", Serv());
    cmd.Execute();
    EXPECT_FALSE(cmd.IsInCmd());
    EXPECT_EQ(Section().ListeningAnswers().Count(), 3u);
    EXPECT_EQ(Section().ListeningAnswers().Find("Q9"), nullptr);
    EXPECT_EQ(*Section().ListeningAnswers().Find("Q1"), "");
}

// ---------------------------------------------------------------- sendquestionindex

TEST_F(SectionCmdTest, SendQuestionIndexMovesTheCurrentItemAndQuestion) {
    // The arguments are item index, question index, item id and question id. The indexes are
    // stored as given rather than taken from position: I2, the second item, gets index 2 and Q3
    // gets 5.
    TCmdSendQuestionIndex cmd("2|5|I2|Q3", Serv());
    cmd.Execute();
    EXPECT_FALSE(cmd.IsInCmd());
    EXPECT_EQ(Section().CurItemId(), "I2");
    EXPECT_EQ(Section().CurrentItem().ItemIndex(), 2);
    EXPECT_EQ(Section().CurrentItem().CurQuestionId(), "Q3");
    EXPECT_EQ(Section().CurrentItem().CurQuestion().QuestionIndex(), 5);
    // The other item is untouched.
    EXPECT_EQ(Section().ItemById("I1")->ItemIndex(), 0);
}

TEST_F(SectionCmdTest, SendQuestionIndexWithUnknownIdsLogsAndKeepsTheStepsDone) {
    LogCapture log;
    // Q9 is not in I1, yet the steps before the failure stay done: I1 becomes current with index 1
    // and its current question id is Q9, while Q1's own index stays 0.
    TCmdSendQuestionIndex badQuestion("1|4|I1|Q9", Serv());
    badQuestion.Execute();
    EXPECT_FALSE(badQuestion.IsInCmd());
    EXPECT_EQ(Section().CurItemId(), "I1");
    EXPECT_EQ(Section().CurrentItem().ItemIndex(), 1);
    EXPECT_EQ(Section().CurrentItem().CurQuestionId(), "Q9");
    EXPECT_EQ(Section().ItemById("I1")->QuestionById("Q1")->QuestionIndex(), 0);
    EXPECT_TRUE(log.Contains("[ERR]", "sendquestionindex err:"));

    // An unknown item id still becomes the current item id; the error line is logged a second
    // time.
    TCmdSendQuestionIndex badItem("1|1|IX|Q1", Serv());
    badItem.Execute();
    EXPECT_FALSE(badItem.IsInCmd());
    EXPECT_EQ(Section().CurItemId(), "IX");
    EXPECT_EQ(log.Count("sendquestionindex err:"), 2);
}

TEST_F(SectionCmdTest, SendQuestionIndexRefusesMissingFieldsAndNonNumericIndexes) {
    // Fewer than four fields, or an index that is not wholly numeric ("a", "2x"), make the
    // constructor throw, so no command object exists to execute.
    for (const char* args : {"", "1|2|I1", "a|2|I1|Q1", "1|2x|I1|Q1"}) {
        SCOPED_TRACE(args);
        EXPECT_THROW(TCmdSendQuestionIndex(args, Serv()), std::invalid_argument);
    }
}

// ---------------------------------------------------------------- :PageLoadCompleted

TEST_F(SectionCmdTest, PageLoadCompletedAnswersDocumentReady) {
    // The arguments are ignored; the page gets one documentReady call with no arguments, made on
    // the main thread.
    TCmdPageLoadCompleted cmd("whatever", Serv());
    cmd.Execute();
    EXPECT_FALSE(cmd.IsInCmd());
    ASSERT_TRUE(Seat.Page->WaitForCallback("documentReady", kLong));
    auto calls = Seat.Page->Callbacks("documentReady");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args, "");
    EXPECT_TRUE(calls[0].OnMainThread);
}

// ---------------------------------------------------------------- client evaluation

// An evaluation that runs until the test lets it return or it is terminated.
class GatedEval {
  public:
    // Runs on the command's evaluation thread: it marks itself started, then blocks until the test
    // releases it or the command terminates it. A terminated run returns false even if it was also
    // released with true. FReturned is set before the optional throw, so Returned() is true for a
    // run that fails by exception as well.
    bool Begin() {
        std::unique_lock lk(FMu);
        FStarted = true;
        FCv.notify_all();
        FCv.wait(lk, [this] { return FReleased || FTerminated; });
        FReturned = true;
        if (FThrow) throw std::runtime_error("scoring failed");
        return FResult && !FTerminated;
    }
    // Counts the calls so that a test can check the command terminates the evaluation exactly
    // once.
    void Terminate() {
        std::lock_guard lk(FMu);
        ++FTerminateCount;
        FTerminated = true;
        FCv.notify_all();
    }
    void Release(bool AResult, bool AThrow = false) {
        std::lock_guard lk(FMu);
        FResult = AResult;
        FThrow = AThrow;
        FReleased = true;
        FCv.notify_all();
    }
    bool WaitStarted() {
        std::unique_lock lk(FMu);
        return FCv.wait_for(lk, std::chrono::milliseconds(kLong), [this] { return FStarted; });
    }
    bool Returned() {
        std::lock_guard lk(FMu);
        return FReturned;
    }
    int TerminateCount() {
        std::lock_guard lk(FMu);
        return FTerminateCount;
    }
    // Hands Begin to the command as the evaluation and Terminate as its cancel hook.
    void Wire(TCmdClientEval& ACmd) {
        ACmd.SetEvaluator([this] { return Begin(); }, [this] { Terminate(); });
    }

  private:
    std::mutex FMu;
    std::condition_variable FCv;
    bool FStarted = false;
    bool FReleased = false;
    bool FTerminated = false;
    bool FReturned = false;
    bool FResult = false;
    bool FThrow = false;
    int FTerminateCount = 0;
};

// Collects every result the command reports; AllOnMain stays true only while each report arrives
// on the main thread.
struct EvalResults {
    std::vector<bool> Values;
    bool AllOnMain = true;
    void Wire(TCmdClientEval& ACmd) {
        ACmd.SetOnEvalResult([this](bool ASuc) {
            Values.push_back(ASuc);
            AllOnMain = AllOnMain && OnMain();
        });
    }
};

TEST_F(SectionCmdTest, ClientEvalThatReturnsInTimeReportsItsResultOnceAndCancelsTheLimit) {
    for (bool outcome : {true, false}) {
        SCOPED_TRACE(outcome);
        LogCapture log;
        GatedEval eval;
        EvalResults results;
        {
            TCmdClientEval cmd("", Serv());
            eval.Wire(cmd);
            results.Wire(cmd);
            // A 1 s limit, so the 2 s of events below are certain to pass it.
            cmd.SetTimeLimitMs(1000);
            cmd.Execute();
            EXPECT_TRUE(cmd.IsInCmd());
            ASSERT_TRUE(eval.WaitStarted());
            eval.Release(outcome);
            ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !results.Values.empty(); }, kLong));
            EXPECT_FALSE(cmd.IsInCmd());
            // Past the limit: the cancelled wait must not strike.
            ScriptedPage::RunEventsFor(2000);
        }
        EXPECT_EQ(results.Values, std::vector<bool>{outcome});
        EXPECT_TRUE(results.AllOnMain);
        EXPECT_EQ(eval.TerminateCount(), 0);
        EXPECT_EQ(log.Count("DoTimeOut Begin:"), 0);
        EXPECT_TRUE(log.Contains("[INF]", "TCmdClientEval 【Evaluate】 Begin!"));
        EXPECT_TRUE(log.Contains("[INF]", "TCmdClientEval 【Evaluate】 End!"));
        EXPECT_TRUE(log.Contains("", std::string("DoClientEvalEnd Begin：") + (outcome ? "true" : "false")));
    }
}

// The evaluation is never released, so only the 1 s limit can end it: the limit terminates it
// once, the result is false, and the unblocked evaluation's own end then logs End! without adding
// a second result.
TEST_F(SectionCmdTest, ClientEvalPastItsLimitIsTerminatedAndReportsFalseOnce) {
    LogCapture log;
    GatedEval eval;
    EvalResults results;
    {
        TCmdClientEval cmd("", Serv());
        eval.Wire(cmd);
        results.Wire(cmd);
        cmd.SetTimeLimitMs(1000);
        cmd.Execute();
        ASSERT_TRUE(eval.WaitStarted());
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !results.Values.empty(); }, kLong));
        EXPECT_EQ(eval.TerminateCount(), 1);
        EXPECT_FALSE(cmd.IsInCmd());
        // The terminated evaluation returns; its end reports nothing more.
        ASSERT_TRUE(ScriptedPage::WaitUntil(
            [&] { return log.Count("TCmdClientEval 【Evaluate】 End!") == 1; }, kLong));
    }
    EXPECT_EQ(results.Values, std::vector<bool>{false});
    EXPECT_TRUE(results.AllOnMain);
    EXPECT_EQ(log.Count("DoTimeOut Begin:"), 1);
    EXPECT_EQ(log.Count("DoTimeOut End."), 1);
}

TEST_F(SectionCmdTest, ClientEvalWithZeroLimitStrikesInsideExecuteAndStillStartsTheWorker) {
    // No SetTimeLimitMs call here, so the limit comes from the client configuration; with 0 the
    // result is already false when Execute returns. The value is put back to 600 afterwards
    // because GlobVar outlives this test.
    GlobVar->ClientCfg().ClientCfgInfo()->SetMaxCEvalTime(0);
    GatedEval eval;
    EvalResults results;
    {
        TCmdClientEval cmd("", Serv());
        eval.Wire(cmd);
        results.Wire(cmd);
        cmd.Execute();
        EXPECT_EQ(results.Values, std::vector<bool>{false});
        EXPECT_FALSE(cmd.IsInCmd());
        // The evaluation worker is still started even though the limit has already struck.
        EXPECT_TRUE(eval.WaitStarted());
        eval.Release(true);
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return eval.Returned(); }, kLong));
        // Lets any report queued by the returning evaluation arrive before the command is
        // destroyed, so the final check would catch a second result.
        ScriptedPage::RunEventsFor(100);
    }
    GlobVar->ClientCfg().ClientCfgInfo()->SetMaxCEvalTime(600);
    EXPECT_EQ(results.Values, std::vector<bool>{false});
}

TEST_F(SectionCmdTest, StoppingClientEvalTerminatesTheEvaluationAndReportsFalseOnce) {
    LogCapture log;
    GatedEval eval;
    EvalResults results;
    {
        TCmdClientEval cmd("", Serv());
        eval.Wire(cmd);
        results.Wire(cmd);
        cmd.SetTimeLimitMs(kLong);
        cmd.Execute();
        ASSERT_TRUE(eval.WaitStarted());
        // Stop terminates the evaluation and reports false before it returns; the later checks
        // show that the evaluation's own return adds nothing.
        cmd.Stop(false);
        EXPECT_EQ(results.Values, std::vector<bool>{false});
        EXPECT_EQ(eval.TerminateCount(), 1);
        EXPECT_FALSE(cmd.IsInCmd());
    }
    EXPECT_TRUE(eval.Returned());
    EXPECT_EQ(results.Values, std::vector<bool>{false});
    EXPECT_TRUE(log.Contains("", "TCmdClientEval.StopInner begin"));
    EXPECT_TRUE(log.Contains("", "TCmdClientEval.StopInner end"));
    EXPECT_EQ(log.Count("DoTimeOut Begin:"), 0);
}

TEST_F(SectionCmdTest, ClientEvalReportsFalseWhenScoringFails) {
    // A scoring exception, and the default evaluator without an engine manager.
    {
        GatedEval eval;
        EvalResults results;
        TCmdClientEval cmd("", Serv());
        eval.Wire(cmd);
        results.Wire(cmd);
        cmd.SetTimeLimitMs(kLong);
        cmd.Execute();
        // Released with true but made to throw: the command must still report false rather than
        // the released value.
        eval.Release(true, true);
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !results.Values.empty(); }, kLong));
        EXPECT_EQ(results.Values, std::vector<bool>{false});
    }
    {
        // With no evaluator set, the command falls back to the engine manager; with none present,
        // it reports false.
        ASSERT_EQ(Serv()->EngineMgr(), nullptr);
        EvalResults results;
        TCmdClientEval cmd("", Serv());
        results.Wire(cmd);
        cmd.SetTimeLimitMs(kLong);
        cmd.Execute();
        ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !results.Values.empty(); }, kLong));
        EXPECT_EQ(results.Values, std::vector<bool>{false});
    }
}

// Over the engine manager itself: a run without scoring succeeds at once; a
// quality run whose audio check never answers is terminated by the limit and
// returns, so the command can be destroyed.
TEST_F(SectionCmdTest, ClientEvalOverTheEngineManager) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto engine = std::make_unique<TEngineSndUtil>(std::make_unique<TFakeSndUtil>());
        // The raw pointer is kept before ownership moves into the manager, so the sound engine can
        // still be started.
        TEngineSndUtil* rawEngine = engine.get();
        Serv()->SetEngineMgr(std::make_unique<TEngineManager>(Dir.Root(), "", mode, std::move(engine)));
        ASSERT_TRUE(rawEngine->Start());
        const std::string wav = Dir.Root() + "answer.wav";
        // The file only has to exist for the evaluation node; its four bytes are not a usable
        // recording.
        std::ofstream(wav) << "RIFF";
        Serv()->EngineMgr()->AddEvalNode("S1", "Q1", wav, "", "", "", "", 0, 1, 1, 10);
        EvalResults results;
        {
            TCmdClientEval cmd("", Serv());
            results.Wire(cmd);
            cmd.SetTimeLimitMs(1000);
            cmd.Execute();
            ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return !results.Values.empty(); }, kLong));
        }
        // Mode 0 succeeds at once and mode 1 fails at the limit, and in both modes the manager
        // ends up terminated. Resetting the manager afterwards lets the next pass start with a
        // fresh one.
        EXPECT_EQ(results.Values, std::vector<bool>{mode == 0});
        EXPECT_TRUE(Serv()->EngineMgr()->EvalTerminated());
        Serv()->SetEngineMgr(nullptr);
    }
}

TEST_F(SectionCmdTest, DestroyingClientEvalWaitsForTheEvaluationToReturn) {
    GatedEval eval;
    std::thread releaser;
    {
        TCmdClientEval cmd("", Serv());
        // No terminate: only the release lets the evaluation return.
        cmd.SetEvaluator([&eval] { return eval.Begin(); }, [] {});
        cmd.SetTimeLimitMs(kLong);
        cmd.Execute();
        ASSERT_TRUE(eval.WaitStarted());
        // The release comes 200 ms later, while the main thread is already in the command's
        // destructor at the end of the block. Returned() being true right after the block shows
        // that the destructor blocked until the evaluation came back.
        releaser = std::thread([&eval] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            eval.Release(true);
        });
    }
    EXPECT_TRUE(eval.Returned());
    releaser.join();
}

}  // namespace
