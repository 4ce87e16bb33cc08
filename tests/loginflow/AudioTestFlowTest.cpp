// The audio-test flow: its state table (test passed/failed against download
// finished/failed, in every order), one end under racing events, the paper
// download of the demo paper into a temporary installation, and the walk from
// the login page to a seat ready for the examination.
#include <gtest/gtest.h>

#include <thread>

#include "commands/uCmdLogin.h"
#include "content/uDataStruct.h"
#include "content/uPaper.h"
#include "content/uStuInfo.h"
#include "engines/uEngineSndUtil.h"
#include "engines/uSndUtilDriver.h"
#include "flow/uFlowLogin.h"
#include "flow/uFlowManager.h"
#include "foundation/uCommFunc.h"
#include "foundation/uMainThread.h"
#include "loginflow/LoginFlowTestUtil.h"
#include "support/LogCapture.h"
#include "support/OffMain.h"

using namespace lftest;

namespace {

class AudioTestFlowTest : public ::testing::Test {
  protected:
    // The helpers below dereference the page, so a seat that failed to build one stops the test
    // here rather than crashing later.
    void SetUp() override { ASSERT_NE(Seat.Page, nullptr); }
    TServiceManager& Serv() { return *Seat.Serv; }
    ScriptedPage& Page() { return *Seat.Page; }
    // Collects the argument text of every recorded page callback with this name, in the order the
    // page recorded them.
    std::vector<std::string> CallbackArgs(const std::string& AName) {
        std::vector<std::string> out;
        for (const auto& c : Page().Callbacks(AName)) out.push_back(c.Args);
        return out;
    }

