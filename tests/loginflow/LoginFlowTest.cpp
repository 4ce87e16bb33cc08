// The login flow over the scripted page: "login" and "verify" answers for
// accepted, refused and broken cases, the deny list while a login runs,
// "startsuc" and the end of the flow on "waitaudition".
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/uCmdLogin.h"
#include "content/uAnswerManifest.h"
#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "flow/uFlowLogin.h"
#include "foundation/uClientCfg.h"
#include "loginflow/LoginFlowTestUtil.h"
#include "support/LogCapture.h"

using namespace lftest;

namespace {

// Each test gets its own temporary seat tree, a service manager started over it with the scripted
// page, and a new login flow. Members are built in declaration order, so Log captures start-up
// messages and Tree exists before Seat is built from it; they are destroyed in reverse order.
class LoginFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every helper below goes through Page(), so the test stops here if start-up produced no
        // page.
        ASSERT_NE(Seat.Page, nullptr);
        // Start-up leaves the seat marked as logged in; "verify" sets it.
        GlobVar->SetIsLogined(false);
        // The flow is made only after start-up, over the seat's service manager. Its end callback
        // may run on a worker, which is why each end goes to the locked EndLog.
        Flow = std::make_unique<TFlowLogin>(Seat.Serv.get());
        Flow->SetOnFlowEnd([this](bool ASuc) { Ends.Add(ASuc); });
    }
    // Releases the flow while the seat's service manager and page still exist.
    void TearDown() override { Flow.reset(); }
    TServiceManager& Serv() { return *Seat.Serv; }
    ScriptedPage& Page() { return *Seat.Page; }
    // Sends the command and returns the argument of the callback it answers with.
    std::string Answer(const std::string& ACmd, const std::string& AArgs, const std::string& ACallback) {
        // Counting the callbacks first makes the wait look for one more than before, so in a loop
        // the answer left by the previous case is not taken for this one. With one OnLoginEnd
        // already recorded, the wait is for two.
        const size_t before = Page().Callbacks(ACallback).size();
        // The command's direct return is expected to be empty; its real answer arrives later as a
        // callback.
        EXPECT_EQ(Page().Send(ACmd, AArgs), "");
        EXPECT_TRUE(Page().WaitForCallback(ACallback, kLong, before + 1));
        const auto calls = Page().Callbacks(ACallback);
        return calls.size() > before ? calls.back().Args : "<none>";
    }

    LogCapture Log;
    LoginTree Tree;
    // Built from Tree, which must therefore be declared before it.
    LoginSeat Seat{Tree};
    std::unique_ptr<TFlowLogin> Flow;
    EndLog Ends;
};

TEST_F(LoginFlowTest, LoginAnswersTheExamineeOrWhyNot) {
    // Every case, the refused and empty ones included, answers with the default photo under the
    // theme's image folder.
    const std::string photo = Serv().DatStruct()->ThemeImagePath() + "defaultphoto.jpg";
    struct Case {
        const char* Name;
        bool Legal;
        bool LocalInfo;
        std::string Msg;
        std::string Expected;
    };
    // Legal decides the result text: a legal examinee gives an empty result whatever Msg holds,
    // and a refused one gives Msg, or the fixed refusal text when Msg is empty. With UseLocalInfo
    // off the service answers empty info, yet the answer still carries the default examinee's name
    // and the typed id.
    const std::vector<Case> cases = {
        {"accepted", true, true, "ignored",
         R"({"name":"默认考生","examid":"2026 01","result":"","photo":")" + photo + R"("})"},
        {"refused with a reason", false, true, "考生已登录",
         R"({"name":"默认考生","examid":"2026 01","result":"考生已登录","photo":")" + photo + R"("})"},
        {"refused without one", false, true, "",
         R"({"name":"默认考生","examid":"2026 01","result":"当前考生状态不允许参加考试","photo":")" + photo +
             R"("})"},
        {"empty answer", true, false, "",
         R"({"name":"默认考生","examid":"2026 01","result":"","photo":")" + photo + R"("})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The script is written before Send, so the lookup that Send starts reads this case's
        // values.
        Seat.Students->Legal = c.Legal;
        Seat.Students->UseLocalInfo = c.LocalInfo;
        Seat.Students->Msg = c.Msg;
        EXPECT_EQ(Answer("login", "2026 01", "OnLoginEnd"), c.Expected);
        // No case leaves a command on the deny list, so the next login in the loop is not refused.
        EXPECT_EQ(Flow->DeniedCmd(), "");
    }
    // The log gathers the lines of all four cases and is checked once, after the loop.
    EXPECT_TRUE(Log.Contains("[ERR]", "TCmdLogin学生信息不合法，err：当前考生状态不允许参加考试"));
    EXPECT_TRUE(Log.Contains("[ERR]", "TCmdLogin获取学生信息为空！"));
    EXPECT_TRUE(Log.Contains("[INF]", "TCmdLogin: log_collect_examineeid:Default_Task;2026 01"));
    // The request carries the typed id, the seat number and the seat's MAC text.
    EXPECT_EQ(Seat.Students->Requests.front(),
              R"(GetStudentInfo:{"ExamineeID":"2026 01","EcpID":1,"EcpKey":"02-00-00-00-00-01"})");
}

