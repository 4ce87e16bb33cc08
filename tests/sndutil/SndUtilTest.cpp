// The sound library on its virtual device: timing, files, messages, stop,
// device failure, audio-check verdicts and prompt playback.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sndutil/sndUtil.h"
#include "sndutil/SndTestUtil.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One notification with its arrival time on the steady clock, so tests can compare the order of
// messages.
struct TMsg {
    int Id;
    std::string Value;
    void* UserData;
    Clock::time_point At;
};

// Collects the library's notifications (they arrive on its threads).
class TCollector {
  public:
    // Runs on library threads. A null value is stored as an empty string, and the time is taken at
    // arrival.
    void Add(int id, const char* value, void* ud) {
        std::lock_guard<std::mutex> lock(FMutex);
        FMsgs.push_back({id, value ? value : "", ud, Clock::now()});
        FCv.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(FMutex);
        FMsgs.clear();
    }
    // Waits for the n-th (1-based) message `id`; false on time-out.
    bool WaitFor(int id, int n = 1, std::chrono::milliseconds timeout = 30s) {
        // The predicate counts matching messages already held, so messages that came before the
        // call count too.
        std::unique_lock<std::mutex> lock(FMutex);
        return FCv.wait_for(lock, timeout, [&] { return CountLocked(id) >= n; });
    }
    int Count(int id) {
        std::lock_guard<std::mutex> lock(FMutex);
        return CountLocked(id);
    }
    // Returns copies of the messages with this id, in arrival order.
    std::vector<TMsg> Of(int id) {
        std::lock_guard<std::mutex> lock(FMutex);
        std::vector<TMsg> out;
        for (const auto& m : FMsgs)
            if (m.Id == id) out.push_back(m);
        return out;
    }

  private:
    int CountLocked(int id) const {
        int n = 0;
        for (const auto& m : FMsgs) n += m.Id == id;
        return n;
    }
    std::mutex FMutex;
    std::condition_variable FCv;
    std::vector<TMsg> FMsgs;
};

// Global, because the C callback receives no context besides each operation's user data.
TCollector gMsgs;

// Its address is handed to the library as the "notify" setting in each SetUp.
extern "C" void CollectNotify(int id, const char* value, void* ud) {
    gMsgs.Add(id, value, ud);
}

// Finds "key": and parses the integer after it, or returns -999999 if the key is absent. For
// {"err_code":0} with key err_code, p points at the opening quote and p + 8 + 3 skips the two
// quotes and the colon to reach '0'.
int JsonInt(const std::string& json, const std::string& key) {
    const auto p = json.find("\"" + key + "\":");
    return p == std::string::npos ? -999999 : std::stoi(json.substr(p + key.size() + 3));
}

// A failed setting fails the test, with the key name in the message.
void Set(const char* key, const std::string& value) {
    ASSERT_EQ(0, sndSetParam(key, value.c_str())) << key;
}

TEST(SndUtilConfigTest, SettingsFileBesideTheLibrary) {
    // The test links the library from the seat's kernel folder. Runs before
    // any test loads another settings file.
    char path[4096] = {};
    // sndGetInfo writes a terminated string into the caller's buffer, up to the given size.
    ASSERT_EQ(0, sndGetInfo("config_file", path, sizeof path));
    EXPECT_EQ(std::filesystem::weakly_canonical(std::string(EC_SEAT_DIR) + "/kernel/sndUtil.ini"),
              std::filesystem::path(path));
}

