/*
 * Runs the exam room over three Redis channels: seat requests arrive on the core channel and are
 * answered one-way on the seat's own channel, shell status reports go into the room state, and
 * control commands are dispatched by name. Start builds the state, opens the round, creates the
 * pool and the optional scorer, then starts the three managers, so every handler finds its
 * collaborators in place. Slow work is posted to the pool or the scorer; each posted task answers
 * its request itself, and a refused post answers with kUnreachable at once.
 */
#include "room/uExamRoom.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "room/uPackageCheck.h"
#include "room/uRoomScorer.h"
#include "room/uRoomWorkers.h"

namespace {

// The failure text sent when the pool or the scorer refuses a posted task.
const char* kUnreachable = "考场服务正在关闭";

// Bytes are passed to tolower as unsigned char, so UTF-8 bytes above 0x7F never reach it as
// negative values; DoControl uses this so "SetPhase" and "setphase" match.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The request's data as a JSON object; raises a message the seat can show.
nlohmann::json DataObject(const TNetCmd& ACmd) {
    // With exceptions off, bad text parses to a discarded value, which is not an object. Both
    // broken text and non-object JSON such as "[1]" therefore reach the throw, which quotes at
    // most 200 bytes.
    nlohmann::json o = nlohmann::json::parse(ACmd.sData, nullptr, false);
    if (!o.is_object()) throw std::runtime_error("请求数据无效：" + ACmd.sData.substr(0, 200));
    return o;
}

// A missing or null member gives "", so callers only test for empty. Integers become decimal text,
// so a numeric ExamineeID 1024 still finds the roster entry "1024". Any other value (float, bool,
// object) comes back as its JSON dump, e.g. true as "true".
std::string Member(const nlohmann::json& AObj, const char* AName) {
    auto it = AObj.find(AName);
    if (it == AObj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return it->dump();
}

}  // namespace

// Only stores the settings and roster; nothing touches Redis until Start.
TExamRoom::TExamRoom(TRoomSettings ASettings, TRoster ARoster)
    : FSettings(std::move(ASettings)), FRoster(std::move(ARoster)) {}

// Stop skips every member that is null, so destroying a room that never started or already stopped
// does nothing more.
TExamRoom::~TExamRoom() {
    Stop();
}

// Every channel gets its own manager, built from the same Redis settings and subscribed to
// AChannel.
std::unique_ptr<TNetCmdManager> TExamRoom::NewManager(const std::string& AChannel) {
    return std::make_unique<TNetCmdManager>(FSettings.RedisHost, FSettings.RedisPort, FSettings.RedisPassword,
                                            5000, 5000, AChannel);
}

void TExamRoom::Start(int ATimeoutMs) {
    // The state comes first: Open below, OnCoreLink and every handler use it.
    FState =
        std::make_unique<TRoomState>(std::make_unique<TRedisClient>(FSettings.RedisHost, FSettings.RedisPort,
                                                                    FSettings.RedisPassword, 5000, 5000),
                                     FSettings.RoundIdentity, FSettings.HistoryLength);
    // Handed on before Open, so the callback is in place for every later state change.
    if (FOnChange) FState->SetOnChange(FOnChange);
    const int phase = FState->Open(FSettings.StartPhase);
    GlobalLogInfo("examroom: round %s, phase %d, %zu examinees on the roster",
                  FSettings.RoundIdentity.c_str(), phase, FRoster.Entries().size());
    FWorkers = std::make_unique<TRoomWorkers>(FSettings.Workers);
    // FScorer stays null when scoring is off; DoEvaluate tests for that before anything else.
    if (FSettings.ScoringEnabled) FScorer = std::make_unique<TRoomScorer>(FSettings);

    // Each handler is bound before any manager starts, so no delivered command can arrive without
    // one.
    FCore = NewManager(kCoreChannel);
    FCore->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& c) { OnCore(c); });
    FCore->SetOnNetStatusChange([this](bool up) { OnCoreLink(up); });
    FShell = NewManager(kShellChannel);
    FShell->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& c) { OnShell(c); });
    FControl = NewManager(FSettings.ControlChannel);
    FControl->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& c) { OnControl(c); });
    // All three start before any wait, so the subscriptions proceed together. Each wait then
    // allows ATimeoutMs, so the whole loop can take up to three times that.
    for (TNetCmdManager* m : {FCore.get(), FShell.get(), FControl.get()}) m->Start();
    for (TNetCmdManager* m : {FCore.get(), FShell.get(), FControl.get()}) {
        // The managers that already started keep running after this throw; Stop, also reached from
        // the destructor, ends them.
        if (!m->WaitSubscribed(ATimeoutMs)) throw std::runtime_error("cannot subscribe to " + m->From());
    }
}

