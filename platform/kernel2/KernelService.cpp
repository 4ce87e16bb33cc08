/*
 * Serves the kernel's messages. Handle picks the work by message number: ClientEval checks and
 * parses a request with ParseEvalRequest, scores it with ScoreAnswer, and may write the full
 * report to dist_file. ScoreCheck reads the total back from such a report. Every reply is a
 * compact JSON object with identity, err_code and, on success, total_score. Scoring goes through
 * the recognizer obtained from TRecognizer::Shared and a score model that starts as the default
 * and may be replaced from a user model file per request.
 */
#include "KernelService.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "AudioInput.h"
#include "KernelFiles.h"
#include "KernelLog.h"
#include "ReadingScore.h"
#include "ReadingText.h"
#include "Recognizer.h"
#include "ScoreModel.h"
#include "SpeechAnalysis.h"
#include "TextSyllables.h"
#include "platform/audiometrics/AudioMetrics.h"

namespace {

using json = nlohmann::ordered_json;

// Reads a regular file of at most AMaxBytes. Anything else (a device such as
// /dev/zero, a pipe, a folder, a file too large) fails at once with ADetail
// saying why, before any of it is read.
bool ReadLimitedFile(const std::string& APath, size_t AMaxBytes, std::string& AText,
                     std::string* ADetail = nullptr) {
    // A local detail lets callers pass no pointer while ReadRegularFile still gets somewhere to
    // write its reason.
    std::string detail;
    const bool ok = ReadRegularFile(APath, AMaxBytes, AText, detail);
    if (ADetail) *ADetail = detail;
    return ok;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Rounds to 1 / AScale. For example, Round(2.71828, 100) = 2.72 and Round(0.12345) = 0.123.
double Round(double v, double AScale = 1000.0) {
    return std::round(v * AScale) / AScale;
}

// Written beside and renamed over the target so a reader never sees half a file.
bool WriteFileAtomic(const std::string& APath, const std::string& AText) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(APath);
    // The error here is not checked. If the folder cannot be made, opening the temporary file
    // fails and false is returned.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    fs::path tmp = target;
    // Example: /a/score.json is written as /a/score.json.tmp. Being in the same folder, the rename
    // that follows replaces the target in one step.
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << AText;
        out.flush();
        // A failed write or flush leaves the stream failed, which is reported as false before any
        // rename.
        if (!out) return false;
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

// Members keep insertion order (ordered_json): identity, err_code, then total_score only when
// AScore is given.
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
    // A missing or null member leaves AOut as it was, so the caller's default stands.
    if (it == AObj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    AOut = it->get<std::string>();
    return true;
}

bool GetIdentity(const nlohmann::json& AObj, int& AOut) {
    auto it = AObj.find("identity");
    if (it == AObj.end()) return true;
    // Only an integer JSON number is accepted. 3.5 or "3" makes the request bad.
    if (!it->is_number_integer()) return false;
    AOut = it->get<int>();
    return true;
}

}  // namespace

namespace {

json FluencyJson(const TFluency& AF) {
    return {{"word_count", AF.WordCount},
            {"speaking_time_s", Round(AF.SpeakingTimeSec)},
            {"pause_time_s", Round(AF.PauseTimeSec)},
            {"pause_count", AF.PauseCount},
            {"pauses_between_phrases", AF.PausesBetweenPhrases},
            {"pauses_inside_phrases", AF.PausesInsidePhrases},
            {"mean_pause_s", Round(AF.MeanPauseSec)},
            {"longest_pause_s", Round(AF.LongestPauseSec)},
            {"speaking_rate_wpm", Round(AF.SpeakingRateWpm, 10)},
            {"articulation_rate_wpm", Round(AF.ArticulationRateWpm, 10)},
            {"mean_length_of_run_words", Round(AF.MeanLengthOfRunWords)},
            {"inside_pause_share", Round(AF.InsidePauseShare)}};
}

// AReadAloud: a word's Confidence is the phone agreement (calibrated in the
// per-word results), else a lattice posterior.
json PathJson(const std::vector<TPathSeg>& APath, bool AReadAloud) {
    json out = json::array();
    for (const TPathSeg& s : APath) {
        json e;
        // Inserted speech carries only its text and times, with no reference index or score.
        if (s.Kind == TPathSeg::kInserted) {
            e["inserted"] = s.Text;
        } else {
            e["word"] = s.Text;
            if (s.RefIndex >= 0) e["ref_index"] = s.RefIndex;
            e[AReadAloud ? "phone_agreement" : "confidence"] = Round(s.Confidence);
            if (s.Gop) e["gop"] = Round(*s.Gop);
        }
        // Times are rounded to hundredths of a second, e.g. 1.23456 becomes 1.23.
        e["start_s"] = Round(s.StartSec, 100);
        e["end_s"] = Round(s.EndSec, 100);
        out.push_back(e);
    }
    return out;
}

// The recognised words in order; speech that matched no reference word shows as "[?]".
std::string PathText(const std::vector<TPathSeg>& APath) {
    std::string text;
    for (const TPathSeg& s : APath) {
        if (!text.empty()) text += ' ';
        text += s.Kind == TPathSeg::kInserted ? "[?]" : s.Text;
    }
    return text;
}

bool IsReadAloud(const std::string& ACategory) {
    // rfind at position 0 is a prefix test on the lowered text: "Reading" and "READ_ALOUD" match,
    // "reread" does not.
    return Lower(ACategory).rfind("read", 0) == 0;
}

}  // namespace

bool RequestWithinLimits(const std::string& AText, std::string& AError) {
    if (AText.size() > kMaxRequestBytes) {
        AError = "request of " + std::to_string(AText.size()) + " bytes is larger than the limit of " +
                 std::to_string(kMaxRequestBytes);
        return false;
    }
    // Counts brackets only outside string literals. A backslash skips the next character, so \"
    // does not end a string. Example: {"a":[1,{"b":"[["}]} peaks at depth 3, and the brackets
    // inside "[[" are ignored.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : AText) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The text is refused as soon as the limit is passed, before the JSON parser ever sees
            // the nesting.
            if (++depth > kMaxRequestDepth) {
                AError = "request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool DistFileAllowed(const std::string& ASndFile, const std::string& ADistFile) {
    namespace fs = std::filesystem;
    const fs::path snd(ASndFile), dist(ADistFile);
    if (!snd.is_absolute() || !dist.is_absolute()) return false;
    std::error_code ec;
    // weakly_canonical resolves symbolic links in the part of the path that exists. The allowed
    // root is the recording's own folder.
    const fs::path root = fs::weakly_canonical(snd, ec).parent_path().lexically_normal();
    if (ec || root.empty()) return false;
    const fs::path target = fs::weakly_canonical(dist, ec).lexically_normal();
    if (ec) return false;
    // Inside the folder, and not the folder itself or the recording.
    const fs::path rel = target.lexically_relative(root);
    // Example with root /data/seat1: /data/seat1/out/score.json gives out/score.json and passes.
    // /data/seat1 gives "." and /data/other/x gives ../other/x, and both are refused.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
    // A target equal to the recording is refused, so the report cannot overwrite the audio it came
    // from.
    return target != fs::weakly_canonical(snd, ec);
}

int ScoreAnswer(const TEvalRequest& ARequest, json& AReport) {
    // The report is rebuilt from scratch and first echoes the request's fields.
    AReport = json::object();
    AReport["identity"] = ARequest.Identity;
    AReport["category"] = ARequest.Category;
    AReport["snd_file"] = ARequest.SndFile;
    AReport["paper_file"] = ARequest.PaperFile;

    std::vector<float> samples;
    std::string detail;
    switch (LoadAnalysisAudio(ARequest.SndFile, samples, detail)) {
        case TAudioLoad::Missing:
            KernelLog("Error", "recording missing: %s (%s)", ARequest.SndFile.c_str(), detail.c_str());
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
    // Either the speech analysis finding no speech or the audio classifier's no-signal verdict
    // stops scoring.
    if (!speech.HasSpeech || verdict == kAudioNoSignal) {
        KernelLog("Warning", "no speech detected: %s", ARequest.SndFile.c_str());
        return kKernelNoSpeech;
    }

    // Read aloud with a reference text, or an open answer with an optional keyword list.
    const bool readAloud = IsReadAloud(ARequest.Category) && !ARequest.PaperFile.empty();
    std::string paperText;
    json keywordReport;
    std::string paperDetail;
    // For an open answer a read failure is not fatal: paperText stays empty and keyword parsing
    // gets empty text.
    if (!ARequest.PaperFile.empty() &&
        !ReadLimitedFile(ARequest.PaperFile, kMaxTextFileBytes, paperText, &paperDetail)) {
        if (readAloud) {
            KernelLog("Error", "reference text unreadable: %s (%s)", ARequest.PaperFile.c_str(),
                      paperDetail.c_str());
            return kKernelBadReference;
        }
        // An open answer is scored without its keywords; the scoring data says why.
        KernelLog("Warning", "keyword list unreadable, scored without: %s", ARequest.PaperFile.c_str());
        // This entry stays in the report unless parsed keywords replace it below.
        keywordReport = {{"listed", 0}, {"error", "keyword list unreadable: " + ARequest.PaperFile}};
    }
    std::vector<TRefWord> reference;
    std::vector<TKeyword> keywords;
    if (readAloud) {
        reference = SplitReference(paperText);
        if (reference.empty()) {
            KernelLog("Error", "reference text without words: %s", ARequest.PaperFile.c_str());
            return kKernelBadReference;
        }
    } else {
        keywords = ParseKeywords(paperText);
    }

    TScoreModel model;
    std::string modelSource = "default";
    std::error_code ec;
    // A named model file that is not a regular file is passed over without a log line, and the
    // default model is kept.
    if (!ARequest.UserModelFile.empty() && std::filesystem::is_regular_file(ARequest.UserModelFile, ec)) {
        std::string text, error;
        // The client may name a file that is no model of ours: such a file is
        // logged and the default model used.
        if (!ReadLimitedFile(ARequest.UserModelFile, kMaxTextFileBytes, text)) {
            KernelLog("Warning", "user model unreadable, default used: %s", ARequest.UserModelFile.c_str());
        } else if (!ApplyUserModel(text, model, error)) {
            KernelLog("Warning", "user model ignored (%s): %s", error.c_str(),
                      ARequest.UserModelFile.c_str());
        } else {
            modelSource = ARequest.UserModelFile;
        }
    }

    // Readiness is checked only after the audio and text checks, so their errors are reported
    // first.
    TRecognizer& recognizer = TRecognizer::Shared();
    if (!recognizer.Ready()) {
        KernelLog("Error", "no speech model: %s", recognizer.LoadError().c_str());
        return kKernelNoModel;
    }
    std::vector<TPathSeg> path;
    std::string error;
    const bool decoded = readAloud ? recognizer.AlignReading(samples, reference, path, error)
                                   : recognizer.RecognizeOpen(samples, path, error);
    if (!decoded) {
        KernelLog("Error", "recognition failed (%s): %s", error.c_str(), ARequest.SndFile.c_str());
        return kKernelRecognitionFailed;
    }

    TSubScores parts;
    // Quality and Fluency are always set. The other parts stay empty unless the chosen mode fills
    // them.
    parts.Quality = QualityScore(model, audio);
    json recognition;
    recognition["text"] = PathText(path);
    TFluency fluency;
    if (readAloud) {
        const TReadingResult r = ScoreReading(reference, path, model.WordRules(), speech.Silences);
        fluency = r.Fluency;
        parts.Completeness = r.Completeness;
        parts.Accuracy = r.Accuracy;
        parts.WordOrder = r.WordOrder;
        parts.Pronunciation = r.Pronunciation;
        recognition["reference_words"] = reference.size();
        recognition["words_read"] = r.ReadCount;
        recognition["inserted_words"] = r.InsertedWords;
        json words = json::array();
        for (const TWordResult& w : r.Words) {
            json e = {
                {"index", w.Index}, {"word", w.Written}, {"status", w.Status}, {"times_read", w.TimesRead}};
            // Timing and scores are written only for words read at least once. Unread words carry
            // index, text, status and a count of zero.
            if (w.TimesRead > 0) {
                e["start_s"] = Round(w.StartSec, 100);
                e["end_s"] = Round(w.EndSec, 100);
                e["confidence"] = Round(w.Confidence);
                if (w.Gop) e["gop"] = Round(*w.Gop);
                e["pronunciation"] = Round(w.Pronunciation);
            }
            words.push_back(e);
        }
        recognition["words"] = words;
    } else {
        // An empty reference list is passed because an open answer has no reference text.
        fluency = PathFluency({}, path, speech.Silences);
        std::vector<std::string> heard;
        heard.reserve(path.size());
        for (const TPathSeg& s : path) heard.push_back(s.Text);
        if (!keywords.empty()) {
            // found[k] answers keywords[k]. Coverage is found over listed, e.g. 3 of 4 gives 0.75.
            const std::vector<bool> found = FindKeywords(keywords, heard);
            json named = json::array(), missing = json::array();
            for (size_t k = 0; k < keywords.size(); ++k)
                (found[k] ? named : missing).push_back(keywords[k].Text);
            parts.Keywords = static_cast<double>(named.size()) / keywords.size();
            keywordReport = {{"listed", keywords.size()},
                             {"found", named},
                             {"missing", missing},
                             {"coverage", Round(*parts.Keywords)}};
        }
    }
    recognition["path"] = PathJson(path, readAloud);
    parts.Fluency = FluencyScore(model, fluency);
    bool capped = false;
    // TotalScore reports through capped whether the gate verdict limited the total.
    const int gate = GateVerdict(model, audio);
    const double total = TotalScore(model, parts, gate, capped);

    AReport["err_code"] = kKernelOk;
    AReport["kind"] = readAloud ? "read_aloud" : "open_answer";
    AReport["duration_s"] = Round(speech.DurationSec);
    AReport["recognition"] = recognition;
    if (!keywordReport.is_null()) AReport["keywords"] = keywordReport;
    AReport["fluency"] = FluencyJson(fluency);
    json acoustic = {{"speaking_time_s", Round(speech.SpeakingTimeSec)},
                     {"phonation_time_ratio", Round(speech.PhonationTimeRatio)},
                     {"pause_count", speech.PauseCount},
                     {"mean_pause_s", Round(speech.MeanPauseSec)},
                     {"syllable_count", speech.SyllableCount},
                     {"speaking_rate_syll_per_s", Round(speech.SpeakingRate)},
                     {"articulation_rate_syll_per_s", Round(speech.ArticulationRate)},
                     {"speech_threshold_dbfs", Round(speech.SpeechThresholdDb, 10)}};
    // The syllable count of the reference text is added only in read-aloud mode, where paperText
    // is the reference.
    if (readAloud) acoustic["reference_syllables"] = CountTextSyllables(paperText);
    AReport["speech"] = acoustic;
    AReport["quality"] = {{"active_level_dbfs", Round(audio.ActiveLevelDbfs, 10)},
                          {"noise_floor_dbfs", Round(audio.NoiseFloorDbfs, 10)},
                          {"snr_db", Round(audio.SnrDb, 10)},
                          {"peak_dbfs", Round(audio.PeakDbfs, 10)},
                          {"clip_ratio", Round(audio.ClipRatio, 1e6)},
                          {"activity_ratio", Round(audio.ActivityRatio)},
                          {"verdict", verdict}};
    json scores = json::object();
    // Parts left empty are skipped, so the scores object holds only what this mode computed.
    auto put = [&](const char* AKey, const std::optional<double>& AValue) {
        if (AValue) scores[AKey] = Round(*AValue);
    };
    put("completeness", parts.Completeness);
    put("accuracy", parts.Accuracy);
    put("word_order", parts.WordOrder);
    put("pronunciation", parts.Pronunciation);
    put("keywords", parts.Keywords);
    scores["fluency"] = Round(parts.Fluency);
    scores["quality"] = Round(parts.Quality);
    AReport["scores"] = scores;
    AReport["gate"] = {{"verdict", gate}, {"capped", capped}, {"cap", model.gate_cap}};
    AReport["model_source"] = modelSource;
    // The model is serialised and parsed back to embed it as an object. A parse error here throws,
    // and ClientEval catches it.
    AReport["model"] = json::parse(ScoreModelJson(model));
    // The total is rounded to tenths, e.g. 83.46 becomes 83.5. ClientEval reads this rounded value
    // back.
    AReport["total_score"] = Round(total, 10);
    return kKernelOk;
}

// Returns false for an unknown message number, leaving the reply outputs untouched. The handshake
// always answers with the same fixed text.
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

int ParseEvalRequest(const std::string& AText, TEvalRequest& ARequest) {
    // Reset first, so after a failure Identity holds either its default or the value parsed before
    // the failure.
    ARequest = TEvalRequest();
    std::string limitError;
    if (!RequestWithinLimits(AText, limitError)) {
        KernelLog("Error", "client eval request refused: %s", limitError.c_str());
        return kKernelBadRequest;
    }
    KernelLog("Info", "client eval request: %s", AText.c_str());
    // Parsing without exceptions: malformed text yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(AText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        KernelLog("Error", "client eval request is not a JSON object");
        return kKernelBadRequest;
    }
    // Identity is read before the other members so that later errors can echo it in the reply.
    if (!GetIdentity(j, ARequest.Identity)) return kKernelBadRequest;
    if (!GetText(j, "category", ARequest.Category) || !GetText(j, "snd_file", ARequest.SndFile) ||
        !GetText(j, "paper_file", ARequest.PaperFile) || !GetText(j, "dist_file", ARequest.DistFile) ||
        !GetText(j, "usermodel_file", ARequest.UserModelFile)) {
        KernelLog("Error", "client eval request has a key of the wrong type");
        return kKernelBadRequest;
    }
    // An empty or relative snd_file makes any dist_file fail the check in DistFileAllowed.
    if (!ARequest.DistFile.empty() && !DistFileAllowed(ARequest.SndFile, ARequest.DistFile)) {
        KernelLog("Error", "dist_file %s refused: not in the folder of the recording %s",
                  ARequest.DistFile.c_str(), ARequest.SndFile.c_str());
        return kKernelRefusedPath;
    }
    return kKernelOk;
}

std::string TKernelService::ClientEval(const std::string& AText) {
    TEvalRequest r;
    // A refused request is answered with whatever identity was read before the failure.
    if (const int err = ParseEvalRequest(AText, r); err != kKernelOk) return Reply(r.Identity, err);
    json report;
    int err = kKernelOk;
    // Any standard exception raised during scoring is logged and answered as kKernelBadAudio.
    try {
        err = ScoreAnswer(r, report);
    } catch (const std::exception& e) {
        KernelLog("Error", "scoring failed: %s", e.what());
        err = kKernelBadAudio;
    }
    if (err != kKernelOk) return Reply(r.Identity, err);
    const double total = report["total_score"].get<double>();
    // The report is written, indented by 2, only when dist_file was given. A failed write turns
    // the success into kKernelWriteFailed.
    if (!r.DistFile.empty() && !WriteFileAtomic(r.DistFile, report.dump(2))) {
        KernelLog("Error", "cannot write scoring data: %s", r.DistFile.c_str());
        return Reply(r.Identity, kKernelWriteFailed);
    }
    KernelLog("Info", "client eval done: identity %d, score %.1f", r.Identity, total);
    return Reply(r.Identity, kKernelOk, total);
}

std::string TKernelService::ScoreCheck(const std::string& AText) {
    std::string limitError;
    if (!RequestWithinLimits(AText, limitError)) {
        KernelLog("Error", "score check request refused: %s", limitError.c_str());
        // Before parsing there is no identity to echo, so 0 is sent.
        return Reply(0, kKernelBadRequest);
    }
    KernelLog("Info", "score check request: %s", AText.c_str());
    nlohmann::json j = nlohmann::json::parse(AText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Reply(0, kKernelBadRequest);
    int identity = 0;
    std::string dist;
    if (!GetIdentity(j, identity)) return Reply(0, kKernelBadRequest);
    if (!GetText(j, "dist_file", dist)) return Reply(identity, kKernelBadRequest);
    std::string text;
    std::string detail;
    // An empty dist_file gets kKernelNoScoreData without a log line. An unreadable one is logged
    // with the reason.
    if (dist.empty() || !ReadLimitedFile(dist, kMaxScoreDataBytes, text, &detail)) {
        if (!dist.empty())
            KernelLog("Error", "scoring data unreadable: %s (%s)", dist.c_str(), detail.c_str());
        return Reply(identity, kKernelNoScoreData);
    }
    nlohmann::json data = nlohmann::json::parse(text, nullptr, false);
    // Only a numeric total_score is checked; the rest of the stored report is not examined.
    if (data.is_discarded() || !data.is_object() || !data.contains("total_score") ||
        !data["total_score"].is_number())
        return Reply(identity, kKernelNoScoreData);
    return Reply(identity, kKernelOk, data["total_score"].get<double>());
}
