#include "ReadingScore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace {

double Ramp(double v, double lo, double hi) {
    if (hi == lo) return v >= hi ? 1.0 : 0.0;
    return std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

// Cost (negative log probability) of reading ref[q] right after ref[p]; p -1 is the start.
double StepCost(int p, int q, const TAlignGrammar& AG) {
    const int next = p + 1;  // the grammar state after ref[p]
    if (q == next) return 0;
    const int ahead = q - next;
    if (ahead > 0 && ahead <= AG.Window) return -ahead * std::log(AG.Skip);
    const int back = next - q;
    if (back > 0 && back <= AG.Window) return -back * std::log(AG.Back);
    return -std::log(AG.Jump);
}

}  // namespace

void AssignPositions(const std::vector<TRefWord>& ARef, const TAlignGrammar& AGrammar,
                     std::vector<TPathSeg>& APath) {
    // Viterbi over the candidate positions of each recognised word.
    struct TCand {
        int Pos;
        double Cost;
        int From;  // index into the previous word's candidates, -1 at the start
    };
    std::vector<size_t> words;  // indexes of the kWord segments
    std::vector<std::vector<TCand>> lattice;
    for (size_t s = 0; s < APath.size(); ++s) {
        if (APath[s].Kind != TPathSeg::kWord) continue;
        APath[s].RefIndex = -1;
        std::vector<TCand> cands;
        for (size_t i = 0; i < ARef.size(); ++i) {
            if (ARef[i].Spoken != APath[s].Text) continue;
            TCand c{static_cast<int>(i), 0, -1};
            if (lattice.empty()) {
                c.Cost = StepCost(-1, c.Pos, AGrammar);
            } else {
                c.Cost = std::numeric_limits<double>::infinity();
                const auto& prev = lattice.back();
                for (size_t k = 0; k < prev.size(); ++k) {
                    const double cost = prev[k].Cost + StepCost(prev[k].Pos, c.Pos, AGrammar);
                    if (cost < c.Cost) {
                        c.Cost = cost;
                        c.From = static_cast<int>(k);
                    }
                }
            }
            cands.push_back(c);
        }
        // A word outside the reference is left out of the chain.
        if (cands.empty()) continue;
        words.push_back(s);
        lattice.push_back(std::move(cands));
    }
    if (lattice.empty()) return;
    int best = 0;
    for (size_t k = 1; k < lattice.back().size(); ++k)
        if (lattice.back()[k].Cost < lattice.back()[best].Cost) best = static_cast<int>(k);
    for (size_t w = lattice.size(); w-- > 0 && best >= 0;) {
        APath[words[w]].RefIndex = lattice[w][best].Pos;
        best = lattice[w][best].From;
    }
}

size_t LongestIncreasingRun(const std::vector<int>& AValues) {
    std::vector<int> tails;  // smallest tail of an increasing run of each length
    for (int v : AValues) {
        auto it = std::lower_bound(tails.begin(), tails.end(), v);
        if (it == tails.end())
            tails.push_back(v);
        else
            *it = v;
    }
    return tails.size();
}

TFluency MeasureFluency(const std::vector<TTimedWord>& AWords, const std::vector<TSilence>& ASilences) {
    TFluency f;
    f.WordCount = static_cast<int>(AWords.size());
    if (AWords.empty()) return f;
    f.SpeakingTimeSec = std::max(0.0, AWords.back().EndSec - AWords.front().StartSec);
    int boundariesInside = 0;
    for (size_t i = 1; i < AWords.size(); ++i) {
        const bool betweenPhrases = AWords[i - 1].PhraseEnd;
        if (!betweenPhrases) ++boundariesInside;
        const double gapStart = AWords[i - 1].EndSec, gapEnd = AWords[i].StartSec;
        if (gapEnd - gapStart < kMinPauseSec) continue;
        // Each silent stretch inside the gap long enough is a pause of its own.
        for (const TSilence& s : ASilences) {
            if (s.StartSec >= gapEnd) break;
            const double pause = std::min(gapEnd, s.EndSec) - std::max(gapStart, s.StartSec);
            if (pause < kMinPauseSec) continue;
            ++f.PauseCount;
            f.PauseTimeSec += pause;
            f.LongestPauseSec = std::max(f.LongestPauseSec, pause);
            if (betweenPhrases)
                ++f.PausesBetweenPhrases;
            else
                ++f.PausesInsidePhrases;
        }
    }
    f.MeanPauseSec = f.PauseCount ? f.PauseTimeSec / f.PauseCount : 0;
    if (f.SpeakingTimeSec > 0) f.SpeakingRateWpm = 60.0 * f.WordCount / f.SpeakingTimeSec;
    const double phonation = f.SpeakingTimeSec - f.PauseTimeSec;
    if (phonation > 0) f.ArticulationRateWpm = 60.0 * f.WordCount / phonation;
    f.MeanLengthOfRunWords = static_cast<double>(f.WordCount) / (f.PauseCount + 1);
    f.InsidePauseShare = boundariesInside ? static_cast<double>(f.PausesInsidePhrases) / boundariesInside : 0;
    return f;
}

