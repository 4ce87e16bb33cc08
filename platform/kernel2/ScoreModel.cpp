/*
 * Turns the measures of one answer into 0..1 sub-scores and a weighted total of 0-100, and lets a
 * JSON object override any coefficient. A single table of key names and member pointers serves
 * both ApplyUserModel, which reads overrides, and ScoreModelJson, which writes the model, so each
 * coefficient is read and written under the same key. FluencyScore and QualityScore map measures
 * through linear ramps. GateVerdict classifies the audio with the model's limits, and TotalScore
 * combines the sub-scores, capping the total for a clipping or noisy verdict.
 */
#include "ScoreModel.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace {

double Clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Worked example: a rate of 85 wpm with lo 50 and hi 120 gives 35 / 70 = 0.5. When hi equals lo
// the ramp is a step (1 at or above hi, else 0), which avoids a division by zero.
double Ramp(double v, double lo, double hi) {
    return hi == lo ? (v >= hi ? 1.0 : 0.0) : Clamp01((v - lo) / (hi - lo));
}

// The order of this list is the key order of ScoreModelJson's output, because ordered_json keeps
// insertion order.
std::vector<std::pair<const char*, double TScoreModel::*>> Fields() {
    return {{"w_completeness", &TScoreModel::w_completeness},
            {"w_accuracy", &TScoreModel::w_accuracy},
            {"w_word_order", &TScoreModel::w_word_order},
            {"w_fluency", &TScoreModel::w_fluency},
            {"w_pronunciation", &TScoreModel::w_pronunciation},
            {"w_quality", &TScoreModel::w_quality},
            {"w_keywords", &TScoreModel::w_keywords},
            {"rate_low_wpm", &TScoreModel::rate_low_wpm},
            {"rate_high_wpm", &TScoreModel::rate_high_wpm},
            {"artic_low_wpm", &TScoreModel::artic_low_wpm},
            {"artic_high_wpm", &TScoreModel::artic_high_wpm},
            {"inside_pause_max", &TScoreModel::inside_pause_max},
            {"pause_ok_s", &TScoreModel::pause_ok_s},
            {"pause_max_s", &TScoreModel::pause_max_s},
            {"mlr_low_words", &TScoreModel::mlr_low_words},
            {"mlr_good_words", &TScoreModel::mlr_good_words},
            {"gop_low", &TScoreModel::gop_low},
            {"gop_high", &TScoreModel::gop_high},
            {"word_accept", &TScoreModel::word_accept},
            {"run_words", &TScoreModel::run_words},
            {"confidence_full", &TScoreModel::confidence_full},
            {"snr_low_db", &TScoreModel::snr_low_db},
            {"snr_high_db", &TScoreModel::snr_high_db},
            {"level_low_db", &TScoreModel::level_low_db},
            {"level_high_db", &TScoreModel::level_high_db},
            {"clip_max_ratio", &TScoreModel::clip_max_ratio},
            {"gate_snr_db", &TScoreModel::gate_snr_db},
            {"gate_noise_floor_dbfs", &TScoreModel::gate_noise_floor_dbfs},
            {"gate_cap", &TScoreModel::gate_cap}};
}

}  // namespace

TWordRules TScoreModel::WordRules() const {
    TWordRules r;
    r.GopLow = gop_low;
    r.GopHigh = gop_high;
    r.Accept = word_accept;
    // run_words is a double so that JSON can set it; lround rounds it to the nearest count, with
    // halves away from zero (2.5 gives 3).
    r.RunWords = static_cast<int>(std::lround(run_words));
    r.ConfidenceFull = confidence_full;
    return r;
}

bool ApplyUserModel(const std::string& AJson, TScoreModel& AModel, std::string& AError) {
    // Parsing with exceptions off turns invalid text into a discarded value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(AJson, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        AError = "not a JSON object";
        return false;
    }
    // Overrides go into a copy, so a failure part way through leaves AModel untouched.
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
    const double weights[] = {m.w_completeness,  m.w_accuracy, m.w_word_order, m.w_fluency,
                              m.w_pronunciation, m.w_quality,  m.w_keywords};
    // All weights must be non-negative. A positive fluency plus quality keeps both totals'
    // denominators above zero, because both branches of TotalScore always add these two weights.
    if (std::any_of(std::begin(weights), std::end(weights), [](double w) { return w < 0; }) ||
        m.w_fluency + m.w_quality <= 0 ||
        m.w_completeness + m.w_accuracy + m.w_word_order + m.w_fluency + m.w_pronunciation + m.w_quality <=
            0) {
        AError = "weights must be non-negative, and fluency and quality not both zero";
        return false;
    }
    AModel = m;
    return true;
}

