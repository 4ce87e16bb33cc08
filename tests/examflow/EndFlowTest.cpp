// The end and terminate flows: the upload step, the client and server
// evaluations and the final report they lead to, over an answer sheet and a
// real answer package; a client evaluation cut by its time limit or by the
// death of the scoring kernel; the terminate page's automation output.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/uCmdSection.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "content/uStuInfo.h"
#include "examflow/ExamFlowTestUtil.h"
#include "flow/uFlowEnd.h"
#include "foundation/uClientCfg.h"
#include "foundation/uCommFunc.h"
#include "foundation/uMainThread.h"
#include "support/LogCapture.h"
#include "support/OffMain.h"

using namespace eftest;

namespace {

// Gives access to the global client configuration. Tests change it in place, and the values
// persist from one loop case to the next.
TClientCfgInfo& Cfg() {
    return *GlobVar->ClientCfg().ClientCfgInfo();
}

// A seat after an examination: the answer sheet open, one recording, the
// package holding both.
class EndSeat {
  public:
    // Builds a logged-in seat with task folders and an answer sheet marked status=1, datastatus=1
    // and an empty end date. It adds one fake recording, registers both files as the answer list
    // and packs them into the package. It then resets the oral verdict, eval mode and level, so
    // each test starts from the same values.
    explicit EndSeat(LoginTree& ATree, TEngineFactory AEngine = nullptr) {
        Seat = std::make_unique<LoginSeat>(ATree, std::move(AEngine));
        TServiceManager& s = *Seat->Serv;
        s.StuInfo()->SetExamineeId(kExamineeId);
        EXPECT_TRUE(s.CreateTaskDir());
        fs::create_directories(AnsPath());
        s.SetAnswerInfoFile(std::make_unique<TAnswerXML>(s.GetAutoTestInfoFileName()));
        s.AnswerInfoFile()->WriteExamInfo({"status=1", "datastatus=1", "enddate="});
        WriteFile(AnsPath() + "q1.wav", "not really a recording");
        s.SetAnswerFilesList({kExamineeId + ".xml", "q1.wav"});
        // The packing runs through OffMain, off the main thread, as the flow itself does.
        EXPECT_TRUE(OffMain([&] {
            return s.CreateAnswerOEF(Package(), {s.GetAutoTestInfoFileName(), AnsPath() + "q1.wav"});
        }));
        GlobVar->SetIsOralNormal(-1);
        Cfg().SetIsEvalMode(0);
        Cfg().SetEvalLevel(99);
    }
    ~EndSeat() { Seat.reset(); }

    TServiceManager& Serv() { return *Seat->Serv; }
    ScriptedPage& Page() { return *Seat->Page; }
    std::string AnsPath() { return Serv().DatStruct()->StuAnsPath(); }
    std::string Package() { return AnsPath() + kExamineeId + ".oef"; }

    // The examinee's answer sheet as saved.
    pugi::xml_node ExamInfo(pugi::xml_document& ADoc) {
        // The sheet is read fresh from disk on each call, so a test sees what the flow saved.
        EXPECT_TRUE(ADoc.load_file(Serv().GetAutoTestInfoFileName().c_str()));
        return ADoc.child("examination").child("examinfo");
    }

    // Sends the end page's steps ("u" upload, "c" client evaluation, "s" server
    // evaluation) and waits for each one's page callback.
    void RunSteps(const std::string& ASteps) {
        // Maps each step letter to the page command sent and the callback awaited. Letters not in
        // the table are skipped.
        const std::pair<char, std::pair<const char*, const char*>> steps[] = {
            {'u', {"uploadanswer", "OnExamEnd"}},
            {'c', {"cevaluate", "OnClientEvalEnd"}},
            {'s', {"sevaluate", "OnServerEvalEnd"}}};
        for (char c : ASteps) {
            for (const auto& [key, step] : steps) {
                if (key != c) continue;
                // Counting the callbacks before sending makes the wait need a new one, so a
                // repeated step such as "uu" waits for the second callback and does not return on
                // the first.
                const size_t before = Page().Callbacks(step.second).size();
                Page().Send(step.first, "");
                ASSERT_TRUE(Page().WaitForCallback(step.second, kLong, before + 1)) << step.first;
            }
        }
    }

