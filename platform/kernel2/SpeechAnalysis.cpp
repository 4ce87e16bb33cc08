/*
 * Finds where speech lies in a recording and derives timing measures and a syllable count from it.
 * AnalyseSpeech computes frame levels in dB, chooses a threshold from their percentiles, collects
 * speech spans, bridges short gaps into runs, and derives the silences and durations from the
 * runs. It then counts syllable nuclei as peaks of a smoothed level contour inside runs, keeping
 * only those that Voicing finds voiced in the raw samples. All times are frame indices times the
 * 10 ms hop.
 */
#include "SpeechAnalysis.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kFrameSec = 0.025;
constexpr double kHopSec = 0.010;
constexpr double kMinPauseSec = 0.3;
constexpr double kMinSpeechSec = 0.05;
constexpr double kMinSpreadDb = 6.0;
constexpr double kBelowLoudDb = 30.0;
constexpr double kAbsoluteFloorDb = -60.0;
constexpr double kPeakDipDb = 2.0;
constexpr double kMinVoicing = 0.45;
constexpr double kMinNucleusGapSec = 0.1;

// The vector is taken by value because nth_element reorders it. The index is rounded down, with no
// interpolation: with 100 values, p 0.97 picks index 96. An empty list reads as -120 dB.
double Percentile(std::vector<double> AValues, double AP) {
    if (AValues.empty()) return -120.0;
    auto k = static_cast<size_t>(AP * (AValues.size() - 1));
    std::nth_element(AValues.begin(), AValues.begin() + static_cast<std::ptrdiff_t>(k), AValues.end());
    return AValues[k];
}

// Highest normalised autocorrelation over pitch lags of 75-400 Hz around a sample.
double Voicing(const std::vector<float>& AS, size_t ACenter, int ARate) {
    // At 16 kHz the window is 640 samples and the lags run from 40 to 213. The window is centred
    // on the sample but shifted so that the window plus the largest lag stays inside the signal. A
    // signal too short for that, or a silent window, gives 0.
    const auto win = static_cast<size_t>(0.04 * ARate);
    const auto minLag = static_cast<size_t>(ARate / 400);
    const auto maxLag = static_cast<size_t>(ARate / 75);
    if (AS.size() < win + maxLag) return 0;
    size_t start = ACenter > win / 2 ? ACenter - win / 2 : 0;
    start = std::min(start, AS.size() - win - maxLag);
    double best = 0;
    double e0 = 0;
    for (size_t i = 0; i < win; ++i) e0 += double(AS[start + i]) * AS[start + i];
    if (e0 <= 0) return 0;
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        double c = 0, e1 = 0;
        for (size_t i = 0; i < win; ++i) {
            c += double(AS[start + i]) * AS[start + i + lag];
            e1 += double(AS[start + i + lag]) * AS[start + i + lag];
        }
        if (e1 > 0) best = std::max(best, c / std::sqrt(e0 * e1));
    }
    return best;
}

struct TSpan {
    size_t Begin;  // first frame
    size_t End;    // one past the last frame
};

}  // namespace

