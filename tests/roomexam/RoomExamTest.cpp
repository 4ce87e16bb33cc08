// A room of three seats sits the demo exam at once through examroom over a
// real redis-server, with the answer packages going to a real FTP server
// (Debian's pyftpdlib) in the room's upload folder. Each seat is its own
// process on its own installation (RoomSeat.h). While the seats stand in the
// reading section the room moves to the exam phase; then redis-server is
// killed, the seats read aloud and move on without it, and it comes back on
// the same port with its append-only file; then examroom stops while the
// seats answer the last section and try to hand in their packages, and
// starts again. Afterwards every package has arrived, the room has verified
// it and it holds every answer; the room's records show each seat's statuses
// in order; the room's end of the exam closes every seat. The invigilator
// watches it all on the room's dashboard (its WebSocket, as the page uses
// it), which finds the room again after the restart, and ends the exam with
// the dashboard's button.
//
// The seats ask for no scoring at the end (isEvalMode 0), so the exam ends in
// "考试完成" when the upload and the room's verification succeed; the room's
// scoring of uploaded answers has its own test (ExamRoomScoringTest).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "foundation/uCrc32.h"
#include "foundation/uProcess.h"
#include "killexam/ChildSeat.h"
#include "room/uRoomState.h"
#include "roomexam/DashboardWatcher.h"
#include "roomexam/RoomSeat.h"
#include "serverlink/RedisClient.h"
#include "serverlink/uNetCmdManager.h"
#include "support/OffMain.h"
#include "support/RedisTestServer.h"

