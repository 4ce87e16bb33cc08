/*
 * Implements the page's sound commands: asynchronous and synchronous playback, video stubs,
 * recording of answers and audio tests, the audition verdict and the audio quality check.
 * Asynchronous commands clear the engine's hooks with ResetEngineEvent and install their own, each
 * wrapped by Guarded around the command's FLife token, so engine notifications drive the end
 * handlers that update the window (NotifyUISync) and answer the page (NotifyJsCmdEnd) before
 * SetIsInCmd(false). Stop sends the engine's end to an after-stop handler that does not answer the
 * page. Skip stops the engine and keeps the normal end path. ForceEnd finishes a command whose
 * engine never reported. A finished answer recording is written to the answer sheet and packed
 * asynchronously before the command ends.
 */
#include "commands/uCmdMedia.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "content/uAnswerXML.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uStuInfo.h"
#include "engines/uEngineBase.h"
#include "engines/uEngineManager.h"
#include "foundation/uCommFunc.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uPathGuard.h"
#include "foundation/uTextUtil.h"
#include "service/uServiceManager.h"

namespace {

// Callback data that selects audition playback (wave form, cursor and voice-adjust panel instead
// of energy) and marks it for the end handlers.
const char* const kListenAudition = "_listenaudition";
// Callback data that makes WMPLAYEND carry 1 instead of 0.
const char* const kContinuation = "_continuation";
// File name of the audio-test recording. It is placed in the examinee's answer folder by both the
// record and the check-audio commands.
const char* const kAudioTestFile = "AudioTest.wov";

// Panel modes of WMVOICEADJUST and WMWAVEFORM.
constexpr int kPanelTestRecording = 1;
constexpr int kPanelTestRecordingEnded = 2;
constexpr int kPanelAuditionPlayback = 5;
constexpr int kPanelAuditionPlaybackEnded = 6;
// Last field of WMWAVEFORM: audition scanning and test recording report their wave forms under
// different modes.
constexpr int kWaveAuditionScan = 2;
constexpr int kWaveTestRecording = 1;

// Splits on '|' and needs at least ANeeded fields; extra fields are kept and ignored by the
// callers. For example "cb|a.wav" with ANeeded 2 gives {"cb","a.wav"}, while "cb" raises
// invalid_argument naming the command.
std::vector<std::string> SplitArgs(const std::string& CmdArgs, size_t ANeeded, const char* ACmd) {
    std::vector<std::string> fields = SplitByDelimiter(CmdArgs, "|");
    if (fields.size() < ANeeded) {
        throw std::invalid_argument(std::string(ACmd) + ": " + std::to_string(ANeeded) +
                                    " fields expected in '" + CmdArgs + "'");
    }
    return fields;
}

// The record length field: decimal seconds, in tenths of a second.
int RecordLenTenths(const std::string& AField) {
    int64_t seconds = 0;
    if (!TryToInt64(AField, seconds)) {
        throw std::invalid_argument("TCmdRecord: length field is not an integer: '" + AField + "'");
    }
    // The progress wait counts milliseconds (tenths x 100) in an int.
    if (seconds > INT_MAX / 1000 || seconds < INT_MIN / 1000) {
        throw std::out_of_range("TCmdRecord: length field out of range: '" + AField + "'");
    }
    // Example: "12" passes the check and gives 120 tenths, which the record command later turns
    // into a 12000 ms progress wait.
    return static_cast<int>(seconds * 10);
}

// Keeps only the last path component, e.g. "/ans/q1.wav" gives "q1.wav"; that is the name written
// into the answer sheet.
std::string FileNamePart(const std::string& APath) {
    return std::filesystem::path(APath).filename().string();
}

// Milliseconds since local midnight: the time stamp of the audition wave form.
int TimeOfDayMs() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // Example: at 09:30:15.250 local time this gives ((9*60+30)*60+15)*1000+250 = 34215250.
    return ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + static_cast<int>(ms);
}

// Raises rather than returning null, so a command that runs without an engine fails with an
// exception instead of a crash.
TEngineBase& EngineOf(TServiceManager* AServMngr) {
    if (AServMngr == nullptr || AServMngr->EngineMgr() == nullptr ||
        AServMngr->EngineMgr()->EngineHelper() == nullptr) {
        throw std::runtime_error("no sound engine");
    }
    return *AServMngr->EngineMgr()->EngineHelper();
}