    // The final report after AFrom earlier reports.
    std::string FinalStatus(size_t AFrom) {
        // Waits for at least AFrom+1 reports and returns the last one, or "" if fewer arrived.
        // With 3 earlier reports plus the upload notice, FinalStatus(4) waits for a fifth report.
        const std::vector<std::string> st = Seat->WaitStatus(AFrom + 1);
        return st.size() > AFrom ? st.back() : "";
    }

    std::unique_ptr<LoginSeat> Seat;
};

class EndFlowTest : public ::testing::Test {
  protected:
    // A flow whose client evaluation answers AEvalOk at once.
    std::unique_ptr<TFlowEnd> NewFlow(bool AEvalOk = true) {
        // The client evaluation is replaced by one that returns AEvalOk at once; its terminator
        // does nothing.
        auto flow = std::make_unique<TFlowEnd>(&End.Serv());
        flow->SetClientEvalSetup(
            [AEvalOk](TCmdClientEval& ACmd) { ACmd.SetEvaluator([AEvalOk] { return AEvalOk; }, [] {}); });
        return flow;
    }

    // Members are built in declaration order, so the seat is built after the tree it uses and
    // destroyed before it.
    LogCapture Log;
    LoginTree Tree;
    EndSeat End{Tree};
};

TEST_F(EndFlowTest, FinalReportFollowsStepsModesAndLevels) {
    struct Case {
        const char* Name;
        int EvalMode;
        int OralNormal;
        bool ServOk;
        const char* Level;
        const char* Steps;
        bool ClientOk;
        const char* Status;
        const char* Request;  // the evaluation service asked, empty: none
    };
    // Mode 0 asks no service, mode 1 asks SpeechEvaluate and mode 2 asks ServerEvaluate. A level
    // of 99, equal to the eval level set by EndSeat, gives 语音异常 unless the page judged the voice
    // normal (OralNormal 1). A page verdict of 0 gives it even in mode 0. A non-numeric level, a
    // failed server or client evaluation, or a missing step gives 答卷包不完整.
    const Case cases[] = {
        {"mode 0 needs no server", 0, -1, true, "0", "ucs", true, "考试完成", ""},
        {"speech evaluation", 1, -1, true, "98", "ucs", true, "考试完成", "SpeechEvaluate"},
        {"server evaluation", 2, -1, true, "98", "ucs", true, "考试完成", "ServerEvaluate"},
        {"level at evalLevel is abnormal", 2, -1, true, "99", "ucs", true, "语音异常", "ServerEvaluate"},
        {"the page judged the voice normal", 2, 1, true, "99", "ucs", true, "考试完成", "ServerEvaluate"},
        {"the page judged the voice failed", 0, 0, true, "0", "ucs", true, "语音异常", ""},
        {"level not a number", 2, -1, true, "high", "ucs", true, "答卷包不完整", "ServerEvaluate"},
        {"server evaluation fails", 1, -1, false, "", "ucs", true, "答卷包不完整", "SpeechEvaluate"},
        {"client evaluation fails", 2, -1, true, "0", "ucs", false, "答卷包不完整", ""},
        {"no upload", 2, -1, true, "0", "cs", true, "答卷包不完整", ""},
        {"no client evaluation", 0, -1, true, "0", "us", true, "答卷包不完整", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Cfg().SetIsEvalMode(c.EvalMode);
        GlobVar->SetIsOralNormal(c.OralNormal);
        {
            // The fake server's fields are shared with the thread that answers requests, so they
            // change only under its lock.
            std::lock_guard<std::mutex> lock(End.Seat->Students->Lock);
            End.Seat->Students->EvalOk = c.ServOk;
            End.Seat->Students->EvalMsg = c.Level;
            End.Seat->Students->Requests.clear();
        }
        End.Page().ClearRecords();
        // The reports already logged are counted so this case's reports are found after them;
        // starting the flow adds the upload notice first.
        const size_t reports = End.Seat->WaitStatus(0).size();
        auto flow = NewFlow(c.ClientOk);
        EXPECT_EQ(flow->HtmlList(),
                  std::vector<std::string>{c.OralNormal == 0 ? "ExamOverFail.html" : "ExamOver.html"});
        EXPECT_EQ(End.Seat->WaitStatus(reports + 1).at(reports), "正在上传答卷包");
        End.RunSteps(c.Steps);
        EXPECT_EQ(End.FinalStatus(reports + 1), c.Status);
        // Every case includes the server step, and the page hears "1" from it even when the
        // evaluation failed.
        EXPECT_EQ(End.Page().Callbacks("OnServerEvalEnd").back().Args, "1");
        EXPECT_TRUE(GlobVar->IsExamEnd());
        std::vector<std::string> requests;
        {
            std::lock_guard<std::mutex> lock(End.Seat->Students->Lock);
            requests = End.Seat->Students->Requests;
        }
        if (*c.Request == '\0') {
            EXPECT_TRUE(requests.empty());
        } else {
            // A request is recorded as name:json:timeout, for example
            // ServerEvaluate:{"ExamineeID":"111111110001"}:180000.
            EXPECT_EQ(requests, std::vector<std::string>{std::string(c.Request) +
                                                         ":{\"ExamineeID\":\"111111110001\"}:180000"});
        }
        if (std::string(c.Status) == "语音异常") {
            // AudioAbnormal is set only when the abnormal report came from the level (OralNormal
            // -1), not from the page's verdict.
            EXPECT_EQ(flow->AudioAbnormal(), c.OralNormal == -1);
        }
        if (std::string(c.Steps) == "ucs" && c.ServOk && c.ClientOk && c.EvalMode != 0) {
            // SpeechLevel keeps the level message as received, or "-1" when it is not a number, as
            // in the "high" case.
            EXPECT_EQ(flow->SpeechLevel(), std::string(c.Level) == "high" ? "-1" : c.Level);
        }
        EXPECT_TRUE(End.Seat->AutoIt.back() == "examover|examover");
        // The exam-end flag is cleared and the flow freed before the next case, so the next
        // TFlowEnd starts with nothing left over.
        GlobVar->SetIsExamEnd(false);
        flow.reset();
    }
    EXPECT_TRUE(Log.Contains("[ERR]", "服务器端评测返回评测结果处理错误! msg: high"));
    EXPECT_TRUE(Log.Contains("[ERR]", "服务器端评测失败! Err: "));
}

// The first upload sets status and datastatus to 0, fills a 19-character end date and repacks. A
// second upload still calls back but does not count, repack or log.
TEST_F(EndFlowTest, UploadClosesTheSheetOnceAndASecondUploadEndsAtOnce) {
    auto flow = NewFlow();
    End.RunSteps("u");
    EXPECT_EQ(End.Page().Callbacks("OnExamEnd").back().Args, "1");
    EXPECT_TRUE(flow->AnswerChecked());
    EXPECT_EQ(flow->UploadCount(), 1);
    pugi::xml_document doc;
    pugi::xml_node info = End.ExamInfo(doc);
    EXPECT_STREQ(info.child_value("status"), "0");
    EXPECT_STREQ(info.child_value("datastatus"), "0");
    EXPECT_EQ(std::string(info.child_value("enddate")).size(), 19u);
    // The package's write time is kept to prove that the second upload does not rewrite it.
    const auto packed = fs::last_write_time(End.Package());

    End.RunSteps("u");
    EXPECT_EQ(End.Page().Callbacks("OnExamEnd").size(), 2u);
    EXPECT_EQ(flow->UploadCount(), 1);
    EXPECT_EQ(fs::last_write_time(End.Package()), packed);
    EXPECT_EQ(Log.Count("次上传，答卷包"), 1);
    EXPECT_TRUE(Log.Contains("[INF]", "第1次上传，答卷包" + End.Package() + "校验成功！ CRCCode[]"));
}

TEST_F(EndFlowTest, AnIncompletePackageIsReportedAndMarkedInTheSheet) {
    // "lost.wav" joins the answer list without a file behind it, so the package check must find it
    // missing.
    End.Serv().AddAnswerFile("lost.wav");
    const size_t reports = End.Seat->WaitStatus(0).size();
    auto flow = NewFlow();
    // 7-Zip lists the package on the packing worker.
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return flow->PackageChecked(); }, kLong));
    EXPECT_FALSE(End.Serv().AnswerComplete());
    EXPECT_TRUE(Log.Contains("[ERR]", "答卷包文件不完整，请确认下列文件都存在！"));
    End.RunSteps("ucs");
    pugi::xml_document doc;
    // An incomplete package leaves datastatus at 1 in the sheet.
    EXPECT_STREQ(End.ExamInfo(doc).child_value("datastatus"), "1");
    // No scoring without a complete package: the client evaluation answers at once.
    EXPECT_FALSE(flow->ClientEvalResult());
    EXPECT_EQ(End.Page().Callbacks("OnClientEvalEnd").back().Args, "1");
    EXPECT_EQ(End.FinalStatus(reports + 1), "答卷包不完整");
}

