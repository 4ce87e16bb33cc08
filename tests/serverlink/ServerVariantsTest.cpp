// The room-server variants of the user-information and status services over a
// real redis-server, with a scripted room on the core and status channels.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serverlink/uExamStatusManager.h"
#include "serverlink/uExamStatusServRedis.h"
#include "serverlink/uNetCmdManager.h"
#include "serverlink/uUserInfoManager.h"
#include "serverlink/uUserInfoServRedis.h"
#include "support/LogCapture.h"
#include "support/RedisTestServer.h"

namespace {

// Tests the room-server variants of the user-information and status services against a real
// redis-server. The fixture starts two scripted room managers on the core and shell channels and
// then the shared client manager `NetCmdMgr` on "Ecp.Cmd.Ecp01". Each room records every command
// it receives and, for two-way commands whose name is scripted, sends back the scripted answer.
// `FScript` and `FReceived` are shared between the test thread and the rooms' delivery workers and
// are only touched under the `FEvents` lock. The services read the redis hash directly or send
// requests through `NetCmdMgr`; resetting that manager makes their requests fail.
const std::string kUnreachable = "网络通信异常，请联系监考老师";

// How the scripted room answers one command name; no entry means silence.
struct TAnswer {
    // The flag decides whether the service reports success; `FlagMsg` is what a refusal hands back
    // and `Result` is the body of a successful answer.
    TNetFlagType Flag = ftSuccess;
    std::string FlagMsg;
    std::string Result;
};

class ServerVariantsTest : public ::testing::Test {
  protected:
    // Order matters: the server first, then both rooms subscribed, and only then the client, so
    // any request the client sends finds a room listening.
    void SetUp() override {
        ASSERT_TRUE(FServer.Start()) << FServer.ErrorText();
        // The handlers hold the manager itself, not the member: reset() clears
        // the member before the manager's worker has stopped.
        FCore = NewManager("CoreCmdList");
        FCore->SetOnRecvNetCmd(
            [this, core = FCore.get()](const std::vector<TNetCmd>& ACmds) { OnRoomCmd(*core, ACmds); });
        FCore->Start();
        FShell = NewManager("ShellCmdList");
        FShell->SetOnRecvNetCmd(
            [this, shell = FShell.get()](const std::vector<TNetCmd>& ACmds) { OnRoomCmd(*shell, ACmds); });
        FShell->Start();
        // Each wait is bounded at 20000; setup fails the test instead of hanging.
        ASSERT_TRUE(FCore->WaitSubscribed(20000));
        ASSERT_TRUE(FShell->WaitSubscribed(20000));
        NetCmdMgr = NewManager("Ecp.Cmd.Ecp01");
        NetCmdMgr->Start();
        ASSERT_TRUE(NetCmdMgr->WaitSubscribed(20000));
    }
    // The client goes first so no request is in flight while the rooms are torn down.
    void TearDown() override {
        NetCmdMgr.reset();
        FCore.reset();
        FShell.reset();
    }

    // `AFrom` is the manager's own channel; the tests check that the client's commands carry it as
    // `sFrom`. The short reconnect interval keeps recovery quick on the local server.
    std::unique_ptr<TNetCmdManager> NewManager(const std::string& AFrom) {
        auto m = std::make_unique<TNetCmdManager>("127.0.0.1", FServer.Port(), "", 5000, 5000, AFrom);
        m->SetReconnectInterval(100);
        return m;
    }

    // Locks because `OnRoomCmd` reads the script on a worker thread; a later call for the same
    // name replaces the earlier answer, which the repeated names in the cases rely on.
    void Script(const std::string& AName, TAnswer AAnswer) {
        std::lock_guard<std::mutex> lock(FEvents.Lock());
        FScript[AName] = std::move(AAnswer);
    }

    // Delivery worker of a room manager.
    void OnRoomCmd(TNetCmdManager& ARoom, const std::vector<TNetCmd>& ACmds) {
        for (const TNetCmd& c : ACmds) {
            std::optional<TAnswer> answer;
            FEvents.Notify([&] {
                FReceived.push_back(c);
                auto it = FScript.find(c.sName);
                if (it != FScript.end() && !c.bIsOneWay) answer = it->second;
            });
            if (answer) ARoom.SendResponseCmd(c.sFrom, c.sID, answer->Result, answer->Flag, answer->FlagMsg);
        }
    }

    // Returns a copy taken under the lock so the caller can inspect it while the workers keep
    // appending.
    std::vector<TNetCmd> Received() {
        std::lock_guard<std::mutex> lock(FEvents.Lock());
        return FReceived;
    }

