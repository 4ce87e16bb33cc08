// The sound engine with the real library on its virtual device, through the
// real main-thread bridge.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engines/uEngineSndUtil.h"
#include "sndutil/SndTestUtil.h"
#include "soundengine/FakeSndUtil.h"

namespace {

// Both handles load this one shared object, so parameters set through Config reach the library
// that the engine drives.
const std::string kLibrary = std::string(EC_SEAT_DIR) + "/kernel/libsndUtil.so";

// Each test runs the engine on the library's virtual device, whose capture input is the suite's
// speech file, and records every event as text. An event raised on any thread other than the one
// that ran SetUp gets " (off main thread)" appended, so the exact-sequence checks also prove that
// delivery happened on the main thread.
class EngineRealLibraryTest : public ::testing::Test {
  protected:
    // Made once per suite; the device capture and PlayWithWave read this file in every test.
    static void SetUpTestSuite() {
        Dir = std::make_unique<sndtest::TTempDir>();
        Speech = Dir->File("speech.wav");
        ASSERT_TRUE(sndtest::MakeSpeech(Speech, "Hello, this is the listening test."));
    }
    static void TearDownTestSuite() { Dir.reset(); }

    void SetUp() override {
        // A second handle on the same library configures the device.
        Config = std::make_unique<TSndUtilLibrary>(kLibrary);
        std::string error;
        ASSERT_TRUE(Config->IsReady(error)) << error;
        // Each test starts from a working device: no failure on open and no timed failure,
        // whatever an earlier test set through Config.
        Config->SetParam("device_backend", "virtual");
        Config->SetParam("virtual_capture_file", Speech);
        Config->SetParam("virtual_fail_open", "0");
        Config->SetParam("virtual_fail_after_ms", "0");
        Engine = std::make_unique<TEngineSndUtil>(std::make_unique<TSndUtilLibrary>(kLibrary));
        ASSERT_TRUE(Engine->Start());
        const auto main = QThread::currentThread();
        auto add = [this, main](const std::string& s) {
            Events.push_back(QThread::currentThread() == main ? s : s + " (off main thread)");
        };
        Engine->SetOnSndEnergy([=](int, int) { add("Energy"); });
        Engine->SetOnSndWaveForm([=](int, const std::string&) { add("WaveForm"); });
        Engine->SetOnSndScanFileBegin([=] { add("ScanBegin"); });
        Engine->SetOnSndScanFileEnd([=] { add("ScanEnd"); });
        Engine->SetOnSndPositionChanged([=](double) { add("Pos"); });
        // The length is divided by 100 so this event matches the rounded value that
        // PlayWithWaveScansThenPlays computes from the file's frame count.
        Engine->SetOnPlayBegin([=](int len) { add("PlayBegin " + std::to_string(len / 100)); });
        Engine->SetOnPlayAffaireEnd([=] { add("PlayEnd"); });
        Engine->SetOnRecordEnd([=] { add("RecordEnd"); });
        Engine->SetOnRecordErr([=] { add("RecordErr"); });
        Engine->SetOnAutoTestEnd([=](int, int e) { add("AutoTestEnd " + std::to_string(e)); });
        Engine->SetOnAudioCheckEnd(
            [=](int id, int rc) { add("AudioCheckEnd " + std::to_string(id) + " " + std::to_string(rc)); });
    }
    // PlayStop is called first so the library is not left playing when the engine is destroyed.
    void TearDown() override {
        Engine->PlayStop();
        Engine.reset();
    }
    bool Saw(const std::string& e) const {
        return std::find(Events.begin(), Events.end(), e) != Events.end();
    }
    // Keeps the recorded events in order and drops each one equal to an entry of drop; it is used
    // to ignore the Energy and WaveForm events, whose counts depend on timing.
    std::vector<std::string> Without(std::initializer_list<std::string> drop) const {
        std::vector<std::string> out;
        for (const auto& e : Events)
            if (std::find(drop.begin(), drop.end(), e) == drop.end()) out.push_back(e);
        return out;
    }

