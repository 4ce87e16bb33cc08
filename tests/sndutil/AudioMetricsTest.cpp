// The audio-quality measures on signals of known level.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audiometrics/AudioMetrics.h"

namespace {

// Every signal here is built at 16 kHz; a duration of 1 s is 16000 samples.
constexpr int kRate = 16000;

// The sample count is seconds × kRate, truncated, so 2 s gives 32000 samples.
std::vector<float> Sine(double amplitude, double seconds, double hz = 440) {
    std::vector<float> v(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate));
    return v;
}

// The peak of an amplitude-0.1 sine is 20·log10(0.1) = -20 dBFS, and the active ratio is near 1
// because there are no pauses.
TEST(AudioMetricsTest, ActiveLevelIgnoresPauses) {
    // A sine of amplitude 0.1 has an RMS of -23.0 dBFS.
    auto tone = Sine(0.1, 2);
    auto m = MeasureAudio(tone.data(), tone.size(), kRate);
    EXPECT_NEAR(-23.0, m.ActiveLevelDbfs, 0.5);
    EXPECT_NEAR(1.0, m.ActivityRatio, 0.05);
    EXPECT_NEAR(-20.0, m.PeakDbfs, 0.1);

    // 1 s of tone plus 2 s of zeros gives 3 s with one third active, hence the ratio bounds of 0.3
    // to 0.45. The active level still measures about -23 because the pauses are left out.
    auto gapped = Sine(0.1, 1);
    gapped.resize(gapped.size() + size_t{2} * kRate, 0.0f);
    m = MeasureAudio(gapped.data(), gapped.size(), kRate);
    EXPECT_NEAR(-23.0, m.ActiveLevelDbfs, 1.5);
    EXPECT_GT(m.ActivityRatio, 0.3);
    EXPECT_LT(m.ActivityRatio, 0.45);
    EXPECT_EQ(kAudioSilenceDb, m.NoiseFloorDbfs);  // the pauses are digital silence
    EXPECT_EQ(kAudioOk, ClassifyAudio(m));
}

// 1 s of tone plus 1 s of zeros, with a 50 Hz hum laid over both seconds, so the pauses carry only
// the hum.
TEST(AudioMetricsTest, NoiseFloorAndSnr) {
    auto v = Sine(0.1, 1);
    v.resize(v.size() + kRate, 0.0f);
    // A steady hum at -43 dBFS under everything.
    const auto hum = Sine(0.01, 2, 50);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += hum[i];
    const auto m = MeasureAudio(v.data(), v.size(), kRate);
    EXPECT_NEAR(-43.0, m.NoiseFloorDbfs, 1.0);
    // SNR is exactly active level minus noise floor.
    EXPECT_NEAR(m.ActiveLevelDbfs - m.NoiseFloorDbfs, m.SnrDb, 1e-9);
    EXPECT_EQ(kAudioNoisy, ClassifyAudio(m));  // floor above -45 dBFS
}

TEST(AudioMetricsTest, ClippingCountsRunsNotSinglePeaks) {
    auto v = Sine(0.3, 1);
    // Single full-scale samples every 400 samples from index 100 must not count as clipping.
    for (std::size_t i = 100; i < v.size(); i += 400) v[i] = 1.0f;  // lone peaks
    auto m = MeasureAudio(v.data(), v.size(), kRate);
    EXPECT_EQ(0u, m.ClippedSamples);
    // Runs of three -1.0 samples start at 200, 600, …, 15800: that is 40 runs of 3 samples, or 120
    // clipped samples.
    for (std::size_t i = 200; i + 3 < v.size(); i += 400) v[i] = v[i + 1] = v[i + 2] = -1.0f;  // flat tops
    m = MeasureAudio(v.data(), v.size(), kRate);
    EXPECT_EQ(3u * 40u, m.ClippedSamples);
    EXPECT_EQ(kAudioClipping, ClassifyAudio(m));
}

TEST(AudioMetricsTest, VerdictsAndGainSuggestion) {
    const std::vector<float> empty;
    // An empty buffer is reported as no signal.
    EXPECT_EQ(kAudioNoSignal, ClassifyAudio(MeasureAudio(empty.data(), 0, kRate)));
    // A constant 0.25 offset never varies, so it also counts as no signal, and its gain suggestion
    // is 0.
    const std::vector<float> dc(kRate, 0.25f);
    EXPECT_EQ(kAudioNoSignal, ClassifyAudio(MeasureAudio(dc.data(), dc.size(), kRate)));
    const auto quiet = Sine(0.002, 1);  // -57 dBFS
    const auto mq = MeasureAudio(quiet.data(), quiet.size(), kRate);
    EXPECT_EQ(kAudioTooLow, ClassifyAudio(mq));
    // From -57 dBFS, the roughly -26 dBFS level that the fine case accepts is about 31 dB away,
    // more than the 30 returned.
    EXPECT_EQ(30, SuggestGainDb(mq));  // limited
    const auto fine = Sine(0.07, 1);   // about -26 dBFS
    EXPECT_EQ(0, SuggestGainDb(MeasureAudio(fine.data(), fine.size(), kRate)));
    // -9 dBFS plus the suggested -17 dB lands near -26 dBFS, the level where the fine case gets 0.
    const auto loud = Sine(0.5, 1);  // -9 dBFS
    EXPECT_EQ(-17, SuggestGainDb(MeasureAudio(loud.data(), loud.size(), kRate)));
    EXPECT_EQ(0, SuggestGainDb(MeasureAudio(dc.data(), dc.size(), kRate)));
}

}  // namespace