    TRedisTestServer FServer;
    std::unique_ptr<TNetCmdManager> FCore;
    std::unique_ptr<TNetCmdManager> FShell;
    TEventRecorder FEvents;
    std::map<std::string, TAnswer> FScript;
    std::vector<TNetCmd> FReceived;
};

// Each case scripts one answer, runs one call, and then checks the returned flag, the message
// argument and exactly one new command with that name, data "D", the client's sender and a two-way
// mark.
TEST_F(ServerVariantsTest, RequestsCarryTheirNamesAndMapTheRoomsAnswers) {
    TUserInfoServRedis serv("CoreCmdList");
    struct TCase {
        const char* Name;  // command name on the wire
        TAnswer Answer;
        // Runs the operation with data "D"; gives its result and its message argument.
        std::function<bool(std::string& AMsg)> Run;
        bool Ok;
        std::string Msg;  // the message argument afterwards
    };
    const std::vector<TCase> cases = {
        {"Login",
         {ftSuccess, "", "{\"ok\":1}"},
         [&](std::string& m) {
             std::string info;
             const bool ok = serv.CheckExamIdValid("D", info, m);
             // On success the info text is moved into the message so the case can compare the
             // scripted `Result` through one string.
             if (ok) m = info;
             return ok;
         },
         true,
         "{\"ok\":1}"},
        // A refusal passes the room's own words on.
        {"Login",
         {ftFail, "考生已在其他座位登录", ""},
         [&](std::string& m) {
             std::string info;
             return serv.CheckExamIdValid("D", info, m);
         },
         false,
         "考生已在其他座位登录"},
        {"RequestLogin",
         {ftSuccess, "", "{\"ExamineeInfo\":{}}"},
         [&](std::string& m) {
             bool legal = false;
             std::string info;
             serv.GetStudentInfo("D", "", legal, info, m);
             m = info;
             return legal;
         },
         true,
         "{\"ExamineeInfo\":{}}"},
        {"RequestLogin",
         {ftFail, "不是本场考生", ""},
         [&](std::string& m) {
             bool legal = true;
             std::string info = "old";
             serv.GetStudentInfo("D", "", legal, info, m);
             // Both must be reset by a refusal: the pre-set true flag and the "old" info make any
             // leftover show up as a true result.
             return legal || !info.empty();
         },
         false,
         "不是本场考生"},
        {"GetFtpInfo",
         {ftFail, "没有备份", ""},
         [&](std::string& m) {
             std::string info;
             return serv.GetRestoreInfo("D", info, m);
         },
         false,
         "没有备份"},
        {"VerifyAnswer",
         {ftSuccess, "", "校验通过"},
         [&](std::string& m) { return serv.CheckAnswer("D", m); },
         true,
         "校验通过"},
        {"VerifyAnswer",
         {ftFail, "CRC不一致", ""},
         [&](std::string& m) { return serv.CheckAnswer("D", m); },
         false,
         "CRC不一致"},
        {"EvaluateExamData",
         {ftSuccess, "", "87.5"},
         [&](std::string& m) { return serv.ServerEvaluate("D", 20000, m); },
         true,
         "87.5"},
        {"SpeechEvaluate",
         {ftFail, "评分失败", ""},
         [&](std::string& m) { return serv.SpeechEvaluate("D", 20000, m); },
         false,
         "评分失败"},
        // Logout: success leaves the message alone; a refusal reads as a link failure.
        {"Logout",
         {ftSuccess, "", "退出登录成功"},
         [&](std::string& m) {
             // The prefilled text shows that a successful logout writes nothing to the message.
             m = "untouched";
             return serv.Logout("D", m);
         },
         true,
         "untouched"},
        {"Logout",
         {ftFail, "退出登录失败", ""},
         [&](std::string& m) { return serv.Logout("D", m); },
         false,
         kUnreachable},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " -> " + c.Msg);
        Script(c.Name, c.Answer);
        // Counting before the call keeps each case's check independent of the commands sent by
        // earlier cases.
        const size_t before = Received().size();
        std::string msg;
        EXPECT_EQ(c.Run(msg), c.Ok);
        EXPECT_EQ(msg, c.Msg);
        const std::vector<TNetCmd> got = Received();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().sName, c.Name);
        EXPECT_EQ(got.back().sData, "D");
        EXPECT_EQ(got.back().sFrom, "Ecp.Cmd.Ecp01");
        EXPECT_FALSE(got.back().bIsOneWay);
    }
}