// An engine event handler that does nothing once its command is gone: the
// engine keeps a command's hooks until the next command resets them, and a
// late notification must not reach a destroyed command.
template <typename F>
auto Guarded(const std::shared_ptr<int>& ALife, F AProc) {
    // The weak pointer does not keep the command's token alive: once the owner's destructor resets
    // FLife, lock() fails and the call is dropped.
    return [life = std::weak_ptr<int>(ALife), proc = std::move(AProc)](auto&&... AArgs) {
        if (life.lock()) proc(std::forward<decltype(AArgs)>(AArgs)...);
    };
}

}  // namespace

// ---------------------------------------------------------------- TCmdPlay

TCmdPlay::TCmdPlay(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdPlay", CmdArgs, AServMngr), FLife(std::make_shared<int>(0)) {
    // Arguments are "callback|sound": the callback data is sent back to the page, and the sound
    // name is resolved to a path by the service manager.
    const std::vector<std::string> fields = SplitArgs(CmdArgs, 2, "TCmdPlay");
    FCallBackData = fields[0];
    FPlayFile = FServMngr->GetSoundFile(fields[1]);
    TEngineBase& engine = EngineOf(FServMngr);
    // Clears the previous command's hooks before installing this one's, so no earlier command's
    // handler answers for this playback.
    engine.ResetEngineEvent();
    engine.SetOnPlayBegin(Guarded(FLife, [this](int FileLen) { NotifyUISync({WMPLAYBEGIN, FileLen}); }));
    // Energy is reported only for ordinary playback; audition playback reports a wave form and a
    // cursor position instead.
    if (!IsListenAudition()) {
        engine.SetOnSndEnergy(Guarded(FLife, [this](int Time, int Energy) {
            NotifyUIASync({WMPLAYENERGY, Time, Energy});
        }));
    }
    engine.SetOnPlayAffaireEnd(Guarded(FLife, [this] { DoPlayEnd(); }));
    if (IsListenAudition()) {
        engine.SetOnSndScanFileBegin(Guarded(FLife, [this] {
            NotifyUISync({WMWAVEFORM, TimeOfDayMs(), std::string(), kWaveAuditionScan});
        }));
        NotifyUISync({WMVOICEADJUST, true, kPanelAuditionPlayback});
        // Each wave-form chunk is appended followed by '|': chunks "a" and "b" build "a|b|", and
        // the scan-end handler below drops the final '|' to send "a|b".
        engine.SetOnSndWaveForm(Guarded(FLife, [this](int, const std::string& WaveForm) {
            FWaveData += WaveForm;
            FWaveData += "|";
        }));
        engine.SetOnSndScanFileEnd(Guarded(FLife, [this] {
            if (!FWaveData.empty() && FWaveData.back() == '|') FWaveData.pop_back();
            NotifyUISync({WMWAVEFORM, TimeOfDayMs(), FWaveData, kWaveAuditionScan});
        }));
        engine.SetOnSndPositionChanged(Guarded(FLife, [this](double Pos) {
            NotifyUISync({WMWAVECURSOR, Pos});
        }));
    }
}

TCmdPlay::~TCmdPlay() {
    // Resetting the token first makes every hook this command left on the engine do nothing from
    // now on.
    FLife.reset();
}

bool TCmdPlay::IsListenAudition() const {
    return FCallBackData == kListenAudition;
}

std::string TCmdPlay::Execute() {
    TCmdBase::Execute();
    std::error_code ec;
    if (std::filesystem::is_regular_file(FPlayFile, ec)) {
        if (IsListenAudition()) {
            EngineOf(FServMngr).PlayWithWave(FPlayFile);
        } else {
            EngineOf(FServMngr).Play(FPlayFile);
        }
    } else {
        GlobalLogWarning("TCmdPlay: 播放文件不存在: %s", FPlayFile.c_str());
        NotifyJsCmdEnd("OnPlayEnd", FCallBackData);
        SetIsNeedForceEnd(true);
        ForceEnd();
        NotifyUISync({WMAUDIOFILEMISSING, 0});
    }
    return "";
}

void TCmdPlay::DoPlayEnd() {
    GlobalLogInfo("DoPlayEnd begin");
    // The window always hears of the end; the page is answered below only when the command was not
    // stopped.
    NotifyUISync({WMPLAYEND, FCallBackData == kContinuation ? 1 : 0});
    if (!Stoped()) {
        NotifyJsCmdEnd("OnPlayEnd", FCallBackData);
        if (IsListenAudition()) NotifyUISync({WMVOICEADJUST, true, kPanelAuditionPlaybackEnded});
    }
    // Ends the command last, after both notifications.
    SetIsInCmd(false);
    GlobalLogInfo("OnPlayEnd end");
}

