#include "KernelService.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "AudioInput.h"
#include "KernelLog.h"
#include "ScoreModel.h"
#include "SpeechAnalysis.h"
#include "TextSyllables.h"
#include "platform/audiometrics/AudioMetrics.h"

namespace {

using json = nlohmann::ordered_json;

bool ReadWholeFile(const std::string& APath, std::string& AText) {
    std::ifstream in(APath, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    AText = ss.str();
    return true;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

double Round(double v, double AScale = 1000.0) {
    return std::round(v * AScale) / AScale;
}

// Written beside and renamed over the target so a reader never sees half a file.
bool WriteFileAtomic(const std::string& APath, const std::string& AText) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(APath);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    fs::path tmp = target;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << AText;
        out.flush();
        if (!out) return false;
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

std::string Reply(int AIdentity, int AErr, std::optional<double> AScore = std::nullopt) {
    json r;
    r["identity"] = AIdentity;
    r["err_code"] = AErr;
    if (AScore) r["total_score"] = *AScore;
    return r.dump();
}

// Reads an optional text member; a present member of another type is a bad request.
bool GetText(const nlohmann::json& AObj, const char* AKey, std::string& AOut) {
    auto it = AObj.find(AKey);
    if (it == AObj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    AOut = it->get<std::string>();
    return true;
}

bool GetIdentity(const nlohmann::json& AObj, int& AOut) {
    auto it = AObj.find("identity");
    if (it == AObj.end()) return true;
    if (!it->is_number_integer()) return false;
    AOut = it->get<int>();
    return true;
}

}  // namespace

int ScoreAnswer(const TEvalRequest& ARequest, json& AReport) {
    AReport = json::object();
    AReport["identity"] = ARequest.Identity;
    AReport["category"] = ARequest.Category;
    AReport["snd_file"] = ARequest.SndFile;

    std::vector<float> samples;
    std::string detail;
    switch (LoadAnalysisAudio(ARequest.SndFile, samples, detail)) {
        case TAudioLoad::Missing:
            KernelLog("Error", "recording missing: %s", ARequest.SndFile.c_str());
            return kKernelNoRecording;
        case TAudioLoad::Unreadable:
            KernelLog("Error", "recording unreadable: %s (%s)", ARequest.SndFile.c_str(), detail.c_str());
            return kKernelBadAudio;
        case TAudioLoad::Ok:
            break;
    }

    const TAudioMetrics audio = MeasureAudio(samples.data(), samples.size(), kAnalysisRate);
    const int verdict = ClassifyAudio(audio);
    const TSpeechMeasures speech = AnalyseSpeech(samples, kAnalysisRate);
    if (!speech.HasSpeech || verdict == kAudioNoSignal) {
        KernelLog("Warning", "no speech detected: %s", ARequest.SndFile.c_str());
        return kKernelNoSpeech;
    }

    std::optional<double> completeness;
    int textSyllables = 0;
    if (Lower(ARequest.Category) == "read_chapter" && !ARequest.PaperFile.empty()) {
        std::string text;
        if (!ReadWholeFile(ARequest.PaperFile, text) || (textSyllables = CountTextSyllables(text)) == 0) {
            KernelLog("Error", "reference text unreadable or empty: %s", ARequest.PaperFile.c_str());
            return kKernelBadReference;
        }
        completeness = std::min(1.0, static_cast<double>(speech.SyllableCount) / textSyllables);
    }

    TScoreModel model;
    std::string modelSource = "default";
    std::error_code ec;
    if (!ARequest.UserModelFile.empty() && std::filesystem::is_regular_file(ARequest.UserModelFile, ec)) {
        std::string text, error;
        // The client may name a file that is no model of ours: such a file is
        // logged and the default model used.
        if (!ReadWholeFile(ARequest.UserModelFile, text)) {
            KernelLog("Warning", "user model unreadable, default used: %s", ARequest.UserModelFile.c_str());
        } else if (!ApplyUserModel(text, model, error)) {
            KernelLog("Warning", "user model ignored (%s): %s", error.c_str(),
                      ARequest.UserModelFile.c_str());
        } else {
            modelSource = ARequest.UserModelFile;
        }
    }
    const TScoreParts score = ComputeScore(model, speech, audio, completeness);

    AReport["err_code"] = kKernelOk;
    AReport["duration_s"] = Round(speech.DurationSec);
    AReport["fluency"] = {{"speaking_time_s", Round(speech.SpeakingTimeSec)},
                          {"phonation_time_s", Round(speech.PhonationTimeSec)},
                          {"phonation_time_ratio", Round(speech.PhonationTimeRatio)},
                          {"pause_count", speech.PauseCount},
                          {"mean_pause_s", Round(speech.MeanPauseSec)},
                          {"run_count", speech.RunCount},
                          {"mean_length_of_run_s", Round(speech.MeanLengthOfRunSec)},
                          {"mean_length_of_run_syll", Round(speech.MeanLengthOfRunSyll)},
                          {"syllable_count", speech.SyllableCount},
                          {"speaking_rate_syll_per_s", Round(speech.SpeakingRate)},
                          {"articulation_rate_syll_per_s", Round(speech.ArticulationRate)},
                          {"speech_threshold_dbfs", Round(speech.SpeechThresholdDb, 10)}};
    AReport["quality"] = {{"active_level_dbfs", Round(audio.ActiveLevelDbfs, 10)},
                          {"noise_floor_dbfs", Round(audio.NoiseFloorDbfs, 10)},
                          {"snr_db", Round(audio.SnrDb, 10)},
                          {"peak_dbfs", Round(audio.PeakDbfs, 10)},
                          {"clip_ratio", Round(audio.ClipRatio, 1e6)},
                          {"activity_ratio", Round(audio.ActivityRatio)},
                          {"verdict", verdict}};
    if (completeness) {
        AReport["completeness"] = {{"text_syllables", textSyllables}, {"ratio", Round(*completeness)}};
    }
    json parts = {{"fluency", Round(score.Fluency)}, {"quality", Round(score.Quality)}};
    if (score.Completeness) parts["completeness"] = Round(*score.Completeness);
    AReport["scores"] = parts;
    AReport["model_source"] = modelSource;
    AReport["model"] = json::parse(ScoreModelJson(model));
    AReport["total_score"] = Round(score.Total, 10);
    return kKernelOk;
}

bool TKernelService::Handle(int AMsg, const std::string& AText, int& AReplyMsg, std::string& AReplyText) {
    switch (AMsg) {
        case kMsgHandshake:
            AReplyMsg = kMsgHandshake;
            AReplyText = "kx";
            return true;
        case kMsgClientEval:
            AReplyMsg = kMsgReply;
            AReplyText = ClientEval(AText);
            return true;
        case kMsgScoreCheck:
            AReplyMsg = kMsgReply;
            AReplyText = ScoreCheck(AText);
            return true;
        default:
            KernelLog("Warning", "message %d ignored", AMsg);
            return false;
    }
}

std::string TKernelService::ClientEval(const std::string& AText) {
    KernelLog("Info", "client eval request: %s", AText.c_str());
    nlohmann::json j = nlohmann::json::parse(AText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        KernelLog("Error", "client eval request is not a JSON object");
        return Reply(0, kKernelBadRequest);
    }
    TEvalRequest r;
    if (!GetIdentity(j, r.Identity)) return Reply(0, kKernelBadRequest);
    if (!GetText(j, "category", r.Category) || !GetText(j, "snd_file", r.SndFile) ||
        !GetText(j, "paper_file", r.PaperFile) || !GetText(j, "dist_file", r.DistFile) ||
        !GetText(j, "usermodel_file", r.UserModelFile)) {
        KernelLog("Error", "client eval request has a key of the wrong type");
        return Reply(r.Identity, kKernelBadRequest);
    }
    json report;
    int err = kKernelOk;
    try {
        err = ScoreAnswer(r, report);
    } catch (const std::exception& e) {
        KernelLog("Error", "scoring failed: %s", e.what());
        err = kKernelBadAudio;
    }
    if (err != kKernelOk) return Reply(r.Identity, err);
    const double total = report["total_score"].get<double>();
    if (!r.DistFile.empty() && !WriteFileAtomic(r.DistFile, report.dump(2))) {
        KernelLog("Error", "cannot write scoring data: %s", r.DistFile.c_str());
        return Reply(r.Identity, kKernelWriteFailed);
    }
    KernelLog("Info", "client eval done: identity %d, score %.1f", r.Identity, total);
    return Reply(r.Identity, kKernelOk, total);
}

std::string TKernelService::ScoreCheck(const std::string& AText) {
    KernelLog("Info", "score check request: %s", AText.c_str());
    nlohmann::json j = nlohmann::json::parse(AText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Reply(0, kKernelBadRequest);
    int identity = 0;
    std::string dist;
    if (!GetIdentity(j, identity)) return Reply(0, kKernelBadRequest);
    if (!GetText(j, "dist_file", dist)) return Reply(identity, kKernelBadRequest);
    std::string text;
    if (dist.empty() || !ReadWholeFile(dist, text)) return Reply(identity, kKernelNoScoreData);
    nlohmann::json data = nlohmann::json::parse(text, nullptr, false);
    if (data.is_discarded() || !data.is_object() || !data.contains("total_score") ||
        !data["total_score"].is_number())
        return Reply(identity, kKernelNoScoreData);
    return Reply(identity, kKernelOk, data["total_score"].get<double>());
}
