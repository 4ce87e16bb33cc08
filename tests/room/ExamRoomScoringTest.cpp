// The exam room scores uploaded answer packages with its own kernel2: a real
// redis-server, Debian's 7-Zip, packages made the way a seat makes them and
// spoken answers made with espeak-ng and sox.
#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "foundation/uCommFunc.h"
#include "foundation/uProcess.h"
#include "room/uExamRoom.h"
#include "support/RedisTestServer.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The text read aloud for q5 and written as reference.txt, which is the PprFile of the
// read_chapter entry.
const char* kReference =
    "Every morning Lucy walks to school with her brother. They talk about their friends and the games they "
    "played.";

// Got stays false when no reply came within the wait, and Flag starts at ftFail.
struct TReply {
    bool Got = false;
    TNetFlagType Flag = ftFail;
    std::string Msg;
    std::string Data;
};

// Runs a helper tool with a 120 s limit and records a fatal failure naming the tool and its output
// if it did not exit with 0.
void Run(const std::vector<std::string>& AArgv) {
    TProcessOptions o;
    o.timeoutMs = 120000;
    const TProcessResult r = RunProcess(AArgv, o);
    ASSERT_TRUE(r.started && r.exitCode == 0) << AArgv.front() << ": " << r.output << r.errorText;
}