// The speech and prompt fixtures are made once per suite in one temporary folder and shared by
// every test.
class SndUtilTest : public ::testing::Test {
  protected:
    // The prompt is the first 1.5 s of the generated speech, cut with sox.
    static void SetUpTestSuite() {
        FDir = new sndtest::TTempDir();
        FSpeech = FDir->File("speech.wav");
        ASSERT_TRUE(sndtest::MakeSpeech(FSpeech)) << "espeak-ng and sox are needed for the fixtures";
        FPrompt = FDir->File("prompt.wav");
        ASSERT_TRUE(sndtest::RunTool({"sox", FSpeech, FPrompt, "trim", "0", "1.5"}));
    }
    static void TearDownTestSuite() {
        // Stops any running operation before the folder and its files are deleted.
        sndStop();
        delete FDir;
    }
    // Each test starts from the same baseline: nothing running, the virtual backend on the speech
    // file, no injected failures, and periodic messages switched off.
    void SetUp() override {
        sndStop();
        // The callback's address is passed as a decimal integer.
        Set("notify", std::to_string(reinterpret_cast<std::uintptr_t>(&CollectNotify)));
        Set("device_backend", "virtual");
        Set("virtual_capture_file", FSpeech);
        Set("virtual_capture_loop", "1");
        Set("virtual_fail_open", "0");
        Set("virtual_fail_after_ms", "0");
        Set("notify_energy", "0");
        Set("notify_waveform", "0");
        Set("notify_curplaypos", "0");
        // Let a stopped operation deliver its end before counting starts.
        std::this_thread::sleep_for(50ms);
        gMsgs.Clear();
    }

    static inline sndtest::TTempDir* FDir = nullptr;
    static inline std::string FSpeech;
    static inline std::string FPrompt;  // 1.5 s
};

// Lengths given to sndRecord are in tenths of a second: 20 → 2 s → 32000 frames at 16 kHz. At
// least 1.8 s must pass, so the virtual device runs in real time.
TEST_F(SndUtilTest, TwoSecondRecordingTakesTwoSecondsAndWritesWav) {
    const std::string out = FDir->File("answer.mp3");  // the extension does not change the format
    Set("notify_energy", "1");
    Set("notify_waveform", "1");
    int marker = 0;
    const auto t0 = Clock::now();
    ASSERT_EQ(0, sndRecord(out.c_str(), 20, &marker));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    const auto elapsed = Clock::now() - t0;
    EXPECT_GE(elapsed, 1800ms);
    EXPECT_LE(elapsed, 20s);

    const auto end = gMsgs.Of(SNDU_MSG_RECORDEND);
    ASSERT_EQ(1u, end.size());
    EXPECT_EQ(0, JsonInt(end[0].Value, "err_code"));
    // The user data given to sndRecord comes back unchanged in the end message.
    EXPECT_EQ(&marker, end[0].UserData);

    const auto wav = sndtest::InspectSound(out);
    ASSERT_TRUE(wav.Ok);
    EXPECT_EQ(16000, wav.Rate);
    EXPECT_EQ(1, wav.Channels);
    EXPECT_EQ(SF_FORMAT_WAV | SF_FORMAT_PCM_16, wav.Format);
    EXPECT_EQ(32000, wav.Frames);

    // About ten per second, in range, and speech is not silence.
    const auto energy = gMsgs.Of(SNDU_MSG_ENERGY);
    // Ten energy messages per second over 2 s.
    EXPECT_EQ(20u, energy.size());
    int loudest = 0;
    for (const auto& e : energy) {
        const int v = std::stoi(e.Value);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 100);
        loudest = std::max(loudest, v);
    }
    // Some value above 50 shows that speech was captured and not silence.
    EXPECT_GT(loudest, 50);
    const auto waves = gMsgs.Of(SNDU_MSG_WAVEFORM);
    ASSERT_EQ(20u, waves.size());
    int peaks = 0;
    for (const auto& w : waves) {
        std::size_t pos = 0;
        const std::string& t = w.Value;
        // Each waveform value is a list of numbers separated by '|'. The loop parses every field
        // and stops after the last one, which has no '|' after it.
        while (pos <= t.size()) {
            const auto bar = t.find('|', pos);
            const int v = std::stoi(t.substr(pos, bar - pos));
            EXPECT_GE(v, -32767);
            EXPECT_LE(v, 32767);
            ++peaks;
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
    }
    // 2000 ms in 2 ms windows gives 1000 peaks across all messages.
    EXPECT_EQ(1000, peaks);  // 2 ms windows
}

// With the SetUp defaults, neither energy nor waveform messages are sent.
TEST_F(SndUtilTest, MessagesStayOffUnlessSwitchedOn) {
    const std::string out = FDir->File("quietflags.wav");
    ASSERT_EQ(0, sndRecord(out.c_str(), 5, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_ENERGY));
    EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_WAVEFORM));
}

