// The exam-room server over a real redis-server, with scripted seats (each a
// command manager on its own channel) and the room's control channel.
#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "foundation/uCrc32.h"
#include "room/uExamRoom.h"
#include "support/RedisTestServer.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The round identity is written to ConfigTable and sent as roundIdentity in every report.
const char* kRound = "R2026-A";

// Got stays false when no reply came within Request's 30 s wait, and Flag starts at ftFail.
struct TReply {
    bool Got = false;
    TNetFlagType Flag = ftFail;
    std::string Msg;
    std::string Data;
};

// A seat as the room sees it: a channel that answers "logout" and records
// every command the room sends.
struct TSeat {
    // A two-digit seat number such as "01". It is sent as the number 1, which is why the room's
    // seat records are keyed "1", "2" and "3".
    std::string Id;
    // "Ecp" plus Id; the seat listens on "Ecp.Cmd." plus this key.
    std::string Key;
    std::vector<TNetCmd> Heard;  // under the test's recorder lock
    // Last, so that it goes first: its delivery thread writes Heard.
    std::unique_ptr<TNetCmdManager> Mgr;
};

class ExamRoomTest : public ::testing::Test {
  protected:
    // Scoring is switched off, and the roster gives three examinees with seats 01 to 03, where E3
    // has no photo. The room starts before the seats, and the control manager "Room.Ctl.Test" is
    // subscribed last.
    void SetUp() override {
        ASSERT_TRUE(FServer.Start()) << FServer.ErrorText();
        char tmpl[] = "/tmp/examroom-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        fs::create_directories(FDir + "/upload");
        FSettings.RedisPort = FServer.Port();
        FSettings.RoundIdentity = kRound;
        FSettings.UploadDir = FDir + "/upload";
        FSettings.PackagePassword = "Room-Pw1";
        // These FTP settings come back to seats in the RequestLogin and GetFtpInfo answers.
        FSettings.FtpIP = "10.0.0.5";
        FSettings.FtpPort = 2121;
        FSettings.FtpUserName = "seat";
        FSettings.FtpPassword = "ftp-secret";
        FSettings.PhotoPath = "/photos/";
        FSettings.ScoringEnabled = false;  // scoring: ExamRoomScoringTest
        FRoster = TRoster::FromCsv(
            "ExamineeID,Name,Gender,Photo,Seat\nE1,李雷,男,e1.jpg,01\nE2,韩梅梅,女,e2.jpg,02\nE3,王芳,女,,"
            "03\n");
        StartRoom();
        for (const char* id : {"01", "02", "03"}) AddSeat(id);
        FControl = Manager("Room.Ctl.Test");
        FControl->Start();
        ASSERT_TRUE(FControl->WaitSubscribed(20000));
    }
    void TearDown() override {
        // The room goes first, then the control manager and the seats, and then the folder.
        FRoom.reset();
        FControl.reset();
        FSeats.clear();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    void StartRoom() {
        FRoom = std::make_unique<TExamRoom>(FSettings, FRoster);
        FRoom->SetOnChange([this](const TRoomChange&) { FEvents.Notify(); });
        FRoom->Start();
    }

    std::unique_ptr<TNetCmdManager> Manager(const std::string& AFrom) {
        auto m = std::make_unique<TNetCmdManager>("127.0.0.1", FServer.Port(), "", 5000, 5000, AFrom);
        // A 100 ms reconnect lets every manager come back soon after Redis restarts, which the
        // last test relies on.
        m->SetReconnectInterval(100);
        return m;
    }

    void AddSeat(const std::string& AId) {
        auto seat = std::make_unique<TSeat>();
        seat->Id = AId;
        seat->Key = "Ecp" + AId;
        seat->Mgr = Manager("Ecp.Cmd." + seat->Key);
        TSeat* s = seat.get();
        // Every command is recorded under FEvents' lock, which wakes waiters. logout is also
        // answered with success, so the invigilator's Logout can finish.
        s->Mgr->SetOnRecvNetCmd([this, s](const std::vector<TNetCmd>& ACmds) {
            for (const TNetCmd& c : ACmds) {
                FEvents.Notify([&] { s->Heard.push_back(c); });
                if (c.sName == "logout")
                    s->Mgr->SendResponseCmd(c.sFrom, c.sID, "退出登录成功", ftSuccess, "");
            }
        });
        s->Mgr->Start();
        ASSERT_TRUE(s->Mgr->WaitSubscribed(20000));
        FSeats.push_back(std::move(seat));
    }
    TSeat& Seat(size_t i) { return *FSeats[i]; }

    TReply Request(TNetCmdManager& AFrom, const std::string& AChannel, const std::string& AName,
                   const std::string& AData) {
        TReply r;
        r.Got = AFrom.SendRequestCmd(AChannel, AName, AData, r.Flag, r.Msg, r.Data, 30000);
        return r;
    }
    // A seat's login-style request for examinee AId.
    TReply SeatAsks(TSeat& ASeat, const std::string& AName, const std::string& AId) {
        // std::stoi turns "01" into 1, and the key matches the seat's channel.
        const json data = {{"ExamineeID", AId}, {"EcpID", std::stoi(ASeat.Id)}, {"EcpKey", ASeat.Key}};
        return Request(*ASeat.Mgr, "CoreCmdList", AName, data.dump());
    }
    TReply Control(const std::string& AName, const std::string& AData = "") {
        return Request(*FControl, "RoomCtl", AName, AData);
    }
    // A status report as the seat's status service sends it.
    void Report(TSeat& ASeat, const std::string& AHandler, const std::string& AStuId, int AStatus,
                const std::string& AMessage) {
        const json st = {
            {"ecpkey", ASeat.Key}, {"ecpid", ASeat.Id},           {"IPAddr", "10.0.0." + ASeat.Id},
            {"AgentChannel", ""},  {"ClientChannel", "Ecp.Cmd."}, {"stuid", AStuId},
            {"stuname", ""},       {"status", AStatus},           {"message", AMessage},
            {"CRCCode", ""},       {"roundIdentity", kRound},     {"papercode", ""},
            {"tips", ""},          {"speechlevel", "0"}};
        // A one-way command: the room sends no reply, and only the send itself is checked.
        ASSERT_TRUE(ASeat.Mgr->SendOneWayCmd("ShellCmdList", AHandler, st.dump()));
    }
    std::vector<std::string> HeardBy(TSeat& ASeat) {
        // This is the same lock the delivery thread holds while it appends to Heard.
        std::lock_guard<std::mutex> lock(FEvents.Lock());
        std::vector<std::string> out;
        for (const TNetCmd& c : ASeat.Heard) out.push_back(c.sName + ":" + c.sData);
        return out;
    }
    std::string Config(const std::string& AField) {
        // Reads ConfigTable straight from Redis, so it reflects what returning seats would read.
        return FRoom->State().Redis().HGet("ConfigTable", AField);
    }

    // An answer package for AId in the upload folder; its CRC text. With
    // AChainKey it holds the manifest and event chain a seat keys with it.
    std::string UploadPackage(const std::string& AId, bool AWithAnswer,
                              const std::string* AChainKey = nullptr) {
        const std::string src = FDir + "/src-" + AId + "/";
        testfiles::WriteFile(src + "AudioTest.wov", "RIFF-audio-test");
        testfiles::WriteFile(src + "q1.wav", "RIFF-answer-1");
        {
            TAnswerXML sheet(src + AId + ".xml");
            sheet.WriteAudition({"audio=AudioTest.wov", "status=成功"});
            sheet.WriteAnswer("q1", {"resid=r1", "type=oral", "index=1", "answer=q1.wav"});
            sheet.WriteAnswer("q2", {"resid=r2", "type=choice", "index=2", "answer=B"});
        }
        std::vector<std::string> files = {src + AId + ".xml", src + "AudioTest.wov"};
        if (AWithAnswer) files.push_back(src + "q1.wav");
        if (AChainKey) {
            // The login event is appended first, then the manifest is recorded; both files join
            // the package after the answer files.
            TAnswerManifest::AppendEvent(src, "login", {AId}, *AChainKey);
            TAnswerManifest::Record(src, "package updated", files, *AChainKey);
            files.push_back(src + TAnswerManifest::kManifestFile);
            files.push_back(src + TAnswerManifest::kEventsFile);
        }
        TCompress7z zip("/usr/bin");
        const std::string pkg = FSettings.UploadDir + "/" + AId + ".oef";
        EXPECT_TRUE(zip.ZipFiles(files, pkg, true, FSettings.PackagePassword)) << zip.RarMsg();
        // The CRC is taken of the packed .oef as uploaded and returned as text, 8 characters long,
        // as VerifyAnswer expects it.
        uint32_t crc = 0;
        EXPECT_TRUE(FileCrc32(pkg, crc));
        return Crc32Text(crc);
    }

    TRedisTestServer FServer;
    std::string FDir;
    TRoomSettings FSettings;
    TRoster FRoster;
    std::unique_ptr<TExamRoom> FRoom;
    std::vector<std::unique_ptr<TSeat>> FSeats;
    std::unique_ptr<TNetCmdManager> FControl;
    TEventRecorder FEvents;
};

TEST_F(ExamRoomTest, LoginFollowsTheRosterAndTheSeats) {
    struct TCase {
        size_t Seat;
        const char* Name;
        const char* Id;
        TNetFlagType Flag;
        std::string Msg;
    };
    // The rows run in order and each depends on the ones before: once E1 sits at seat 0, seat 1 is
    // refused E1, yet a repeated Login from seat 0 succeeds.
    const std::vector<TCase> cases = {
        {0, "RequestLogin", "E1", ftSuccess, ""},
        {0, "Login", "E1", ftSuccess, ""},
        {0, "Login", "E1", ftSuccess, ""},  // the same seat again (a restarted seat)
        {1, "RequestLogin", "E1", ftFail, "考生E1已在1号座位登录"},
        {1, "Login", "E1", ftFail, "考生E1已在1号座位登录"},
        {1, "Login", "X9", ftFail, "考生X9不在本考场名单中"},
        {1, "RequestLogin", "X9", ftFail, "考生X9不在本考场名单中"},
        {1, "Login", "E2", ftSuccess, ""},
    };
    for (const TCase& c : cases) {
        const TReply r = SeatAsks(Seat(c.Seat), c.Name, c.Id);
        ASSERT_TRUE(r.Got) << c.Name << " " << c.Id;
        EXPECT_EQ(r.Flag, c.Flag) << c.Name << " " << c.Id << " at " << c.Seat << ": " << r.Msg;
        EXPECT_EQ(r.Msg, c.Msg) << c.Name << " " << c.Id;
    }
    // The seat number is stored as "1", as converted from "01".
    EXPECT_EQ(FRoom->State().Examinee("E1")["EcpID"], "1");
    EXPECT_EQ(FRoom->State().Seat("2")["ExamineeID"], "E2");
    EXPECT_EQ(FRoom->State().Seat("2")["Channel"], "Ecp.Cmd.Ecp02");

    // Malformed data is refused with a message, and the room goes on answering.
    const TReply bad = Request(*Seat(2).Mgr, "CoreCmdList", "Login", "not json");
    ASSERT_TRUE(bad.Got);
    EXPECT_EQ(bad.Flag, ftFail);
    EXPECT_EQ(bad.Msg.rfind("请求数据无效", 0), 0u) << bad.Msg;
    const TReply odd = Request(*Seat(2).Mgr, "CoreCmdList", "Dance", "{}");
    EXPECT_EQ(odd.Msg, "未知命令：Dance");
    // After the bad request and an unknown command, the room still seats E3.
    EXPECT_EQ(SeatAsks(Seat(2), "Login", "E3").Flag, ftSuccess);
}

TEST_F(ExamRoomTest, AnswersCarryTheShapesTheSeatReads) {
    const TReply login = SeatAsks(Seat(0), "RequestLogin", "E1");
    ASSERT_EQ(login.Flag, ftSuccess) << login.Msg;
    const json info = json::parse(login.Data);
    EXPECT_EQ(info["ExamineeInfo"],
              json({{"ExamineeName", "李雷"}, {"Gender", "男"}, {"Photograph", "e1.jpg"}}));
    // RequestLogin's FTP info carries the photo Path, and GetFtpInfo's below has no Path.
    EXPECT_EQ(info["PhotoFtpInfo"], json({{"IP", "10.0.0.5"},
                                          {"Port", 2121},
                                          {"Path", "/photos/"},
                                          {"UserName", "seat"},
                                          {"Password", "ftp-secret"}}));
    // Asking is not sitting down: another seat may still take the examinee.
    EXPECT_EQ(FRoom->State().Examinee("E1")["EcpID"], "");

    const TReply ftp = Request(*Seat(0).Mgr, "CoreCmdList", "GetFtpInfo", R"({"ExamineeID":"E1"})");
    ASSERT_EQ(ftp.Flag, ftSuccess) << ftp.Msg;
    EXPECT_EQ(json::parse(ftp.Data),
              json({{"IP", "10.0.0.5"}, {"Port", 2121}, {"UserName", "seat"}, {"Password", "ftp-secret"}}));

    // Scoring is off in this fixture, so both scoring commands give kNoScoring.
    for (const char* name : {"EvaluateExamData", "SpeechEvaluate"}) {
        const TReply r = Request(*Seat(0).Mgr, "CoreCmdList", name, R"({"ExamineeID":"E1"})");
        EXPECT_EQ(r.Flag, ftFail);
        EXPECT_EQ(r.Msg, TExamRoom::kNoScoring);
    }
}

TEST_F(ExamRoomTest, LogoutFreesTheSeatOnlyFromThatSeat) {
    ASSERT_EQ(SeatAsks(Seat(0), "Login", "E1").Flag, ftSuccess);
    const std::string e1 = R"({"ExamineeID":"E1"})";
    // Only the seat an examinee sits at may log them out; E1 stays seated at seat 0.
    const TReply foreign = Request(*Seat(1).Mgr, "CoreCmdList", "Logout", e1);
    EXPECT_EQ(foreign.Flag, ftFail);
    EXPECT_EQ(SeatAsks(Seat(1), "Login", "E1").Flag, ftFail);

    const TReply own = Request(*Seat(0).Mgr, "CoreCmdList", "Logout", e1);
    EXPECT_EQ(own.Flag, ftSuccess) << own.Msg;
    EXPECT_EQ(FRoom->State().Seat("1")["ExamineeID"], "");
    EXPECT_EQ(SeatAsks(Seat(1), "Login", "E1").Flag, ftSuccess);

    // The invigilator's logout goes to the seat, and the room frees it once the seat agrees.
    const TReply ctl = Control("Logout", R"({"EcpID":"02"})");
    ASSERT_TRUE(ctl.Got);
    EXPECT_EQ(ctl.Flag, ftSuccess) << ctl.Msg;
    EXPECT_EQ(ctl.Data, "退出登录成功");
    ASSERT_TRUE(FEvents.WaitFor([&] {
        for (const TNetCmd& c : Seat(1).Heard)
            if (c.sName == "logout") return true;
        return false;
    }));
    EXPECT_EQ(FRoom->State().Examinee("E1")["EcpID"], "");
    EXPECT_EQ(SeatAsks(Seat(2), "Login", "E1").Flag, ftSuccess);
    // An EcpID that no seat has reported or logged in from is refused.
    EXPECT_EQ(Control("Logout", R"({"EcpID":"77"})").Msg, "座位77未知");
}

TEST_F(ExamRoomTest, StatusReportsAreRecordedInOrderPerSeatAndExaminee) {
    ASSERT_EQ(SeatAsks(Seat(0), "Login", "E1").Flag, ftSuccess);
    Report(Seat(0), "SetEcpState", "", 1, "考试机启动成功");
    // Broken JSON between the reports is dropped, so seat 1's history holds four entries, not
    // five.
    ASSERT_TRUE(Seat(0).Mgr->SendOneWayCmd("ShellCmdList", "SetExamState", "{broken"));  // dropped, logged
    Report(Seat(0), "SetExamState", "E1", 0, "试音中");
    Report(Seat(0), "SetExamState", "E1", 3, "准备就绪");
    Report(Seat(0), "SetExamState", "E1", 5, "Part A 答题中");
    Report(Seat(1), "SetEcpState", "", 1, "考试机启动成功");

    TRoomState& st = FRoom->State();
    ASSERT_TRUE(FEvents.WaitFor([&] { return st.History("1").size() == 4 && st.History("2").size() == 1; }))
        << st.History("1").size();
    std::vector<std::string> seen;
    for (const std::string& h : st.History("1")) {
        const json e = json::parse(h);
        seen.push_back(e["Handler"].get<std::string>() + "/" + e["Status"].get<std::string>() + "/" +
                       e["Message"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"SetEcpState/1/考试机启动成功", "SetExamState/0/试音中",
                                              "SetExamState/3/准备就绪", "SetExamState/5/Part A 答题中"}));
    TRoomRecord seat = st.Seat("1");
    EXPECT_EQ(seat["Message"], "Part A 答题中");
    // The IP address is kept as reported, including the leading zero.
    EXPECT_EQ(seat["IPAddr"], "10.0.0.01");
    EXPECT_EQ(seat["ExamineeID"], "E1");
    EXPECT_EQ(json::parse(seat["Report"])["status"], 5);
    // The examinee's Status follows the SetExamState reports sent for it.
    EXPECT_EQ(st.Examinee("E1")["Status"], "5");
    // A seat that only reported is known by the channel its report names.
    EXPECT_EQ(st.Seat("2")["Channel"], "Ecp.Cmd.Ecp02");
}

TEST_F(ExamRoomTest, AStatusHistoryKeepsTheLatestReports) {
    FRoom.reset();
    // With three entries kept, the five reports m0 to m4 leave m2, m3 and m4.
    FSettings.HistoryLength = 3;
    StartRoom();
    for (int i = 0; i < 5; ++i) Report(Seat(0), "SetExamState", "E1", i, "m" + std::to_string(i));
    TRoomState& st = FRoom->State();
    std::vector<std::string> h;
    ASSERT_TRUE(FEvents.WaitFor([&] {
        h = st.History("1");
        // The wait is on the last message and not on the size, which reaches 3 before all five
        // reports have arrived.
        return !h.empty() && json::parse(h.back())["Message"] == "m4";
    }));
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(json::parse(h.front())["Message"], "m2");
}

TEST_F(ExamRoomTest, APhaseChangeReachesEverySeatAndConfigTable) {
    EXPECT_EQ(Config("RoundIdentity"), kRound);
    EXPECT_EQ(Config("Phase"), "1");
    ASSERT_EQ(SeatAsks(Seat(0), "Login", "E1").Flag, ftSuccess);
    ASSERT_EQ(SeatAsks(Seat(1), "RequestLogin", "E2").Flag, ftSuccess);
    Report(Seat(2), "SetEcpState", "", 1, "考试机启动成功");
    // Seat 03 is known only from its report, so the test waits until its channel is recorded
    // before changing the phase.
    ASSERT_TRUE(FEvents.WaitFor([&] { return !FRoom->State().Seat("3")["Channel"].empty(); }));

    const TReply next = Control("NextPhase");
    ASSERT_EQ(next.Flag, ftSuccess) << next.Msg;
    // Reached is 3: one seat logged in, one only asked, and one only reported, and all three are
    // reached.
    EXPECT_EQ(json::parse(next.Data), json({{"Phase", 2}, {"Reached", 3}}));
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(FEvents.WaitFor([&] { return !Seat(i).Heard.empty(); })) << i;
        EXPECT_EQ(HeardBy(Seat(i)), std::vector<std::string>{"setphase:2"}) << i;
    }
    EXPECT_EQ(Config("Phase"), "2");
    EXPECT_EQ(Control("SetPhase", "3").Flag, ftSuccess);
    EXPECT_EQ(Config("Phase"), "3");
    // "9" and "0" are refused, as are "2x" and the empty string, and each message repeats the
    // value as given.
    for (const char* bad : {"9", "0", "2x", ""}) {
        const TReply r = Control("SetPhase", bad);
        EXPECT_EQ(r.Flag, ftFail) << bad;
        EXPECT_EQ(r.Msg, std::string("无效的阶段：") + bad);
    }
    // NextPhase at phase 3 is refused and leaves the phase at 3.
    EXPECT_EQ(Control("NextPhase").Flag, ftFail);
    EXPECT_EQ(Config("Phase"), "3");

