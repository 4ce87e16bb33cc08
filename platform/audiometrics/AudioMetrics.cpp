/*
 * Measures a mono float recording in one pass for peak, peak-to-peak, DC offset and clipped runs,
 * then works on a DC-free copy to get the active speech level, activity and noise floor.
 * ClassifyAudio turns a TAudioMetrics into one verdict code by checking the thresholds in a fixed
 * order, and SuggestGainDb turns the active level into a rounded gain step. All level results go
 * through PowerToDb or AmplitudeToDb, so none is ever below kAudioSilenceDb.
 */
#include "platform/audiometrics/AudioMetrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Amplitude 0.5 gives 20*log10(0.5), about -6.02 dB; 1e-7 would give -140 and is raised to -120.
// Zero and negative inputs go straight to the floor and never reach log10.
double AmplitudeToDb(double amplitude) {
    if (amplitude <= 0) return kAudioSilenceDb;
    return std::max(kAudioSilenceDb, 20.0 * std::log10(amplitude));
}

double PowerToDb(double power) {
    if (power <= 0) return kAudioSilenceDb;
    return std::max(kAudioSilenceDb, 10.0 * std::log10(power));
}

namespace {

// A sample counts towards clipping when its magnitude is at or above this share of full scale.
constexpr double kClipLevel = 0.99;
constexpr double kMarginDb = 15.9;      // P.56 margin between level and threshold
constexpr double kEnvelopeTime = 0.03;  // s
constexpr double kHangoverTime = 0.2;   // s
// Threshold j stands at -110 + j dBFS, so index 0 is the lowest threshold and index 110 is 0 dBFS.
constexpr int kThresholdCount = 111;    // -110 .. 0 dBFS in 1 dB steps
constexpr double kLowestThresholdDb = -110.0;

// The defaults (silence level, zero activity) are what callers get back when no sample was active.
struct TActiveLevel {
    double LevelDb = kAudioSilenceDb;
    double Activity = 0;
};

// ITU-T P.56 method B over DC-free samples.
TActiveLevel ActiveSpeechLevel(const std::vector<float>& x, int rate) {
    TActiveLevel out;
    if (x.empty() || rate <= 0) return out;
    // Per-sample smoothing factor for a 30 ms time constant: at 16000 Hz it is exp(-1/480), about
    // 0.9979.
    const double g = std::exp(-1.0 / (rate * kEnvelopeTime));
    // Hangover in samples, for example lround(0.2 * 16000) = 3200.
    const auto hangover = static_cast<std::size_t>(std::lround(kHangoverTime * rate));
    double c[kThresholdCount];
    for (int j = 0; j < kThresholdCount; ++j) c[j] = std::pow(10.0, (kLowestThresholdDb + j) / 20.0);
    // hold starts at the full hangover, so a threshold that the envelope never reached counts no
    // samples at all.
    std::vector<std::size_t> active(kThresholdCount, 0), hold(kThresholdCount, hangover);
    double p = 0, q = 0, sq = 0;
    for (float s : x) {
        const double a = std::fabs(s);
        sq += a * a;
        // Two one-pole smoothing stages: p smooths |s| and q smooths p. q is the envelope compared
        // with the thresholds.
        p = g * p + (1 - g) * a;
        q = g * q + (1 - g) * p;
        // Thresholds ascend, so every j below the first miss is a hit.
        int j = 0;
        for (; j < kThresholdCount && q >= c[j]; ++j) {
            ++active[j];
            hold[j] = 0;
        }
        // Thresholds above the envelope still count the sample as active for up to hangover
        // samples after their last crossing.
        for (; j < kThresholdCount; ++j) {
            if (hold[j] < hangover) {
                ++active[j];
                ++hold[j];
            }
        }
    }
    // An all-zero input (after DC removal) has no power and keeps the silence defaults.
    if (sq <= 0) return out;
    // delta_j = A_j - C_j falls as the threshold rises; find where it crosses the margin.
    double prevDelta = 0, prevLevel = 0, prevAct = 0;
    bool havePrev = false;
    for (int j = 0; j < kThresholdCount; ++j) {
        // Activity counts can only fall as the threshold rises, so the first threshold with no
        // active sample ends the search.
        if (active[j] == 0) break;
        const double level = PowerToDb(sq / static_cast<double>(active[j]));
        const double delta = level - (kLowestThresholdDb + j);
        const double act = static_cast<double>(active[j]) / static_cast<double>(x.size());
        if (delta <= kMarginDb) {
            if (!havePrev) {
                out.LevelDb = level;
                out.Activity = act;
            } else {
                // Linear interpolation between the two thresholds that bracket the margin. For
                // example, prevDelta 17.9 and delta 14.9 give t = 2/3, so the result lies two
                // thirds of the way from the previous level to this one.
                const double t = (prevDelta - kMarginDb) / (prevDelta - delta);
                out.LevelDb = prevLevel + t * (level - prevLevel);
                out.Activity = prevAct + t * (act - prevAct);
            }
            return out;
        }
        prevDelta = delta;
        prevLevel = level;
        prevAct = act;
        havePrev = true;
    }
    // The margin was never reached: only the lowest thresholds saw activity.
    if (havePrev) {
        out.LevelDb = prevLevel;
        out.Activity = prevAct;
    }
    return out;
}

double NoiseFloor(const std::vector<float>& x, int rate) {
    // Frames of 20 ms, for example 320 samples at 16000 Hz. A trailing partial frame is left out.
    const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(rate) / 50);  // 20 ms
    std::vector<double> levels;
    for (std::size_t i = 0; i + frame <= x.size(); i += frame) {
        double e = 0;
        for (std::size_t k = i; k < i + frame; ++k) e += static_cast<double>(x[k]) * x[k];
        levels.push_back(PowerToDb(e / static_cast<double>(frame)));
    }
    if (levels.empty()) return kAudioSilenceDb;
    // Index of the 10th percentile: with 25 frames idx is 2, the third-lowest frame level.
    // nth_element puts that element in place without sorting the rest.
    const std::size_t idx = levels.size() / 10;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(idx), levels.end());
    return levels[idx];
}

}  // namespace

