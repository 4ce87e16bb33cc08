// Maps the sub-scores of one answer (each 0..1) to a total of 0-100.
//
// Read aloud (a category with a reference text):
//   reading = w_accuracy * accuracy + w_word_order * word_order + w_fluency * fluency
//             + w_pronunciation * pronunciation
//   total   = 100 * (w_completeness * completeness + completeness * reading + w_quality * quality)
//             / (sum of the six weights)
// The sub-scores of the reading describe the part that was read, so they are
// credited in proportion to the share of the passage read: a fluent, accurate
// reading of half the passage is half a reading.
//
// Open answer (no reference):
//   total = 100 * (w_keywords * keywords + w_fluency * fluency + w_quality * quality) / (sum of the weights)
// with the keyword term (and its weight) left out when the item lists no keywords.
//
// Fluency = mean of  ramp(speaking rate, rate_low_wpm, rate_high_wpm),
//                    ramp(articulation rate, artic_low_wpm, artic_high_wpm),
//                    1 - ramp(share of word boundaries inside phrases with a pause, 0, inside_pause_max),
//                    1 - ramp(mean pause, pause_ok_s, pause_max_s),
//                    ramp(mean length of run in words, mlr_low_words, mlr_good_words)
// Quality = mean of  ramp(SNR, snr_low_db, snr_high_db), ramp(active level, level_low_db, level_high_db),
//                    1 - clip ratio / clip_max_ratio
// The quality gate: a recording that is clipped (the audio check's limit) or
// too noisy to score (SNR below gate_snr_db or noise floor above
// gate_noise_floor_dbfs) scores at most gate_cap; a silent one is not scored.
// ramp(v, lo, hi) is (v - lo) / (hi - lo) limited to 0..1. Every coefficient
// can be overridden by a flat JSON object with the same key names.
#pragma once

#include <optional>
#include <string>

#include "ReadingScore.h"
#include "platform/audiometrics/AudioMetrics.h"

struct TScoreModel {
    double w_completeness = 0.25;
    double w_accuracy = 0.20;
    double w_word_order = 0.10;
    double w_fluency = 0.20;
    double w_pronunciation = 0.15;
    double w_quality = 0.10;
    double w_keywords = 0.40;
    double rate_low_wpm = 50;
    double rate_high_wpm = 120;
    double artic_low_wpm = 80;
    double artic_high_wpm = 150;
    double inside_pause_max = 0.2;
    double pause_ok_s = 1.0;
    double pause_max_s = 3.0;
    double mlr_low_words = 2;
    double mlr_good_words = 8;
    double gop_low = -2.0;
    double gop_high = -0.3;
    double word_accept = 0.35;
    double run_words = 3;
    double confidence_full = 0.5;
    double snr_low_db = 5.0;
    double snr_high_db = 30.0;
    double level_low_db = -50.0;
    double level_high_db = -30.0;
    double clip_max_ratio = 0.01;
    double gate_snr_db = 10;
    double gate_noise_floor_dbfs = -35;
    double gate_cap = 50;

    TWordRules WordRules() const;
};

struct TSubScores {
    std::optional<double> Completeness, Accuracy, WordOrder, Pronunciation;  // read aloud
    std::optional<double> Keywords;                                          // open answer with keywords
    double Fluency = 0;
    double Quality = 0;
};

// Overrides the coefficients named in the JSON text; returns false (model
// unchanged) when the text is not a JSON object or a named value is not a
// number. Unknown keys are ignored.
bool ApplyUserModel(const std::string& AJson, TScoreModel& AModel, std::string& AError);

double FluencyScore(const TScoreModel& AModel, const TFluency& AFluency);
double QualityScore(const TScoreModel& AModel, const TAudioMetrics& AAudio);

// The gate's verdict (one of the audio check's codes) with the model's limits.
int GateVerdict(const TScoreModel& AModel, const TAudioMetrics& AAudio);

// The total; ACapped tells whether the gate verdict capped it.
double TotalScore(const TScoreModel& AModel, const TSubScores& AParts, int AGateVerdict, bool& ACapped);

// The model as a JSON object text (written beside the score so it can be reproduced).
std::string ScoreModelJson(const TScoreModel& AModel);