    const TReply restore = Control("Restore", R"({"EcpID":"02"})");
    EXPECT_EQ(restore.Flag, ftSuccess) << restore.Msg;
    // Seat 02 has now heard setphase:2, setphase:3 and restore, in that order.
    ASSERT_TRUE(FEvents.WaitFor([&] { return Seat(1).Heard.size() == 3; }));
    EXPECT_EQ(HeardBy(Seat(1)).back(), "restore:");

    // A seat that is away is not waited for; it reads ConfigTable when it is back.
    Seat(2).Mgr->Stop();
    const TReply away = Control("SetPhase", "2");
    EXPECT_EQ(away.Data, R"({"Phase":2,"Reached":2})");
    EXPECT_EQ(Control("SetPhase", "3").Data, R"({"Phase":3,"Reached":2})");

    // State lists every seat in order, the first being seat 1 with E1.
    const json state = json::parse(Control("State").Data);
    EXPECT_EQ(state["Phase"], 3);
    EXPECT_EQ(state["Seats"].size(), 3u);
    EXPECT_EQ(state["Seats"][0]["ExamineeID"], "E1");
}

TEST_F(ExamRoomTest, ARestartedRoomCarriesOn) {
    ASSERT_EQ(SeatAsks(Seat(0), "Login", "E1").Flag, ftSuccess);
    Report(Seat(0), "SetExamState", "E1", 3, "准备就绪");
    ASSERT_TRUE(FEvents.WaitFor([&] { return FRoom->State().History("1").size() == 1; }));
    ASSERT_EQ(Control("SetPhase", "2").Flag, ftSuccess);

    FRoom.reset();
    // The same round keeps phase 2 from Redis over StartPhase 1, and keeps E1 seated.
    FSettings.StartPhase = 1;
    StartRoom();
    EXPECT_EQ(FRoom->State().Phase(), 2);
    EXPECT_EQ(Config("Phase"), "2");
    EXPECT_EQ(SeatAsks(Seat(1), "Login", "E1").Msg, "考生E1已在1号座位登录");
    Report(Seat(0), "SetExamState", "E1", 5, "Part A 答题中");
    ASSERT_TRUE(FEvents.WaitFor([&] { return FRoom->State().History("1").size() == 2; }));
    EXPECT_EQ(Control("NextPhase").Data, R"({"Phase":3,"Reached":1})");

    // A new round starts from its start phase with nobody seated.
    FRoom.reset();
    // A new round identity starts at the start phase with no one seated, so E1 may sit anywhere.
    FSettings.RoundIdentity = "R2026-B";
    StartRoom();
    EXPECT_EQ(Config("RoundIdentity"), "R2026-B");
    EXPECT_EQ(Config("Phase"), "1");
    EXPECT_EQ(SeatAsks(Seat(1), "Login", "E1").Flag, ftSuccess);
}

