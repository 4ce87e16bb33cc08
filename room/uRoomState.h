// The room's state, kept in Redis so that a restarted examroom carries on
// where it was. One process serves one room; the read-modify-write steps of
// seating run under this object's lock.
//
// Keys (R = the round identity):
//   ConfigTable             RoundIdentity, Phase: what the seats read
//   Room:R:Meta             Phase: the round's phase, the source of ConfigTable's
//   Room:R:Seats            set of seat ids (EcpID, else EcpKey)
//   Room:R:Seat:<id>        hash: EcpID, EcpKey, Channel, IPAddr, ExamineeID,
//                           ExamineeName, Handler, Status, Message, Report (the
//                           last status text), ReportTime, LoginTime
//   Room:R:Examinee:<id>    hash: ExamineeID, Name, EcpID, Handler, Status,
//                           Message, CRCCode, SpeechLevel, ReportTime, Verified,
//                           VerifyMessage, VerifyTime, EvalState, EvalTime,
//                           EvalMessage, SpeechScore, SpeechAnswers,
//                           SpeechUnusable, SpeechDetail, ChainKey (secret:
//                           never logged, never in StateJson)
//   Room:R:History:<id>     list of the seat's last status reports, oldest first
// Times are milliseconds since the epoch, as decimal text.
//
// Every change is told to the change handler (on the thread that made it,
// after the write), so a live view can sit on top.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "serverlink/RedisClient.h"

using TRoomRecord = std::map<std::string, std::string>;

struct TRoomChange {
    enum TKind { rcPhase, rcSeat, rcExaminee } Kind;
    std::string Key;  // phase number, seat id or examinee number
};

// Where a request or report came from.
struct TSeatRef {
    std::string EcpID;
    std::string EcpKey;
    std::string Channel;  // the seat's own command channel
    // EcpID, else EcpKey, in its normal form.
    std::string Id() const { return EcpID.empty() ? EcpKey : NormalId(EcpID); }
    // Requests carry the seat number as a JSON number, status reports as the
    // configured text ("01"): a number's leading zeros are dropped.
    static std::string NormalId(const std::string& AId);
};

class TRoomState {
  public:
    using TOnChange = std::function<void(const TRoomChange&)>;

    TRoomState(std::unique_ptr<TRedisClient> ARedis, std::string ARound, int AHistoryLength);

    const std::string& Round() const { return FRound; }
    TRedisClient& Redis() { return *FRedis; }
    void SetOnChange(TOnChange AOnChange);

    // Any thread. Writes ConfigTable: the round identity and the round's saved
    // phase, or AStartPhase for a round not seen before. Gives the phase.
    // Called again after Redis comes back, as a restarted Redis may have lost it.
    // Redis errors pass on.
    int Open(int AStartPhase);
    // The phase in force (cached; Open and SetPhase set it).
    int Phase() const;
    void SetPhase(int APhase);

    enum TSeatResult { srSeated, srAlreadyHere, srElsewhere };
    // Any thread. Seats the examinee at ASeat unless seated at another seat
    // (AOtherSeat then names it). An examinee left on ASeat is unseated first.
    TSeatResult SeatExaminee(const std::string& AExamineeID, const std::string& AName, const TSeatRef& ASeat,
                             std::string& AOtherSeat);
    // Frees the examinee's seat. With ASeatId set, only when seated there;
    // false (AWhy says why) otherwise. Not seated at all counts as done.
    bool FreeSeat(const std::string& AExamineeID, const std::string& ASeatId, std::string& AWhy);
    // Notes a seat's address (id, key, channel) without touching its examinee.
    void TouchSeat(const TSeatRef& ASeat);

    // One status report (the parsed status text) under its handler name.
    void RecordStatus(const std::string& AHandler, const TSeatRef& ASeat, const nlohmann::json& AStatus,
                      const std::string& AText);
    void SetExamineeFields(const std::string& AExamineeID, const std::vector<std::string>& AKeyValues);
    // Any thread. The key of the examinee's event chain: made from
    // /dev/urandom (64 hex digits) the first time it is asked for in the
    // round, then kept. Raises std::runtime_error without a random source.
    std::string ChainKey(const std::string& AExamineeID);

    TRoomRecord Seat(const std::string& ASeatId);
    TRoomRecord Examinee(const std::string& AExamineeID);
    std::vector<std::string> History(const std::string& ASeatId);
    std::vector<std::string> SeatIds();

    static std::string NowText();

  private:
    std::string Key(const std::string& AKind, const std::string& AId = {}) const;
    void Notify(TRoomChange::TKind AKind, const std::string& AKey);

    std::unique_ptr<TRedisClient> FRedis;
    std::string FRound;
    int FHistoryLength;
    mutable std::mutex FLock;
    int FPhase = 0;
    TOnChange FOnChange;
};
