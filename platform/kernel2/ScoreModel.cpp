#include "ScoreModel.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace {

double Clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

double Ramp(double v, double lo, double hi) {
    return hi == lo ? (v >= hi ? 1.0 : 0.0) : Clamp01((v - lo) / (hi - lo));
}

std::vector<std::pair<const char*, double TScoreModel::*>> Fields() {
    return {{"w_fluency", &TScoreModel::w_fluency},
            {"w_quality", &TScoreModel::w_quality},
            {"w_completeness", &TScoreModel::w_completeness},
            {"ptr_low", &TScoreModel::ptr_low},
            {"ptr_high", &TScoreModel::ptr_high},
            {"rate_low", &TScoreModel::rate_low},
            {"rate_high", &TScoreModel::rate_high},
            {"pause_max_s", &TScoreModel::pause_max_s},
            {"mlr_good_syll", &TScoreModel::mlr_good_syll},
            {"snr_low_db", &TScoreModel::snr_low_db},
            {"snr_high_db", &TScoreModel::snr_high_db},
            {"level_low_db", &TScoreModel::level_low_db},
            {"level_high_db", &TScoreModel::level_high_db},
            {"clip_max_ratio", &TScoreModel::clip_max_ratio}};
}

}  // namespace

bool ApplyUserModel(const std::string& AJson, TScoreModel& AModel, std::string& AError) {
    nlohmann::json j = nlohmann::json::parse(AJson, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        AError = "not a JSON object";
        return false;
    }
    TScoreModel m = AModel;
    for (auto& [key, field] : Fields()) {
        auto it = j.find(key);
        if (it == j.end()) continue;
        if (!it->is_number()) {
            AError = std::string("\"") + key + "\" is not a number";
            return false;
        }
        m.*field = it->get<double>();
    }
    if (m.w_fluency < 0 || m.w_quality < 0 || m.w_completeness < 0 ||
        m.w_fluency + m.w_quality + m.w_completeness <= 0) {
        AError = "weights must be non-negative and not all zero";
        return false;
    }
    AModel = m;
    return true;
}

TScoreParts ComputeScore(const TScoreModel& AModel, const TSpeechMeasures& ASpeech,
                         const TAudioMetrics& AAudio, std::optional<double> ACompleteness) {
    TScoreParts p;
    const double ptr = Ramp(ASpeech.PhonationTimeRatio, AModel.ptr_low, AModel.ptr_high);
    const double rate = Ramp(ASpeech.SpeakingRate, AModel.rate_low, AModel.rate_high);
    const double pause =
        AModel.pause_max_s > 0 ? Clamp01(1.0 - ASpeech.MeanPauseSec / AModel.pause_max_s) : 1.0;
    const double mlr =
        AModel.mlr_good_syll > 0 ? Clamp01(ASpeech.MeanLengthOfRunSyll / AModel.mlr_good_syll) : 1.0;
    p.Fluency = (ptr + rate + pause + mlr) / 4.0;

    const double snr = Ramp(AAudio.SnrDb, AModel.snr_low_db, AModel.snr_high_db);
    const double level = Ramp(AAudio.ActiveLevelDbfs, AModel.level_low_db, AModel.level_high_db);
    const double clip =
        AModel.clip_max_ratio > 0 ? Clamp01(1.0 - AAudio.ClipRatio / AModel.clip_max_ratio) : 1.0;
    p.Quality = (snr + level + clip) / 3.0;

    double weighted = AModel.w_fluency * p.Fluency + AModel.w_quality * p.Quality;
    double weights = AModel.w_fluency + AModel.w_quality;
    if (ACompleteness) {
        p.Completeness = Clamp01(*ACompleteness);
        weighted += AModel.w_completeness * *p.Completeness;
        weights += AModel.w_completeness;
    }
    p.Total = weights > 0 ? 100.0 * weighted / weights : 0.0;
    return p;
}

std::string ScoreModelJson(const TScoreModel& AModel) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (auto& [key, field] : Fields()) j[key] = AModel.*field;
    return j.dump();
}