TFluency PathFluency(const std::vector<TRefWord>& ARef, const std::vector<TPathSeg>& APath,
                     const std::vector<TSilence>& ASilences) {
    std::vector<TTimedWord> words;
    for (const TPathSeg& s : APath) {
        TTimedWord w{s.StartSec, s.EndSec, false};
        if (s.Kind == TPathSeg::kWord && s.RefIndex >= 0 && s.RefIndex < static_cast<int>(ARef.size()))
            w.PhraseEnd = ARef[s.RefIndex].PhraseEnd;
        words.push_back(w);
    }
    return MeasureFluency(words, ASilences);
}

TReadingResult ScoreReading(const std::vector<TRefWord>& ARef, const std::vector<TPathSeg>& APath,
                            const TWordRules& ARules, const std::vector<TSilence>& ASilences) {
    TReadingResult r;
    r.Words.resize(ARef.size());
    for (size_t i = 0; i < ARef.size(); ++i) {
        r.Words[i].Index = static_cast<int>(i);
        r.Words[i].Written = ARef[i].Written;
        r.Words[i].Status = "skipped";
    }
    // Words aligned one after the other, in runs of RunWords or more, were read
    // in sequence: the alignment itself vouches for them.
    std::vector<bool> inRun(ARef.size(), false);
    {
        std::vector<int> run;
        auto close = [&] {
            if (static_cast<int>(run.size()) >= ARules.RunWords)
                for (int i : run) inRun[i] = true;
            run.clear();
        };
        for (const TPathSeg& s : APath) {
            const bool word =
                s.Kind == TPathSeg::kWord && s.RefIndex >= 0 && s.RefIndex < static_cast<int>(ARef.size());
            if (!word || (!run.empty() && s.RefIndex != run.back() + 1)) close();
            if (word) run.push_back(s.RefIndex);
        }
        close();
    }
    std::vector<int> order;
    for (const TPathSeg& s : APath) {
        if (s.Kind == TPathSeg::kInserted) {
            // A stretch shorter than half a word is a breath or a joint between words.
            r.InsertedWords += static_cast<int>(std::lround((s.EndSec - s.StartSec) / ARules.WordSec));
            continue;
        }
        if (s.RefIndex < 0 || s.RefIndex >= static_cast<int>(ARef.size())) continue;
        order.push_back(s.RefIndex);
        TWordResult& w = r.Words[s.RefIndex];
        const double confidence = Ramp(s.Confidence, 0.0, ARules.ConfidenceFull);
        const double gopScore = s.Gop ? Ramp(*s.Gop, ARules.GopLow, ARules.GopHigh) : confidence;
        const double pron = (confidence + gopScore) / 2.0;
        ++w.TimesRead;
        // Of repeated readings the best one counts.
        if (w.TimesRead == 1 || pron > w.Pronunciation) {
            w.StartSec = s.StartSec;
            w.EndSec = s.EndSec;
            w.Confidence = confidence;
            w.Gop = s.Gop;
            w.GopScore = gopScore;
            w.Pronunciation = pron;
        }
    }
    int aligned = 0;
    double confidence = 0, pronunciation = 0;
    for (TWordResult& w : r.Words) {
        if (w.TimesRead == 0) continue;
        ++aligned;
        confidence += w.Confidence;
        pronunciation += w.Pronunciation;
        if (w.Pronunciation >= ARules.Accept || inRun[w.Index]) {
            w.Status = "read";
            ++r.ReadCount;
        } else {
            w.Status = "unclear";
        }
    }
    if (!ARef.empty()) r.Completeness = static_cast<double>(r.ReadCount) / ARef.size();
    // Errors as in a word error rate: between two words read in order, the
    // words left out and the words added count as max(left out, added) (a
    // word said instead of another is one error); words added elsewhere count
    // one each. A repetition is no error.
    int errors = 0, lastPos = -1, added = 0;
    for (const TPathSeg& s : APath) {
        if (s.Kind == TPathSeg::kInserted) {
            added += static_cast<int>(std::lround((s.EndSec - s.StartSec) / ARules.WordSec));
            continue;
        }
        if (s.RefIndex < 0) continue;
        if (s.RefIndex > lastPos) {
            const int gap = lastPos < 0 ? 0 : s.RefIndex - lastPos - 1;
            r.SkippedInside += gap;
            errors += std::max(gap, added);
            lastPos = s.RefIndex;
        } else {
            errors += added;
        }
        added = 0;
    }
    errors += added;
    if (aligned + errors > 0) r.Accuracy = confidence / (aligned + errors);
    if (aligned > 0) {
        r.Pronunciation = pronunciation / aligned;
        const std::set<int> distinct(order.begin(), order.end());
        r.WordOrder = static_cast<double>(LongestIncreasingRun(order)) / distinct.size();
    }
    r.Fluency = PathFluency(ARef, APath, ASilences);
    return r;
}