// SampleCount and SampleRate are filled in even when the input is rejected. Null or empty input,
// or a non-positive rate, returns the defaults, which ClassifyAudio reports as no signal.
TAudioMetrics MeasureAudio(const float* samples, std::size_t count, int sampleRate) {
    TAudioMetrics m;
    m.SampleCount = count;
    m.SampleRate = sampleRate;
    if (count == 0 || samples == nullptr || sampleRate <= 0) return m;
    m.DurationSec = static_cast<double>(count) / sampleRate;

    double sum = 0, peak = 0;
    // The minimum and maximum start at the first sample, not at zero, so an all-positive signal
    // gets its true peak-to-peak.
    float lo = samples[0], hi = samples[0];
    std::size_t run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float s = samples[i];
        sum += s;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
        peak = std::max(peak, static_cast<double>(std::fabs(s)));
        // Only runs of two or more count. For 0.995, 0.995, 0.5, 1.0, 0.2 the first run adds 2 and
        // the single 1.0 adds nothing.
        if (std::fabs(s) >= kClipLevel) {
            ++run;
        } else {
            if (run >= 2) m.ClippedSamples += run;
            run = 0;
        }
    }
    // A run that reaches the last sample is never closed inside the loop, so it is counted here.
    if (run >= 2) m.ClippedSamples += run;
    m.ClipRatio = static_cast<double>(m.ClippedSamples) / static_cast<double>(count);
    m.PeakDbfs = AmplitudeToDb(peak);
    m.PeakToPeak = static_cast<double>(hi) - lo;
    m.DcOffset = sum / static_cast<double>(count);

    // The level and noise-floor measures work on a copy with the mean removed, so a DC offset
    // cannot raise the envelope or the frame power.
    std::vector<float> ac(samples, samples + count);
    for (float& s : ac) s = static_cast<float>(s - m.DcOffset);
    const TActiveLevel level = ActiveSpeechLevel(ac, sampleRate);
    m.ActiveLevelDbfs = level.LevelDb;
    m.ActivityRatio = level.Activity;
    m.NoiseFloorDbfs = NoiseFloor(ac, sampleRate);
    // When both levels sit at the floor the SNR is 0. That case is already caught as no signal by
    // ClassifyAudio.
    m.SnrDb = m.ActiveLevelDbfs - m.NoiseFloorDbfs;
    return m;
}

int ClassifyAudio(const TAudioMetrics& m, const TAudioThresholds& t) {
    if (m.DurationSec < t.MinDurationSec || m.PeakToPeak <= t.MinPeakToPeak || m.PeakDbfs < t.MinPeakDbfs ||
        m.ActivityRatio <= 0 || m.ActiveLevelDbfs <= kAudioSilenceDb)
        return kAudioNoSignal;
    if (m.ClipRatio > t.MaxClipRatio) return kAudioClipping;
    if (m.ActiveLevelDbfs < t.MinActiveLevelDbfs) return kAudioTooLow;
    if (m.SnrDb < t.MinSnrDb || m.NoiseFloorDbfs > t.MaxNoiseFloorDbfs) return kAudioNoisy;
    return kAudioOk;
}

// For a target of -26 dBFS: a level of -38 gives +12, a level of -28 gives 0 (within 3 dB), and a
// level of -70 gives 44, which is limited to +30.
int SuggestGainDb(const TAudioMetrics& m, double targetDbfs) {
    if (m.ActivityRatio <= 0 || m.ActiveLevelDbfs <= kAudioSilenceDb) return 0;
    const double diff = targetDbfs - m.ActiveLevelDbfs;
    if (std::fabs(diff) <= 3.0) return 0;
    return static_cast<int>(std::clamp(std::lround(diff), -30L, 30L));
}
