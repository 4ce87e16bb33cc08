// The sound engine against a fake library: library calls, the mapping of
// notifications to events on the main thread, and the error cases.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <memory>
#include <string>
#include <vector>

#include "engines/uEngineSndUtil.h"
#include "soundengine/FakeSndUtil.h"
#include "support/LogCapture.h"

namespace {

using TCalls = std::vector<std::string>;

// The engine takes ownership of the TFakeSndUtil; the test keeps only a raw pointer to it in Fake
// for inspecting calls and sending notifications.
class EngineSndUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = std::make_unique<TFakeSndUtil>();
        Fake = fake.get();
        Engine = std::make_unique<TEngineSndUtil>(std::move(fake));
        // Start's own SetParam calls are taken away here, so each test's call list holds only what
        // the test itself caused.
        ASSERT_TRUE(Engine->Start());
        Fake->TakeCalls();
        HookAll();
    }

    // Records every event as text, and whether it ran on the main thread.
    void HookAll() {
        // The comparison is against the application object's thread, so a handler run from the
        // library's emitting thread is tagged.
        auto add = [this](std::string s) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) s += " (off main thread)";
            Events.push_back(s);
        };
        Engine->SetOnSndEnergy(
            [=](int t, int e) { add("Energy " + std::to_string(t) + " " + std::to_string(e)); });
        Engine->SetOnSndWaveForm(
            [=](int t, const std::string& w) { add("WaveForm " + std::to_string(t) + " " + w); });
        Engine->SetOnSndScanFileBegin([=] { add("ScanBegin"); });
        Engine->SetOnSndScanFileEnd([=] { add("ScanEnd"); });
        Engine->SetOnSndPositionChanged([=](double p) { add("Pos " + std::to_string(p)); });
        Engine->SetOnPlayBegin([=](int len) { add("PlayBegin " + std::to_string(len)); });
        Engine->SetOnAutoTestEnd(
            [=](int a, int e) { add("AutoTestEnd " + std::to_string(a) + " " + std::to_string(e)); });
        Engine->SetOnPlayAffaireEnd([=] { add("PlayEnd"); });
        Engine->SetOnRecordEnd([=] { add("RecordEnd"); });
        Engine->SetOnAudioCheckEnd(
            [=](int id, int rc) { add("AudioCheckEnd " + std::to_string(id) + " " + std::to_string(rc)); });
        Engine->SetOnRecordErr([=] { add("RecordErr"); });
    }

    // Sends the messages from a library thread and lets the main thread handle them.
    std::vector<std::string> Deliver(const std::vector<std::pair<int, std::string>>& msgs,
                                     void* ud = nullptr) {
        // Emit joins its thread before returning, so every notification is already posted when
        // PumpPending runs; a handler that ran on the library thread would show up with the
        // off-main-thread tag.
        Events.clear();
        Fake->Emit(msgs, ud);
        PumpPending();
        return Events;
    }

    TFakeSndUtil* Fake = nullptr;
    std::unique_ptr<TEngineSndUtil> Engine;
    std::vector<std::string> Events;
};

TEST(EngineSndUtilStartTest, RegistersCallbackOrReportsMissingLibrary) {
    LogCapture log;
    {
        auto fake = std::make_unique<TFakeSndUtil>();
        TFakeSndUtil* f = fake.get();
        TEngineSndUtil engine(std::move(fake));
        ASSERT_TRUE(engine.Start());
        const TCalls calls = f->TakeCalls();
        ASSERT_EQ(2u, calls.size());
        // rfind at position 0 returns 0 only when the call starts with this prefix; the rest of
        // the call is the callback as a number, which the fake turns back into Notify.
        EXPECT_EQ(0u, calls[0].rfind("SetParam notify=", 0));
        EXPECT_NE(nullptr, f->Notify);
        EXPECT_EQ("SetParam notify_energy=1", calls[1]);
    }
    auto fake = std::make_unique<TFakeSndUtil>();
    // With Ready false, IsReady fails with "library missing"; Start must return false and write
    // that text to the error log.
    fake->Ready = false;
    TEngineSndUtil engine(std::move(fake));
    EXPECT_FALSE(engine.Start());
    EXPECT_TRUE(log.Contains("[ERR]", "TSndUtil.Init err: library missing"));
}

