/*
 * Scores one examinee's answer package. Score checks the package and unpacks its sheet into a
 * temporary folder, reads the oral answers, and unpacks the files they name. Then, holding the
 * single kernel, it scores each answer in turn through ScoreAnswer and folds the results into a
 * level and a mean score. Jobs reach the workers through Post, which refuses them once Stop has
 * set FStopping. TakeKernel and GiveKernelBack pass the kernel between jobs one at a time,
 * KernelReady creates and starts it on first use, and FKernelPtrLock guards the pointer so Stop
 * can cancel its waits from another thread before ending it.
 */
#include "room/uRoomScorer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "content/uCompress7z.h"
#include "engines/uEngineEval.h"
#include "foundation/uCommUtil.h"
#include "foundation/uLogger.h"
#include "room/uPackageCheck.h"
#include "room/uRoomWorkers.h"

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

// Kernel codes that say the recording holds no usable speech (no file, not
// audio, silence, nothing recognisable); any other non-zero code is a fault
// of the scoring, not of the answer.
bool UnusableRecording(int ACode) {
    // These are codes the kernel returns. ScoreAnswer treats them as a finished answer that counts
    // as unusable, and treats any other non-zero code as a failure of the whole request.
    return ACode == 1001 || ACode == 1002 || ACode == 1003 || ACode == 1009;
}

// A name the sheet gives for a file in the package: one plain name, nothing
// 7-Zip would read as a switch, a list file or a wildcard.
bool PlainFileName(const std::string& AName) {
    // The length bound and the refusal of the dot names keep the name to one entry inside the
    // temporary folder.
    if (AName.empty() || AName.size() > 255 || AName == "." || AName == "..") return false;
    // A leading '-' or '@' is what 7-Zip reads as a switch or a list file.
    if (AName.front() == '-' || AName.front() == '@') return false;
    return std::none_of(AName.begin(), AName.end(), [](unsigned char c) {
        // Control characters, path separators, wildcards and the double quote, which would end the
        // quoted name in Score's filter, are refused. Non-ASCII UTF-8 bytes are cast to unsigned
        // char, so they are at least 0x80 and pass.
        return c < 0x20 || c == '/' || c == '\\' || c == '"' || c == '*' || c == '?';
    });
}

// A regular file itself, not a link an archive might carry.
bool PlainFile(const std::string& APath) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link unpacked from the package fails S_ISREG and
    // is treated as missing.
    return ::lstat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives the time left until ADeadline, clamped to zero once it has passed, so callers can test
// count() == 0 and use the value as a wait.
std::chrono::milliseconds Left(TClock::time_point ADeadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()));
}

}  // namespace

// One oral question of the sheet, merged from its recording entry and its scoring entry; Score
// fills in the file names and category, and ScoreAnswer fills in the results.
struct TRoomScorer::TAnswer {
    std::string QuestionId;
    std::string Recording;  // file name in the package; empty: none
    std::string Category;
    std::string Ppr;  // reference text or keyword list in the package; may be empty
    int Code = -1;    // kernel code; -1: no recording to score
    double Score = 0;
    int Verdict = 0;  // the quality gate's verdict
    // Usable stays false unless a score was read, so an answer with no recording or an
    // unusable-recording code counts as unusable.
    bool Usable = false;
};

// Only the workers are created here; the kernel is created when the first job needs it, so a
// missing kernel2 is just logged here and is refused per request by KernelReady.
TRoomScorer::TRoomScorer(TRoomSettings ASettings) : FSettings(std::move(ASettings)) {
    FWorkers = std::make_unique<TRoomWorkers>(FSettings.ScoringWorkers);
    std::error_code ec;
    if (fs::is_regular_file(fs::path(FSettings.KernelDir) / "kernel2", ec))
        GlobalLogInfo("examroom: scoring with the kernel in %s", FSettings.KernelDir.c_str());
    else
        GlobalLogWarning("examroom: no kernel2 in %s: evaluations will be refused",
                         FSettings.KernelDir.c_str());
}

TRoomScorer::~TRoomScorer() {
    Stop();
}