    LogCapture Log;
    LoginTree Tree;
    // Declared after Tree so that it is constructed from an installation that already exists;
    // members are built in declaration order.
    LoginSeat Seat{Tree};
};

TEST_F(AudioTestFlowTest, StateTableEndsOnceAtTheLaterOfPassAndDownload) {
    // Events: "pass"/"fail" from the page, "ok"/"bad" from the download worker.
    struct Case {
        std::vector<std::string> Events;
        // Each status report expected after the first one, in order.
        std::vector<std::string> Status;  // after "试音中"
        // The argument of each OnDownloadPaperEnd callback: one empty argument after a successful
        // download, the failure text after a failed one, and none while the download is
        // unfinished.
        std::vector<std::string> PaperEnd;
        // The values passed to the end callback; an empty list means the flow never ended.
        std::vector<bool> Ends;
    };
    // Worked example: in the case "pass", "bad" the test passes first, so the download status
    // follows the pass status and then the failure status, and the flow ends once with false. In
    // the case "ok", "pass" the paper is already there at the pass, so the download status is
    // skipped. In the case "fail", "bad" nothing follows the first status and the flow never ends.
    const std::vector<Case> cases = {
        {{"pass", "ok"}, {"试音完成", "下载试卷包", "准备就绪"}, {""}, {true}},
        {{"pass", "bad"}, {"试音完成", "下载试卷包", "试卷下载失败"}, {"试卷下载失败"}, {false}},
        {{"ok", "pass"}, {"试音完成", "准备就绪"}, {""}, {true}},
        {{"bad", "pass"}, {"试音完成", "试卷下载失败"}, {"试卷下载失败"}, {false}},
        {{"fail", "ok", "fail", "pass"}, {"试音完成", "准备就绪"}, {""}, {true}},
        {{"fail", "pass", "fail", "pass", "ok", "pass"},
         {"试音完成", "下载试卷包", "准备就绪"},
         {""},
         {true}},
        {{"fail", "bad"}, {}, {}, {}},
    };
    // Status reports pile up on the one seat across all cases; this counts those already checked,
    // so each case compares only its own tail.
    size_t statusBase = 0;
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& e : c.Events) trace += e + " ";
        SCOPED_TRACE(trace);
        // The page records and the prepare-start flag are shared by every case, so they are
        // cleared before each flow is built.
        Page().ClearRecords();
        GlobVar->SetIsPrepareStart(false);
        EndLog ends;
        auto flow = std::make_unique<TFlowAudioTest>(&Serv());
        flow->SetOnFlowEnd([&ends](bool ASuc) { ends.Add(ASuc); });
        for (const auto& e : c.Events) {
            if (e == "pass" || e == "fail") {
                // A pass is sent with spaces around the digit, and the cases show it still counts
                // as a pass. Every page command here must return an empty reply.
                EXPECT_EQ(Page().Send("auditionresult", e == "pass" ? " 1 " : "0"), "");
            } else {
                // As the download worker reports it; the flow takes it on the main thread.
                std::thread worker([&flow, ok = e == "ok"] { flow->HandleDownloadResult(ok); });
                // Joining only ends the worker. The result is recorded once the main thread takes
                // the report, so the wait below watches DownloadPaperComplete leave -1.
                worker.join();
                EXPECT_TRUE(
                    ScriptedPage::WaitUntil([&] { return flow->DownloadPaperComplete() != -1; }, kLong));
            }
        }
        // The first status is expected in every case, whatever the events are.
        std::vector<std::string> expected = {"试音中"};
        expected.insert(expected.end(), c.Status.begin(), c.Status.end());
        // The count is a total over all cases so far, not a count for this case alone.
        const std::vector<std::string> all = Seat.WaitStatus(statusBase + expected.size());
        // Nothing more goes out (the sender sends one report per half second).
        ScriptedPage::RunEventsFor(c.Ends.empty() ? 1200 : 600);
        const std::vector<std::string> after = Seat.StatusSoFar();
        // Only the slice reported by this case is compared.
        EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(statusBase), after.end()),
                  expected);
        statusBase = after.size();
        EXPECT_EQ(CallbackArgs("OnDownloadPaperEnd"), c.PaperEnd);
        EXPECT_EQ(ends.Ends(), c.Ends);
        // The prepare-start flag and the permission to move on are set only by a successful end. A
        // failed end leaves both false, as does no end at all.
        EXPECT_EQ(GlobVar->IsPrepareStart(), c.Ends == std::vector<bool>{true});
        EXPECT_EQ(flow->IsCanChangeNext(), c.Ends == std::vector<bool>{true});
        // Each flow is freed before the next case builds its own over the same service manager.
        flow.reset();
    }
}

TEST_F(AudioTestFlowTest, RacingPassAndDownloadEndTheFlowExactlyOnce) {
    // Twenty rounds give the worker's report and the main thread's passes different interleavings.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EndLog ends;
        auto flow = std::make_unique<TFlowAudioTest>(&Serv());
        flow->SetOnFlowEnd([&ends](bool ASuc) { ends.Add(ASuc); });
        std::thread worker([&flow] { flow->HandleDownloadResult(true); });
        flow->HandleAuditionResult(1);
        // A duplicate pass must not cause a second end.
        flow->HandleAuditionResult(1);
        worker.join();
        ASSERT_TRUE(ends.WaitFor(1));
        // Extra event time, so that a late second end would be recorded before the check.
        ScriptedPage::RunEventsFor(20);
        EXPECT_EQ(ends.Ends(), std::vector<bool>{true});
        // 1 means the successful download result was recorded.
        EXPECT_EQ(flow->DownloadPaperComplete(), 1);
        flow.reset();
    }
}