TEST_F(EngineSndUtilTest, OperationsCallTheLibrary) {
    // Each case runs one operation and compares the exact library calls it made; the calls are
    // taken away after each case so cases do not mix.
    const struct {
        const char* Name;
        std::function<void(TEngineSndUtil&)> Op;
        TCalls Calls;
    } cases[] = {
        {"Play", [](auto& e) { e.Play("/p/a.mp3"); }, {"SetParam notify_energy=1", "Play /p/a.mp3"}},
        {"SyncPlay",
         [](auto& e) { e.SyncPlay("/p/b.wav"); },
         {"SetParam notify_energy=1", "SyncPlay /p/b.wav"}},
        {"Pause", [](auto& e) { e.Pause(); }, {R"(SetParam play_param={"pause":1})"}},
        {"Resume", [](auto& e) { e.Resume(); }, {R"(SetParam play_param={"continue":1})"}},
        {"RecordBegin",
         [](auto& e) {
             // snd_file and time_len are read from the JSON and passed to Record; identity and
             // category cause no library call, and the non-ASCII path passes through unchanged.
             e.RecordBegin(R"({"identity":3,"snd_file":"/a/中文.wav","time_len":300,"category":"x"})");
         },
         {"SetParam notify_energy=1", "Record /a/中文.wav 300"}},
        {"RecordBegin without keys",
         [](auto& e) { e.RecordBegin("{}"); },
         {"SetParam notify_energy=1", "Record  0"}},
        {"AutoTestDev",
         [](auto& e) { e.AutoTestDev("/a/AudioTest.wov"); },
         {"SetParam notify_waveform=1", "Record /a/AudioTest.wov 100"}},
        {"PlayWithWave",
         [](auto& e) { e.PlayWithWave("/p/c.mp3"); },
         {"SetParam notify_waveform=1", "Scanfile /p/c.mp3"}},
        {"AudioCheck",
         [](auto& e) { e.AudioCheck("4", "/a/x.wav"); },
         {"SetParam notify_energy=0", "Audiocheck /a/x.wav"}},
    };
    // Missing keys become an empty file name and a duration of 0, hence the two spaces in "Record
    // 0". AutoTestDev records for 100 with wave forms on, PlayWithWave only scans, and AudioCheck
    // turns energy notifications off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Op(*Engine);
        EXPECT_EQ(c.Calls, Fake->TakeCalls());
    }
    // LastRecJson holds the argument of the most recent RecordBegin, which is the "{}" of the
    // keyless case.
    EXPECT_EQ("{}", Engine->LastRecJson());

    // PlayStop and RecordStop both go to the library's Stop; they return true when it returns 1
    // and false when it returns 0.
    Fake->StopResult = 1;
    EXPECT_TRUE(Engine->PlayStop());
    EXPECT_TRUE(Engine->RecordStop());
    Fake->StopResult = 0;
    EXPECT_FALSE(Engine->PlayStop());
    EXPECT_FALSE(Engine->RecordStop());
    // A nonzero Audiocheck result is returned as is, and check "5" is not kept, so only "4" from
    // the table still waits for its end.
    Fake->AudiocheckResult = 7;
    EXPECT_EQ(7, Engine->AudioCheck("5", "/a/y.wav"));
    EXPECT_EQ(1, Engine->PendingAudioChecks()) << "a refused check keeps no identity; the earlier one waits";
}

