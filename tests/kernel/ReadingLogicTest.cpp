// The reading measures on hand-made recogniser paths and texts: no audio.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "LetterToSound.h"
#include "ReadingScore.h"
#include "ReadingText.h"
#include "ScoreModel.h"

namespace {

// The spoken forms of the reference words, in order, for comparing whole lists.
std::vector<std::string> Spoken(const std::vector<TRefWord>& AWords) {
    std::vector<std::string> out;
    out.reserve(AWords.size());
    for (const auto& w : AWords) out.push_back(w.Spoken);
    return out;
}

TEST(ReadingTextTest, ReferenceWords) {
    // Exercises the curly apostrophe, markup, a hyphen, a number, quotes and punctuation together.
    const auto words = SplitReference("Lucy’s cat, <b>well-known</b> in 1999; \"Don't\" stop. 30 days");
    EXPECT_EQ(Spoken(words),
              (std::vector<std::string>{"lucy's", "cat", "well", "known", "in", "one", "thousand", "nine",
                                        "hundred", "ninety", "nine", "don't", "stop", "thirty", "days"}));
    std::vector<bool> ends;
    ends.reserve(words.size());
    for (const auto& w : words) ends.push_back(w.PhraseEnd);
    // Phrase ends fall on "cat" (comma), the last "nine" of 1999 (semicolon) and "stop" (full
    // stop).
    EXPECT_EQ(ends, (std::vector<bool>{false, true, false, false, false, false, false, false, false, false,
                                       true, false, true, false, false}));
    EXPECT_EQ(words[0].Written, "Lucy's");
    // Index 5 is "one", the first word spelled out from 1999, and it keeps the written number.
    EXPECT_EQ(words[5].Written, "1999");
    // Markup and punctuation alone give no words at all.
    EXPECT_TRUE(SplitReference("<p> ... </p>").empty());
    // NumberWords gives an empty string for 1000000.
    EXPECT_EQ(NumberWords("1000000"), "");
    EXPECT_EQ(NumberWords("105"), "one hundred five");
}

TEST(ReadingTextTest, KeywordsAreFoundByStemAndPhrase) {
    const auto keywords = ParseKeywords(
        "# weekend question\n"
        "weekend | Saturday\n"
        "\n"
        "play football | sport   # two ways to say it\n"
        "studies\n"
        "games\n");
    // The comment line and the blank line are dropped, leaving four entries.
    ASSERT_EQ(keywords.size(), 4u);
    // The inline comment and the spaces before it are trimmed, while the "|" alternatives stay in
    // the text.
    EXPECT_EQ(keywords[1].Text, "play football | sport");
    struct {
        const char* Answer;
        std::vector<bool> Found;
    } cases[] = {
        {"on saturdays i play football", {true, true, false, false}},
        {"i played football and studied", {false, true, true, false}},
        {"football is a sport i study", {false, true, true, false}},
        {"the game at the weekends", {true, false, false, true}},
        {"play the football", {false, false, false, false}},  // a phrase must be whole
    };
    // Matching works on stems: "saturdays", "played", "studied", "study", "game" and "weekends"
    // each find their entry, while a phrase's words must appear next to each other.
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::istringstream in(c.Answer);
        for (std::string w; in >> w;) words.push_back(w);
        EXPECT_EQ(FindKeywords(keywords, words), c.Found) << c.Answer;
    }
}

TEST(ReadingTextTest, GuessedPronunciationsUseTheModelsPhones) {
    // Every guessed phone below must belong to this set.
    const std::set<std::string> phones = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D",  "DH",
                                          "EH", "ER", "EY", "F",  "G",  "HH", "IH", "IY", "JH", "K",
                                          "L",  "M",  "N",  "NG", "OW", "OY", "P",  "R",  "S",  "SH",
                                          "T",  "TH", "UH", "UW", "V",  "W",  "Y",  "Z",  "ZH"};
    EXPECT_EQ(GuessPhones("make"), "M EY K");
    EXPECT_EQ(GuessPhones("Shipton"), "SH IH P T AA N");
    EXPECT_EQ(GuessPhones("knight"), "N AY T");
    // A word made only of digits gets no pronunciation.
    EXPECT_EQ(GuessPhones("42"), "");
    // Words with unusual spellings must still give a non-empty result of known phones.
    for (const char* w :
         {"xylophone", "queue", "rhythm", "yesterday", "whitchurch", "aaaa", "bzzt", "ghost"}) {
        const std::string p = GuessPhones(w);
        ASSERT_FALSE(p.empty()) << w;
        std::istringstream in(p);
        for (std::string ph; in >> ph;) EXPECT_TRUE(phones.count(ph)) << w << ": " << ph;
    }
}

// A recognised word segment, fully confident with a Gop of 0 unless given.
TPathSeg Word(const std::string& AText, double AStart, double AEnd, double AConf = 1.0, double AGop = 0.0) {
    TPathSeg s;
    s.Kind = TPathSeg::kWord;
    s.Text = AText;
    s.StartSec = AStart;
    s.EndSec = AEnd;
    s.Confidence = AConf;
    s.Gop = AGop;
    return s;
}

