// The scorer's directions on recordings made at test time: only orderings and
// codes are asserted, never absolute scores.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "KernelFixtures.h"
#include "KernelService.h"
#include "TextSyllables.h"

namespace {

using json = nlohmann::ordered_json;

// NOLINTNEXTLINE(bugprone-exception-escape): only the json's destructor may throw, on memory exhaustion
struct TScored {
    // The result code of ScoreAnswer, compared with the kKernel constants.
    int Err;
    // The report that ScoreAnswer fills. The tests read it even when they check only the code.
    json Report;
};

// Builds a scoring request with a fixed identity of 7. An empty paper or user model path means
// none is given, so a read category without APaper is scored as an open answer.
TScored Score(const std::string& AWav, const std::string& ACategory = "read_chapter",
              const std::string& APaper = "", const std::string& AUserModel = "") {
    TEvalRequest r;
    r.Identity = 7;
    r.Category = ACategory;
    r.SndFile = AWav;
    r.PaperFile = APaper;
    r.UserModelFile = AUserModel;
    TScored s;
    s.Err = ScoreAnswer(r, s.Report);
    return s;
}

// Reads one numeric field of a report group. A missing key or a non-number makes get<double>
// throw, which fails the test.
double F(const json& AReport, const char* AGroup, const char* AKey) {
    return AReport[AGroup][AKey].get<double>();
}

TEST(ScorerTest, FullReadingScoresAboveHalfReading) {
    const auto& fx = TSpeechFixtures::Get();
    TScored full = Score(fx.Full, "read_chapter", fx.Reference);
    TScored half = Score(fx.Half, "read_chapter", fx.Reference);
    ASSERT_EQ(full.Err, kKernelOk);
    ASSERT_EQ(half.Err, kKernelOk);
    EXPECT_GT(F(full.Report, "scores", "completeness"), F(half.Report, "scores", "completeness"));
    EXPECT_GT(full.Report["total_score"].get<double>(), half.Report["total_score"].get<double>());
    // Every part of the scoring data is there.
    EXPECT_EQ(full.Report["kind"], "read_aloud");
    const json& rec = full.Report["recognition"];
    EXPECT_FALSE(rec["text"].get<std::string>().empty());
    // The recognition lists one entry per reference word, read or not, so its size must match the
    // reference word count the report gives.
    ASSERT_EQ(rec["words"].size(), rec["reference_words"].get<size_t>());
    EXPECT_EQ(rec["words"][0]["word"], "The");
    for (const json& w : rec["words"]) {
        for (const char* key : {"index", "word", "status", "times_read"}) EXPECT_TRUE(w.contains(key)) << key;
        // A word with times_read 0 was never matched in the recording, so it is not required to
        // carry timing, confidence or pronunciation.
        if (w["times_read"].get<int>() == 0) continue;
        for (const char* key : {"start_s", "end_s", "confidence", "pronunciation"})
            EXPECT_TRUE(w.contains(key)) << key;
    }
    EXPECT_FALSE(rec["path"].empty());
    for (const char* key : {"completeness", "accuracy", "word_order", "pronunciation", "fluency", "quality"})
        EXPECT_TRUE(full.Report["scores"].contains(key)) << key;
    for (const char* key :
         {"word_count", "speaking_time_s", "pause_count", "pauses_between_phrases", "pauses_inside_phrases",
          "mean_pause_s", "speaking_rate_wpm", "articulation_rate_wpm", "mean_length_of_run_words"})
        EXPECT_TRUE(full.Report["fluency"].contains(key)) << key;
    for (const char* key : {"syllable_count", "reference_syllables", "phonation_time_ratio"})
        EXPECT_TRUE(full.Report["speech"].contains(key)) << key;
    for (const char* key : {"active_level_dbfs", "noise_floor_dbfs", "snr_db", "clip_ratio"})
        EXPECT_TRUE(full.Report["quality"].contains(key)) << key;
}

TEST(ScorerTest, ReadAloudOnlyForReadCategoriesWithReference) {
    const auto& fx = TSpeechFixtures::Get();
    // Without a reference a read category is an open answer.
    TScored noRef = Score(fx.Full, "read_chapter");
    EXPECT_EQ(noRef.Report["kind"], "open_answer");
    EXPECT_FALSE(noRef.Report["scores"].contains("completeness"));
    // For other categories the paper file is a keyword list (here one long "keyword").
    TScored topic = Score(fx.Full, "topic_talk", fx.Reference);
    EXPECT_EQ(topic.Report["kind"], "open_answer");
    EXPECT_FALSE(topic.Report["scores"].contains("completeness"));
    EXPECT_EQ(topic.Report["keywords"]["listed"], 1);
    // The category is matched without regard to case: the upper-case name still selects read-aloud
    // scoring.
    EXPECT_EQ(Score(fx.Full, "READ_CHAPTER", fx.Reference).Report["kind"], "read_aloud");
}

TEST(ScorerTest, LongPausesLowerFluency) {
    const auto& fx = TSpeechFixtures::Get();
    TScored compact = Score(fx.Compact, "topic_talk");
    TScored paused = Score(fx.Paused, "topic_talk");
    ASSERT_EQ(compact.Err, kKernelOk);
    ASSERT_EQ(paused.Err, kKernelOk);
    const json& c = compact.Report;
    const json& p = paused.Report;
    // The acoustic measures ...
    EXPECT_LT(F(p, "speech", "phonation_time_ratio"), F(c, "speech", "phonation_time_ratio"));
    // The paused fixture holds two 1.5 s silences, so at least two acoustic pauses must be found.
    EXPECT_GE(F(p, "speech", "pause_count"), 2);
    EXPECT_GT(F(p, "speech", "mean_pause_s"), F(c, "speech", "mean_pause_s"));
    EXPECT_LT(F(p, "speech", "speaking_rate_syll_per_s"), F(c, "speech", "speaking_rate_syll_per_s"));
    // ... and those of the recognised words: only the silent parts of the gaps
    // between them are pauses (the recogniser leaves gaps over speech it
    // cannot match too).
    EXPECT_GE(F(p, "fluency", "pause_count"), 2);
    // The two silences add 3.0 s of pause time. The 2.5 s margin leaves 0.5 s for how the pause
    // edges are placed.
    EXPECT_GT(F(p, "fluency", "pause_time_s"), F(c, "fluency", "pause_time_s") + 2.5);  // two 1.5 s silences
    EXPECT_GT(F(p, "fluency", "mean_pause_s"), F(c, "fluency", "mean_pause_s"));
    EXPECT_GT(F(p, "fluency", "longest_pause_s"), 1.5);
    EXPECT_LT(F(p, "fluency", "speaking_rate_wpm"), F(c, "fluency", "speaking_rate_wpm"));
    EXPECT_LT(F(p, "scores", "fluency"), F(c, "scores", "fluency"));
    EXPECT_LT(p["total_score"].get<double>(), c["total_score"].get<double>());
}

TEST(ScorerTest, LoudNoiseLowersQuality) {
    const auto& fx = TSpeechFixtures::Get();
    TScored clean = Score(fx.Full, "topic_talk");
    TScored noisy = Score(fx.Noisy, "topic_talk");
    ASSERT_EQ(clean.Err, kKernelOk);
    ASSERT_EQ(noisy.Err, kKernelOk);
    EXPECT_LT(F(noisy.Report, "quality", "snr_db"), F(clean.Report, "quality", "snr_db"));
    EXPECT_GT(F(noisy.Report, "quality", "noise_floor_dbfs"), F(clean.Report, "quality", "noise_floor_dbfs"));
    EXPECT_LT(F(noisy.Report, "scores", "quality"), F(clean.Report, "scores", "quality"));
    // A clean recording gets verdict 0. Any other value marks a quality problem.
    EXPECT_EQ(clean.Report["quality"]["verdict"], 0);
    EXPECT_NE(noisy.Report["quality"]["verdict"], 0);
    // The quality gate caps the noisy one.
    EXPECT_FALSE(clean.Report["gate"]["capped"].get<bool>());
    // The noisy fixture must produce exactly this gate verdict code, not just any nonzero one.
    EXPECT_EQ(noisy.Report["gate"]["verdict"], 28679);
    EXPECT_LE(noisy.Report["total_score"].get<double>(), noisy.Report["gate"]["cap"].get<double>());
}

TEST(ScorerTest, ClippedRecordingIsCapped) {
    const auto& fx = TSpeechFixtures::Get();
    TTempDir dir;
    const std::string clipped = dir.File("clipped.wav");
    // sox raises the volume twelvefold, which drives the loud parts past full scale so they clip.
    RunTool({"sox", fx.Full, clipped, "vol", "12"});
    TScored s = Score(clipped, "read_chapter", fx.Reference);
    ASSERT_EQ(s.Err, kKernelOk);
    // Clipping is gated with a different verdict code than noise, and the total still may not
    // exceed the cap.
    EXPECT_EQ(s.Report["gate"]["verdict"], 28706);
    EXPECT_LE(s.Report["total_score"].get<double>(), s.Report["gate"]["cap"].get<double>());
}

TEST(ScorerTest, ErrorCodes) {
    const auto& fx = TSpeechFixtures::Get();
    TTempDir dir;
    const std::string emptyRef = dir.File("empty.txt");
    // The reference holds only markup and whitespace, so it has no words and is refused like a
    // missing file.
    std::ofstream(emptyRef) << "  <p> </p>\n";
    struct {
        std::string Wav, Category, Paper;
        int Err;
    } cases[] = {
        {fx.Silence, "read_chapter", "", kKernelNoSpeech},
        {dir.File("absent.wav"), "read_chapter", "", kKernelNoRecording},
        {"", "read_chapter", "", kKernelNoRecording},
        {fx.NotAudio, "read_chapter", "", kKernelBadAudio},
        {fx.Full, "read_chapter", dir.File("absent.txt"), kKernelBadReference},
        {fx.Full, "read_chapter", emptyRef, kKernelBadReference},
        {fx.Full, "topic_talk", dir.File("absent.txt"), kKernelOk},  // scored without keywords
    };
    for (const auto& c : cases)
        EXPECT_EQ(Score(c.Wav, c.Category, c.Paper).Err, c.Err) << c.Wav << " " << c.Paper;
    // A missing keyword list is not an error for a non-read category. The report shows it as zero
    // listed keywords and names the file.
    const json noList = Score(fx.Full, "topic_talk", dir.File("absent.txt")).Report;
    EXPECT_EQ(noList["keywords"]["listed"], 0);
    EXPECT_NE(noList["keywords"]["error"].get<std::string>().find("absent.txt"), std::string::npos);
    EXPECT_FALSE(noList["scores"].contains("keywords"));
}

TEST(ScorerTest, UserModelOverridesCoefficients) {
    const auto& fx = TSpeechFixtures::Get();
    TTempDir dir;
    const std::string model = dir.File("model.json");
    std::ofstream(model) << R"({"w_completeness": 0, "w_accuracy": 0, "w_word_order": 0, "w_fluency": 0,
                               "w_pronunciation": 0, "w_quality": 1})";
    TScored s = Score(fx.Full, "read_chapter", fx.Reference, model);
    ASSERT_EQ(s.Err, kKernelOk);
    EXPECT_EQ(s.Report["model_source"], model);
    // Every weight but quality is 0 and quality has weight 1, so the total must be 100 times the
    // quality score within 0.1. For example, a quality score of 0.8 gives a total near 80.
    EXPECT_NEAR(s.Report["total_score"].get<double>(), 100.0 * F(s.Report, "scores", "quality"), 0.1);

    // A file that is no model of ours is ignored, not an error.
    const std::string other = dir.File("other.irp");
    std::ofstream(other) << "not json";
    // A file that does not parse as JSON leaves the default coefficients in place, and the report
    // names its model source "default".
    TScored d = Score(fx.Full, "read_chapter", fx.Reference, other);
    EXPECT_EQ(d.Err, kKernelOk);
    EXPECT_EQ(d.Report["model_source"], "default");
}