TEST_F(SndUtilTest, StopGivesExactlyOneEndMessage) {
    struct TCase {
        const char* Name;
        bool Record;
        int EndId;
    };
    // The same stop rules are checked for a recording and for a playback.
    for (const TCase& c :
         {TCase{"record", true, SNDU_MSG_RECORDEND}, TCase{"play", false, SNDU_MSG_PLAYEND}}) {
        SCOPED_TRACE(c.Name);
        gMsgs.Clear();
        Set("notify_energy", "1");
        const std::string out = FDir->File(std::string("stopped-") + c.Name + ".wav");
        if (c.Record)
            ASSERT_EQ(0, sndRecord(out.c_str(), 600, nullptr));
        else
            ASSERT_EQ(0, sndPlay(FSpeech.c_str(), nullptr, nullptr));
        // Three energy messages prove the operation is running before it is stopped.
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_ENERGY, 3));
        // sndStop returns non-zero when it stopped something, and 0 when nothing was running.
        EXPECT_NE(0, sndStop());
        ASSERT_TRUE(gMsgs.WaitFor(c.EndId));
        EXPECT_EQ(0, sndStop()) << "nothing left to stop";
        std::this_thread::sleep_for(300ms);  // a second end message would show up here
        const auto ends = gMsgs.Of(c.EndId);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ(0, JsonInt(ends[0].Value, "err_code"));
        if (c.Record) {
            const auto wav = sndtest::InspectSound(out);
            ASSERT_TRUE(wav.Ok);
            EXPECT_GT(wav.Frames, 0);
            // 600 tenths is 60 s, or 960000 frames; a recording stopped early must be shorter.
            EXPECT_LT(wav.Frames, 600 * 1600);
        }
    }
}

// Each recording lasts 0.1 s, and the stop comes 0, 20, …, 220 ms after it starts.
TEST_F(SndUtilTest, StopRacingTheNaturalEndStillGivesOneEnd) {
    // Stops land before, around and after the end of short recordings.
    constexpr int kRuns = 12;
    int accepted = 0;
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_EQ(0, sndRecord(FDir->File("race.wav").c_str(), 1, nullptr));  // 0.1 s
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 20));
        // The sum of the sndStop results must not exceed the run count.
        accepted += sndStop();
        // Each run waits for its own end message before the next recording starts, so the count
        // grows by one each time.
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND, i + 1));
    }
    std::this_thread::sleep_for(200ms);
    // After a settling pause, every run must have produced exactly one end message.
    EXPECT_EQ(kRuns, gMsgs.Count(SNDU_MSG_RECORDEND));
    EXPECT_LE(accepted, kRuns);
    EXPECT_EQ(0, sndStop());
}

// Starting a playback during a recording ends the recording first, so its end message comes before
// the play-begin message.
TEST_F(SndUtilTest, NewOperationEndsTheRunningOne) {
    ASSERT_EQ(0, sndRecord(FDir->File("first.wav").c_str(), 600, nullptr));
    ASSERT_EQ(0, sndPlay(FSpeech.c_str(), nullptr, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYBEGIN));
    EXPECT_LT(gMsgs.Of(SNDU_MSG_RECORDEND)[0].At, gMsgs.Of(SNDU_MSG_PLAYBEGIN)[0].At);
    sndStop();
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYEND));
}

