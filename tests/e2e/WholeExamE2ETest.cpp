// The demo exam end to end: the real ExamClient of a temporary installation
// under Xvfb, the real browser and exam pages, sat by the simulated examinee
// (examclient-autopilot: clicks and key presses through the browser's DevTools
// port on loopback) while the sound library's virtual microphone speaks.
// Checked afterwards like the headless whole-exam test: the status reports in
// order up to 7, the answer package unpacked with the default password (sheet,
// every recording, the scoring files) and the sheet's answers. Screenshots, one
// per page, stay in build/default/screenshots/e2e/<run>/.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/uCodePage.h"
#include "tools/autopilot/uExamResult.h"

namespace {

namespace fs = std::filesystem;

const std::string kExaminee = "111111110001";

std::string ReadAll(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True when AExpected appear in AList in this order (others may lie between).
bool InOrder(const std::vector<std::string>& AList, const std::vector<std::string>& AExpected) {
    auto at = AList.begin();
    for (const std::string& e : AExpected) {
        at = std::find(at, AList.end(), e);
        if (at == AList.end()) return false;
        ++at;
    }
    return true;
}

// NOLINTNEXTLINE(bugprone-exception-escape): only the json's destructor may throw, on memory exhaustion
struct TRun {
    int ExitCode = -1;
    std::string Work, Shots, Output;
    nlohmann::json Result;
};

// Sits the exam with the autopilot; AArgs are its examinee options.
TRun SitExam(const std::string& AName, const std::string& AArgs) {
    TRun r;
    r.Work = std::string(EC_BUILD_DIR) + "/e2e/" + AName;
    r.Shots = std::string(EC_BUILD_DIR) + "/screenshots/e2e/" + AName;
    fs::remove_all(r.Work);
    fs::create_directories(r.Work);
    const std::string out = r.Work + "/autopilot-output.txt";
    const std::string cmd = std::string("'") + EC_AUTOPILOT + "' --seat '" + EC_SEAT_DIR + "' --work '" +
                            r.Work + "' --shots '" + r.Shots + "' --timeout 780 " + AArgs + " > '" + out +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    r.ExitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.Output = ReadAll(out);
    r.Result = nlohmann::json::parse(ReadAll(r.Work + "/result.json"), nullptr, false);
    return r;
}

class WholeExamE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(std::string(EC_SEAT_DIR) + "/modules/listen.html"));
        ASSERT_TRUE(fs::is_regular_file(std::string(EC_SEAT_DIR) + "/examdata/Default_Paper.oee"));
        if (std::system("command -v Xvfb > /dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
    }

    // What every completed run shows; returns the package read back.
    TPackageContents CheckCompletedRun(const TRun& ARun) {
        EXPECT_EQ(ARun.ExitCode, 0) << ARun.Output;
        EXPECT_TRUE(ARun.Result.is_object()) << ARun.Output;
        const std::string seat = ARun.Work + "/seat/";

        // Status reports in order, the last one the final "考试完成" (7).
        std::vector<std::string> messages;
        std::vector<int> codes;
        for (const auto& s : ReadStatusReports(seat + "log/ExamClient.log")) {
            messages.push_back(s.Message);
            codes.push_back(s.Status);
        }
        EXPECT_TRUE(
            InOrder(messages, {"考试机启动成功", "试音中", "试音完成", "准备就绪", "Information Check",
                               "Part A  Listening 答题中", "Part B  Reading Aloud 答题中",
                               "Part C  Questions and Answers 答题中", "正在上传答卷包", "考试完成"}))
            << ::testing::PrintToString(messages);
        EXPECT_EQ(codes.empty() ? -1 : codes.back(), 7) << ARun.Output;
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "考试终止"), 0);

        // The package, unpacked here with the default password.
        const std::string package = FindAnswerPackage(seat);
        EXPECT_EQ(fs::path(package).filename().string(), kExaminee + ".oef");
        TPackageContents c = ReadAnswerPackage(package, seat + "bin/", ARun.Work + "/check", kExaminee);
        EXPECT_TRUE(c.Unpacked) << c.Error;
        EXPECT_TRUE(c.Error.empty()) << c.Error;
        for (const char* f :
             {"111111110001.xml", "AudioTest.wov", "R001_Q1.wav", "S001_Q1.wav", "S001_Q2.wav"})
            EXPECT_TRUE(fs::is_regular_file(c.Folder + f)) << f;
        EXPECT_EQ(c.ExamStatus, "0");
        EXPECT_EQ(c.DataStatus, "0");
        EXPECT_EQ(c.LastItem, "S001");