TEST_F(EndFlowTest, AClientEvaluationWithoutTimeIsCutAndFails) {
    // With no time allowed, the evaluation must be cut at once. The evaluator below loops until
    // its terminator runs, so the steps finish only if the flow calls the terminator.
    Cfg().SetIsEvalMode(2);
    Cfg().SetMaxCEvalTime(0);
    std::atomic<bool> terminated{false};
    auto flow = std::make_unique<TFlowEnd>(&End.Serv());
    flow->SetClientEvalSetup([&terminated](TCmdClientEval& ACmd) {
        ACmd.SetEvaluator(
            [&terminated] {
                // A scoring run that ends only when it is told to.
                while (!terminated.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return true;
            },
            [&terminated] { terminated.store(true); });
    });
    const size_t reports = End.Seat->WaitStatus(0).size();
    End.RunSteps("uc");
    EXPECT_TRUE(terminated.load());
    EXPECT_FALSE(flow->ClientEvalResult());
    // The cut run reports failure and is no longer processing, yet the page is still told "1".
    EXPECT_FALSE(flow->ClientEvalProcessing());
    EXPECT_EQ(End.Page().Callbacks("OnClientEvalEnd").back().Args, "1");
    End.RunSteps("s");
    EXPECT_EQ(End.FinalStatus(reports + 1), "答卷包不完整");
}

TEST_F(EndFlowTest, BackgroundStepsRunBesideTheCurrentCommand) {
    Cfg().SetIsEvalMode(2);
    auto flow = NewFlow();
    const size_t reports = End.Seat->WaitStatus(0).size();
    // The "back" variants run as separate commands beside the current one; AloneCmdCount counts
    // all three.
    End.Page().Send("uploadanswerback", "");
    ASSERT_TRUE(End.Page().WaitForCallback("OnExamEnd", kLong));
    End.Page().Send("cevaluateback", "");
    ASSERT_TRUE(End.Page().WaitForCallback("OnClientEvalEnd", kLong));
    End.Page().Send("sevaluateback", "");
    ASSERT_TRUE(End.Page().WaitForCallback("OnServerEvalEnd", kLong));
    EXPECT_EQ(flow->AloneCmdCount(), 3u);
    EXPECT_EQ(End.FinalStatus(reports + 1), "考试完成");
}

TEST_F(EndFlowTest, RestoreUploadsAgainAfterTheClientEvaluation) {
    const size_t reports = End.Seat->WaitStatus(0).size();
    auto flow = NewFlow();
    End.RunSteps("c");
    ASSERT_TRUE(flow->ClientEvalResult());
    EXPECT_EQ(End.Seat->WaitStatus(reports + 1).at(reports), "正在上传答卷包");
    // RestoreFlow starts over: another upload notice follows, and the upload runs without an
    // "uploadanswer" command from the page.
    flow->RestoreFlow();
    EXPECT_TRUE(Log.Contains("[INF]", "RestoreFlow: 结束之前的处理流程，重新开始新的流程操作"));
    EXPECT_EQ(End.Seat->WaitStatus(reports + 2).at(reports + 1), "正在上传答卷包");
    ASSERT_TRUE(End.Page().WaitForCallback("OnExamEnd", kLong));
    EXPECT_EQ(End.Page().Callbacks("OnExamEnd").back().Args, "1");
    // The page is not initialised a second time by the restore.
    EXPECT_EQ(End.Page().Callbacks("Init").size(), 1u);
    EXPECT_TRUE(flow->IsAlive());
    // The page's commands reach the restored flow again.
    End.RunSteps("s");
    EXPECT_EQ(End.FinalStatus(reports + 2), "考试完成");
}

// A server evaluation still asking the server when its flow is stopped and
// freed (a termination, the program's end): its worker goes on alone and
// gives nothing back, and the freed flow is never touched.
TEST_F(EndFlowTest, AServerEvaluationOutlivingItsFlowGivesNothingBack) {
    // Mode 1 sends the server step to SpeechEvaluate. The hook blocks the fake server inside the
    // request until released, which keeps the evaluation in flight while the flow is stopped and
    // freed.
    Cfg().SetIsEvalMode(1);
    std::mutex lock;
    std::condition_variable cv;
    bool asked = false;
    bool released = false;
    End.Seat->Students->EvalMsg = "98";
    End.Seat->Students->DuringEvaluate = [&] {
        std::unique_lock<std::mutex> guard(lock);
        asked = true;
        cv.notify_all();
        // The fake server thread reports that it was asked, then waits on the same mutex until the
        // test releases it.
        cv.wait(guard, [&] { return released; });
    };
    auto flow = NewFlow();
    End.RunSteps("uc");
    End.Page().Send("sevaluate", "");
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return asked;
        },
        kLong));
    // The flow is stopped and freed while its worker is still blocked inside the request.
    flow->StopFlow(true);
    flow.reset();
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
    }
    // Only after the flow is gone is the worker released; the test waits for the completion log
    // line, which proves the worker went on.
    cv.notify_all();
    ASSERT_TRUE(
        ScriptedPage::WaitUntil([&] { return Log.Contains("[INF]", "服务器端评测完成！ msg: 98"); }, kLong));
    // Pumping events gives any queued callback a chance to reach the page; none may arrive, and no
    // success line may be logged.
    ScriptedPage::RunEventsFor(300);
    EXPECT_TRUE(End.Page().Callbacks("OnServerEvalEnd").empty());
    EXPECT_EQ(Log.Count("考试成功完成！"), 0);
    // The hook is cleared so nothing else using the fake server blocks.
    End.Seat->Students->DuringEvaluate = nullptr;
}