TEST_F(ServerVariantsTest, SilenceAndAMissingLinkGiveTheLinkMessage) {
    LogCapture log;
    TUserInfoServRedis serv("CoreCmdList");
    std::string msg;
    // The room never answers this one.
    EXPECT_FALSE(serv.ServerEvaluate("{\"ExamineeID\":\"1\"}", 300, msg));
    EXPECT_EQ(msg, kUnreachable);

    // With the client manager gone the request cannot go out at all, yet the begin line is still
    // logged with its data.
    NetCmdMgr.reset();
    std::string info, err;
    EXPECT_FALSE(serv.CheckExamIdValid("D", info, err));
    EXPECT_EQ(err, kUnreachable);
    EXPECT_TRUE(log.Contains("[INF]", "TUserInfoServRedis.CheckExamIdValid begin: D."));

    // Through the manager the same failure comes back as an empty identity plus a logged error.
    TUserInfoManager mgr(std::make_unique<TUserInfoServRedis>("CoreCmdList"));
    EXPECT_EQ(mgr.GetBatchIdentify(), "");
    EXPECT_TRUE(log.Contains("", "GetBatchIdentify，err：" + kUnreachable));

    // A status report without the link is dropped after one logged failure.
    {
        // Declared before the manager: its worker may still be notifying when the wait returns.
        TEventRecorder ended;
        bool done = false;
        TExamStatusManager status("ShellCmdList", "", st_REDIS);
        auto report = std::make_unique<TExamStatus>();
        report->SetStatus("Ecp01", "01", "10.0.0.1", "", "Ecp.Cmd.", "1", "张三", 5, SetExamState, "答题中",
                          "", "R1", "P1", "", "0", 0);
        status.SetOnSendExamStatusEnd([&](int, bool) { ended.Notify([&] { done = true; }); });
        status.SendExamStatus(std::move(report));
        status.Start();
        // The end callback fires even though the send failed; the count below shows the report was
        // tried once and not retried.
        ASSERT_TRUE(ended.WaitFor([&] { return done; }));
    }
    EXPECT_EQ(log.Count("发送状态失败"), 1);
}

TEST_F(ServerVariantsTest, ConfigTableIsReadDirectly) {
    // ":4" is redis' integer reply for four newly created fields.
    ASSERT_EQ(RawRedisCommand(FServer.Port(), {"HSET", "ConfigTable", "RoundIdentity", "R-7", "Phase", "3",
                                               "TTP1", "a", "TTP2", ""}),
              ":4");
    TUserInfoServRedis serv("CoreCmdList");
    // Nothing is scripted, so these values can only come from reading `ConfigTable` itself.
    EXPECT_EQ(serv.GetBatchIdentify(), "R-7");
    EXPECT_EQ(serv.GetPhaseInfo(), "3");
    // Missing and empty fields are left out.
    EXPECT_EQ(serv.GetTTPInfo({"TTP1", "TTP2", "TTP3"}), (std::vector<std::string>{"TTP1=a"}));
    // Only the first nine characters of the returned JSON are compared.
    EXPECT_EQ(serv.GetDurationList("1").substr(0, 9), "{\"LEI\": 5");
}

TEST_F(ServerVariantsTest, StatusReportsAreOneWayCommandsInOrder) {
    // The reports are queued before `Start`, and the rooms must receive them in that same order,
    // each as a one-way command.
    TExamStatusManager status("ShellCmdList", "", st_REDIS);
    const std::vector<std::pair<TStatusHandler, std::string>> sent = {
        {SetEcpState, "SetEcpState"}, {SetExamState, "SetExamState"}, {ExamineeLogout, "ExamineeLogout"}};
    for (const auto& [handler, name] : sent) {
        auto report = std::make_unique<TExamStatus>();
        report->SetStatus("Ecp01", "01", "10.0.0.1", "", "Ecp.Cmd.", "1", "张三", 1, handler, name, "", "R1",
                          "P1", "", "0", 0);
        status.SendExamStatus(std::move(report));
    }
    status.Start();
    // The predicate reads `FReceived`, which the shell room's worker appends to; it waits until
    // all three reports have arrived.
    ASSERT_TRUE(FEvents.WaitFor([&] { return FReceived.size() >= 3; }));
    const std::vector<TNetCmd> got = Received();
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].sName, sent[i].second);
        EXPECT_TRUE(got[i].bIsOneWay);
        // The data must carry a "message" field equal to the status name given in `SetStatus`.
        EXPECT_NE(got[i].sData.find("\"message\":\"" + sent[i].second + "\""), std::string::npos)
            << got[i].sData;
    }
}

}  // namespace