TEST_F(EngineSndUtilTest, NotificationsRaiseTheirEvents) {
    LogCapture log;
    // Each case delivers one message and compares the events raised with the library calls the
    // engine made while handling it.
    const struct {
        const char* Name;
        int Msg;
        std::string Value;
        std::vector<std::string> Events;
        TCalls Calls;  // library calls made while handling
    } cases[] = {
        {"energy", sunt_Energy, "57", {"Energy 0 57"}, {}},
        {"wave form", sunt_WaveForm, "12|-340|5", {"WaveForm 0 12|-340|5"}, {}},
        {"position", sunt_CurPlayPos, "0.250", {"Pos 0.250000"}, {}},
        {"play begin", sunt_PlayBegin, R"({"time_len":1500})", {"PlayBegin 1500"}, {}},
        {"play end", sunt_PlayEnd, R"({"err_code":0})", {"PlayEnd"}, {"SetParam notify_curplaypos=0"}},
        {"record end", sunt_RecordEnd, R"({"err_code":0})", {"RecordEnd"}, {"SetParam notify_waveform=0"}},
        {"record device error",
         sunt_RecordEnd,
         R"({"err_code":39169})",
         {"RecordErr"},
         {"SetParam notify_waveform=0"}},
        {"record end not JSON", sunt_RecordEnd, "garbage", {}, {"SetParam notify_waveform=0"}},
        {"scan begin", sunt_SndScanFileBegin, "{}", {"ScanBegin"}, {}},
        {"auto gain",
         sunt_AutoGainEnd,
         R"({"agc_code":6,"err_code":28673})",
         {"RecordEnd", "AutoTestEnd 6 28673"},
         {"SetParam notify_waveform=0"}},
        {"auto gain without err_code",
         sunt_AutoGainEnd,
         R"({"agc_code":6})",
         {"RecordEnd", "AutoTestEnd 6 -1"},
         {"SetParam notify_waveform=0"}},
        {"auto gain without agc_code",
         sunt_AutoGainEnd,
         R"({"err_code":0})",
         {"RecordEnd", "AutoTestEnd -1 -1"},
         {"SetParam notify_waveform=0"}},
        {"audio check begin", sunt_AudioCheckBegin, "{}", {}, {}},
        {"unknown message", 12345, "{}", {}, {}},
        {"energy not a number", sunt_Energy, "loud", {}, {}},
        {"play begin without time_len", sunt_PlayBegin, "{}", {}, {}},
    };
    // A record end turns wave forms off even when its value is not JSON, and a play end turns
    // positions off. An err_code of 39169 on a record end raises RecordErr instead of RecordEnd.
    // An auto gain end raises RecordEnd and then AutoTestEnd, with -1 for each missing code. Audio
    // check begin, unknown messages and values that cannot be read raise nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Events, Deliver({{c.Msg, c.Value}}));
        EXPECT_EQ(c.Calls, Fake->TakeCalls());
    }
    // These counts are taken over the whole table, so adding or removing a malformed case changes
    // them.
    EXPECT_EQ(3, log.Count("SndUtil GetKernelRecallMessage err: "));
    EXPECT_TRUE(log.Contains("[ERR]", "sunt_RecordEnd device error!"));
    EXPECT_TRUE(log.Contains("[INF]", "【sunt_RecordEnd】Value:{\"err_code\":0}"));
    EXPECT_EQ(2, log.Count("【sunt_AutoGainEnd】 err: "));
}

TEST_F(EngineSndUtilTest, ScanEndStartsThePlayback) {
    Engine->PlayWithWave("/p/listen.mp3");
    // PlayWithWave's own calls are dropped, so the list below holds only what handling the
    // notifications caused.
    Fake->TakeCalls();
    const auto events = Deliver({{sunt_SndScanFileBegin, "{}"},
                                 {sunt_WaveForm, "1|2"},
                                 {sunt_WaveForm, "3"},
                                 {sunt_SndScanFileEnd, "{}"},
                                 {sunt_PlayBegin, R"({"time_len":900})"},
                                 {sunt_CurPlayPos, "0.5"},
                                 {sunt_PlayEnd, "{}"}});
    EXPECT_EQ((std::vector<std::string>{"ScanBegin", "WaveForm 0 1|2", "WaveForm 0 3", "ScanEnd",
                                        "PlayBegin 900", "Pos 0.500000", "PlayEnd"}),
              events);
    // ScanEnd is what starts playback: the engine turns wave forms off, turns position
    // notifications on and plays the scanned file; PlayEnd then turns positions off again.
    EXPECT_EQ((TCalls{"SetParam notify_waveform=0", "SetParam notify_curplaypos=1", "Play /p/listen.mp3",
                      "SetParam notify_curplaypos=0"}),
              Fake->TakeCalls());
}

TEST_F(EngineSndUtilTest, EventsRunOnTheMainThreadInSendingOrder) {
    std::vector<std::pair<int, std::string>> msgs;
    std::vector<std::string> expected;
    // 201 messages: energies cycling from 0 to 100, then a record end; PumpUntil waits for all of
    // them rather than for a fixed number of event-loop rounds.
    for (int i = 0; i < 200; ++i) {
        msgs.emplace_back(sunt_Energy, std::to_string(i % 101));
        expected.push_back("Energy 0 " + std::to_string(i % 101));
    }
    msgs.emplace_back(sunt_RecordEnd, R"({"err_code":0})");
    expected.emplace_back("RecordEnd");
    Events.clear();
    Fake->Emit(msgs);
    // Emit has already joined its thread, so any event here would have run on the library thread.
    EXPECT_TRUE(Events.empty()) << "handled on the library thread";
    ASSERT_TRUE(PumpUntil([&] { return Events.size() == expected.size(); }));
    EXPECT_EQ(expected, Events);  // no "(off main thread)" either
}