// A seat number that is not a number stops the login before the lookup: no request reaches the
// service and an error is logged, yet the page still gets an answer.
TEST_F(LoginFlowTest, LoginWithABrokenSeatNumberStillAnswers) {
    GlobVar->ClientCfg().LocalParam()->SetEcpId("A1");
    const std::string answer = Answer("login", "99", "OnLoginEnd");
    // Filled as far as it got: the typed id, the default examinee's name and photo.
    EXPECT_NE(answer.find(R"("examid":"99","result":"")"), std::string::npos) << answer;
    EXPECT_TRUE(Log.Contains("[ERR]", "TCmdLogin err: "));
    EXPECT_TRUE(Seat.Students->Requests.empty());
}

TEST_F(LoginFlowTest, ASecondLoginIsRefusedWhileTheFirstRuns) {
    std::string nested = "<not sent>";
    // Runs inside the first login's lookup, so the second login arrives while the first is still
    // being handled. It clears itself first, so an accepted nested login would not nest again.
    Seat.Students->DuringLookup = [this, &nested] {
        Seat.Students->DuringLookup = nullptr;
        nested = Page().Send("login", "second");
    };
    Answer("login", "first", "OnLoginEnd");
    // The refused command still returns empty; the refusal shows only in the log and in there
    // being a single OnLoginEnd.
    EXPECT_EQ(nested, "");
    EXPECT_TRUE(Log.Contains("[INF]", "DoRecvCmd Denied Cmd CmdName: 【login】;CmdArgs: second"));
    EXPECT_EQ(Page().Callbacks("OnLoginEnd").size(), 1u);
    // Accepted again after the answer.
    Answer("login", "third", "OnLoginEnd");
    // Two requests, from the first and third logins; the refused second never reached the service.
    EXPECT_EQ(Seat.Students->Requests.size(), 2u);
}

TEST_F(LoginFlowTest, VerifyAnswersAndPreparesTheExaminee) {
    struct Case {
        const char* Name;
        std::string ExamId;
        bool Valid;
        std::string ErrCode;
        std::string Expected;
        bool LoggedIn;
    };
    // Each case but the accepted one, run last, leaves the seat logged out and the paper file
    // empty.
    const std::vector<Case> cases = {
        {"refused with a code", kExamineeId, false, "E102", "E102", false},
        {"refused without a code", kExamineeId, false, "", TCmdVerify::kRefusedError, false},
        // Accepted, but an id that cannot name a folder: the page is told.
        {"no task folder", "a/b", true, "", TCmdVerify::kTaskDirError, false},
        {"accepted", kExamineeId, true, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared so that notes.front() below is this case's first notification, not an older one.
        Page().ClearRecords();
        Serv().StuInfo()->SetExamineeId(c.ExamId);
        // Emptied each time, so a paper file left by an earlier case cannot pass the empty check.
        Serv().StuInfo()->SetPaperFile("");
        Seat.Students->Valid = c.Valid;
        Seat.Students->ErrCode = c.ErrCode;
        EXPECT_EQ(Answer("verify", "ignored", "OnVerifyEnd"), c.Expected);
        // SetUp cleared the flag, and only the accepted case sets it.
        EXPECT_EQ(GlobVar->IsLogined(), c.LoggedIn);
        EXPECT_EQ(Flow->DeniedCmd(), "");
        // The headset check is switched on before the examinee is checked.
        const auto notes = Page().Notifications();
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.front().Code(), WMHEADPHONECHECK);
        EXPECT_TRUE(notes.front().Values[1].AsBool());
        if (c.LoggedIn) {
            // The paper file is the student folder plus the examinee id and ".oee", e.g. StuPath()
            // + "111111110001.oee".
            EXPECT_EQ(Serv().StuInfo()->PaperFile(), Serv().DatStruct()->StuPath() + kExamineeId + ".oee");
            EXPECT_TRUE(fs::is_directory(Serv().DatStruct()->StuAnsPath()));
        } else {
            EXPECT_EQ(Serv().StuInfo()->PaperFile(), "");
        }
    }
    // Requests.back() is the accepted case's question, carrying the typed id, seat number 1 and
    // the seat's MAC text.
    EXPECT_TRUE(Log.Contains("[ERR]", "TCmdVerify.Execute：创建任务文件夹失败"));
    EXPECT_EQ(Seat.Students->Requests.back(),
              R"(CheckExamIdValid:{"ExamineeID":"111111110001","EcpID":1,"EcpKey":"02-00-00-00-00-01"})");
}