void TCmdPlay::StopInner() {
    TCmdBase::StopInner();
    TEngineBase& engine = EngineOf(FServMngr);
    // Replaces all hooks so the engine's end report goes to DoPlayEndAfterStop, which does not
    // answer the page.
    engine.ResetEngineEvent();
    engine.SetOnPlayAffaireEnd(Guarded(FLife, [this] { DoPlayEndAfterStop(); }));
    // When the engine takes the stop request, the command waits for its end report and is flagged
    // so ForceEnd can still finish it; when it refuses, the command ends here.
    if (engine.PlayStop()) {
        SetIsNeedForceEnd(true);
    } else {
        GlobalLogInfo("PlayStop失败 PlayEndAfterStop begin");
        NotifyUISync({WMPLAYEND, 0});
        SetIsInCmd(false);
        GlobalLogInfo("PlayStop失败 PlayEndAfterStop end");
    }
}

void TCmdPlay::DoPlayEndAfterStop() {
    GlobalLogInfo("DoPlayEndAfterStop begin");
    NotifyUISync({WMPLAYEND, 0});
    if (IsListenAudition()) NotifyUISync({WMVOICEADJUST, true, kPanelAuditionPlaybackEnded});
    SetIsInCmd(false);
    GlobalLogInfo("DoPlayEndAfterStop end");
}

void TCmdPlay::SkipInner() {
    // Leaves this command's hooks in place, so an end the engine reports after the stop takes the
    // normal DoPlayEnd path, page callback included.
    EngineOf(FServMngr).PlayStop();
}

void TCmdPlay::ForceEnd() {
    TCmdBase::ForceEnd();
    // Acts only on a command flagged by Stop or a missing file that has not ended yet; otherwise
    // the base handling is all there is.
    if (IsNeedForceEnd() && IsInCmd()) {
        if (FServMngr != nullptr && FServMngr->EngineMgr() != nullptr)
            FServMngr->EngineMgr()->EngineHelper()->ResetEngineEvent();
        SetIsInCmd(false);
        NotifyUISync({WMPLAYEND, 0});
    }
}

// ---------------------------------------------------------------- TCmdPlayStop