TEST_F(AudioTestFlowTest, PageCommandsOfTheAudioTest) {
    TFlowAudioTest flow(&Serv());
    EXPECT_EQ(flow.GetAutoStepName(), "audiotest");
    EXPECT_EQ(flow.HtmlList(), std::vector<std::string>{"HeadphoneGuide.html"});
    // The test count starts at 1.
    EXPECT_EQ(Page().Send("getdata", "getaudiotestindex"), "1");
    // The key is matched without regard to letter case; the value follows the separator.
    EXPECT_EQ(Page().Send("savedata", "GetAudioTestIndex_@#@$@#@_3"), "");
    EXPECT_EQ(flow.AutoTestCnt(), 3);
    EXPECT_EQ(Page().Send("getdata", "getaudiotestindex"), "3");
    // -1 means no download result yet; a set value is answered as it stands.
    EXPECT_EQ(Page().Send("getdata", "downloadpapercompleted"), "-1");
    flow.SetDownloadPaperComplete(0);
    EXPECT_EQ(Page().Send("getdata", "downloadpapercompleted"), "0");

    Page().ClearRecords();
    EXPECT_EQ(Page().Send("prewaitend"), "");
    EXPECT_EQ(Page().Send("AuditionOver"), "");
    const auto notes = Page().Notifications();
    ASSERT_EQ(notes.size(), 2u);
    // "prewaitend" sends a voice-adjust notification with true, and "AuditionOver" sends one with
    // false.
    EXPECT_EQ(notes[0].Values, (TVarArray{WMVOICEADJUST, true, 0}));
    EXPECT_EQ(notes[1].Values, (TVarArray{WMVOICEADJUST, false, 0}));
    // A name of another flow's table ends the exam as an unknown command would.
    std::vector<TFlowErrType> errs;
    flow.SetOnFlowInternErr([&errs](TFlowErrType e) { errs.push_back(e); });
    EXPECT_EQ(Page().Send("login", "x"), "");
    EXPECT_EQ(errs, std::vector<TFlowErrType>{fet_SkipErr});
}

// ---------------------------------------------------------------- paper download

class DownloadTest : public ::testing::Test {
  protected:
    // The demo package must exist. The task folders are created first, and the examinee's paper
    // file is pointed at a package named by the examinee id under the student path.
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kDemoPaper)) << kDemoPaper;
        ASSERT_TRUE(Serv().CreateTaskDir());
        Serv().StuInfo()->SetPaperFile(PaperFile());
    }
    TServiceManager& Serv() { return *Seat.Serv; }
    std::string PaperFile() { return Serv().DatStruct()->StuPath() + kExamineeId + ".oee"; }
    std::string PaperDir() { return Serv().DatStruct()->StuPaperPath(); }
    // Runs a download command on a worker as the flow does; its reports.
    std::vector<bool> Download(bool AStopFirst = false, bool* AInitedBeforeFree = nullptr) {
        std::vector<bool> results;
        auto cmd = std::make_unique<TCmdDownLoadPaper>("", &Serv(), Dpt_Normal);
        cmd->SetOnDownloadResult([&results](bool ASuc) { results.push_back(ASuc); });
        // Stopping before Execute gives a run that reports nothing.
        if (AStopFirst) cmd->Stop(true);
        std::thread worker([&cmd] { cmd->Execute(); });
        worker.join();
        EXPECT_FALSE(cmd->IsInCmd());
        EXPECT_TRUE(cmd->DownLoadEndFlag());
        if (AInitedBeforeFree != nullptr) *AInitedBeforeFree = GlobVar->Paper().Inited();
        cmd.reset();
        return results;
    }

    LogCapture Log;
    LoginTree Tree{true};
    LoginSeat Seat{Tree};
};

TEST_F(DownloadTest, TheDemoPaperIsUnpackedLoadedAndChecked) {
    EXPECT_EQ(Download(), std::vector<bool>{true});
    TPaper& paper = GlobVar->Paper();
    // A successful run loads the paper and checks it, as the loop below shows.
    EXPECT_TRUE(paper.Inited());
    ASSERT_GT(paper.GetSecCount(), 0);
    EXPECT_FALSE(fs::exists(PaperFile()));  // removed by the unpack step
    EXPECT_TRUE(fs::is_regular_file(PaperDir() + "paper.xml"));
    for (const auto& section : paper.Sections()) {
        for (const auto& [id, item] : section->Items()) {
            // Every item of every section is unpacked into a folder named by its id, and every
            // item carries a non-empty zip password.
            EXPECT_TRUE(fs::is_directory(PaperDir() + id)) << id;
            EXPECT_FALSE(item->ZipPassword().empty()) << id;
        }
    }
    EXPECT_TRUE(Log.Contains("[INF]", "DoDownLoadPaperEnd Begin：true"));
    // A paper already loaded is not loaded again, and nothing is reported.
    EXPECT_EQ(Download(), std::vector<bool>{});
}