void TExamRoom::Stop() {
    // The pool first: a seat command still waiting needs the core channel for its answer.
    if (FWorkers) FWorkers->Stop();
    // Managers stop control, shell, core: handlers on the other channels answer through FCore, so
    // it goes last. FState is never reset here, so State() still works after Stop.
    if (FScorer) FScorer->Stop();
    for (TNetCmdManager* m : {FControl.get(), FShell.get(), FCore.get()}) {
        if (m) m->Stop();
    }
    FControl.reset();
    FShell.reset();
    FCore.reset();
    FScorer.reset();
    FWorkers.reset();
}

// False for "", "CoreCmdList", "ShellCmdList" and the configured control channel; true for any
// other name.
bool TExamRoom::IsSeatChannel(const std::string& AChannel) const {
    return !AChannel.empty() && AChannel != kCoreChannel && AChannel != kShellChannel &&
           AChannel != FSettings.ControlChannel;
}

// Refuses requests whose sFrom is empty or a room channel, so a request cannot make the room
// publish to itself.
void TExamRoom::Answer(const TNetCmd& ARequest, TNetFlagType AFlag, const std::string& AData,
                       const std::string& AFlagMsg) {
    if (!IsSeatChannel(ARequest.sFrom)) {
        GlobalLogWarning("examroom: %s names no channel of its own to answer on (%s)", ARequest.sName.c_str(),
                         ARequest.sFrom.c_str());
        return;
    }
    TNetCmd r;
    r.sFrom = kCoreChannel;
    // The response carries the request's sID; that is how the requester pairs it with its request.
    r.sID = ARequest.sID;
    r.eType = ctRespose;
    r.eFlag = AFlag;
    r.sFlagMsg = AFlagMsg;
    r.sData = AData;
    r.bIsOneWay = true;
    try {
        // Publish returns the listener count; zero or less is only logged, never retried.
        if (FCore->RedisClient().Publish(ARequest.sFrom, NetCmdToJson(r)) <= 0)
            GlobalLogWarning("examroom: nobody listens on %s for the answer to %s", ARequest.sFrom.c_str(),
                             ARequest.sName.c_str());
    } catch (const std::exception& e) {
        GlobalLogError("examroom: answer to %s on %s failed: %s", ARequest.sName.c_str(),
                       ARequest.sFrom.c_str(), e.what());
    }
    // Logged even when the publish failed or found no listener.
    GlobalLogInfo("examroom: %s from %s answered %s %s", ARequest.sName.c_str(), ARequest.sFrom.c_str(),
                  AFlag == ftSuccess ? "ok" : "fail", AFlagMsg.c_str());
}

// Every command gets a fresh id from NewCmdId. A Redis error yields 0, which callers read the same
// as "nobody listened".
int64_t TExamRoom::SendOnce(const std::string& AChannel, const std::string& AName, const std::string& AData) {
    TNetCmd c;
    c.sFrom = kCoreChannel;
    c.sID = NewCmdId();
    c.sName = AName;
    c.sData = AData;
    c.bIsOneWay = true;
    try {
        return FCore->RedisClient().Publish(AChannel, NetCmdToJson(c));
    } catch (const std::exception& e) {
        GlobalLogError("examroom: %s to %s failed: %s", AName.c_str(), AChannel.c_str(), e.what());
        return 0;
    }
}