TEST_F(SndUtilTest, DeviceFailureEndsRecordingWithDeviceError) {
    {
        SCOPED_TRACE("fails while recording");
        // The device fails 500 ms into the recording: up to 8000 frames at 16 kHz, with slack
        // below for startup.
        Set("virtual_fail_after_ms", "500");
        const std::string out = FDir->File("broken.wav");
        ASSERT_EQ(0, sndRecord(out.c_str(), 100, nullptr));
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
        EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
        const auto wav = sndtest::InspectSound(out);
        ASSERT_TRUE(wav.Ok) << "what was captured stays readable";
        EXPECT_GE(wav.Frames, 7000);
        EXPECT_LE(wav.Frames, 8000);
    }
    gMsgs.Clear();
    {
        SCOPED_TRACE("cannot open");
        Set("virtual_fail_after_ms", "0");
        // Opening fails at once, so the recording ends with a device error.
        Set("virtual_fail_open", "1");
        ASSERT_EQ(0, sndRecord(FDir->File("noopen.wav").c_str(), 100, nullptr));
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
        EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
    }
    gMsgs.Clear();
    {
        SCOPED_TRACE("self-test on a broken device");
        // virtual_fail_open is still 1 from the previous block, so this recording cannot open
        // either. It must end with a device error and no auto-gain message.
        Set("notify_waveform", "1");
        ASSERT_EQ(0, sndRecord(FDir->File("selftest-noopen.wav").c_str(), 100, nullptr));
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
        EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
        EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_AUTOGAINEND));
    }
    gMsgs.Clear();
    {
        SCOPED_TRACE("ALSA device that does not exist");
        Set("virtual_fail_open", "0");
        // Both capture and playback point at a missing ALSA device; each ends with a device error,
        // and playback never begins.
        Set("device_backend", "alsa");
        Set("capture_device", "no_such_pcm_device");
        Set("playback_device", "no_such_pcm_device");
        ASSERT_EQ(0, sndRecord(FDir->File("alsa.wav").c_str(), 10, nullptr));
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
        EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
        ASSERT_EQ(0, sndPlay(FPrompt.c_str(), nullptr, nullptr));
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYEND));
        EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_PLAYEND)[0].Value, "err_code"));
        EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_PLAYBEGIN));
        // SetUp does not reset capture_device or playback_device, so this block puts them back
        // itself.
        Set("device_backend", "virtual");
        Set("capture_device", "default");
        Set("playback_device", "default");
    }
    gMsgs.Clear();
    {
        SCOPED_TRACE("output folder missing");
        Set("virtual_fail_open", "0");
        // A missing output folder is also reported as a device error.
        ASSERT_EQ(0, sndRecord(FDir->File("no/such/dir.wav").c_str(), 10, nullptr));
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
        EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
    }
}

TEST_F(SndUtilTest, RecordingIsReadableWhileItRuns) {
    const std::string out = FDir->File("long.wav");
    Set("notify_energy", "1");
    ASSERT_EQ(0, sndRecord(out.c_str(), 600, nullptr));
    // 25 energy messages mean about 2.5 s have been captured; the copy must hold at least 1 s, so
    // the header is kept current during the recording.
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_ENERGY, 25));  // 2.5 s captured
    // A copy taken now is what a crash would leave behind.
    const std::string copy = FDir->File("snapshot.wav");
    std::filesystem::copy_file(out, copy);
    const auto wav = sndtest::InspectSound(copy);
    ASSERT_TRUE(wav.Ok);
    EXPECT_GE(wav.Frames, 16000);
    EXPECT_EQ(16000, wav.Rate);
    sndStop();
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
}

// Recording a question again: the earlier take stays until the new one is
// complete, and a new take that fails leaves it untouched.
TEST_F(SndUtilTest, ANewTakeReplacesTheAnswerOnlyWhenComplete) {
    const std::string out = FDir->File("q1.wav");
    // The first take is 1 s, which is 16000 frames.
    ASSERT_EQ(0, sndRecord(out.c_str(), 10, nullptr));  // 1 s
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    ASSERT_EQ(16000, sndtest::InspectSound(out).Frames);
    gMsgs.Clear();

    // A second take that fails after 300 ms must leave the first take's 16000 frames in place.
    Set("virtual_fail_after_ms", "300");
    ASSERT_EQ(0, sndRecord(out.c_str(), 20, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    EXPECT_EQ(SND_ERR_DEVICE, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
    EXPECT_EQ(16000, sndtest::InspectSound(out).Frames);  // the first take, whole
    gMsgs.Clear();

    Set("virtual_fail_after_ms", "0");
    Set("notify_energy", "1");
    ASSERT_EQ(0, sndRecord(out.c_str(), 20, nullptr));  // 2 s
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_ENERGY, 5));
    // Half a second into a 2 s take, the file still holds the first take.
    EXPECT_EQ(16000, sndtest::InspectSound(out).Frames);  // still the first while the second runs
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    EXPECT_EQ(0, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
    // Once the take completes, the file holds the new 2 s and no ".take" file is left beside it.
    EXPECT_EQ(32000, sndtest::InspectSound(out).Frames);
    EXPECT_FALSE(std::filesystem::exists(out + ".take"));
}

// Recording to AudioTest.wov with waveforms on ends with an auto-gain message in place of a record
// end. agc_code must lie within ±30.
TEST_F(SndUtilTest, SelfTestEndsWithAutoGain) {
    Set("notify_waveform", "1");
    ASSERT_EQ(0, sndRecord(FDir->File("AudioTest.wov").c_str(), 100, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_WAVEFORM, 30));  // 3 s of speech
    EXPECT_NE(0, sndStop());
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_AUTOGAINEND));
    const std::string v = gMsgs.Of(SNDU_MSG_AUTOGAINEND)[0].Value;
    EXPECT_EQ(0, JsonInt(v, "err_code")) << v;
    const int agc = JsonInt(v, "agc_code");
    EXPECT_GE(agc, -30) << v;
    EXPECT_LE(agc, 30) << v;
    EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_RECORDEND));
}

