// Scores an uploaded answer package on the room machine with the room's own
// scoring kernel (kernel2 in [Scoring] KernelDir), for "EvaluateExamData" and
// "SpeechEvaluate".
//
// The package is unpacked into a private temporary folder (the sheet first,
// then the recordings and reference texts it names); every oral answer of the
// sheet (its "answers" and its "evalinfo") is scored once. The level the seat
// gets is the share, in percent rounded, of those answers without usable
// speech: no recording in the package, a recording the kernel cannot read or
// finds silent, or one its quality gate flags (clipped, too noisy). The seat
// counts a level at or above its evalLevel as abnormal speech, so 0 is a sound
// exam and 100 one without a single usable answer. The mean of the kernel's
// total scores (an answer it could not score counting 0) is kept beside it
// for the room.
//
// Threads: jobs run on the scorer's own workers, never on a channel's
// delivery worker; the kernel answers one request at a time (the channel
// library serves one kernel per process), so the workers take turns at it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "room/uRoomSettings.h"

class TEngineEval;
class TRoomWorkers;

struct TScoreResult {
    bool Ok = false;
    std::string Message;  // why not, when not Ok
    int Level = 0;        // percent of the answers without usable speech
    int Score = 0;        // mean total score, 0..100, rounded
    int Answers = 0;
    int Unusable = 0;
    std::string Detail;  // JSON array: one object per answer
};

class TRoomScorer {
  public:
    static constexpr const char* kTimedOut = "评分超时";
    static constexpr const char* kStopping = "考场服务正在关闭";

    explicit TRoomScorer(TRoomSettings ASettings);
    ~TRoomScorer();
    TRoomScorer(const TRoomScorer&) = delete;
    TRoomScorer& operator=(const TRoomScorer&) = delete;

    // Any thread but a scoring worker: ends the kernel waits of running jobs,
    // drops the queued ones, lets the running ones end and stops the kernel.
    void Stop();
    // Any thread. False once stopping.
    bool Post(std::function<void()> AJob);
    // A scoring worker: scores <UploadDir>/<AExamineeID>.oef, giving up at
    // ADeadline. AExamineeID must be a safe file name (a roster number).
    TScoreResult Score(const std::string& AExamineeID, std::chrono::steady_clock::time_point ADeadline);

  private:
    struct TAnswer;
    std::string TimedOut() const;
    // Holding the kernel: a started kernel, or false with AWhy.
    bool KernelReady(std::chrono::steady_clock::time_point ADeadline, std::string& AWhy);
    // Holding the kernel: scores one answer into AAnswer; false with AWhy when
    // the scoring itself failed (not the examinee's recording).
    bool ScoreAnswer(TAnswer& AAnswer, const std::string& ADistFile,
                     std::chrono::steady_clock::time_point ADeadline, std::string& AWhy);

    TRoomSettings FSettings;
    std::atomic<bool> FStopping{false};
    std::unique_ptr<TRoomWorkers> FWorkers;
    // The kernel is taken by one job at a time (FKernelBusy), waiting no
    // longer than the job's deadline.
    bool TakeKernel(std::chrono::steady_clock::time_point ADeadline);
    void GiveKernelBack();
    std::mutex FKernelLock;
    std::condition_variable FKernelFree;
    bool FKernelBusy = false;
    std::mutex FKernelPtrLock;  // FKernel's pointer, for Stop's cancel
    std::unique_ptr<TEngineEval> FKernel;
};