TEST(ScorerTest, RequestHandling) {
    TKernelService service;
    int msg = -1;
    std::string reply;
    // The handshake message 8888 is answered with the same message number, unlike scoring
    // requests.
    ASSERT_TRUE(service.Handle(8888, "kx", msg, reply));
    EXPECT_EQ(msg, 8888);
    struct {
        int Msg;
        std::string Text;
        int Identity, Err;
    } cases[] = {
        {3, "{broken", 0, kKernelBadRequest},
        {3, "[1,2]", 0, kKernelBadRequest},
        {3, R"({"identity":12,"snd_file":5})", 12, kKernelBadRequest},
        {3, R"({"identity":13,"snd_file":"/nonexistent/a.wav"})", 13, kKernelNoRecording},
        {0, R"({"identity":0,"check_score":1,"dist_file":"/nonexistent/a.dat"})", 0, kKernelNoScoreData},
        {0, "not json", 0, kKernelBadRequest},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service.Handle(c.Msg, c.Text, msg, reply));
        // Every handled request, failed or not, is answered as message 2900. The reply carries the
        // request's identity, or 0 when the text could not be parsed into an object with one.
        EXPECT_EQ(msg, 2900);
        auto j = nlohmann::json::parse(reply);
        EXPECT_EQ(j["identity"], c.Identity) << c.Text;
        EXPECT_EQ(j["err_code"], c.Err) << c.Text;
    }
    // Handle returns false only for a message number it does not serve. Bad request text still
    // returns true, with an error code in the reply.
    EXPECT_FALSE(service.Handle(77, "x", msg, reply));
}