namespace {

using namespace roomexam;

const std::string kProgram = EC_BUILD_DIR "/room/examroom";
const std::string kRound = "ROOMTEST-1";
const std::string kControl = "RoomCtl";
const std::string kDashboardPassword = "Invigilator-3";
// The bound of every wait for something the seats or servers do.
constexpr int kBoundMs = 240000;

struct TSeatPlan {
    std::string EcpId;
    std::string Examinee;
    std::string Name;
};
const std::vector<TSeatPlan> kSeats = {
    {"01", "111111110001", "李雷"}, {"02", "111111110002", "韩梅梅"}, {"03", "111111110003", "Jim Green"}};

bool PollUntil(const std::function<bool()>& APred, int AMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
    while (!APred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool CanConnect(int APort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool Has(const std::vector<std::string>& AList, const std::string& AValue) {
    return std::find(AList.begin(), AList.end(), AValue) != AList.end();
}

// A private folder, removed with everything in it.
class TTempDir {
  public:
    TTempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ec_roomexam_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) FRoot = tmpl + "/";
    }
    ~TTempDir() {
        std::error_code ec;
        if (!FRoot.empty()) fs::remove_all(FRoot, ec);
    }
    const std::string& Root() const { return FRoot; }

  private:
    std::string FRoot;
};

// The examroom program with its output kept.
class TRoomProgram {
  public:
    bool Start(const std::string& AConfig) {
        FOut.clear();
        FProc = std::make_unique<TChildProcess>();
        return FProc->Start({kProgram, "--config", AConfig});
    }
    // Waits until the output holds AText (or the program ends).
    bool WaitFor(const std::string& AText, int AMs = kBoundMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
        while (FOut.find(AText) == std::string::npos && std::chrono::steady_clock::now() < end) {
            FProc->WaitOutput(200);
            FOut += FProc->TakeOutput();
            if (FProc->OutputEnded()) break;
        }
        return FOut.find(AText) != std::string::npos;
    }
    // SIGTERM; true when it stopped cleanly.
    bool Stop() {
        if (::kill(FProc->Pid(), SIGTERM) != 0 || !FProc->Wait(60000)) return false;
        FOut += FProc->TakeOutput();
        return !FProc->Signalled() && FProc->ExitCode() == 0;
    }
    // Everything it wrote so far.
    const std::string& Output() {
        if (FProc) FOut += FProc->TakeOutput();
        return FOut;
    }

  private:
    std::unique_ptr<TChildProcess> FProc;
    std::string FOut;
};

class RoomExamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kDemoPaper)) << kDemoPaper;
        ASSERT_TRUE(fs::is_regular_file(kProgram)) << kProgram;
        ASSERT_TRUE(FRedis.Start()) << FRedis.ErrorText();

        // The room's FTP server writes the seats' uploads into the room's upload folder.
        FUploadDir = FRoomDir.Root() + "upload";
        fs::create_directories(FUploadDir);
        FFtpPort = FreeLoopbackPort();
        TProcessOptions quiet;
        quiet.captureOutput = false;
        ASSERT_TRUE(
            FFtp.Start({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                        std::to_string(FFtpPort), "-u", "seat", "-P", "room-pw", "-d", FUploadDir, "-w"},
                       quiet))
            << FFtp.ErrorText();
        ASSERT_TRUE(PollUntil([&] { return CanConnect(FFtpPort); }, 30000))
            << "the FTP server did not come up";

        FConfig = FRoomDir.Root() + "examroom.ini";
        // A fixed port: the invigilator's page finds the room again after its restart.
        FDashboardPort = FreeLoopbackPort();
        std::string roster = "ExamineeID,Name,Gender,Photo,Seat\n";
        for (const TSeatPlan& s : kSeats) roster += s.Examinee + "," + s.Name + ",男,," + s.EcpId + "\n";
        WriteFile(FRoomDir.Root() + "roster.csv", roster);
        WriteFile(FConfig, "[Redis]\nPort=" + std::to_string(FRedis.Port()) + "\n[Round]\nIdentity=" +
                               kRound + "\n[Ftp]\nIP=127.0.0.1\nPort=" + std::to_string(FFtpPort) +
                               "\nUserName=seat\nPassword=room-pw\nUploadDir=" + FUploadDir +
                               "\n[Room]\nRoster=roster.csv\nControlChannel=" + kControl +
                               "\n[Dashboard]\nPort=" + std::to_string(FDashboardPort) +
                               "\nPassword=" + kDashboardPassword + "\n");
        ::chmod(FConfig.c_str(), 0600);
        ASSERT_TRUE(FRoom.Start(FConfig));
        ASSERT_TRUE(FRoom.WaitFor("serving, phase 1")) << FRoom.Output();
        ASSERT_TRUE(FRoom.WaitFor("dashboard at")) << FRoom.Output();
        FWatcher = std::make_unique<TDashboardWatcher>(FDashboardPort, kDashboardPassword);

        for (const TSeatPlan& s : kSeats) {
            auto tree = std::make_unique<LoginTree>(true);
            tree->EditConfig("<serviceType>0<", "<serviceType>3<");
            tree->EditConfig("<redisPort>6379<", "<redisPort>" + std::to_string(FRedis.Port()) + "<");
            tree->EditConfig("<ecpId>01<", "<ecpId>" + s.EcpId + "<");
            // The upload step, which hands the package to the room, outlasts the room's absence.
            tree->EditConfig("<examEndWaitTime>60<", "<examEndWaitTime>240<");
            InstallKernel(*tree);
            fs::create_symlink(std::string(EC_SEAT_DIR) + "/bin/Ftp_C", tree->Bin() + "Ftp_C");
            FTrees.push_back(std::move(tree));
        }
    }

    void TearDown() override {
        FSeats.clear();
        // The logs stay in the build folder (the installations go).
        const std::string keep = EC_BUILD_DIR "/roomexam/";
        std::error_code ec;
        fs::remove_all(keep, ec);
        for (size_t i = 0; i < FTrees.size(); ++i) {
            const std::string to = keep + "seat" + kSeats[i].EcpId + "/";
            fs::create_directories(to, ec);
            for (const char* f : {kSeatLog, kProgressFile, "seat-output.txt"})
                fs::copy_file(Root(i) + f, to + f, fs::copy_options::overwrite_existing, ec);
        }
        fs::copy_file(FRoomDir.Root() + "examroom.log", keep + "examroom.log",
                      fs::copy_options::overwrite_existing, ec);
        FFtp.Kill();
    }

    std::string Root(size_t ASeat) const { return FTrees[ASeat]->Root(); }

    // What a seat did and said, for a failure message.
    std::string SeatStory(size_t ASeat) const {
        std::string story = "seat " + kSeats[ASeat].EcpId + ":";
        for (const std::string& p : Progress(Root(ASeat))) story += " [" + p + "]";
        const std::string out = ReadFile(Root(ASeat) + "seat-output.txt");
        return story + "\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }
    std::string Story() {
        std::string all;
        for (size_t i = 0; i < FTrees.size(); ++i) all += SeatStory(i) + "\n";
        return all + "examroom:\n" + FRoom.Output();
    }

    // Waits until every seat has noted AWhat.
    bool AllSeats(const std::string& AWhat) {
        return PollUntil(
            [&] {
                for (size_t i = 0; i < FTrees.size(); ++i)
                    if (!Has(Progress(Root(i)), AWhat)) return false;
                return true;
            },
            kBoundMs);
    }
    void Open(const std::string& AGate) {
        for (size_t i = 0; i < FTrees.size(); ++i) WriteFile(Root(i) + "open-" + AGate, "");
    }

    // A fresh connection for each look: the test's reads must not depend on
    // the client's own reconnection after a Redis restart.
    template <typename F>
    auto Look(F ARead) -> decltype(ARead(std::declval<TRedisClient&>())) {
        try {
            TRedisClient redis("127.0.0.1", FRedis.Port(), "", 5000, 5000);
            return ARead(redis);
        } catch (const std::exception&) {
            return {};
        }
    }
    TRoomRecord Examinee(const std::string& AId) {
        return Look([&](TRedisClient& r) { return r.HGetAll("Room:" + kRound + ":Examinee:" + AId); });
    }
    TRoomRecord Seat(const std::string& AEcpId) {
        return Look([&](TRedisClient& r) {
            return r.HGetAll("Room:" + kRound + ":Seat:" + TSeatRef::NormalId(AEcpId));
        });
    }
    // The messages of the seat's status reports the room recorded, oldest first.
    std::vector<std::string> History(const std::string& AEcpId) {
        const std::vector<std::string> entries = Look([&](TRedisClient& r) {
            return r.ExecuteCommand(
                {"LRANGE", "Room:" + kRound + ":History:" + TSeatRef::NormalId(AEcpId), "0", "-1"});
        });
        std::vector<std::string> messages;
        for (const std::string& e : entries) {
            const nlohmann::json j = nlohmann::json::parse(e, nullptr, false);
            messages.push_back(j.is_object() ? j.value("Message", "") : "<bad entry>");
        }
        return messages;
    }

    // A request on the room's control channel; false when it was not
    // answered or failed (AMsg says why).
    bool Control(const std::string& AName, const std::string& AData, std::string& AResult,
                 std::string& AMsg) {
        TNetCmdManager desk("127.0.0.1", FRedis.Port(), "", 5000, 5000, "Test.Invigilator");
        desk.Start();
        if (!desk.WaitSubscribed(30000)) {
            AMsg = "not subscribed";
            return false;
        }
        TNetFlagType flag = ftFail;
        return desk.SendRequestCmd(kControl, AName, AData, flag, AMsg, AResult, 30000) && flag == ftSuccess;
    }

    TTempDir FRoomDir;
    TRedisTestServer FRedis{{"--appendonly", "yes", "--appendfsync", "always"}};
    TChildProcess FFtp;
    int FFtpPort = 0;
    int FDashboardPort = 0;
    std::unique_ptr<TDashboardWatcher> FWatcher;
    std::string FUploadDir;
    std::string FConfig;
    TRoomProgram FRoom;
    std::vector<std::unique_ptr<LoginTree>> FTrees;
    std::vector<std::unique_ptr<killexam::TSeatProcess>> FSeats;
};