TEST_F(LoginFlowTest, VerifyChainsTheExamineesEventsWithTheKeyTheRoomHandsOut) {
    // Counts only the problems that name a broken chain; any other problem Verify reports is
    // ignored here.
    auto chainBreaks = [](const std::vector<std::string>& AProblems) {
        return std::count_if(AProblems.begin(), AProblems.end(), [](const std::string& p) {
            return p.find("chain broken") != std::string::npos;
        });
    };
    std::string key;
    // 32 repetitions of "5e" give a 64-character hex key.
    for (int i = 0; i < 32; ++i) key += "5e";
    struct Case {
        const char* Name;
        std::string Key;       // in the room's "Login" answer
        std::string Checking;  // the key the chain holds with
    };
    // Only a hex key is taken up; with a non-hex key, or with none, the chain is held with the
    // empty key.
    const std::vector<Case> cases = {
        {"the room's key", key, key},
        {"a key that is not hex", "not-hex!", ""},
        {"a room without keys", "", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name);
        // An examinee of its own each: a fresh answer folder and chain.
        Serv().StuInfo()->SetExamineeId(kExamineeId + std::to_string(i));
        nlohmann::json login = {{"ExamineeID", kExamineeId}, {"ExamineeName", "Li Lei"}};
        // The third case sends no ChainKey member at all, rather than an empty one.
        if (!c.Key.empty()) login["ChainKey"] = c.Key;
        Seat.Students->ValidInfo = login.dump();
        ASSERT_EQ(Answer("verify", "ignored", "OnVerifyEnd"), "");
        const std::string folder = Serv().DatStruct()->StuAnsPath();
        // The chain is read with its manifest: as the room would, add one.
        TAnswerManifest::Record(folder, "checked", {}, c.Checking);
        EXPECT_EQ(chainBreaks(TAnswerManifest::Verify(folder, c.Checking)), 0);
        // Verifying with the other key must find a break: the room's key where the chain holds the
        // empty one, and the empty key otherwise. This shows the chain really depends on its key.
        EXPECT_GT(chainBreaks(TAnswerManifest::Verify(folder, c.Checking.empty() ? key : "")), 0);
    }
    // The key never appears in the log, in any of the cases.
    EXPECT_EQ(Log.Count(key), 0);
}

TEST_F(LoginFlowTest, StartSucReportsAndWaitAuditionEndsTheFlow) {
    EXPECT_EQ(Page().Send("startsuc"), "");
    // The report goes out asynchronously. WaitStatus returns once one report is out, and the
    // equality needs exactly that one.
    EXPECT_EQ(Seat.WaitStatus(1), std::vector<std::string>{"考试机启动成功"});
    // startsuc leaves the flow without a current command.
    EXPECT_EQ(Flow->CurCmd(), nullptr);

    EXPECT_EQ(Page().Send("WaitAudition"), "");
    // The flow's end may come from a worker, so the test waits for it.
    ASSERT_TRUE(Ends.WaitFor(1));
    EXPECT_EQ(Ends.Ends(), std::vector<bool>{true});
    // After a successful end the flow allows moving on, names "login" as its step and lists only
    // the login page.
    EXPECT_TRUE(Flow->IsCanChangeNext());
    EXPECT_EQ(Flow->GetAutoStepName(), "login");
    EXPECT_EQ(Flow->HtmlList(), std::vector<std::string>{"ExamineeLogin.html"});
}

}  // namespace