// An inserted segment carries phones but no word of the text.
TPathSeg Inserted(double AStart, double AEnd) {
    TPathSeg s;
    s.Kind = TPathSeg::kInserted;
    s.Text = "AH B";
    s.StartSec = AStart;
    s.EndSec = AEnd;
    return s;
}

// Words at 0.4 s each from ATime, without pauses.
std::vector<TPathSeg> Read(const std::vector<std::string>& AWords, double& ATime, double AConf = 1.0) {
    // ATime is taken by reference, so consecutive calls continue one timeline: two three-word
    // reads end at 2.4 s.
    std::vector<TPathSeg> out;
    for (const auto& w : AWords) {
        out.push_back(Word(w, ATime, ATime + 0.4, AConf));
        ATime += 0.4;
    }
    return out;
}

std::vector<TPathSeg> Concat(std::initializer_list<std::vector<TPathSeg>> AParts) {
    std::vector<TPathSeg> out;
    for (const auto& p : AParts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ReadingScoreTest, PositionsOfRepeatedWordsFollowTheText) {
    const auto ref = SplitReference("the cat saw the dog and the bird");
    double t = 0;
    // "the cat saw the | the dog and the bird": a repetition of one word.
    auto path = Read({"the", "cat", "saw", "the", "the", "dog", "and", "the", "bird", "zebra"}, t);
    // Each repeated "the" takes the index of the text's next "the", and "zebra", absent from the
    // text, gets -1.
    AssignPositions(ref, TAlignGrammar{}, path);
    std::vector<int> pos;
    pos.reserve(path.size());
    for (const auto& s : path) pos.push_back(s.RefIndex);
    EXPECT_EQ(pos, (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6, 7, -1}));
}