TEST_F(SndUtilTest, AudioCheckVerdicts) {
    const std::string& s = FSpeech;
    const auto f = [&](const char* n) { return FDir->File(n); };
    // The fixtures are 3 s of digital silence, speech scaled to 0.005, speech with 20 dB of gain,
    // speech mixed with white noise at 0.1, and a DC shift silenced by vol 0.
    ASSERT_TRUE(sndtest::RunTool(
        {"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", f("silence.wav"), "trim", "0", "3"}));
    ASSERT_TRUE(sndtest::RunTool({"sox", s, f("quiet.wav"), "vol", "0.005"}));
    ASSERT_TRUE(sndtest::RunTool({"sox", s, f("clipped.wav"), "gain", "20"}));
    ASSERT_TRUE(sndtest::RunTool({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", f("noise.wav"), "synth",
                                  "5", "whitenoise", "vol", "0.1"}));
    ASSERT_TRUE(sndtest::RunTool({"sox", "-m", s, f("noise.wav"), f("noisy.wav")}));
    ASSERT_TRUE(sndtest::RunTool({"sox", "-n", "-r", "16000", "-b", "16", "-c", "1", f("dc.wav"), "synth",
                                  "2", "dcshift", "0.3", "vol", "0"}));
    const struct {
        std::string File;
        int Code;
    } cases[] = {
        {s, 0},
        {f("silence.wav"), 28689},
        {f("missing.wav"), 28689},
        {f("quiet.wav"), 28673},
        {f("clipped.wav"), 28706},
        {f("noisy.wav"), 28679},
    };
    // Each check's user data is the address of its own entry; ids is never resized, so the
    // addresses stay valid.
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(c.File);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_EQ(0, sndAudiocheck(cases[i].File.c_str(), nullptr, &ids[i]));
    // Waits until every check has ended; a begin message must also have arrived for each one.
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_AUDIOCHECKEND, static_cast<int>(std::size(cases))));
    const auto ends = gMsgs.Of(SNDU_MSG_AUDIOCHECKEND);
    EXPECT_EQ(static_cast<int>(std::size(cases)), gMsgs.Count(SNDU_MSG_AUDIOCHECKBEGIN));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Checks run in order and give back their own user data.
        ASSERT_EQ(&ids[i], ends[i].UserData);
        EXPECT_EQ(cases[i].Code, JsonInt(ends[i].Value, "err_code")) << cases[i].File;
    }
}