void TRoomScorer::Stop() {
    // Order matters: cancelling the kernel waits first lets a job blocked in ClientEval return so
    // the workers can stop, and only then is the kernel destroyed, under the same pointer lock
    // that KernelReady takes to install it.
    FStopping = true;
    {
        std::lock_guard<std::mutex> lock(FKernelPtrLock);
        if (FKernel) FKernel->CancelWaits();
    }
    if (FWorkers) FWorkers->Stop();  // no job holds the kernel from here on
    std::lock_guard<std::mutex> ptr(FKernelPtrLock);
    FKernel.reset();  // ends the kernel process
}

bool TRoomScorer::TakeKernel(TClock::time_point ADeadline) {
    std::unique_lock<std::mutex> lock(FKernelLock);
    // The predicate guards against spurious wakeups; false means the deadline passed while another
    // job held the kernel.
    if (!FKernelFree.wait_until(lock, ADeadline, [this] { return !FKernelBusy; })) return false;
    FKernelBusy = true;
    return true;
}

void TRoomScorer::GiveKernelBack() {
    {
        std::lock_guard<std::mutex> lock(FKernelLock);
        FKernelBusy = false;
    }
    FKernelFree.notify_one();
}

std::string TRoomScorer::TimedOut() const {
    // For example, with TimeLimit 170 this gives kTimedOut followed by （170秒）.
    return std::string(kTimedOut) + "（" + std::to_string(FSettings.ScoringTimeLimit) + "秒）";
}

bool TRoomScorer::Post(std::function<void()> AJob) {
    // FStopping is tested first so no job is queued once Stop has begun.
    return !FStopping && FWorkers->Post(std::move(AJob));
}

bool TRoomScorer::KernelReady(TClock::time_point ADeadline, std::string& AWhy) {
    const std::string dir = FSettings.KernelDir;
    // On first use the directory must hold an executable kernel2 and libchnUtil.so before a
    // TEngineEval is created; until these checks pass they repeat on every request.
    if (!FKernel) {
        std::error_code ec;
        const std::string exe = (fs::path(dir) / "kernel2").string();
        if (dir.empty() || !fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0 ||
            !fs::is_regular_file(fs::path(dir) / "libchnUtil.so", ec)) {
            AWhy = "评分内核不可用：" +
                   (dir.empty() ? std::string("没有设置内核目录") : dir + "中没有kernel2或libchnUtil.so");
            return false;
        }
        auto kernel = std::make_unique<TEngineEval>(dir, false);
        std::lock_guard<std::mutex> lock(FKernelPtrLock);
        FKernel = std::move(kernel);
        // If Stop ran while the kernel was being created, its cancel found no kernel, so the new
        // kernel's waits are cancelled here.
        if (FStopping) FKernel->CancelWaits();
    }
    // A kernel that is already running is reused as it is.
    if (FKernel->IsStarted()) return true;
    TEngineEvalWaits waits;
    // Starting may use at most 20 seconds for the handshake, and never more than the request has
    // left.
    waits.Handshake = std::min<std::chrono::milliseconds>(std::chrono::seconds(20), Left(ADeadline));
    FKernel->SetWaits(waits);
    if (!FKernel->Start()) {
        AWhy = "评分内核无法启动（" + dir + "）";
        return false;
    }
    return true;
}