TEST(ReadingScoreTest, SkipsRepeatsInsertionsAndOrder) {
    const auto ref = SplitReference("one two three four five six seven eight nine ten");
    const TWordRules rules;
    double t = 0;
    // A perfect reading is the baseline: every measure is 1.
    const TReadingResult full = ScoreReading(
        ref,
        [&] {
            auto p = Read({"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}, t);
            AssignPositions(ref, TAlignGrammar{}, p);
            return p;
        }(),
        rules, {});
    EXPECT_DOUBLE_EQ(full.Completeness, 1.0);
    EXPECT_DOUBLE_EQ(full.Accuracy, 1.0);
    EXPECT_DOUBLE_EQ(full.WordOrder, 1.0);

    struct TCase {
        const char* Name;
        std::vector<TPathSeg> Path;
        double Completeness, Accuracy, Order;
    };
    // t is reset before each path so every case starts at 0 s.
    t = 0;
    // "four" is replaced by an inserted segment: five of ten words read gives completeness 0.5,
    // and 5 correct of 6 segments gives accuracy 5/6.
    auto sub = Concat({Read({"one", "two", "three"}, t), {Inserted(t, t + 0.4)}, Read({"five", "six"}, t)});
    t = 0;
    // The repeated "two three" neither lowers accuracy nor order; five distinct words give 0.5.
    auto rep = Read({"one", "two", "three", "two", "three", "four", "five"}, t);
    t = 0;
    // Six of ten words give 0.6; reading "six seven eight" before "one two three" halves the
    // order.
    auto order = Read({"six", "seven", "eight", "one", "two", "three"}, t);
    t = 0;
    // An isolated word with a poor pronunciation does not count as read (confidence 0.1 / 0.5).
    auto weak = Concat({Read({"one", "two", "three"}, t), Read({"nine"}, t, 0.1), {Inserted(t, t + 1.4)}});
    // The inserted segment has no Gop; index 3 is "nine", given a poor Gop of -3.
    weak.back().Gop = std::nullopt;
    weak[3].Gop = -3.0;
    TCase cases[] = {
        // A word said instead of another: one error over four aligned words.
        {"substitution", sub, 0.5, 5.0 / 6.0, 1.0},
        {"repetition", rep, 0.5, 1.0, 1.0},
        {"order", order, 0.6, 1.0, 0.5},
        // Skipping five words to "nine" and four words added after it.
        {"weak", weak, 0.3, (3 + 0.2) / (4 + 5 + 4), 1.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each path gets its positions before scoring, as the baseline's does.
        AssignPositions(ref, TAlignGrammar{}, c.Path);
        const TReadingResult r = ScoreReading(ref, c.Path, rules, {});
        EXPECT_NEAR(r.Completeness, c.Completeness, 1e-9);
        EXPECT_NEAR(r.Accuracy, c.Accuracy, 1e-9);
        EXPECT_NEAR(r.WordOrder, c.Order, 1e-9);
    }
}

TEST(ReadingScoreTest, PausesAreTheSilentPartsOfGapsBetweenWords) {
    const auto ref = SplitReference("We went home. Then we ate dinner, and slept.");
    std::vector<TPathSeg> path;
    // Gaps of 1.15 s after "home" (a phrase end) and after "ate" (inside a phrase).
    const double starts[] = {0.0, 0.3, 0.6, 2.0, 2.3, 2.6, 4.0, 4.5, 4.8};
    for (size_t i = 0; i < ref.size(); ++i) path.push_back(Word(ref[i].Spoken, starts[i], starts[i] + 0.25));
    AssignPositions(ref, TAlignGrammar{}, path);
    struct {
        const char* Name;
        std::vector<TSilence> Silences;  // as the voice activity analysis finds them
        int Between, Inside;
        double PauseTime;
    } cases[] = {
        {"both gaps silent", {{0.85, 2.0}, {2.85, 4.0}, {5.05, 6.0}}, 1, 1, 2.3},
        // The recogniser left a gap after "ate" over speech it did not match.
        {"a gap filled with speech is no pause", {{0.85, 2.0}}, 1, 0, 1.15},
        {"only the silent part of a gap counts", {{1.5, 2.0}, {3.8, 4.0}}, 1, 0, 0.5},
        {"two silences in one gap are two pauses", {{0.9, 1.3}, {1.6, 2.0}}, 2, 0, 0.8},
        {"a silence reaching into the words counts up to them", {{0.5, 2.5}}, 1, 0, 1.15},
        {"no silence at all", {}, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFluency f = PathFluency(ref, path, c.Silences);
        EXPECT_EQ(f.WordCount, 9);
        EXPECT_NEAR(f.SpeakingTimeSec, 5.05, 1e-9);
        EXPECT_NEAR(f.SpeakingRateWpm, 60.0 * 9 / 5.05, 1e-9);
        EXPECT_EQ(f.PausesBetweenPhrases, c.Between);
        EXPECT_EQ(f.PausesInsidePhrases, c.Inside);
        const int pauses = c.Between + c.Inside;
        EXPECT_EQ(f.PauseCount, pauses);
        EXPECT_NEAR(f.PauseTimeSec, c.PauseTime, 1e-9);
        EXPECT_NEAR(f.ArticulationRateWpm, 60.0 * 9 / (5.05 - c.PauseTime), 1e-9);
        // Pauses split the nine words into pauses + 1 runs: one pause gives runs of 4.5 words.
        EXPECT_NEAR(f.MeanLengthOfRunWords, 9.0 / (pauses + 1), 1e-9);
        EXPECT_NEAR(f.InsidePauseShare, c.Inside / 6.0, 1e-9);  // boundaries inside phrases: 6 of 8
    }
}

TEST(ScoreModelTest, TotalsGateAndUserModel) {
    TScoreModel m;
    TSubScores full;
    full.Completeness = 1.0;
    full.Accuracy = full.WordOrder = full.Pronunciation = 1.0;
    full.Fluency = full.Quality = 1.0;
    bool capped = true;
    // All sub-scores at 1 give 100, and the cap flag is cleared.
    EXPECT_DOUBLE_EQ(TotalScore(m, full, 0, capped), 100.0);
    EXPECT_FALSE(capped);

    // Half the passage read, the read half perfect: the reading counts half.
    TSubScores half = full;
    half.Completeness = 0.5;
    const double weights =
        m.w_completeness + m.w_accuracy + m.w_word_order + m.w_fluency + m.w_pronunciation + m.w_quality;
    EXPECT_NEAR(TotalScore(m, half, 0, capped),
                100.0 * (0.5 * (weights - m.w_quality) + m.w_quality) / weights, 1e-9);

    // The gate caps clipped and noisy recordings only.
    EXPECT_DOUBLE_EQ(TotalScore(m, full, 28706, capped), m.gate_cap);
    EXPECT_TRUE(capped);
    EXPECT_DOUBLE_EQ(TotalScore(m, full, 28679, capped), m.gate_cap);
    EXPECT_DOUBLE_EQ(TotalScore(m, full, 28673, capped), 100.0);

    // Open answers: keywords only when listed.
    TSubScores open;
    open.Fluency = 1.0;
    open.Quality = 1.0;
    // Only fluency and quality are set, and the parts left unset do not enter the total.
    EXPECT_DOUBLE_EQ(TotalScore(m, open, 0, capped), 100.0);
    open.Keywords = 0.0;
    // Once set, even at 0, keywords enter with their weight, so the total drops to the share of
    // fluency and quality.
    EXPECT_NEAR(TotalScore(m, open, 0, capped),
                100.0 * (m.w_fluency + m.w_quality) / (m.w_fluency + m.w_quality + m.w_keywords), 1e-9);

    std::string error;
    TScoreModel u = m;
    // Unknown keys are ignored and do not make the model fail.
    EXPECT_TRUE(ApplyUserModel(R"({"w_keywords": 1, "gate_cap": 30, "unknown": "x"})", u, error));
    EXPECT_EQ(u.w_keywords, 1);
    EXPECT_EQ(u.gate_cap, 30);
    for (const char* bad :
         {"[]", R"({"w_accuracy": "a"})", R"({"w_accuracy": -1})", R"({"w_fluency": 0, "w_quality": 0})"}) {
        TScoreModel v = m;
        EXPECT_FALSE(ApplyUserModel(bad, v, error)) << bad;
        EXPECT_EQ(v.w_accuracy, m.w_accuracy);
    }
}

}  // namespace