TEST_F(SndUtilTest, PromptsPlayForTheirLength) {
    // The prompt is played as WAV, FLAC and Ogg, and as MP3 when this libsndfile can write it.
    std::vector<std::pair<std::string, std::string>> prompts = {{"wav", FPrompt}};
    const std::string flac = FDir->File("prompt-flac.flac");
    ASSERT_TRUE(sndtest::RunTool({"sox", FPrompt, flac}));
    prompts.emplace_back("flac", flac);
    const std::string ogg = FDir->File("prompt-ogg.ogg");
    ASSERT_TRUE(sndtest::RunTool({"sox", FPrompt, ogg}));
    prompts.emplace_back("ogg", ogg);
    const std::string mp3 = FDir->File("prompt-mp3.mp3");
    const bool haveMp3 = sndtest::MakeMp3(FPrompt, mp3);
    if (haveMp3) prompts.emplace_back("mp3", mp3);
    // frames × 1000 / 16000: a 1.5 s prompt is 1500 ms.
    const long long lengthMs = sndtest::InspectSound(FPrompt).Frames * 1000 / 16000;
    for (const auto& [kind, file] : prompts) {
        SCOPED_TRACE(kind);
        gMsgs.Clear();
        Set("notify_curplaypos", "1");
        const auto t0 = Clock::now();
        int id = 0;
        ASSERT_EQ(0, sndPlay(file.c_str(), &id, nullptr));
        // sndPlay writes a positive id into its second argument.
        EXPECT_GT(id, 0);
        ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYEND));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        ASSERT_EQ(1, gMsgs.Count(SNDU_MSG_PLAYBEGIN));
        const int timeLen = JsonInt(gMsgs.Of(SNDU_MSG_PLAYBEGIN)[0].Value, "time_len");
        EXPECT_NEAR(lengthMs, timeLen, 100);  // MP3 adds encoder padding
        // Playback must last at least 90% of the length reported in the begin message, and at most
        // ten times that length.
        EXPECT_GE(elapsed, timeLen * 9 / 10);
        EXPECT_LE(elapsed, timeLen * 10);
        EXPECT_EQ(0, JsonInt(gMsgs.Of(SNDU_MSG_PLAYEND)[0].Value, "err_code"));
        const auto pos = gMsgs.Of(SNDU_MSG_CURPLAYPOS);
        ASSERT_FALSE(pos.empty());
        // Position values are fractions that never go down, and the last one lies above 0.95 and
        // at most 1.0.
        double last = 0;
        for (const auto& p : pos) {
            const double v = std::stod(p.Value);
            EXPECT_GE(v, last);
            last = v;
        }
        EXPECT_GT(last, 0.95);
        EXPECT_LE(last, 1.0);
    }
    // The skip comes after the other formats have been checked, so missing MP3 support marks the
    // test skipped instead of failing it.
    if (!haveMp3)
        GTEST_SKIP() << "MP3 not tested: this libsndfile cannot write MP3 and sox has no MP3 writer";
}

// sndSyncPlay blocks for the length of the sound and sends no begin or end messages; a missing
// file returns SND_ERR_FILE.
TEST_F(SndUtilTest, SyncPlayReturnsAfterTheSound) {
    const auto t0 = Clock::now();
    EXPECT_EQ(0, sndSyncPlay(FPrompt.c_str()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, sndtest::InspectSound(FPrompt).Frames * 1000 / 16000 * 9 / 10);
    EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_PLAYBEGIN));
    EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_PLAYEND));
    EXPECT_EQ(SND_ERR_FILE, sndSyncPlay(FDir->File("missing.mp3").c_str()));
}

// An unreadable file is rejected at once with SND_ERR_FILE and still gets one end message with
// that code, but no begin message.
TEST_F(SndUtilTest, UnreadablePromptEndsAtOnceWithFileError) {
    const std::string bogus = FDir->File("bogus.mp3");
    std::ofstream(bogus) << "not a sound";
    EXPECT_EQ(SND_ERR_FILE, sndPlay(bogus.c_str(), nullptr, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYEND));
    EXPECT_EQ(SND_ERR_FILE, JsonInt(gMsgs.Of(SNDU_MSG_PLAYEND)[0].Value, "err_code"));
    EXPECT_EQ(0, gMsgs.Count(SNDU_MSG_PLAYBEGIN));
}

TEST_F(SndUtilTest, PauseHoldsPlaybackUntilContinue) {
    ASSERT_EQ(0, sndPlay(FPrompt.c_str(), nullptr, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYBEGIN));
    // Pause and continue are sent as JSON through play_param; the plain word "pause" is rejected
    // with SND_ERR_ARG.
    Set("play_param", R"({"pause":1})");
    const long long lengthMs = sndtest::InspectSound(FPrompt).Frames * 1000 / 16000;
    // While paused the prompt cannot end, however long we wait.
    EXPECT_FALSE(gMsgs.WaitFor(SNDU_MSG_PLAYEND, 1, std::chrono::milliseconds(lengthMs + 500)));
    Set("play_param", R"({"continue":1})");
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_PLAYEND));
    EXPECT_EQ(SND_ERR_ARG, sndSetParam("play_param", "pause"));
}