TEST_F(DownloadTest, FailuresReportFalse) {
    // No package in the exam data folder.
    fs::remove(Tree.ExamData() + "Default_Paper.oee");
    EXPECT_EQ(Download(), std::vector<bool>{false});
    EXPECT_TRUE(Log.Contains("[INF]", "DoDownLoadPaperEnd Begin：false"));

    // A package without "paper.xml": removed all the same, nothing loaded.
    WriteFile(Tree.Root() + "readme.txt", "not a paper");
    // Builds a package that holds only a text file, off the main thread; the assertion takes
    // OffMain's result.
    ASSERT_TRUE(OffMain([&] {
        return Serv().CreateAnswerOEF(Tree.ExamData() + "Default_Paper.oee", {Tree.Root() + "readme.txt"});
    }));
    EXPECT_EQ(Download(), std::vector<bool>{false});
    EXPECT_FALSE(fs::exists(PaperFile()));
    // The package is still unpacked, and its file lands in the paper folder.
    EXPECT_TRUE(fs::is_regular_file(PaperDir() + "readme.txt"));
    EXPECT_FALSE(GlobVar->Paper().Inited());
}

TEST_F(DownloadTest, AStoppedDownloadReportsNothingAndDropsItsPaper) {
    bool initedBeforeFree = false;
    EXPECT_EQ(Download(true, &initedBeforeFree), std::vector<bool>{});
    // Execute loaded the paper, and freeing the stopped command then dropped it.
    EXPECT_TRUE(initedBeforeFree);
    EXPECT_FALSE(GlobVar->Paper().Inited());
}

TEST_F(DownloadTest, TheFlowStartsItsDownloadOnceAndStopsWithoutWaitingForAnIdleWorker) {
    {
        // Never asked to download: stopping and freeing do not wait for the worker.
        TFlowAudioTest flow(&Serv());
        // A flow that never started a download must return from StopFlow and end up not alive.
        flow.StopFlow(false);
        EXPECT_FALSE(flow.IsAlive());
    }

    EndLog ends;
    TFlowAudioTest flow(&Serv());
    flow.SetOnFlowEnd([&ends](bool ASuc) { ends.Add(ASuc); });
    EXPECT_EQ(Seat.Page->Send("downloadpaper"), "");
    // The same command in other letter case counts as a second request and is refused with the
    // error logged below.
    EXPECT_EQ(Seat.Page->Send("DownloadPaper"), "");
    EXPECT_TRUE(Log.Contains(
        "[ERR]", "TFlowBase.DoRecvCmd err: downloadpaper: the paper download has already been started"));
    ASSERT_TRUE(ScriptedPage::WaitUntil([&flow] { return flow.DownloadPaperComplete() != -1; }, kLong));
    EXPECT_EQ(flow.DownloadPaperComplete(), 1);
    EXPECT_TRUE(ends.Ends().empty());  // the test has not been passed yet
    EXPECT_EQ(Seat.Page->Send("getdata", "downloadpapercompleted"), "1");
    EXPECT_EQ(Seat.Page->Send("auditionresult", "1"), "");
    // The end comes at once, within the Send, because the paper is already there.
    EXPECT_EQ(ends.Ends(), std::vector<bool>{true});
    // The flow is stopped as the flow manager does after its end: the paper stays.
    flow.StopFlow(false);
    EXPECT_TRUE(GlobVar->Paper().Inited());
}