// The scores of a client evaluation go into the package on the packing
// worker, never on the main thread (where 7-Zip would freeze the window and
// could wait for the upload's lock); the page hears of the evaluation's end
// once they are in.
TEST(EndFlowScoresTest, ScoresArePackedOffTheMainThreadBeforeThePageIsTold) {
    LogCapture log;
    LoginTree tree;
    // Eval mode 2 in the config file, together with the installed kernel and the virtual engine,
    // gives the seat an engine manager.
    tree.EditConfig("<isEvalMode>0</isEvalMode>", "<isEvalMode>2</isEvalMode>");
    InstallKernel(tree);
    EndSeat end(tree, VirtualEngine(""));
    TEngineManager* engine = end.Serv().EngineMgr();
    ASSERT_NE(engine, nullptr);
    // This first version of the scores is what the upload packs.
    WriteFile(end.AnsPath() + "q1.dat", "scores before");
    // Registers one read-aloud node for q1 whose scores go to q1.dat.
    engine->AddEvalNode("read_aloud", "q1", end.AnsPath() + "q1.wav", end.AnsPath() + "q1.dat",
                        "read_chapter", "", "", 2, 0, 0, 30);
    Cfg().SetIsEvalMode(2);
    auto flow = std::make_unique<TFlowEnd>(&end.Serv());
    flow->SetClientEvalSetup([](TCmdClientEval& ACmd) { ACmd.SetEvaluator([] { return true; }, [] {}); });
    // An unchanged violation count after the steps means no checked call ran on the wrong thread.
    const int violations = ThreadCheckViolations();
    end.RunSteps("u");
    // The scoring run writes its data after the upload packed the first version.
    WriteFile(end.AnsPath() + "q1.dat", "scores after");
    end.RunSteps("c");
    EXPECT_TRUE(flow->ClientEvalResult());
    EXPECT_EQ(ThreadCheckViolations(), violations);
    const std::string dir = tree.Root() + "unpacked/";
    TCompress7z zip(tree.Bin());
    // The package is opened with an empty password; finding "scores after" in it proves the client
    // evaluation repacked the scores.
    ASSERT_TRUE(OffMain([&] { return zip.UnZipPackage(end.Package(), dir, "", true); }));
    EXPECT_EQ(ReadFile(dir + "q1.dat"), "scores after");
}

