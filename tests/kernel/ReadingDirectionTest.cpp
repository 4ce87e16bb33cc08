// The scores move the right way, by stated margins, on human read speech
// (Debian's pocketsphinx-testdata: five read sentences of a public-domain
// novel with their transcripts) and on synthetic speech made here with
// espeak-ng (the demo paper's read-aloud passage and spoken question).
//
// Margins held (total score points):
//   another text read instead                 >= 30 below the right reading
//   the first half of the reading             >= 15 below
//   the passage's words in a shuffled order   >= 15 below
//   read slowly with long pauses              >= 10 below
//   another speaker reading the right text    within 15
// and, without a margin: half read loses completeness, noise mixed in loses
// quality, three words replaced lose accuracy, an open answer naming the
// item's keywords covers more of them than one that does not.
//
// Synthetic voice: espeak-ng's "en-us+f5". The US English acoustic model
// recognises espeak's default male voices poorly (the passage read by "en-us"
// scores about 60, its words mostly "unclear"); its female variants and the
// human sentences below are read as expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "KernelFixtures.h"
#include "KernelService.h"
#include "ReadingText.h"

namespace {

using json = nlohmann::ordered_json;

#ifndef EC_PS_TESTDATA
#define EC_PS_TESTDATA "/usr/share/pocketsphinx/test/data"
#endif

constexpr const char* kVoice = "en-us+f5";
constexpr const char* kOtherSpeaker = "en-us+m6";

// NOLINTNEXTLINE(bugprone-exception-escape): only the json's destructor may throw, on memory exhaustion
struct TScore {
    int Err = -1;
    json Report;
    double Total() const { return Report.value("total_score", -1.0); }
    double Part(const char* AKey) const { return Report["scores"].value(AKey, -1.0); }
};

TScore Score(const std::string& AWav, const std::string& APaper,
             const std::string& ACategory = "read_chapter") {
    TEvalRequest r;
    r.Identity = 1;
    r.Category = ACategory;
    r.SndFile = AWav;
    r.PaperFile = APaper;
    TScore s;
    s.Err = ScoreAnswer(r, s.Report);
    return s;
}

// Prints a figure into the test log: the margins are worth seeing, not only passing.
void Figure(const std::string& AWhat, double AValue) {
    std::printf("  %-44s %7.1f\n", AWhat.c_str(), AValue);
    ::testing::Test::RecordProperty(AWhat, std::to_string(AValue));
}

std::vector<std::string> Words(const std::string& AText) {
    std::vector<std::string> out;
    for (const TRefWord& w : SplitReference(AText)) out.push_back(w.Spoken);
    return out;
}

// Share of A's words that occur in B in the same order (longest common subsequence).
double InOrderShare(const std::vector<std::string>& A, const std::vector<std::string>& B) {
    std::vector<std::vector<int>> l(A.size() + 1, std::vector<int>(B.size() + 1, 0));
    for (size_t i = 1; i <= A.size(); ++i)
        for (size_t j = 1; j <= B.size(); ++j)
            l[i][j] = A[i - 1] == B[j - 1] ? l[i - 1][j - 1] + 1 : std::max(l[i - 1][j], l[i][j - 1]);
    return A.empty() ? 0 : static_cast<double>(l[A.size()][B.size()]) / A.size();
}

struct TSentence {
    std::string Wav, Text;
};

// The read sentences and their transcripts ("<s> words </s> (file id)").
std::vector<TSentence> Librivox() {
    const std::string dir = std::string(EC_PS_TESTDATA) + "/librivox/";
    std::ifstream in(dir + "transcription");
    std::vector<TSentence> out;
    for (std::string line; std::getline(in, line);) {
        const size_t open = line.rfind('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string text = line.substr(0, open);
        for (const char* tag : {"<s>", "</s>"})
            if (auto p = text.find(tag); p != std::string::npos) text.erase(p, std::string(tag).size());
        out.push_back({dir + line.substr(open + 1, close - open - 1) + ".wav", text});
    }
    return out;
}

class LibrivoxTest : public ::testing::TestWithParam<int> {};

TEST_P(LibrivoxTest, ScoresMoveTheRightWay) {
    const std::vector<TSentence> sentences = Librivox();
    ASSERT_EQ(sentences.size(), 5u) << "pocketsphinx-testdata missing: " << EC_PS_TESTDATA;
    const int i = GetParam();
    const TSentence& s = sentences[i];
    auto& maker = TSpeechMaker::Get();
    const std::string name = "lv" + std::to_string(i);
    const std::string reference = maker.Text(name, s.Text);

    const TScore right = Score(s.Wav, reference);
    ASSERT_EQ(right.Err, kKernelOk);
    Figure(name + " right transcript", right.Total());
    EXPECT_GE(right.Total(), 80) << right.Report["recognition"]["text"];

    // Another sentence's transcript. Neighbouring sentences of the novel can
    // share a phrase ("he might have been made"): where half or more of the
    // other transcript's words occur in this sentence in order, it is no
    // other text and only has to score lower.
    for (size_t k = 0; k < sentences.size(); ++k) {
        if (static_cast<int>(k) == i) continue;
        const TScore wrong = Score(s.Wav, maker.Text(name + "_as" + std::to_string(k), sentences[k].Text));
        ASSERT_EQ(wrong.Err, kKernelOk);
        const double shared = InOrderShare(Words(sentences[k].Text), Words(s.Text));
        Figure(name + " read against transcript " + std::to_string(k) + ": margin",
               right.Total() - wrong.Total());
        if (shared < 0.5)
            EXPECT_GE(right.Total() - wrong.Total(), 30) << sentences[k].Text;
        else
            EXPECT_LT(wrong.Total(), right.Total()) << sentences[k].Text;
    }

    // The first half of the audio against the whole transcript.
    const TScore half = Score(maker.FirstHalf(name + "_half", s.Wav), reference);
    ASSERT_EQ(half.Err, kKernelOk);
    EXPECT_LT(half.Part("completeness"), right.Part("completeness"));
    Figure(name + " first half: margin", right.Total() - half.Total());
    EXPECT_GE(right.Total() - half.Total(), 15);

    // Noise mixed in (about 10 dB below the speech).
    const TScore noisy = Score(maker.WithNoise(name + "_noisy", s.Wav, 0.02), reference);
    ASSERT_EQ(noisy.Err, kKernelOk);
    EXPECT_LT(noisy.Part("quality"), right.Part("quality"));
    Figure(name + " noise: quality drop", 100 * (right.Part("quality") - noisy.Part("quality")));
}

INSTANTIATE_TEST_SUITE_P(Sentences, LibrivoxTest, ::testing::Range(0, 5));

// The demo paper's passage and variants of its reading.
class ReadAloudDemoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Reference = std::string(EC_SOURCE_DIR) + "/examdata/items/R001/reference.txt";
        Passage = ReadText(Reference);
        ASSERT_FALSE(Passage.empty()) << Reference;
        std::istringstream in(Passage);
        for (std::string w; in >> w;) PassageWords.push_back(w);
        Right = Score(TSpeechMaker::Get().Say("demo_right", Passage, kVoice), Reference);
        ASSERT_EQ(Right.Err, kKernelOk);
        Figure("demo passage read", Right.Total());
        EXPECT_GE(Right.Total(), 80) << Right.Report["recognition"]["text"];
    }