TEST_F(ExamRoomTest, VerifyAnswerChecksTheUploadedPackage) {
    const std::string goodCrc = UploadPackage("E1", true);
    // E2's package leaves out the answer file q1.wav, which its sheet names.
    const std::string shortCrc = UploadPackage("E2", false);
    ASSERT_EQ(goodCrc.size(), 8u);
    struct TCase {
        const char* Id;
        std::string Crc;
        TNetFlagType Flag;
        std::string Says;  // start of the answer's text
    };
    // A lower-case CRC is also accepted, so the comparison ignores case.
    std::string lower = goodCrc;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<TCase> cases = {
        {"E1", goodCrc, ftSuccess, "答卷包校验成功"},
        {"E1", lower, ftSuccess, "答卷包校验成功"},
        {"E1", "00000000", ftFail, "答卷包CRC校验不一致（考试机00000000，考场" + goodCrc + "）"},
        {"E2", shortCrc, ftFail, "答卷包不完整"},
        {"E3", "00000000", ftFail, "答卷包E3.oef不存在"},
        {"X9", goodCrc, ftFail, "考生X9不在本考场名单中"},
    };
    for (const TCase& c : cases) {
        const json data = {{"TaskID", "T1"}, {"BatchNum", "B1"}, {"ExamineeID", c.Id}, {"CrcCode", c.Crc}};
        const TReply r = Request(*Seat(0).Mgr, "CoreCmdList", "VerifyAnswer", data.dump());
        ASSERT_TRUE(r.Got) << c.Id;
        EXPECT_EQ(r.Flag, c.Flag) << c.Id << " " << c.Crc << ": " << r.Msg;
        EXPECT_EQ(c.Flag == ftSuccess ? r.Data : r.Msg, c.Says) << c.Id;
    }
    // The room stores the CRC it computed itself.
    EXPECT_EQ(FRoom->State().Examinee("E1")["PackageCRC"], goodCrc);
    // A failed check is kept on the examinee as Verified "0" with its message.
    EXPECT_EQ(FRoom->State().Examinee("E2")["Verified"], "0");
    EXPECT_EQ(FRoom->State().Examinee("E2")["VerifyMessage"], "答卷包不完整");

    // A package packed with another password cannot be opened.
    FRoom.reset();
    // The same package checked with a different password cannot be opened.
    FSettings.PackagePassword = "other";
    StartRoom();
    const json data = {{"TaskID", "T1"}, {"BatchNum", "B1"}, {"ExamineeID", "E1"}, {"CrcCode", goodCrc}};
    EXPECT_EQ(Request(*Seat(0).Mgr, "CoreCmdList", "VerifyAnswer", data.dump()).Msg, "答卷包无法打开");
}