double FluencyScore(const TScoreModel& AModel, const TFluency& AFluency) {
    // With no words, every ramp would judge empty measures, so fluency is simply 0.
    if (AFluency.WordCount == 0) return 0;
    // The five parts weigh equally. For example, a mean pause of 2 s with ok 1 and max 3
    // contributes 1 - 0.5 = 0.5.
    const double parts[] = {
        Ramp(AFluency.SpeakingRateWpm, AModel.rate_low_wpm, AModel.rate_high_wpm),
        Ramp(AFluency.ArticulationRateWpm, AModel.artic_low_wpm, AModel.artic_high_wpm),
        1.0 - Ramp(AFluency.InsidePauseShare, 0.0, AModel.inside_pause_max),
        1.0 - Ramp(AFluency.MeanPauseSec, AModel.pause_ok_s, AModel.pause_max_s),
        Ramp(AFluency.MeanLengthOfRunWords, AModel.mlr_low_words, AModel.mlr_good_words),
    };
    double sum = 0;
    for (double p : parts) sum += p;
    return sum / std::size(parts);
}

double QualityScore(const TScoreModel& AModel, const TAudioMetrics& AAudio) {
    const double snr = Ramp(AAudio.SnrDb, AModel.snr_low_db, AModel.snr_high_db);
    const double level = Ramp(AAudio.ActiveLevelDbfs, AModel.level_low_db, AModel.level_high_db);
    // A clip_max_ratio of zero or below drops the clip penalty (full credit). Example: a ratio of
    // 0.005 against 0.01 gives 0.5.
    const double clip =
        AModel.clip_max_ratio > 0 ? Clamp01(1.0 - AAudio.ClipRatio / AModel.clip_max_ratio) : 1.0;
    return (snr + level + clip) / 3.0;
}

int GateVerdict(const TScoreModel& AModel, const TAudioMetrics& AAudio) {
    TAudioThresholds t;
    t.MinActiveLevelDbfs = -200;  // a quiet answer is scored; its quality score says so
    t.MinSnrDb = AModel.gate_snr_db;
    t.MaxNoiseFloorDbfs = AModel.gate_noise_floor_dbfs;
    return ClassifyAudio(AAudio, t);
}

double TotalScore(const TScoreModel& AModel, const TSubScores& AParts, int AVerdict, bool& ACapped) {
    // The weighted sum and the sum of weights grow together; the total is their ratio times 100.
    double weighted = 0, weights = 0;
    auto add = [&](double w, double v) {
        weighted += w * Clamp01(v);
        weights += w;
    };
    if (AParts.Completeness) {
        const double c = Clamp01(*AParts.Completeness);
        add(AModel.w_completeness, c);
        // The four reading sub-scores are scaled by completeness, but their weights enter the
        // denominator in full. A missing sub-score counts as 0. With the default weights,
        // completeness 0.5 and every other score 1: 0.125 + 0.325 + 0.1 = 0.55 over 1.0, which is
        // 55.
        weighted += c * (AModel.w_accuracy * Clamp01(AParts.Accuracy.value_or(0)) +
                         AModel.w_word_order * Clamp01(AParts.WordOrder.value_or(0)) +
                         AModel.w_fluency * Clamp01(AParts.Fluency) +
                         AModel.w_pronunciation * Clamp01(AParts.Pronunciation.value_or(0)));
        weights += AModel.w_accuracy + AModel.w_word_order + AModel.w_fluency + AModel.w_pronunciation;
    } else {
        // The keyword weight joins the denominator only when the item has keywords.
        if (AParts.Keywords) add(AModel.w_keywords, *AParts.Keywords);
        add(AModel.w_fluency, AParts.Fluency);
    }
    add(AModel.w_quality, AParts.Quality);
    double total = weights > 0 ? 100.0 * weighted / weights : 0.0;
    // The cap only ever lowers a total. A noisy recording scoring 72 with gate_cap 50 ends at 50
    // with ACapped true; one scoring 40 stays at 40 with ACapped false.
    ACapped = (AVerdict == kAudioClipping || AVerdict == kAudioNoisy) && total > AModel.gate_cap;
    if (ACapped) total = AModel.gate_cap;
    return total;
}

std::string ScoreModelJson(const TScoreModel& AModel) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (auto& [key, field] : Fields()) j[key] = AModel.*field;
    return j.dump();
}