TCmdPlayStop::TCmdPlayStop(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdPlayStop", CmdArgs, AServMngr), FCallBackData(CmdArgs) {}

TCmdPlayStop::~TCmdPlayStop() = default;

// Does not touch the engine: it answers the page with OnPlayEnd using its own arguments as
// callback data and ends at once.
std::string TCmdPlayStop::Execute() {
    TCmdBase::Execute();
    NotifyJsCmdEnd("OnPlayEnd", FCallBackData);
    SetIsInCmd(false);
    return "";
}

// ---------------------------------------------------------------- TCmdPlayVideo

TCmdPlayVideo::TCmdPlayVideo(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdPlayVideo", CmdArgs, AServMngr), FCallBackData(CmdArgs) {}

TCmdPlayVideo::~TCmdPlayVideo() = default;

// Ends at once without playing anything; the page is answered with OnPlayVideoEnd only when the
// command is skipped.
std::string TCmdPlayVideo::Execute() {
    TCmdBase::Execute();
    SetIsInCmd(false);
    return "";
}

void TCmdPlayVideo::SkipInner() {
    NotifyJsCmdEnd("OnPlayVideoEnd", FCallBackData);
    SetIsInCmd(false);
}

// ---------------------------------------------------------------- TCmdSyncPlay

TCmdSyncPlay::TCmdSyncPlay(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdSyncPlay", CmdArgs, AServMngr), FPlayFile(AServMngr->GetSoundFile(CmdArgs)) {}

TCmdSyncPlay::~TCmdSyncPlay() = default;

// Blocks the page's call until the sound has ended while the window keeps processing events
// through SyncDelay.
std::string TCmdSyncPlay::Execute() {
    TCmdBase::Execute();
    try {
        TEngineBase& engine = EngineOf(FServMngr);
        // The sound plays on a worker; the page's call returns once it has
        // ended, and the window keeps working meanwhile.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        TExecuteThread player(
            true, false,
            [&engine, file = FPlayFile, ended] {
                // The guard's destructor sets the flag and wakes SyncDelay whether SyncPlay
                // returns or throws, so the wait below always ends.
                struct TEnded {
                    std::atomic<bool>& Flag;
                    ~TEnded() {
                        Flag.store(true);
                        WakeSyncDelay();
                    }
                } guard{*ended};
                engine.SyncPlay(file);
            },
            "FSyncPlay");
        player.Start();
        // Polls the shared flag; the worker is joined afterwards with WaitFor, so the engine
        // reference captured by the worker stays valid.
        SyncDelay(0, 0, [ended](int, int) { return ended->load(); });
        player.WaitFor();
    } catch (...) {
        // An exception still ends the command before it reaches the caller.
        SetIsInCmd(false);
        throw;
    }
    SetIsInCmd(false);
    return "";
}

// ---------------------------------------------------------------- TCmdRecord

TCmdRecord::TCmdRecord(TRecordPurpose Purpose, const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdRecord", CmdArgs, AServMngr), FPurpose(Purpose), FLife(std::make_shared<int>(0)) {
    // Arguments are six '|' fields: callback data, length in seconds, recording, scoring data
    // file, reference file and category parameter. "cb|12|a.wav|a.dat|p.ppr|x" gives FFileLen 120.
    const std::vector<std::string> fields = SplitArgs(CmdArgs, 6, "TCmdRecord");
    FCallBackData = fields[0];
    FFileLen = RecordLenTenths(fields[1]);
    FSoundFile = fields[2];
    FDatFile = fields[3];
    FPprFile = fields[4];
    FParam = fields[5];
    FErrType = cet_RecErr;
}

TCmdRecord::~TCmdRecord() {
    // Resetting the token first drops any late engine hook and the packing callback, which holds
    // only a weak copy of it.
    FLife.reset();
    // A destructor must not throw, so a failure to stop the progress wait is only logged.
    try {
        StopProgress();
    } catch (...) {
        GlobalLogError("TCmdRecord.Destroy err: %s", ExceptionText(std::current_exception()).c_str());
    }
    FBaseWaitCmd.reset();
}

std::string TCmdRecord::AnswerDir() const {
    return FServMngr->DatStruct()->StuAnsPath();
}

std::string TCmdRecord::UserModelFile() const {
    // Example: answer folder "/ans/" and examinee "E01" give "/ans/E01.irp".
    return AnswerDir() + FServMngr->StuInfo()->ExamineeId() + ".irp";
}

void TCmdRecord::HookRecordEvents(TEngineBase& AEngine) {
    AEngine.SetOnSndEnergy(Guarded(FLife, [this](int Time, int Energy) {
        NotifyUISync({WMRECORDENERGY, Time, Energy});
    }));
    AEngine.SetOnRecordEnd(Guarded(FLife, [this] { DoRecordEnd(); }));
    AEngine.SetOnRecordErr(Guarded(FLife, [this] { DoRecordErr(); }));
}

// Returns the first disallowed file with a short description, or an empty string when every
// checked file is allowed. Plain recordings check only the recording; answer recordings also check
// non-empty scoring data (answer folder) and reference (answer or paper folder) files.
std::string TCmdRecord::RefusedPath() const {
    if (FPurpose == rp_AudioTest) return "";  // the client names that file itself
    const TDataStruct& ds = *FServMngr->DatStruct();
    const std::vector<std::string> answer{ds.StuAnsPath()};
    const std::vector<std::string> answerOrPaper{ds.StuAnsPath(), ds.StuPaperPath()};
    if (!IsPathInside(FSoundFile, answer)) return "the recording " + FSoundFile;
    if (FPurpose != rp_Answer) return "";
    if (!FDatFile.empty() && !IsPathInside(FDatFile, answer)) return "the scoring data file " + FDatFile;
    if (!FPprFile.empty() && !IsPathInside(FPprFile, answerOrPaper)) return "the reference file " + FPprFile;
    return "";
}

std::string TCmdRecord::Execute() {
    TCmdBase::Execute();
    // The page names the files the recording and its scoring write and read:
    // they must lie in the examinee's folders (links and ".." resolved), or
    // nothing is recorded and the page hears of the failure.
    if (const std::string refused = RefusedPath(); !refused.empty()) {
        std::string text = "record refused: " + refused + " is outside the examinee's answer folder";
        GlobalLogError("TCmdRecord.Execute err: %s", text.c_str());
        NotifyJsCmdEnd("OnRecordErr", FCallBackData);
        SetIsInCmd(false);
        return text;
    }
    try {
        if (FPurpose == rp_AudioTest) {
            // An audio test always lasts 10 tenths and uses a fixed 10000 ms audition wait; other
            // purposes wait FFileLen*100 ms, e.g. 120 tenths give 12000 ms.
            FFileLen = 10;
            FBaseWaitCmd = std::make_unique<TCmdWaitTimeBase>(wt_Audition, 10000, FServMngr);
        } else {
            FBaseWaitCmd = std::make_unique<TCmdWaitTimeBase>(wt_Prg, FFileLen * 100, FServMngr);
        }
        TEngineBase& engine = EngineOf(FServMngr);
        engine.ResetEngineEvent();
        switch (FPurpose) {
            case rp_Plain: {
                const std::string request =
                    TJsonUtil::ToJson({"snd_file", "time_len"}, {TVariant(FSoundFile), TVariant(FFileLen)});
                // The progress wait starts and the window is told before the hooks are installed
                // and the engine begins.
                DoRecordBegin();
                HookRecordEvents(engine);
                engine.RecordBegin(request);
                break;
            }
            case rp_Answer: {
                const TPaper& paper = GlobVar->Paper();
                const TSection& section = paper.CurrentSection();
                const TItem& item = section.CurrentItem();
                const TQuestion& question = item.CurQuestion();
                const std::string userModel = UserModelFile();
                GlobalLogInfo("TCmdRecord.AddEvalNode: %s|%s|%s|%s|%s|%s|%s|%d|%d|%d|%d",
                              section.Name().c_str(), item.CurQuestionId().c_str(), FSoundFile.c_str(),
                              FDatFile.c_str(), FParam.c_str(), FPprFile.c_str(), userModel.c_str(),
                              paper.SectionIndex(), item.ItemIndex(), question.QuestionIndex(), FFileLen);
                // Registers the current question with the engine manager for scoring; the returned
                // identity is sent in the request so the engine can tie the recording to this
                // node.
                const int identity = FServMngr->EngineMgr()->AddEvalNode(
                    section.Name(), item.CurQuestionId(), FSoundFile, FDatFile, FParam, FPprFile, userModel,
                    paper.SectionIndex(), item.ItemIndex(), question.QuestionIndex(), FFileLen);
                const std::string request = TJsonUtil::ToJson(
                    {"identity", "snd_file", "time_len", "category", "paper_file", "dist_file",
                     "usermodel_file"},
                    {TVariant(identity), TVariant(FSoundFile), TVariant(FFileLen), TVariant(FParam),
                     TVariant(FPprFile), TVariant(FDatFile), TVariant(userModel)});
                DoRecordBegin();
                HookRecordEvents(engine);
                engine.RecordBegin(request);
                break;
            }
            case rp_AudioTest: {
                NotifyUISync({WMWAVEFORM, 0, std::string(), kWaveAuditionScan});
                // The audio-test recording always goes to the fixed file in the answer folder,
                // replacing the page's third field.
                FSoundFile = AnswerDir() + kAudioTestFile;
                DoRecordBegin();
                // Only end and error are hooked, not energy; the wave-form hook is installed after
                // the device test has been started.
                engine.SetOnRecordEnd(Guarded(FLife, [this] { DoRecordEnd(); }));
                engine.SetOnRecordErr(Guarded(FLife, [this] { DoRecordErr(); }));
                engine.AutoTestDev(FSoundFile);
                NotifyUISync({WMVOICEADJUST, true, kPanelTestRecording});
                engine.SetOnSndWaveForm(Guarded(FLife, [this](int Time, const std::string& WaveForm) {
                    NotifyUISync({WMWAVEFORM, Time, WaveForm, kWaveTestRecording});
                }));
                break;
            }
        }
    } catch (...) {
        // Nothing is recording for this command: leave no hooks or progress behind.
        GlobalLogError("TCmdRecord.Execute err: %s", ExceptionText(std::current_exception()).c_str());
        // Leaves no hooks or progress wait behind before the exception reaches the caller.
        if (FServMngr != nullptr && FServMngr->EngineMgr() != nullptr)
            FServMngr->EngineMgr()->EngineHelper()->ResetEngineEvent();
        StopProgress();
        SetIsInCmd(false);
        throw;
    }
    return "";
}

void TCmdRecord::DoRecordBegin() {
    GlobalLogInfo("DoRecordBegin begin");
    // Requires FBaseWaitCmd, which only Execute creates before calling this.
    FBaseWaitCmd->Execute();
    NotifyUISync({WMRECORDBEGIN, FFileLen});
    GlobalLogInfo("DoRecordBegin end");
}

void TCmdRecord::WriteAnswer(const std::function<void()>& AThen) {
    // Audio tests save no answer and continue at once.
    if (FPurpose == rp_AudioTest) {
        AThen();
        return;
    }
    // A failure here loses the answer: it is logged and the package marked
    // incomplete, and the command still ends the normal way.
    try {
        const TSection& section = GlobVar->Paper().CurrentSection();
        const TItem& item = section.CurrentItem();
        const TQuestion& question = item.CurQuestion();
        const std::string fileName = FileNamePart(FSoundFile);
        TAnswerXML* sheet = FServMngr->AnswerInfoFile();
        if (sheet == nullptr) throw std::runtime_error("no answer sheet");
        std::error_code ec;
        // The answer is recorded only when the engine actually wrote the recording file.
        if (!std::filesystem::is_regular_file(FSoundFile, ec))
            throw std::runtime_error("the recording " + FSoundFile + " was not written");
        sheet->WriteAnswer(item.CurQuestionId(),
                           {"resid=" + item.ResId(), "type=oral",
                            "index=" + std::to_string(question.QuestionIndex()), "answer=" + fileName});
        FServMngr->RecordExamEvent("answer saved", {item.CurQuestionId(), fileName});
        FServMngr->AddAnswerFile(fileName);
        FServMngr->OralList().push_back(
            {section.Name(), TTripleNode{section.Title(), item.CurQuestionId(), FSoundFile}});
        // Set until the package is written; while it is set, Stop leaves the command to end
        // through the packing callback.
        FPacking = true;
        FServMngr->CreateAnswerOEFAsync(AnswerDir() + FServMngr->StuInfo()->ExamineeId() + ".oef",
                                        {FServMngr->GetAutoTestInfoFileName(), FSoundFile},
                                        std::weak_ptr<const void>(FLife), [this, AThen](bool) {
                                            FPacking = false;
                                            AThen();
                                        });
        // On success the command continues only from the packing callback, never from the AThen
        // below.
        return;
    } catch (...) {
        // The answer is counted as lost: the package is marked incomplete and the page will hear
        // OnRecordErr instead of OnRecordEnd.
        FServMngr->SetAnswerComplete(false);
        FAnswerLost = true;
        GlobalLogError("TCmdRecord.WriteAnswer err: %s", ExceptionText(std::current_exception()).c_str());
    }
    AThen();
}

void TCmdRecord::StopProgress() {
    // Does nothing when no wait was created or it has already ended, so every end path can call
    // it.
    if (FBaseWaitCmd && FBaseWaitCmd->IsInCmd()) FBaseWaitCmd->Stop(false);
}

void TCmdRecord::UnhookRecordEnd() {
    if (FServMngr == nullptr || FServMngr->EngineMgr() == nullptr) return;
    TEngineBase* engine = FServMngr->EngineMgr()->EngineHelper();
    // Clears the end and energy hooks so a second end report cannot rerun the end handling; the
    // error hook stays set.
    engine->SetOnRecordEnd(nullptr);
    engine->SetOnSndEnergy(nullptr);
}

void TCmdRecord::DoRecordEnd() {
    AssertMainThread("TCmdRecord.DoRecordEnd");
    GlobalLogInfo("record end");
    WriteAnswer([this] { FinishRecordEnd(); });
}

void TCmdRecord::FinishRecordEnd() {
    // Ended meanwhile without the library (ForceEnd): nothing more to tell.
    if (!IsInCmd()) return;
    try {
        UnhookRecordEnd();
        StopProgress();
        NotifyUISync({WMRECORDEND});
        // An audio test always answers the page, even when stopped; other recordings answer only
        // when not stopped.
        if (FPurpose == rp_AudioTest) {
            NotifyJsCmdEnd("OnRecordEnd", FCallBackData);
            NotifyUISync({WMVOICEADJUST, true, kPanelTestRecordingEnded});
        } else if (!Stoped()) {
            NotifyJsCmdEnd(FAnswerLost ? "OnRecordErr" : "OnRecordEnd", FCallBackData);
        }
    } catch (...) {
        GlobalLogError("TCmdRecord.DoRecordEnd err: %s", ExceptionText(std::current_exception()).c_str());
    }
    SetIsInCmd(false);
}

void TCmdRecord::DoRecordEndAfterStop() {
    AssertMainThread("TCmdRecord.DoRecordEndAfterStop");
    GlobalLogInfo("DoRecordEndAfterStop begin");
    WriteAnswer([this] { FinishRecordEndAfterStop(); });
}

// Same closing steps as FinishRecordEnd without any page callback, since the command was stopped.
void TCmdRecord::FinishRecordEndAfterStop() {
    if (!IsInCmd()) return;
    try {
        UnhookRecordEnd();
        StopProgress();
        NotifyUISync({WMRECORDEND});
    } catch (...) {
        GlobalLogError("TCmdRecord.DoRecordEndAfterStop err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
    SetIsInCmd(false);
    GlobalLogInfo("DoRecordEndAfterStop end");
}

void TCmdRecord::DoRecordErr() {
    AssertMainThread("TCmdRecord.DoRecordErr");
    GlobalLogInfo("DoRecordErr start");
    try {
        UnhookRecordEnd();
        StopProgress();
        NotifyUISync({WMRECORDEND});
        if (FPurpose == rp_AudioTest) {
            NotifyJsCmdEnd("OnRecordErr", FCallBackData);
            NotifyUISync({WMVOICEADJUST, true, kPanelTestRecordingEnded});
        } else if (!Stoped()) {
            NotifyJsCmdEnd("OnRecordErr", FCallBackData);
        }
        // The owner's error handler, if set, receives cet_RecErr; the device-error notice is
        // posted to the window asynchronously.
        if (OnCmdErr()) OnCmdErr()(FErrType);
        NotifyUIASync({WMDEVICEERROR});
    } catch (...) {
        GlobalLogError("TCmdRecord.DoRecordErr err: %s", ExceptionText(std::current_exception()).c_str());
    }
    SetIsInCmd(false);
    GlobalLogInfo("DoRecordErr end");
}

void TCmdRecord::StopInner() {
    TCmdBase::StopInner();
    // The recording has ended and its answer is being packed: the command
    // ends when the package is there, without a page callback (stopped).
    if (FPacking) return;
    TEngineBase& engine = EngineOf(FServMngr);
    engine.SetOnSndEnergy(nullptr);
    engine.SetOnAutoTestEnd(nullptr);
    // The end report after a stop still saves the answer through WriteAnswer, then closes without
    // a page callback.
    engine.SetOnRecordEnd(Guarded(FLife, [this] { DoRecordEndAfterStop(); }));
    const bool accepted = engine.RecordStop();
    // Waits for the engine's end report only when the stop was accepted and the stop is not
    // direct; otherwise all hooks are cleared and the command ends here.
    if (accepted && !IsStopDirect()) {
        SetIsNeedForceEnd(true);
        return;
    }
    engine.ResetEngineEvent();
    GlobalLogInfo("RecordStop 发送失败！RecordEnd begin");
    StopProgress();
    NotifyUISync({WMRECORDEND});
    SetIsInCmd(false);
    GlobalLogInfo("RecordStop 发送失败！RecordEnd end");
}

void TCmdRecord::SkipInner() {
    TEngineBase& engine = EngineOf(FServMngr);
    engine.SetOnSndEnergy(nullptr);
    // Keeps the end hook, so the engine's end report runs DoRecordEnd: the answer is saved and the
    // page is answered as for a normal end.
    engine.RecordStop();
    if (FBaseWaitCmd) FBaseWaitCmd->Skip();
}

void TCmdRecord::ForceEnd() {
    TCmdBase::ForceEnd();
    GlobalLogInfo("TCmdRecord.ForceEnd begin");
    // Acts only on a command flagged by an accepted stop that has not ended yet.
    if (IsNeedForceEnd() && IsInCmd()) {
        if (FServMngr != nullptr && FServMngr->EngineMgr() != nullptr)
            FServMngr->EngineMgr()->EngineHelper()->ResetEngineEvent();
        NotifyUISync({WMRECORDEND});
        SetIsInCmd(false);
    }
    GlobalLogInfo("TCmdRecord.ForceEnd end");
}

// ---------------------------------------------------------------- TCmdRecordStop

TCmdRecordStop::TCmdRecordStop(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdRecordStop", CmdArgs, AServMngr), FCallBackData(CmdArgs) {}

TCmdRecordStop::~TCmdRecordStop() = default;

// Does not touch the engine: it answers the page with OnRecordEnd using its own arguments and ends
// at once.
std::string TCmdRecordStop::Execute() {
    TCmdBase::Execute();
    NotifyJsCmdEnd("OnRecordEnd", FCallBackData);
    SetIsInCmd(false);
    return "";
}

// ---------------------------------------------------------------- TCmdAuditionResult

TCmdAuditionResult::TCmdAuditionResult(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdAuditionResult", CmdArgs, AServMngr), FRtn(Trim(CmdArgs)) {}

TCmdAuditionResult::~TCmdAuditionResult() {
    FOnAuditionResult = nullptr;
}

std::string TCmdAuditionResult::Execute() {
    TCmdBase::Execute();
    // The trimmed argument must be exactly "1" (heard) or "0" (not heard): " 1 " saves true and
    // passes 1 to the callback. Any other text is logged and ignored, and the command still ends.
    if (FRtn == "1" || FRtn == "0") {
        const bool heard = FRtn == "1";
        FServMngr->WriteAutoTestInfo(heard);
        if (FOnAuditionResult) FOnAuditionResult(heard ? 1 : 0);
    } else {
        GlobalLogWarning("TCmdAuditionResult: unknown result '%s' ignored", FRtn.c_str());
    }
    SetIsInCmd(false);
    return "";
}

// ---------------------------------------------------------------- TCmdCheckAudio

struct TCmdCheckAudio::TCheckState {
    // Guards Owner; the worker reads and uses Owner and Serv only while holding it.
    std::mutex Lock;
    TCmdCheckAudio* Owner = nullptr;  // null once the command is gone
    TServiceManager* Serv = nullptr;
    std::string AudioFile;
};

TCmdCheckAudio::TCmdCheckAudio(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdCheckAudio", CmdArgs, AServMngr), FState(std::make_shared<TCheckState>()) {
    FState->Owner = this;
    FState->Serv = AServMngr;
    if (AServMngr != nullptr && AServMngr->DatStruct() != nullptr)
        FState->AudioFile = AServMngr->DatStruct()->StuAnsPath() + kAudioTestFile;
    // The worker holds only the shared state: the flow may destroy the command
    // as soon as it is marked finished, or before the check returns.
    FEvalThread = std::make_unique<TExecuteThread>(
        true, false,
        [State = FState] {
            TEngineManager* mgr = nullptr;
            {
                std::lock_guard<std::mutex> lock(State->Lock);
                if (State->Owner == nullptr) return;
                mgr = State->Serv != nullptr ? State->Serv->EngineMgr() : nullptr;
            }
            // The quality check runs without the lock, so the destructor is not blocked by a long
            // check.
            const int rc = mgr != nullptr ? mgr->AuditionQuality(State->AudioFile) : NO_ANSWER_RTN;
            GlobalLogInfo("TCmdCheckAudio: quality code %d", rc);
            const std::string advice = AdviceText(rc);
            std::lock_guard<std::mutex> lock(State->Lock);
            // Checked again after the check, because the command may have been destroyed while it
            // ran.
            if (State->Owner == nullptr) return;
            State->Serv->NotifyJsCmdEnd("OnCheckAudioEnd", advice);
            State->Owner->SetIsInCmd(false);
        },
        "FCheckAudio", false);
}

TCmdCheckAudio::~TCmdCheckAudio() {
    {
        std::lock_guard<std::mutex> lock(FState->Lock);
        // Cleared under the lock so a running worker either finishes its notification before this
        // returns or sees null and stops.
        FState->Owner = nullptr;
    }
    // A check in progress finishes on its own thread, which then frees the worker.
    FreeThread("FCheckAudio", std::move(FEvalThread), 0);
}

std::string TCmdCheckAudio::Execute() {
    TCmdBase::Execute();
    FEvalThread->Start();
    return "";
}

// Maps the engine's quality code to advice for the examinee; 28689 and 39321 share one text, and
// any unlisted code gives an empty string, which is what OnCheckAudioEnd receives.
std::string TCmdCheckAudio::AdviceText(int ACode) {
    switch (ACode) {
        case 28673:
            return "您的录音音量过小，请适当调高录音音量，若该问题一直存在，请联系监考老师。";
        case 28679:
            return "您的录音噪音过大，请重新试音。如果问题一直存在，请联系监考老师。";
        case 28689:
        case 39321:
            return "您的录音设备连接不正常，请联系监考老师解决。";
        case 28706:
            return "录音音量过大，导致录音效果已失真，请调低录音音重新试音。如果问题一直存在，请联系监考老师"
                   "。";
        default:
            return "";
    }
}