TEST_F(ExamRoomTest, EachExamineeGetsAChainKeyOfItsOwnThatTheRoomKeeps) {
    auto keyOf = [](const TReply& ALogin) {
        // The no-throw parse yields a discarded value for a reply that is not JSON, and keyOf then
        // returns an empty string.
        const json j = json::parse(ALogin.Data, nullptr, false);
        return j.is_object() && j.contains("ChainKey") ? j["ChainKey"].get<std::string>() : std::string();
    };
    EXPECT_EQ(keyOf(SeatAsks(Seat(0), "RequestLogin", "E1")), "");  // asking is not sitting down
    const std::string k1 = keyOf(SeatAsks(Seat(0), "Login", "E1"));
    const std::string k2 = keyOf(SeatAsks(Seat(1), "Login", "E2"));
    // The key is 64 lower-case hex characters, and each examinee gets their own.
    EXPECT_EQ(k1.size(), 64u);
    EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos) << k1;
    EXPECT_NE(k1, k2);
    EXPECT_EQ(keyOf(SeatAsks(Seat(0), "Login", "E1")), k1);  // a restarted seat chains on
    FRoom.reset();
    StartRoom();
    // The key survives a room restart, yet never appears in the room's state JSON.
    EXPECT_EQ(keyOf(SeatAsks(Seat(0), "Login", "E1")), k1);
    EXPECT_EQ(FRoom->StateJson().find(k1), std::string::npos);
}