TSpeechMeasures AnalyseSpeech(const std::vector<float>& ASamples, int ASampleRate) {
    TSpeechMeasures m;
    // A non-positive rate returns all-zero measures with no silences at all.
    if (ASampleRate <= 0) return m;
    m.DurationSec = static_cast<double>(ASamples.size()) / ASampleRate;
    const auto frameLen = static_cast<size_t>(kFrameSec * ASampleRate);
    const auto hop = static_cast<size_t>(kHopSec * ASampleRate);
    const TSilence all{0, m.DurationSec};
    // A recording shorter than one frame is one silence, and HasSpeech stays false.
    if (ASamples.size() < frameLen) {
        m.Silences.push_back(all);
        return m;
    }
    // At 16 kHz a frame is 400 samples and the hop 160, so one second (16000 samples) gives 1 +
    // 15600 / 160 = 98 frames.
    const size_t frames = 1 + (ASamples.size() - frameLen) / hop;

    std::vector<double> db(frames);
    for (size_t f = 0; f < frames; ++f) {
        double e = 0;
        for (size_t i = 0; i < frameLen; ++i) e += double(ASamples[f * hop + i]) * ASamples[f * hop + i];
        // The small offset keeps the logarithm finite on digital silence, where a frame reads -120
        // dB.
        db[f] = 10.0 * std::log10(e / frameLen + 1e-12);
    }
    const double floorDb = Percentile(db, 0.10);
    const double loudDb = Percentile(db, 0.97);
    // Example: a floor of -70 and a loud level of -20 give max(-64, -50, -60) = -50 dB.
    const double thr = std::max({floorDb + kMinSpreadDb, loudDb - kBelowLoudDb, kAbsoluteFloorDb});
    m.SpeechThresholdDb = thr;
    // When the levels spread too little, the threshold rises above even the loud level and the
    // whole recording counts as silence.
    if (loudDb < thr) {
        m.Silences.push_back(all);
        return m;
    }

    // Speech stretches, short blips dropped, short gaps bridged.
    std::vector<TSpan> spans;
    for (size_t f = 0; f < frames;) {
        if (db[f] <= thr) {
            ++f;
            continue;
        }
        size_t b = f;
        while (f < frames && db[f] > thr) ++f;
        if ((f - b) * kHopSec >= kMinSpeechSec) spans.push_back({b, f});
    }
    if (spans.empty()) {
        m.Silences.push_back(all);
        return m;
    }
    std::vector<TSpan> runs{spans.front()};
    for (size_t i = 1; i < spans.size(); ++i) {
        // The gap is counted from the end of the current run to the start of the next span; gaps
        // under 0.3 s join the two.
        if ((spans[i].Begin - runs.back().End) * kHopSec < kMinPauseSec)
            runs.back().End = spans[i].End;
        else
            runs.push_back(spans[i]);
    }

    m.HasSpeech = true;
    double silentFrom = 0;
    for (const TSpan& r : runs) {
        if (r.Begin * kHopSec > silentFrom) m.Silences.push_back({silentFrom, r.Begin * kHopSec});
        silentFrom = r.End * kHopSec;
    }
    if (m.DurationSec > silentFrom) m.Silences.push_back({silentFrom, m.DurationSec});
    m.RunCount = static_cast<int>(runs.size());
    m.PauseCount = m.RunCount - 1;
    // Example: runs over frames 0-100 and 150-300 give a speaking time of 3 s and a phonation time
    // of 2.5 s, so one pause of 0.5 s.
    m.SpeakingTimeSec = (runs.back().End - runs.front().Begin) * kHopSec;
    double phon = 0;
    for (auto& r : runs) phon += (r.End - r.Begin) * kHopSec;
    m.PhonationTimeSec = phon;
    m.PhonationTimeRatio = m.SpeakingTimeSec > 0 ? phon / m.SpeakingTimeSec : 0;
    m.MeanPauseSec = m.PauseCount > 0 ? (m.SpeakingTimeSec - phon) / m.PauseCount : 0;
    m.MeanLengthOfRunSec = phon / m.RunCount;

    // Syllable nuclei on a 3-frame smoothed contour.
    std::vector<double> sm(frames);
    for (size_t f = 0; f < frames; ++f) {
        double s = 0;
        int n = 0;
        // Interior frames average three levels; the first and last frames average two, because n
        // counts only the frames actually summed.
        for (size_t k = f > 0 ? f - 1 : 0; k <= std::min(frames - 1, f + 1); ++k, ++n) s += db[k];
        sm[f] = s / n;
    }
    int syllables = 0;
    for (auto& r : runs) {
        std::vector<size_t> peaks;
        // A peak is at least its left neighbour, strictly above its right neighbour, and above the
        // threshold. The first frame of the recording and each run's last frame cannot be peaks.
        for (size_t f = std::max<size_t>(r.Begin, 1); f + 1 < std::min(r.End, frames); ++f) {
            if (sm[f] > thr && sm[f] >= sm[f - 1] && sm[f] > sm[f + 1]) peaks.push_back(f);
        }
        // Merge peaks that are not separated by a dip of kPeakDipDb on both sides.
        std::vector<size_t> kept;
        for (size_t p : peaks) {
            if (kept.empty()) {
                kept.push_back(p);
                continue;
            }
            size_t q = kept.back();
            // The dip is the lowest smoothed level between the last kept peak and this one, both
            // included.
            double dip = *std::min_element(sm.begin() + static_cast<std::ptrdiff_t>(q),
                                           sm.begin() + static_cast<std::ptrdiff_t>(p) + 1);
            bool separate = sm[q] - dip >= kPeakDipDb && sm[p] - dip >= kPeakDipDb &&
                            (p - q) * kHopSec >= kMinNucleusGapSec;
            // Peaks that are too close are merged into the higher one. Example: q at 20 dB and p
            // at 21 dB with a dip of 19.5 dB differ from the dip by less than 2 dB, so p replaces
            // q.
            if (separate)
                kept.push_back(p);
            else if (sm[p] > sm[q])
                kept.back() = p;
        }
        for (size_t p : kept) {
            // Voicing is measured at the centre sample of the peak frame.
            size_t center = p * hop + frameLen / 2;
            if (Voicing(ASamples, center, ASampleRate) >= kMinVoicing) ++syllables;
        }
    }
    m.SyllableCount = syllables;
    // Rates are in syllables per second.
    m.SpeakingRate = m.SpeakingTimeSec > 0 ? syllables / m.SpeakingTimeSec : 0;
    m.ArticulationRate = phon > 0 ? syllables / phon : 0;
    m.MeanLengthOfRunSyll = static_cast<double>(syllables) / m.RunCount;
    return m;
}