TEST_F(EngineSndUtilTest, ResetLeavesWaveScanPositionAndAudioCheck) {
    // After the reset, only the wave form, scan, position and audio check end events still reach
    // their handlers; the energy, play, record and auto gain messages below raise nothing.
    Engine->ResetEngineEvent();
    Engine->AudioCheck("9", "/a/z.wav");
    // The user data the engine passed with check "9" is what the library sends back with that
    // check's end.
    void* ud = Fake->CheckUserData().back();
    const auto events = Deliver({{sunt_Energy, "10"},
                                 {sunt_PlayBegin, R"({"time_len":1})"},
                                 {sunt_PlayEnd, "{}"},
                                 {sunt_RecordEnd, R"({"err_code":0})"},
                                 {sunt_RecordEnd, R"({"err_code":39169})"},
                                 {sunt_AutoGainEnd, R"({"agc_code":1,"err_code":0})"},
                                 {sunt_WaveForm, "7"},
                                 {sunt_SndScanFileBegin, "{}"},
                                 {sunt_CurPlayPos, "1.0"}});
    EXPECT_EQ((std::vector<std::string>{"WaveForm 0 7", "ScanBegin", "Pos 1.000000"}), events);
    EXPECT_EQ((std::vector<std::string>{"AudioCheckEnd 9 0"}),
              Deliver({{sunt_AudioCheckEnd, R"({"err_code":0})"}}, ud));
}

TEST_F(EngineSndUtilTest, AudioChecksReportTheirOwnIdentities) {
    LogCapture log;
    Engine->AudioCheck("3", "/a/3.wav");
    Engine->AudioCheck("7", "/a/7.wav");
    // Each check passes its own user data; ends delivered in reverse order must still report the
    // identity of the check they belong to.
    ASSERT_EQ(2u, Fake->CheckUserData().size());
    EXPECT_EQ(2, Engine->PendingAudioChecks());
    void* first = Fake->CheckUserData()[0];
    void* second = Fake->CheckUserData()[1];
    EXPECT_EQ((std::vector<std::string>{"AudioCheckEnd 7 28673"}),
              Deliver({{sunt_AudioCheckEnd, R"({"err_code":28673})"}}, second));
    EXPECT_EQ((std::vector<std::string>{"AudioCheckEnd 3 0"}),
              Deliver({{sunt_AudioCheckEnd, R"({"err_code":0})"}}, first));
    EXPECT_EQ(0, Engine->PendingAudioChecks()) << "identity texts are freed after their end";
    // An end whose identity is gone (or never was ours) and whose code cannot be read.
    EXPECT_EQ((std::vector<std::string>{"AudioCheckEnd -1 -1"}),
              Deliver({{sunt_AudioCheckEnd, "oops"}}, first));
    EXPECT_TRUE(log.Contains("[ERR]", "【nt_EvalOver】 err: "));
    EXPECT_TRUE(log.Contains("[INF]", "开始音质检测！fileName: /a/3.wav"));
}

TEST_F(EngineSndUtilTest, HandlerMayClearEventsWhileRunning) {
    // ResetEngineEvent destroys this handler while it runs; the rest of its body must still
    // execute without a crash.
    Engine->SetOnRecordEnd([this] {
        Engine->ResetEngineEvent();  // destroys this very handler's slot
        Events.emplace_back("RecordEnd handled");
    });
    EXPECT_EQ((std::vector<std::string>{"RecordEnd handled"}),
              Deliver({{sunt_RecordEnd, R"({"err_code":0})"}}));
}

TEST(EngineSndUtilLifeTest, NotificationsAfterDestructionAreDropped) {
    auto fake = std::make_unique<TFakeSndUtil>();
    TFakeSndUtil* f = fake.get();
    TSndUtilNotifyProc notify = nullptr;
    int fired = 0;
    {
        TEngineSndUtil engine(std::move(fake));
        ASSERT_TRUE(engine.Start());
        notify = f->Notify;
        engine.SetOnRecordEnd([&] { ++fired; });
        // Emit joins, so this notification is queued for the main thread but not handled before
        // the engine goes out of scope.
        f->Emit(sunt_RecordEnd, R"({"err_code":0})");  // queued, not yet handled
    }
    // The library may still call back after the engine is gone.
    std::thread([&] { notify(sunt_RecordEnd, R"({"err_code":0})", nullptr); }).join();
    // Pumping runs anything still posted; fired must stay 0 for both the queued notification and
    // the late call.
    PumpPending();
    EXPECT_EQ(0, fired);
}

}  // namespace
