// Audio-quality measures of a recording, shared by the sound library's audio
// check and the scoring kernel. Plain C++: no Qt, no I/O.
//
// Definitions (all levels in dBFS: 0 dBFS is a full-scale square wave, i.e.
// an RMS of 1.0 for samples in -1..1; digital silence is reported as -120):
//
// - Active speech level (ITU-T P.56 method B): the signal envelope is the
//   rectified signal smoothed twice with a 30 ms time constant; a sample is
//   active while the envelope exceeds a threshold c or has exceeded it within
//   the last 200 ms (hangover). The level is the mean power over the active
//   samples at the threshold that sits 15.9 dB below that level.
//   ActivityRatio is the share of active samples at that threshold.
// - Noise floor: the 10th percentile of the RMS levels of 20 ms frames. In
//   speech with pauses it is the level of the pauses; under continuous noise
//   it is the noise level.
// - SNR: active speech level minus noise floor.
// - Clipping: samples with |x| >= 0.99 full scale that lie in runs of at least
//   two consecutive such samples (a single full-scale sample is a peak, a run
//   is a flattened top). ClipRatio = those samples / all samples.
//
// Verdict (ClassifyAudio), checked in this order, first match wins:
//   kAudioNoSignal  28689  empty (< 0.1 s), constant (peak-to-peak <= 2 LSB of
//                          16 bit), peak below -60 dBFS, or no active speech
//   kAudioClipping  28706  ClipRatio > 0.1 %
//   kAudioTooLow    28673  active speech level < -40 dBFS
//   kAudioNoisy     28679  SNR < 15 dB or noise floor > -45 dBFS
//   kAudioOk        0
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kAudioOk = 0;
constexpr int kAudioTooLow = 28673;    // 0x7001
constexpr int kAudioNoisy = 28679;     // 0x7007
constexpr int kAudioNoSignal = 28689;  // 0x7011
constexpr int kAudioClipping = 28706;  // 0x7022

constexpr double kAudioSilenceDb = -120.0;

struct TAudioMetrics {
    std::size_t SampleCount = 0;
    int SampleRate = 0;
    double DurationSec = 0;
    double PeakDbfs = kAudioSilenceDb;  // largest |x|, 0 dBFS = full scale
    double PeakToPeak = 0;              // max - min, in full-scale units (0..2)
    double DcOffset = 0;                // mean sample value
    double ActiveLevelDbfs = kAudioSilenceDb;
    double ActivityRatio = 0;  // 0..1
    double NoiseFloorDbfs = kAudioSilenceDb;
    double SnrDb = 0;
    std::size_t ClippedSamples = 0;  // samples inside clipped runs
    double ClipRatio = 0;            // ClippedSamples / SampleCount
};

struct TAudioThresholds {
    double MinDurationSec = 0.1;
    double MinPeakToPeak = 2.5 / 32768.0;  // constant when not above 2 LSB
    double MinPeakDbfs = -60.0;
    double MinActiveLevelDbfs = -40.0;
    double MaxClipRatio = 0.001;
    double MinSnrDb = 15.0;
    double MaxNoiseFloorDbfs = -45.0;
};

// Samples are mono, -1..1 (a 16-bit sample s is s / 32768).
TAudioMetrics MeasureAudio(const float* samples, std::size_t count, int sampleRate);

// One of the kAudio* codes.
int ClassifyAudio(const TAudioMetrics& m, const TAudioThresholds& t = {});

// Gain change in dB that would bring the active speech level to
// targetDbfs, rounded, limited to -30..+30; 0 when within 3 dB of the target
// or when there is no active speech.
int SuggestGainDb(const TAudioMetrics& m, double targetDbfs = -26.0);

// Level helpers: 20*log10(amplitude) / 10*log10(power), floored at kAudioSilenceDb.
double AmplitudeToDb(double amplitude);
double PowerToDb(double power);