    std::string Join(size_t AFrom, size_t ATo) const {
        std::string out;
        for (size_t i = AFrom; i < ATo && i < PassageWords.size(); ++i)
            out += (out.empty() ? "" : " ") + PassageWords[i];
        return out;
    }

    double Margin(const std::string& AWhat, const TScore& AOther) const {
        EXPECT_EQ(AOther.Err, kKernelOk) << AWhat;
        const double m = Right.Total() - AOther.Total();
        Figure("demo " + AWhat + ": margin", m);
        return m;
    }

    std::string Reference, Passage;
    std::vector<std::string> PassageWords;
    TScore Right;
};

TEST_F(ReadAloudDemoTest, AnotherPassageHalfAndShuffledScoreFarLower) {
    auto& maker = TSpeechMaker::Get();
    const std::string other =
        "The library in our town opens at nine o'clock. Many people go there to read newspapers, borrow "
        "novels "
        "and use the computers. On Saturdays, a young woman tells stories to the children, and their parents "
        "drink coffee in the garden behind the building until lunch time.";
    EXPECT_GE(Margin("another passage", Score(maker.Say("demo_other", other, kVoice), Reference)), 30);

    const TScore half = Score(maker.Say("demo_half", Join(0, PassageWords.size() / 2), kVoice), Reference);
    EXPECT_LT(half.Part("completeness"), Right.Part("completeness"));
    EXPECT_GE(Margin("half read", half), 15);

    std::vector<std::string> shuffled = PassageWords;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::string text;
    for (auto w : shuffled) {
        w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '.' || c == ','; }), w.end());
        text += w + " ";
    }
    const TScore mixed = Score(maker.Say("demo_shuffled", text, kVoice), Reference);
    EXPECT_LT(mixed.Part("word_order"), Right.Part("word_order"));
    EXPECT_GE(Margin("shuffled words", mixed), 15);
}