TEST_F(ExamRoomTest, VerifyAnswerChecksTheEventChainWithTheExamineesKey) {
    const TReply login = SeatAsks(Seat(0), "Login", "E1");
    ASSERT_EQ(login.Flag, ftSuccess) << login.Msg;
    const std::string key = json::parse(login.Data)["ChainKey"];
    const std::string other(64, '7');
    struct TCase {
        const char* Name;
        const std::string* Key;  // the seat chained with; null: no evidence at all
        TNetFlagType Flag;
        std::string Says;
    };
    const std::vector<TCase> cases = {
        {"chained with the room's key", &key, ftSuccess, "答卷包校验成功"},
        {"re-chained with another key", &other, ftFail,
         "答卷包证据链校验失败：event 1: chain broken; event 2: chain broken"},
        {"no manifest", nullptr, ftFail, "答卷包证据链校验失败：missing: manifest.json"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case packs from scratch; otherwise AppendEvent would add to events left over from
        // the case before.
        fs::remove_all(FDir + "/src-E1");
        fs::remove(FSettings.UploadDir + "/E1.oef");
        const std::string crc = UploadPackage("E1", true, c.Key);
        const json data = {{"TaskID", "T1"}, {"BatchNum", "B1"}, {"ExamineeID", "E1"}, {"CrcCode", crc}};
        const TReply r = Request(*Seat(0).Mgr, "CoreCmdList", "VerifyAnswer", data.dump());
        ASSERT_TRUE(r.Got);
        EXPECT_EQ(r.Flag, c.Flag) << r.Msg;
        EXPECT_EQ(c.Flag == ftSuccess ? r.Data : r.Msg, c.Says);
    }
}

}  // namespace

namespace {

TEST_F(ExamRoomTest, ARedisThatLostItsDataGetsConfigTableBack) {
    ASSERT_EQ(Control("SetPhase", "2").Flag, ftSuccess);
    // Redis comes back with no data. Reading ConfigTable may throw until connections return, so
    // the predicate counts a throw as not yet.
    ASSERT_TRUE(FServer.Restart()) << FServer.ErrorText();  // killed, back empty
    auto configBack = [&] {
        try {
            return Config("RoundIdentity") == kRound && Config("Phase") == "2";
        } catch (const std::exception&) {
            return false;
        }
    };
    // The room writes ConfigTable again on its own, within 60 s.
    ASSERT_TRUE(FEvents.WaitFor(configBack, 60000));
    // The seat's manager must have subscribed again before it can log in.
    ASSERT_TRUE(Seat(0).Mgr->WaitSubscribed(20000));
    EXPECT_EQ(SeatAsks(Seat(0), "Login", "E1").Flag, ftSuccess);
}

}  // namespace