// Only a link coming back up does anything; a drop is just logged.
void TExamRoom::OnCoreLink(bool AUp) {
    if (!AUp) {
        GlobalLogWarning("examroom: the link to Redis is down");
        return;
    }
    // A Redis that restarted without its data has lost ConfigTable; the seats read it.
    try {
        const int phase = FState->Phase();
        // Rewrites ConfigTable with the phase in force. When Phase() reports 0 or less, StartPhase
        // is used instead: stored phase 2 gives Open(2), none gives Open(StartPhase).
        FState->Open(phase > 0 ? phase : FSettings.StartPhase);
    } catch (const std::exception& e) {
        GlobalLogError("examroom: cannot write ConfigTable: %s", e.what());
    }
}

// Every command is logged with its full data. One-way commands are skipped because their senders
// expect no response. Any exception from a handler, such as bad JSON or a Redis error, becomes a
// failure answer carrying e.what().
void TExamRoom::OnCore(const std::vector<TNetCmd>& ACmds) {
    for (const TNetCmd& c : ACmds) {
        GlobalLogInfo("examroom: %s from %s: %s", c.sName.c_str(), c.sFrom.c_str(), c.sData.c_str());
        if (c.bIsOneWay) {
            GlobalLogWarning("examroom: one-way %s on %s ignored", c.sName.c_str(), kCoreChannel);
            continue;
        }
        try {
            if (c.sName == "RequestLogin") {
                DoLogin(c, false);
            } else if (c.sName == "Login") {
                DoLogin(c, true);
            } else if (c.sName == "GetFtpInfo") {
                DoGetFtpInfo(c);
            } else if (c.sName == "Logout") {
                DoLogout(c);
            } else if (c.sName == "VerifyAnswer") {
                DoVerifyAnswer(c);
            } else if (c.sName == "EvaluateExamData" || c.sName == "SpeechEvaluate") {
                DoEvaluate(c);
            } else {
                Answer(c, ftFail, "", "未知命令：" + c.sName);
            }
        } catch (const std::exception& e) {
            GlobalLogError("examroom: %s from %s: %s", c.sName.c_str(), c.sFrom.c_str(), e.what());
            Answer(c, ftFail, "", e.what());
        }
    }
}

// Two steps share this code. RequestLogin (ASeat false) only checks that the examinee is not
// seated elsewhere, touches the seat and returns the examinee's details with the photo FTP
// settings. Login (ASeat true) actually seats the examinee through SeatExaminee. The seat's
// channel is always the request's sFrom.
void TExamRoom::DoLogin(const TNetCmd& ACmd, bool ASeat) {
    const nlohmann::json data = DataObject(ACmd);
    const std::string id = Member(data, "ExamineeID");
    const TRosterEntry* e = FRoster.Find(id);
    // The roster is checked before the seat number, so an unknown examinee is reported even when
    // the seat number is also missing.
    if (e == nullptr) return Answer(ACmd, ftFail, "", "考生" + id + "不在本考场名单中");
    TSeatRef seat{Member(data, "EcpID"), Member(data, "EcpKey"), ACmd.sFrom};
    if (seat.Id().empty()) return Answer(ACmd, ftFail, "", "请求中没有座位号");
    if (!ASeat) {
        // EcpID is empty for an examinee not seated anywhere. A repeat request from the same seat
        // passes: seated at 07 and asking from 07 goes on, asking from 08 is refused.
        const std::string at = FState->Examinee(id)["EcpID"];
        if (!at.empty() && at != seat.Id())
            return Answer(ACmd, ftFail, "", "考生" + id + "已在" + at + "号座位登录");
        FState->TouchSeat(seat);
        const nlohmann::json info = {
            {"ExamineeInfo", {{"ExamineeName", e->Name}, {"Gender", e->Gender}, {"Photograph", e->Photo}}},
            {"PhotoFtpInfo",
             {{"IP", FSettings.FtpIP},
              {"Port", FSettings.FtpPort},
              {"Path", FSettings.PhotoPath},
              {"UserName", FSettings.FtpUserName},
              {"Password", FSettings.FtpPassword}}}};
        return Answer(ACmd, ftSuccess, info.dump(), "");
    }
    // SeatExaminee fills other with the seat already held when it returns srElsewhere.
    std::string other;
    if (FState->SeatExaminee(id, e->Name, seat, other) == TRoomState::srElsewhere)
        return Answer(ACmd, ftFail, "", "考生" + id + "已在" + other + "号座位登录");
    // The chain key lets only the room check the seat's event chain; seats
    // that do not know it ignore the member.
    const nlohmann::json info = {{"ExamineeID", id},
                                 {"ExamineeName", e->Name},
                                 {"Seat", seat.Id()},
                                 {"ChainKey", FState->ChainKey(id)}};
    Answer(ACmd, ftSuccess, info.dump(), "");
}