// Every waveform message carries the scan's user data, and all of them fall between the begin and
// end messages.
TEST_F(SndUtilTest, ScanReportsTheWaveFormOfTheWholeFile) {
    Set("notify_waveform", "1");
    int marker = 0;
    ASSERT_EQ(0, sndScanfile(FSpeech.c_str(), nullptr, &marker));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_SCANEND));
    EXPECT_EQ(1, gMsgs.Count(SNDU_MSG_SCANBEGIN));
    int peaks = 0;
    for (const auto& w : gMsgs.Of(SNDU_MSG_WAVEFORM)) {
        EXPECT_EQ(&marker, w.UserData);
        peaks += 1 + static_cast<int>(std::count(w.Value.begin(), w.Value.end(), '|'));
    }
    // Ten peaks (one every 2 ms) for each whole 20 ms block at 16 kHz.
    EXPECT_EQ(sndtest::InspectSound(FSpeech).Frames / 320 * 10, peaks);
    EXPECT_LT(gMsgs.Of(SNDU_MSG_SCANBEGIN)[0].At, gMsgs.Of(SNDU_MSG_WAVEFORM)[0].At);
    EXPECT_LE(gMsgs.Of(SNDU_MSG_WAVEFORM).back().At, gMsgs.Of(SNDU_MSG_SCANEND)[0].At);
}

// A length of 0 ends at once with no error and leaves a valid WAV file with 0 frames.
TEST_F(SndUtilTest, RecordingWithoutLengthEndsAtOnce) {
    const std::string out = FDir->File("nolength.wav");
    ASSERT_EQ(0, sndRecord(out.c_str(), 0, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND, 1, 10s));
    EXPECT_EQ(0, JsonInt(gMsgs.Of(SNDU_MSG_RECORDEND)[0].Value, "err_code"));
    const auto wav = sndtest::InspectSound(out);
    ASSERT_TRUE(wav.Ok);
    EXPECT_EQ(0, wav.Frames);
}

TEST_F(SndUtilTest, SettingsFromIniFile) {
    const std::string ini = FDir->File("sndUtil.ini");
    std::filesystem::copy_file(FSpeech, FDir->File("mic.wav"),
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(ini)
        << "[Device]\nBackend=virtual\n[Virtual]\nCaptureFile=mic.wav\nCaptureLoop=0\nFailAfterMs=0\n";
    // The capture file setting is cleared, so only the INI file can supply one.
    Set("virtual_capture_file", "");
    ASSERT_EQ(0, sndSetParam("config_file", ini.c_str()));
    char backend[32] = {};
    ASSERT_EQ(0, sndGetInfo("backend", backend, sizeof backend));
    EXPECT_STREQ("virtual", backend);
    const std::string out = FDir->File("fromini.wav");
    // Length 5 is 0.5 s, which is the 8000 frames read back below.
    ASSERT_EQ(0, sndRecord(out.c_str(), 5, nullptr));
    ASSERT_TRUE(gMsgs.WaitFor(SNDU_MSG_RECORDEND));
    // The relative capture file was found beside the INI: the recording is speech, not silence.
    std::vector<short> buf(8000);
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(nullptr, f);
    sf_readf_short(f, buf.data(), 8000);
    sf_close(f);
    // A sample above 1000 in magnitude shows the relative CaptureFile was found beside the INI
    // file.
    EXPECT_TRUE(std::any_of(buf.begin(), buf.end(), [](short v) { return std::abs(v) > 1000; }));

    // A missing INI file, an unknown backend, a non-numeric number, an unknown key and a null path
    // are each rejected with SND_ERR_ARG.
    EXPECT_EQ(SND_ERR_ARG, sndSetParam("config_file", FDir->File("none.ini").c_str()));
    EXPECT_EQ(SND_ERR_ARG, sndSetParam("device_backend", "pulse"));
    EXPECT_EQ(SND_ERR_ARG, sndSetParam("virtual_fail_after_ms", "soon"));
    EXPECT_EQ(SND_ERR_ARG, sndSetParam("no_such_key", "1"));
    EXPECT_EQ(SND_ERR_ARG, sndRecord(nullptr, 10, nullptr));
}

}  // namespace