TEST_F(ReadAloudDemoTest, SlowReadingWithLongPausesLosesFluency) {
    // Three words at a time at 110 words per minute, 1.5 s of silence between.
    auto& maker = TSpeechMaker::Get();
    std::vector<std::string> parts;
    for (size_t i = 0; i < PassageWords.size(); i += 3)
        parts.push_back(maker.Say("demo_slow_" + std::to_string(i), Join(i, i + 3), kVoice, 110));
    const TScore slow = Score(maker.Join("demo_slow", parts, 1.5), Reference);
    EXPECT_LT(slow.Part("fluency"), Right.Part("fluency"));
    EXPECT_GT(slow.Report["fluency"]["pauses_inside_phrases"].get<int>(), 5);
    EXPECT_GE(Margin("slow with long pauses", slow), 10);
}

TEST_F(ReadAloudDemoTest, AnotherSpeakerScoresAlike) {
    const TScore other = Score(TSpeechMaker::Get().Say("demo_speaker", Passage, kOtherSpeaker), Reference);
    EXPECT_LE(std::abs(Margin("another speaker (" + std::string(kOtherSpeaker) + ")", other)), 15);
}

TEST_F(ReadAloudDemoTest, ReplacedWordsLoseAccuracy) {
    // "friend." -> "teacher.", "small" -> "big", "gave" -> "sent".
    std::vector<std::string> words = PassageWords;
    ASSERT_EQ(words[9], "friend.");
    ASSERT_EQ(words[32], "small");
    ASSERT_EQ(words[39], "gave");
    words[9] = "teacher.";
    words[32] = "big";
    words[39] = "sent";
    std::string text;
    for (const auto& w : words) text += w + " ";
    const TScore replaced = Score(TSpeechMaker::Get().Say("demo_replaced", text, kVoice), Reference);
    ASSERT_EQ(replaced.Err, kKernelOk);
    Figure("demo three words replaced: accuracy drop",
           100 * (Right.Part("accuracy") - replaced.Part("accuracy")));
    EXPECT_LT(replaced.Part("accuracy"), Right.Part("accuracy"));
    EXPECT_LT(replaced.Total(), Right.Total());
}

TEST(OpenAnswerTest, NamingTheKeywordsCoversMore) {
    const std::string keywords = std::string(EC_SOURCE_DIR) + "/examdata/items/S001/S001_Q1_keywords.txt";
    ASSERT_FALSE(ReadText(keywords).empty()) << keywords;
    auto& maker = TSpeechMaker::Get();
    const TScore named =
        Score(maker.Say("open_named",
                        "At weekends I usually play football with my friends, and in the evening "
                        "I read books with my family.",
                        kVoice),
              keywords, "question_answer");
    const TScore other = Score(maker.Say("open_other",
                                         "I like to watch the clouds in the sky and think about the stars at "
                                         "night when it is quiet.",
                                         kVoice),
                               keywords, "question_answer");
    ASSERT_EQ(named.Err, kKernelOk);
    ASSERT_EQ(other.Err, kKernelOk);
    EXPECT_EQ(named.Report["kind"], "open_answer");
    EXPECT_FALSE(named.Report["recognition"]["text"].get<std::string>().empty());
    Figure("open answer keywords named", 100 * named.Part("keywords"));
    Figure("open answer keywords not named", 100 * other.Part("keywords"));
    EXPECT_GT(named.Part("keywords"), other.Part("keywords"));
    EXPECT_GT(named.Total(), other.Total());
    EXPECT_EQ(named.Report["keywords"]["listed"], 5);
}

}  // namespace