// Spoken answers as the seat records them (16 kHz mono 16-bit), made once.
struct TVoices {
    std::string Dir;
    std::string Read;     // the reference read aloud
    std::string Open;     // an open answer
    std::string Silence;  // 3 s of nothing
    // Function-local statics make the recordings once per test program, on the first call; later
    // calls return the same paths.
    static const TVoices& Get() {
        // The folder goes when the test program ends.
        static struct TDir {
            std::string Path;
            TDir() {
                char tmpl[] = "/tmp/examroom-voices-XXXXXX";
                if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
                Path = tmpl;
            }
            ~TDir() {
                std::error_code ec;
                fs::remove_all(Path, ec);
            }
        } dir;
        static TVoices v = [] {
            TVoices m;
            m.Dir = dir.Path;
            // espeak-ng writes its own WAV format, and sox converts it to 16 kHz, one channel, 16
            // bits, as stated above.
            auto say = [&m](const std::string& AName, const std::string& AText) {
                const std::string raw = m.Dir + "/" + AName + ".raw.wav";
                std::string out = m.Dir + "/" + AName + ".wav";
                Run({"espeak-ng", "-v", "en-us", "-w", raw, AText});
                Run({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", out});
                return out;
            };
            m.Read = say("read", kReference);
            m.Open = say("open", "At weekends I usually play football with my friends in the park.");
            m.Silence = m.Dir + "/silence.wav";
            // -n is sox's null input, and trim 0 3 cuts it to 3 s of silence.
            Run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", m.Silence, "trim", "0", "3"});
            return m;
        }();
        return v;
    }
};

class ExamRoomScoringTest : public ::testing::Test {
  protected:
    // The order is Redis first, then the folders, the private kernel, the settings pointing at
    // them and the roster. Last come the two seat managers, Ecp01 and Ecp02, subscribed before the
    // test body runs.
    void SetUp() override {
        ASSERT_TRUE(FServer.Start()) << FServer.ErrorText();
        char tmpl[] = "/tmp/examroom-score-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        fs::create_directories(FDir + "/upload");
        // A kernel folder of its own: tests running beside it never share a kernel.
        fs::create_directories(KernelDir());
        fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/libchnUtil.so", KernelDir() + "/libchnUtil.so");
        InstallKernel(std::string(EC_SEAT_DIR) + "/kernel/kernel2");
        FSettings.RedisPort = FServer.Port();
        FSettings.RoundIdentity = "R-SCORE";
        FSettings.UploadDir = FDir + "/upload";
        FSettings.PackagePassword = "Room-Pw1";
        FSettings.KernelDir = KernelDir();
        // The kernel gets 150 s, while Ask waits 200 s, so the room's reply arrives before the
        // seat gives up.
        FSettings.ScoringTimeLimit = 150;
        FRoster =
            TRoster::FromCsv("ExamineeID,Name,Gender\nE1,李雷,男\nE2,韩梅梅,女\nE3,王芳,女\nE4,张伟,男\n");
        for (const char* key : {"Ecp01", "Ecp02"}) {
            auto m = std::make_unique<TNetCmdManager>("127.0.0.1", FServer.Port(), "", 5000, 5000,
                                                      std::string("Ecp.Cmd.") + key);
            m->Start();
            ASSERT_TRUE(m->WaitSubscribed(20000));
            FSeats.push_back(std::move(m));
        }
    }
    void TearDown() override {
        // The room goes first, then the seats. Then every kernel2 started from this folder is
        // killed, such as the hanging fake one, before the folder is removed.
        FRoom.reset();
        FSeats.clear();
        KillProcessByPath(KernelDir() + "/kernel2");
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    std::string KernelDir() const { return FDir + "/kernel"; }
    void InstallKernel(const std::string& AExe) {
        // Copying to kernel2.new and renaming it over kernel2 means kernel2 is never seen half
        // written; overwrite_existing lets a test install a second kernel.
        fs::copy_file(AExe, KernelDir() + "/kernel2.new", fs::copy_options::overwrite_existing);
        fs::rename(KernelDir() + "/kernel2.new", KernelDir() + "/kernel2");
    }
    void StartRoom() {
        FRoom = std::make_unique<TExamRoom>(FSettings, FRoster);
        FRoom->SetOnChange([this](const TRoomChange&) { FEvents.Notify(); });
        FRoom->Start();
    }
    TReply Ask(size_t ASeat, const std::string& AName, const std::string& AData) {
        TReply r;
        // This is the 200 s wait the scoring limit is measured against.
        r.Got = FSeats[ASeat]->SendRequestCmd("CoreCmdList", AName, AData, r.Flag, r.Msg, r.Data, 200000);
        return r;
    }
    TReply Evaluate(const std::string& AName, const std::string& AId) {
        return Ask(0, AName, json{{"ExamineeID", AId}}.dump());
    }

    // The package of AId as the seat leaves it at the end: the sheet with its
    // oral answers and scoring entries, the recordings, the reference text.
    void UploadPackage(const std::string& AId) {
        const TVoices& v = TVoices::Get();
        const std::string src = FDir + "/seat-" + AId + "/";
        fs::create_directories(src);
        const std::vector<std::pair<std::string, std::string>> recordings = {
            {AId + "_5.wav", v.Read}, {AId + "_6.wav", v.Open}, {AId + "_7.wav", v.Silence}};
        for (const auto& [name, from] : recordings) fs::copy_file(from, src + name);
        testfiles::WriteFile(src + "reference.txt", std::string(kReference) + "\n");
        testfiles::WriteFile(src + "AudioTest.wov", "RIFF-audio-test");
        {
            TAnswerXML sheet(src + AId + ".xml");
            sheet.WriteAudition({"audio=AudioTest.wov", "status=成功"});
            sheet.WriteAnswer("q1", {"resid=L001", "type=listen", "index=1", "answer=B"});
            for (int q = 5; q <= 7; ++q)
                sheet.WriteAnswer("q" + std::to_string(q),
                                  {"resid=R001", "type=oral", "index=" + std::to_string(q),
                                   "answer=" + AId + "_" + std::to_string(q) + ".wav"});
            // q8's recording began but never ended: a scoring entry without an answer.
            std::vector<TEvalNode> nodes(4);
            // Index i stands for question q(i+5), so q5 is read_chapter and q6 to q8 are
            // question_answer.
            const char* categories[] = {"read_chapter", "question_answer", "question_answer",
                                        "question_answer"};
            for (int i = 0; i < 4; ++i) {
                nodes[i].QuestionId = "q" + std::to_string(i + 5);
                nodes[i].Param = categories[i];
            }
            // Only the read_chapter entry points at the reference text.
            nodes[0].PprFile = src + "reference.txt";
            sheet.WriteEvaluateInfo(nodes);
        }
        std::vector<std::string> files = {src + AId + ".xml", src + "AudioTest.wov", src + "reference.txt"};
        for (const auto& r : recordings) files.push_back(src + r.first);
        TCompress7z zip("/usr/bin");
        ASSERT_TRUE(
            zip.ZipFiles(files, FSettings.UploadDir + "/" + AId + ".oef", true, FSettings.PackagePassword))
            << zip.RarMsg();
    }

    TRedisTestServer FServer;
    std::string FDir;
    TRoomSettings FSettings;
    TRoster FRoster;
    std::unique_ptr<TExamRoom> FRoom;
    std::vector<std::unique_ptr<TNetCmdManager>> FSeats;
    TEventRecorder FEvents;
};

TEST_F(ExamRoomScoringTest, TheRoomScoresEveryOralAnswerAndAnswersTheLevel) {
    UploadPackage("E1");
    // The room unpacks into the temporary folder: this test's own, to see it left empty.
    const std::string temp = FDir + "/tmp";
    fs::create_directories(temp);
    struct TTmpDirEnv {
        std::string Old;
        bool Had = false;
        explicit TTmpDirEnv(const std::string& ANew) {
            // The previous value is kept so the destructor can restore it, or unset TMPDIR if it
            // had none, for the tests that run after this one.
            if (const char* old = std::getenv("TMPDIR")) Old = old, Had = true;
            ::setenv("TMPDIR", ANew.c_str(), 1);
        }
        ~TTmpDirEnv() { Had ? ::setenv("TMPDIR", Old.c_str(), 1) : ::unsetenv("TMPDIR"); }
    } tmpEnv(temp);
    StartRoom();
    // Two of the four oral answers hold no usable speech: the silent one and the missing one.
    for (const char* name : {"SpeechEvaluate", "EvaluateExamData"}) {
        const TReply r = Evaluate(name, "E1");
        ASSERT_TRUE(r.Got) << name;
        EXPECT_EQ(r.Flag, ftSuccess) << name << ": " << r.Msg;
        // Both command names return the same level, and it is stored as SpeechLevel below.
        EXPECT_EQ(r.Data, "50") << name;
    }
    TRoomRecord rec = FRoom->State().Examinee("E1");
    EXPECT_EQ(rec["SpeechLevel"], "50");
    EXPECT_EQ(rec["EvalState"], "done");
    // Four answers are counted, from four scoring entries, even though only three recordings
    // exist.
    EXPECT_EQ(rec["SpeechAnswers"], "4");
    EXPECT_EQ(rec["SpeechUnusable"], "2");
    const json detail = json::parse(rec["SpeechDetail"]);
    ASSERT_EQ(detail.size(), 4u);
    std::map<std::string, json> byId;
    for (const json& d : detail) byId[d["QuestionId"]] = d;
    EXPECT_EQ(byId["q5"]["Code"], 0);
    EXPECT_EQ(byId["q5"]["Category"], "read_chapter");
    EXPECT_EQ(byId["q6"]["Code"], 0);
    EXPECT_EQ(byId["q7"]["Code"], 1003);  // silence
    EXPECT_EQ(byId["q8"]["Code"], -1);    // no recording
    // The mean counts the two unscored answers as 0: half the mean of the two read ones.
    const int read = byId["q5"]["Score"].get<int>(), open = byId["q6"]["Score"].get<int>();
    EXPECT_GT(read, 40) << rec["SpeechDetail"];
    EXPECT_GT(open, 0) << rec["SpeechDetail"];
    // Worked example: with read 80 and open 60 the mean is (80 + 60 + 0 + 0) / 4 = 35. The
    // tolerance of 1 allows for rounding.
    EXPECT_NEAR(std::stoi(rec["SpeechScore"]), (read + open) / 4.0, 1.0);
    // Everything unpacked into the temporary folder is gone once scoring ends.
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(ExamRoomScoringTest, AnEvaluationThatCannotBeMadeIsRefusedWithItsReason) {
    UploadPackage("E1");
    // This is not a 7z archive, so the room cannot open it.
    testfiles::WriteFile(FSettings.UploadDir + "/E2.oef", "7z? no, just a damaged upload");
    {
        // A sheet pointing out of the package: nothing of it is unpacked or scored.
        const std::string src = FDir + "/seat-E4/";
        fs::create_directories(src);
        {
            TAnswerXML sheet(src + "E4.xml");
            // The answer names a path with ../ that leads out of the unpacked folder.
            sheet.WriteAnswer("q5", {"resid=R001", "type=oral", "index=5", "answer=../../E1.oef"});
        }
        TCompress7z zip("/usr/bin");
        ASSERT_TRUE(
            zip.ZipFiles({src + "E4.xml"}, FSettings.UploadDir + "/E4.oef", true, FSettings.PackagePassword));
    }
    StartRoom();
    struct TCase {
        const char* Data;
        std::string Says;
    };
    // The cases are a package that does not exist, a damaged package, a bad file name in a sheet,
    // an examinee not on the roster and data that is not JSON; each one must come back as ftFail
    // with exactly this text.
    const std::vector<TCase> cases = {
        {R"({"ExamineeID":"E3"})", "答卷包E3.oef不存在"},
        {R"({"ExamineeID":"E2"})", "答卷包无法打开"},
        {R"({"ExamineeID":"E4"})", "答卷中的文件名无效（小题q5）"},
        {R"({"ExamineeID":"X9"})", "考生X9不在本考场名单中"},
        {"not json", "请求数据无效：not json"},
    };
    for (const TCase& c : cases) {
        const TReply r = Ask(0, "SpeechEvaluate", c.Data);
        ASSERT_TRUE(r.Got) << c.Data;
        EXPECT_EQ(r.Flag, ftFail) << c.Data;
        EXPECT_EQ(r.Msg, c.Says) << c.Data;
    }
    // A failed evaluation is kept on the examinee with the same message the seat was given.
    EXPECT_EQ(FRoom->State().Examinee("E2")["EvalState"], "failed");
    EXPECT_EQ(FRoom->State().Examinee("E2")["EvalMessage"], "答卷包无法打开");

    // A room machine without the kernel says so; a room with scoring switched off says that.
    FRoom.reset();
    fs::remove(KernelDir() + "/kernel2");
    StartRoom();
    EXPECT_EQ(Evaluate("EvaluateExamData", "E1").Msg,
              "评分内核不可用：" + KernelDir() + "中没有kernel2或libchnUtil.so");
    FRoom.reset();
    // With kernel2 still gone, switching scoring off gives kNoScoring and not the missing-kernel
    // message.
    FSettings.ScoringEnabled = false;
    StartRoom();
    EXPECT_EQ(Evaluate("EvaluateExamData", "E1").Msg, TExamRoom::kNoScoring);
}

TEST_F(ExamRoomScoringTest, AHangingKernelNeitherBlocksTheRoomNorKeepsTheSeatWaiting) {
    UploadPackage("E1");
    // The fake kernel replaces kernel2 and is told to hang through fake_mode. got_request, checked
    // at the end, shows the request did reach it.
    InstallKernel(EC_FAKE_KERNEL);
    testfiles::WriteFile(KernelDir() + "/fake_mode", "hang\n");
    // A 20 s limit keeps the test short, and the expected timeout message names it.
    FSettings.ScoringTimeLimit = 20;
    StartRoom();
    // The request runs on its own thread, so the test thread can act while the seat waits.
    auto scoring = std::async(std::launch::async, [this] { return Evaluate("SpeechEvaluate", "E1"); });
    // EvalState "scoring" shows the room has taken the request and handed it on.
    ASSERT_TRUE(
        FEvents.WaitFor([&] { return FRoom->State().Examinee("E1")["EvalState"] == "scoring"; }, 60000));
    // While the kernel sits on the request, another seat is answered.
    const TReply login = Ask(1, "RequestLogin", R"({"ExamineeID":"E2","EcpID":2,"EcpKey":"Ecp02"})");
    EXPECT_EQ(login.Flag, ftSuccess) << login.Msg;
    // The login was answered while scoring was still pending, so it did not queue behind the
    // kernel.
    EXPECT_NE(scoring.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const TReply r = scoring.get();
    ASSERT_TRUE(r.Got);
    EXPECT_EQ(r.Flag, ftFail);
    EXPECT_EQ(r.Msg, "评分超时（20秒）");
    EXPECT_TRUE(fs::exists(KernelDir() + "/got_request"));
}

}  // namespace