        // One screenshot per page at least.
        for (const char* page :
             {"ExamineeLogin", "HeadphoneGuide", "confirm", "listen", "readaloud", "speaking", "ExamOver"}) {
            bool found = false;
            for (const auto& e : fs::directory_iterator(ARun.Shots))
                found = found ||
                        e.path().filename().string().find(std::string("-") + page + "-") != std::string::npos;
            EXPECT_TRUE(found) << "no screenshot of " << page;
        }
        return c;
    }

    static std::map<std::string, std::string> Answers(const TPackageContents& AContents) {
        std::map<std::string, std::string> m;
        for (const auto& a : AContents.Answers) m[a.QuestionId] = a.Answer;
        return m;
    }
};

// The examinee answers every listening question right, speaks every answer,
// starts and ends his answers early and passes the audio test at once.
TEST_F(WholeExamE2E, AnExamineeSitsTheDemoExamToTheEnd) {
    const TRun run = SitExam("first", "");
    const TPackageContents c = CheckCompletedRun(run);
    EXPECT_EQ(Answers(c), (std::map<std::string, std::string>{{"L001_Q1", "B"},
                                                              {"L001_Q2", "A"},
                                                              {"L002_Q1", "C"},
                                                              {"L002_Q2", "A"},
                                                              {"R001_Q1", "R001_Q1.wav"},
                                                              {"S001_Q1", "S001_Q1.wav"},
                                                              {"S001_Q2", "S001_Q2.wav"}}));
    // Client scoring: every recording scored, its scoring file packed.
    for (const char* q : {"R001_Q1", "S001_Q1", "S001_Q2"}) {
        const TAnswer* a = c.Find(q);
        ASSERT_NE(a, nullptr) << q;
        EXPECT_EQ(a->ResultCode, "0") << q;
        EXPECT_TRUE(a->Score.has_value()) << q;
        EXPECT_TRUE(fs::is_regular_file(c.Folder + q + ".dat")) << q;
    }
}

// A second examinee waits for every timer, tests the headset twice, answers
// listening question 2 wrong and says nothing through the first question of
// the last part: the sheet holds that wrong letter, the silent recording is
// packed but has no score, the others are scored.
TEST_F(WholeExamE2E, AWrongChoiceAndASilentAnswerShowInTheSheetAndTheScores) {
    const TRun run = SitExam("second", "--natural --retest --wrong L001_Q2 --silent S001_Q1");
    const TPackageContents c = CheckCompletedRun(run);
    EXPECT_EQ(Answers(c), (std::map<std::string, std::string>{{"L001_Q1", "B"},
                                                              {"L001_Q2", "B"},
                                                              {"L002_Q1", "C"},
                                                              {"L002_Q2", "A"},
                                                              {"R001_Q1", "R001_Q1.wav"},
                                                              {"S001_Q1", "S001_Q1.wav"},
                                                              {"S001_Q2", "S001_Q2.wav"}}));
    const TAnswer* silent = c.Find("S001_Q1");
    ASSERT_NE(silent, nullptr);
    EXPECT_NE(silent->ResultCode, "0");
    EXPECT_FALSE(silent->ResultCode.empty());
    EXPECT_FALSE(silent->Score.has_value());
    EXPECT_FALSE(fs::exists(c.Folder + "S001_Q1.dat"));
    for (const char* q : {"R001_Q1", "S001_Q2"}) {
        const TAnswer* a = c.Find(q);
        ASSERT_NE(a, nullptr) << q;
        EXPECT_EQ(a->ResultCode, "0") << q;
        EXPECT_TRUE(a->Score.has_value()) << q;
    }
    // The second audio test was counted through the page's data command.
    const std::string log = AnsiToUtf8(ReadAll(run.Work + "/seat/log/ExamClient.log"));
    EXPECT_NE(log.find("getaudiotestindex_@#@$@#@_2"), std::string::npos);
}

}  // namespace