TEST_F(DownloadTest, RestoreDownloadsAgainAndTheFlowEndsWhenThePaperIsThere) {
    EndLog ends;
    TFlowAudioTest flow(&Serv());
    flow.SetOnFlowEnd([&ends](bool ASuc) { ends.Add(ASuc); });
    // A pass while the paper is missing does not end the flow.
    EXPECT_EQ(Seat.Page->Send("auditionresult", "1"), "");
    EXPECT_TRUE(ends.Ends().empty());
    // The server's restore arrives on a worker of the flow manager, which hands
    // it to the main thread.
    std::thread restore([&flow] { PostToMain([&flow] { flow.RestoreFlow(); }); });
    restore.join();
    ASSERT_TRUE(ends.WaitFor(1));
    EXPECT_EQ(ends.Ends(), std::vector<bool>{true});
    EXPECT_TRUE(GlobVar->Paper().Inited());
    EXPECT_TRUE(GlobVar->IsPrepareStart());
    ASSERT_TRUE(Seat.Page->WaitForCallback("OnDownloadPaperEnd", kLong));
    // The restore starts the download again exactly once.
    EXPECT_EQ(Seat.Page->Callbacks("OnDownloadPaperRestart").size(), 1u);
    EXPECT_TRUE(Log.Contains("[INF]", "RestoreFlow begin"));
    // Five reports in total, with the download status appearing twice before the ready status.
    const std::vector<std::string> status = Seat.WaitStatus(5);
    EXPECT_EQ(status,
              (std::vector<std::string>{"试音中", "试音完成", "下载试卷包", "下载试卷包", "准备就绪"}));
    // After a successful download a restore changes nothing.
    flow.RestoreFlow();
    EXPECT_EQ(Seat.Page->Callbacks("OnDownloadPaperRestart").size(), 1u);
}

TEST_F(DownloadTest, AFailedTestTakenAsPassedEndsTheFlowOnce) {
    EndLog ends;
    TFlowAudioTest flow(&Serv());
    flow.SetOnFlowEnd([&ends](bool ASuc) { ends.Add(ASuc); });
    Seat.Page->ClearRecords();
    EXPECT_EQ(Seat.Page->Send("auditionresult", "0"), "");
    // The flow ends with success at once, without any download result.
    flow.ChangeAtdFailToSuc();
    EXPECT_EQ(ends.Ends(), std::vector<bool>{true});
    EXPECT_TRUE(flow.IsCanChangeNext());
    // The success page is loaded from the modules folder, and voice adjustment is switched off.
    EXPECT_EQ(Seat.Page->LoadedPages().back(), Serv().DatStruct()->ModulesPath() + "AuditionSuccess.html");
    ASSERT_FALSE(Seat.Page->Notifications().empty());
    EXPECT_EQ(Seat.Page->Notifications().back().Values, (TVarArray{WMVOICEADJUST, false, 0}));
    // Later events find the flow ended.
    EXPECT_EQ(Seat.Page->Send("auditionresult", "1"), "");
    // The flow has already ended, so a late download report adds no second end.
    flow.HandleDownloadResult(true);
    EXPECT_EQ(ends.Ends(), std::vector<bool>{true});
}

// ---------------------------------------------------------------- the walk

// Stands in for the examination flow: only shows that the seat got there.
class TStubExamFlow : public TFlowBase {
  public:
    // InitLists runs in the constructor, so the page list is set before the manager shows the
    // flow.
    explicit TStubExamFlow(TServiceManager* S) : TFlowBase("TStubExamFlow", S) { InitLists(); }
    std::string GetAutoStepName() override { return "0"; }

  protected:
    void InitPageList() override { FHtmlList = {"Exam.html"}; }
};