// A 16-bit mono PCM WAV whose header claims ARate with AFrames frames of silence.
std::string WriteWav(const std::string& APath, uint32_t ARate, uint32_t AFrames) {
    std::ofstream out(APath, std::ios::binary);
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts everything after its own field: 36 header bytes plus the data. With
    // 16000 frames that is 36 + 32000 = 32036.
    u32(36 + AFrames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(ARate);
    // Byte rate is rate × 2 for one channel of 2-byte samples; the next two fields give a block
    // align of 2 and 16 bits.
    u32(ARate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(AFrames * 2);
    // Samples alternate between -3000 and 3000, so the data is not all zeros.
    for (uint32_t i = 0; i < AFrames; ++i) u16(static_cast<uint16_t>(i % 2 ? 3000 : -3000));
    return APath;
}

TEST(ScorerTest, RequestsThatWouldExhaustOrEscapeAreRefused) {
    const auto& fx = TSpeechFixtures::Get();
    TTempDir dir;
    const std::string wav = dir.File("a.wav");
    std::filesystem::copy_file(fx.Full, wav);
    // The link makes dir/out lead to /tmp, so a path inside the temp folder can still point
    // outside it.
    std::filesystem::create_symlink("/tmp", dir.File("out"));
    // One byte over the text file limit, so the reference is refused for size alone.
    const std::string big(kMaxTextFileBytes + 1, 'a');
    std::ofstream(dir.File("big.txt")) << big;
    // Builds a message 3 scoring request. An empty dist_file means no scoring data is written.
    auto req = [](const std::string& ASnd, const std::string& ADist, const std::string& APaper = "") {
        return json{{"identity", 5},
                    {"category", "read_chapter"},
                    {"snd_file", ASnd},
                    {"dist_file", ADist},
                    {"paper_file", APaper}}
            .dump();
    };
    struct {
        std::string Text;
        int Err;
    } cases[] = {
        // A header claiming 1 Hz (the resampler would ask for gigabytes) and one claiming 1 MHz.
        {req(WriteWav(dir.File("1hz.wav"), 1, 16000), ""), kKernelBadAudio},
        {req(WriteWav(dir.File("1mhz.wav"), 1000000, 16000), ""), kKernelBadAudio},
        // Devices, pipes and folders are no recordings, and fail at once.
        {req("/dev/zero", ""), kKernelNoRecording},
        {req("/dev/urandom", ""), kKernelNoRecording},
        {req(dir.Path(), ""), kKernelNoRecording},
        {req(wav, "", "/dev/zero"), kKernelBadReference},
        {req(wav, "", dir.File("big.txt")), kKernelBadReference},
        // Scoring data is written beside the recording only.
        {req(wav, "/tmp/escaped.dat"), kKernelRefusedPath},
        {req(wav, dir.File("../escaped.dat")), kKernelRefusedPath},
        {req(wav, dir.File("out/escaped.dat")), kKernelRefusedPath},
        {req(wav, wav), kKernelRefusedPath},
        {req(wav, "relative.dat"), kKernelRefusedPath},
        // Requests too large or too deep to parse.
        {R"({"identity":5,"category":")" + std::string(kMaxRequestBytes, 'x') + "\"}", kKernelBadRequest},
        {std::string(20000, '[') + std::string(20000, ']'), kKernelBadRequest},
    };
    TKernelService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text.substr(0, 200));
        int msg = -1;
        std::string reply;
        ASSERT_TRUE(service.Handle(3, c.Text, msg, reply));
        EXPECT_EQ(json::parse(reply)["err_code"], c.Err);
    }
    // Refused paths must not be created, not merely reported as errors.
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.dat"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("../escaped.dat")));
    // WriteWav-style headers are 44 bytes, so a larger file shows the recording still holds its
    // audio and was not replaced by scoring data.
    EXPECT_GT(std::filesystem::file_size(wav), 44u) << "the recording is not overwritten";

    // A reading back of scoring data is bounded in the same way.
    int msg = -1;
    std::string reply;
    // /dev/zero never ends, so reading scoring data back must stop at a size limit and report no
    // score data.
    ASSERT_TRUE(service.Handle(0, R"({"identity":1,"dist_file":"/dev/zero"})", msg, reply));
    EXPECT_EQ(json::parse(reply)["err_code"], kKernelNoScoreData);

    // Beside the recording it is scored and written.
    ASSERT_TRUE(service.Handle(3, req(wav, dir.File("sub/a.dat")), msg, reply));
    EXPECT_EQ(json::parse(reply)["err_code"], kKernelOk);
    EXPECT_TRUE(std::filesystem::exists(dir.File("sub/a.dat")));
}

TEST(ScorerTest, TextSyllableEstimate) {
    struct {
        const char* Text;
        int Syllables;
    } cases[] = {{"cat", 1},
                 {"make", 1},
                 {"table", 2},
                 {"reading", 2},
                 {"confidence", 3},
                 {"The quick brown fox.", 4},
                 {"<p>every <b>day</b></p>", 4},
                 {"", 0}};
    // Markup is stripped before counting, so "<p>every <b>day</b></p>" counts only "every day",
    // and empty text gives 0.
    for (const auto& c : cases) EXPECT_EQ(CountTextSyllables(c.Text), c.Syllables) << c.Text;
}

}  // namespace