    static inline std::unique_ptr<sndtest::TTempDir> Dir;
    static inline std::string Speech;
    std::unique_ptr<TSndUtilLibrary> Config;
    std::unique_ptr<TEngineSndUtil> Engine;
    std::vector<std::string> Events;
};

TEST_F(EngineRealLibraryTest, RecordingEndsOnTheMainThread) {
    const std::string out = Dir->File("answer.wav");
    // The recording goes to out with a time_len of 10, which the last check expects to yield
    // exactly 16000 frames.
    Engine->RecordBegin(R"({"identity":0,"snd_file":")" + out + R"(","time_len":10})");
    ASSERT_TRUE(PumpUntil([&] { return Saw("RecordEnd"); }));
    // At least five Energy events show that notifications flowed during the recording; with Energy
    // removed, RecordEnd must be the only other event, and it must arrive on the main thread.
    EXPECT_GE(std::count(Events.begin(), Events.end(), "Energy"), 5);
    EXPECT_EQ((std::vector<std::string>{"RecordEnd"}), Without({"Energy"}));
    EXPECT_EQ(16000, sndtest::InspectSound(out).Frames);
}

TEST_F(EngineRealLibraryTest, DeviceFailureRaisesRecordErr) {
    // This is set through the second handle after the engine has started: the virtual device fails
    // 300 ms into capture, and time_len is 50 rather than 10 so the failure comes before a normal
    // end.
    Config->SetParam("virtual_fail_after_ms", "300");
    Engine->RecordBegin(R"({"snd_file":")" + Dir->File("broken.wav") + R"(","time_len":50})");
    ASSERT_TRUE(PumpUntil([&] { return Saw("RecordErr"); }));
    EXPECT_FALSE(Saw("RecordEnd"));
}

TEST_F(EngineRealLibraryTest, PlayWithWaveScansThenPlays) {
    Engine->PlayWithWave(Speech);
    ASSERT_TRUE(PumpUntil([&] { return Saw("PlayEnd"); }));
    std::vector<std::string> seq;  // collapse repeats
    for (const auto& e : Without({"Energy"}))
        if (seq.empty() || seq.back() != e) seq.push_back(e);
    // Both sides use integer arithmetic: a 40000-frame file gives 40000 * 10 / 16000 = 25, which
    // the PlayBegin handler matches for any reported length from 2500 to 2599.
    const std::string begin =
        "PlayBegin " + std::to_string(sndtest::InspectSound(Speech).Frames * 10 / 16000);
    EXPECT_EQ((std::vector<std::string>{"ScanBegin", "WaveForm", "ScanEnd", begin, "Pos", "PlayEnd"}), seq);
}

TEST_F(EngineRealLibraryTest, SelfTestAndAudioChecks) {
    Engine->AutoTestDev(Dir->File("AudioTest.wov"));
    // Twenty WaveForm events show the self-test recording is running before it is stopped;
    // RecordStop then ends it, and the test expects RecordEnd followed by AutoTestEnd with error
    // 0.
    ASSERT_TRUE(PumpUntil([&] { return std::count(Events.begin(), Events.end(), "WaveForm") >= 20; }));
    EXPECT_TRUE(Engine->RecordStop());
    ASSERT_TRUE(PumpUntil([&] { return Saw("AutoTestEnd 0"); }));
    const auto seq = Without({"WaveForm", "Energy"});
    EXPECT_EQ((std::vector<std::string>{"RecordEnd", "AutoTestEnd 0"}), seq);

    Events.clear();
    const std::string silence = Dir->File("silence.wav");
    // The second file to check is one second of generated silence, 16-bit mono at 16000 Hz.
    ASSERT_TRUE(
        sndtest::RunTool({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", silence, "trim", "0", "1"}));
    // The engine manager starts checks from its worker threads.
    std::thread([&] {
        Engine->AudioCheck("1", Speech);
        Engine->AudioCheck("2", silence);
    }).join();
    // The worker was joined, so both checks had started before pumping. Their ends must arrive on
    // the main thread in start order, each with its own identity, and 28689 is the code this
    // library returns for the silent file.
    ASSERT_TRUE(PumpUntil([&] { return Events.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"AudioCheckEnd 1 0", "AudioCheckEnd 2 28689"}), Events);
    // Both identities are released once their ends have been handled.
    EXPECT_EQ(0, Engine->PendingAudioChecks());
}

}  // namespace