// Returns the same FTP settings as the login reply, without Path, to any examinee on the roster.
void TExamRoom::DoGetFtpInfo(const TNetCmd& ACmd) {
    const std::string id = Member(DataObject(ACmd), "ExamineeID");
    if (FRoster.Find(id) == nullptr) return Answer(ACmd, ftFail, "", "考生" + id + "不在本考场名单中");
    const nlohmann::json info = {{"IP", FSettings.FtpIP},
                                 {"Port", FSettings.FtpPort},
                                 {"UserName", FSettings.FtpUserName},
                                 {"Password", FSettings.FtpPassword}};
    Answer(ACmd, ftSuccess, info.dump(), "");
}

void TExamRoom::DoLogout(const TNetCmd& ACmd) {
    const std::string id = Member(DataObject(ACmd), "ExamineeID");
    if (FRoster.Find(id) == nullptr) return Answer(ACmd, ftFail, "", "考生" + id + "不在本考场名单中");
    // Only the seat the examinee sits at may free it.
    const std::string at = FState->Examinee(id)["EcpID"];
    // Skipped when the examinee is not seated (at empty); FreeSeat then decides with an empty seat
    // number.
    if (!at.empty() && FState->Seat(at)["Channel"] != ACmd.sFrom)
        return Answer(ACmd, ftFail, "", "考生" + id + "不在本座位");
    std::string why;
    if (!FState->FreeSeat(id, at, why)) return Answer(ACmd, ftFail, "", why);
    // The success data is plain text, not JSON.
    Answer(ACmd, ftSuccess, "退出登录成功", "");
}

void TExamRoom::DoVerifyAnswer(const TNetCmd& ACmd) {
    const nlohmann::json data = DataObject(ACmd);
    const std::string id = Member(data, "ExamineeID");
    const std::string crc = Member(data, "CrcCode");
    // The roster's numbers are safe file names; nothing else reaches the path.
    if (FRoster.Find(id) == nullptr) return Answer(ACmd, ftFail, "", "考生" + id + "不在本考场名单中");
    const std::string package = FSettings.UploadDir + "/" + id + ".oef";
    // The lambda copies the request and strings, because it runs after OnCore has returned.
    const bool posted = FWorkers->Post([this, ACmd, id, crc, package] {
        std::string chainKey;
        try {
            // Read inside the task, so the key in force when the check runs is used. An empty key
            // makes CheckAnswerPackage skip the event-chain step.
            chainKey = FState->Examinee(id)["ChainKey"];
        } catch (const std::exception& e) {
            GlobalLogError("examroom: cannot read the chain key of %s: %s", id.c_str(), e.what());
            return Answer(ACmd, ftFail, "", "考场数据暂时无法读取");
        }
        const TPackageVerdict v =
            CheckAnswerPackage(package, id, crc, FSettings.ToolPath, FSettings.PackagePassword, chainKey);
        try {
            // Verified is "1" or "0"; VerifyMessage is cleared on success. A failure to record
            // this is only logged, and the seat still gets its answer.
            FState->SetExamineeFields(
                id, {"Verified", v.Ok ? "1" : "0", "VerifyMessage", v.Ok ? "" : v.Message, "VerifyTime",
                     TRoomState::NowText(), "PackageCRC", v.Crc});
        } catch (const std::exception& e) {
            GlobalLogError("examroom: cannot record the check of %s: %s", id.c_str(), e.what());
        }
        if (v.Ok) {
            Answer(ACmd, ftSuccess, "答卷包校验成功", "");
        } else {
            GlobalLogError("examroom: package of %s refused: %s", id.c_str(), v.Message.c_str());
            Answer(ACmd, ftFail, "", v.Message);
        }
    });
    if (!posted) Answer(ACmd, ftFail, "", kUnreachable);
}