TEST_F(RoomExamTest, ThreeSeatsSitTheExamThroughRestartsOfTheRoomAndOfRedis) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kSeats.size(); ++i) {
        FSeats.push_back(std::make_unique<killexam::TSeatProcess>(
            Root(i), std::vector<std::string>{std::string(kExamineeVar) + "=" + kSeats[i].Examinee},
            Root(i) + "seat-output.txt"));
        ASSERT_GT(FSeats.back()->Pid(), 0);
    }

    // Every seat logged in through the room and stands in the reading section,
    // and the room has its reports so far (a report the room misses is not
    // sent again: the seats send each once).
    ASSERT_TRUE(AllSeats("at reading")) << Story();
    for (const TSeatPlan& s : kSeats) {
        ASSERT_TRUE(PollUntil(
            [&] {
                const auto h = History(s.EcpId);
                return !h.empty() && h.back() == "Part B  Reading Aloud 答题中";
            },
            kBoundMs))
            << s.EcpId << ": " << ::testing::PrintToString(History(s.EcpId)) << "\n"
            << Story();
        TRoomRecord seat = Seat(s.EcpId);
        EXPECT_EQ(seat["ExamineeID"], s.Examinee) << s.EcpId;
        EXPECT_EQ(seat["ExamineeName"], s.Name) << s.EcpId;
    }

    // The room moves on to the exam phase: every seat hears it.
    std::string result, msg;
    ASSERT_TRUE(Control("NextPhase", "", result, msg)) << msg;
    EXPECT_EQ(nlohmann::json::parse(result, nullptr, false), (nlohmann::json{{"Phase", 2}, {"Reached", 3}}));
    ASSERT_TRUE(AllSeats("setphase 2")) << Story();

    // redis-server dies; the seats read aloud and move to the last section
    // without it. It comes back with everything it had; each seat finds the
    // link again and tells the room where it is.
    FRedis.Kill();
    Open("reading");
    ASSERT_TRUE(AllSeats("at speaking")) << Story();
    ASSERT_TRUE(FRedis.Start()) << FRedis.ErrorText();
    for (const TSeatPlan& s : kSeats) {
        ASSERT_TRUE(PollUntil(
            [&] {
                const auto h = History(s.EcpId);
                return !h.empty() && h.back() == "Part C  Questions and Answers 答题中";
            },
            kBoundMs))
            << s.EcpId << ": " << ::testing::PrintToString(History(s.EcpId)) << "\n"
            << Story();
        EXPECT_EQ(Examinee(s.Examinee)["EcpID"], TSeatRef::NormalId(s.EcpId));
    }
    EXPECT_EQ(Look([](TRedisClient& r) { return r.HGet("ConfigTable", "Phase"); }), "2");

    // examroom stops; the seats answer the last section and find nobody to
    // take their packages until it is back, in the same phase.
    ASSERT_TRUE(FRoom.Stop()) << FRoom.Output();
    Open("speaking");
    ASSERT_TRUE(AllSeats("upload retry")) << Story();
    ASSERT_TRUE(FRoom.Start(FConfig));
    ASSERT_TRUE(FRoom.WaitFor("serving, phase 2")) << FRoom.Output();
    ASSERT_TRUE(FRoom.WaitFor("dashboard at")) << FRoom.Output();

    // Every seat finishes; its package reached the room and passed its check.
    ASSERT_TRUE(AllSeats("exam")) << Story();
    for (const TSeatPlan& s : kSeats) {
        TRoomRecord e;
        EXPECT_TRUE(PollUntil(
            [&] {
                e = Examinee(s.Examinee);
                return e["Status"] == "7";
            },
            kBoundMs))
            << s.Examinee;
        EXPECT_EQ(e["Verified"], "1") << s.Examinee << ": " << e["VerifyMessage"];
        EXPECT_EQ(e["Message"], "考试完成") << s.Examinee;
    }

    // The invigilator watched it all on the dashboard, through both restarts.
    EXPECT_TRUE(PollUntil([&] { return FWatcher->SignIns() >= 2; }, kBoundMs))
        << "signed in again after the restart";
    for (const TSeatPlan& s : kSeats) {
        std::vector<std::string> shown;
        EXPECT_TRUE(PollUntil(
            [&] {
                shown = FWatcher->Messages(TSeatRef::NormalId(s.EcpId));
                return !shown.empty() && shown.back() == "考试完成";
            },
            kBoundMs))
            << s.EcpId << ": " << ::testing::PrintToString(shown);
        EXPECT_TRUE(InOrder(
            shown, {"Part B  Reading Aloud 答题中", "Part C  Questions and Answers 答题中", "考试完成"}))
            << s.EcpId << ": " << ::testing::PrintToString(shown);
    }

    // The invigilator ends the exam with the dashboard's button: every seat closes.
    ASSERT_TRUE(FWatcher->Command("NextPhase", "", msg, kBoundMs)) << msg;
    EXPECT_EQ(msg, "阶段3，3个座位已收到");
    for (size_t i = 0; i < FSeats.size(); ++i) {
        int code = -1;
        ASSERT_TRUE(FSeats[i]->Wait(kBoundMs, code)) << SeatStory(i);
        EXPECT_EQ(code, 0) << SeatStory(i);
    }
    std::printf("three seats, room and Redis restarts: %lld s\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                        .count()));

    for (size_t i = 0; i < kSeats.size(); ++i) {
        const TSeatPlan& s = kSeats[i];
        SCOPED_TRACE(s.Examinee);
        // The statuses the room recorded, in the order the seat went.
        const std::vector<std::string> history = History(s.EcpId);
        EXPECT_TRUE(InOrder(
            history, {"试音中", "准备就绪", "Information Check", "Part A  Listening 答题中",
                      "Part B  Reading Aloud 答题中", "Part C  Questions and Answers 答题中", "考试完成"}))
            << ::testing::PrintToString(history);

        // The package the room holds is the one the seat reported and holds every answer.
        const std::string package = FUploadDir + "/" + s.Examinee + ".oef";
        uint32_t crc = 0;
        ASSERT_TRUE(FileCrc32(package, crc)) << package;
        const TRoomRecord e = Examinee(s.Examinee);
        EXPECT_EQ(LowerCase(e.count("CRCCode") ? e.at("CRCCode") : ""), LowerCase(Crc32Text(crc)));
        const std::string dir = Root(i) + "from-room/";
        TCompress7z zip(FTrees[i]->Bin());
        ASSERT_TRUE(OffMain([&] { return zip.UnZipPackage(package, dir, "", true); }));
        // Chained with the key the room handed out at login: only it checks.
        const std::string key = e.count("ChainKey") ? e.at("ChainKey") : "";
        EXPECT_FALSE(key.empty());
        EXPECT_TRUE(TAnswerManifest::Verify(dir, key).empty())
            << ::testing::PrintToString(TAnswerManifest::Verify(dir, key));
        EXPECT_FALSE(TAnswerManifest::Verify(dir).empty()) << "the chain holds without the room's key";
        pugi::xml_document sheet;
        ASSERT_TRUE(sheet.load_file((dir + s.Examinee + ".xml").c_str()));
        std::map<std::string, std::string> answers;
        for (pugi::xml_node q :
             sheet.child("examination").child("answersheet").child("answers").children("question"))
            answers[q.attribute("id").value()] = q.child_value();
        for (const TAnswerPlan& a : kAnswers) {
            EXPECT_EQ(answers[a.Question], a.Answer) << a.Question;
            if (std::string(a.Answer).find(".wav") != std::string::npos) {
                EXPECT_TRUE(fs::is_regular_file(dir + a.Answer) && fs::file_size(dir + a.Answer) > 44u)
                    << a.Answer;
            }
        }
    }
    EXPECT_EQ(Look([](TRedisClient& r) { return r.HGet("ConfigTable", "Phase"); }), "3");
    // The invigilator's view of the room: every seat with its examinee and final status.
    std::string state;
    ASSERT_TRUE(Control("State", "", state, msg)) << msg;
    const nlohmann::json room = nlohmann::json::parse(state, nullptr, false);
    ASSERT_TRUE(room.is_object()) << state;
    EXPECT_EQ(room.value("Phase", 0), 3);
    std::map<std::string, std::pair<std::string, std::string>> seats;
    for (const nlohmann::json& seat : room.value("Seats", nlohmann::json::array()))
        seats[seat.value("EcpID", "")] = {seat.value("ExamineeID", ""), seat.value("Message", "")};
    for (const TSeatPlan& s : kSeats)
        EXPECT_EQ(seats[s.EcpId], std::make_pair(s.Examinee, std::string("考试完成"))) << state;
}

}  // namespace