bool TRoomScorer::ScoreAnswer(TAnswer& AAnswer, const std::string& ADistFile, TClock::time_point ADeadline,
                              std::string& AWhy) {
    // Waits are reset for each answer, and all the answers of a package share one deadline.
    TEngineEvalWaits waits;
    waits.Handshake = std::min<std::chrono::milliseconds>(std::chrono::seconds(20), Left(ADeadline));
    waits.ClientEval = Left(ADeadline);
    FKernel->SetWaits(waits);
    TEvalNode node;
    node.QuestionId = AAnswer.QuestionId;
    node.Param = AAnswer.Category;
    // The recording and the reference file sit beside the result file, in the temporary folder.
    node.WavFile = (fs::path(ADistFile).parent_path() / AAnswer.Recording).string();
    node.PprFile =
        AAnswer.Ppr.empty() ? std::string() : (fs::path(ADistFile).parent_path() / AAnswer.Ppr).string();
    node.DistDatFile = ADistFile;
    try {
        AAnswer.Code = FKernel->ClientEval(&node);
    } catch (const std::exception& e) {
        AWhy = "评分内核的回答无效（小题" + AAnswer.QuestionId + "）";
        GlobalLogError("examroom: %s: %s", AWhy.c_str(), e.what());
        return false;
    }
    // When the kernel gives no answer, the message names what ended the wait: Stop's cancel, the
    // deadline, or neither.
    if (AAnswer.Code == NO_ANSWER_RTN) {
        if (FStopping)
            AWhy = kStopping;
        else if (Left(ADeadline).count() == 0)
            AWhy = TimedOut();
        else
            AWhy = "评分内核没有回答（小题" + AAnswer.QuestionId + "）";
        return false;
    }
    // An unusable recording is an answer rather than a failure: Score stays 0 and Usable stays
    // false.
    if (UnusableRecording(AAnswer.Code)) return true;
    if (AAnswer.Code != 0) {
        AWhy = "评分内核无法评分小题" + AAnswer.QuestionId + "（错误码" + std::to_string(AAnswer.Code) + "）";
        return false;
    }
    std::ifstream in(ADistFile, std::ios::binary);
    // The kernel writes its result to ADistFile; parsing with exceptions off gives a discarded
    // value for bad JSON, which fails the is_object test.
    const nlohmann::json data = nlohmann::json::parse(in, nullptr, false);
    if (!data.is_object() || !data.contains("total_score") || !data["total_score"].is_number()) {
        AWhy = "评分内核没有写出小题" + AAnswer.QuestionId + "的评分数据";
        return false;
    }
    AAnswer.Score = data["total_score"].get<double>();
    const auto gate = data.find("gate");
    // A missing or malformed gate leaves Verdict at 0, so the answer counts as usable.
    if (gate != data.end() && gate->is_object() && gate->contains("verdict") &&
        (*gate)["verdict"].is_number_integer())
        AAnswer.Verdict = (*gate)["verdict"].get<int>();
    AAnswer.Usable = AAnswer.Verdict == 0;
    return true;
}

