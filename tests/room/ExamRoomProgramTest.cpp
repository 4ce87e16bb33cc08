// The examroom program: settings and roster from files, waiting for a Redis
// that comes up late, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/uProcess.h"
#include "serverlink/uNetCmdManager.h"
#include "support/RedisTestServer.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The built examroom binary, found through the build directory the tests are compiled with.
const std::string kProgram = EC_BUILD_DIR "/room/examroom";

class ExamRoomProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; each
        // test gets its own folder, removed in TearDown.
        char tmpl[] = "/tmp/examroom-prog-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        FDir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(FDir, ec);
    }
    // These are the smallest valid settings for a given Redis port. The upload folder is the
    // test's folder, and the roster is named by file name only, matching the roster.csv each test
    // writes beside the ini.
    std::string Ini(int APort) {
        return "[Redis]\nPort=" + std::to_string(APort) +
               "\n[Round]\nIdentity=R1\n[Ftp]\nPassword=pw\nUploadDir=" + FDir +
               "\n[Room]\nRoster=roster.csv\n";
    }
    // Waits until the program's output holds AText (or it ends).
    static bool WaitFor(TChildProcess& AProc, const std::string& AText, std::string& AOut) {
        // At most 300 waits of 200 ms, about a minute. The loop stops early once the text is seen
        // or the output has ended, and AOut keeps growing across calls, so a later wait also sees
        // text that arrived earlier.
        for (int i = 0; i < 300 && AOut.find(AText) == std::string::npos; ++i) {
            AProc.WaitOutput(200);
            AOut += AProc.TakeOutput();
            if (AProc.OutputEnded()) break;
        }
        return AOut.find(AText) != std::string::npos;
    }
    std::string FDir;
};

TEST_F(ExamRoomProgramTest, WaitsForRedisServesAndStopsOnSigterm) {
    // Only the port is reserved here. Redis is started after the program has reported a failed
    // start, which shows the program keeps trying.
    TRedisTestServer redis;  // not started yet
    testfiles::WriteFile(FDir + "/examroom.ini", Ini(redis.Port()));
    ::chmod((FDir + "/examroom.ini").c_str(), 0644);
    testfiles::WriteFile(FDir + "/roster.csv", "ExamineeID,Name,Gender\nE1,李雷,男\n");

    TChildProcess room;
    ASSERT_TRUE(room.Start({kProgram, "--config", FDir + "/examroom.ini"})) << room.ErrorText();
    std::string out;
    // No Redis listens yet, so "start failed" has to come first.
    ASSERT_TRUE(WaitFor(room, "start failed", out)) << out;
    EXPECT_NE(out.find("holds passwords and can be read by other users"), std::string::npos) << out;
    ASSERT_TRUE(redis.Start()) << redis.ErrorText();
    ASSERT_TRUE(WaitFor(room, "serving, phase 1", out)) << out;

    // The channel matches EcpKey Ecp01 in the requests below.
    TNetCmdManager seat("127.0.0.1", redis.Port(), "", 5000, 5000, "Ecp.Cmd.Ecp01");
    seat.Start();
    ASSERT_TRUE(seat.WaitSubscribed(20000));
    TNetFlagType flag = ftFail;
    std::string msg, data;
    ASSERT_TRUE(seat.SendRequestCmd("CoreCmdList", "RequestLogin",
                                    R"({"ExamineeID":"E1","EcpID":1,"EcpKey":"Ecp01"})", flag, msg, data,
                                    30000));
    EXPECT_EQ(flag, ftSuccess) << msg;
    EXPECT_NE(data.find("李雷"), std::string::npos) << data;
    ASSERT_TRUE(seat.SendRequestCmd(
        "CoreCmdList", "Login", R"({"ExamineeID":"E1","EcpID":1,"EcpKey":"Ecp01"})", flag, msg, data, 30000));
    ASSERT_EQ(flag, ftSuccess) << msg;
    // The chain key from Login is checked below against the log and all program output.
    const std::string key = nlohmann::json::parse(data).value("ChainKey", "");
    ASSERT_FALSE(key.empty()) << data;

    // SIGTERM must end the program with exit code 0 within 30 s.
    ASSERT_EQ(::kill(room.Pid(), SIGTERM), 0);
    ASSERT_TRUE(room.Wait(30000));
    EXPECT_EQ(room.ExitCode(), 0);
    const std::string log = testfiles::ReadFile(FDir + "/examroom.log");
    EXPECT_NE(log.find("Login from Ecp.Cmd.Ecp01"), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos) << "the chain key is never logged";
    EXPECT_EQ((out + room.TakeOutput()).find(key), std::string::npos);
}

TEST_F(ExamRoomProgramTest, RefusesBadSettingsAndRostersWithAReason) {
    struct TCase {
        std::string Ini;
        std::string Roster;
        std::string Says;
    };
    // Each case pairs an ini and a roster with the text the refusal must contain. Ini(6379) on its
    // own is valid, so those cases fail only because of their roster or their added [Scoring]
    // value.
    const std::vector<TCase> cases = {
        {"[Round]\nIdentity=R1\n", "ExamineeID\nE1\n", "[Ftp] UploadDir is required"},
        {"[Round]\nIdentity=R1\nStartPhase=0\n[Ftp]\nUploadDir=/tmp\n", "ExamineeID\nE1\n",
         "StartPhase must be 1..8"},
        {Ini(6379), "ExamineeID\nE1\nE1\n", "roster.csv line 3: examinee number E1 is listed twice"},
        {Ini(6379) + "[Scoring]\nTimeLimit=0\n", "ExamineeID\nE1\n",
         "[Scoring] TimeLimit must be 5..3600 seconds"},
        {Ini(6379), "", "no header line"},
    };
    for (const TCase& c : cases) {
        testfiles::WriteFile(FDir + "/examroom.ini", c.Ini);
        testfiles::WriteFile(FDir + "/roster.csv", c.Roster);
        const TProcessResult r = RunProcess({kProgram, "--config", FDir + "/examroom.ini"},
                                            TProcessOptions{{}, {}, 60000, {}, true});
        // Every refusal ends with exit code 1 and prints its reason.
        EXPECT_EQ(r.exitCode, 1) << c.Says << "\n" << r.output;
        EXPECT_NE(r.output.find(c.Says), std::string::npos) << r.output;
    }
}

}  // namespace
