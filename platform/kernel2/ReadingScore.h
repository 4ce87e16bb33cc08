// From the recogniser's best path to the measures of a read or spoken answer.
// Plain logic on word times and scores: no audio, no recogniser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ReadingText.h"
#include "SpeechAnalysis.h"

// One stretch of the recogniser's best path, in time order.
struct TPathSeg {
    enum TKind {
        kWord,      // a word: of the reference (RefIndex >= 0) or of free recognition (RefIndex -1)
        kInserted,  // speech that matched no reference word (the phone loop of the alignment)
    };
    TKind Kind = kWord;
    int RefIndex = -1;
    std::string Text;  // the word; for kInserted the phones heard
    double StartSec = 0;
    double EndSec = 0;
    double Confidence = 0;  // the recogniser's certainty of the word, 0..1 (see Recognizer.h)
    std::optional<double>
        Gop;  // goodness of pronunciation: log-likelihood per frame against the phone loop (<= 0)
};

// Transition probabilities of the alignment grammar built from a reference:
// reading on costs nothing, every other way through the text costs these.
// Positions of the recognised words are recovered with the same costs.
struct TAlignGrammar {
    double Skip = 0.05;  // per word skipped, up to Window words
    double Back = 0.01;  // per word gone back (a repetition), up to Window words
    int Window = 4;
    double Jump = 0.0005;   // to any other place of the text, or to its end
    double Insert = 0.2;    // speech that matches no reference word, per phone (shared by the loop's phones)
    int InsertPhones = 10;  // phones of the insertion loop, evenly spread over the model's phones
};

// Sets RefIndex of every kWord segment to the reference position the
// grammar most likely passed (a word repeated in the text is ambiguous in the
// recogniser's output); a word not in the reference gets -1.
void AssignPositions(const std::vector<TRefWord>& ARef, const TAlignGrammar& AGrammar,
                     std::vector<TPathSeg>& APath);

// A spoken word for the fluency measures.
struct TTimedWord {
    double StartSec = 0;
    double EndSec = 0;
    bool PhraseEnd = false;  // the reference marks a phrase end after this word
};

// A pause is a stretch of at least kMinPauseSec between two words that the
// voice activity analysis found silent: the recogniser also leaves gaps
// between its words over speech it cannot match, and those are no pauses. A
// pause after a word that ends a phrase lies between phrases, any other
// inside one.
inline constexpr double kMinPauseSec = 0.3;

struct TFluency {
    int WordCount = 0;
    double SpeakingTimeSec = 0;  // first word's start to last word's end
    double PauseTimeSec = 0;
    int PauseCount = 0;
    int PausesBetweenPhrases = 0;
    int PausesInsidePhrases = 0;
    double MeanPauseSec = 0;
    double LongestPauseSec = 0;
    double SpeakingRateWpm = 0;      // words per minute of speaking time
    double ArticulationRateWpm = 0;  // words per minute of speaking time without pauses
    double MeanLengthOfRunWords = 0;
    double InsidePauseShare = 0;  // pauses inside phrases / word boundaries inside phrases
};

// ASilences: the recording's silent stretches in time order (TSpeechMeasures).
TFluency MeasureFluency(const std::vector<TTimedWord>& AWords, const std::vector<TSilence>& ASilences);

// Coefficients of the per-word decisions (part of the score model).
struct TWordRules {
    double GopLow = -2.0;         // per-frame log-likelihood at which pronunciation scores 0
    double GopHigh = -0.3;        // ... and 1
    double Accept = 0.35;         // a word scoring below this counts as read only inside a run (below)
    int RunWords = 3;             // ... of at least this many reference words aligned one after the other
    double ConfidenceFull = 0.5;  // share of a word's phones the phone loop heard that counts as certain
    double WordSec = 0.35;        // length of one inserted word, to count insertions
};

struct TWordResult {
    int Index = 0;
    std::string Written;
    std::string Status;  // "read", "unclear" (aligned, but neither well pronounced nor in a run) or "skipped"
    int TimesRead = 0;   // aligned occurrences: 2 and more are repetitions
    double StartSec = 0, EndSec = 0;
    double Confidence = 0;
    std::optional<double> Gop;
    double GopScore = 0;       // Gop on 0..1
    double Pronunciation = 0;  // mean of confidence and GopScore
};

struct TReadingResult {
    std::vector<TWordResult> Words;  // one per reference word
    int ReadCount = 0;
    int InsertedWords = 0;
    int SkippedInside = 0;     // reference words left out between two words read in order
    double Completeness = 0;   // reference words read / all
    double Accuracy = 0;       // confidence summed over aligned words / (aligned words + errors)
    double WordOrder = 0;      // longest in-order run of aligned positions / distinct aligned positions
    double Pronunciation = 0;  // mean pronunciation score of the aligned words
    TFluency Fluency;
};

TReadingResult ScoreReading(const std::vector<TRefWord>& ARef, const std::vector<TPathSeg>& APath,
                            const TWordRules& ARules, const std::vector<TSilence>& ASilences);

// Fluency of any answer from its path (aligned and inserted words alike).
TFluency PathFluency(const std::vector<TRefWord>& ARef, const std::vector<TPathSeg>& APath,
                     const std::vector<TSilence>& ASilences);

// Length of the longest strictly increasing subsequence.
size_t LongestIncreasingRun(const std::vector<int>& AValues);
