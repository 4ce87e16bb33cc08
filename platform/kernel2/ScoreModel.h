// Maps the measures of one answer to a total score of 0-100.
//
//   fluency      = mean of  clamp((PhonationTimeRatio - ptr_low) / (ptr_high - ptr_low)),
//                           clamp((SpeakingRate - rate_low) / (rate_high - rate_low)),
//                           clamp(1 - MeanPauseSec / pause_max_s),
//                           clamp(MeanLengthOfRunSyll / mlr_good_syll)
//   quality      = mean of  clamp((SnrDb - snr_low_db) / (snr_high_db - snr_low_db)),
//                           clamp((ActiveLevelDbfs - level_low_db) / (level_high_db - level_low_db)),
//                           clamp(1 - ClipRatio / clip_max_ratio)
//   completeness = min(1, estimated syllables / syllables of the reference text)
//   total        = 100 * (w_fluency * fluency + w_quality * quality + w_completeness * completeness)
//                      / (w_fluency + w_quality + w_completeness)
// where clamp limits to 0..1 and the completeness term (and its weight) is
// left out when there is no reference text. Every coefficient can be
// overridden by a flat JSON object with the same key names.
#pragma once

#include <optional>
#include <string>

#include "SpeechAnalysis.h"
#include "platform/audiometrics/AudioMetrics.h"

struct TScoreModel {
    double w_fluency = 0.5;
    double w_quality = 0.2;
    double w_completeness = 0.3;
    double ptr_low = 0.5;
    double ptr_high = 0.9;
    double rate_low = 1.5;
    double rate_high = 4.0;
    double pause_max_s = 2.0;
    double mlr_good_syll = 12.0;
    double snr_low_db = 5.0;
    double snr_high_db = 30.0;
    double level_low_db = -50.0;
    double level_high_db = -30.0;
    double clip_max_ratio = 0.01;
};

struct TScoreParts {
    double Fluency = 0;
    double Quality = 0;
    std::optional<double> Completeness;
    double Total = 0;
};

// Overrides the coefficients named in the JSON text; returns false (model
// unchanged) when the text is not a JSON object or a named value is not a
// number. Unknown keys are ignored.
bool ApplyUserModel(const std::string& AJson, TScoreModel& AModel, std::string& AError);

TScoreParts ComputeScore(const TScoreModel& AModel, const TSpeechMeasures& ASpeech,
                         const TAudioMetrics& AAudio, std::optional<double> ACompleteness);

// The model as a JSON object text (written beside the score so it can be reproduced).
std::string ScoreModelJson(const TScoreModel& AModel);
