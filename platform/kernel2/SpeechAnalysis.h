// Voice activity and fluency measures of a 16 kHz mono recording.
//
// Frames of 25 ms every 10 ms; a frame is speech when its level exceeds
// max(noise floor + 6 dB, loud level - 30 dB, -60 dBFS), where the noise floor
// is the 10th and the loud level the 97th percentile of the frame levels.
// Speech stretches shorter than 50 ms are dropped; gaps shorter than 0.3 s
// are bridged, so every remaining gap between the first and the last speech
// is a pause (>= 0.3 s) and the stretches between pauses are runs.
//
// Syllable nuclei: peaks of the smoothed intensity contour inside runs that
// stand at least 2 dB above the dips to their neighbouring peaks, are voiced
// (normalised autocorrelation >= 0.45 at a pitch lag of 75-400 Hz) and lie
// at least 100 ms apart.
#pragma once

#include <vector>

// A stretch of the recording without speech, in seconds from its start.
struct TSilence {
    double StartSec = 0;
    double EndSec = 0;
};

struct TSpeechMeasures {
    double DurationSec = 0;         // whole recording
    double SpeakingTimeSec = 0;     // first speech onset to last offset
    double PhonationTimeSec = 0;    // speaking time minus pauses
    double PhonationTimeRatio = 0;  // phonation time / speaking time
    int PauseCount = 0;             // pauses >= 0.3 s between runs
    double MeanPauseSec = 0;
    int RunCount = 0;
    double MeanLengthOfRunSec = 0;
    double MeanLengthOfRunSyll = 0;
    int SyllableCount = 0;         // estimated syllable nuclei
    double SpeakingRate = 0;       // syllables / speaking time
    double ArticulationRate = 0;   // syllables / phonation time
    double SpeechThresholdDb = 0;  // frame level that counted as speech
    bool HasSpeech = false;
    // In time order: before the first run, the pauses, after the last run
    // (without speech, the whole recording).
    std::vector<TSilence> Silences;
};

TSpeechMeasures AnalyseSpeech(const std::vector<float>& ASamples, int ASampleRate);