void TExamRoom::DoEvaluate(const TNetCmd& ACmd) {
    // Tested before the data is parsed, so with scoring off every evaluate request fails with
    // kNoScoring.
    if (!FScorer) return Answer(ACmd, ftFail, "", kNoScoring);
    const std::string id = Member(DataObject(ACmd), "ExamineeID");
    // The roster's numbers are safe file names; nothing else reaches the path.
    if (FRoster.Find(id) == nullptr) return Answer(ACmd, ftFail, "", "考生" + id + "不在本考场名单中");
    // The seat waits maxSEvalTime from its request; the queue's wait counts too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(FSettings.ScoringTimeLimit);
    const bool posted = FScorer->Post([this, ACmd, id, deadline] {
        try {
            // EvalState moves from "scoring" to "done" or "failed" below, so the dashboard can
            // tell a running scoring from a finished one.
            FState->SetExamineeFields(id, {"EvalState", "scoring", "EvalTime", TRoomState::NowText()});
        } catch (const std::exception& e) {
            GlobalLogError("examroom: cannot record the scoring of %s: %s", id.c_str(), e.what());
        }
        TScoreResult r;
        try {
            r = FScorer->Score(id, deadline);
        } catch (const std::exception& e) {
            // An exception from Score becomes the failure message; the state is still recorded and
            // the seat still answered.
            r.Message = std::string("评分失败：") + e.what();
        }
        try {
            if (r.Ok) {
                FState->SetExamineeFields(
                    id, {"EvalState", "done", "EvalMessage", "", "EvalTime", TRoomState::NowText(),
                         "SpeechLevel", std::to_string(r.Level), "SpeechScore", std::to_string(r.Score),
                         "SpeechAnswers", std::to_string(r.Answers), "SpeechUnusable",
                         std::to_string(r.Unusable), "SpeechDetail", r.Detail});
            } else {
                FState->SetExamineeFields(
                    id, {"EvalState", "failed", "EvalMessage", r.Message, "EvalTime", TRoomState::NowText()});
            }
        } catch (const std::exception& e) {
            GlobalLogError("examroom: cannot record the scoring of %s: %s", id.c_str(), e.what());
        }
        if (r.Ok) {
            GlobalLogInfo(
                "examroom: %s of %s: level %d, mean score %d (%d of %d answers without usable speech)",
                ACmd.sName.c_str(), id.c_str(), r.Level, r.Score, r.Unusable, r.Answers);
            // The success data is only the level, as decimal text; the score details stay in the
            // examinee's record.
            Answer(ACmd, ftSuccess, std::to_string(r.Level), "");
        } else {
            GlobalLogError("examroom: %s of %s failed: %s", ACmd.sName.c_str(), id.c_str(),
                           r.Message.c_str());
            Answer(ACmd, ftFail, "", r.Message);
        }
    });
    if (!posted) Answer(ACmd, ftFail, "", kUnreachable);
}