// ---------------------------------------------------------------- the kernel dies

TEST(EndFlowKernelTest, AKernelKilledDuringTheEvaluationFailsIt) {
    LogCapture log;
    LoginTree tree;
    tree.EditConfig("<isEvalMode>0</isEvalMode>", "<isEvalMode>2</isEvalMode>");
    // A kernel that takes requests and never answers them.
    fs::copy_file(EC_FAKE_KERNEL, tree.Kernel() + "kernel2");
    fs::copy_file(kSeatKernel + "libchnUtil.so", tree.Kernel() + "libchnUtil.so");
    std::ofstream(tree.Kernel() + "fake_mode") << "hang\n";
    EndSeat end(tree, VirtualEngine(""));
    TEngineManager* engine = end.Serv().EngineMgr();
    ASSERT_NE(engine, nullptr);
    engine->AddEvalNode("read_aloud", "q1", end.AnsPath() + "q1.wav", end.AnsPath() + "q1.dat",
                        "read_chapter", "", "", 2, 0, 0, 30);
    Cfg().SetIsEvalMode(2);
    const size_t reports = end.Seat->WaitStatus(0).size();
    auto flow = std::make_unique<TFlowEnd>(&end.Serv());
    end.RunSteps("u");
    end.Page().Send("cevaluate", "");
    // Killing the kernel only after it has received the request makes the evaluation fail mid-run
    // rather than at its start.
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return fs::exists(tree.Kernel() + "got_request"); }, kLong));
    EXPECT_TRUE(KillProcessByPath(tree.Kernel() + "kernel2"));
    ASSERT_TRUE(end.Page().WaitForCallback("OnClientEvalEnd", kLong));
    EXPECT_FALSE(flow->ClientEvalResult());
    ASSERT_EQ(engine->GetEvalNodeList().size(), 1u);
    // The node left without an answer is marked NO_ANSWER_RTN, and the whole evaluation reports
    // failure.
    EXPECT_EQ(engine->GetEvalNodeList()[0].RtnCode, NO_ANSWER_RTN);
    end.RunSteps("s");
    EXPECT_EQ(end.FinalStatus(reports + 1), "答卷包不完整");
}