// Returns a factory for the seat. It captures the start mode by value, so the factory outlives
// this call. Each engine manager it builds gets the given kernel path and evaluation mode, a sound
// engine over the sound library, default evaluation waits and the chosen kernel start.
TEngineFactory VirtualSoundEngine(TKernelStart AKernelStart = TKernelStart::Now) {
    return [AKernelStart](const std::string& AKernelPath, int AEvalMode) {
        TSndUtilLibrary config(kSoundLibrary);
        config.SetParam("device_backend", "virtual");
        config.SetParam("virtual_capture_file", "");
        config.SetParam("virtual_fail_open", "0");
        config.SetParam("virtual_fail_after_ms", "0");
        return std::make_unique<TEngineManager>(
            AKernelPath, "", AEvalMode,
            std::make_unique<TEngineSndUtil>(std::make_unique<TSndUtilLibrary>(kSoundLibrary)),
            TEngineEvalWaits{}, AKernelStart);
    };
}

// With scoring on the seat the kernel is started once the login page is
// there, on a worker: start-up and the page's load do not wait for it. A
// kernel that cannot start takes the start-up's error path (log, error box,
// the login page's list of start-up errors).
TEST(LoginKernelStart, TheKernelStartsAfterTheLoginPage) {
    // Runs once with a kernel in place and once without one.
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        LogCapture log;
        LoginTree tree;
        // Switches the configured evaluation mode from 0 to 2, which turns scoring on at the seat.
        tree.EditConfig("<isEvalMode>0</isEvalMode>", "<isEvalMode>2</isEvalMode>");
        // The utility library is copied in both rounds; the kernel program and its fake_mode file
        // are copied only in the installed round.
        fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/libchnUtil.so", tree.Kernel() + "libchnUtil.so");
        if (installed) {
            fs::copy_file(EC_FAKE_KERNEL, tree.Kernel() + "kernel2");
            WriteFile(tree.Kernel() + "fake_mode", "answer\n");
        }
        const std::string kernel = tree.Kernel() + "kernel2";
        LoginSeat seat(tree, VirtualSoundEngine(TKernelStart::Later));
        ASSERT_NE(seat.Page, nullptr);
        ASSERT_NE(seat.Serv->EngineMgr(), nullptr);
        // Before the login page is shown there is no start-up error and no kernel process.
        EXPECT_TRUE(seat.Serv->InitErrList().empty());
        EXPECT_EQ(GetProcessIdByPath(kernel), 0u);

        TFlowManager mgr(seat.Serv.get());
        mgr.StartFlow(enum_PMStartEcp);
        ASSERT_TRUE(seat.Page->WaitForCallback("documentReady", kLong));
        if (installed) {
            // The start-up runs on a worker, so its outcome is polled through the log.
            ASSERT_TRUE(ScriptedPage::WaitUntil(
                [&] { return log.Contains("[INF]", "TEngineManager.StartEngineAsync: the kernel answers"); },
                kLong));
            EXPECT_NE(GetProcessIdByPath(kernel), 0u);
            EXPECT_TRUE(seat.Serv->InitErrList().empty());
        } else {
            // A missing kernel brings a kernel-error notification and leaves exactly one start-up
            // error.
            ASSERT_TRUE(seat.Page->WaitForNotification(WMKERNELERROR, kLong));
            EXPECT_TRUE(log.Contains("[ERR]", "启动kernel失败！ 启动Kernel失败！"));
            EXPECT_EQ(seat.Serv->InitErrList(), std::vector<std::string>{"启动kernel失败！"});
        }
        // A second load of the page starts nothing more.
        seat.Page->Send(":PageLoadCompleted", "");
        // One start log over both page loads shows the kernel was started only once.
        EXPECT_EQ(log.Count("TEngineManager.StartEngineAsync: starting the kernel"), 1);
    }
}