// Only the three status names are recorded. Status keys are lowercase ecpid and ecpkey, unlike the
// core requests. Errors are logged and nothing is answered.
void TExamRoom::OnShell(const std::vector<TNetCmd>& ACmds) {
    for (const TNetCmd& c : ACmds) {
        if (c.sName != "SetEcpState" && c.sName != "SetExamState" && c.sName != "ExamineeLogout") {
            GlobalLogWarning("examroom: unknown status command %s from %s", c.sName.c_str(), c.sFrom.c_str());
            continue;
        }
        try {
            const nlohmann::json status = nlohmann::json::parse(c.sData, nullptr, false);
            if (!status.is_object()) throw std::runtime_error("the status text is not a JSON object");
            TSeatRef seat{Member(status, "ecpid"), Member(status, "ecpkey"), {}};
            if (seat.Id().empty()) throw std::runtime_error("the status names no seat");
            const std::string prefix = Member(status, "ClientChannel");
            // The seat's channel is ClientChannel followed by ecpkey, e.g. "Client" and "A1" give
            // "ClientA1". It is kept only when both parts are non-empty and the result is not a
            // room channel; otherwise Channel stays empty.
            if (!prefix.empty() && !seat.EcpKey.empty() && IsSeatChannel(prefix + seat.EcpKey))
                seat.Channel = prefix + seat.EcpKey;
            // The raw text goes in as well as the parsed object.
            FState->RecordStatus(c.sName, seat, status, c.sData);
        } catch (const std::exception& e) {
            GlobalLogError("examroom: status %s from %s not recorded: %s (%s)", c.sName.c_str(),
                           c.sFrom.c_str(), e.what(), c.sData.substr(0, 300).c_str());
        }
    }
}

bool TExamRoom::SetPhase(int APhase, int& AReached) {
    AReached = 0;
    // Range check before saving, so an invalid phase leaves the state untouched.
    if (APhase < 1 || APhase > 8) return false;
    FState->SetPhase(APhase);
    for (const std::string& id : FState->SeatIds()) {
        const std::string channel = FState->Seat(id)["Channel"];
        // Seats without a valid channel are skipped; a seat counts as reached only when at least
        // one listener took the publish. The phase is saved even when no seat is reached.
        if (IsSeatChannel(channel) && SendOnce(channel, "setphase", std::to_string(APhase)) > 0) ++AReached;
    }
    GlobalLogInfo("examroom: phase %d, %d seats reached", APhase, AReached);
    return true;
}

bool TExamRoom::NextPhase(int& APhase, int& AReached, std::string& AMsg) {
    const int now = FState->Phase();
    // Only 1 goes to 2 and 2 goes to 3. Any other current phase, 3 or 4..8 set by SetPhase, gives
    // 0 and a failure message.
    APhase = now == 1 ? 2 : now == 2 ? 3 : 0;
    AReached = 0;
    if (APhase == 0) {
        AMsg = "阶段" + std::to_string(now) + "之后没有下一阶段";
        return false;
    }
    AMsg.clear();
    return SetPhase(APhase, AReached);
}

bool TExamRoom::RestoreSeat(const std::string& AId, std::string& AMsg) {
    // Looked up as TSeatRef::NormalId gives it. A seat never recorded has no Channel, so it is
    // reported unknown.
    const std::string ASeatId = TSeatRef::NormalId(AId);
    const std::string channel = FState->Seat(ASeatId)["Channel"];
    if (!IsSeatChannel(channel)) {
        AMsg = "座位" + ASeatId + "未知";
        return false;
    }
    // One publish with no reply expected; zero listeners counts as the seat being offline.
    if (SendOnce(channel, "restore", "") <= 0) {
        AMsg = "座位" + ASeatId + "不在线";
        return false;
    }
    AMsg.clear();
    return true;
}

bool TExamRoom::LogoutSeat(const std::string& AId, std::string& AMsg) {
    const std::string ASeatId = TSeatRef::NormalId(AId);
    // A copy taken before the request, so the ExamineeID freed below is the one seated when the
    // call began.
    TRoomRecord seat = FState->Seat(ASeatId);
    if (!IsSeatChannel(seat["Channel"])) {
        AMsg = "座位" + ASeatId + "未知";
        return false;
    }
    TNetFlagType flag = ftFail;
    std::string result;
    // Blocks this thread until the seat answers or the wait ends; a failed send and a non-success
    // flag both fail, keeping the seat's own message if it gave one.
    if (!FCore->SendRequestCmd(seat["Channel"], "logout", "", flag, AMsg, result, 10000) ||
        flag != ftSuccess) {
        if (AMsg.empty()) AMsg = "退出登录失败";
        return false;
    }
    if (!seat["ExamineeID"].empty()) {
        std::string why;
        // FreeSeat's result is ignored, because the seat has already confirmed the logout.
        FState->FreeSeat(seat["ExamineeID"], ASeatId, why);
    }
    // On success AMsg carries the seat's result data.
    AMsg = result;
    return true;
}