// ---------------------------------------------------------------- terminate

TEST(TerminateFlowTest, TheTerminatePageReportsOnlyForASeatWithoutExaminee) {
    // The terminate page emits "terminate|terminate" only when no examinee is logged in and no
    // cheating is flagged.
    LogCapture log;
    LoginTree tree;
    LoginSeat seat(tree);
    const struct {
        bool Logined;
        bool Cheat;
        bool Output;
    } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Logined) + std::to_string(c.Cheat));
        GlobVar->SetIsLogined(c.Logined);
        GlobVar->SetIsCheat(c.Cheat);
        // The seat is shared across cases, so its automation output is cleared before each one.
        seat.AutoIt.clear();
        TFlowTerminate flow(seat.Serv.get());
        EXPECT_EQ(flow.GetAutoStepName(), "terminate");
        // Load-completion log lines are counted before Start, so the wait needs a new one from
        // this page.
        const int loadEnds = log.Count("DoRecvCmd CmdName: 【:PageLoadCompleted】");
        flow.Start();
        // The page reports its load end itself.
        ASSERT_TRUE(ScriptedPage::WaitUntil(
            [&] { return log.Count("DoRecvCmd CmdName: 【:PageLoadCompleted】") > loadEnds; }, kLong));
        // The page loaded is ExamTerminate.html from the modules folder.
        EXPECT_EQ(seat.Page->LoadedPages().back(),
                  seat.Serv->DatStruct()->ModulesPath() + "ExamTerminate.html");
        EXPECT_EQ(seat.AutoIt,
                  c.Output ? std::vector<std::string>{"terminate|terminate"} : std::vector<std::string>{});
    }
}

}  // namespace