TScoreResult TRoomScorer::Score(const std::string& AExamineeID, TClock::time_point ADeadline) {
    TScoreResult r;
    // Every early return below leaves Ok false with a Message.
    const std::string package = FSettings.UploadDir + "/" + AExamineeID + ".oef";
    std::error_code ec;
    if (!fs::is_regular_file(package, ec)) {
        r.Message = "答卷包" + AExamineeID + ".oef不存在";
        return r;
    }
    TRoomTempDir temp;
    const std::string sheetName = AExamineeID + ".xml";
    const std::string sheetFile = temp.Path() + "/" + sheetName;
    TCompress7z zip(FSettings.ToolPath);
    // Only the sheet is unpacked at first; the files it names are unpacked once their names pass
    // PlainFileName.
    if (!zip.UnZipPackage(package, temp.Path(), sheetName, true, FSettings.PackagePassword)) {
        r.Message = "答卷包无法打开";
        return r;
    }
    pugi::xml_document doc;
    // A sheet that fails to parse, is a link, or lacks examination/answersheet gives an empty
    // node.
    const pugi::xml_node sheet = doc.load_file(sheetFile.c_str()) && PlainFile(sheetFile)
                                     ? doc.child("examination").child("answersheet")
                                     : pugi::xml_node();
    if (!sheet) {
        r.Message = "答卷包中没有可读的答卷" + sheetName;
        return r;
    }

    // Every oral answer once: the recordings the sheet holds, and the scoring
    // entries of questions whose recording may be missing.
    std::vector<TAnswer> answers;
    // Finds the answer for a question id or appends one, so a question listed in both answers and
    // evalinfo, or listed twice, gives a single entry. Each caller uses the returned reference
    // before the next push_back can move the vector.
    auto find = [&answers](const std::string& AId) -> TAnswer& {
        for (TAnswer& a : answers)
            if (a.QuestionId == AId) return a;
        answers.push_back({});
        answers.back().QuestionId = AId;
        return answers.back();
    };
    for (pugi::xml_node q : sheet.child("answers").children("question")) {
        if (std::string(q.attribute("type").value()) == "oral")
            find(q.attribute("id").value()).Recording = q.child_value();
    }
    // A scoring entry creates an answer even when the sheet holds no recording for it; such an
    // answer later counts as unusable.
    for (pugi::xml_node q : sheet.child("evalinfo").children("question")) {
        TAnswer& a = find(q.attribute("id").value());
        a.Category = q.attribute("category").value();
        a.Ppr = q.attribute("ppr").value();
    }
    // For example, the names a.wav and b.txt build the filter  "a.wav" "b.txt", which is passed to
    // 7-Zip where the sheet name was passed before.
    std::string filter;
    for (const TAnswer& a : answers) {
        for (const std::string* name : {&a.Recording, &a.Ppr}) {
            if (name->empty()) continue;
            if (!PlainFileName(*name)) {
                r.Message = "答卷中的文件名无效（小题" + a.QuestionId + "）";
                return r;
            }
            filter += " \"" + *name + "\"";
        }
    }
    if (!filter.empty() && !zip.UnZipPackage(package, temp.Path(), filter, true, FSettings.PackagePassword)) {
        r.Message = "答卷包中的录音无法解压";
        return r;
    }

    {
        // The kernel is taken only when there is something to score. giveBack returns it on every
        // exit from this block, early returns included, and is null when the kernel was not taken.
        if (!answers.empty() && !TakeKernel(ADeadline)) {
            r.Message = TimedOut();
            return r;
        }
        struct TGiveBack {
            TRoomScorer* Scorer;
            ~TGiveBack() {
                if (Scorer) Scorer->GiveKernelBack();
            }
        } giveBack{answers.empty() ? nullptr : this};
        if (FStopping) {
            r.Message = kStopping;
            return r;
        }
        // 7-Zip has a time-out of its own: the request's may have run out meanwhile.
        if (!answers.empty() && Left(ADeadline).count() == 0) {
            r.Message = TimedOut();
            return r;
        }
        if (!answers.empty() && !KernelReady(ADeadline, r.Message)) return r;
        for (size_t i = 0; i < answers.size(); ++i) {
            TAnswer& a = answers[i];
            // An answer without its recording file is skipped with Code -1, so it raises the level
            // without failing the package.
            if (a.Recording.empty() || !PlainFile(temp.Path() + "/" + a.Recording)) {
                GlobalLogWarning("examroom: %s: no recording of question %s in the package",
                                 AExamineeID.c_str(), a.QuestionId.c_str());
                continue;
            }
            // A missing reference file is dropped rather than failing the package, and the answer
            // is scored without it.
            if (!a.Ppr.empty() && !PlainFile(temp.Path() + "/" + a.Ppr)) {
                GlobalLogWarning("examroom: %s: %s of question %s is not in the package; scored without it",
                                 AExamineeID.c_str(), a.Ppr.c_str(), a.QuestionId.c_str());
                a.Ppr.clear();
            }
            if (FStopping) {
                r.Message = kStopping;
                return r;
            }
            // Each answer index gets its own result file, so each parse reads only its own
            // answer's output.
            const std::string dist = temp.Path() + "/room-score-" + std::to_string(i) + ".json";
            // Any scoring failure ends the whole package with that message, and the results of
            // earlier answers are not returned.
            if (!ScoreAnswer(a, dist, ADeadline, r.Message)) return r;
        }
    }

    double total = 0;
    nlohmann::json detail = nlohmann::json::array();
    for (const TAnswer& a : answers) {
        // Only code 0 adds to the total, but the mean divides by all the answers, so an unscored
        // answer counts as 0.
        if (a.Code == 0) total += a.Score;
        if (!a.Usable) ++r.Unusable;
        detail.push_back({{"QuestionId", a.QuestionId},
                          {"Category", a.Category},
                          {"Code", a.Code},
                          {"Score", a.Code == 0 ? std::lround(a.Score) : 0L},
                          {"Verdict", a.Verdict},
                          {"Usable", a.Usable}});
    }
    r.Answers = static_cast<int>(answers.size());
    if (r.Answers > 0) {
        // For example, with 4 answers of which 1 is unusable, the level is lround(25.0) = 25, and
        // scores 80, 90, 70 and 0 give lround(240 / 4) = 60.
        r.Level = static_cast<int>(std::lround(100.0 * r.Unusable / r.Answers));
        r.Score = static_cast<int>(std::lround(total / r.Answers));
    }
    // The replace handler swaps invalid UTF-8 in ids or categories taken from the sheet for a
    // replacement character instead of throwing.
    r.Detail = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.Ok = true;
    return r;
}
