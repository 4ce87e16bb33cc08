// The exam-room server: answers the seats' requests on "CoreCmdList", records
// their status reports from "ShellCmdList", and sends them the room's
// commands ("setphase", "logout", "restore") on their own channels. The
// invigilator's tools reach it on the control channel (see room/README.md).
//
// Threads: each channel has its command manager's delivery worker, which
// answers quick requests itself (roster look-ups and Redis writes) and
// records reports in arrival order; package checks and seat commands that
// wait for an answer go to a small pool, scoring to the scorer's own workers
// (room/uRoomScorer.h). An answer or command is published
// once: a seat that is not listening is not waited for (it reads the phase
// from ConfigTable when it is back).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "room/uRoomSettings.h"
#include "room/uRoomState.h"
#include "room/uRoster.h"
#include "serverlink/uNetCmdManager.h"

class TRoomScorer;
class TRoomWorkers;

class TExamRoom {
  public:
    static constexpr const char* kCoreChannel = "CoreCmdList";
    static constexpr const char* kShellChannel = "ShellCmdList";
    static constexpr const char* kNoScoring = "评分服务未启用";

    TExamRoom(TRoomSettings ASettings, TRoster ARoster);
    ~TExamRoom();
    TExamRoom(const TExamRoom&) = delete;
    TExamRoom& operator=(const TExamRoom&) = delete;

    // Owner's thread. Writes ConfigTable and subscribes the three channels.
    // Raises std::runtime_error when Redis cannot be reached or a
    // subscription does not stand within ATimeoutMs; Stop then cleans up.
    void Start(int ATimeoutMs = 20000);
    // Owner's thread. Lets running package checks, scorings and seat commands end.
    void Stop();

    // Every change of the room's state; set before Start. Runs on the thread
    // that made the change.
    void SetOnChange(TRoomState::TOnChange AOnChange) { FOnChange = std::move(AOnChange); }

    TRoomState& State() { return *FState; }
    const TRoster& Roster() const { return FRoster; }
    const TRoomSettings& Settings() const { return FSettings; }

    // Any thread. Saves the phase and tells every seat the room knows; gives
    // how many seats heard it. False for a phase outside 1..8.
    bool SetPhase(int APhase, int& AReached);
    // Any thread. The room's own steps, login (1) -> exam (2) -> end of exam
    // (3), as SetPhase; false with AMsg when there is no next step.
    bool NextPhase(int& APhase, int& AReached, std::string& AMsg);
    // Any thread. One-way "restore" to the seat.
    bool RestoreSeat(const std::string& ASeatId, std::string& AMsg);
    // Any thread but a delivery worker (it waits up to about 13 s for the
    // seat's answer): "logout" to the seat, whose examinee is then unseated.
    bool LogoutSeat(const std::string& ASeatId, std::string& AMsg);
    // The room as JSON: round, phase and every seat's record.
    std::string StateJson();

  private:
    std::unique_ptr<TNetCmdManager> NewManager(const std::string& AChannel);
    // Delivery workers of the three channels.
    void OnCore(const std::vector<TNetCmd>& ACmds);
    void OnShell(const std::vector<TNetCmd>& ACmds);
    void OnControl(const std::vector<TNetCmd>& ACmds);
    void OnCoreLink(bool AUp);

    void DoLogin(const TNetCmd& ACmd, bool ASeat);
    void DoGetFtpInfo(const TNetCmd& ACmd);
    void DoLogout(const TNetCmd& ACmd);
    void DoVerifyAnswer(const TNetCmd& ACmd);
    void DoEvaluate(const TNetCmd& ACmd);
    void DoControl(const TNetCmd& ACmd);

    // Any thread: publishes the response to ARequest once.
    void Answer(const TNetCmd& ARequest, TNetFlagType AFlag, const std::string& AData,
                const std::string& AFlagMsg);
    // Any thread: publishes one command once; the number of listeners (0 on error).
    int64_t SendOnce(const std::string& AChannel, const std::string& AName, const std::string& AData);
    // Not one of the room's own channels (a seat's report must not point the
    // room's commands at itself).
    bool IsSeatChannel(const std::string& AChannel) const;

    TRoomSettings FSettings;
    TRoster FRoster;
    TRoomState::TOnChange FOnChange;
    std::unique_ptr<TRoomState> FState;
    std::unique_ptr<TRoomWorkers> FWorkers;
    std::unique_ptr<TRoomScorer> FScorer;  // only with scoring switched on
    std::unique_ptr<TNetCmdManager> FCore;
    std::unique_ptr<TNetCmdManager> FShell;
    std::unique_ptr<TNetCmdManager> FControl;
};