std::string TExamRoom::StateJson() {
    nlohmann::json seats = nlohmann::json::array();
    std::vector<std::string> ids = FState->SeatIds();
    // Sorted as text, so seat "10" comes before "9".
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        // Each seat record becomes a JSON object with its id added as "Id".
        nlohmann::json s(FState->Seat(id));
        s["Id"] = id;
        seats.push_back(std::move(s));
    }
    return nlohmann::json{{"RoundIdentity", FState->Round()}, {"Phase", FState->Phase()}, {"Seats", seats}}
        .dump();
}

// A failing control command is answered on the requester's channel, which must not be one of the
// room's own or Answer drops it.
void TExamRoom::OnControl(const std::vector<TNetCmd>& ACmds) {
    for (const TNetCmd& c : ACmds) {
        GlobalLogInfo("examroom: control %s from %s: %s", c.sName.c_str(), c.sFrom.c_str(), c.sData.c_str());
        try {
            DoControl(c);
        } catch (const std::exception& e) {
            GlobalLogError("examroom: control %s: %s", c.sName.c_str(), e.what());
            Answer(c, ftFail, "", e.what());
        }
    }
}

void TExamRoom::DoControl(const TNetCmd& ACmd) {
    const std::string name = Lower(ACmd.sName);
    if (name == "state") return Answer(ACmd, ftSuccess, StateJson(), "");
    if (name == "setphase" || name == "nextphase") {
        int phase = 0;
        int reached = 0;
        if (name == "nextphase") {
            std::string msg;
            if (!NextPhase(phase, reached, msg)) return Answer(ACmd, ftFail, "", msg);
            return Answer(ACmd, ftSuccess, nlohmann::json{{"Phase", phase}, {"Reached", reached}}.dump(), "");
        }
        try {
            size_t used = 0;
            // The whole text must be the number: "3" gives 3, "3x" and "3 " stop early and give 0,
            // a non-number throws and gives 0. Phase 0 is then refused by SetPhase.
            phase = std::stoi(ACmd.sData, &used);
            if (used != ACmd.sData.size()) phase = 0;
        } catch (const std::exception&) {
            phase = 0;
        }
        if (!SetPhase(phase, reached)) return Answer(ACmd, ftFail, "", "无效的阶段：" + ACmd.sData);
        return Answer(ACmd, ftSuccess, nlohmann::json{{"Phase", phase}, {"Reached", reached}}.dump(), "");
    }
    if (name == "restore" || name == "logout") {
        // Both commands take the seat from the EcpID member of a JSON object.
        const std::string seat = Member(DataObject(ACmd), "EcpID");
        if (name == "restore") {
            std::string msg;
            const bool ok = RestoreSeat(seat, msg);
            return Answer(ACmd, ok ? ftSuccess : ftFail, "", msg);
        }
        // Logout goes to the pool because LogoutSeat waits for the seat and must not block this
        // delivery worker; restore is only one publish and runs inline.
        const bool posted = FWorkers->Post([this, ACmd, seat] {
            std::string msg;
            const bool ok = LogoutSeat(seat, msg);
            // On success the seat's result is the data; on failure it is the flag message.
            Answer(ACmd, ok ? ftSuccess : ftFail, ok ? msg : "", ok ? "" : msg);
        });
        if (!posted) Answer(ACmd, ftFail, "", kUnreachable);
        return;
    }
    Answer(ACmd, ftFail, "", "未知命令：" + ACmd.sName);
}