TEST(LoginToExamWalk, FromLoginToReadyForTheExamination) {
    ASSERT_TRUE(fs::is_regular_file(kDemoPaper)) << kDemoPaper;
    LogCapture log;
    LoginTree tree(true);
    LoginSeat seat(tree, VirtualSoundEngine());
    ASSERT_NE(seat.Page, nullptr);
    ASSERT_NE(seat.Serv->EngineMgr(), nullptr);
    ScriptedPage& page = *seat.Page;
    auto mgr = std::make_unique<TFlowManager>(seat.Serv.get());
    // The examination phase gets the stub, so the walk ends on a flow that only shows its page.
    mgr->SetFlowFactory(enum_PMStartExam,
                        [](TServiceManager* S) { return std::make_unique<TStubExamFlow>(S); });
    // A phase counts as ready when the manager's current phase matches it, a current flow exists
    // and that flow reports LoadPageDelayBreak.
    auto flowReady = [&mgr](TPhaseMode APhase) {
        return ScriptedPage::WaitUntil(
            [&] {
                return mgr->CurFlowPhase() == APhase && mgr->CurFlow() &&
                       mgr->CurFlow()->LoadPageDelayBreak();
            },
            kLong);
    };
    mgr->StartFlow(enum_PMStartEcp);
    ASSERT_TRUE(flowReady(enum_PMStartEcp));
    EXPECT_NE(dynamic_cast<TFlowLogin*>(mgr->CurFlow()), nullptr);

    EXPECT_EQ(page.Send("getdata", "seatcode"), "01");
    // Login, verification and the call for the audio test run in order; each step waits for its
    // page callback, and an empty verification argument is expected.
    page.Send("login", kExamineeId);
    ASSERT_TRUE(page.WaitForCallback("OnLoginEnd", kLong));
    page.Send("verify", "");
    ASSERT_TRUE(page.WaitForCallback("OnVerifyEnd", kLong));
    EXPECT_EQ(page.Callbacks("OnVerifyEnd").back().Args, "");
    page.Send("waitaudition", "");
    ASSERT_TRUE(flowReady(enum_PMCheckAudioDevice));
    auto* audio = dynamic_cast<TFlowAudioTest*>(mgr->CurFlow());
    ASSERT_NE(audio, nullptr);

    // The download is started before the recording, so the two run side by side.
    page.Send("downloadpaper", "");
    // The recording must leave AudioTest.wov in the answer folder.
    page.Send("record", "_audition|10|a|b|c|d");
    ASSERT_TRUE(page.WaitForCallback("OnRecordEnd", kLong));
    EXPECT_TRUE(fs::is_regular_file(seat.Serv->DatStruct()->StuAnsPath() + "AudioTest.wov"));
    page.Send("checkaudio", "");
    ASSERT_TRUE(page.WaitForCallback("OnCheckAudioEnd", kLong));
    // With the paper in place, this pass ends the flow, and the manager moves on to the
    // examination phase.
    page.Send("auditionresult", "1");

    ASSERT_TRUE(flowReady(enum_PMStartExam));
    EXPECT_TRUE(GlobVar->IsPrepareStart());
    EXPECT_TRUE(GlobVar->IsLogined());
    EXPECT_TRUE(GlobVar->Paper().Inited());
    // Exactly one paper-end callback, with an empty argument.
    EXPECT_EQ(page.Callbacks("OnDownloadPaperEnd").size(), 1u);
    EXPECT_EQ(page.Callbacks("OnDownloadPaperEnd").front().Args, "");
    // Status reports come from a sender on its own period, so the last one is polled for.
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&seat] {
            const auto st = seat.StatusSoFar();
            return !st.empty() && st.back() == "准备就绪";
        },
        kLong));
    const std::vector<std::string> status = seat.StatusSoFar();
    EXPECT_EQ(status.front(), "试音中");
    EXPECT_NE(std::find(status.begin(), status.end(), "试音完成"), status.end());
    EXPECT_EQ(status.back(), "准备就绪");
    EXPECT_TRUE(log.Contains("[INF]", "AddEvent:enum_PMStartExam"));
    // The manager is freed before the seat and the tree, which were declared before it.
    mgr.reset();
}

}  // namespace
